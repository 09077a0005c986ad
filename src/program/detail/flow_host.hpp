// The dictation flow's reach into the running program: the shell's events and main thread,
// the application state's latest pill payload, the settings, the runtime's timers and the
// transcription cancel signals. The recording reach stays empty until the recording start
// joins (no active recording, nothing to cancel).
#pragma once

#include <functional>
#include <memory>

#include "app/app.hpp"
#include "dictation_flow/dictation_flow.hpp"

namespace orvi::program {

class ProgramFlowHost final : public dictation_flow::FlowHost {
public:
    ProgramFlowHost(const app::Application& app, std::shared_ptr<dictation_flow::State> flow,
                    std::shared_ptr<app::AppState> app_state);

    // The recording side (the recording start sets them).
    std::function<Result<std::optional<std::string>>()> active_recording;
    std::function<Status(const std::string&)> cancel_recording;

    dictation_flow::State& flow_state() override { return *flow_; }
    Result<Json> load_settings() override;
    Status store_latest_pill_state(const Json& payload) override;
    Status clear_latest_pill_state() override;
    Status run_pill_window_task(bool expanded) override;
    Status emit_json_event(std::string_view event, const OrderedJson& payload) override;
    Status emit_json_event_to(std::string_view label, std::string_view event, const OrderedJson& payload) override;
    Status hide_pill_window() override;
    std::optional<bool> pointer_over_pill() override;
    Status schedule_recording_pill() override;
    void run_at(MonoTime deadline, std::function<void()> work) override;
    Result<std::optional<std::string>> active_recording_id() override;
    Status cancel_recording_session(const std::string& recording_id) override;
    void cancel_transcription(const std::string& run_id) override;

private:
    const app::Application& app_;
    std::shared_ptr<dictation_flow::State> flow_;
    std::shared_ptr<app::AppState> app_state_;
};

}  // namespace orvi::program
