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
#include "commands/dictation_commands.hpp"
#include "program/flow_host.hpp"
#include "commands/recording_commands.hpp"
#include "settings_state/settings_document.hpp"
#include "shell/window_kind.hpp"

namespace orvi::program {

delivery::Inserter inserter(const app::Application& app) {
    delivery::InserterServices s;
    s.service = app.try_state<insertion::InsertionService>(Presence::Optional);
    s.host = app.try_state<ProgramFlowHost>(Presence::Optional);
    s.credentials = app.try_state<credentials::CredentialStore>(Presence::Optional);
    s.database = app.try_state<database::DatabaseState>(Presence::Optional);
    s.runtime = app.runtime();
    if (auto state = app.try_state<app::AppState>(Presence::Optional)) {
        s.recorded_target = [state](std::string_view dictation_id) {
            return commands::stop_target_of(*state, dictation_id);
        };
    }
    const app::Application* a = &app;
    s.completion_cue = [a] { return commands::play_completion_cue(a->shell().state()); };
    return delivery::Inserter(std::move(s));
}

delivery::DeliveryContext delivery_context(const app::Application& app) {
    auto ctx = app.try_state<delivery::DeliveryContext>(Presence::Optional);
    return ctx ? *ctx : delivery::DeliveryContext{};
}

std::shared_ptr<delivery::DeliveryContext> new_delivery_context(const app::Application& app) {
    auto made = std::make_shared<delivery::DeliveryContext>();
    delivery::DeliveryContext& ctx = *made;
    auto host = app.try_state<ProgramFlowHost>(Presence::Optional);
    auto edits = app.try_state<dictation_edits::State>(Presence::Optional);
    ctx.host = host.get();
    ctx.edits = edits.get();
    ctx.runtime = app.runtime();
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
        ORVI_TRY(auto request, commands::read_start_request(value));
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
        ORVI_TRY(auto request, commands::read_import_audio_file_request(value));
        return std::move(request.path);
    };
    ctx.window_alive = [a](const std::string& label) { return a->shell().window(label).has_value(); };
    ctx.import_file = [a](Json value, std::string window, std::uint64_t run) -> runtime::Task<Result<Unit, delivery::ImportFailure>> {
        using Step = delivery::ImportFailure::Step;
        auto recordings = a->try_state<recording_session::RecordingSession>(Presence::Optional);
        if (!recordings) co_return fail(delivery::ImportFailure{Step::Import, "the recording manager is not set up"});
        auto request = commands::read_import_audio_file_request(value);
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
    return made;
}

}  // namespace orvi::program
