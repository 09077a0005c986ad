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

Result<delivery::DeliveryContext, OrderedJson> context_of(const Call& call) {
    ORVI_TRY(auto app, commands::find_managed<app::Application>(call, kDeliveryMissingText));
    delivery::DeliveryContext ctx = delivery_context(*app);
    if (!ctx.host || !ctx.edits || !ctx.runtime) return fail(OrderedJson(kDeliveryMissingText));
    return ctx;
}

}  // namespace

delivery::Inserter inserter(const app::Application& app) {
    delivery::InserterServices s;
    s.service = app.try_state<insertion::InsertionService>(Presence::Optional);
    s.host = app.try_state<ProgramFlowHost>(Presence::Optional);
    s.credentials = app.try_state<credentials::CredentialStore>(Presence::Optional);
    s.database = app.try_state<database::DatabaseState>(Presence::Optional);
    s.runtime = app.runtime();
    if (auto state = app.try_state<app::AppState>(Presence::Optional)) {
        s.recorded_target = [state](std::string_view dictation_id) { return stop_target_of(*state, dictation_id); };
    }
    const app::Application* a = &app;
    s.completion_cue = [a] { return play_completion_cue(a->shell().state()); };
    return delivery::Inserter(std::move(s));
}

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
    ctx.insert_text = [a](const delivery::InsertRequest& request) { return inserter(*a).insert_for_delivery(request); };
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
        auto recordings = a->try_state<recording_session::RecordingSession>(Presence::Optional);
        if (!recordings) co_return fail("No recording is active.");
        auto stop = recordings->stop_session(std::move(id), a->platform().monotonic_clock.now());
        auto stopped = co_await std::move(stop);
        if (!stopped) co_return fail(stopped.error());
        co_return Status{};
    };
    ctx.start_recording = [a](const Json& value) -> Status {
        auto recordings = a->try_state<recording_session::RecordingSession>(Presence::Optional);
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
        auto recordings = a->try_state<recording_session::RecordingSession>(Presence::Optional);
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
        auto recordings = a->try_state<recording_session::RecordingSession>(Presence::Optional);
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
