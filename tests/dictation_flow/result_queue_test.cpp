// The result queue's decisions: the delivery mode, the delivery state an insertion leaves, the
// outcome written into the run that still shows the dictation, the queued text action with its
// 45 s wait, the cloud-only replacement, and the late cloud offer with its 15 s lifetime.
#include <gtest/gtest.h>

#include "dictation_flow/detail/result_queue.hpp"

#include <mutex>

#include "dictation_flow/detail/service_memory.hpp"
#include "flow_host.hpp"
#include "support/small_runtime.hpp"

namespace orvi::dictation_flow {
namespace {

using namespace std::chrono_literals;
using testing::TestHost;

// Puts a finished run on the host's flow, the state every offer and outcome test starts from. The
// lock is released on return, before the test calls code that locks the flow. A failed assertion
// here leaves only this helper, so the test itself would go on.
void show_run(TestHost& host, std::uint64_t run, const std::string& dictation_id, const std::string& origin) {
    auto guard = lock_flow(host.flow);
    ASSERT_TRUE(guard.ok());
    (*guard)->current.run = run;
    (*guard)->current.origin = RunOrigin::parse(origin);
    (*guard)->current.state["dictationId"] = dictation_id;
    (*guard)->current.state["phase"] = "ready";
    (*guard)->current.state["text"] = "hallo welt";
}

// Returns a copy taken under the lock, so it doesn't follow later changes and each check has to
// ask again. A lock that fails gives a null Json, and a missing key reads as null too, which is
// what the "no offer" checks rely on.
Json current_state(TestHost& host) {
    auto guard = lock_flow(host.flow);
    return guard ? (*guard)->current.state : Json();
}

// Each row pins one combination, and neighbouring rows mostly differ in a single input. With
// autoInsert off, a shortcut run is offered its text, but targetFound false turns the same run to
// Copy.
TEST(DeliveryMode, FollowsTheOriginTheSettingsAndTheRequest) {
    struct Row {
        const char* origin;
        const char* settings;
        const char* request;
        // Passed as the last argument. It matters for the floating origin, where
        // alwaysCopyToClipboard gives Copy for a current run and Offer for one that isn't, while
        // practice inserts even with false.
        bool current;
        DeliveryMode mode;
    };
    const Row rows[] = {
        {"shortcut", "{}", "{}", true, DeliveryMode::Insert},
        {"shortcut", R"({"insert":{"autoInsert":false}})", "{}", true, DeliveryMode::Offer},
        {"shortcut", R"({"insert":{"autoInsert":false}})", R"({"targetFound":false})", true, DeliveryMode::Copy},
        {"shortcut", "{}", R"({"cloudOnly":true})", true, DeliveryMode::Offer},
        {"practice", R"({"insert":{"autoInsert":false}})", "{}", false, DeliveryMode::Insert},
        {"floating", R"({"insert":{"alwaysCopyToClipboard":true}})", "{}", true, DeliveryMode::Copy},
        {"floating", R"({"insert":{"alwaysCopyToClipboard":true}})", "{}", false, DeliveryMode::Offer},
        {"floating", R"({"insert":{"alwaysCopyToClipboard":false}})", "{}", true, DeliveryMode::Offer},
        // A document without the member (a fresh profile) means the default the settings show: on.
        {"floating", "{}", "{}", true, DeliveryMode::Copy},
        {"floating", R"({"insert":{}})", "{}", true, DeliveryMode::Copy},
        {"app", "{}", "{}", true, DeliveryMode::Offer},
    };
    for (const Row& row : rows) {
        // Both sides are compared as integers so that a failure prints plain numbers, and the
        // streamed row tells which combination they belong to.
        EXPECT_EQ(static_cast<int>(choose_delivery_mode(RunOrigin::parse(row.origin), Json::parse(row.settings),
                                                        run_request_from_json(Json::parse(row.request)), row.current)),
                  static_cast<int>(row.mode))
            << row.origin << " " << row.settings << " " << row.request;
    }
}

TEST(DeliveryState, AnUnstatedClipboardFollowsTheSetting) {
    // The fourth member says whether the clipboard was used and the last argument is the setting.
    // Left unstated, a dispatched text is "copied" with the setting on and "sent" with it off.
    EXPECT_EQ(delivery_state_of({insertion::insert_result_of("dispatched"), {}, {}, std::nullopt}, true), "copied");
    EXPECT_EQ(delivery_state_of({insertion::insert_result_of("dispatched"), {}, {}, std::nullopt}, false), "sent");
    // A stated false beats the setting: the same dispatched result is "sent" although the setting
    // is on.
    EXPECT_EQ(delivery_state_of({insertion::insert_result_of("dispatched"), {}, {}, false}, true), "sent");
    // Here the result itself names the clipboard, so the state is "copied" even with the setting
    // off.
    EXPECT_EQ(delivery_state_of({insertion::insert_result_of("clipboard_only"), {}, {}, {}}, false), "copied");
    // A result name that isn't known must not pass for a success, so it ends as "notInserted".
    EXPECT_EQ(delivery_state_of({insertion::insert_result_of("no such result"), {}, {}, {}}, false), "notInserted");
}

TEST(FinishInsert, WritesTheOutcomeOnlyIntoTheRunThatShowsTheDictation) {
    TestHost host;
    show_run(host, 3, "d1", "shortcut");
    // The flow shows "d1", so an outcome for "other" has nowhere to go. That counts as success,
    // not as an error, because a run may be replaced while its insertion is still under way.
    ASSERT_TRUE(finish_insert_dictation(host, Json::object(), "other",
                                        {insertion::insert_result_of("inserted"), {}, {}, {}}, 1000)
                    .ok());
    EXPECT_TRUE(host.named("dictation:state").empty()) << "another dictation publishes nothing";

    // The clipboard member is false, so "dispatched" must give "sent". The time 1234 is passed in
    // rather than read from a clock, which lets the test compare it exactly.
    ASSERT_TRUE(finish_insert_dictation(host, Json::object(), "d1",
                                        {insertion::insert_result_of("dispatched"), std::string("uncertain"),
                                         std::string("gedit"), false},
                                        1234)
                    .ok());
    const Json state = host.last_state();
    EXPECT_EQ(state["insertedAt"], 1234);
    // The whole object is compared, so the detail "uncertain" and the application name must not
    // appear in the published delivery.
    EXPECT_EQ(state["delivery"], (Json{{"id", "d1"}, {"state", "sent"}}));

    // The time differs from the first call's, so an insertedAt overwritten by the failure would
    // show as 2000.
    ASSERT_TRUE(
        finish_insert_dictation(host, Json::object(), "d1", {insertion::insert_result_of("failed"), {}, {}, {}}, 2000)
            .ok());
    EXPECT_EQ(host.last_state()["delivery"]["state"], "notInserted");
    EXPECT_EQ(host.last_state()["insertedAt"], 1234) << "a failed insertion keeps the earlier time";
}

// Services wired to a test host for a dictation that has both a cloud upgrade and a preferred run,
// the conditions for an offer. The callbacks read the fixture's members when they are called, so a
// test can change dictation or appearance after SetUp.
struct LateOffer : ::testing::Test {
    TestHost host;
    LoadedDictation dictation;
    Result<Json> appearance = Json{{"enabled", true}};
    ResultQueueServices services;

    void SetUp() override {
        dictation.text = "Hallo Welt.";
        dictation.cloud_upgrade = true;
        dictation.preferred_run_id = "run-cloud";
        services.host = &host;
        services.clock = &host.clock.monotonic();
        services.wall = &host.clock;
        // Ignores the requested id and hands out a copy of the fixture's dictation as it is at
        // that moment.
        services.load_dictation = [this](std::string_view) {
            return Result<std::optional<LoadedDictation>>(std::optional<LoadedDictation>(dictation));
        };
        services.pill_appearance = [this] { return appearance; };
        // The deadline goes to the host, so the expiry work runs when the test advances the host's
        // time and no test has to sleep.
        services.run_at = [this](MonoTime deadline, std::function<void()> work) { host.run_at(deadline, std::move(work)); };
    }
};

TEST_F(LateOffer, ADifferentCloudTextIsOfferedInThePillFor15Seconds) {
    show_run(host, 4, "d1", "shortcut");
    // Read before the call. The exact comparison with expiresAt below holds because the test clock
    // stands still until it is advanced.
    const std::int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(host.clock.now().time_since_epoch()).count();
    ASSERT_TRUE(apply_late_cloud_result(services, "d1", 4, "Hallo schöne Welt").ok());
    Json offer = current_state(host)["deliveryOffer"];
    ASSERT_TRUE(offer.is_object()) << current_state(host).dump();
    EXPECT_EQ(offer["text"], "Hallo schöne Welt");
    // The id comes from the dictation's preferred_run_id, not from the run number 4 given in the
    // call.
    EXPECT_EQ(offer["runId"], "run-cloud");
    EXPECT_EQ(offer["scope"], "pill");
    EXPECT_EQ(offer["expiresAt"], now_ms + 15000);
    EXPECT_EQ(host.pill_shows, 1);
    EXPECT_FALSE(host.named("dictation:state").empty());

    // A second, different text is accepted without an error but changes nothing: the first offer
    // stays until it ends.
    ASSERT_TRUE(apply_late_cloud_result(services, "d1", 4, "Noch ein Text").ok());
    EXPECT_EQ(current_state(host)["deliveryOffer"]["text"], "Hallo schöne Welt") << "one open offer a dictation";

    // The two steps enclose the limit: after 14999 ms the offer must still be there, and one more
    // millisecond makes the full 15000 and removes it.
    host.advance(14999ms);
    EXPECT_TRUE(current_state(host)["deliveryOffer"].is_object());
    host.advance(1ms);
    EXPECT_TRUE(current_state(host)["deliveryOffer"].is_null()) << "the offer ends when it expires";
    // An open offer is held both in the state and in open_offers, and expiry has to clear both.
    // The lock is taken after the last current_state call, since that function locks the flow
    // itself.
    auto guard = lock_flow(host.flow);
    EXPECT_FALSE((*guard)->open_offers.contains("d1"));
}

// One condition is broken at a time and put back before the next, so each null offer has a single
// cause. Every refusal still returns success.
TEST_F(LateOffer, NothingIsOfferedWhenTheTextsAgreeOrThereIsNoUpgrade) {
    show_run(host, 4, "d1", "shortcut");
    // Compared with the stored "Hallo Welt." this differs in case, in the doubled space and in the
    // missing full stop, and none of these counts as a different text.
    ASSERT_TRUE(apply_late_cloud_result(services, "d1", 4, "hallo  welt").ok());
    EXPECT_TRUE(current_state(host)["deliveryOffer"].is_null()) << "the same words in another case and without the full stop";
    dictation.cloud_upgrade = false;
    ASSERT_TRUE(apply_late_cloud_result(services, "d1", 4, "ganz anders").ok());
    EXPECT_TRUE(current_state(host)["deliveryOffer"].is_null());
    // The upgrade has to be restored first, or the missing preferred run would not be what stops
    // the offer.
    dictation.cloud_upgrade = true;
    dictation.preferred_run_id.reset();
    ASSERT_TRUE(apply_late_cloud_result(services, "d1", 4, "ganz anders").ok());
    EXPECT_TRUE(current_state(host)["deliveryOffer"].is_null()) << "no preferred run";
    dictation.preferred_run_id = "run-cloud";
    // The flow still shows run 4, so a result for run 5 must not reach it although the dictation
    // id matches.
    ASSERT_TRUE(apply_late_cloud_result(services, "d1", 5, "ganz anders").ok());
    EXPECT_TRUE(current_state(host)["deliveryOffer"].is_null()) << "a run that is no longer current";
    // Covers all four calls above: none of them may bring up the pill.
    EXPECT_EQ(host.pill_shows, 0);
}

// Two separate reasons lead to the scope "app": the run's origin, and a disabled pill for a run
// that began with the shortcut.
TEST_F(LateOffer, InTheApplicationWindowTheOfferStaysThere) {
    show_run(host, 4, "d1", "app");
    ASSERT_TRUE(apply_late_cloud_result(services, "d1", 4, "ganz anders").ok());
    EXPECT_EQ(current_state(host)["deliveryOffer"]["scope"], "app");
    EXPECT_EQ(host.pill_shows, 0);

    // A fresh host is needed because the first one still holds an open offer for "d1", which would
    // keep a second from being made. The services hold plain pointers, so both clocks must move
    // along with the host.
    TestHost second;
    services.host = &second;
    services.clock = &second.clock.monotonic();
    services.wall = &second.clock;
    appearance = Json{{"enabled", false}};
    show_run(second, 2, "d1", "shortcut");
    ASSERT_TRUE(apply_late_cloud_result(services, "d1", 2, "ganz anders").ok());
    EXPECT_EQ(current_state(second)["deliveryOffer"]["scope"], "app") << "a disabled pill sends the offer to the window";
}

// A run that recorded while the user picked a text action, finished by the result queue; the
// job is played by the test through the run's completion signal.
struct QueuedActionRun {
    // The account as the run's test sets it.
    struct Account final : AccountAccess {
        // Keeps a reference and reads the test's members on every call, so a case can change
        // epoch, online or presence after construction. The account belongs to the same object it
        // refers to.
        explicit Account(QueuedActionRun& t) : t(t) {}
        std::uint64_t account_epoch() const override { return t.host.epoch.load(); }
        bool online() const override { return t.online; }
        credentials::SessionPresence session_presence() const override { return t.presence; }
        QueuedActionRun& t;
    };

    // Declared first and so destroyed last, after the host, the services and the callbacks that
    // tasks on it use.
    runtime::Runtime rt{orvi::testing::small_runtime()};
    TestHost host;
    LoadedDictation dictation;
    ResultQueueServices services;
    RunResult result;
    // Guards requests and deadlines, which the service callbacks append to. The tests read both
    // lists after finish() has returned.
    std::mutex mutex;
    std::vector<Json> requests;
    std::vector<MonoTime> deadlines;
    bool timer_fires = false;  // the clock reaches every deadline at once
    int deliveries = 0;
    bool online = true;
    // Unknown doesn't stop a job: the tests that keep this default do start one. Of the presence
    // values, the test of missing cloud conditions uses Absent to prevent it.
    credentials::SessionPresence presence = credentials::SessionPresence::Unknown;
    std::function<void(TestHost&)> job;  // the job's report, played when it is started

    QueuedActionRun() {
        dictation.text = "hallo welt";
        dictation.text_original = "hallo welt";
        dictation.recognition_source = "cloud";
        dictation.record = Json{{"id", "d1"}, {"language", "de"}};
        services.host = &host;
        services.clock = &host.clock.monotonic();
        services.wall = &host.clock;
        services.account = std::make_shared<Account>(*this);
        services.load_dictation = [this](std::string_view) {
            return Result<std::optional<LoadedDictation>>(std::optional<LoadedDictation>(dictation));
        };
        // Only counts the delivery. A coroutine lambda reaches its captures through the closure,
        // which lives in services, so services must outlive the task; finish() blocks until the
        // run is done.
        services.deliver_run = [this](std::uint64_t, std::uint64_t, bool) -> runtime::Task<Result<bool>> {
            ++deliveries;
            co_return true;
        };
        // Numbers the job and records its owner in one step, inside the caller's edit of the flow.
        // The counter is raised before use, so the first job on a fresh host has generation 1, the
        // number expected in the requests.
        services.register_action_job = [](FlowInner& inner, const std::string& id, const std::string& action,
                                          std::uint64_t run, std::uint64_t epoch) {
            const std::uint64_t generation = ++inner.action_generation;
            inner.delivery_owners[id] = Json{{"actionId", action}, {"run", run}, {"generation", generation}, {"accountEpoch", epoch}};
            return generation;
        };
        services.request_text_action = [this](Json request) -> Status {
            {
                // The lock covers only the list and is released before the job plays. The job then
                // runs inside this call, so its report arrives before the request has returned,
                // and the run must already have set its pending action by then.
                std::lock_guard lock(mutex);
                requests.push_back(request);
            }
            if (job) job(host);
            return {};
        };
        // Records each deadline. Without timer_fires the work is dropped and the wait can end only
        // through the job's signal; with it the work runs at once, after the lock is released.
        services.run_at = [this](MonoTime deadline, std::function<void()> work) {
            {
                std::lock_guard lock(mutex);
                deadlines.push_back(deadline);
            }
            if (timer_fires) work();
        };
        result.dictation_id = "d1";
        // Matches the run set on the host below. The run epoch of 1 is what the "account changed"
        // case contradicts by moving the host to 2.
        result.run = 3;
        result.run_epoch = 1;
        result.language = "de";
        result.request = RunRequest{};
        result.settings = Json::object();
        // The prefix matters: the "local result" case replaces this id with a "local:" one and
        // then no job starts.
        result.response.recipe_id = "cloud:fast";
        host.edit([](FlowInner& inner) {
            inner.current.run = 3;
            inner.current.origin = Origin::Shortcut;
            inner.current.state["dictationId"] = "d1";
            inner.current.state["phase"] = "working";
            inner.current.queued_action = QueuedAction{"formal", std::string("bitte förmlich")};
        });
    }

    // Drives the whole step to its end on the calling thread, including the wait for the action,
    // so the checks after it see the final state.
    Result<std::uint64_t> finish() { return rt.block_on(process_run_result(services, result)); }
    Json state() { return current_state(host); }
};

// The job's end report as the runner makes it: its record removed, the waiting run told
// whether the result was applied.
void report(TestHost& host, bool applied) {
    // Everything happens in one edit. The exchange takes the pending action out and leaves it
    // empty before the signal is sent, so the waiting run never finds a finished job still
    // pending.
    host.edit([applied](FlowInner& inner) {
        inner.delivery_owners.erase("d1");
        auto pending = std::exchange(inner.current.pending_action, std::nullopt);
        ASSERT_TRUE(pending && pending->sender);
        ASSERT_TRUE(pending->sender->send(applied).ok());
    });
}

TEST(QueuedActionRun, AConfirmedActionIsDeliveredAtOnceWithoutANotice) {
    QueuedActionRun t;
    t.job = [](TestHost& h) { report(h, true); };
    ASSERT_TRUE(t.finish().ok());
    ASSERT_EQ(t.requests.size(), 1u);
    // The whole request is compared. ownerRun is the run that waits, and actionGeneration is the
    // number given out by register_action_job.
    EXPECT_EQ(t.requests[0], (Json{{"kind", "runAction"}, {"actionId", "formal"}, {"prompt", "bitte förmlich"},
                                   {"dictationId", "d1"}, {"scope", "app"}, {"ownerRun", 3}, {"actionGeneration", 1}}));
    ASSERT_EQ(t.deadlines.size(), 1u);
    // The clock was never advanced, so the time now is still the time at which the wait began.
    EXPECT_EQ(t.deadlines[0], t.host.clock.mono_now() + 45000ms) << "the wait is bounded by exactly 45 s";
    EXPECT_EQ(t.deliveries, 1);
    EXPECT_NE(t.state()["notice"], "original_used") << t.state().dump();
    auto guard = lock_flow(t.host.flow);
    EXPECT_FALSE((*guard)->current.queued_action) << "the queued action was taken";
    EXPECT_EQ((*guard)->current.auto_close_ms, 4500u);
}

TEST(QueuedActionRun, AQueuedUndoStartsAnUndoJob) {
    QueuedActionRun t;
    // Replaces the "formal" action of the constructor. The third member marks an undo, and there
    // is no prompt to pass on.
    t.host.edit([](FlowInner& inner) { inner.current.queued_action = QueuedAction{"undo", std::nullopt, true}; });
    t.job = [](TestHost& h) { report(h, true); };
    ASSERT_TRUE(t.finish().ok());
    ASSERT_EQ(t.requests.size(), 1u);
    EXPECT_EQ(t.requests[0]["kind"], "undoAction");
    // The word "undo" from the queued action must not be passed on as an action id; the kind alone
    // says what to do.
    EXPECT_TRUE(t.requests[0]["actionId"].is_null());
    EXPECT_TRUE(t.requests[0]["prompt"].is_null());
}

// Three ways for the wait to end without a confirmation, all with the same result: the notice, one
// delivery of the recognised text, and no job record left.
TEST(QueuedActionRun, AnActionThatDoesNotConfirmLeavesTheOriginalText) {
    struct Case {
        const char* name;
        std::function<void(TestHost&)> job;
        bool timer;
    };
    const Case cases[] = {
        {"reported false", [](TestHost& h) { report(h, false); }, false},
        {"ended without a report",
         [](TestHost& h) { h.edit([](FlowInner& inner) { inner.current.pending_action->sender.reset(); }); }, false},
        {"no report in 45 s", nullptr, true},
    };
    for (const Case& c : cases) {
        QueuedActionRun t;
        t.job = c.job;
        t.timer_fires = c.timer;
        ASSERT_TRUE(t.finish().ok()) << c.name;
        EXPECT_EQ(t.state()["notice"], "original_used") << c.name;
        EXPECT_EQ(t.state()["retryAction"], "none") << c.name;
        EXPECT_EQ(t.deliveries, 1) << c.name << ": the recognised text is still delivered";
        auto guard = lock_flow(t.host.flow);
        EXPECT_FALSE((*guard)->delivery_owners.contains("d1")) << c.name << ": the job's record is given up";
        EXPECT_FALSE((*guard)->current.pending_action) << c.name;
    }
}

// Both the report and the timer have acted by the time the wait is judged. The confirmed result
// must count, and the text is delivered once.
TEST(QueuedActionRun, AReportThatComesWithTheDeadlineWins) {
    QueuedActionRun t;
    t.job = [](TestHost& h) { report(h, true); };
    t.timer_fires = true;
    ASSERT_TRUE(t.finish().ok());
    EXPECT_NE(t.state()["notice"], "original_used");
    EXPECT_EQ(t.deliveries, 1);
}

// Each case takes away one condition for a job. A local result and a missing connection give
// "action_offline", the other four "original_used".
TEST(QueuedActionRun, WithoutTheCloudNoJobStarts) {
    struct Case {
        const char* name;
        std::function<void(QueuedActionRun&)> arrange;
        const char* notice;
    };
    const Case cases[] = {
        {"local result", [](QueuedActionRun& t) { t.result.response.recipe_id = "local:whisper-tiny"; },
         "action_offline"},
        {"offline", [](QueuedActionRun& t) { t.online = false; }, "action_offline"},
        {"account changed", [](QueuedActionRun& t) { t.host.epoch = 2; }, "original_used"},
        {"cloud blocked",
         [](QueuedActionRun& t) { t.host.edit([](FlowInner& i) { (void)remember_service_failure(i, "no_credits"); }); },
         "original_used"},
        {"service down",
         [](QueuedActionRun& t) { t.host.edit([](FlowInner& i) { (void)remember_service_failure(i, "internal"); }); },
         "original_used"},
        {"no session", [](QueuedActionRun& t) { t.presence = credentials::SessionPresence::Absent; }, "original_used"},
    };
    for (const Case& c : cases) {
        QueuedActionRun t;
        c.arrange(t);
        ASSERT_TRUE(t.finish().ok()) << c.name;
        EXPECT_TRUE(t.requests.empty()) << c.name;
        EXPECT_TRUE(t.deadlines.empty()) << c.name << ": no wait";
        EXPECT_EQ(t.state()["notice"], c.notice) << c.name;
    }
}

TEST(QueuedActionRun, ARunDroppedDuringTheWaitEndsQuietly) {
    QueuedActionRun t;
    t.job = [](TestHost& h) {
        report(h, true);
        // The action was confirmed, but run 9 has taken the place of run 3 before the waiting run
        // goes on. It must then deliver nothing, yet still return its own number without an error.
        h.edit([](FlowInner& inner) { inner.current.run = 9; });
    };
    auto finished = t.finish();
    ASSERT_TRUE(finished.ok());
    EXPECT_EQ(*finished, 3u);
    EXPECT_EQ(t.deliveries, 0);
}

// The cloud-only run that replaces an earlier result with the cloud's text.
struct CloudOnlyRun : QueuedActionRun {
    std::vector<CloudReplacement> replacements;
    // A Result, so that a test can set either an insertion that failed or a task that broke off.
    // The two are treated differently.
    Result<DeliveryOutcome> outcome =
        DeliveryOutcome{insertion::InsertResult::Inserted, {}, std::string("gedit"), false};

    // The base constructor has already queued an action, which must go, or the run would wait for
    // a text action too. The text set here is the earlier result that the cloud's text replaces.
    CloudOnlyRun() {
        host.edit([](FlowInner& inner) {
            inner.current.queued_action.reset();
            inner.current.state["text"] = "hallo welt";
        });
        result.request = run_request_from_json(Json{{"cloudOnly", true}});
        services.replace_with_cloud_text = [this](CloudReplacement job) -> runtime::Task<Result<DeliveryOutcome>> {
            replacements.push_back(job);
            // The outcome is read when the task runs, so a test may change it after construction.
            co_return outcome;
        };
    }
};

TEST(CloudOnlyRun, TheCloudTextReplacesTheEarlierOne) {
    CloudOnlyRun t;
    ASSERT_TRUE(t.finish().ok());
    ASSERT_EQ(t.replacements.size(), 1u);
    EXPECT_EQ(t.replacements[0].text, "hallo welt");
    EXPECT_EQ(t.replacements[0].language, "de");
    // The replacement is numbered like a text action: on a fresh host the first one has generation
    // 1.
    EXPECT_EQ(t.replacements[0].generation, 1u);
    EXPECT_EQ(t.deliveries, 0) << "the replacement is the delivery";
    EXPECT_EQ(t.state()["delivery"]["state"], "inserted");
    auto guard = lock_flow(t.host.flow);
    EXPECT_FALSE((*guard)->delivery_owners.contains("d1")) << "the replacement's record ends with it";
}

TEST(CloudOnlyRun, AFailedReplacementIsNotedAndTheStepStillEnds) {
    CloudOnlyRun t;
    // The insertion ran and reported a failure. That is a valid outcome, so finish() succeeds and
    // the failure shows only as a notice and a delivery state.
    t.outcome = DeliveryOutcome{insertion::InsertResult::Failed, std::string("target_unavailable"), {}, {}};
    ASSERT_TRUE(t.finish().ok());
    EXPECT_EQ(t.state()["notice"], "insert_failed");
    EXPECT_EQ(t.state()["delivery"], (Json{{"id", "d1"}, {"state", "notInserted"}}));
    EXPECT_EQ(t.state()["retryAction"], "none");
    auto guard = lock_flow(t.host.flow);
    EXPECT_EQ((*guard)->current.auto_close_ms, 4500u);
}

TEST(CloudOnlyRun, ALocalResultOrAFailedTaskDeliversNothing) {
    {
        CloudOnlyRun t;
        // The recipe id still says "cloud:fast", so it is the loaded dictation's source that
        // decides here.
        t.dictation.recognition_source = "local";
        ASSERT_TRUE(t.finish().ok());
        EXPECT_TRUE(t.replacements.empty());
        EXPECT_EQ(t.deliveries, 0);
    }
    CloudOnlyRun t;
    // Here the task itself failed and there is no outcome to write down, so the error is returned
    // unchanged from the step.
    t.outcome = fail("task failed: gone");
    EXPECT_EQ(t.finish().error(), "task failed: gone");
}

}  // namespace
}  // namespace orvi::dictation_flow
