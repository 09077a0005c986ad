// The owner-intent dispatcher: routing, sender checks, preconditions, text-action requests and
// controller reports.
#include "database/detail/history.hpp"
#include "delivery/detail/action_jobs.hpp"
#include "delivery/detail/owner_intents.hpp"
#include "delivery/fixture.hpp"
#include "text_actions/detail/host.hpp"
#include "text_actions/detail/runner.hpp"

namespace orvi::delivery {
namespace {

// Sends owner intents, as a sender label plus JSON, through handle_owner_intent and checks three
// things: the Status reply, the dictation:action events that the host captured, and the flow state
// that host.edit exposes. Tests arrange the flow first with show, save and direct state edits,
// because the same intent is accepted, queued or refused depending on phase, run and dictation.
// Text actions go to ctx.run_text_action, which tests replace with a collector so that a job can
// be inspected before it runs. File imports go through begin_import_run and
// end_unstarted_import_run, either called directly or reached by an intent with the recordings
// played by a fake.
struct Intents : testing::DeliveryFixture {
    Status intent(const std::string& sender, Json value) {
        // Blocking until the coroutine has finished lets a test read events and state right after
        // the call.
        return rt.block_on(handle_owner_intent(ctx, sender, std::move(value)));
    }
    std::vector<dictation_flow::testing::TestHost::Event> actions() { return host.named("dictation:action"); }
};

TEST_F(Intents, UnknownKindsGoToTheControllerFromThePillAndBackToAnApplicationWindow) {
    // A kind the dispatcher does not handle itself is forwarded unchanged: from the pill to
    // "main", from another window back to that same window. The second intent has no kind at all
    // and is still forwarded rather than refused.
    ASSERT_TRUE(intent("pill", Json{{"kind", "openInOrviKi"}}).ok());
    ASSERT_TRUE(intent("chat-2", Json{{"note", 1}}).ok());
    auto sent = actions();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].target, "main");
    EXPECT_EQ(json::to_free(sent[0].payload), (Json{{"kind", "openInOrviKi"}}));
    EXPECT_EQ(sent[1].target, "chat-2");
    EXPECT_EQ(json::to_free(sent[1].payload), (Json{{"note", 1}}));
    // The made-up kind "appAnything" is enough to need a window while "copy" is not, so the answer
    // does not depend on the kind being a known one.
    EXPECT_TRUE(intent_needs_app_window(Json{{"kind", "appAnything"}}));
    EXPECT_FALSE(intent_needs_app_window(Json{{"kind", "copy"}}));
}

// The pill's sign-in opens the account page: the shown application window gets the request as
// well as the controller; a window that is only being created gets nothing it could not hear.
TEST_F(Intents, OpenAppReachesTheShownApplicationWindow) {
    show("d1", "");
    std::optional<std::string> shown = "chat-2";
    int shows = 0;
    // Stands in for showing the window: it answers the label of the window that is up, or nothing
    // while none can listen yet, and counts the calls.
    ctx.show_app_window = [&] {
        ++shows;
        return shown;
    };
    ASSERT_TRUE(intent("pill", Json{{"kind", "openApp"}, {"target", "account"}}).ok());
    // From here the callback answers no label, so the second press adds one event, for "main", to
    // the two of the first press: three in total.
    shown.reset();
    ASSERT_TRUE(intent("pill", Json{{"kind", "openApp"}}).ok());
    EXPECT_EQ(shows, 2);
    auto sent = actions();
    ASSERT_EQ(sent.size(), 3u);
    // The pill did not send a dictationId; the dispatcher adds that of the shown dictation. The
    // second press had no target and is forwarded with an explicit null, so the receiver finds the
    // same keys each time.
    const Json asked{{"kind", "openApp"}, {"target", "account"}, {"dictationId", "d1"}};
    EXPECT_EQ(sent[0].target, "main");
    EXPECT_EQ(json::to_free(sent[0].payload), asked);
    EXPECT_EQ(sent[1].target, "chat-2");
    EXPECT_EQ(json::to_free(sent[1].payload), asked);
    EXPECT_EQ(sent[2].target, "main");
    EXPECT_EQ(json::to_free(sent[2].payload), (Json{{"kind", "openApp"}, {"target", nullptr}, {"dictationId", "d1"}}));
}

TEST_F(Intents, PreconditionsAndControllerOnlyKinds) {
    struct Case {
        std::string sender;
        Json intent;
        std::string reply;  // empty: success
    };
    // The table below runs while a recording is in progress, which is what makes the retry and the
    // import busy; "copy" has no such precondition and succeeds.
    host.edit([](auto& in) { in.current.state["phase"] = "recording"; });
    const std::vector<Case> recording{
        {"pill", Json{{"kind", "copy"}}, ""},
        {"chat-1", Json{{"kind", "appRetry"}, {"dictationId", "x"}}, "Recording is busy"},
        {"chat-1", Json{{"kind", "appImportFile"}, {"request", Json::object()}}, "Recording is busy"},
        {"chat-1", Json{{"kind", "titleStream"}, {"text", "t"}}, "Only the controller generates titles"},
        {"pill", Json{{"kind", "actionState"}, {"dictationId", "d"}}, "Only the controller runs text actions"},
        {"main", Json{{"kind", "actionStream"}}, "Missing dictation id"},
        {"pill", Json{{"kind", "acceptDelivery"}}, "Missing dictation id"},
    };
    // The sender is checked as well as the content: "actionState" from the pill names a dictation
    // and is still refused, while "actionStream" from "main" passes that check and fails on its
    // missing dictation id.
    for (const Case& c : recording) {
        SCOPED_TRACE(c.intent.dump());
        Status reply = intent(c.sender, c.intent);
        // A success is mapped to an empty text so that one comparison covers both accepted and
        // refused rows.
        EXPECT_EQ(reply.ok() ? std::string() : reply.error(), c.reply);
    }
    show("d1", "words");
    // Without a run number an insert cannot be tied to a run, so it is refused.
    host.edit([](auto& in) { in.current.state.erase("run"); });
    EXPECT_EQ(intent("pill", Json{{"kind", "insert"}}).error(), "Missing run");
    // The run is still missing here, yet the insert now succeeds: the error in the state is looked
    // at before the run is required.
    host.edit([](auto& in) { in.current.state["error"] = "network"; });
    EXPECT_TRUE(intent("pill", Json{{"kind", "insert"}}).ok()) << "an error in the state: nothing to insert";
    // With "none" as the retry action there is nothing to repeat, and the reply to the retry is
    // the error already in the state.
    host.edit([](auto& in) { in.current.state["retryAction"] = "none"; });
    EXPECT_EQ(intent("pill", Json{{"kind", "retry"}}).error(), "network");
    // A preview for a dictation that is not shown is accepted without complaint, so a late one is
    // no error for the controller. For the shown dictation the text must be a string, and the
    // number 5 is refused.
    EXPECT_TRUE(intent("main", Json{{"kind", "titleStream"}, {"dictationId", "other"}, {"text", "t"}}).ok());
    EXPECT_EQ(intent("main", Json{{"kind", "titleStream"}, {"dictationId", "d1"}, {"text", 5}}).error(),
              "Invalid title preview");
}

TEST_F(Intents, TitlePreviewsAndTheSettledTitle) {
    save(test::record("d1", "words"));
    // The title is written straight into the database because the "titleChanged" intent below
    // carries none: the handler has to read title and kind from the stored row.
    test::exec(db(), "UPDATE dictations SET title='Stored title',title_kind='model' WHERE id='d1'");
    show("d1", "words");
    ASSERT_TRUE(intent("main", Json{{"kind", "titleStream"}, {"dictationId", "d1"}, {"text", "Sto"}}).ok());
    // Each preview carries the whole text so far and replaces the one before it, so "Sto" followed
    // by "Stored" leaves "Stored", not the two joined.
    ASSERT_TRUE(intent("main", Json{{"kind", "titleStream"}, {"dictationId", "d1"}, {"text", "Stored"}}).ok());
    EXPECT_EQ(state_now()["titleStream"], (Json{{"id", "d1"}, {"text", "Stored"}}));
    ASSERT_TRUE(intent("main", Json{{"kind", "titleChanged"}, {"dictationId", "d1"}}).ok());
    const Json state = state_now();
    // The settled title ends the preview. The check uses contains because operator[] on a const
    // Json must not be asked for a missing key.
    EXPECT_FALSE(state.contains("titleStream"));
    EXPECT_EQ(state["titleSettled"], "d1");
    EXPECT_EQ(state["dictationTitle"], "Stored title");
    EXPECT_EQ(state["dictationTitleKind"], "model");
}

TEST_F(Intents, TextActionsWithoutARunnerAreUnavailableAndChangeNothing) {
    save(test::record("d1", "words"));
    show("d1", "words");
    // One action is enabled and one disabled, so the refusals below can be told apart from a
    // missing setting.
    host.settings = Json{{"textActions", Json::array({Json{{"id", "improve"}, {"enabled", true}, {"prompt", "p"}},
                                                      Json{{"id", "joke"}, {"enabled", false}, {"prompt", "q"}}})}};
    // An id that is not a string has its own reply. A disabled action and an enabled one without a
    // runner share the other reply.
    EXPECT_EQ(intent("pill", Json{{"kind", "runAction"}, {"actionId", 5}}).error(), "Missing text action");
    EXPECT_EQ(intent("pill", Json{{"kind", "runAction"}, {"actionId", "joke"}}).error(), "Text action is unavailable");
    EXPECT_EQ(intent("pill", Json{{"kind", "runAction"}, {"actionId", "improve"}}).error(), "Text action is unavailable");
    // A refused press must not leave a job entry behind, since such an entry would make the
    // dictation look busy with nothing to end it.
    host.edit([](auto& in) { EXPECT_TRUE(in.delivery_owners.empty()); });

    std::vector<OrderedJson> started;
    // The collector reports a successful start but never reports an end, so the job stays busy for
    // the presses that follow.
    ctx.run_text_action = [&](const OrderedJson& payload) -> Status {
        started.push_back(payload);
        return {};
    };
    // A null prompt counts as no prompt of its own and does not make the intent invalid.
    ASSERT_TRUE(intent("pill", Json{{"kind", "runAction"}, {"actionId", "improve"}, {"prompt", nullptr}}).ok());
    ASSERT_EQ(started.size(), 1u);
    const Json payload = json::to_free(started[0]);
    EXPECT_EQ(payload["dictationId"], "d1");
    EXPECT_EQ(payload["scope"], "app") << "no confirmed insertion: the application's copy only";
    EXPECT_TRUE(payload["ownerRun"].is_null());
    EXPECT_EQ(host.last_state()["actionBusy"], "improve");
    // Pressing the running action again joins it: the reply is a success, but the runner is not
    // called a second time.
    ASSERT_TRUE(intent("pill", Json{{"kind", "runAction"}, {"actionId", "improve"}}).ok());
    EXPECT_EQ(started.size(), 1u) << "the same action already runs";

    // While the dictation is being worked on there is no final text to act on, so the press is
    // remembered in the state instead of started.
    host.edit([](auto& in) { in.current.state["phase"] = "working"; });
    ASSERT_TRUE(intent("pill", Json{{"kind", "runAction"}, {"actionId", "improve"}}).ok());
    EXPECT_EQ(host.last_state()["queuedAction"], "improve");
    // There is a single queue slot and the last press wins: the undo replaces the queued
    // "improve".
    ASSERT_TRUE(intent("pill", Json{{"kind", "undoAction"}}).ok());
    EXPECT_EQ(host.last_state()["queuedAction"], "undo") << "an undo while transcribing waits for the result too";
    host.edit([](auto& in) { EXPECT_TRUE(in.current.queued_action && in.current.queued_action->undo); });
    // An empty id from an application window is an error; it is not read as a request for the
    // shown dictation.
    EXPECT_EQ(intent("chat-1", Json{{"kind", "undoAction"}, {"dictationId", ""}}).error(), "Invalid dictation id.");
}

// A chip press that neither starts, nor queues, nor joins the running job answers why, so the
// window that asked can tell the user; nothing is started and nothing queued.
TEST_F(Intents, AnActionThatDoesNotStartIsRefusedWithItsReason) {
    // Each row changes the flow after a fresh show("d1"), sends its intent, and names the exact
    // reason expected in the reply.
    struct Case {
        const char* name;
        std::function<void(dictation_flow::FlowInner&)> state;
        Json intent;
        const char* reply;
    };
    // The rows differ in what blocks the press: the wanted result is already in place, the text is
    // already the original, another dictation (d2) is recording, or the current run has no phase
    // from which to start or wait.
    const std::vector<Case> cases = {
        {"already applied",
         [](auto& in) {
             in.current.state["textActions"] = Json{{"applied", "improve"}};
         },
         Json{{"kind", "runAction"}, {"actionId", "improve"}, {"dictationId", "d1"}, {"scope", "app"}},
         kTextActionAppliedText},
        {"undo of the original", [](auto&) {}, Json{{"kind", "undoAction"}, {"dictationId", "d1"}, {"scope", "app"}},
         kTextActionOriginalText},
        {"another dictation records",
         [](auto& in) {
             in.current.state["phase"] = "recording";
             in.current.state["dictationId"] = "d2";
         },
         Json{{"kind", "runAction"}, {"actionId", "improve"}, {"dictationId", "d1"}, {"scope", "app"}},
         kRecordingBusyText},
        {"a run in no phase", [](auto& in) { in.current.state.erase("phase"); },
         Json{{"kind", "runAction"}, {"actionId", "improve"}, {"dictationId", "d1"}, {"scope", "app"}},
         kTextActionRunGoneText},
    };
    save(test::record("d1", "words"));
    host.settings = Json{{"textActions", Json::array({Json{{"id", "improve"}, {"enabled", true}, {"prompt", "p"}}})}};
    std::vector<OrderedJson> started;
    ctx.run_text_action = [&](const OrderedJson& payload) -> Status {
        started.push_back(payload);
        return {};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        show("d1", "words");
        // The rows share one host, so the queue slot and the "textActions" left by an earlier row
        // are cleared before the row's own change is applied; the reverse order would wipe out
        // that change.
        host.edit([&](auto& in) {
            in.current.queued_action.reset();
            in.current.state.erase("textActions");
            c.state(in);
        });
        const Status reply = intent("chat-1", c.intent);
        // A fatal check, because error() has a meaning only on a failed Status.
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error(), c.reply);
        EXPECT_TRUE(started.empty());
        host.edit([](auto& in) {
            EXPECT_TRUE(in.delivery_owners.empty());
            EXPECT_FALSE(in.current.queued_action.has_value());
        });
    }
    // The same press on a dictation whose text is another action's result starts a job.
    show("d1", "words");
    // The applied action is now "shorten" while the intent asks for "improve". Only an applied
    // action equal to the requested one is refused, so this press starts a job.
    host.edit([](auto& in) { in.current.state["textActions"] = Json{{"applied", "shorten"}}; });
    ASSERT_TRUE(intent("chat-1", cases[0].intent).ok());
    EXPECT_EQ(started.size(), 1u);
}

// The pill's chips act on the dictation the pill shows, with the prompt of the settings; an
// application window names the dictation and the prompt itself. The jobs the intents start run
// in the real runner over the history (lab answers: "shorten" keeps the first half).
TEST_F(Intents, ThePillActsOnlyOnTheShownDictationWithTheSettingsPrompt) {
    // Both dictations have three sentences and differ in their first letter, so a job that ran on
    // the wrong one shows up in the stored text.
    save(test::record("older", "A eins. A zwei. A drei."));
    save(test::record("shown", "B eins. B zwei. B drei."));
    show("shown", "B eins. B zwei. B drei.");
    host.settings = Json{{"lab", {{"mockTranscription", true}}},
                         {"textActions", Json::array({Json{{"id", "shorten"}, {"enabled", true}, {"prompt", "Kürzer."}}})}};
    std::vector<Json> jobs;
    // The intent only hands over the payload; the job itself is run later by run_started, which
    // leaves room to check the payload first.
    ctx.run_text_action = [&](const OrderedJson& payload) -> Status {
        jobs.push_back(json::to_free(payload));
        return {};
    };
    text_actions::TextActionHost runner;
    runner.flow = &host;
    // This shared_ptr has no owner: the aliasing constructor with an empty pointer gives access to
    // the fixture's edits without ever deleting them. The fixture must therefore outlive the
    // runner.
    runner.edits = std::shared_ptr<dictation_edits::State>(std::shared_ptr<void>(), &edits);
    runner.database = state;
    runner.runtime = &rt;
    // A loopback base keeps any request that is not answered by the lab setting on this machine.
    runner.vendor_api_base = "http://127.0.0.1:9/v1";
    // The epoch is read at each call rather than copied once, so the runner notices an account
    // change made after this point.
    runner.account_epoch = [this] { return host.epoch.load(); };
    // Runs exactly one collected job and then empties the list, so each intent below has to add
    // its own. The fatal checks leave only this lambda, not the test.
    auto run_started = [&] {
        ASSERT_EQ(jobs.size(), 1u);
        ASSERT_TRUE(rt.block_on(text_actions::run_text_action_job(runner, jobs.back())).ok());
        jobs.clear();
    };
    // Unwraps two layers, the Result and the optional inside it. On a failure it records the error
    // and answers an empty detail, so the caller's comparison fails instead of dereferencing
    // nothing.
    auto stored = [&](const std::string& id) {
        auto detail = database::load_dictation_detail(db(), id);
        EXPECT_TRUE(detail.ok() && *detail);
        return detail.ok() && *detail ? **detail : database::DictationDetail{};
    };
    auto prompt_of = [&](const std::string& id, const std::string& action) -> std::string {
        const database::DictationDetail detail = stored(id);
        for (const auto& run : detail.runs) {
            if (run.id == detail.selected_run_id && run.actions.prompts.contains(action)) return run.actions.prompts.at(action);
        }
        return "<none>";
    };

    // The pill names the older dictation and brings a prompt of its own. Both are replaced before
    // the job starts: the dictation by the shown one, the prompt by that of the settings.
    ASSERT_TRUE(intent("pill", Json{{"kind", "runAction"}, {"actionId", "shorten"}, {"prompt", "Ein Seitenprompt."},
                                    {"dictationId", "older"}, {"scope", "pill"}, {"startedAt", 1}})
                    .ok());
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["dictationId"], "shown");
    EXPECT_EQ(jobs[0]["prompt"], "Kürzer.");
    run_started();
    // The first half of three sentences is rounded up to two, so "B drei." is dropped. The older
    // dictation keeps its text and gets no prompt.
    EXPECT_EQ(stored("shown").dictation.text, "B eins. B zwei.");
    EXPECT_EQ(prompt_of("shown", "shorten"), "Kürzer.");
    EXPECT_EQ(stored("older").dictation.text, "A eins. A zwei. A drei.");
    EXPECT_EQ(prompt_of("older", "shorten"), "<none>");

    // An application window may name an older dictation and its own prompt.
    ASSERT_TRUE(intent("chat-1", Json{{"kind", "runAction"}, {"actionId", "shorten"}, {"prompt", "Fenster."},
                                      {"dictationId", "older"}, {"scope", "app"}, {"startedAt", 2}})
                    .ok());
    run_started();
    EXPECT_EQ(stored("older").dictation.text, "A eins. A zwei.");
    EXPECT_EQ(prompt_of("older", "shorten"), "Fenster.");

    // The pill's undo naming the older dictation undoes the shown one.
    ASSERT_TRUE(intent("pill", Json{{"kind", "undoAction"}, {"dictationId", "older"}, {"scope", "pill"}, {"startedAt", 3}}).ok());
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["dictationId"], "shown");
    run_started();
    // The undo brings back the full text of the shown dictation, while the older one, although
    // named in the intent, stays shortened.
    EXPECT_EQ(stored("shown").dictation.text, "B eins. B zwei. B drei.");
    EXPECT_EQ(stored("older").dictation.text, "A eins. A zwei.");
}

TEST_F(Intents, ControllerReportsMatchTheJobsIdentity) {
    show("d1", "words");
    std::uint64_t generation = 0;
    // The generation returned here is the job's identity. A controller report has to repeat it,
    // which separates this job from another one for the same dictation and action.
    host.edit([&](auto& in) { generation = start_action_job(in, "d1", "shorten", std::nullopt, 1); });
    const Json identity{{"kind", "actionStream"}, {"dictationId", "d1"}, {"actionId", "shorten"}, {"actionGeneration", generation}};
    Json stale = identity;
    // A report with the next generation number belongs to no running job. It is answered with
    // success all the same, so a late report is not an error for the controller.
    stale["actionGeneration"] = generation + 1;
    stale["text"] = "stale";
    ASSERT_TRUE(intent("main", stale).ok());
    Json fresh = identity;
    fresh["text"] = "preview";
    ASSERT_TRUE(intent("main", fresh).ok());
    host.edit([](auto& in) { EXPECT_EQ(in.delivery_owners["d1"]["stream"], "preview"); });

    Json busy{{"kind", "actionState"}, {"dictationId", "d1"}, {"actionBusy", "shorten"}, {"actionGeneration", generation}};
    EXPECT_TRUE(intent("main", busy).ok());
    // A busy report is refused once the account epoch has moved on, with or without a generation,
    // so leaving the generation out does not get round the check.
    host.epoch = 2;
    EXPECT_EQ(intent("main", busy).error(), "cancelled") << "the account changed";
    busy.erase("actionGeneration");
    EXPECT_EQ(intent("main", busy).error(), "cancelled");

    // A notice that is already in the shown state must survive the end of the job, which brings a
    // different notice.
    host.edit([](auto& in) { in.current.state["notice"] = "history_save_failed"; });
    // The null "actionBusy" marks the end of the job, and this report is accepted although the
    // epoch has changed: a job must still be able to finish.
    Json end{{"kind", "actionState"}, {"dictationId", "d1"}, {"actionId", "shorten"}, {"actionGeneration", generation},
             {"actionBusy", nullptr}, {"notice", "action_offline"}};
    ASSERT_TRUE(intent("main", end).ok());
    // The whole entry is compared: the preview and the job's identity are gone and just the notice
    // is left for this dictation.
    host.edit([](auto& in) { EXPECT_EQ(in.delivery_owners["d1"], (Json{{"notice", "action_offline"}})); });
    EXPECT_EQ(state_now()["notice"], "history_save_failed");
    EXPECT_EQ(state_now()["autoCloseMs"], 4500);
}

}  // namespace
}  // namespace orvi::delivery

namespace orvi::delivery {
namespace {

TEST_F(Intents, AnImportRunTakesTheNextRunNumberAndParksABusyRun) {
    host.edit([](auto& in) {
        in.current.run = 4;
        in.current.state["phase"] = "working";
        // The parked runs are deliberately out of order and above the current run 4. The next
        // number has to be one more than the highest of 4, 6 and 5, which is 7; counting on from
        // the current run would give 5, a number already taken.
        for (std::uint64_t n : {6u, 5u}) {
            dictation_flow::RunSlot parked;
            parked.run = n;
            in.parked.push_back(std::move(parked));
        }
    });
    auto run = begin_import_run(ctx, "/home/user/Aufnahme ü.ogg");
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(*run, 7u);
    const Json state = host.last_state();
    EXPECT_EQ(state["run"], 7);
    EXPECT_EQ(state["origin"], "app");
    EXPECT_EQ(state["phase"], "working");
    EXPECT_EQ(state["stageStep"], "prepare");
    EXPECT_EQ(state["source"], "file");
    EXPECT_EQ(state["sourceFile"], "Aufnahme ü.ogg");
    // Two runs were parked before, and the working run 4 joins them.
    host.edit([](auto& in) { EXPECT_EQ(in.parked.size(), 3u) << "the working run waits parked"; });

    // Run 7 is now finished, so the next import replaces it in place and takes number 8.
    host.edit([](auto& in) { in.current.state["phase"] = "ready"; });
    auto next = begin_import_run(ctx, "/");
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(*next, 8u);
    EXPECT_TRUE(host.last_state()["sourceFile"].is_null()) << "a path without a file name";
    host.edit([](auto& in) { EXPECT_EQ(in.parked.size(), 3u) << "a finished run is not parked"; });
}


// Adds a fake for the recordings to the intent fixture, so a test decides whether the window is
// alive and how the import ends, and can look at the flow as it was in the middle of the import.
struct ImportIntents : Intents {
    using Step = ImportFailure::Step;
    struct Seen {
        std::string window;
        std::uint64_t run = 0;
        Json state_then;  // the flow state while the import runs
    };
    // One entry per import that was really begun; it stays empty when the intent is refused
    // beforehand.
    std::vector<Seen> seen;
    // The answer of ctx.window_alive for every window label.
    bool window_open = true;
    // What the import does while its run is open; answers its outcome.
    std::function<Result<Unit, ImportFailure>()> outcome = [] { return Result<Unit, ImportFailure>(Unit{}); };

    // The recordings' import as the test plays it; the rest is never reached.
    struct Recordings final : DeliveryRecordings {
        explicit Recordings(ImportIntents& t) : t(t) {}
        Status start_recording(const Json&) override { return fail("unused"); }
        runtime::Task<Status> stop_recording(std::string) override { co_return fail("unused"); }
        Status set_recording_paused(const std::string&, bool) override { return fail("unused"); }
        // Requires the "slot" field, and its error text becomes the reply to the intent. A missing
        // path is read as an empty one.
        Result<std::string> read_import_request(const Json& request) override {
            if (!request.contains("slot")) return fail("missing field `slot`");
            return request.value("path", std::string());
        }
        runtime::Task<Result<Unit, ImportFailure>> import_file(Json, std::string window, std::uint64_t run) override {
            // The state is copied before the outcome runs, because an outcome may itself change
            // the flow.
            t.seen.push_back(Seen{window, run, t.state_now()});
            co_return t.outcome();
        }
        Status start_transcription_run(const dictation_flow::RunRequest&, std::optional<std::uint64_t>) override {
            return fail("unused");
        }
        // A plain reference: the fixture owns the context that holds this object, and has to
        // outlive it.
        ImportIntents& t;
    };

    void SetUp() override {
        // The base set-up comes first so that it cannot overwrite the two callbacks installed
        // here.
        Intents::SetUp();
        ctx.window_alive = [this](const std::string&) { return window_open; };
        // The capture creates one fake, and every call hands out the same object.
        ctx.recordings = [recordings = std::make_shared<Recordings>(*this)] { return recordings; };
    }
    Status import(const std::string& sender = "chat-1") {
        return intent(sender, Json{{"kind", "appImportFile"},
                                   {"request", Json{{"path", "/home/user/Notiz.mp3"}, {"slot", "transcription"}}}});
    }
};

TEST_F(ImportIntents, TheFileIsImportedIntoItsOwnRunAfterTheRequestAndTheWindowAreChecked) {
    show("d1", "words", 4);
    EXPECT_EQ(intent("chat-1", Json{{"kind", "appImportFile"}, {"request", Json{{"path", "/x.wav"}}}}).error(),
              "missing field `slot`");
    // The request is valid this time, so the closed window is the sole reason for the refusal. It
    // has to come before a run is opened: the current run stays 4 and nothing is imported.
    window_open = false;
    EXPECT_EQ(import().error(), "Window unavailable");
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(state_now()["phase"], "ready") << "no run was opened";
    host.edit([](auto& in) { EXPECT_EQ(in.current.run, 4u); });

    window_open = true;
    ASSERT_TRUE(import("chat-2").ok());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].window, "chat-2");
    // One more than run 4. Neither refused attempt used up a number.
    EXPECT_EQ(seen[0].run, 5u);
    EXPECT_EQ(seen[0].state_then["phase"], "working");
    EXPECT_EQ(seen[0].state_then["sourceFile"], "Notiz.mp3");
}

TEST_F(ImportIntents, AFailedImportEndsItsRunWhileItIsCurrentAndAFailedStartIsTheReply) {
    save(test::record("d1", "words"));
    show("d1", "words", 4);
    // A failure in the Import step is not a failed reply: the intent succeeds and the error is put
    // into the state of run 5.
    outcome = [] { return Result<Unit, ImportFailure>(fail(ImportFailure{Step::Import, "file_unreadable"})); };
    ASSERT_TRUE(import().ok()) << "the failure is shown in the state";
    Json state = state_now();
    EXPECT_EQ(state["phase"], "ready");
    EXPECT_EQ(state["error"], "file_unreadable");
    EXPECT_EQ(state["run"], 5);
    EXPECT_TRUE(state["dictationId"].is_null()) << "the earlier dictation does not carry the import's failure";
    EXPECT_EQ(state["text"], "");

    // The user started something else while the file was read: that run is left alone.
    show("d1", "words", 6);
    // The outcome changes the current run to 9 before it fails, as if another run had begun
    // meanwhile.
    outcome = [this] {
        host.edit([](auto& in) {
            in.current.run = 9;
            in.current.state = Json{{"phase", "recording"}};
        });
        return Result<Unit, ImportFailure>(fail(ImportFailure{Step::Import, "file_unreadable"}));
    };
    ASSERT_TRUE(import().ok());
    state = state_now();
    // The whole state is compared, so not even an added error or notice key would go unnoticed.
    EXPECT_EQ(state, (Json{{"phase", "recording"}}));

    show("d1", "words", 10);
    // A failure in the Start step is both the reply to the window and the error in the state, and
    // the phase goes back from "working" to "ready".
    outcome = [] { return Result<Unit, ImportFailure>(fail(ImportFailure{Step::Start, "Missing dictation"})); };
    EXPECT_EQ(import().error(), "Missing dictation");
    state = state_now();
    EXPECT_EQ(state["phase"], "ready") << "a run that could not start does not stay at work";
    EXPECT_EQ(state["error"], "Missing dictation");
}

// A refused import leaves the flow as it was: the run it parked back in front, or the keys it
// wrote restored; an import whose transcription has begun is left alone.
TEST_F(Intents, AnImportThatNeverStartedGivesTheFlowBack) {
    host.edit([](auto& in) {
        in.current.run = 3;
        in.current.origin = Origin::Shortcut;
        in.current.state = Json{{"phase", "ready"}, {"dictationId", "d3"}, {"text", "words"}, {"revision", 5}};
        // Run 3 is finished but still the owner run, which sends the first import down the parking
        // path. Further down the owner is cleared, and the next import works in place.
        in.owner_run = 3;
    });
    // Filled by begin_import_run with what it overwrote. The same value has to be handed to
    // end_unstarted_import_run, which restores the flow from it.
    Json replaced;
    auto parking = begin_import_run(ctx, "/tmp/a.wav", &replaced);
    ASSERT_TRUE(parking.ok()) << parking.error();
    ASSERT_TRUE(end_unstarted_import_run(ctx, *parking, replaced).ok());
    Json state = host.last_state();
    EXPECT_EQ(state["run"], 3);
    EXPECT_EQ(state["origin"], "shortcut");
    EXPECT_EQ(state["dictationId"], "d3");
    EXPECT_EQ(state["phase"], "ready");
    // The dictation's own revision was 5 and the import published a newer one. Restoring the old
    // number would make the state look outdated, so the revision keeps rising.
    EXPECT_GT(state["revision"].get<int>(), 6) << "newer than the import run's publication";
    host.edit([](auto& in) {
        EXPECT_TRUE(in.parked.empty());
        EXPECT_EQ(in.owner_run, std::optional<std::uint64_t>(3));
        in.owner_run.reset();
    });

    auto in_place = begin_import_run(ctx, "/tmp/b.wav", &replaced);
    ASSERT_TRUE(in_place.ok());
    ASSERT_TRUE(end_unstarted_import_run(ctx, *in_place, replaced).ok());
    state = host.last_state();
    EXPECT_EQ(state["dictationId"], "d3");
    EXPECT_EQ(state["phase"], "ready");
    // The import's keys must not linger. On this non-const Json a missing key reads as null, so
    // the check holds whether the key was removed or set to null.
    EXPECT_TRUE(state["sourceFile"].is_null()) << state.dump();
    EXPECT_TRUE(state["stageStep"].is_null());

    auto started = begin_import_run(ctx, "/tmp/c.wav", &replaced);
    ASSERT_TRUE(started.ok());
    // Moving past "prepare" is the sign that transcription has begun. Ending the run as unstarted
    // then succeeds without touching it.
    host.edit([](auto& in) { in.current.state["stageStep"] = "upload"; });
    ASSERT_TRUE(end_unstarted_import_run(ctx, *started, replaced).ok());
    host.edit([](auto& in) { EXPECT_EQ(in.current.state["phase"], "working") << "a running transcription stays"; });
}

}  // namespace
}  // namespace orvi::delivery
