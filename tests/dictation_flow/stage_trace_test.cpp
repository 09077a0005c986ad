// The stage-trace store's take and replace, and the marks as diagnostics get them.
#include "dictation_flow/detail/stage_trace.hpp"

#include <gtest/gtest.h>

namespace orvi::dictation_flow {
namespace {

using namespace std::chrono_literals;

// Checks a store of stage traces keyed by recording id, and the functions that turn a trace's
// marks into millisecond offsets. The store's entry must be opened before marks are recorded, and
// taking it empties the store. The conversion merges the trace's marks with extra ones and
// measures them from the trace's origin. Every instant here is an offset from this one fixed
// point, so no test reads the real clock.
const MonoTime kTraceOrigin = MonoTime() + 100s;

TEST(StageTraces, TakingIsDestructiveAndOpeningReplaces) {
    StageTraceRegistry store;
    const TimingEntryOpening entry{"recording-1", Slot::Transcription, kTraceOrigin, {}, 1200, 64, {}};
    EXPECT_FALSE(store.take_stage_trace("recording-1"));
    store.open_timing_entry(entry);
    store.record_timing_mark("recording-1", "audioReady", kTraceOrigin + 5ms);
    // Opening the same id again must drop the mark just recorded, or a repeated recording would
    // report stale times.
    store.open_timing_entry(entry);
    EXPECT_TRUE(store.peek("recording-1")->marks.empty()) << "a new trace replaces the old one";
    EXPECT_TRUE(store.take_stage_trace("recording-1"));
    EXPECT_FALSE(store.take_stage_trace("recording-1"));
    EXPECT_EQ(store.size(), 0u);
}

TEST(StageTraces, MarksAreSortedAndCountedFromTheStop) {
    RecordingStageTrace trace;
    trace.origin = kTraceOrigin;
    trace.marks = {{"audioReady", kTraceOrigin + 40ms}, {"pendingSaved", kTraceOrigin + 90ms}, {"early", kTraceOrigin - 3ms}};
    // The extra marks are passed out of order with the trace's own, so the result has to be merged
    // by time. The last one lies 1500.9 ms after the origin and must read 1500: fractions are cut
    // off, not rounded.
    const auto converted = append_stage_marks(trace, {{"insertStarted", kTraceOrigin + 60ms},
                                                      {"insertFinished", kTraceOrigin + 90ms},
                                                      {"late", kTraceOrigin + 1500ms + 900us}});
    const std::vector<ConvertedMark> expected = {{"early", 0},          {"audioReady", 40},     {"insertStarted", 60},
                                                 {"pendingSaved", 90},  {"insertFinished", 90}, {"late", 1500}};
    EXPECT_EQ(converted, expected) << "equal instants keep the trace's mark first; before the stop counts as 0";
    EXPECT_EQ(trace.marks.size(), 3u) << "the trace is left as it is";
    EXPECT_EQ(find_stage_mark(trace.marks, "pendingSaved"), std::optional(kTraceOrigin + 90ms));
    EXPECT_FALSE(find_stage_mark(trace.marks, "insertStarted"));
    const std::vector<TraceSpan> spans = {{"asr", "asr", 12}, {"clean", "post", 3}};
    auto copy = clone_stage_spans(spans);
    ASSERT_EQ(copy.size(), 2u);
    EXPECT_EQ(copy[1].name, "clean");
    EXPECT_EQ(copy[1].ms, 3u);
}

}  // namespace
}  // namespace orvi::dictation_flow
