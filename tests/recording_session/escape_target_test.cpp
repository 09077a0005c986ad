// The flow's Escape target as the keyboard hook meets it: Escape resets the run that records or
// works, and a cancel that fails is shown as the run's error.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../dictation_flow/flow_host.hpp"
#include "../hotkey/fakes.hpp"
#include "dictation_flow/detail/publish.hpp"
#include "hotkey/detail/keyboard_hook.hpp"
#include "recording_session/detail/escape_target.hpp"

namespace orvi::test {
namespace {

using dictation_flow::FlowInner;
using dictation_flow::testing::TestHost;
using hotkey::KeyboardHook;
using hotkey::KeyEvent;

// Sends Escape key events through a real KeyboardHook into a FlowEscapeTarget that acts on a test
// host. publish_phase first puts the flow into a run and publishes it, which sets the marker for
// an active run. The hook's process then answers whether the key is taken, and drain is called
// before the effects on the host are checked. The tests cover a reset that succeeds and a cancel
// that fails.
constexpr int kEscape = 0x1B;
constexpr int kKeyDown = 0x0100;

// Puts the current run into `phase` and publishes it, as a run does, so the marker is set.
void publish_phase(TestHost& host, std::uint64_t run, const char* phase, std::optional<std::string> recognition) {
    // Declared outside the block so that the state is stamped under the flow's lock but published
    // after the guard has released it.
    Json snapshot;
    {
        auto guard = dictation_flow::lock_flow(host.flow).value();
        guard->current.run = run;
        guard->current.state["phase"] = phase;
        guard->current.state["dictationId"] = "rec-1";
        guard->current.recognition_id = std::move(recognition);
        snapshot = dictation_flow::stamp_current_run(host.flow, *guard);
    }
    ASSERT_TRUE(dictation_flow::publish_dictation_state(host, snapshot).ok());
    // Drops the events of this set-up, so what is recorded afterwards comes from the Escape key.
    host.events.clear();
}

std::shared_ptr<dictation_flow::FlowHost> borrowed(TestHost& host) {
    // The aliasing constructor with an empty owner gives a pointer that never deletes the host.
    // The host therefore has to outlive the hook, which holds the target; the tests declare it
    // first, so it is destroyed last.
    return std::shared_ptr<dictation_flow::FlowHost>(std::shared_ptr<void>(), &host);
}

TEST(FlowEscape, EscapeThroughTheHookResetsTheRunThatRecordsOrWorks) {
    struct Case {
        const char* phase;
        std::optional<std::string> active_recording;
        std::vector<std::string> cancelled_recordings;
    };
    // A working run has no active recording, so its list of cancelled recordings stays empty,
    // while its transcription is cancelled just as in the recording case.
    for (const Case& c : {Case{"recording", "rec-1", {"rec-1"}}, Case{"working", std::nullopt, {}}}) {
        SCOPED_TRACE(c.phase);
        TestHost host;
        host.active_recording = c.active_recording;
        publish_phase(host, 5, c.phase, "rec-1-run-1");
        // The marker is the run number plus one, so run 5 gives 6. That leaves 0 free to mean that
        // no run is active, as the check after the reset shows.
        ASSERT_EQ(host.flow.active_run_marker.load(), 6u);

        testing::FakeKeyboardInput input;
        KeyboardHook hook(input);
        hook.set_escape_target(std::make_shared<recording_session::FlowEscapeTarget>(borrowed(host)));
        EXPECT_TRUE(hook.process(0, KeyEvent{kEscape, kKeyDown, 0}));
        hook.drain();

        EXPECT_EQ(host.cancelled_recordings, c.cancelled_recordings);
        EXPECT_EQ(host.cancelled_transcriptions, std::vector<std::string>{"rec-1-run-1"});
        EXPECT_EQ(host.hides, 1);
        const Json state = host.last_state();
        EXPECT_EQ(state["phase"], "ready");
        // The reset moves the flow on from run 5 to run 6 and keeps the old recognition id among
        // the superseded ones.
        EXPECT_EQ(state["run"], 6);
        EXPECT_EQ(host.flow.active_run_marker.load(), 0u);
        host.edit([](FlowInner& inner) { EXPECT_TRUE(inner.superseded_runs.contains("rec-1-run-1")); });

        // The flow is ready now: the next Escape passes on to the focused application.
        EXPECT_FALSE(hook.process(0, KeyEvent{kEscape, kKeyDown, 0}));
        hook.drain();
        // Still one hide from the first Escape, so the second did not reset the flow again.
        EXPECT_EQ(host.hides, 1);
    }
}

TEST(FlowEscape, AFailedCancelIsShownAsTheRunsError) {
    TestHost host;
    host.active_recording = "rec-1";
    host.cancel_recording_error = "the microphone did not stop";
    publish_phase(host, 3, "recording", std::nullopt);
    testing::FakeKeyboardInput input;
    KeyboardHook hook(input);
    hook.set_escape_target(std::make_shared<recording_session::FlowEscapeTarget>(borrowed(host)));
    // The key is taken even though the cancel will fail, since the answer depends on there being
    // an active run.
    EXPECT_TRUE(hook.process(0, KeyEvent{kEscape, kKeyDown, 0}));
    hook.drain();
    const Json state = host.last_state();
    // The run stays in its recording phase because nothing was cancelled. The error is added to
    // the state, and only the pill changes to an error phase.
    EXPECT_EQ(state["phase"], "recording");
    EXPECT_EQ(state["error"], "the microphone did not stop");
    EXPECT_EQ(host.last_pill()["phase"], "error");
}

}  // namespace
}  // namespace orvi::test
