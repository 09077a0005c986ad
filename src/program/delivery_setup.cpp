#include "program/delivery_setup.hpp"

#include "program/text_action_setup.hpp"

#include <fmt/format.h>

#include "app/window_requests.hpp"
#include "credentials/credential_store.hpp"
#include "database/history.hpp"
#include "delivery/edits.hpp"
#include "delivery/insert_options.hpp"
#include "delivery/owner_intents.hpp"
#include "delivery/text_writes.hpp"
#include "diagnostics/diagnostics_log.hpp"
#include "dictation_flow/flow_reset.hpp"
#include "dictation_flow/payloads.hpp"
#include "dictation_flow/service_state.hpp"
#include "insertion/apply_text.hpp"
#include "insertion/key_dispatch.hpp"
#include "insertion/service.hpp"
#include "insertion/text_insert.hpp"
#include "program/dictation_commands.hpp"
#include "program/flow_host.hpp"
#include "program/recording_control.hpp"
#include "settings_state/settings_document.hpp"
#include "shell/window_kind.hpp"

namespace orvi::program {

namespace {

using commands::Call;
using commands::Outcome;
using commands::WindowGate;

constexpr const char* kDeliveryMissingText = "the dictation delivery is not set up";

delivery::DeliveryOutcome delivery_outcome_of(const insertion::InsertOutcome& outcome) {
    delivery::DeliveryOutcome out;
    out.result = std::string(insertion::insert_result_name(outcome.result));
    if (outcome.reason) out.reason = std::string(insertion::insertion_status_name(*outcome.reason));
    out.target_app = outcome.target_app;
    out.clipboard_kept = outcome.copied;
    return out;
}

}  // namespace

std::optional<insertion::TargetIdentity> delivery_target(const app::Application& app, const insertion::InsertionService& service,
                                                         std::string_view dictation_id, insertion::InsertOptions& options) {
    std::optional<insertion::TargetIdentity> stored;
    if (auto state = app.try_state<app::AppState>(Presence::Optional); state && !dictation_id.empty()) {
        stored = stop_target_of(*state, dictation_id);
    }
    if (!stored) return insertion::resolve_insert_target(service, service.capture_insert_target());
    options.recorded_capture = stored;
    return insertion::resolve_insert_target(service, stored);
}

namespace {

// The insertion of a delivery, on the pool for blocking work: the target, the configured method,
// the owner checked right before the input goes out, the outcome stored in the history.
Result<delivery::DeliveryOutcome> insert_for_delivery(const app::Application& app, const delivery::InsertRequest& request) {
    if (request.dictation_id.empty()) return fail("Recording id must not be empty.");
    if (request.text.empty()) return fail("Text must not be empty.");
    auto service = app.try_state<insertion::InsertionService>(Presence::Optional);
    auto host = app.try_state<ProgramFlowHost>(Presence::Optional);
    if (!service || !host) return fail("insert_unavailable");
    auto credentials = app.try_state<credentials::CredentialStore>(Presence::Optional);
    insertion::InsertOptions options =
        delivery::insert_options_from_settings(request.settings, request.language, {std::nullopt, request.keep_clipboard, false});
    options.replacement = request.replacement;
    // The observer ties the inserted text to the dictation: the replacement of an accepted offer
    // and the correction watch start from it.
    options.dictation = insertion::DictationReference{request.dictation_id};
    options.dispatch_guard = [host, credentials, request](const std::function<Status()>& dispatch) -> Status {
        auto guard = dictation_flow::lock_flow(host->flow_state());
        if (!guard) return fail(guard.error());
        const dictation_flow::FlowInner& inner = **guard;
        const std::uint64_t epoch = credentials ? credentials->account_epoch() : 0;
        const bool known = inner.current.run == request.run || dictation_flow::find_parked_run(inner, request.run);
        if (epoch != request.account_epoch || !known || (request.only_if_active && inner.current.run != request.run)) {
            return fail(insertion::kOwnerChangedText);
        }
        return dispatch();
    };
    const auto target = delivery_target(app, *service, request.dictation_id, options);
    const delivery::DeliveryOutcome out =
        delivery_outcome_of(insertion::insert_and_confirm(*service, target, request.text, options));
    if (auto db = app.try_state<database::DatabaseState>(Presence::Optional)) {
        (void)database::store_dictation_insert_result(*db, request.dictation_id, out.result, out.target_app,
                                                      request.text, std::nullopt);
    }
    if (out.reason && *out.reason == insertion::kOwnerChangedText) return fail(insertion::kOwnerChangedText);
    return out;
}

Result<delivery::DeliveryContext, OrderedJson> context_of(const Call& call) {
    ORVI_TRY(auto app, commands::find_managed<app::Application>(call, kDeliveryMissingText));
    delivery::DeliveryContext ctx = delivery_context(*app);
    if (!ctx.host || !ctx.edits || !ctx.runtime) return fail(OrderedJson(kDeliveryMissingText));
    return ctx;
}

}  // namespace

delivery::DeliveryContext delivery_context(const app::Application& app) {
    static const auto delivery_lock = std::make_shared<runtime::AsyncMutex<Unit>>();
    delivery::DeliveryContext ctx;
    auto host = app.try_state<ProgramFlowHost>(Presence::Optional);
    auto edits = app.try_state<dictation_edits::State>(Presence::Optional);
    ctx.host = host.get();
    ctx.edits = edits.get();
    ctx.runtime = app.runtime();
    ctx.delivery_lock = delivery_lock;
    const app::Application* a = &app;
    ctx.database = [a] { return a->try_state<database::DatabaseState>(Presence::Optional); };
    if (auto credentials = app.try_state<credentials::CredentialStore>(Presence::Optional)) {
        ctx.account_epoch = [credentials] { return credentials->account_epoch(); };
    }
    ctx.insert_text = [a](const delivery::InsertRequest& request) { return insert_for_delivery(*a, request); };
    ctx.copy_text = [a](const std::string& text) -> Status {
        auto service = a->try_state<insertion::InsertionService>(Presence::Optional);
        if (!service) return fail("insert_unavailable");
        return insertion::copy_text_to_clipboard(*service, text);
    };
    if (auto state = app.try_state<app::AppState>(Presence::Optional)) {
        ctx.pill_appearance = [state]() -> Result<Json> {
            ORVI_TRY(auto appearance, state->pill_appearance.lock());
            return appearance->value_or(Json());
        };
    }
    ctx.show_app_window = [a] { return app::show_app_window(*a); };
    ctx.reset_flow = [host] { return host ? dictation_flow::reset_flow_blocking(*host) : Status{}; };
    if (auto recordings = app.try_state<audio::RecordingManager>(Presence::Optional)) {
        ctx.set_recording_paused = [recordings](const std::string& id, bool paused) { return recordings->set_paused(id, paused); };
    }
    ctx.stop_recording = [a](std::string id) -> runtime::Task<Status> {
        auto recordings = a->try_state<ProgramRecording>(Presence::Optional);
        if (!recordings) co_return fail("No recording is active.");
        auto stop = recordings->stop_session(std::move(id), a->platform().monotonic_clock.now());
        auto stopped = co_await std::move(stop);
        if (!stopped) co_return fail(stopped.error());
        co_return Status{};
    };
    ctx.start_recording = [a](const Json& value) -> Status {
        auto recordings = a->try_state<ProgramRecording>(Presence::Optional);
        if (!recordings) return fail("the recording manager is not set up");
        ORVI_TRY(auto request, read_start_request(value));
        // The onboarding's practice marks its request; its run is never parked and always inserts.
        const Json* origin = json::pointer(value, "/origin");
        const bool practice = origin != nullptr && origin->is_string() && *origin == "practice";
        ORVI_TRY(auto started, recordings->start_session(request, practice ? "practice" : "app"));
        (void)started;
        return {};
    };
    // The application window's import: the previewed file runs like a stopped recording, in the
    // run the intent opened for it.
    ctx.read_import_request = [](const Json& value) -> Result<std::string> {
        ORVI_TRY(auto request, read_import_audio_file_request(value));
        return std::move(request.path);
    };
    ctx.window_alive = [a](const std::string& label) { return a->shell().window(label).has_value(); };
    ctx.import_file = [a](Json value, std::string window, std::uint64_t run) -> runtime::Task<Result<Unit, delivery::ImportFailure>> {
        using Step = delivery::ImportFailure::Step;
        auto recordings = a->try_state<ProgramRecording>(Presence::Optional);
        if (!recordings) co_return fail(delivery::ImportFailure{Step::Import, "the recording manager is not set up"});
        auto request = read_import_audio_file_request(value);
        if (!request) co_return fail(delivery::ImportFailure{Step::Import, std::move(request).error()});
        auto import = recordings->import_recording(std::move(window), std::move(request).value());
        auto imported = co_await std::move(import);
        if (!imported) {
            // The state carries the code the windows have texts for; "internal" keeps its message.
            const audio::ImportError& error = imported.error();
            co_return fail(delivery::ImportFailure{Step::Import, error.code == "internal" ? error.message : error.code});
        }
        auto start = recordings->start_imported_run(std::move(imported).value(), run);
        if (Status started = co_await std::move(start); !started) co_return fail(delivery::ImportFailure{Step::Start, started.error()});
        co_return Unit{};
    };
    if (auto actions = app.try_state<ProgramTextActions>(Presence::Optional)) {
        ctx.run_text_action = [actions](const OrderedJson& payload) { return actions->spawn_job(json::to_free(payload)); };
    }
    ctx.forget_service_failure = [host]() -> Status {
        return host ? dictation_flow::forget_service_failure(*host) : Status{};
    };
    ctx.start_transcription_run = [a, host](const Json& request, std::optional<std::uint64_t> run) -> Status {
        auto recordings = a->try_state<ProgramRecording>(Presence::Optional);
        if (!recordings || !host) return fail("the recording manager is not set up");
        return dictation_flow::start_transcription_run(*host, recordings->flow_services(), request, run);
    };
    return ctx;
}

std::vector<commands::CommandEntry> delivery_commands() {
    std::vector<commands::CommandEntry> out;
    out.push_back(commands::task_command<Json>(
        "owner_intent", WindowGate::AppOrPill, {"intent"}, [](const Call& call, Json intent) -> runtime::Task<Outcome> {
            if (delivery::intent_needs_app_window(intent)) {
                if (auto gate = commands::check_window_gate(call.window, WindowGate::AppOnly); !gate) {
                    co_return fail(OrderedJson(gate.error()));
                }
            }
            auto ctx = context_of(call);
            if (!ctx) co_return fail(ctx.error());
            auto handled = delivery::handle_owner_intent(*ctx, call.window, std::move(intent));
            co_return commands::outcome_of(co_await std::move(handled));
        }));
    out.push_back(commands::task_command<std::string, std::string, std::optional<std::string>>(
        "update_dictation_text", WindowGate::AppOnly, {"id", "text", "source"},
        [](const Call& call, std::string id, std::string text, std::optional<std::string> source) -> runtime::Task<Outcome> {
            auto ctx = context_of(call);
            if (!ctx) co_return fail(ctx.error());
            auto update = delivery::update_dictation_text(*ctx, call.window, std::move(id), std::move(text), std::move(source));
            co_return commands::outcome_of(co_await std::move(update));
        }));
    out.push_back(commands::task_command<std::optional<std::string>>(
        "finish_dictation_edit", WindowGate::AppOnly, {"id"},
        [](const Call& call, std::optional<std::string> id) -> runtime::Task<Outcome> {
            auto ctx = context_of(call);
            if (!ctx) co_return fail(ctx.error());
            auto finished = delivery::finish_pending_edit(*ctx, call.window, std::move(id));
            Status status = co_await std::move(finished);
            if (!status) co_return fail(OrderedJson(status.error()));
            co_return OrderedJson();
        }));
    out.push_back(commands::task_command<std::string, std::string, std::optional<std::int64_t>, std::optional<std::uint64_t>>(
        "select_dictation_run", WindowGate::AppOnly, {"id", "runId", "expectedRevision", "actionGeneration"},
        [](const Call& call, std::string id, std::string run_id, std::optional<std::int64_t> expected_revision,
           std::optional<std::uint64_t> action_generation) -> runtime::Task<Outcome> {
            auto ctx = context_of(call);
            if (!ctx) co_return fail(ctx.error());
            delivery::RunSwitchRequest request;
            // An accepted offer names its job's generation: the switch holds only while that job
            // still owns the dictation's delivery.
            if (action_generation) request.owner = delivery::DeliveryOwner{action_generation, std::nullopt};
            request.expected_revision = expected_revision;
            request.dictation_id = id;
            request.run_id = std::move(run_id);
            auto switch_run = delivery::switch_dictation_run(*ctx, std::move(request));
            auto switched = co_await std::move(switch_run);
            if (!switched) co_return fail(OrderedJson(switched.error()));
            if (!*switched) co_return OrderedJson(false);
            if (auto db = ctx->database ? ctx->database() : nullptr) {
                auto load = [db, id] { return database::load_dictation_detail(*db, id); };
                auto loaded = co_await ctx->runtime->spawn_blocking(std::move(load));
                if (!loaded) co_return fail(OrderedJson(loaded.error()));
                if (*loaded) {
                    if (auto published = delivery::publish_dictation_result_state(*ctx, **loaded); !published) {
                        co_return fail(OrderedJson(published.error()));
                    }
                }
            }
            OrderedJson changed = OrderedJson::object();
            changed["kind"] = "content";
            changed["id"] = id;
            (void)ctx->host->emit_json_event("dictations-changed", changed);
            (void)ctx->host->emit_json_event("dictionary-work-ready", OrderedJson());
            co_return OrderedJson(true);
        }));
    return out;
}

Result<delivery::DeliveryOutcome> insert_with_configured_method(const app::Application& app, std::uint64_t account_epoch,
                                                                const ConfiguredInsertion& job) {
    auto credentials = app.try_state<credentials::CredentialStore>(Presence::Optional);
    auto service = app.try_state<insertion::InsertionService>(Presence::Optional);
    if (!credentials || !service) return fail("insert_unavailable");
    auto session = credentials->try_lock_session();
    if (!session) return fail(session.error().empty() ? std::string("auth_session_busy") : session.error());
    if (credentials->account_epoch() != account_epoch) return fail("unauthorized");
    insertion::InsertOptions options = delivery::insert_options_from_settings(
        job.settings, job.language, {job.method, delivery::keeps_clipboard(job.settings, job.clipboard), job.no_adaptation});
    options.delay = job.delay;
    options.replacement = job.replacement;
    if (job.dictation_id) options.dictation = insertion::DictationReference{*job.dictation_id};
    const auto target = delivery_target(app, *service, job.dictation_id.value_or(std::string()), options);
    return delivery_outcome_of(insertion::insert_and_confirm(*service, target, job.text, options));
}

delivery::DeliveryOutcome replace_with_cloud_text(const app::Application& app, const dictation_flow::CloudReplacement& job) {
    auto refused = [](std::string reason) {
        delivery::DeliveryOutcome out;
        out.reason = std::move(reason);
        return out;
    };
    auto host = app.try_state<ProgramFlowHost>(Presence::Optional);
    auto db = app.try_state<database::DatabaseState>(Presence::Optional);
    if (!host || !db) return refused("insert_unavailable");
    {
        auto guard = dictation_flow::lock_flow(host->flow_state());
        if (!guard) return refused(guard.error());
        if (!dictation_flow::delivery_owner_is_current(**guard, job.dictation_id, job.run, job.generation)) {
            return refused("cancelled");
        }
    }
    auto revision = database::replacement_work_revision(*db, job.dictation_id, job.text);
    if (!revision) return refused(revision.error());
    ConfiguredInsertion insertion;
    insertion.text = job.text;
    insertion.dictation_id = job.dictation_id;
    insertion.language = job.language;
    insertion.settings = job.settings;
    auto outcome = insert_with_configured_method(app, job.run_epoch, insertion);
    if (!outcome) return refused(outcome.error());
    return std::move(outcome).value();
}

Status record_replacement_outcome(const app::Application& app, const std::string& dictation_id,
                                  const delivery::DeliveryOutcome& outcome, const ExpectedState& expected,
                                  const std::string& inserted_text, bool undo) {
    auto host = app.try_state<ProgramFlowHost>(Presence::Optional);
    if (host) {
        Json settings = host->load_settings().value_or(Json());
        const bool always_copy = settings_state::always_copy_to_clipboard(settings);
        const std::int64_t now = delivery_context(app).now_unix_ms();
        ORVI_TRY(bool found, dictation_flow::update_run_state_if(*host, std::nullopt, [&](dictation_flow::FlowInner& inner) {
            Json& state = inner.current.state;
            if (!dictation_flow::is_text(state, "dictationId", dictation_id) || !dictation_flow::is_text(state, "text", expected.text)) {
                return false;
            }
            if (!dictation_flow::delivery_owner_is_current(inner, dictation_id, expected.owner.run, expected.owner.generation)) {
                return false;
            }
            const dictation_flow::InsertOutcome kind = dictation_flow::insert_outcome_of(outcome.result);
            if (kind == dictation_flow::InsertOutcome::Inserted || kind == dictation_flow::InsertOutcome::Dispatched) {
                state["insertedAt"] = now;
            }
            dictation_flow::write_delivery_outcome(inner, kind, outcome.reason, outcome.clipboard_kept.value_or(always_copy));
            return true;
        }));
        (void)found;
    }
    diagnostics::log_event(diagnostics::LogCategory::Dictation, diagnostics::LogLevel::Info, "dictation",
                           fmt::format("replace dictation: {} into {} (undo={})", outcome.result,
                                       outcome.target_app.value_or("unknown"), undo ? "true" : "false"),
                           diagnostics::CommandFields{});
    if (auto db = app.try_state<database::DatabaseState>(Presence::Optional)) {
        ORVI_TRY(bool changed, database::store_dictation_insert_result(*db, dictation_id, outcome.result, outcome.target_app,
                                                                      inserted_text, std::nullopt));
        if (changed && host) {
            OrderedJson payload = OrderedJson::object();
            payload["kind"] = "meta";
            payload["id"] = dictation_id;
            ORVI_CHECK(host->emit_json_event("dictations-changed", payload));
        }
    }
    const auto kind = dictation_flow::insert_outcome_of(outcome.result);
    if (kind == dictation_flow::InsertOutcome::Inserted || kind == dictation_flow::InsertOutcome::Dispatched) {
        // The text is in the target already: a cue that cannot play is only logged.
        if (auto cue = play_completion_cue(app.shell().state()); !cue) {
            diagnostics::log_event(diagnostics::LogCategory::Dictation, diagnostics::LogLevel::Warn, "dictation",
                                   "completion cue failed: " + cue.error(), diagnostics::CommandFields{});
        }
    }
    return {};
}

void finish_window_edits(const app::Application& app, const std::string& label) {
    if (!label.starts_with("chat-")) return;
    delivery::DeliveryContext ctx = delivery_context(app);
    if (!ctx.host || !ctx.edits || !ctx.runtime) return;
    auto finish = [](delivery::DeliveryContext c, std::string window) -> runtime::Task<void> {
        auto task = delivery::finish_pending_edit(c, window, std::nullopt);
        Status finished = co_await std::move(task);
        if (finished) co_return;
        diagnostics::log_event(diagnostics::LogCategory::Database, diagnostics::LogLevel::Error, "dictionary.edit",
                               "Could not finalize dictionary correction",
                               diagnostics::DatabaseFields{"finish_edit", diagnostics::OperationStatus::failed(finished.error())});
        (void)c.host->emit_json_event("dictionary-edit-failed", OrderedJson());
    };
    ctx.runtime->spawn(finish(ctx, label));
}

}  // namespace orvi::program
