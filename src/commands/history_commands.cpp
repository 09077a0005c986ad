// History database commands: the feed listing, loading and neighbours; saving a whole record;
// titles and the facts the windows record (insert result, reference text); deletion and the
// audio store; statistics and the lab export; the history window's support commands and the
// background maintenance. Every database or file step runs as one blocking job; events go out
// after it, and a failed emit never changes the reply.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/app.hpp"
#include "audio/audio.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "commands/detail/command_table.hpp"
#include "commands/detail/history_records.hpp"
#include "database/database.hpp"
#include "diagnostics/diagnostics.hpp"
#include "dictation_edits/dictation_edits.hpp"
#include "dictionary/dictionary.hpp"
#include "platform/platform.hpp"
#include "settings_state/settings_state.hpp"

namespace orvi::commands {
namespace {

namespace fs = std::filesystem;
using G = WindowGate;
using database::DatabaseState;

constexpr const char* kNoAudioText = "This dictation has no audio.";
constexpr const char* kSlowQueryText = "slow home query";
// The limit itself counts as slow: a query of 249 ms leaves no record, one of 250 ms does.
constexpr auto kSlowQuery = std::chrono::milliseconds(250);

// The shared pointer lets every job below hold the database by value, so it stays alive until the
// job has ended even if the shell lets go of it meanwhile.
Result<std::shared_ptr<DatabaseState>, OrderedJson> find_database(const Call& call) {
    return find_managed<DatabaseState>(call, kNoDatabaseText);
}

// Runs `job` (answering a `Result`) on the blocking pool; its failure, or the pool's, is the
// error text.
template <class F>
auto blocking(const Call& call, F job) -> runtime::Task<runtime::AsResultT<std::invoke_result_t<F&>>> {
    // The job is moved to the pool, so it has to own all that it uses. `call` is held by
    // reference, which works because the callers await this task while their own `call` is still
    // valid.
    auto task = call.context.runtime->spawn_blocking(std::move(job));
    auto done = co_await std::move(task);
    co_return done;
}

void emit_all(const Call& call, std::string_view event, OrderedJson payload) {
    call.context.shell.emit(shell::EventTarget::all(), event, payload);
}

// `kind` tells the windows what to reload: "content" for the records themselves, "meta" for facts
// about them. A missing id becomes JSON null and stands for more than one dictation.
void emit_changed(const Call& call, const char* kind, std::optional<std::string> id) {
    OrderedJson payload = OrderedJson::object();
    payload["kind"] = kind;
    payload["id"] = id ? OrderedJson(*id) : OrderedJson();
    emit_all(call, "dictations-changed", std::move(payload));
}

// The slow-query record of the home screen's queries.
void note_query_time(std::string_view name, MonoTime began, const MonotonicClock& clock, const Status& status) {
    // The callers take `began` before handing the job to the pool, so the time includes waiting
    // for a free thread. The cast drops fractions: 249.9 ms counts as 249.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - began);
    if (elapsed < kSlowQuery) return;
    // Failed queries are recorded as well, with their error text as the status.
    diagnostics::log_event(diagnostics::LogCategory::Database, diagnostics::LogLevel::Warn, "database", kSlowQueryText,
                           diagnostics::CommandFields{static_cast<std::uint64_t>(elapsed.count()), std::string(name),
                                                      status ? diagnostics::OperationStatus::ok()
                                                             : diagnostics::OperationStatus::failed(status.error())});
}

// --- listing and loading ---------------------------------------------------------------------

runtime::Task<Outcome> list_dictations(const Call& call, std::optional<std::string> query,
                                       std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
    ORVI_COMMAND_TRY(auto state, find_database(call));
    const MonotonicClock& clock = call.context.platform.monotonic_clock;
    const MonoTime began = clock.now();
    // The job copies its arguments and the shared pointer, so nothing in it refers to this
    // coroutine's locals while it runs on another thread.
    auto page_job = [state, query, limit, offset] {
        return database::list_dictations_page(*state, query, limit, offset);
    };
    auto page = co_await blocking(call, std::move(page_job));
    // Noted before the failure check below, since a slow query that failed would otherwise leave
    // no record.
    note_query_time("list_dictations", began, clock, page ? Status{} : Status(fail(page.error())));
    if (!page) co_return fail(OrderedJson(page.error()));
    co_return database::serialize_page(*page);
}

runtime::Task<Outcome> load_dictation(const Call& call, std::string id) {
    ORVI_COMMAND_TRY(auto state, find_database(call));
    auto detail_job = [state, id] { return database::load_dictation_detail(*state, id); };
    auto detail = co_await blocking(call, std::move(detail_job));
    if (!detail) co_return fail(OrderedJson(detail.error()));
    // An unknown id is not an error: the reply is null, and the caller has to handle that.
    if (!*detail) co_return OrderedJson();
    // A pending edit is laid over the stored detail before it is serialized, so the reply can
    // differ from the database row while an edit waits. If the overlay fails, the whole load fails
    // and the stored text is not answered in its place.
    if (auto overlaid = overlay_pending_edit(call.context.shell.state(), **detail); !overlaid) {
        co_return fail(OrderedJson(overlaid.error()));
    }
    co_return database::serialize_detail(**detail);
}

// The id is optional and goes to the database as it is, null included.
runtime::Task<Outcome> adjacent_ids(const Call& call, std::optional<std::string> id) {
    ORVI_COMMAND_TRY(auto state, find_database(call));
    auto ids_job = [state, id] { return database::adjacent_dictation_ids(*state, id); };
    auto ids = co_await blocking(call, std::move(ids_job));
    if (!ids) co_return fail(OrderedJson(ids.error()));
    OrderedJson reply = OrderedJson::object();
    // The pair holds the previous id first and the next one second. Either can be missing, as at
    // the ends of the list, and becomes null, so both keys are present in every successful reply.
    reply["prevId"] = ids->first ? OrderedJson(*ids->first) : OrderedJson();
    reply["nextId"] = ids->second ? OrderedJson(*ids->second) : OrderedJson();
    co_return reply;
}

// --- saving, titles, facts -------------------------------------------------------------------

runtime::Task<Outcome> save_dictation(const Call& call, WireDictation wire) {
    ORVI_COMMAND_TRY(auto state, find_database(call));
    database::Dictation record = std::move(wire).record();
    // Copied now because `record` is moved into the job on the next line and would no longer hold
    // the id when the event needs it.
    const std::string id = record.id;
    auto saved_job = [state, record = std::move(record)] {
        return database::save_dictation_record(*state, record);
    };
    auto saved = co_await blocking(call, std::move(saved_job));
    if (!saved) co_return fail(OrderedJson(saved.error()));
    // The events go out only after the save succeeded, so a window that reloads on them finds the
    // new record. The second one tells listeners that there may be dictionary work, and it carries
    // no id.
    emit_changed(call, "content", id);
    emit_all(call, "dictionary-work-ready", OrderedJson());
    co_return OrderedJson();
}

// `rename_dictation` ("manual") and `set_dictation_model_title` ("model").
runtime::Task<Outcome> store_title(const Call& call, std::string id, std::string title, bool manual) {
    // Both title commands end here. `manual` picks the database function and the `titleKind` of
    // the event, and the reply says whether the title was changed.
    ORVI_COMMAND_TRY(auto state, find_database(call));
    // The trimmed copy is for the event only; the database function gets the title as it was
    // typed. For "  Notes " the event carries "Notes", so the stored title has to be trimmed in
    // the same way for the two to agree.
    const std::string trimmed = unicode::trim_white_space(title);
    auto changed_job = [state, id, title, manual] {
        return manual ? database::rename_dictation_row(*state, id, title) : database::set_model_title(*state, id, title);
    };
    auto changed = co_await blocking(call, std::move(changed_job));
    if (!changed) co_return fail(OrderedJson(changed.error()));
    // False is a successful answer that sends no event, so windows do not refresh for a title that
    // stayed as it was.
    if (*changed) {
        OrderedJson payload = OrderedJson::object();
        // This payload has two more fields than `emit_changed` sends, which lets a window show the
        // new title without loading the record again.
        payload["kind"] = "title";
        payload["id"] = id;
        payload["title"] = trimmed;
        payload["titleKind"] = manual ? "manual" : "model";
        emit_all(call, "dictations-changed", std::move(payload));
    }
    co_return OrderedJson(*changed);
}

runtime::Task<Outcome> rename_dictation(const Call& call, std::string id, std::string title) {
    // The task is kept in a local before it is awaited, as in the other coroutines here. Keep that
    // form when adding a wrapper.
    auto task = store_title(call, std::move(id), std::move(title), true);
    co_return co_await std::move(task);
}

runtime::Task<Outcome> set_model_title(const Call& call, std::string id, std::string title) {
    auto task = store_title(call, std::move(id), std::move(title), false);
    co_return co_await std::move(task);
}

runtime::Task<Outcome> update_insert_result(const Call& call, std::string id, std::string result,
                                            std::optional<std::string> target_app) {
    ORVI_COMMAND_TRY(auto state, find_database(call));
    auto changed_job = [state, id, result, target_app] {
        // The last two arguments are left empty because this command receives only the result and
        // the target application.
        return database::store_dictation_insert_result(*state, id, result, target_app, std::nullopt, std::nullopt);
    };
    auto changed = co_await blocking(call, std::move(changed_job));
    if (!changed) co_return fail(OrderedJson(changed.error()));
    // Sent as "meta", since the insert result is a fact about the dictation and its text stays the
    // same.
    if (*changed) emit_changed(call, "meta", id);
    co_return OrderedJson(*changed);
}

// Works like the insert result: "meta" is announced only when the database reports a change, and
// the reply carries that same boolean.
runtime::Task<Outcome> set_reference_text(const Call& call, std::string id, std::string text) {
    ORVI_COMMAND_TRY(auto state, find_database(call));
    auto changed_job = [state, id, text] { return database::set_reference_text(*state, id, text); };
    auto changed = co_await blocking(call, std::move(changed_job));
    if (!changed) co_return fail(OrderedJson(changed.error()));
    if (*changed) emit_changed(call, "meta", id);
    co_return OrderedJson(*changed);
}

// --- deletion and the audio store ------------------------------------------------------------

runtime::Task<Outcome> delete_dictation(const Call& call, std::string id) {
    ORVI_COMMAND_TRY(auto state, find_database(call));
    auto deleted_job = [state, id] { return database::delete_dictation_row(*state, id); };
    auto deleted = co_await blocking(call, std::move(deleted_job));
    if (!deleted) co_return fail(OrderedJson(deleted.error()));
    // Runs after the row deletion succeeded, and also when no row was found, so a pending edit for
    // an id without a row is dropped too. Had the deletion failed, the edits would have been kept.
    if (auto forgot = dictation_edits::forget_deleted_dictations(call.context.shell.state(), call.context.shell, id);
        !forgot) {
        co_return fail(OrderedJson(forgot.error()));
    }
    // The event depends on the row having existed; deleting an unknown id answers false and stays
    // silent.
    if (*deleted) emit_changed(call, "content", id);
    co_return OrderedJson(*deleted);
}

runtime::Task<Outcome> delete_all_dictations(const Call& call) {
    ORVI_COMMAND_TRY(auto state, find_database(call));
    auto deleted_job = [state] { return database::delete_all_history(*state); };
    auto deleted = co_await blocking(call, std::move(deleted_job));
    if (!deleted) co_return fail(OrderedJson(deleted.error()));
    auto& managed = call.context.shell.state();
    // An empty id stands for every dictation, so all pending edits go along with the history.
    if (auto forgot = dictation_edits::forget_deleted_dictations(managed, call.context.shell, std::nullopt); !forgot) {
        co_return fail(OrderedJson(forgot.error()));
    }
    dictation_edits::clear_credential_lookup_cache(managed);
    // Unlike the single deletion, both events are sent whatever the count or flag in the reply
    // says, with a null id because no one dictation is meant.
    emit_changed(call, "content", std::nullopt);
    emit_all(call, "sessions-changed", OrderedJson());
    co_return OrderedJson(*deleted);
}

// True only when dictations lost their audio and no file is left directly in the audio folder:
// a file that could not be deleted still takes room, and the screen must not say it is gone.
runtime::Task<Outcome> delete_all_audio(const Call& call) {
    ORVI_COMMAND_TRY(auto state, find_database(call));
    auto deleted_job = [state]() -> Result<bool> {
        ORVI_TRY(bool any, database::delete_all_audio_files(*state));
        // Without an audio folder there are no files to count, so the answer is simply whether
        // dictations lost their audio.
        if (!database::path_exists(state->audio_folder)) return any;
        ORVI_TRY(auto left, database::compute_audio_storage_stats(*state));
        // Example: ten dictations lose their audio but one file is locked and stays, so `any` is
        // true, the count is 1 and the reply is false.
        return any && left.file_count == 0;
    };
    auto deleted = co_await blocking(call, std::move(deleted_job));
    if (!deleted) co_return fail(OrderedJson(deleted.error()));
    // Sent even when the reply is false, because dictations may have lost their audio although a
    // file was left behind.
    emit_changed(call, "meta", std::nullopt);
    co_return OrderedJson(*deleted);
}

// Uses the same count that `delete_all_audio` checks, so after a deletion that answered true in an
// existing folder the file count here is 0 until new audio is stored.
runtime::Task<Outcome> audio_storage_stats(const Call& call) {
    ORVI_COMMAND_TRY(auto state, find_database(call));
    auto stats_job = [state] { return database::compute_audio_storage_stats(*state); };
    auto stats = co_await blocking(call, std::move(stats_job));
    if (!stats) co_return fail(OrderedJson(stats.error()));
    OrderedJson reply = OrderedJson::object();
    reply["bytes"] = stats->bytes;
    reply["fileCount"] = stats->file_count;
    co_return reply;
}

std::shared_ptr<platform::FileDialog> find_dialog(const Call& call) {
    auto dialog = call.context.shell.state().try_get<platform::FileDialog>(Presence::Optional);
    if (dialog) return dialog;
    return std::make_shared<platform::HeadlessFileDialog>();
}

// The stored file of a dictation ("audio/" + one file name) and its extension.
struct AudioSource {
    fs::path file;
    // Held without its dot, because it serves both as the dialog's filter and as the ending of the
    // suggested name.
    std::string extension;
};

Result<AudioSource> stored_audio_source(DatabaseState& state, std::string_view id) {
    ORVI_TRY(auto detail, database::load_dictation_detail_lean(state, id));
    // An unknown dictation and one without audio get the same text; the caller cannot tell them
    // apart.
    if (!detail || !detail->dictation.audio_path) return fail(kNoAudioText);
    const std::string& path = *detail->dictation.audio_path;
    constexpr std::string_view prefix = "audio/";
    // The path has to be "audio/" plus one file name. "audio/a.wav" passes; "audio/" alone,
    // "a.wav" and "audio/sub/a.wav" are refused. The search for a separator starts after the
    // prefix and covers both kinds, since Windows accepts either.
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0 ||
        path.find_first_of("/\\", prefix.size()) != std::string::npos) {
        return fail(database::kInvalidAudioPathText);
    }
    const std::string name = path.substr(prefix.size());
    AudioSource out{state.audio_folder / name, "wav"};
    const auto dot = name.rfind('.');
    // "clip.ogg" gives "ogg", while "clip" and "clip." keep the default "wav". The dot must have
    // at least one character after it, or the suggested name would end in a bare dot.
    if (dot != std::string::npos && dot + 1 < name.size()) out.extension = name.substr(dot + 1);
    return out;
}

// Runs three jobs in turn: find the stored file, ask for a target, copy. The source comes first,
// so a dictation without audio fails before any dialog opens.
runtime::Task<Outcome> save_dictation_audio(const Call& call, std::string id, std::string suggested_name) {
    ORVI_COMMAND_TRY(auto state, find_database(call));
    auto source_job = [state, id] { return stored_audio_source(*state, id); };
    auto source = co_await blocking(call, std::move(source_job));
    if (!source) co_return fail(OrderedJson(source.error()));
    platform::FileDialogRequest request;
    // The filter offers only the extension of the stored file, because the bytes are copied as
    // they are and no conversion takes place.
    platform::new_file_dialog_filter(request, "Audio", {source->extension});
    request.suggested_name = suggested_name + "." + source->extension;
    auto dialog = find_dialog(call);
    auto chosen_job = [dialog, request]() -> Result<std::optional<std::string>> {
        return dialog->save_file(request);
    };
    auto chosen = co_await blocking(call, std::move(chosen_job));
    if (!chosen) co_return fail(OrderedJson("File dialog failed: " + chosen.error()));
    // A closed dialog is a normal end and answers false; errors are kept for a dialog or a copy
    // that failed.
    if (!*chosen) co_return OrderedJson(false);
    // The copy owns both paths. Overwriting is allowed, so choosing an existing file replaces it,
    // and the error code form reports problems as text where the other overload would throw.
    auto copied_job = [from = source->file, to = **chosen]() -> Status {
        std::error_code ec;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        if (ec) return fail(ec.message());
        return {};
    };
    auto copied = co_await blocking(call, std::move(copied_job));
    if (!copied) co_return fail(OrderedJson(copied.error()));
    co_return OrderedJson(true);
}

// --- statistics and the lab export -----------------------------------------------------------

runtime::Task<Outcome> stats_overviews(const Call& call) {
    ORVI_COMMAND_TRY(auto state, find_database(call));
    const MonotonicClock& clock = call.context.platform.monotonic_clock;
    const MonoTime began = clock.now();
    auto stats_job = [state] { return database::compute_stats_overviews(*state); };
    auto stats = co_await blocking(call, std::move(stats_job));
    // Timed like the listing, and noted before the failure check for the same reason.
    note_query_time("stats_overviews", began, clock, stats ? Status{} : Status(fail(stats.error())));
    if (!stats) co_return fail(OrderedJson(stats.error()));
    co_return database::serialize_overviews(*stats);
}

// Follows the same steps as `stats_overviews` but is not timed.
runtime::Task<Outcome> lab_stats(const Call& call) {
    ORVI_COMMAND_TRY(auto state, find_database(call));
    auto stats_job = [state] { return database::compute_lab_stats(*state); };
    auto stats = co_await blocking(call, std::move(stats_job));
    if (!stats) co_return fail(OrderedJson(stats.error()));
    co_return database::serialize_lab_stats(*stats);
}

runtime::Task<Outcome> retention_export_risk(const Call& call, std::optional<std::uint64_t> days) {
    // With no retention limit nothing can expire, so the answer is 0 before the database is looked
    // up. This also works where no database is available.
    if (!days) co_return OrderedJson(0);
    ORVI_COMMAND_TRY(auto state, find_database(call));
    auto count_job = [state, days] { return database::count_unexported_at_risk(*state, days); };
    auto count = co_await blocking(call, std::move(count_job));
    if (!count) co_return fail(OrderedJson(count.error()));
    co_return OrderedJson(*count);
}

runtime::Task<Outcome> export_lab_data(const Call& call, std::optional<std::string> from, std::optional<std::string> to) {
    ORVI_COMMAND_TRY(auto state, find_database(call));
    platform::FileDialogRequest request;
    platform::new_file_dialog_filter(request, "ZIP archive", {"zip"});
    // The day in the name is taken in UTC, so near midnight it can differ from the user's local
    // day.
    request.suggested_name = "orvi-typing-export-" + time::format_utc(call.context.platform.wall_clock.now(), "%Y-%m-%d") + ".zip";
    auto dialog = find_dialog(call);
    auto chosen_job = [dialog, request]() -> Result<std::optional<std::string>> {
        return dialog->save_file(request);
    };
    auto chosen = co_await blocking(call, std::move(chosen_job));
    if (!chosen) co_return fail(OrderedJson("File dialog failed: " + chosen.error()));
    // A closed dialog answers null here, where saving audio answers false, because success is an
    // object with the path and the count.
    if (!*chosen) co_return OrderedJson();
    // The optional range is passed on as it came; a missing `from` or `to` is not filled in here.
    auto exported_job = [state, path = **chosen, from, to] {
        return database::export_lab_archive(*state, path, from, to);
    };
    auto exported = co_await blocking(call, std::move(exported_job));
    if (!exported) co_return fail(OrderedJson(exported.error()));
    OrderedJson reply = OrderedJson::object();
    reply["path"] = **chosen;
    reply["dictationCount"] = exported->dictation_count;
    co_return reply;
}

// --- history window support --------------------------------------------------------------------

Outcome pending_dictation_edits(const Call& call) {
    auto edits = call.context.shell.state().try_get<dictation_edits::State>(Presence::Optional);
    // Where the edit state was never registered there can be no pending edits, so the reply is an
    // empty object and not an error.
    if (!edits) return OrderedJson::object();
    std::map<std::string, dictation_edits::PendingEdit, std::less<>> copy;
    {
        // The map is copied inside this block and the lock ends with it, so the JSON is built
        // without keeping other users of the edits waiting.
        auto pending = edits->pending.lock();
        if (!pending) return fail(OrderedJson(pending.error()));
        copy = **pending;
    }
    return dictation_edits::pending_edits_json(copy);
}

// Creates one of the history's folders with its ancestors and opens it.
Outcome open_database_folder(const Call& call, std::string_view command, const fs::path DatabaseState::*folder) {
    // Kept in a named local because `find_managed` receives only a pointer to its characters,
    // which has to stay valid during the call.
    const std::string missing = "state not managed for field `state` on command `" + std::string(command) +
                                "`. You must call `.manage()` before using this command";
    ORVI_TRY(auto state, find_managed<DatabaseState>(call, missing.c_str()));
    // Looked up before the folder is created, so a missing application object leaves the disk
    // untouched.
    ORVI_TRY(auto application, find_managed<app::Application>(call, kAppStateUnavailableText));
    // The member pointer selects which folder is meant, which lets both open commands share this
    // body.
    const fs::path& path = (*state).*folder;
    std::error_code ec;
    // An existing folder is no error: the call then answers false with a clear error code, so the
    // code is tested and not the return value.
    fs::create_directories(path, ec);
    if (ec) return fail(OrderedJson(ec.message()));
    return outcome_of(app::open_folder_in_shell(*application, path.string()));
}

Outcome open_audio_folder(const Call& call) { return open_database_folder(call, "open_audio_folder", &DatabaseState::audio_folder); }

Outcome open_app_data_folder(const Call& call) {
    return open_database_folder(call, "open_app_data_folder", &DatabaseState::app_data_folder);
}

// The folder the history lives in, as text; nothing is created.
Outcome get_app_data_path(const Call& call) {
    ORVI_TRY(auto state, find_managed<DatabaseState>(call, "state not managed for field `state` on command `get_app_data_path`. "
                                                              "You must call `.manage()` before using this command"));
    // JSON text has to be valid UTF-8 and a path string need not be, so the path is cleaned before
    // it goes into the reply.
    return OrderedJson(unicode::sanitize_utf8(state->app_data_folder.string()));
}

// Only asks for a pass: the reply is null once the request was emitted, and it does not tell
// whether a pass started or how it ended.
Outcome request_dictionary_pass(const Call& call, bool force_model, std::optional<bool> all_history,
                                std::optional<bool> overview) {
    auto settings = settings_state::load_settings_snapshot(call.context.shell);
    if (!settings) return fail(OrderedJson(settings.error()));
    const Json* enabled = json::pointer(*settings, "/dictionary/learningEnabled");
    // Learning counts as off unless the setting is exactly true; a missing key or a value of
    // another type is refused as well.
    if (!enabled || !enabled->is_boolean() || !enabled->get<bool>()) {
        return fail(OrderedJson("Dictionary learning is disabled."));
    }
    OrderedJson payload = OrderedJson::object();
    // Options that were left out are sent as false, so the receiver finds all three keys with
    // boolean values.
    payload["allHistory"] = all_history.value_or(false);
    payload["forceModel"] = force_model;
    payload["overview"] = overview.value_or(false);
    // Goes to the window "main" alone, the one that the dictionary commands accept as controller,
    // so a request is not picked up by several windows.
    call.context.shell.emit(shell::EventTarget::one("main"), "dictionary-pass-request", payload);
    return OrderedJson();
}

// Reports the notice once: the file is removed before true is answered, so the next call finds
// nothing and answers false.
Outcome take_store_migration_notice(const Call& call) {
    auto folder = platform::app_folder(call.context.platform.folders, platform::KnownFolder::RoamingAppData);
    if (!folder) return fail(OrderedJson(folder.error()));
    const fs::path notice = *folder / ".store-migration-notice";
    std::error_code ec;
    (void)fs::symlink_status(notice, ec);
    // The link status does not follow links, so a link with this name counts as the notice even if
    // its target is gone. A failed look-up is answered like a missing notice.
    if (ec || !fs::exists(fs::symlink_status(notice, ec))) return OrderedJson(false);
    // `remove` can answer false without an error when the file vanished after the check above.
    // That case has no system message, so a text of its own is used.
    if (!fs::remove(notice, ec) || ec) return fail(OrderedJson(ec ? ec.message() : std::string("the notice is gone")));
    return OrderedJson(true);
}

// The file-open dialog; the chosen path is offered to the calling window for 60 seconds.
runtime::Task<Outcome> pick_audio_file(const Call& call) {
    auto dialog = find_dialog(call);
    auto chosen_job = [dialog]() -> Result<std::optional<std::string>> {
        return audio::show_audio_file_dialog(*dialog);
    };
    auto chosen = co_await blocking(call, std::move(chosen_job));
    if (!chosen) co_return fail(OrderedJson("File dialog failed: " + chosen.error()));
    if (!*chosen) co_return OrderedJson();
    // The same cleaned text is registered and answered, so the path that the window sends back
    // later can match the offer.
    const std::string path = unicode::sanitize_utf8(**chosen);
    // The offer needs the application state; without it the path is still answered, but nothing is
    // registered for the window.
    if (auto state = call.context.shell.state().try_get<app::AppState>(Presence::Optional)) {
        // The time is read after the dialog has closed, so the minutes a user spends choosing do
        // not count. The monotonic clock keeps the period independent of changes to the system
        // time.
        app::register_audio_file_offer(*state, call.window, path, call.context.platform.monotonic_clock.now());
    }
    co_return OrderedJson(path);
}

// The insertion methods of this platform: everything but UI Automation's, nothing probed.
runtime::Task<Outcome> insert_capabilities(const Call&) {
    OrderedJson reply = OrderedJson::object();
    for (const char* key : {"auto", "pasteCtrlV", "pasteCtrlShiftV", "pasteShiftInsert", "sendInput"}) reply[key] = true;
    reply["accessibility"] = false;
    reply["clipboardOnly"] = true;
    reply["unavailableReasons"] = OrderedJson::object();
    co_return reply;
}

// Without a value for `protect` the job runs with false. The retention limit has no default here,
// so an absent value reaches the maintenance run as absent.
runtime::Task<Outcome> start_maintenance(const Call& call, std::optional<std::uint64_t> retention_days,
                                         std::optional<bool> protect) {
    auto state = find_database(call);
    if (!state) co_return fail(state.error());
    auto job = [state = state.value(), retention_days, protect = protect.value_or(false)]() {
        // The dictionary's 30-day expiry runs with the current time.
        database::DictionaryPrune prune = [](database::DatabaseState& db) {
            return database::prune_dictionary_learning_locked(db, std::nullopt);
        };
        return database::run_background_maintenance(*state, retention_days, protect, prune);
    };
    auto changed = co_await call.context.runtime->spawn_blocking(std::move(job));
    if (!changed) co_return fail(OrderedJson(changed.error()));
    // One boolean covers the whole run and does not say what changed, so both the history and the
    // dictionary windows are told to reload. A run without changes sends nothing.
    if (changed.value()) {
        call.context.shell.emit(shell::EventTarget::all(), "dictations-changed",
                                OrderedJson{{"kind", "content"}, {"id", nullptr}});
        call.context.shell.emit(shell::EventTarget::all(), "dictionary-changed", OrderedJson());
    }
    // The page gets null in either case; whether something changed is known only through the
    // events.
    co_return OrderedJson();
}

}  // namespace

// Types, keys and handler parameters match by position in each entry. Handlers that answer an
// Outcome directly are registered with `sync_command`, those that answer a task with
// `task_command`.
std::vector<CommandEntry> history_commands() {
    using S = std::string;
    using OS = std::optional<std::string>;
    using I = std::optional<std::int64_t>;
    std::vector<CommandEntry> out;
    // The day count is unsigned, so a negative limit has no representation, and the optional type
    // stands for "no limit given".
    out.push_back(task_command<std::optional<std::uint64_t>, std::optional<bool>>(
        "start_background_maintenance", G::AppOnly, {"retentionDays", "protectUnexportedLab"}, start_maintenance));
    out.push_back(task_command<OS, I, I>("list_dictations", G::AppOnly, {"query", "limit", "offset"}, list_dictations));
    out.push_back(task_command<S>("load_dictation", G::AppOnly, {"id"}, load_dictation));
    out.push_back(task_command<OS>("get_adjacent_dictation_ids", G::AppOnly, {"id"}, adjacent_ids));
    out.push_back(task_command<WireDictation>("save_dictation", G::AppOnly, {"dictation"}, save_dictation));
    out.push_back(task_command<S, S>("rename_dictation", G::AppOnly, {"id", "title"}, rename_dictation));
    out.push_back(task_command<S, S>("set_dictation_model_title", G::AppOnly, {"id", "title"}, set_model_title));
    out.push_back(task_command<S, S, OS>("update_dictation_insert_result", G::AppOnly, {"id", "result", "targetApp"},
                                         update_insert_result));
    out.push_back(task_command<S, S>("set_dictation_reference_text", G::AppOnly, {"id", "text"}, set_reference_text));
    out.push_back(task_command<S>("delete_dictation", G::AppOnly, {"id"}, delete_dictation));
    out.push_back(task_command<>("delete_all_dictations", G::AppOnly, {}, delete_all_dictations));
    out.push_back(task_command<>("delete_all_audio", G::AppOnly, {}, delete_all_audio));
    out.push_back(task_command<>("audio_storage_stats", G::AppOnly, {}, audio_storage_stats));
    out.push_back(task_command<S, S>("save_dictation_audio", G::AppOnly, {"id", "suggestedName"}, save_dictation_audio));
    out.push_back(task_command<>("stats_overviews", G::AppOnly, {}, stats_overviews));
    out.push_back(task_command<>("lab_stats", G::AppOnly, {}, lab_stats));
    out.push_back(task_command<std::optional<std::uint64_t>>("retention_export_risk", G::AppOnly, {"retentionDays"},
                                                             retention_export_risk));
    out.push_back(task_command<OS, OS>("export_lab_data", G::AppOnly, {"from", "to"}, export_lab_data));
    // The one entry here that the pill may call too; the others are for application windows.
    out.push_back(sync_command<>("pending_dictation_edits", G::AppOrPill, {}, pending_dictation_edits));
    out.push_back(sync_command<>("open_audio_folder", G::AppOnly, {}, open_audio_folder));
    out.push_back(sync_command<>("get_app_data_path", G::AppOnly, {}, get_app_data_path));
    out.push_back(sync_command<>("open_app_data_folder", G::AppOnly, {}, open_app_data_folder));
    // The keys follow the handler, where `forceModel` comes first and is the only required one of
    // the three.
    out.push_back(sync_command<bool, std::optional<bool>, std::optional<bool>>(
        "dict_request_pass", G::AppOnly, {"forceModel", "allHistory", "overview"}, request_dictionary_pass));
    out.push_back(sync_command<>("take_store_migration_notice", G::AppOnly, {}, take_store_migration_notice));
    out.push_back(task_command<>("pick_audio_file", G::AppOnly, {}, pick_audio_file));
    out.push_back(task_command<>("insert_capabilities", G::AppOnly, {}, insert_capabilities));
    return out;
}

}  // namespace orvi::commands
