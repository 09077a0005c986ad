// The dictation run's side of a transcription call for the parts the flow owns: the flow gate
// over superseded runs, the working stage and its event, and the stage trace. The commit of
// runs, the failed-run record and the result events are added by the class that completes it.
#pragma once

#include "base/time.hpp"
#include "dictation_flow/detail/publish.hpp"
#include "dictation_flow/detail/stage_trace.hpp"
#include "transport/transport.hpp"

namespace orvi::dictation_flow {

class FlowRunSink : public transport::TranscriptionRunSink {
public:
    FlowRunSink(FlowHost& host, StageTraceRegistry& traces, const MonotonicClock& clock)
        : host_(host), traces_(traces), clock_(clock) {}

    // Holds the flow lock across `work` (flow lock before the database).
    Result<bool> run_unless_superseded(std::string_view run_id, const std::function<void()>& work) override;
    void mark_retry_load(std::string_view run_id) override;
    void publish_transcription_stage(std::string_view recording_id, const std::optional<std::string>& run_id,
                                     const transport::TranscribeStage& stage) override;
    void emit_transcribe_stage(std::string_view recording_id, const transport::TranscribeStage& stage) override;
    void record_timing_mark(std::string_view recording_id, std::string_view name, MonoTime at) override;
    void set_timing_value(std::string_view recording_id, std::uint64_t ms) override;
    void set_transcription_start(std::string_view recording_id, MonoTime at) override;
    std::optional<transport::TimingSnapshot> record_response_completed(
        std::string_view recording_id, std::optional<std::uint64_t> server_total_ms,
        const std::vector<transport::TranscribeStage>& stages) override;

protected:
    FlowHost& host_;
    StageTraceRegistry& traces_;
    const MonotonicClock& clock_;
};

}  // namespace orvi::dictation_flow
