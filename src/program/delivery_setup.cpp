#include "program/detail/delivery_setup.hpp"

#include "app/app.hpp"
#include "delivery/delivery.hpp"
#include "credentials/credential_store.hpp"
#include "dictation_flow/dictation_flow.hpp"
#include "insertion/insertion.hpp"
#include "program/detail/flow_host.hpp"
#include "program/detail/text_action_setup.hpp"
#include "recording_session/recording_session.hpp"

namespace orvi::program {

delivery::DictationInsertServices dictation_insert_services(shell::Shell& shell, platform::Platform& platform,
                                                            std::shared_ptr<dictation_flow::FlowHost> host) {
    auto& state = shell.state();
    delivery::DictationInsertServices s;
    s.shell = &shell;
    s.host = std::move(host);
    if (auto app_state = state.try_get<app::AppState>(Presence::Optional)) {
        s.captured_targets = std::shared_ptr<delivery::CapturedTargets>(app_state, &app_state->insertion);
    }
    s.insertion = state.try_get<insertion::InsertionService>(Presence::Optional);
    s.database = state.try_get<database::DatabaseState>(Presence::Optional);
    if (auto session = state.try_get<recording_session::RecordingSession>(Presence::Optional)) {
        s.recording_lock = std::shared_ptr<runtime::AsyncMutex<Unit>>(session, &session->recording_lock());
    }
    s.clock = &platform.monotonic_clock;
    s.wall = &platform.wall_clock;
    return s;
}

delivery::Inserter inserter(const app::Application& app) {
    delivery::InserterServices s;
    s.service = app.try_state<insertion::InsertionService>(Presence::Optional);
    s.host = app.try_state<ProgramFlowHost>(Presence::Optional);
    s.credentials = app.try_state<credentials::CredentialStore>(Presence::Optional);
    s.database = app.try_state<database::DatabaseState>(Presence::Optional);
    const app::Application* a = &app;
    s.dictation = dictation_insert_services(a->shell(), a->platform(), nullptr);
    if (auto state = app.try_state<app::AppState>(Presence::Optional)) {
        s.recorded_target = [state](std::string_view dictation_id) {
            return delivery::stop_target_of(state->insertion, dictation_id);
        };
    }
    s.completion_cue = [a] { return delivery::play_completion_cue(a->shell().state()); };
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
        if (!service) return fail(delivery::kInsertUnavailableText);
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
    ctx.window_alive = [a](const std::string& label) { return a->shell().window(label).has_value(); };
    ctx.recordings = [a]() -> std::shared_ptr<delivery::DeliveryRecordings> {
        return a->try_state<recording_session::RecordingSession>(Presence::Optional);
    };
    if (auto actions = app.try_state<ProgramTextActions>(Presence::Optional)) {
        ctx.run_text_action = [actions](const OrderedJson& payload) { return actions->spawn_job(json::to_free(payload)); };
    }
    ctx.forget_service_failure = [host]() -> Status {
        return host ? dictation_flow::forget_service_failure(*host) : Status{};
    };
    return made;
}

}  // namespace orvi::program
