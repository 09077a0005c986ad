// The recording's life in the flow: route choice and the fresh "recording" state, the stop's
// finalisation, the transcription run start and error end, the failure and the cancel.
#include "dictation_flow/detail/recording_flow.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "dictation_flow/flow_host.hpp"
#include "dictation_flow/detail/service_memory.hpp"
#include "support/logged_records.hpp"

namespace orvi::dictation_flow {
namespace {

using credentials::SessionPresence;
using testing::TestHost;

// The connection and the session as a test fixes them.
struct FixedAccount final : AccountAccess {
    FixedAccount(bool online, SessionPresence presence) : connected(online), presence(presence) {}
    // The epoch is constant, so no test built on this account sees it change between two reads.
    std::uint64_t account_epoch() const override { return 0; }
    bool online() const override { return connected; }
    SessionPresence session_presence() const override { return presence; }
    bool connected;
    SessionPresence presence;
};

// Stands in for the services of the flow: each call is written to a container the test inspects
// afterwards. The functions made by services() capture this object's address, so a Recorder has to
// stay in place and outlive every services value taken from it. The tests declare it first for
// that reason.
struct Recorder {
    std::vector<std::uint8_t> activations;
    std::vector<std::string> keep_warm;
    std::vector<RunTaskStart> tasks;
    // Holds successful stores only, in call order, each with the row as it was handed in and the
    // audio bytes, or no value when the flow passed none.
    std::vector<std::pair<database::Dictation, std::optional<std::string>>> stored;
    // A key shows that remember_target was called for that id. Its value can still be empty, which
    // means the recording had no target.
    std::map<std::string, std::optional<CapturedTarget>> targets;
    // Read at the time of each store, so a test can make the disk "full", run a stop, then reset
    // this field and retry with the same services value.
    std::optional<std::string> store_error;
    std::optional<LoadedDictation> dictation;
    StageTraceRegistry traces;

    // The three arguments are fixed in the returned value, while store_error and dictation are
    // read through this object at each call. To change the model or make a lookup fail, a test
    // replaces the single function in the returned struct.
    RecordingFlowServices services(bool online, SessionPresence presence, std::optional<std::uint8_t> model) {
        RecordingFlowServices s;
        s.account = std::make_shared<FixedAccount>(online, presence);
        s.selected_local_model = [model]() -> Result<std::optional<std::uint8_t>> { return model; };
        s.spawn_model_activation = [this](std::uint8_t m) -> std::optional<runtime::OneshotReceiver<LeaseDelivery>> {
            activations.push_back(m);
            // The sending half goes out of scope when the lambda returns, so no lease is ever
            // delivered. That is enough here, because the tests only look at whether the flow
            // holds a pending receiver.
            auto [tx, rx] = runtime::make_oneshot<LeaseDelivery>();
            // The explicit move is needed because rx is a structured binding, which a return
            // statement does not move from by itself.
            return std::move(rx);
        };
        s.keep_access_token_warm = [this](const std::string& id) { keep_warm.push_back(id); };
        s.load_dictation = [this](std::string_view) -> Result<std::optional<LoadedDictation>> { return dictation; };
        s.spawn_run_task = [this](RunTaskStart start) { tasks.push_back(std::move(start)); };
        // The error check comes before the recording step, so a failed store leaves no entry in
        // stored. With bytes, the returned row gets a path built from its id: "rec-t" gives
        // "audio/rec-t.ogg". Without bytes the path stays as it came in.
        s.store_audio = [this](const database::Dictation& row, const std::optional<std::string>& bytes) -> Result<database::Dictation> {
            if (store_error) return fail(*store_error);
            stored.emplace_back(row, bytes);
            // The path is set on a copy, so the entry in stored still shows what the flow itself
            // passed.
            database::Dictation out = row;
            if (bytes) out.audio_path = "audio/" + row.id + ".ogg";
            return out;
        };
        s.remember_target = [this](const std::string& id, const std::optional<CapturedTarget>& t) -> Status {
            targets[id] = t;
            return {};
        };
        // Points into this object, which lets a test look at a trace after the flow has written or
        // discarded it.
        s.traces = &traces;
        return s;
    }
};

// Sets only the id and a fixed start time. The other fields keep their defaults, and the event
// test relies on them: slot "transcription" and a sample rate of 16000.
StartedRecording started(std::string id) {
    StartedRecording r;
    r.id = std::move(id);
    r.started_at = "2026-12-17T10:00:00+00:00";
    return r;
}

// The rows pin down three separate decisions. The status is "offline" without a connection or
// after a remembered service failure, "local" when online with no session but a model, and null
// otherwise. A model is activated only for a shortcut start. The access token is kept warm when
// online, unless the session is known to be absent, the user has an own key, or the start is a
// practice.
TEST(RecordingStart, RouteChoiceByConnectivityMemorySessionModelAndSettings) {
    struct Case {
        const char* name;
        bool online;
        bool service_down;
        SessionPresence presence;
        std::optional<std::uint8_t> model;
        Json settings;
        const char* origin;
        // A null here means the key is expected to be present with the value null, not to be left
        // out.
        Json status;
        // Checked in two places: the activation service was called, and the flow holds a pending
        // lease.
        bool activated;
        bool keep_warm;
    };
    const Json byok = {{"version", 9}, {"modelSource", "byok"}};
    // Forcing local first activates the model although the session is present, but the status
    // stays null: the run is not shown as a fallback.
    const Json force = {{"lab", {{"forceLocalFirst", true}}}};
    // Sets own key and forced local first together with the mock, which cancels both: the expected
    // result equals that of the plain "session present" row, with no activation and the token kept
    // warm.
    const Json mock_byok = {{"version", 9}, {"modelSource", "byok"}, {"lab", {{"mockTranscription", true}, {"forceLocalFirst", true}}}};
    // Neighbouring rows mostly differ in one input, so a failing row points at the condition that
    // broke. "Service down" next to "offline, model" shows that a remembered failure changes the
    // status but not the token: it is still kept warm, because the connection itself is up.
    const std::vector<Case> cases = {
        {"offline, no model", false, false, SessionPresence::Present, std::nullopt, Json::object(), "shortcut", "offline", false, false},
        {"offline, model", false, false, SessionPresence::Present, 2, Json::object(), "shortcut", "offline", true, false},
        {"service down", true, true, SessionPresence::Present, 2, Json::object(), "shortcut", "offline", true, true},
        {"no session, model", true, false, SessionPresence::Absent, 1, Json::object(), "shortcut", "local", true, false},
        {"no session, no model", true, false, SessionPresence::Absent, std::nullopt, Json::object(), "shortcut", nullptr, false, false},
        {"no session, own key, model", true, false, SessionPresence::Absent, 1, byok, "shortcut", "local", false, false},
        {"session present", true, false, SessionPresence::Present, 1, Json::object(), "shortcut", nullptr, false, true},
        {"presence unknown", true, false, SessionPresence::Unknown, 1, Json::object(), "shortcut", nullptr, false, true},
        {"own key, session present", true, false, SessionPresence::Present, 1, byok, "shortcut", nullptr, false, false},
        {"forced local first", true, false, SessionPresence::Present, 1, force, "shortcut", nullptr, true, true},
        {"mock: neither forced nor own key", true, false, SessionPresence::Present, 1, mock_byok, "shortcut", nullptr, false, true},
        {"practice offline", false, false, SessionPresence::Present, 1, Json::object(), "practice", "offline", false, false},
        {"practice, no session", true, false, SessionPresence::Absent, 1, Json::object(), "practice", "local", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own host, since a start rewrites the current run and would carry over
        // into the next row.
        TestHost host;
        host.settings = c.settings;
        // The failure has to be in the flow's memory before the start, because the route is chosen
        // during that call.
        if (c.service_down) host.edit([](FlowInner& inner) { remember_service_failure(inner, "internal"); });
        Recorder rec;
        auto services = rec.services(c.online, c.presence, c.model);
        // A failing ASSERT leaves the whole test, so the rows after it are not run. The checks
        // below use EXPECT and let the loop go on.
        ASSERT_TRUE(begin_recording_route(host, services, started("recording-1-5"), RunOrigin::parse(c.origin)).ok());
        const Json state = host.last_state();
        EXPECT_EQ(state["localFallbackStatus"], c.status);
        EXPECT_EQ(rec.activations.empty(), !c.activated);
        EXPECT_EQ(rec.keep_warm, c.keep_warm ? std::vector<std::string>{"recording-1-5"} : std::vector<std::string>{});
        host.edit([&](FlowInner& inner) {
            EXPECT_EQ(inner.pending_lease.has_value(), c.activated);
            // The model code is kept even where nothing was activated: the "session present" row
            // expects 1 with no pending lease.
            EXPECT_EQ(inner.local_model_code, c.model);
        });
    }
}

// Fills the old state with leftovers and then compares the complete object, so a key that is
// added, dropped or carried over by mistake fails the test. The old "delivery" is such a leftover
// and must be gone.
TEST(RecordingStart, TheFreshStateHasExactlyItsKeys) {
    TestHost host;
    host.edit([](FlowInner& inner) {
        inner.current.run = 8;
        inner.current.state["revision"] = 41;
        inner.current.state["text"] = "old text";
        inner.current.state["delivery"] = Json{{"id", "old"}};
        inner.current.auto_close_ms = 2500;
        inner.current.hovered = true;
        inner.current.close_seq = 3;
        // The parked runs lie on both sides of the current run 8. The highest number is therefore
        // a parked one, and a start that only counted up from the current run would give 9, a
        // number already in use.
        for (std::uint64_t n : {7u, 9u}) {
            ParkedRun record;
            record.run = n;
            inner.parked.push_back(std::move(record));
        }
    });
    Recorder rec;
    auto services = rec.services(true, SessionPresence::Present, std::nullopt);
    StartedRecording r = started("recording-1-6");
    r.recipe_id = "quick";
    ASSERT_TRUE(begin_recording_route(host, services, r, Origin::Shortcut).ok());
    // The counters continue instead of starting again: revision 41 becomes 42 and closeSeq 3
    // becomes 4. The run is one above the highest of 7, 8 and 9, hence 10. The texts and errors
    // are emptied.
    const Json expected = {
        {"revision", 42}, {"dictationId", "recording-1-6"}, {"phase", "recording"}, {"paused", false},
        {"slot", "transcription"}, {"recipeId", "quick"}, {"language", "auto"}, {"elapsedMs", 0},
        {"text", ""}, {"textOriginal", ""}, {"dictationTitle", ""}, {"error", ""}, {"errorShort", ""},
        {"notice", ""}, {"stage", ""}, {"progress", 0}, {"dictation", nullptr}, {"closeSeq", 4},
        {"deliveryOffer", nullptr}, {"localFallbackStatus", nullptr}, {"origin", "shortcut"}, {"run", 10}};
    host.edit([&](FlowInner& inner) {
        // Comparing the whole object is what makes this strict; checks of single keys would not
        // notice an extra one.
        EXPECT_EQ(inner.current.state, expected);
        // These two live beside the published state, so the comparison above does not cover them.
        // A leftover 2500 ms delay would otherwise belong to the new recording.
        EXPECT_FALSE(inner.current.auto_close_ms);
        EXPECT_FALSE(inner.current.hovered);
        EXPECT_EQ(inner.parked.size(), 2u) << "a run that is not busy is not parked";
    });
    // The marker stands one above the run's own number: run 10, marker 11.
    EXPECT_EQ(host.flow.active_run_marker.load(), 11u);
}

// A new recording pushes the previous run aside. A busy run is kept in the parked list together
// with its stop handle and goes on working; an idle one is dropped and its stop is fired.
TEST(RecordingStart, ABusyRunIsParkedWithItsStopAndAnIdleRunsStopIsFired) {
    for (const bool busy : {true, false}) {
        SCOPED_TRACE(busy ? "working" : "ready");
        TestHost host;
        // Shared with the LocalStop below, so the test can still read it after the flow has parked
        // or dropped the run that held it.
        auto flag = std::make_shared<std::atomic<bool>>(false);
        auto [tx, rx] = runtime::make_watch<bool>(false);
        host.edit([&](FlowInner& inner) {
            inner.current.run = 3;
            inner.current.state["phase"] = busy ? "working" : "ready";
            inner.current.local_stop = LocalStop{flag, std::make_shared<runtime::WatchSender<bool>>(std::move(tx))};
        });
        Recorder rec;
        auto services = rec.services(true, SessionPresence::Present, std::nullopt);
        ASSERT_TRUE(begin_recording_route(host, services, started("recording-2"), Origin::Shortcut).ok());
        // Raised means stopped: it must stay false for the working run, which still has a result
        // to deliver, and become true for the ready one.
        EXPECT_EQ(flag->load(), !busy);
        host.edit([&](FlowInner& inner) {
            // Inside the lambda a failing ASSERT returns from the lambda only, which is enough to
            // keep parked[0] from being read on an empty list.
            ASSERT_EQ(inner.parked.size(), busy ? 1u : 0u);
            if (busy) {
                EXPECT_TRUE(inner.parked[0].local_stop.has_value());
            }
            // The number moves from 3 to 4 in both cases, whether or not the old run was parked.
            EXPECT_EQ(inner.current.run, 4u);
        });
    }
    // Practice never parks.
    TestHost host;
    // The same "working" phase that leads to parking for a shortcut start, so the empty list below
    // is due to the practice origin alone.
    host.edit([](FlowInner& inner) { inner.current.state["phase"] = "working"; });
    Recorder rec;
    auto services = rec.services(true, SessionPresence::Present, std::nullopt);
    ASSERT_TRUE(begin_recording_route(host, services, started("recording-3"), Origin::Practice).ok());
    host.edit([](FlowInner& inner) { EXPECT_TRUE(inner.parked.empty()); });
}

// With a poisoned flow the start returns the fixed error text before it has any outside effect: no
// event and no token request.
TEST(RecordingStart, PoisonedFlowFailsTheStartAndPublishesNothing) {
    TestHost host;
    host.poison();
    Recorder rec;
    auto services = rec.services(true, SessionPresence::Present, std::nullopt);
    EXPECT_EQ(begin_recording_route(host, services, started("recording-4"), Origin::Shortcut).error(), kFlowPoisonedText);
    EXPECT_TRUE(host.events.empty());
    EXPECT_TRUE(rec.keep_warm.empty());
}

// The payloads are compared as dumped text, so the order of the keys counts as well as their
// values. An unset language, recipe or target app is written as null, while an unset language list
// leaves its key out altogether.
TEST(RecordingEvents, StartedAndErrorGoToTheControllerInTheirKeyOrder) {
    TestHost host;
    StartedRecording r = started("recording-9");
    // Sent before the optional fields are filled in, so the same recording gives both the shortest
    // and the full payload.
    ASSERT_TRUE(emit_recording_started(host, r).ok());
    r.languages = std::vector<std::string>{"de", "en"};
    r.language = "de";
    r.target_app = "editor";
    r.audio_sample_rate = 48000;
    ASSERT_TRUE(emit_recording_started(host, r).ok());
    // An empty id is accepted and sent as "", for an error that belongs to no particular
    // recording.
    ASSERT_TRUE(emit_recording_error(host, "", "Recording status could not be shown: x").ok());
    ASSERT_EQ(host.events.size(), 3u);
    for (const auto& e : host.events) EXPECT_EQ(e.target, "main");
    EXPECT_EQ(host.events[0].payload.dump(),
              R"({"id":"recording-9","startedAt":"2026-12-17T10:00:00+00:00","slot":"transcription","recipeId":null,)"
              R"("language":null,"audioSampleRate":16000,"targetApp":null})");
    EXPECT_EQ(host.events[1].payload.dump(),
              R"({"id":"recording-9","startedAt":"2026-12-17T10:00:00+00:00","slot":"transcription","recipeId":null,)"
              R"("language":"de","languages":["de","en"],"audioSampleRate":48000,"targetApp":"editor"})");
    EXPECT_EQ(host.events[2].name, "recording:error");
    EXPECT_EQ(host.events[2].payload.dump(), R"({"id":"","message":"Recording status could not be shown: x"})");
}

// --- transcription run start and error end -------------------------------------------------

void recording_run(TestHost& host, const std::string& id, std::uint64_t run) {
    // Puts the flow in the middle of a recording. Only these three values are set, and the stop
    // and the transcription start look at them to decide whether the recording still owns the
    // current run.
    host.edit([&](FlowInner& inner) {
        inner.current.run = run;
        inner.current.state["dictationId"] = id;
        inner.current.state["phase"] = "recording";
    });
}

TEST(TranscriptionRunStart, ARequestWithoutADictationIdFails) {
    // No key, an empty string, a number and a request that is not an object all end in the same
    // error, before any task is started or state published.
    for (const Json& request : {Json::object(), Json{{"dictationId", ""}}, Json{{"dictationId", 7}}, Json(nullptr)}) {
        TestHost host;
        Recorder rec;
        auto services = rec.services(true, SessionPresence::Present, std::nullopt);
        EXPECT_EQ(start_transcription_run(host, services, run_request_from_json(request), std::nullopt).error(),
                  kMissingDictationText)
            << request;
        EXPECT_TRUE(host.events.empty());
        EXPECT_TRUE(rec.tasks.empty());
    }
}

// The last argument names the run the recording belonged to. The start looks for that run and
// works where it finds it: on screen, in the parked list, or nowhere if it has been replaced
// since.
TEST(TranscriptionRunStart, TheOwnerRunDecidesWhereTheRunStarts) {
    {
        SCOPED_TRACE("current run");
        TestHost host;
        recording_run(host, "rec-a", 4);
        Recorder rec;
        auto services = rec.services(true, SessionPresence::Present, std::nullopt);
        ASSERT_TRUE(
            start_transcription_run(host, services, run_request_from_json(Json{{"dictationId", "rec-a"}}), 4).ok());
        EXPECT_EQ(host.last_state()["phase"], "working");
        ASSERT_EQ(rec.tasks.size(), 1u);
        // A transcription gets a number of its own, 5 after the recording's 4, and the published
        // state must carry the same number as the task.
        EXPECT_EQ(rec.tasks[0].run, 5u);
        EXPECT_EQ(host.last_state()["run"], 5);
        // Only the beginning is checked, because the rest of the id is produced at run time.
        EXPECT_TRUE(rec.tasks[0].flow_run_id.starts_with("rec-a-run-"));
        EXPECT_EQ(rec.tasks[0].base_state["dictationId"], "rec-a");
    }
    {
        SCOPED_TRACE("parked run");
        TestHost host;
        // The wanted run sits at index 0 with another one behind it. That tells a run put back in
        // its place from one appended at the end.
        host.edit([](FlowInner& inner) {
            ParkedRun record;
            record.run = 4;
            record.state["dictationId"] = "rec-a";
            record.state["phase"] = "recording";
            inner.parked.push_back(std::move(record));
            ParkedRun other;
            other.run = 5;
            inner.parked.push_back(std::move(other));
            inner.current.run = 6;
            inner.current.state["dictationId"] = "rec-b";
            inner.current.state["phase"] = "recording";
        });
        Recorder rec;
        auto services = rec.services(true, SessionPresence::Present, std::nullopt);
        ASSERT_TRUE(
            start_transcription_run(host, services, run_request_from_json(Json{{"dictationId", "rec-a"}}), 4).ok());
        EXPECT_TRUE(host.events.empty()) << "a parked run is not on screen";
        ASSERT_EQ(rec.tasks.size(), 1u);
        // The new number is above all the runs in the flow, parked or current: after 4, 5 and 6
        // comes 7.
        EXPECT_EQ(rec.tasks[0].run, 7u);
        host.edit([](FlowInner& inner) {
            ASSERT_EQ(inner.parked.size(), 2u);
            EXPECT_EQ(inner.parked[0].run, 7u) << "back at its index";
            EXPECT_EQ(inner.parked[0].state["phase"], "working");
            // The recording on screen keeps its id and its number while the parked one moves on.
            EXPECT_EQ(inner.current.state["dictationId"], "rec-b");
            EXPECT_EQ(inner.current.run, 6u);
        });
    }
    {
        SCOPED_TRACE("cancelled meanwhile");
        TestHost host;
        // The dictation id matches but the run is 9 instead of 4. The id alone does not make the
        // run the owner, and the call ends with success and no effect, so the caller has no error
        // to report.
        recording_run(host, "rec-a", 9);
        Recorder rec;
        auto services = rec.services(true, SessionPresence::Present, std::nullopt);
        ASSERT_TRUE(
            start_transcription_run(host, services, run_request_from_json(Json{{"dictationId", "rec-a"}}), 4).ok());
        EXPECT_TRUE(host.events.empty());
        EXPECT_TRUE(rec.tasks.empty());
    }
}

// Without an owner run the start takes the stored dictation as its base. The flow shows another
// dictation at that moment, and none of its text or its old error may reach the new base state.
TEST(TranscriptionRunStart, RepeatingAStoredDictationStartsFromItsStoredResult) {
    TestHost host;
    host.edit([](FlowInner& inner) {
        inner.current.state["dictationId"] = "other";
        inner.current.state["error"] = "old error";
        inner.current.state["text"] = "other text";
    });
    Recorder rec;
    LoadedDictation stored;
    stored.record = Json{{"id", "d-7"}};
    stored.text = "stored text";
    stored.text_original = "stored original";
    stored.cloud_upgrade = true;
    rec.dictation = stored;
    auto services = rec.services(true, SessionPresence::Present, std::nullopt);
    ASSERT_TRUE(
        start_transcription_run(host, services, run_request_from_json(Json{{"dictationId", "d-7"}}), std::nullopt).ok());
    ASSERT_EQ(rec.tasks.size(), 1u);
    // A reference into rec.tasks, valid as long as no further task is added while it is used.
    const Json& base = rec.tasks[0].base_state;
    EXPECT_EQ(base["text"], "stored text");
    EXPECT_EQ(base["textOriginal"], "stored original");
    EXPECT_EQ(base["retryAction"], "insert");
    EXPECT_EQ(base["error"], "");
    EXPECT_EQ(base["errorShort"], "");
    EXPECT_EQ(base["cloudUpgrade"], true);
    EXPECT_TRUE(base["delivery"].is_null());
}

// The model lookup and the history lookup can both fail. Each passes its own message to the caller
// and leaves the recording phase as it was, so the start can be tried again.
TEST(TranscriptionRunStart, FailuresBeforeTheLockChangeNothing) {
    TestHost host;
    recording_run(host, "rec-a", 2);
    Recorder rec;
    auto services = rec.services(true, SessionPresence::Present, std::nullopt);
    services.selected_local_model = []() -> Result<std::optional<std::uint8_t>> { return fail("Modellzustand ist gesperrt"); };
    EXPECT_EQ(start_transcription_run(host, services, run_request_from_json(Json{{"dictationId", "rec-a"}}), 2).error(),
              "Modellzustand ist gesperrt");
    // Takes a fresh set of services so that the model lookup works again and the history lookup is
    // the only one to fail.
    services = rec.services(true, SessionPresence::Present, std::nullopt);
    services.load_dictation = [](std::string_view) -> Result<std::optional<LoadedDictation>> { return fail("database is locked"); };
    EXPECT_EQ(start_transcription_run(host, services, run_request_from_json(Json{{"dictationId", "rec-a"}}), 2).error(),
              "database is locked");
    EXPECT_TRUE(host.events.empty());
    EXPECT_TRUE(rec.tasks.empty());
    host.edit([](FlowInner& inner) { EXPECT_EQ(inner.current.state["phase"], "recording"); });
}

// The run ends in "ready" under its own number, 12, unlike a new run or a recording failure. The
// auto-close is cleared both in the published state and beside it, so an error does not vanish
// from the screen by an earlier timer.
TEST(PublishReadyOrError, EndsTheRunWithTheMessageKeepingItsNumber) {
    TestHost host;
    host.edit([](FlowInner& inner) {
        inner.current.run = 12;
        inner.current.state["phase"] = "working";
        inner.current.state["stage"] = "Upload";
        inner.current.state["progress"] = 0.5;
        inner.current.state["autoCloseMs"] = 2500;
        inner.current.close_seq = 5;
        inner.current.auto_close_ms = 2500;
        inner.owner_run = 12;
    });
    ASSERT_TRUE(publish_ready_or_error(host, "history_unavailable").ok());
    const Json s = host.last_state();
    EXPECT_EQ(s["phase"], "ready");
    EXPECT_EQ(s["error"], "history_unavailable");
    EXPECT_EQ(s["errorShort"], "history_unavailable");
    EXPECT_EQ(s["stage"], "");
    EXPECT_EQ(s["progress"], 0);
    EXPECT_TRUE(s["autoCloseMs"].is_null());
    // Counted up from 5, although nothing is scheduled to close any more.
    EXPECT_EQ(s["closeSeq"], 6);
    EXPECT_EQ(s["run"], 12);
    host.edit([](FlowInner& inner) {
        EXPECT_FALSE(inner.owner_run);
        EXPECT_FALSE(inner.current.auto_close_ms);
    });
    // Comes last, because the checks above need a flow that can still be read.
    host.poison();
    EXPECT_EQ(publish_ready_or_error(host, "x").error(), kFlowPoisonedText);
}

// --- stop, failure, cancel -----------------------------------------------------------------

StopTiming stop_at(MonoTime origin) {
    StopTiming timing;
    timing.origin = origin;
    return timing;
}

StoppedRecording stopped(std::string id) {
    StoppedRecording r;
    r.id = std::move(id);
    // A fixed length that can be followed through the stop: it comes back in the row, in the
    // request as audioMs, in the event and in the log text.
    r.duration_ms_raw = 2300;
    return r;
}

// Follows one stop through all its effects: the row is stored, the target remembered, the trace
// marked, "recording:stopped" sent, and the transcription started as the current run.
TEST(RecordingStop, StoresTheRowAndHandsTheRunToTranscription) {
    TestHost host;
    recording_run(host, "rec-s", 3);
    Recorder rec;
    auto services = rec.services(true, SessionPresence::Present, std::nullopt);
    FinishedAudio audio;
    audio.archive = std::string("OggS-bytes");
    audio.ready_at = host.clock.mono_now();
    audio.sample_rate = 16000;
    StoppedRecording r = stopped("rec-s");
    // The bytes are present in the audio but must not be stored. The row is written all the same,
    // and the event then has a null audioPath.
    r.save_audio = false;
    auto done = finish_recording_stop(host, services, r, audio, std::nullopt, stop_at(host.clock.mono_now()));
    ASSERT_TRUE(done.ok()) << done.error();
    ASSERT_EQ(rec.stored.size(), 1u);
    const database::Dictation& row = rec.stored[0].first;
    EXPECT_FALSE(rec.stored[0].second) << "saveAudio false stores no audio";
    // The row gets default values for the recipe and the language, while the request and the event
    // further down keep null for both, so the choice stays open for the run.
    EXPECT_EQ(row.recipe_id, "offline-transcription");
    EXPECT_EQ(row.recipe_name, "Transkription");
    EXPECT_EQ(row.language, "auto");
    EXPECT_EQ(row.duration_ms_raw, 2300);
    EXPECT_EQ(row.text, "");
    EXPECT_EQ(row.insert_result, "none");
    EXPECT_EQ(row.created_at, row.updated_at);
    // The target is remembered even when there is none; the entry exists and is empty.
    ASSERT_TRUE(rec.targets.contains("rec-s"));
    EXPECT_FALSE(rec.targets["rec-s"]);
    ASSERT_EQ(rec.tasks.size(), 1u);
    EXPECT_EQ(run_request_to_json(rec.tasks[0].request), (Json{{"dictationId", "rec-s"},
                                                               {"slot", "transcription"},
                                                               {"recipeId", nullptr},
                                                               {"language", nullptr},
                                                               {"audioMs", 2300},
                                                               {"targetApp", nullptr},
                                                               {"targetFound", false}}));
    // The trace is still there after the stop, because the transcription goes on with it. The
    // stops that start no run discard theirs.
    auto trace = rec.traces.peek("rec-s");
    ASSERT_TRUE(trace);
    std::vector<std::string> marks;
    for (const auto& m : trace->marks) marks.push_back(m.first);
    EXPECT_EQ(marks, (std::vector<std::string>{"audioReady", "pendingSaved"}));
    const auto stopped_events = host.named("recording:stopped");
    ASSERT_EQ(stopped_events.size(), 1u);
    EXPECT_EQ(stopped_events[0].target, "main");
    // firstSampleLatencyMs does not appear since the recording has no such value; when it is set,
    // the key is added.
    EXPECT_EQ(stopped_events[0].payload.dump(),
              R"({"id":"rec-s","durationMsRaw":2300,"audioSampleRate":16000,"audioPath":null,"slot":"transcription",)"
              R"("recipeId":null,"language":null,"saveAudio":false,"targetFound":false,"targetApp":null,"targetCaret":null})");
    EXPECT_EQ(host.last_state()["phase"], "working");
}

// The flow is not put into a recording first, so the log record does not depend on whether a
// transcription follows. It needs only the ready instant of the audio.
TEST(RecordingStop, TheAudioFinalisationIsLoggedFromTheStopRequestToTheReadyAudio) {
    using namespace std::chrono_literals;
    const auto finalisations = [] {
        return orvi::testing::logged_records_starting("recording stopped, audio finalized");
    };
    struct Case {
        std::optional<std::chrono::milliseconds> requested;  // how long before the ready audio
        bool ready;
        std::optional<std::uint64_t> logged_ms;  // none: no record
    };
    const Case cases[] = {
        {250ms, true, 250},
        {-40ms, true, 0},         // requested after the audio was ready
        {std::nullopt, true, 0},  // the current instant in its place
        {250ms, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested ? c.requested->count() : -1);
        TestHost host;
        // Moves the clock on so that an instant 250 ms before the ready audio does not lie before
        // the clock's start.
        host.clock.advance(10s);
        Recorder rec;
        auto services = rec.services(true, SessionPresence::Present, std::nullopt);
        FinishedAudio audio;
        audio.archive = std::string("OggS-12345");
        const MonoTime ready = host.clock.mono_now();
        if (c.ready) audio.ready_at = ready;
        // A negative offset puts the request after the ready audio: minus 40 ms gives ready plus
        // 40 ms, and the duration is held at 0 instead of going below it.
        if (c.requested) audio.stop_requested_at = ready - *c.requested;
        // The log is shared by the rows of the table, so each row compares the count before and
        // after instead of expecting a fixed number.
        const std::size_t before = finalisations().size();
        ASSERT_TRUE(finish_recording_stop(host, services, stopped("rec-fin"), audio, std::nullopt, stop_at(ready)).ok());
        const std::vector<Json> after = finalisations();
        if (!c.logged_ms) {
            EXPECT_EQ(after.size(), before) << "no record without ready audio";
            continue;
        }
        ASSERT_EQ(after.size(), before + 1);
        const Json& record = after.back();
        // The byte count is the length of the archive, 10 for "OggS-12345", and the raw length is
        // the 2300 ms of the stopped recording.
        EXPECT_EQ(record["message"],
                  fmt::format("recording stopped, audio finalized in {} ms (raw audio: 2300 ms, bytes: 10)",
                              *c.logged_ms));
        EXPECT_EQ(record["level"], "debug");
        EXPECT_EQ(record["category"], "dictation");
        EXPECT_EQ(record["module"], "dictation");
        EXPECT_EQ(record["fields"], (Json{{"durationMs", *c.logged_ms}, {"name", "audio_finalize"}, {"status", "ok"}}));
    }
}

// The counterpart to the stop without a target: audio is stored, the row names the app, and the
// optional latency shows up in the event.
TEST(RecordingStop, WithATargetAndAudio) {
    TestHost host;
    recording_run(host, "rec-t", 3);
    Recorder rec;
    auto services = rec.services(true, SessionPresence::Present, std::nullopt);
    FinishedAudio audio;
    audio.archive = std::string("OggS-bytes");
    CapturedTarget target{"gedit", true, Json::object()};
    StoppedRecording r = stopped("rec-t");
    r.first_sample_latency_ms = 40;
    auto done = finish_recording_stop(host, services, r, audio, target, stop_at(host.clock.mono_now()));
    ASSERT_TRUE(done.ok());
    // The row returned to the caller is the one that came back from the store, which is where the
    // path was added.
    EXPECT_EQ(done->audio_path, "audio/rec-t.ogg");
    EXPECT_EQ(rec.stored[0].second, "OggS-bytes");
    EXPECT_EQ(rec.stored[0].first.target_app, "gedit");
    EXPECT_TRUE(rec.targets["rec-t"].has_value());
    EXPECT_EQ(run_request_to_json(rec.tasks.at(0).request)["targetFound"], true);
    const Json payload = json::to_free(host.named("recording:stopped").at(0).payload);
    EXPECT_EQ(payload["targetCaret"], true);
    EXPECT_EQ(payload["firstSampleLatencyMs"], 40);
}

TEST(RecordingStop, AFlowThatMovedOnOrAStoreFailureStartsNoRun) {
    {
        SCOPED_TRACE("cancelled before the stop finished");
        TestHost host;
        // Only the id is set, not the "recording" phase. That is how the flow looks after a
        // cancel, and a matching id is not enough to start a run.
        host.edit([](FlowInner& inner) { inner.current.state["dictationId"] = "rec-c"; });
        Recorder rec;
        auto services = rec.services(true, SessionPresence::Present, std::nullopt);
        auto done = finish_recording_stop(host, services, stopped("rec-c"), FinishedAudio{}, std::nullopt, StopTiming{});
        ASSERT_TRUE(done.ok());
        // The recording itself is still saved and announced; just the transcription and the change
        // of state are left out.
        EXPECT_EQ(rec.stored.size(), 1u);
        EXPECT_TRUE(rec.tasks.empty());
        EXPECT_FALSE(rec.traces.peek("rec-c")) << "the trace is discarded";
        EXPECT_EQ(host.named("recording:stopped").size(), 1u);
        EXPECT_TRUE(host.named("dictation:state").empty());
    }
    {
        SCOPED_TRACE("store failure");
        TestHost host;
        recording_run(host, "rec-f", 2);
        Recorder rec;
        // This text is not taken for a full disk, unlike the messages in the next test. The error
        // goes straight to the caller, with no event and the run untouched.
        rec.store_error = "disk full";
        auto services = rec.services(true, SessionPresence::Present, std::nullopt);
        auto done = finish_recording_stop(host, services, stopped("rec-f"), FinishedAudio{}, std::nullopt, StopTiming{});
        EXPECT_EQ(done.error(), "disk full");
        EXPECT_FALSE(rec.traces.peek("rec-f"));
        EXPECT_TRUE(host.events.empty());
    }
    {
        SCOPED_TRACE("no database");
        TestHost host;
        Recorder rec;
        auto services = rec.services(true, SessionPresence::Present, std::nullopt);
        // An empty function stands for having no database, and the stop must check for it before
        // calling.
        services.store_audio = nullptr;
        auto done = finish_recording_stop(host, services, stopped("rec-n"), FinishedAudio{}, std::nullopt, StopTiming{});
        EXPECT_EQ(done.error(), kDatabaseUnavailableText);
    }
}

// A full disk at the stop: the dictation waits in memory, the run shows "disk_full" with a
// retry, a retry on a still full disk changes nothing, and one with room stores it and runs.
TEST(RecordingStop, AFullDiskKeepsTheDictationUntilARetryCanStoreIt) {
    // The condition is recognised from the text of the error, so each of these wordings has to
    // lead to the same behaviour.
    for (const char* full : {"No space left on device (os error 28)", "Disk quota exceeded (os error 122)",
                             "database or disk is full"}) {
        SCOPED_TRACE(full);
        TestHost host;
        recording_run(host, "rec-d", 3);
        Recorder rec;
        rec.store_error = full;
        auto services = rec.services(true, SessionPresence::Present, std::nullopt);
        FinishedAudio audio;
        audio.archive = std::string("OggS-bytes");
        CapturedTarget target{"gedit", true, Json::object()};
        auto done = finish_recording_stop(host, services, stopped("rec-d"), audio, target, stop_at(host.clock.mono_now()));
        // The stop reports success although nothing was written, because the dictation is held in
        // memory and the run itself shows the problem.
        ASSERT_TRUE(done.ok()) << done.error();
        EXPECT_EQ(done->audio_path, std::nullopt);
        EXPECT_TRUE(rec.stored.empty());
        EXPECT_TRUE(rec.tasks.empty());
        EXPECT_FALSE(rec.traces.peek("rec-d"));
        Json state = host.last_state();
        EXPECT_EQ(state["phase"], "ready");
        EXPECT_EQ(state["error"], kDiskFullCode);
        EXPECT_EQ(state["retryAction"], "transcribe");
        // The run keeps its number, which is why the retries below can name run 3 as their owner.
        EXPECT_EQ(state["run"], 3);
        EXPECT_EQ(state["autoCloseMs"], 4500);
        EXPECT_EQ(host.named("recording:stopped").size(), 1u);

        // The retry sends the run's state as its request.
        const auto published = host.named("dictation:state").size();
        // A failed retry returns the code to the caller and publishes nothing, so the count taken
        // just before must not change.
        EXPECT_EQ(start_transcription_run(host, services, run_request_from_json(state), 3).error(), kDiskFullCode);
        EXPECT_TRUE(rec.tasks.empty());
        EXPECT_EQ(host.named("dictation:state").size(), published);

        rec.store_error.reset();
        // The same request as before; only the store has changed. The audio, target and length
        // must come from what was kept since the stop.
        ASSERT_TRUE(start_transcription_run(host, services, run_request_from_json(state), 3).ok());
        ASSERT_EQ(rec.stored.size(), 1u);
        EXPECT_EQ(rec.stored[0].first.id, "rec-d");
        EXPECT_EQ(rec.stored[0].first.target_app, "gedit");
        // The row is stored without the disk error, since its transcription starts right away.
        EXPECT_EQ(rec.stored[0].first.error_code, std::nullopt);
        EXPECT_EQ(rec.stored[0].second, "OggS-bytes");
        ASSERT_EQ(rec.tasks.size(), 1u);
        EXPECT_EQ(run_request_to_json(rec.tasks[0].request)["audioMs"], 2300);
        EXPECT_EQ(run_request_to_json(rec.tasks[0].request)["targetFound"], true);
        EXPECT_EQ(host.last_state()["phase"], "working");
        // Stored once: a later run of the dictation finds it in the history.
        ASSERT_TRUE(
            start_transcription_run(host, services, run_request_from_json(Json{{"dictationId", "rec-d"}}), std::nullopt)
                .ok());
        EXPECT_EQ(rec.stored.size(), 1u);
    }
}

// Two dictations wait in memory when a third one is stored. The new one goes first, then the
// waiting ones in the order they were recorded, each with the audio its own setting allows.
TEST(RecordingStop, DictationsAFullDiskKeptGoToTheHistoryWithTheNextStore) {
    TestHost host;
    Recorder rec;
    auto services = rec.services(true, SessionPresence::Present, std::nullopt);
    rec.store_error = "No space left on device (os error 28)";
    for (const char* id : {"rec-1", "rec-2"}) {
        recording_run(host, id, 3);
        FinishedAudio audio;
        audio.archive = std::string("OggS-") + id;
        StoppedRecording r = stopped(id);
        // Only rec-1 keeps its audio, so the setting must be remembered separately for each
        // waiting dictation.
        r.save_audio = std::string(id) == "rec-1";
        ASSERT_TRUE(finish_recording_stop(host, services, r, audio, std::nullopt, StopTiming{}).ok());
    }
    rec.store_error.reset();
    recording_run(host, "rec-3", 4);
    FinishedAudio audio;
    audio.archive = std::string("OggS-rec-3");
    ASSERT_TRUE(finish_recording_stop(host, services, stopped("rec-3"), audio, std::nullopt, StopTiming{}).ok());
    ASSERT_EQ(rec.stored.size(), 3u);
    EXPECT_EQ(rec.stored[0].first.id, "rec-3");
    EXPECT_EQ(rec.stored[0].first.error_code, std::nullopt);
    EXPECT_EQ(rec.stored[1].first.id, "rec-1");
    EXPECT_EQ(rec.stored[1].second, "OggS-rec-1");
    EXPECT_EQ(rec.stored[2].first.id, "rec-2");
    EXPECT_EQ(rec.stored[2].second, std::nullopt) << "saveAudio false keeps no audio";
    // Rows that reach the history this way carry the disk error, in contrast to one stored by its
    // own retry, because no run is started for them.
    for (std::size_t i : {1u, 2u}) EXPECT_EQ(rec.stored[i].first.error_code, kDiskFullCode) << "offered again";
    // Storing the waiting dictations starts nothing: the one task belongs to the recording that
    // has just stopped.
    ASSERT_EQ(rec.tasks.size(), 1u);
    EXPECT_EQ(rec.tasks[0].dictation_id, "rec-3");
    // Nothing is stored twice.
    recording_run(host, "rec-4", 6);
    // Exactly one more row, 3 to 4, which shows that the waiting dictations were dropped from
    // memory once stored.
    ASSERT_TRUE(finish_recording_stop(host, services, stopped("rec-4"), FinishedAudio{}, std::nullopt, StopTiming{}).ok());
    EXPECT_EQ(rec.stored.size(), 4u);
}

TEST(RecordingFailure, FirstFailureEndsTheRunLaterOnesOnlyRepublish) {
    TestHost host;
    recording_run(host, "rec-x", 5);
    host.edit([](FlowInner& inner) {
        // A parked run with a higher number than the current one: the failed run then gets 9, one
        // above 8, and not 6.
        ParkedRun record;
        record.run = 8;
        inner.parked.push_back(std::move(record));
    });
    fail_active_recording(host, "rec-x", "Microphone is unavailable.");
    Json s = host.last_state();
    EXPECT_EQ(s["phase"], "ready");
    EXPECT_EQ(s["error"], "recording:Microphone is unavailable.");
    EXPECT_EQ(s["errorShort"], "recording:Microphone is unavailable.");
    EXPECT_EQ(s["run"], 9);
    EXPECT_EQ(s["autoCloseMs"], 4500);  // the failure closes the pill after a while
    const auto revision = s["revision"].get<std::uint64_t>();
    // The first failure has already ended the recording, so neither the same id nor a foreign one
    // may replace its message or its run number. The state is still published, which raises the
    // revision by two over both calls.
    fail_active_recording(host, "rec-x", "again");
    fail_active_recording(host, "other", "other");
    s = host.last_state();
    EXPECT_EQ(s["error"], "recording:Microphone is unavailable.");
    EXPECT_EQ(s["run"], 9);
    EXPECT_EQ(s["revision"], revision + 2);
    EXPECT_EQ(host.named("pill:state").size(), 4u);
    EXPECT_EQ(host.hides, 0);
    // The hide depends on the test clock: none before the 4500 ms have passed, one afterwards.
    host.advance(std::chrono::milliseconds(4500));
    EXPECT_EQ(host.hides, 1);
    host.poison();
    fail_active_recording(host, "rec-x", "x");
    EXPECT_EQ(host.named("dictation:state").size(), 5u);
}

// A cancel first asks the capture and touches the flow only if that succeeds. It then resets the
// recording values, tells the controller and hides the pill.
TEST(RecordingCancel, ReturnsTheFlowToReadyAndTellsTheController) {
    TestHost host;
    runtime::AsyncMutex<Unit> recording_lock;
    recording_run(host, "rec-k", 2);
    // Values other than the defaults, so that the reset of paused and elapsedMs can be seen, and
    // so can the error text, which a cancel leaves alone.
    host.edit([](FlowInner& inner) {
        inner.current.state["paused"] = true;
        inner.current.state["elapsedMs"] = 1200;
        inner.current.state["error"] = "kept";
    });
    host.latest_pill = Json{{"phase", "recording"}};
    std::vector<std::string> cancelled;
    // Plays the capture side, which alone decides whether the id belongs to the active recording.
    auto capture = [&](const std::string& id) -> Status {
        if (id != "rec-k") return fail("The recording id does not match the active recording.");
        cancelled.push_back(id);
        return {};
    };
    // The refusal is passed on word for word, and the checks below confirm that nothing was sent
    // or hidden.
    EXPECT_EQ(cancel_active_recording(host, recording_lock, capture, "other").error(),
              "The recording id does not match the active recording.");
    EXPECT_TRUE(host.events.empty());
    EXPECT_EQ(host.hides, 0);

    ASSERT_TRUE(cancel_active_recording(host, recording_lock, capture, "rec-k").ok());
    EXPECT_EQ(cancelled, std::vector<std::string>{"rec-k"});
    const Json s = host.last_state();
    EXPECT_EQ(s["phase"], "ready");
    EXPECT_EQ(s["paused"], false);
    EXPECT_EQ(s["elapsedMs"], 0);
    EXPECT_EQ(s["error"], "kept");
    // A cancel takes a new number, 3 after 2, so work still tied to the old run no longer matches
    // the current one.
    EXPECT_EQ(s["run"], 3);
    const auto event = host.named("recording:cancelled");
    ASSERT_EQ(event.size(), 1u);
    EXPECT_EQ(event[0].target, "main");
    EXPECT_EQ(event[0].payload.dump(), R"({"id":"rec-k"})");
    // The remembered pill is cleared as well, so the "recording" view set above is not kept after
    // the cancel.
    EXPECT_FALSE(host.latest_pill);
    EXPECT_EQ(host.hides, 1);
    // Tried without waiting, so a lock still held after the cancel would fail the test instead of
    // hanging it.
    EXPECT_TRUE(recording_lock.try_lock().ok()) << "the recording lock is released";
}

}  // namespace
}  // namespace orvi::dictation_flow
