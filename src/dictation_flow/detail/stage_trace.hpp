// The stage-trace registry: per recording id, the instants at which the recording, its
// recognition and its delivery reached their steps, from the stop of the recording until the
// run (or the insert command) takes the trace out.
// Invariants: at most 51 entries (opening one while more than 50 are held empties the registry
// first); the first mark of a name wins. A failure of another holder never locks it up: the
// lock is taken over.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/run_names.hpp"
#include "base/time.hpp"
#include "transport/transport.hpp"

namespace orvi::dictation_flow {

inline constexpr std::size_t kStageTraceLimit = 50;

struct TraceSpan {
    std::string name;
    std::string kind;
    std::uint64_t ms = 0;
};

struct RecordingStageTrace {
    std::optional<std::uint64_t> value;
    std::string recording_id;
    SlotName slot = SlotName::parse("");
    std::vector<std::pair<std::string, MonoTime>> marks;
    std::string audio_format = "opus";
    std::vector<TraceSpan> spans;
    std::optional<std::string> target_app;
    MonoTime origin{};
    std::optional<MonoTime> audio_ready;
    std::optional<MonoTime> request_instant;
    std::int64_t raw_duration_ms = 0;
    std::uint64_t audio_bytes = 0;
    std::optional<std::uint64_t> server_total_ms;
};

struct TimingEntryOpening {
    std::string recording_id;
    SlotName slot = SlotName::parse("");
    MonoTime origin{};
    std::optional<MonoTime> audio_ready;
    std::int64_t raw_duration_ms = 0;
    std::uint64_t audio_bytes = 0;
    std::optional<std::string> target_app;
};

class StageTraceRegistry {
public:
    void open_timing_entry(TimingEntryOpening opening);
    void record_timing_mark(std::string_view recording_id, std::string_view name, MonoTime at);
    // The value slot (the stage reporting's timing value).
    void set_timing_value(std::string_view recording_id, std::uint64_t value);
    void set_request_instant(std::string_view recording_id, MonoTime at);
    // Adds "responseCompleted" at `at` (first one wins), the server total and the stage
    // timings; answers a copy of the entry, none without one.
    std::optional<RecordingStageTrace> record_response_completed(std::string_view recording_id, MonoTime at,
                                                                 std::optional<std::uint64_t> server_total_ms,
                                                                 const std::vector<transport::TranscribeStage>& stages);
    std::optional<RecordingStageTrace> take_stage_trace(std::string_view recording_id);
    std::optional<RecordingStageTrace> peek(std::string_view recording_id) const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, RecordingStageTrace, std::less<>> entries_;
};

// The process-wide registry, created on first use.
StageTraceRegistry& stage_trace_registry();

// A mark as diagnostics get it: its name and whole milliseconds after the trace's origin (0 for
// a mark before it).
struct ConvertedMark {
    std::string name;
    std::uint64_t ms = 0;
    bool operator==(const ConvertedMark&) const = default;
};

// The trace's marks followed by `more`, sorted by instant (equal instants keep their order),
// each converted against the trace's origin; the trace is left as it is.
std::vector<ConvertedMark> append_stage_marks(const RecordingStageTrace& trace,
                                              const std::vector<std::pair<std::string, MonoTime>>& more);
std::vector<TraceSpan> clone_stage_spans(const std::vector<TraceSpan>& spans);
// The instant of the first mark named `name`.
std::optional<MonoTime> find_stage_mark(const std::vector<std::pair<std::string, MonoTime>>& marks,
                                        std::string_view name);

}  // namespace orvi::dictation_flow
