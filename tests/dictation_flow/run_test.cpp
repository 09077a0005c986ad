/*
 * Drives the parts of a dictation run against a test host with a movable clock and recorded
 * events: what past cloud outcomes do to later runs, and how a run enters its working phase,
 * reports, ends, is reset or cancelled. Tests typically edit the shared FlowInner state, call one
 * function, then read back that state or the published events. Run numbers, run ids and the
 * account's epoch link the parts: a call that carries an outdated one must not change the newer
 * run or account. A poisoned flow lock turns the calls tested for it into errors with a fixed
 * text.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "dictation_edits/detail/pending_edits_json.hpp"
#include "dictation_flow/detail/flow_reset.hpp"
#include "dictation_flow/detail/run_driver.hpp"
#include "dictation_flow/detail/run_marks.hpp"
#include "dictation_flow/detail/run_sink.hpp"
#include "dictation_flow/detail/service_memory.hpp"
#include "dictation_flow/detail/service_state.hpp"
#include "dictation_flow/detail/stage_reporting.hpp"
#include "dictation_flow/detail/stage_trace.hpp"
#include "dictation_flow/detail/working_phase.hpp"
#include "flow_host.hpp"

namespace orvi::dictation_flow {
namespace {

using namespace std::chrono_literals;
using testing::TestHost;

// --- service memory -------------------------------------------------------------------------

TEST(ServiceMemory, HeadStartFromTheBucketsP90) {
    struct Case {
        std::vector<std::uint64_t> samples;
        Json audio_ms;
        std::uint64_t head_start;
    };
    // With samples, 1500 gives 2500, and 8000 with 9000 stops at 8000. Without samples the rows
    // fit 3000 plus an eighth of the audio length, again held at 8000: 4000 gives 3500, and 60000
    // would give 10500. Lengths that are negative, missing or not whole numbers add nothing, so
    // 4000.0 gives 3000.
    const Case cases[] = {
        {{1500}, 8000, 2500}, {{900, 1000, 1200}, 8000, 2200}, {{8000, 9000}, 8000, 8000},
        {{100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}, 8000, 2000},
        {{}, 8000, 4000}, {{}, 60000, 8000}, {{}, Json(), 3000}, {{}, 4000, 3500}, {{}, -500, 3000}, {{}, 4000.0, 3000},
    };
    for (const auto& c : cases) {
        FlowInner inner{FlowEnvironment{}};
        for (auto s : c.samples) inner.cloud_durations[audio_bucket(c.audio_ms)].push_back(s);
        EXPECT_EQ(cloud_head_start(inner, c.audio_ms), c.head_start) << c.audio_ms.dump() << " n=" << c.samples.size();
    }
    // The upper bounds belong to their bucket: 20000 is still in 0 and 60000 still in 1. Negative
    // and non-numeric lengths land in bucket 0.
    for (const auto& [ms, bucket] : std::vector<std::pair<Json, std::size_t>>{
             {20000, 0}, {20001, 1}, {60000, 1}, {60001, 2}, {-1, 0}, {"x", 0}}) {
        EXPECT_EQ(audio_bucket(ms), bucket) << ms.dump();
    }
}

TEST(ServiceMemory, SuccessesKeepTheTenNewestOfTheirBucket) {
    TestHost host;
    host.edit([](FlowInner& inner) {
        inner.cloud_durations[1] = {7};
        // The durations run from 100 to 1100, one more than a bucket keeps, so the oldest, 100,
        // drops out at the front. With 5000 ms of audio they go to bucket 0 and leave the 7 in
        // bucket 1 alone.
        for (std::uint64_t n = 1; n <= 11; ++n) record_cloud_outcome(inner, 1, 5000, CloudOutcome::succeeded(n * 100));
        EXPECT_EQ(inner.cloud_durations[0], (std::deque<std::uint64_t>{200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100}));
        EXPECT_EQ(inner.cloud_durations[1], std::deque<std::uint64_t>{7});
        record_cloud_outcome(inner, 0, 5000, CloudOutcome::succeeded(50));  // another account's run
        EXPECT_EQ(inner.cloud_durations[0].back(), 1100u);
    });
}

// Two separate memories are at work: a block without an end time, set by no_credits, and a window
// of 180000 ms, opened by internal beside the block. One success of the current account clears
// both. The steps build on each other and must stay in order.
TEST(ServiceMemory, WindowsOpenByCodeCloseByTimeSuccessAndAccount) {
    TestHost host;
    host.edit([&](FlowInner& inner) {
        remember_service_failure(inner, "no_credits");
        EXPECT_TRUE(cloud_block_active(inner));
        EXPECT_FALSE(service_failure_recheck_ms(inner));
        remember_service_failure(inner, "internal");
        EXPECT_EQ(service_failure_recheck_ms(inner), 180000u);
        EXPECT_TRUE(cloud_block_active(inner));
        remember_service_failure(inner, "no_speech");
        record_cloud_outcome(inner, 1, 1000, CloudOutcome::succeeded(900));
        EXPECT_FALSE(cloud_block_active(inner));
        EXPECT_FALSE(service_failure_recheck_ms(inner));
        record_cloud_outcome(inner, 1, 1000, CloudOutcome{});  // no code: "provider_failed"
        EXPECT_TRUE(service_failure_recheck_ms(inner));
    });
    host.advance(179850ms);
    host.edit([](FlowInner& inner) { EXPECT_EQ(service_failure_recheck_ms(inner), 150u); });
    // 150 ms less 149.6 leaves 0.4, which rounds down to 0. The optional still holds a value, so a
    // result of 0 means an open window and must not be tested as if it were none.
    host.clock.advance(149600us);
    host.edit([](FlowInner& inner) { EXPECT_EQ(service_failure_recheck_ms(inner), 0u); });  // 0.4 ms left: open
    host.clock.advance(400us);
    host.edit([](FlowInner& inner) {
        EXPECT_FALSE(service_failure_recheck_ms(inner));
        remember_service_failure(inner, "rate_limited");
        remember_service_failure(inner, "unauthorized");
    });
    host.epoch = 2;  // signed in to another account
    // Both were set just before the switch and both are gone after it, as they belong to the epoch
    // they were recorded in.
    host.edit([](FlowInner& inner) {
        EXPECT_FALSE(service_failure_recheck_ms(inner));
        EXPECT_FALSE(cloud_block_active(inner));
    });
}

// A retry after topping up must reach the service: the user's retry lifts a block for lack of
// credits, never one for a refused session.
TEST(ServiceMemory, ARetryLiftsOnlyACreditBlock) {
    TestHost host;
    host.edit([](FlowInner& inner) {
        remember_service_failure(inner, "no_credits");
        lift_credit_block(inner);
        EXPECT_FALSE(cloud_block_active(inner));
        remember_service_failure(inner, "unauthorized");
        lift_credit_block(inner);
        EXPECT_EQ(cloud_block_cause(inner), "unauthorized");
    });
}

// The mend: a database error or a refused resume is this machine's failure; it must not make
// the next runs skip the cloud for three minutes.
TEST(ServiceMemory, LocalCausesOpenNoWindow) {
    TestHost host;
    host.edit([](FlowInner& inner) {
        const auto database = transport::TranscribeError::local("internal", "database is locked");
        const auto resume = transport::TranscribeError::local("request_conflict", "Resume requires the original account and unchanged audio.");
        record_cloud_outcome(inner, 1, 1000, CloudOutcome::failed(database));
        record_cloud_outcome(inner, 1, 1000, CloudOutcome::failed(resume));
        EXPECT_FALSE(service_failure_recheck_ms(inner));
        // The code is the same request_conflict as above, yet this one opens the window: the way
        // the error was built, local or from the service, decides and not the code.
        record_cloud_outcome(inner, 1, 1000, CloudOutcome::failed(transport::TranscribeError::of("request_conflict", "409", false)));
        EXPECT_TRUE(service_failure_recheck_ms(inner));
    });
}

TEST(ServiceState, OfflineServiceDownOkAndForget) {
    TestHost host;
    host.edit([](FlowInner& inner) { remember_service_failure(inner, "service_unreachable"); });
    // Without a network the state is offline although a failure is remembered, and there is no
    // recheck time to count down.
    EXPECT_EQ(compute_dictation_service_state(host.flow, false)->to_json().dump(), R"({"state":"offline","recheckInMs":null})");
    host.clock.advance(167700ms);
    EXPECT_EQ(compute_dictation_service_state(host.flow, true)->to_json().dump(), R"({"state":"service_down","recheckInMs":12300})");
    // Forgetting closes the window but must leave the credit block set here. The state turns "ok"
    // while cloud_block_active remains true, and forgetting publishes one state event and one pill
    // event.
    host.edit([](FlowInner& inner) { remember_service_failure(inner, "no_credits"); });
    ASSERT_TRUE(forget_service_failure(host).ok());
    EXPECT_EQ(compute_dictation_service_state(host.flow, true)->to_json().dump(), R"({"state":"ok","recheckInMs":null})");
    EXPECT_EQ(host.named("dictation:state").size(), 1u);
    EXPECT_EQ(host.named("pill:state").size(), 1u);
    host.edit([](FlowInner& inner) { EXPECT_TRUE(cloud_block_active(inner)); });
    host.poison();
    EXPECT_EQ(compute_dictation_service_state(host.flow, true).error(), kFlowPoisonedText);
    EXPECT_EQ(forget_service_failure(host).error(), kFlowPoisonedText);
}

// A rate limit the resend could not wait out keeps the window, so runs do not wait for the cloud,
// but raises no "service down": only the run's own failure says so. A failure of the service
// within that window is told; a rate limit within a failure's window keeps it told.
TEST(ServiceState, ARateLimitIsNoServiceProblem) {
    TestHost host;
    const auto state = [&] {
        return compute_dictation_service_state(host.flow, true)->to_json()["state"].get<std::string>();
    };
    host.edit([](FlowInner& inner) { remember_service_failure(inner, "rate_limited"); });
    host.edit([](FlowInner& inner) { EXPECT_TRUE(service_failure_recheck_ms(inner)); });
    EXPECT_EQ(state(), "ok");
    host.edit([](FlowInner& inner) { remember_service_failure(inner, "internal"); });
    EXPECT_EQ(state(), "service_down");
    host.edit([](FlowInner& inner) { remember_service_failure(inner, "rate_limited"); });
    EXPECT_EQ(state(), "service_down");
    // One millisecond past the 180000 of the failure's window. The rate limit that follows opens a
    // window of its own, which must not revive the old report.
    host.clock.advance(180001ms);
    host.edit([](FlowInner& inner) { remember_service_failure(inner, "rate_limited"); });
    EXPECT_EQ(state(), "ok") << "the failure's window has closed";
}

TEST(ServiceState, ModelChangeMarksOnlyTheCurrentEpoch) {
    TestHost host;
    // A stale epoch still publishes the state but leaves the ready mark unset; the mark is set
    // together with the epoch it holds for.
    ASSERT_TRUE(publish_state_after_model_change(host, 0).ok());
    host.edit([](FlowInner& inner) { EXPECT_FALSE(inner.model_ready_mark.ready); });
    EXPECT_EQ(host.named("dictation:state").size(), 1u);
    ASSERT_TRUE(publish_state_after_model_change(host, 1).ok());
    host.edit([](FlowInner& inner) {
        EXPECT_TRUE(inner.model_ready_mark.ready);
        EXPECT_EQ(inner.model_ready_mark.epoch, 1u);
    });
}

// --- working phase and run ends -------------------------------------------------------------

WorkingPhaseInputs inputs_for(std::string dictation_id, Json request = Json{{"audioMs", 4200}, {"slot", "transcription"}}) {
    WorkingPhaseInputs in;
    in.request = run_request_from_json(request);
    // The run id is built before the next line moves dictation_id away; in the other order it
    // would be made from a moved-from string.
    in.flow_run_id = dictation_id + "-run-1";
    in.dictation_id = std::move(dictation_id);
    return in;
}

// Going from recording to working within the same dictation keeps the pending action and the shown
// text and hands over the lease. It also gives the run a fresh number, clears the automatic close
// and stops the earlier local work.
TEST(WorkingPhase, FromRecordingKeepsOwnershipAndTakesTheLease) {
    TestHost host;
    auto [lease_tx, lease_rx] = runtime::make_oneshot<LeaseDelivery>();
    auto stop_flag = std::make_shared<std::atomic<bool>>(false);
    auto [stop_tx, stop_rx] = runtime::make_watch<bool>(false);
    WorkingPhaseOutputs out;
    host.edit([&](FlowInner& inner) {
        inner.current.run = 8;
        // The highest run in use sits among the parked ones, so the next number is 10. Counting
        // from the current 8 would give 9, which a parked run already holds.
        for (std::uint64_t run : {7, 9}) {
            ParkedRun record;
            record.run = run;
            inner.parked.push_back(std::move(record));
        }
        inner.current.state["phase"] = "recording";
        inner.current.state["dictationId"] = "d";
        inner.current.state["text"] = "old";
        inner.current.pending_action = PendingAction{8, std::nullopt};
        // The stop has two channels, an atomic flag and a watch value, and the checks at the end
        // want both raised.
        inner.current.local_stop = LocalStop{stop_flag, std::make_shared<runtime::WatchSender<bool>>(std::move(stop_tx))};
        // The receiver moves into the flow and from there into out.lease, so it has one owner at a
        // time and inner.pending_lease ends up empty.
        inner.pending_lease = std::move(lease_rx);
        inner.local_model_code = 3;
        inner.current.auto_close_ms = 2500;
        enter_working_phase(inner, inputs_for("d"), out);
        EXPECT_EQ(out.run, 10u);
        EXPECT_EQ(inner.current.run, 10u);
        EXPECT_EQ(inner.owner_run, 10u);
        EXPECT_EQ(out.local_model, 3);
        EXPECT_TRUE(out.lease);
        EXPECT_FALSE(inner.pending_lease);
        EXPECT_TRUE(inner.current.pending_action);  // ownership kept
        EXPECT_FALSE(inner.current.auto_close_ms);
        EXPECT_EQ(inner.current.recognition_id, "d-run-1");
        const Json& s = inner.current.state;
        EXPECT_EQ(s["phase"], "working");
        EXPECT_EQ(s["text"], "old");  // same dictation: result keys untouched
        EXPECT_EQ(s["stage"], "Uploading");
        EXPECT_EQ(s["stageStep"], "upload");
        EXPECT_EQ(s["audioMs"], 4200);
        EXPECT_EQ(s["elapsedMs"], 4200);
        EXPECT_TRUE(s["recipeId"].is_null());
        EXPECT_EQ(s["retryAction"], "transcribe");
        EXPECT_EQ(s["workingStartedAt"], time::unix_millis(host.clock.now()));
    });
    EXPECT_TRUE(stop_flag->load());
    EXPECT_TRUE(stop_rx.borrow());
}

// No recording is set up before this run and the dictation changes from "old" to "new", so the
// pending action is released and the text and title come from the loaded dictation.
TEST(WorkingPhase, RepeatedTranscriptionReleasesOwnershipAndRebuildsAnotherDictation) {
    TestHost host;
    auto [lease_tx, lease_rx] = runtime::make_oneshot<LeaseDelivery>();
    WorkingPhaseOutputs out;
    host.edit([&](FlowInner& inner) {
        inner.current.state["dictationId"] = "old";
        inner.current.pending_action = PendingAction{0, std::nullopt};
        inner.pending_lease = std::move(lease_rx);
        // cloudOnly outranks the local model 2 set on the next line, so out.local_model stays
        // empty.
        WorkingPhaseInputs in = inputs_for("new", Json{{"cloudOnly", true}, {"audioMs", 100}});
        in.local_model = 2;
        in.dictation = LoadedDictation{Json{{"id", "new"}}, "neu", "neu roh", "Titel", std::nullopt, "cloud", "a.wav"};
        enter_working_phase(inner, std::move(in), out);
        EXPECT_FALSE(inner.current.pending_action);
        EXPECT_FALSE(inner.pending_lease);
        EXPECT_FALSE(out.local_model);  // cloud only
        const Json& s = inner.current.state;
        EXPECT_TRUE(s["localFallbackStatus"].is_null());
        EXPECT_EQ(s["text"], "neu");
        EXPECT_EQ(s["dictationTitle"], "Titel");
        EXPECT_EQ(s["source"], "file");
        EXPECT_EQ(s["dictation"], (Json{{"id", "new"}}));
    });
    // Sending is the way to tell a destroyed receiver from one that was just moved on, for example
    // into out.lease.
    auto sent = lease_tx.send(LeaseDelivery(std::shared_ptr<ModelLease>()));
    EXPECT_FALSE(sent.ok());  // the receiver is gone
}

TEST(RunEnds, ErrorQuietAndRestore) {
    // The columns are the error code, the retryAction before and the one after. insert_failed asks
    // for a new insertion, a network error leaves the action as it was, and " no_speech " is
    // recognised despite its blanks, although the stored error keeps them.
    const std::vector<std::tuple<std::string, std::string, std::string>> errors = {
        {"insert_failed", "transcribe", "insert"}, {"network", "transcribe", "transcribe"},
        {" no_speech ", "transcribe", "none"}, {"network", "load", "load"}, {"network", "insert", "insert"},
    };
    for (const auto& [code, before, after] : errors) {
        Json state = {{"retryAction", before}, {"autoCloseMs", 5}};
        apply_error_end(state, code);
        EXPECT_EQ(state["retryAction"], after) << code;
        EXPECT_EQ(state["error"], code);
        EXPECT_TRUE(state["autoCloseMs"].is_null());
    }
    Json quiet = Json::object();
    apply_quiet_end(quiet, "no_speech");
    EXPECT_EQ(quiet, (Json{{"phase", "ready"}, {"error", "no_speech"}, {"errorShort", "no_speech"}, {"retryAction", "none"}}));

    TestHost host;
    // The base state names no delivery, so this checks that an old one does not outlive the
    // restore.
    host.edit([](FlowInner& inner) { inner.current.state["delivery"] = Json{{"id", "d"}, {"state", "inserted"}}; });
    ASSERT_TRUE(restore_run_state(host, 0, Json{{"text", "base"}}, "upgrade failed").value());
    const Json s = host.last_state();
    EXPECT_EQ(s["text"], "base");
    EXPECT_TRUE(s["delivery"].is_null());
    EXPECT_EQ(s["cloudUpgradeError"], "upgrade failed");
    EXPECT_EQ(s["phase"], "ready");
}

// --- stage reporting and the stage trace ----------------------------------------------------

transport::TranscribeStage stage(std::string name, std::string kind) {
    return transport::TranscribeStage{std::move(name), std::move(kind), "server", "server", 12, std::nullopt, std::nullopt};
}

// The current recognition id ends in "-run-2", so tests can use "-run-1" for an outdated report
// and another number for a foreign one.
void working_on(TestHost& host, const std::string& id, const std::string& phase = "working") {
    host.edit([&](FlowInner& inner) {
        inner.current.state["dictationId"] = id;
        inner.current.state["phase"] = phase;
        inner.current.recognition_id = id + "-run-2";
    });
}

TEST(RunEnds, AFailedRunLeavesThePillOnlyForAWhile) {
    struct Case {
        std::string code;
        std::optional<std::uint64_t> close_ms;  // none: no close is armed
        int hides_at_once;
    };
    // A failure of the service arms a close after 4500 ms and no_speech one after 2500, while a
    // cancelled run hides the pill at once and leaves no timer behind.
    const Case cases[] = {
        {"provider_failed", 4500, 0},
        {"byok_unreachable", 4500, 0},
        {"no_speech", 2500, 0},
        {"cancelled", std::nullopt, 1},
    };
    for (const auto& c : cases) {
        TestHost host;
        host.edit([](FlowInner& inner) {
            inner.current.run = 3;
            inner.current.state = Json{{"dictationId", "d"}, {"phase", "working"}, {"source", "recording"}};
        });
        end_failed_run(host, 3, c.code, Json::object(), false);
        const Json s = host.last_state();
        EXPECT_EQ(s["phase"], "ready") << c.code;
        EXPECT_EQ(host.hides, c.hides_at_once) << c.code;
        if (!c.close_ms) {
            EXPECT_TRUE(host.timers.empty()) << c.code;
            continue;
        }
        EXPECT_EQ(s["autoCloseMs"], *c.close_ms) << c.code;
        // Stopping one millisecond short and then adding it catches a close that comes too early
        // as well as one that comes too late.
        host.advance(std::chrono::milliseconds(*c.close_ms - 1));
        EXPECT_EQ(host.hides, 0) << c.code;
        host.advance(1ms);
        EXPECT_EQ(host.hides, 1) << c.code;
    }
}

TEST(RunEnds, AFailedRunHeldByThePointerOrParkedArmsNoTimer) {
    TestHost hovered;
    hovered.edit([](FlowInner& inner) {
        inner.current.run = 3;
        // The hovering pointer holds the pill open: the close time is published, but 60 s pass
        // without a hide.
        inner.current.hovered = true;
        inner.current.state = Json{{"dictationId", "d"}, {"phase", "working"}};
    });
    end_failed_run(hovered, 3, "internal", Json::object(), false);
    EXPECT_EQ(hovered.last_state()["autoCloseMs"], 4500);  // taken up when the pointer leaves
    hovered.advance(std::chrono::milliseconds(60000));
    EXPECT_EQ(hovered.hides, 0);

    // The failed run waits parked behind a recording: the recording's pill is left alone.
    TestHost parked;
    // Run 3 ends while run 7 records, so its failure belongs to the parked record; a timer armed
    // for it would close the pill of run 7.
    parked.edit([](FlowInner& inner) {
        inner.current.run = 7;
        inner.current.state = Json{{"dictationId", "now"}, {"phase", "recording"}};
        ParkedRun record;
        record.run = 3;
        record.state = Json{{"dictationId", "d"}, {"phase", "working"}};
        inner.parked.push_back(std::move(record));
    });
    end_failed_run(parked, 3, "internal", Json::object(), false);
    EXPECT_TRUE(parked.timers.empty());
    parked.edit([](FlowInner& inner) {
        EXPECT_FALSE(inner.current.auto_close_deadline);
        EXPECT_EQ(inner.current.run, 7u);
    });
}

TEST(StageReporting, AppliesOnlyToTheWorkingRunOfTheDictation) {
    struct Case {
        const char* name;
        std::string phase;
        std::string report_id;
        std::optional<std::string> run_id;
        std::string kind;
        const char* step;  // nullptr: dropped
    };
    // The run in hand is "d-run-2". A report without a run id is matched by its dictation alone,
    // and one with an id must match that too. Kinds are case-sensitive: "ASR" is not taken as asr
    // and ends up as the step "upload".
    const Case cases[] = {
        {"asr", "working", "d", std::nullopt, "asr", "transcribe"},
        {"other case", "working", "d", std::nullopt, "ASR", "upload"},
        {"own run id", "working", "d", "d-run-2", "asr", "transcribe"},
        {"another run id", "working", "d", "d-run-1", "asr", nullptr},
        {"another dictation", "working", "e", std::nullopt, "asr", nullptr},
        {"late upload while recording", "recording", "d", std::nullopt, "upload", nullptr},
    };
    for (const auto& c : cases) {
        TestHost host;
        working_on(host, "d", c.phase);
        const bool applied = publish_transcription_stage(host, c.report_id, c.run_id, stage("Transcribing", c.kind));
        EXPECT_EQ(applied, c.step != nullptr) << c.name;
        const auto stages = host.named("transcribe:stage");
        if (c.step == nullptr) {
            EXPECT_TRUE(host.events.empty()) << c.name;
            continue;
        }
        EXPECT_EQ(host.last_state()["stageStep"], c.step) << c.name;
        EXPECT_EQ(host.last_state()["stage"], "Transcribing") << c.name;
        EXPECT_EQ(host.last_state()["revision"], 1) << c.name;
        ASSERT_EQ(stages.size(), 1u) << c.name;
        EXPECT_EQ(stages[0].target, "main");
        EXPECT_EQ(host.events.back().name, "transcribe:stage");  // after the state events
    }
}

// Compared as text, because the order of the keys and the written nulls are what matters here.
TEST(StageReporting, PayloadKeepsItsKeyOrderWithNulls) {
    EXPECT_EQ(json::compact(write_transcribe_stage_payload("d", stage("Uploading", "upload"))),
              R"({"dictationId":"d","name":"Uploading","kind":"upload","model":"server","provider":"server","ms":12,"text":null,"error":null})");
}

TimingEntryOpening opening(std::string id, MonoTime origin = MonoTime{}) {
    TimingEntryOpening o;
    o.recording_id = std::move(id);
    o.slot = Slot::Transcription;
    o.origin = origin;
    return o;
}

// A second audioReady is ignored, so the trace keeps 1 s rather than 2 s. Marks stay in the order
// they came, and an id without an open entry gets none created by a mark or a value. Taking the
// trace removes it, so a second take finds nothing.
TEST(StageTrace, FirstMarkWinsAndUnknownIdsAreIgnored) {
    StageTraceRegistry traces;
    traces.open_timing_entry(opening("r"));
    traces.record_timing_mark("r", "audioReady", MonoTime(1s));
    traces.record_timing_mark("r", "audioReady", MonoTime(2s));
    traces.record_timing_mark("r", "uploadSent", MonoTime(3s));
    traces.record_timing_mark("nobody", "audioReady", MonoTime(1s));
    traces.set_timing_value("nobody", 9);
    traces.set_timing_value("r", 40);
    EXPECT_EQ(traces.size(), 1u);
    auto trace = traces.take_stage_trace("r");
    ASSERT_TRUE(trace);
    ASSERT_EQ(trace->marks.size(), 2u);
    EXPECT_EQ(trace->marks[0], std::make_pair(std::string("audioReady"), MonoTime(1s)));
    EXPECT_EQ(trace->value, 40u);
    EXPECT_EQ(trace->audio_format, "opus");
    EXPECT_FALSE(traces.take_stage_trace("r"));
}

TEST(StageTrace, TheRegistryHoldsAtMostFiftyOneEntries) {
    StageTraceRegistry traces;
    for (int i = 0; i < 51; ++i) traces.open_timing_entry(opening("r" + std::to_string(i)));
    EXPECT_EQ(traces.size(), 51u);  // the 51st was opened while 50 were held
    traces.record_timing_mark("r3", "audioReady", MonoTime(1s));
    traces.open_timing_entry(opening("r3"));  // replaced while 51 are held: emptied first
    // Replacing "r3" does not just swap that entry: the other 50 are lost as well, because the
    // full registry is emptied before the new entry goes in.
    EXPECT_EQ(traces.size(), 1u);
    EXPECT_TRUE(traces.peek("r3")->marks.empty());
}

TEST(RunSink, GateStageAndTrace) {
    TestHost host;
    StageTraceRegistry traces;
    struct Sink final : FlowRunSink {
        using FlowRunSink::FlowRunSink;
        Status commit_transcription_run(database::DatabaseState&, std::string_view, const transport::TranscribeResponse&,
                                        std::int64_t, std::string_view) override {
            return {};
        }
        Status save_transcription_run(database::DatabaseState&, std::string_view, std::string_view, std::string_view) override {
            return {};
        }
        void emit_transcribe_done(std::string_view, const transport::TranscribeResponse&, std::int64_t, std::int64_t) override {}
        void emit_transcribe_failed(std::string_view, const transport::TranscribeError&) override {}
        void emit_dictations_changed(std::string_view) override {}
    } sink(host, traces, host.clock.monotonic());
    host.edit([](FlowInner& inner) { inner.superseded_runs.insert("d-run-1"); });
    int ran = 0;
    EXPECT_FALSE(sink.run_unless_superseded("d-run-1", [&] { ++ran; }).value());
    // Holding the lock during the work means that no reset can supersede the run between the check
    // and the work. Work passed in must therefore not take the flow lock itself.
    EXPECT_TRUE(sink.run_unless_superseded("d-run-2", [&] {
        ++ran;
        EXPECT_FALSE(host.flow.inner.try_lock().ok());  // the work runs under the flow lock
    }).value());
    EXPECT_EQ(ran, 1);
    working_on(host, "d");
    sink.mark_retry_load("d-run-9");
    EXPECT_TRUE(host.events.empty());
    sink.mark_retry_load("d-run-2");
    EXPECT_EQ(host.last_state()["retryAction"], "load");
    // A commit while the delivery inserts the shown text leaves the delivery's mark.
    host.edit([](FlowInner& inner) { inner.current.state["retryAction"] = "inserting"; });
    sink.mark_retry_load("d-run-2");
    std::string retry;
    host.edit([&](FlowInner& inner) { retry = inner.current.state.value("retryAction", ""); });
    EXPECT_EQ(retry, "inserting");
    traces.open_timing_entry(opening("d", host.clock.mono_now()));
    // The value comes back as send_to_headers_ms in the snapshot, and record_response_completed
    // adds the one mark itself, so the entry must be open first.
    sink.set_timing_value("d", 77);
    auto snapshot = sink.record_response_completed("d", 500, {stage("Transcribing", "asr")});
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->send_to_headers_ms, 77u);
    ASSERT_EQ(snapshot->marks.size(), 1u);
    EXPECT_EQ(snapshot->marks[0].first, "responseCompleted");
    host.poison();
    EXPECT_EQ(sink.run_unless_superseded("d-run-2", [] {}).error(), kFlowPoisonedText);
}

// --- reset and Escape -----------------------------------------------------------------------

TEST(FlowReset, CancelsTheRecordingOfTheDictationAndStartsFresh) {
    TestHost host;
    // The active recording has the same id as the shown dictation, which is what lets the reset
    // cancel it.
    host.active_recording = "d-1";
    auto stop_flag = std::make_shared<std::atomic<bool>>(false);
    auto [stop_tx, stop_rx] = runtime::make_watch<bool>(false);
    host.edit([&](FlowInner& inner) {
        inner.current.run = 4;
        inner.current.state["phase"] = "recording";
        inner.current.state["dictationId"] = "d-1";
        inner.current.state["paused"] = true;
        inner.current.state["autoCloseMs"] = 4500;
        inner.current.hovered = true;
        inner.current.recognition_id = "d-1-run-3";
        inner.current.local_stop = LocalStop{stop_flag, std::make_shared<runtime::WatchSender<bool>>(std::move(stop_tx))};
        inner.owner_run = 4;
        // The parked run 6 is the highest number, so the fresh state gets 7 and not 5.
        ParkedRun record;
        record.run = 6;
        inner.parked.push_back(std::move(record));
    });
    ASSERT_TRUE(reset_flow_blocking(host).ok());
    EXPECT_EQ(host.cancelled_recordings, std::vector<std::string>{"d-1"});
    EXPECT_EQ(host.cancelled_transcriptions, std::vector<std::string>{"d-1-run-3"});
    EXPECT_EQ(host.hides, 1);
    EXPECT_TRUE(stop_flag->load());
    const Json s = host.last_state();
    EXPECT_EQ(s["phase"], "ready");
    EXPECT_EQ(s["paused"], false);
    EXPECT_EQ(s["stage"], "");
    EXPECT_TRUE(s["autoCloseMs"].is_null());
    EXPECT_EQ(s["run"], 7);
    EXPECT_EQ(host.flow.active_run_marker.load(), 0u);
    host.edit([](FlowInner& inner) {
        // Listing the old recognition id as superseded is what makes run_unless_superseded skip a
        // commit that arrives after the reset.
        EXPECT_TRUE(inner.superseded_runs.contains("d-1-run-3"));
        EXPECT_FALSE(inner.owner_run);
        EXPECT_FALSE(inner.current.hovered);
        EXPECT_EQ(inner.generation, 1u);
    });
}

TEST(FlowReset, ARecordingOfAnotherDictationGoesOn) {
    TestHost host;
    // The ids differ, so the reset leaves the recording running, but the shown state still goes
    // back to ready.
    host.active_recording = "other";
    working_on(host, "d-1", "recording");
    ASSERT_TRUE(reset_flow_blocking(host).ok());
    EXPECT_TRUE(host.cancelled_recordings.empty());
    EXPECT_EQ(host.last_state()["phase"], "ready");
}

// The run number tells a late key press from a current one: 7 changes nothing, while 8 resets and
// moves on to run 9.
TEST(EscapeCancel, OnlyTheRunOfTheKeyPressIsReset) {
    TestHost host;
    host.edit([](FlowInner& inner) {
        inner.current.run = 8;
        inner.current.state["phase"] = "working";
    });
    escape_cancel(host, 7);  // pressed during run 7, handled after run 8 started
    EXPECT_TRUE(host.events.empty());
    escape_cancel(host, 8);
    EXPECT_EQ(host.last_state()["phase"], "ready");
    EXPECT_EQ(host.last_state()["run"], 9);
}

TEST(EscapeCancel, AFailedResetShowsItsTextWhileTheRunIsCurrent) {
    TestHost host;
    host.active_recording = "d";
    // When the recording fails to stop, the flow does not move on to a new run number: run 7 stays
    // current and can show the text.
    host.cancel_recording_error = "recording could not stop";
    working_on(host, "d", "recording");
    host.edit([](FlowInner& inner) { inner.current.run = 7; });
    escape_cancel(host, 7);
    const Json s = host.last_state();
    EXPECT_EQ(s["error"], "recording could not stop");
    EXPECT_EQ(s["errorShort"], "recording could not stop");
    EXPECT_EQ(s["run"], 7);
    EXPECT_EQ(host.last_pill()["phase"], "error");
}

// --- vocabulary, marks, comparison form, pending edits --------------------------------------

dictionary::DictTermEntry term(std::string text, std::string origin = "manual", std::int64_t uses = 0,
                               std::optional<std::string> used = std::nullopt) {
    dictionary::DictTermEntry t;
    t.term = std::move(text);
    t.origin = std::move(origin);
    t.use_count = uses;
    t.last_used_at = std::move(used);
    return t;
}

// Unused learned terms, terms over 120 characters, blank ones and archived ones are not eligible,
// and being left out for that does not count as omitted: the number covers eligible terms beyond
// the fifty.
TEST(Vocabulary, EligibilityAndTheFiftyBest) {
    std::vector<dictionary::DictTermEntry> terms;
    terms.push_back(term("learned-unused", "learned", 0));
    terms.push_back(term("learned-used", "learned", 1));
    terms.push_back(term(std::string(121, 'x')));
    terms.push_back(term(std::string(120, 'y')));
    terms.push_back(term("   "));
    auto archived = term("archived");
    archived.archived_at = "2026-01-01T00:00:00+00:00";
    terms.push_back(archived);
    auto small = build_recognition_vocabulary(terms, 0);
    EXPECT_EQ(small.terms, (std::vector<std::string>{"learned-used", std::string(120, 'y')}));
    EXPECT_EQ(small.omitted, 0u);

    // 60 eligible: 10 unused manual terms (400) lose against 50 learned ones used once (500);
    // among equal scores the input order stays.
    std::vector<dictionary::DictTermEntry> many;
    // The manual terms go in first, so they would fill ten places if the input order counted for
    // more than the score.
    for (int i = 0; i < 10; ++i) many.push_back(term("m" + std::to_string(i)));
    for (int i = 0; i < 50; ++i) many.push_back(term("l" + std::to_string(i), "learned", 1));
    auto big = build_recognition_vocabulary(many, 0);
    ASSERT_EQ(big.terms.size(), 50u);
    EXPECT_EQ(big.omitted, 10u);
    EXPECT_EQ(big.terms.front(), "l0");
    EXPECT_EQ(big.terms.back(), "l49");

    // Recency: a manual term used today beats one used 28 days ago (1000 vs 250).
    const std::int64_t now = 1'790'000'000'000;
    // The 51 fillers have no last use and "fresh" comes after them, so its place at the front is
    // due to its date. 52 eligible terms less the 50 kept give 2 omitted.
    std::vector<dictionary::DictTermEntry> recent(51, term("filler"));
    recent.push_back(term("fresh", "manual", 0, time::rfc3339_utc(time::from_unix_millis(now))));
    auto ranked = build_recognition_vocabulary(recent, now);
    EXPECT_EQ(ranked.terms.front(), "fresh");
    EXPECT_EQ(ranked.omitted, 2u);
}

TEST(RunMarks, WrittenToTheRunWhereverItIs) {
    TestHost host;
    host.edit([](FlowInner& inner) {
        inner.current.run = 2;
        ParkedRun record;
        record.run = 1;
        record.origin = Origin::Floating;
        inner.parked.push_back(std::move(record));
    });
    // Run 2 is the current one, so its change is published; run 1 is parked, and writing to it
    // sends nothing, which is why the count of state events stays at 1. A run found in neither
    // place gives false.
    EXPECT_TRUE(set_vocabulary_omitted(host, 2, 4).value());
    EXPECT_EQ(host.last_state()["vocabularyOmitted"], 4);
    EXPECT_TRUE(mark_local_fallback(host, 1).value());
    EXPECT_EQ(host.named("dictation:state").size(), 1u);
    host.edit([](FlowInner& inner) { EXPECT_EQ(inner.parked[0].state["localFallbackStatus"], "local"); });
    EXPECT_FALSE(mark_local_fallback(host, 5).value());
    EXPECT_EQ(run_origin(host.flow, 1).value().text(), "floating");
    EXPECT_EQ(run_origin(host.flow, 2).value().text(), "shortcut");
    EXPECT_EQ(run_origin(host.flow, 5).value().text(), "cancelled");
    // The boolean false switches the pill off; the text "false" and a setting that cannot be read
    // leave it on.
    EXPECT_FALSE(pill_appearance_enabled(Json{{"enabled", false}}));
    EXPECT_TRUE(pill_appearance_enabled(Json{{"enabled", "false"}}));
    EXPECT_TRUE(pill_appearance_enabled(Result<Json>(fail("poisoned"))));
}

// Case, runs of blanks and punctuation at the end are evened out, so they do not count as a
// difference. The no-break space counts as a blank, and a comma within the sentence stays a
// difference.
TEST(ComparisonForm, DiffersOnlyInSubstance) {
    EXPECT_EQ(comparison_form("  Hallo \t  Welt!?… "), "hallo welt");
    EXPECT_EQ(comparison_form("HALLO\u00A0WELT..."), "hallo welt");
    EXPECT_EQ(comparison_form("Über  Straße"), comparison_form("über straße."));
    EXPECT_NE(comparison_form("hallo, welt"), comparison_form("hallo welt"));
}

TEST(PendingEdits, DocumentInIdOrder) {
    // The map sorts by id, so "a" is written first although "b" goes in first. A missing window is
    // written as null, and quotes in the text are escaped.
    std::map<std::string, dictation_edits::PendingEdit, std::less<>> edits;
    EXPECT_EQ(dictation_edits::write_pending_edits_json(edits), "{}");
    edits["b"] = {"zwei \"x\"", true, "inapp", "chat-1"};
    edits["a"] = {"eins", false, "ai", std::nullopt};
    EXPECT_EQ(dictation_edits::write_pending_edits_json(edits),
              R"({"a":{"text":"eins","failed":false,"source":"ai","editing_window":null},)"
              R"("b":{"text":"zwei \"x\"","failed":true,"source":"inapp","editing_window":"chat-1"}})");
}

}  // namespace
}  // namespace orvi::dictation_flow
