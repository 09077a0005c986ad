// Audio import preview, discard and preparation; see the header.
#include "commands/detail/import_preview.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "app/app.hpp"
#include "base/unicode.hpp"
#include "commands/detail/command_table.hpp"
#include "credentials/credential_store.hpp"
#include "database/database.hpp"
#include "diagnostics/diagnostics.hpp"
#include "runtime/timer.hpp"
#include "settings_state/settings_state.hpp"

namespace orvi::commands {

namespace {

using audio::ImportError;
using audio::internal_import_error;

constexpr const char* kNotSelectedText = "The path was not selected in this window.";
constexpr const char* kDefaultTranscriptTitle = "Transkription";
constexpr std::uint32_t kStoredRate = 16000;

bool uses_byok_source(const Json& settings) {
    if (!settings.is_object()) return false;
    auto source = settings.find("modelSource");
    return source != settings.end() && source->is_string() && source->get_ref<const std::string&>() == "byok";
}

runtime::Task<void> expire_import_preview(std::weak_ptr<app::AppState> state, std::string window, std::string id,
                                          std::chrono::milliseconds after) {
    co_await runtime::sleep_for(after);
    auto owner = state.lock();
    if (!owner) co_return;
    auto store = owner->audio_previews.lock();
    if (!store) co_return;
    audio::remove_import_preview(**store, window, id);
}

// The services of the running program: the settings snapshot, the account epoch of the
// credential store and the file reader of the import decoder.
PreviewServices shell_preview_services(CommandContext& ctx) {
    PreviewServices services;
    shell::Shell* shell = &ctx.shell;
    services.load_settings = [shell] { return settings_state::load_settings_snapshot(*shell); };
    auto credentials = ctx.shell.state().try_get<credentials::CredentialStore>();
    services.account_epoch = [credentials] { return credentials ? credentials->account_epoch() : 0; };
    services.read_file = [](const std::string& path) { return audio::read_import_audio_file(path); };
    services.clock = &ctx.platform.monotonic_clock;
    return services;
}

// Arguments, then the window gate (a refusal answers the import error record), then the body.
runtime::Task<void> run_preview_command(CommandContext& ctx, shell::Invocation inv) {
    auto path = read_argument<std::string>(inv, "path");
    if (!path) {
        inv.reply.reject(OrderedJson(std::move(path).error()));
        co_return;
    }
    if (auto gate = check_window_gate(inv.window_label, WindowGate::AppOnly); !gate) {
        inv.reply.reject(audio::import_error_json(internal_import_error(std::move(gate).error())));
        co_return;
    }
    auto state = ctx.shell.state().try_get<app::AppState>();
    if (!state) {
        inv.reply.reject(audio::import_error_json(internal_import_error(kAppStateUnavailableText)));
        co_return;
    }
    std::string failure;
    try {
        auto pending = preview_audio_file(*ctx.runtime, state, shell_preview_services(ctx), inv.window_label,
                                          std::move(path).value());
        auto result = co_await std::move(pending);
        if (result) {
            reply_json_value(inv.reply, std::move(result).value());
        } else {
            inv.reply.reject(audio::import_error_json(result.error()));
        }
        co_return;
    } catch (const std::exception& e) {
        failure = detail::body_failure_text(inv.command, &e);
    } catch (...) {
        failure = detail::body_failure_text(inv.command, nullptr);
    }
    inv.reply.reject(audio::import_error_json(internal_import_error(std::move(failure))));
}

Outcome discard_audio_preview(const Call& call, std::string id) {
    auto state = find_managed<app::AppState>(call, kAppStateUnavailableText);
    if (!state) return fail(state.error());
    auto store = state.value()->audio_previews.lock();
    if (!store) return fail(OrderedJson(store.error()));
    audio::remove_import_preview(**store, call.window, id);
    return OrderedJson();
}

std::int64_t saturating_signed(std::uint64_t value) {
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(value, limit));
}

std::uint64_t elapsed_ms(const MonotonicClock& clock, MonoTime since) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<std::string> source_file_name(const std::string& path) {
    const std::filesystem::path file = std::filesystem::path(path).filename();
    if (file.empty()) return std::nullopt;
    return unicode::sanitize_utf8(file.string());
}

}  // namespace

runtime::Task<Result<OrderedJson, ImportError>> preview_audio_file(runtime::Runtime& runtime,
                                                                   std::shared_ptr<app::AppState> state,
                                                                   PreviewServices services, std::string window,
                                                                   std::string path) {
    // The offer is used up here, whatever happens later.
    auto offered = app::consume_audio_file_offer(*state, window, path, services.clock->now());
    if (!offered) co_return fail(audio::import_preview_expired_error());
    if (!offered.value()) co_return fail(audio::new_import_error("file_unreadable", kNotSelectedText));

    auto settings = services.load_settings();
    if (!settings) co_return fail(internal_import_error(std::move(settings).error()));
    const bool byok = uses_byok_source(settings.value());
    const std::uint64_t epoch = services.account_epoch();
    const double speed_factor = audio::import_speed_factor(settings.value());
    const std::string id = audio::new_recording_id();

    // This request becomes the window's newest; its earlier preview goes now.
    std::optional<audio::ImportPreview> replaced;
    {
        auto store = state->audio_previews.lock();
        if (!store) co_return fail(audio::import_preview_expired_error());
        replaced = audio::take_import_preview(**store, window);
        (*store)->pending.insert_or_assign(window, id);
    }
    replaced.reset();

    // Named before it is awaited (see runtime/task.hpp).
    auto decode = [read = services.read_file, path] { return read(path); };
    auto decoded = co_await runtime.spawn_blocking(std::move(decode));
    if (!decoded) co_return fail(internal_import_error(std::move(decoded).error()));
    if (!decoded->ok()) co_return fail(std::move(decoded).value().error());
    // Signed in, out or into another account meanwhile: this audio belongs to no one now.
    if (services.account_epoch() != epoch) co_return fail(audio::import_preview_expired_error());

    audio::DecodedAudio audio = std::move(decoded).value().value();
    audio::ImportPreview preview;
    preview.samples = std::move(audio.samples);
    preview.sample_rate = audio.sample_rate;
    preview.id = id;
    preview.path = path;
    preview.created = services.clock->now();
    preview.account_epoch = epoch;
    preview.byok = byok;
    OrderedJson reply = audio::import_preview_reply(preview, speed_factor);
    {
        auto store = state->audio_previews.lock();
        if (!store) co_return fail(audio::import_preview_expired_error());
        auto stored = audio::store_import_preview(**store, window, std::move(preview));
        if (!stored) co_return fail(std::move(stored).error());
    }
    spawn_preview_expiry(runtime, state, window, id, services.lifetime);
    co_return reply;
}

void spawn_preview_expiry(runtime::Runtime& runtime, std::weak_ptr<app::AppState> state, std::string window,
                          std::string id, std::chrono::milliseconds after) {
    runtime.spawn(expire_import_preview(std::move(state), std::move(window), std::move(id), after));
}

audio::ImportResult<database::Dictation> prepare_audio_import(ImportPreparation request) {
    if (!request.database || !request.recordings) return fail(internal_import_error("The import is not set up."));
    auto chain = audio::build_processing_chain(request.sample_rate, request.options, request.make_suppressor);
    if (!chain) return fail(internal_import_error(std::move(chain).error()));
    // 20 ms blocks, as the microphone delivers them.
    const std::size_t block = std::max<std::size_t>(1, request.sample_rate / 50);
    const std::span<const float> samples(request.samples);
    for (std::size_t at = 0; at < samples.size(); at += block) {
        auto pushed = audio::push_chain_samples(*chain, samples.subspan(at, std::min(block, samples.size() - at)), false);
        if (!pushed) return fail(internal_import_error(std::move(pushed).error()));
    }
    if (auto pushed = audio::push_chain_samples(*chain, {}, true); !pushed) {
        return fail(internal_import_error(std::move(pushed).error()));
    }
    auto archive = audio::finish_processing_chain(std::move(*chain));
    if (!archive) return fail(internal_import_error(std::move(archive).error()));
    const std::uint64_t duration_ms = audio::rounded_duration_ms(samples.size(), request.sample_rate);
    request.samples = {};

    const std::size_t archive_bytes = archive->bytes ? archive->bytes->size() : 0;
    audio::FinishedRecording finished;
    finished.archive = std::move(archive).value();
    finished.duration_ms = duration_ms;
    finished.sample_rate = kStoredRate;

    database::Dictation record;
    record.id = request.recording_id;
    record.created_at = time::rfc3339_utc(request.wall->now());
    record.updated_at = record.created_at;
    record.slot = request.slot.text();
    record.recipe_id = request.recipe_id.value_or("offline-" + std::string(request.slot.text()));
    record.recipe_name = request.recipe_id.value_or(kDefaultTranscriptTitle);
    record.language = request.language.value_or("auto");
    record.duration_ms_raw = saturating_signed(duration_ms);
    record.audio_sample_rate = kStoredRate;
    record.stages_json = "[]";
    record.cut_ranges_json = "[]";
    record.insert_result = "none";
    record.source_file = source_file_name(request.path);

    const bool save_audio = request.save_audio.value_or(request.save_audio_default);
    std::optional<std::string> bytes;
    if (save_audio && finished.archive.bytes) bytes.emplace(finished.archive.bytes->begin(), finished.archive.bytes->end());
    auto stored = database::store_audio_file(*request.database, record, bytes);
    if (!stored) return fail(internal_import_error(std::move(stored).error()));

    if (auto kept = store_finished_import_result(*request.recordings, request.recording_id, std::move(finished)); !kept) {
        return fail(internal_import_error(std::move(kept).error()));
    }
    // The run's timing entry is opened by the dictation run's timing registry, which arrives
    // with the dictation run; until then an import has none.

    const std::uint64_t elapsed = elapsed_ms(*request.monotonic, request.began);
    diagnostics::log_event(diagnostics::LogCategory::Dictation, diagnostics::LogLevel::Info, "audio.decode",
                           fmt::format("file import prepared in {} ms (audio: {} ms, {} opus bytes, saved: {})", elapsed,
                                       duration_ms, archive_bytes, save_audio ? "true" : "false"),
                           diagnostics::PlatformCallFields{elapsed, "audio_import_prepare",
                                                           diagnostics::OperationStatus::ok()});
    return std::move(stored).value();
}

Status store_finished_import_result(audio::RecordingManager& recordings, const std::string& recording_id,
                                    audio::FinishedRecording finished) {
    return recordings.remember_finished_recording(recording_id, std::move(finished));
}

std::vector<CommandEntry> import_preview_commands() {
    std::vector<CommandEntry> entries;
    Handler preview = [](CommandContext& ctx, shell::Invocation& inv) {
        if (ctx.runtime == nullptr) {
            inv.reply.reject(OrderedJson(kNoRuntimeText));
            return;
        }
        ctx.runtime->spawn(run_preview_command(ctx, std::move(inv)));
    };
    entries.push_back(CommandEntry{"preview_audio_file", CommandMode::Task, WindowGate::AppOnly, {"path"},
                                   std::move(preview)});
    entries.push_back(sync_command<std::string>("discard_audio_preview", WindowGate::AppOnly, {"id"},
                                                discard_audio_preview));
    return entries;
}

}  // namespace orvi::commands
