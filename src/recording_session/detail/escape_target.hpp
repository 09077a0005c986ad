// The keyboard hook's Escape target while no recording session is set up: the flow's
// active-run marker, read without the flow lock, and the Escape cancel of that run on the
// hook's worker thread. There is no recording to report or cancel.
#pragma once

#include <memory>

#include "dictation_flow/dictation_flow.hpp"
#include "hotkey/hotkey.hpp"

namespace orvi::recording_session {

class FlowEscapeTarget final : public hotkey::RecordingControl {
public:
    explicit FlowEscapeTarget(std::shared_ptr<dictation_flow::FlowHost> host) : host_(std::move(host)) {}
    hotkey::ActiveRecording try_active_recording_id() override { return hotkey::ActiveRecording::none(); }
    std::optional<std::string> recording_state_snapshot() override { return std::nullopt; }
    Result<std::string> start_recording_session(const hotkey::ShortcutStartRequest&) override;
    void stop_recording_session(const std::string&, MonoTime) override {}
    void cancel_active_recording(const std::string&) override {}
    std::uint64_t escape_marker() override { return host_->flow_state().active_run_marker.load(); }
    void cancel_run_on_escape(std::uint64_t run) override;
    void emit_recording_error(const std::string&) override {}

private:
    std::shared_ptr<dictation_flow::FlowHost> host_;
};

}  // namespace orvi::recording_session
