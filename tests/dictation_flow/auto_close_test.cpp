/*
 * Checks when the pill closes by itself, by arming the close on a fake host and moving the host's
 * clock by hand. Arming publishes the delay and a sequence number in the state and leaves a timer
 * behind; when the timer comes due, it acts only if its arming is still the current one. A newer
 * arming or a hover report raises the sequence and so makes older timers harmless. Time passes
 * only through `advance`, so each deadline can be tested to the millisecond. The last test covers
 * the separate question of when the flow counts as idle.
 */
#include <gtest/gtest.h>

#include "dictation_flow/detail/auto_close.hpp"
#include "flow_host.hpp"

namespace orvi::dictation_flow {
namespace {

using namespace std::chrono_literals;
using testing::TestHost;

// The deadline is copied out inside the callback, so nothing refers to the inner state after
// `edit` returns.
std::optional<MonoTime> deadline_of(TestHost& host) {
    std::optional<MonoTime> out;
    host.edit([&](FlowInner& inner) { out = inner.current.auto_close_deadline; });
    return out;
}

TEST(AutoClose, FiresAtItsDeadlineAndHidesThePill) {
    // A delay of 0 takes the same path as any other: it publishes its state and leaves one timer,
    // and the pill hides only once the clock moves.
    for (std::uint64_t delay : {0u, 2500u}) {
        TestHost host;
        ASSERT_TRUE(arm_auto_close(host, delay, std::nullopt).ok());
        const Json armed = host.last_state();
        EXPECT_EQ(armed["autoCloseMs"], delay);
        EXPECT_EQ(armed["closeSeq"], 1);
        ASSERT_EQ(host.timers.size(), 1u);
        // The delay is unsigned, so 0 - 1 would wrap to a huge value; the check just before the
        // deadline makes sense only for a real delay.
        if (delay > 0) {
            host.advance(std::chrono::milliseconds(delay - 1));
            EXPECT_EQ(host.hides, 0);
        }
        host.advance(1ms);
        EXPECT_EQ(host.hides, 1) << delay;
        EXPECT_FALSE(deadline_of(host));
        // One state for the arming and one for the close.
        EXPECT_EQ(host.named("dictation:state").size(), 2u);
    }
}

// The first arming is due at 2500 ms, the second, made at 100 ms, at 2600 ms. The steps 100 + 2400
// reach the first deadline, where nothing may hide, and the last 100 ms reach the second.
TEST(AutoClose, OnlyTheNewestArmingActs) {
    TestHost host;
    ASSERT_TRUE(arm_auto_close(host, 2500, std::nullopt).ok());
    host.advance(100ms);
    ASSERT_TRUE(arm_auto_close(host, 2500, std::nullopt).ok());
    host.advance(2400ms);  // the first one's deadline
    EXPECT_EQ(host.hides, 0);
    host.advance(100ms);
    EXPECT_EQ(host.hides, 1);
    EXPECT_TRUE(host.timers.empty());
}

TEST(AutoClose, HoveredTextActionAndOtherRuns) {
    {
        TestHost host;
        host.edit([](FlowInner& inner) { inner.current.hovered = true; });
        ASSERT_TRUE(arm_auto_close(host, 4500, std::nullopt).ok());
        // The page still gets the delay and a sequence number while the pointer holds the pill
        // open, although no close is scheduled.
        EXPECT_EQ(host.last_state()["autoCloseMs"], 4500);
        EXPECT_EQ(host.last_state()["closeSeq"], 1);
        // Only the pointer check waits, and where the pointer is unknown it closes nothing.
        host.advance(60000ms);
        EXPECT_EQ(host.hides, 0);
        EXPECT_TRUE(host.timers.empty());
    }
    {
        TestHost host;
        // The current dictation is owned by a text action. Arming then succeeds without doing
        // anything: no sequence number is published and no timer is left.
        host.edit([](FlowInner& inner) {
            inner.current.state["dictationId"] = "d";
            inner.delivery_owners["d"] = Json{{"actionId", "improve"}};
        });
        ASSERT_TRUE(arm_auto_close(host, 4500, std::nullopt).ok());
        EXPECT_FALSE(host.last_state().contains("closeSeq"));
        EXPECT_TRUE(host.timers.empty());
    }
    {
        TestHost host;
        // The last argument names a run that is not the current one. Such a late request is
        // ignored without an error or an event, but a poisoned lock is still reported, since the
        // run can be compared only under the lock.
        ASSERT_TRUE(arm_auto_close(host, 4500, 3).ok());
        EXPECT_TRUE(host.events.empty());
        host.poison();
        EXPECT_EQ(arm_auto_close(host, 4500, 3).error(), kFlowPoisonedText);
    }
}

// The page's report of the pointer leaving got lost: the close it held is released once the
// pointer is seen elsewhere at the end of the delay, and only then.
TEST(AutoClose, APointerThatLeftWithoutAReportReleasesTheHold) {
    TestHost host;
    host.pointer_over = true;
    host.edit([](FlowInner& inner) { inner.current.hovered = true; });
    ASSERT_TRUE(arm_auto_close(host, 4500, std::nullopt).ok());
    // Two checks in a row find the pointer on the pill, so a check that changes nothing has to
    // schedule the next one.
    host.advance(4500ms);
    host.advance(4500ms);
    EXPECT_EQ(host.hides, 0) << "the pointer is still on the pill";
    host.pointer_over = false;
    // This third check does not hide the pill itself. It clears `hovered` and starts a full new
    // delay, so the close comes 4500 ms later, as the steps of 4499 ms and 1 ms show.
    host.advance(4500ms);  // the check sees it gone and arms the close
    EXPECT_EQ(host.hides, 0);
    host.edit([](FlowInner& inner) { EXPECT_FALSE(inner.current.hovered); });
    host.advance(4499ms);
    EXPECT_EQ(host.hides, 0);
    host.advance(1ms);
    EXPECT_EQ(host.hides, 1);

    // A hover report in between ends the checks of the earlier hold.
    TestHost reported;
    reported.pointer_over = false;
    reported.edit([](FlowInner& inner) { inner.current.hovered = true; });
    ASSERT_TRUE(arm_auto_close(reported, 4500, std::nullopt).ok());
    // Raising the sequence outdates the waiting check. `hovered` therefore stays true even though
    // the pointer is away, because the newer report has the last word.
    reported.edit([](FlowInner& inner) { ++inner.current.close_seq; });  // the page's own report
    reported.advance(20000ms);
    EXPECT_EQ(reported.hides, 0);
    reported.edit([](FlowInner& inner) { EXPECT_TRUE(inner.current.hovered); });
}

TEST(AutoClose, HoverAfterArmingDisarmsTheTimer) {
    TestHost host;
    ASSERT_TRUE(arm_auto_close(host, 2500, std::nullopt).ok());
    host.edit([](FlowInner& inner) {  // the hover intent
        inner.current.hovered = true;
        // This increment is what outdates the armed timer: when it comes due at 2500 ms, its
        // number no longer matches.
        ++inner.current.close_seq;
    });
    host.advance(3000ms);
    EXPECT_EQ(host.hides, 0);
}

TEST(AutoClose, AfterClosingAWaitingRunsFailureIsShownOnce) {
    TestHost host;
    host.edit([](FlowInner& inner) {
        // The old notice has the same text as the pending one, so the notice alone would not prove
        // that it was raised again. The new 4500 ms delay and the pill being shown once do.
        inner.current.state["notice"] = "queued_failed";
        inner.queued_failure_pending = true;
    });
    ASSERT_TRUE(arm_auto_close(host, 2500, std::nullopt).ok());
    host.advance(2500ms);
    // The close cleared the old notice, then raised the pending one with a 4500 ms close.
    EXPECT_EQ(host.hides, 1);
    EXPECT_EQ(host.last_state()["notice"], "queued_failed");
    EXPECT_EQ(host.last_state()["autoCloseMs"], 4500);
    EXPECT_EQ(host.pill_shows, 1);  // origin "shortcut" is external
    host.edit([](FlowInner& inner) { EXPECT_FALSE(inner.queued_failure_pending); });
    // The second close finds the pending flag already cleared, so it empties the notice and does
    // not raise the failure again.
    host.advance(4500ms);
    EXPECT_EQ(host.hides, 2);
    EXPECT_EQ(host.last_state()["notice"], "");
    EXPECT_EQ(host.pill_shows, 1);
}

TEST(AutoClose, IdleTest) {
    FlowInner inner{FlowEnvironment{}};
    EXPECT_TRUE(is_idle_ready(inner));
    // Each entry makes a single departure from a fresh state, which is idle. Setting
    // `auto_close_ms` to 0 also counts as busy: what matters is that a close is armed, not how
    // long it takes.
    std::vector<std::function<void(FlowInner&)>> busy = {
        [](FlowInner& i) { i.current.state["phase"] = "working"; },
        [](FlowInner& i) { i.owner_run = i.current.run; },
        [](FlowInner& i) { i.current.state["retryAction"] = "inserting"; },
        [](FlowInner& i) { i.current.state["deliveryOffer"] = Json::object(); },
        [](FlowInner& i) { i.current.auto_close_ms = 0; },
        [](FlowInner& i) {
            i.current.state["dictationId"] = "d";
            i.delivery_owners["d"] = Json{{"actionId", "joke"}};
        },
    };
    for (std::size_t n = 0; n < busy.size(); ++n) {
        // A fresh state for each entry, so that one change cannot hide that another has no effect.
        FlowInner one{FlowEnvironment{}};
        busy[n](one);
        EXPECT_FALSE(is_idle_ready(one)) << n;
    }
}

}  // namespace
}  // namespace orvi::dictation_flow
