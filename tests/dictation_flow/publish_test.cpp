/*
 * Drives the flow's publishing and its bookkeeping of runs through the test host. An update goes
 * through update_run_state, which changes the state under the lock and, for the current run, sends
 * the state and then the pill; the tests read back events, revision and change counter. The later
 * tests park runs, settle them, and check who owns a delivery. They prepare the flow with edit,
 * which sends nothing, so the events seen come from the call under test.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "dictation_flow/detail/payloads.hpp"
#include "dictation_flow/detail/publish.hpp"
#include "flow_host.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orvi::dictation_flow {
namespace {

using testing::TestHost;

// Without a target the update goes to the current run. The default update changes nothing, yet the
// call still publishes. The value is false when the target is neither current nor parked.
Result<bool> publish(TestHost& host, RunTarget target = std::nullopt, FlowUpdate update = [](FlowInner&) {}) {
    return update_run_state(host, target, update);
}

TEST(Publishing, InitialStateGoesOutAsRevisionOneToEveryWindowThenThePill) {
    TestHost host;
    ASSERT_TRUE(publish(host).value());
    ASSERT_EQ(host.events.size(), 2u);
    EXPECT_EQ(host.events[0].name, "dictation:state");
    EXPECT_EQ(host.events[0].target, "*");
    EXPECT_EQ(host.events[1].name, "pill:state");
    EXPECT_EQ(host.events[1].target, "pill");
    const Json state = host.last_state();
    EXPECT_EQ(state["revision"], 1);
    EXPECT_EQ(state["origin"], "shortcut");
    EXPECT_EQ(state["run"], 0);
    EXPECT_EQ(state["waiting"], 0);
    EXPECT_EQ(state["parkedRuns"], Json::array());
    EXPECT_TRUE(state["queuedAction"].is_null());
    EXPECT_EQ(host.flow.change_count(), 1u);
    ASSERT_TRUE(host.latest_pill);
    // The stored copy must equal the emitted payload, so a pill that reads its state later sees
    // the same as one that got the event.
    EXPECT_EQ(*host.latest_pill, host.last_pill());
    // One call with false: an initial state has no text and no chips, so the pill stays collapsed.
    EXPECT_EQ(host.pill_window_calls, std::vector<bool>{false});
}

TEST(Publishing, RevisionFollowsTheStoredValue) {
    // A whole number from zero up is increased by one, so 4 gives 5. A fraction, a negative
    // number, a text or null starts again at 1. The update runs before the revision is counted, so
    // the value it stores is the one that is read.
    const std::vector<std::pair<Json, std::uint64_t>> cases = {
        {Json(4), 5}, {Json(0), 1}, {Json(7.5), 1}, {Json(-3), 1}, {Json("9"), 1}, {Json(nullptr), 1}};
    for (const auto& [stored, expected] : cases) {
        TestHost host;
        ASSERT_TRUE(publish(host, std::nullopt, [&](FlowInner& inner) { inner.current.state["revision"] = stored; }).ok());
        EXPECT_EQ(host.last_state()["revision"], expected) << stored.dump();
    }
}

TEST(Publishing, ActiveRunMarkerFollowsThePhase) {
    TestHost host;
    // The marker is the run number plus one while the run records or works, so run 3 gives 4. The
    // offset keeps run 0 apart from the 0 that stands for no active run.
    for (const auto& [phase, marker] : std::vector<std::pair<std::string, std::uint64_t>>{
             {"recording", 4}, {"working", 4}, {"ready", 0}}) {
        ASSERT_TRUE(publish(host, std::nullopt, [&](FlowInner& inner) {
                        inner.current.run = 3;
                        inner.current.state["phase"] = phase;
                    }).ok());
        EXPECT_EQ(host.flow.active_run_marker.load(), marker) << phase;
    }
}

TEST(Publishing, FailingStateEventEndsPublishingButKeepsTheChange) {
    TestHost host;
    host.fail_event = "dictation:state";
    auto result = publish(host, std::nullopt, [](FlowInner& inner) { inner.current.state["text"] = "kept"; });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "emit failed: dictation:state");
    EXPECT_TRUE(host.events.empty());  // no pill:state either
    host.fail_event.reset();
    ASSERT_TRUE(publish(host).ok());
    EXPECT_EQ(host.last_state()["text"], "kept");
    // The failed attempt had already used revision 1, so the first state that goes out carries 2.
    EXPECT_EQ(host.last_state()["revision"], 2);
}

TEST(Publishing, PoisonedLockAnswersItsTextEverywhere) {
    TestHost host;
    host.poison();
    auto result = publish(host);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "poisoned lock: another task failed inside");
    // Run 0 is the current run of a new host, so these would be true with a working lock. The
    // yes-or-no questions have no way to report an error and answer false.
    EXPECT_FALSE(is_active_run(host.flow, 0));
    EXPECT_FALSE(is_known_run(host.flow, 0));
    EXPECT_EQ(settle_parked_run(host, 0, SettleKind::QuietOrRestore).error(), kFlowPoisonedText);
}

TEST(Publishing, UnreadableSettingsLeaveChipsEnabledAndEmpty) {
    TestHost host;
    // Unreadable settings do not fail the publishing: the pill gets no chips, but a finished run
    // with text still expands.
    host.settings = fail("settings broken");
    ASSERT_TRUE(publish(host, std::nullopt, [](FlowInner& inner) { inner.current.state["text"] = "hallo"; }).ok());
    EXPECT_EQ(host.last_pill()["actions"], Json::array());
    EXPECT_EQ(host.last_pill()["expanded"], true);
}

// The payload's text, read by Python's json with the members in the order they were written:
// every object's keys come in ascending order, and the members are those the windows read.
TEST(Publishing, PayloadKeysAreWrittenInAscendingOrderAsPythonReadsThem) {
    TestHost host;
    host.settings = Json{{"textActions", Json::array({Json{{"id", "improve"}, {"enabled", true}}})}};
    ASSERT_TRUE(publish(host, std::nullopt, [](FlowInner& inner) {
                    inner.current.state["dictationId"] = "d-1";
                    inner.current.state["delivery"] = Json{{"state", "inserted"}, {"id", "d-1"}};
                    // The members are given out of order here, as in the delivery above; in the
                    // payload they must come out as actionId, generation, run.
                    inner.delivery_owners["d-1"] = Json{{"run", 1}, {"generation", 2}, {"actionId", "improve"}};
                }).ok());
    const orvi::testing::TempDir dir;
    // The temporary stream closes at the end of the statement, so the file is complete before
    // Python opens it. Event 0 is the state and event 1 the pill, in the order they are sent.
    std::ofstream(dir / "state.json") << json::compact(host.events[0].payload);
    std::ofstream(dir / "pill.json") << json::compact(host.events[1].payload);
    // object_pairs_hook receives the members of each object, nested ones included, in file order
    // and before a dict is built, so the order can still be checked. A failed assert ends the
    // script with an error and the test prints the log.
    std::ofstream(dir / "check.py") << R"(import json, sys
def sorted_everywhere(pairs):
    keys = [k for k, _ in pairs]
    assert keys == sorted(keys), keys
    return dict(pairs)
state = json.load(open(sys.argv[1]), object_pairs_hook=sorted_everywhere)
pill = json.load(open(sys.argv[2]), object_pairs_hook=sorted_everywhere)
for key in ('revision', 'origin', 'run', 'queuedAction', 'actionJobs', 'actionBusy', 'appliedAction', 'waiting', 'parkedRuns'):
    assert key in state, key
assert state['actionBusy'] == 'improve' and state['appliedAction'] is None
assert state['actionJobs'] == {'d-1': {'actionId': 'improve', 'generation': 2, 'run': 1}}
for key in ('phase', 'title', 'delivery', 'actions', 'closeSeq', 'showsPill', 'expanded'):
    assert key in pill, key
assert pill['delivery'] == 'inserted' and pill['phase'] == 'done' and pill['showsPill'] is True
assert pill['actions'] == [{'applied': True, 'busy': True, 'id': 'improve', 'label': 'Improve'}], pill['actions']
)";
    EXPECT_TRUE(orvi::testing::run_python(dir / "check.py", {(dir / "state.json").string(), (dir / "pill.json").string()},
                                          dir / "log"))
        << orvi::testing::read_file(dir / "log");
}

// --- parked runs ----------------------------------------------------------------------------

void make_parked(TestHost& host, std::uint64_t run, Json state) {
    // Adds the record directly instead of parking the current run, so the current slot keeps its
    // default state.
    host.edit([&](FlowInner& inner) {
        ParkedRun record;
        record.run = run;
        record.state = std::move(state);
        inner.parked.push_back(std::move(record));
    });
}

TEST(ParkedRuns, UpdateOfAParkedRunStaysInItsRecordSilently) {
    TestHost host;
    make_parked(host, 7, Json{{"revision", 2}});
    make_parked(host, 9, Json{{"revision", 5}});
    // The update writes to inner.current even though run 7 is parked: the record takes the current
    // slot while the update runs and then goes back to its place. The checks below confirm it: the
    // text is in the record, run 7 still stands before run 9, and the current text is empty.
    ASSERT_TRUE(publish(host, 7, [](FlowInner& inner) { inner.current.state["text"] = "parked"; }).value());
    EXPECT_TRUE(host.events.empty());
    // Nothing is raised for a parked run, so waits for a flow change are not woken by it.
    EXPECT_EQ(host.flow.change_count(), 0u);
    host.edit([](FlowInner& inner) {
        ASSERT_EQ(inner.parked.size(), 2u);
        EXPECT_EQ(inner.parked[0].run, 7u);
        EXPECT_EQ(inner.parked[0].state["text"], "parked");
        EXPECT_EQ(inner.parked[1].run, 9u);
        EXPECT_EQ(inner.current.state["text"], "");
    });
    EXPECT_FALSE(publish(host, 8).value());  // neither current nor parked
    // A parked run is known but not active, so work on its behalf can go on without it being the
    // one shown.
    EXPECT_TRUE(is_known_run(host.flow, 9));
    EXPECT_FALSE(is_active_run(host.flow, 9));
}

TEST(ParkedRuns, ParkingMovesTheWholeSlotAndKeepsNumberOriginAndCloseCounter) {
    TestHost host;
    host.edit([](FlowInner& inner) {
        inner.current.run = 4;
        inner.current.origin = Origin::Floating;
        inner.current.close_seq = 6;
        inner.current.hovered = true;
        inner.current.recognition_id = "d-run-1";
        inner.current.queued_action = QueuedAction{"improve", std::nullopt};
        inner.current.state["phase"] = "working";
        inner.current.state["revision"] = 11;
        // Ownership must go with the run; a leftover owner_run would tie the emptied slot to the
        // parked run.
        inner.owner_run = 4;
        ASSERT_TRUE(flow_is_busy(inner));
        park_current_run(inner);
        EXPECT_EQ(inner.current.run, 4u);
        EXPECT_EQ(inner.current.origin.text(), "floating");
        EXPECT_EQ(inner.current.close_seq, 6u);
        // Of the state only the revision stays. The next publish from this slot can then continue
        // at 12 instead of falling back to 1, below what the windows have already seen.
        EXPECT_EQ(inner.current.state, (Json{{"revision", 11}}));
        EXPECT_FALSE(inner.current.hovered);
        EXPECT_FALSE(inner.current.recognition_id);
        EXPECT_FALSE(inner.current.queued_action);
        EXPECT_FALSE(inner.owner_run);
        ASSERT_EQ(inner.parked.size(), 1u);
        EXPECT_EQ(inner.parked[0].state["phase"], "working");
        EXPECT_EQ(inner.parked[0].recognition_id, "d-run-1");
        EXPECT_TRUE(inner.parked[0].hovered);
        // One above the slot's 4: parking alone hands out no new number.
        EXPECT_EQ(next_run_number(inner), 5u);
    });
}

TEST(ParkedRuns, SettleKinds) {
    struct Case {
        const char* name;
        SettleKind kind;
        bool current_idle;
        bool restored;
        bool queued_failure;
    };
    // The parked run comes back only into an idle slot, and not when its delivery is over. An
    // error end that finds the current run working cannot be shown at once and is kept as a
    // pending failure; a quiet end in the same place leaves no trace.
    const Case cases[] = {
        {"quiet end into an idle slot", SettleKind::QuietOrRestore, true, true, false},
        {"error end into an idle slot", SettleKind::ErrorEnd, true, true, false},
        {"error end while the current run works", SettleKind::ErrorEnd, false, false, true},
        {"quiet end while the current run works", SettleKind::QuietOrRestore, false, false, false},
        {"delivery over", SettleKind::DeliveryOver, true, false, false},
    };
    for (const auto& c : cases) {
        TestHost host;
        // The two runs differ in every number, 10 and 8, 3 and 5, 9 and 3, so each check below
        // shows which of them a value came from.
        host.edit([&](FlowInner& inner) {
            inner.current.run = 10;
            inner.current.close_seq = 3;
            inner.current.state["revision"] = 9;
            inner.current.state["phase"] = c.current_idle ? "ready" : "working";
            inner.current.state["notice"] = "queued_failed";
            ParkedRun record;
            record.run = 8;
            record.close_seq = 5;
            record.origin = Origin::App;
            record.state = Json{{"revision", 3}, {"phase", "ready"}, {"text", "parked text"}, {"autoCloseMs", 4500}};
            record.auto_close_ms = 4500;
            inner.parked.push_back(std::move(record));
            inner.owner_run = 8;
        });
        auto settled = settle_parked_run(host, 8, c.kind);
        ASSERT_TRUE(settled.ok()) << c.name;
        // A restored run takes over the slot's number 10, so the caller must go on with the
        // returned number. Otherwise the old number 8 comes back.
        EXPECT_EQ(*settled, c.restored ? 10u : 8u) << c.name;
        host.edit([&](FlowInner& inner) {
            EXPECT_TRUE(inner.parked.empty()) << c.name;
            EXPECT_FALSE(inner.owner_run) << c.name;
            EXPECT_EQ(inner.queued_failure_pending, c.queued_failure) << c.name;
            EXPECT_EQ(inner.current.state["text"], c.restored ? "parked text" : "") << c.name;
            if (c.restored) {
                // One above 5, the higher of the two close counters, so a close meant for either
                // earlier state no longer matches.
                EXPECT_EQ(inner.current.close_seq, 6u) << c.name;
                // The record had a close time of 4500 ms. It is dropped from the field and from
                // the published state, so the old time does not carry over to the restored run.
                EXPECT_FALSE(inner.current.auto_close_ms) << c.name;
                EXPECT_EQ(inner.current.origin.text(), "app") << c.name;
            }
        });
        if (c.restored) {
            EXPECT_EQ(host.last_state()["revision"], 10) << c.name;  // continues the replaced slot's 9
            EXPECT_TRUE(host.last_state()["autoCloseMs"].is_null()) << c.name;
            EXPECT_EQ(host.last_state()["notice"], "queued_failed") << c.name;  // carried over
            EXPECT_EQ(host.pill_shows, 0) << c.name;                            // origin "app"
        } else {
            EXPECT_TRUE(host.events.empty()) << c.name;
        }
        // Settling raises one change of its own and the publish of a restored run a second one. A
        // run that is only removed raises the first without any event.
        EXPECT_EQ(host.flow.change_count(), c.restored ? 2u : 1u) << c.name;
    }
}

TEST(ParkedRuns, SettlingTheCurrentRunOnlyClearsItsOwnership) {
    TestHost host;
    host.edit([](FlowInner& inner) {
        inner.current.run = 5;
        inner.owner_run = 5;
    });
    // The run is current, so there is nothing to remove or restore: its own number comes back, and
    // even an error end leaves no pending failure.
    EXPECT_EQ(settle_parked_run(host, 5, SettleKind::ErrorEnd).value(), 5u);
    host.edit([](FlowInner& inner) {
        EXPECT_FALSE(inner.owner_run);
        EXPECT_FALSE(inner.queued_failure_pending);
    });
    EXPECT_TRUE(host.events.empty());
    EXPECT_EQ(host.flow.change_count(), 0u);
}

TEST(ParkedRuns, DiscardedParkedRunClosesItsPendingActionWait) {
    TestHost host;
    auto [sender, receiver] = runtime::make_oneshot<bool>();
    host.edit([&](FlowInner& inner) {
        // A working current run keeps the parked one from being restored, so its record is
        // dropped.
        inner.current.state["phase"] = "working";
        ParkedRun record;
        record.run = 3;
        record.pending_action = PendingAction{3, std::move(sender)};
        inner.parked.push_back(std::move(record));
    });
    ASSERT_TRUE(settle_parked_run(host, 3, SettleKind::QuietOrRestore).ok());
    // Dropping the record destroys the sender it owned, which closes the channel. The zero wait
    // shows that this has happened by the time settling returns, and the error text tells a closed
    // channel from a wait that ran out.
    auto received = receiver.recv_for(std::chrono::milliseconds(0));
    ASSERT_FALSE(received.ok());
    EXPECT_EQ(received.error(), runtime::kChannelClosedText);
}

TEST(DeliveryOwners, OwnerCheck) {
    TestHost host;
    host.edit([](FlowInner& inner) {
        inner.current.run = 4;
        inner.current.state["dictationId"] = "d";
        inner.current.pending_action = PendingAction{4, std::nullopt};
        // Record "d" names its run directly. Record "e" has a null run and is tied to one through
        // deliveryOwnerRun, so it is asked for without a run number.
        inner.delivery_owners["d"] = Json{{"generation", 2}, {"run", 4}, {"accountEpoch", 1}};
        inner.delivery_owners["e"] = Json{{"generation", 1}, {"run", nullptr}, {"accountEpoch", 1}, {"deliveryOwnerRun", 9}};
        // Run and generation must both match the record; a missing generation is not a wildcard,
        // as the next line shows.
        EXPECT_TRUE(delivery_owner_is_current(inner, "d", 4, 2));
        EXPECT_FALSE(delivery_owner_is_current(inner, "d", 4, std::nullopt));
        EXPECT_FALSE(delivery_owner_is_current(inner, "d", 4, 3));
        EXPECT_FALSE(delivery_owner_is_current(inner, "d", std::nullopt, 2));  // record names a run
        EXPECT_FALSE(delivery_owner_is_current(inner, "e", std::nullopt, 1));  // owned by run 9
        // Run 4 is the current run and waits for an action, so handing "e" to it makes the record
        // current.
        inner.delivery_owners["e"]["deliveryOwnerRun"] = 4;
        EXPECT_TRUE(delivery_owner_is_current(inner, "e", std::nullopt, 1));
        inner.current.pending_action->run = 5;
        EXPECT_FALSE(delivery_owner_is_current(inner, "d", 4, 2));  // the run no longer waits
    });
    // The flow asks for the epoch through the host at each check, so both records, made under
    // account epoch 1, are now behind it.
    host.epoch = 2;
    host.edit([](FlowInner& inner) { EXPECT_FALSE(delivery_owner_is_current(inner, "e", std::nullopt, 1)); });
}

TEST(DeliveryOwners, ReleasingARunDropsItsRecordsAndClosesItsWait) {
    TestHost host;
    auto [sender, receiver] = runtime::make_oneshot<bool>();
    host.edit([&](FlowInner& inner) {
        inner.current.queued_action = QueuedAction{"joke", std::nullopt};
        inner.current.pending_action = PendingAction{4, std::move(sender)};
        inner.delivery_owners["a"] = Json{{"run", 4}};
        inner.delivery_owners["b"] = Json{{"run", 5}};
        // The run to release is taken from the pending action, 4, as the current run number was
        // left at its default. Record "a" of run 4 goes, while "b" of run 5 belongs to another run
        // and must stay.
        release_run_ownership(inner);
        EXPECT_FALSE(inner.current.queued_action);
        EXPECT_FALSE(inner.current.pending_action);
        EXPECT_EQ(inner.delivery_owners.size(), 1u);
        EXPECT_TRUE(inner.delivery_owners.count("b"));
    });
    // The sender went with the pending action, so whoever waits on it gets an error at once
    // instead of waiting on.
    EXPECT_FALSE(receiver.recv_for(std::chrono::milliseconds(0)).ok());
}

// The mend: with eviction in text order, an id that sorts first is dropped right after its
// insertion, and its cancelled run would go on to upload and commit.
TEST(SupersededRuns, TheOldestIdLeavesFirstNotTheSmallest) {
    SupersededRuns runs;
    // Fills the set to its limit of 100 with m-run-100 to m-run-199. The next id sorts before all
    // of them, yet it stays and m-run-100, the oldest, makes room.
    for (int i = 0; i < 100; ++i) runs.insert("m-run-" + std::to_string(100 + i));
    runs.insert("a-run-1");
    EXPECT_EQ(runs.size(), 100u);
    EXPECT_TRUE(runs.contains("a-run-1"));
    EXPECT_FALSE(runs.contains("m-run-100"));
    EXPECT_TRUE(runs.contains("m-run-101"));
    // Inserting a known id again does not renew its age, so it remains the next to leave.
    runs.insert("m-run-101");  // already present: nothing moves
    EXPECT_EQ(runs.by_age().front(), "m-run-101");
}

}  // namespace
}  // namespace orvi::dictation_flow
