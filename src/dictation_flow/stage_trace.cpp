/*
 * Keeps one timing trace per recording in a map guarded by a mutex, and converts finished traces
 * into millisecond offsets. An entry has to be opened first; marks, values and the response data
 * are then added by recording id, and taking the trace removes it. Calls for an unknown recording
 * do nothing or return nothing, so a late report is harmless to other entries.
 */
#include "dictation_flow/detail/stage_trace.hpp"

#include <algorithm>
#include <chrono>

namespace orvi::dictation_flow {

namespace {

void add_mark(RecordingStageTrace& trace, std::string_view name, MonoTime at) {
    // The first mark of a name wins; a repeated report does not move its time.
    const bool present = std::any_of(trace.marks.begin(), trace.marks.end(), [&](const auto& m) { return m.first == name; });
    if (!present) trace.marks.emplace_back(std::string(name), at);
}

}  // namespace

void StageTraceRegistry::open_timing_entry(TimingEntryOpening opening) {
    RecordingStageTrace trace;
    // Copied, not moved, because the id is still needed as the map key below.
    trace.recording_id = opening.recording_id;
    trace.slot = std::move(opening.slot);
    trace.target_app = std::move(opening.target_app);
    trace.origin = opening.origin;
    trace.audio_ready = opening.audio_ready;
    trace.raw_duration_ms = opening.raw_duration_ms;
    trace.audio_bytes = opening.audio_bytes;
    std::lock_guard lock(mutex_);
    // The check comes before the insertion, so the map can hold one entry more than the limit.
    // With a limit of 3, the fourth entry is still added and the fifth opening empties the map
    // first. Marks that then arrive for the dropped recordings are ignored.
    if (entries_.size() > kStageTraceLimit) entries_.clear();
    entries_.insert_or_assign(std::move(opening.recording_id), std::move(trace));
}

void StageTraceRegistry::record_timing_mark(std::string_view recording_id, std::string_view name, MonoTime at) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(recording_id);
    if (it != entries_.end()) add_mark(it->second, name, at);
}

void StageTraceRegistry::set_timing_value(std::string_view recording_id, std::uint64_t value) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(recording_id);
    if (it != entries_.end()) it->second.value = value;
}

void StageTraceRegistry::set_request_instant(std::string_view recording_id, MonoTime at) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(recording_id);
    if (it != entries_.end()) it->second.request_instant = at;
}

std::optional<RecordingStageTrace> StageTraceRegistry::record_response_completed(
    std::string_view recording_id, MonoTime at, std::optional<std::uint64_t> server_total_ms,
    const std::vector<transport::TranscribeStage>& stages) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(recording_id);
    if (it == entries_.end()) return std::nullopt;
    RecordingStageTrace& trace = it->second;
    add_mark(trace, "responseCompleted", at);
    trace.server_total_ms = server_total_ms;
    // A second completion replaces the spans and the server total, while the "responseCompleted"
    // mark keeps its first time.
    trace.spans.clear();
    for (const auto& stage : stages) trace.spans.push_back({stage.name, stage.kind, stage.ms});
    // Returns a copy, which the caller can read without the lock; the entry stays open until
    // take_stage_trace.
    return trace;
}

std::optional<RecordingStageTrace> StageTraceRegistry::take_stage_trace(std::string_view recording_id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(recording_id);
    if (it == entries_.end()) return std::nullopt;
    // Moved out before the erase, which destroys the map's element. A second take for the same
    // recording finds nothing.
    RecordingStageTrace out = std::move(it->second);
    entries_.erase(it);
    return out;
}

std::optional<RecordingStageTrace> StageTraceRegistry::peek(std::string_view recording_id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(recording_id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::size_t StageTraceRegistry::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

StageTraceRegistry& stage_trace_registry() {
    // Created on first use and shared by the whole process; the language makes this initialization
    // thread-safe.
    static StageTraceRegistry registry;
    return registry;
}

std::vector<ConvertedMark> append_stage_marks(const RecordingStageTrace& trace,
                                              const std::vector<std::pair<std::string, MonoTime>>& more) {
    std::vector<std::pair<std::string, MonoTime>> all;
    all.reserve(trace.marks.size() + more.size());
    all.insert(all.end(), trace.marks.begin(), trace.marks.end());
    all.insert(all.end(), more.begin(), more.end());
    // Marks with equal times keep their order, those of the trace before the added ones.
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    std::vector<ConvertedMark> out;
    out.reserve(all.size());
    for (const auto& [name, at] : all) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - trace.origin).count();
        // With the origin at 100 ms, a mark at 350 becomes 250; one at 90 would be -10 and becomes
        // 0, since the result is unsigned.
        out.push_back({name, ms < 0 ? 0 : static_cast<std::uint64_t>(ms)});
    }
    return out;
}

std::vector<TraceSpan> clone_stage_spans(const std::vector<TraceSpan>& spans) { return spans; }

std::optional<MonoTime> find_stage_mark(const std::vector<std::pair<std::string, MonoTime>>& marks, std::string_view name) {
    for (const auto& [mark, at] : marks) {
        if (mark == name) return at;
    }
    return std::nullopt;
}

}  // namespace orvi::dictation_flow
