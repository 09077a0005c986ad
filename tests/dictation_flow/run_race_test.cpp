// The recognition race over a virtual clock: each row scripts when the cloud and the local
// worker answer (the local times count from the worker's start, a held-back cloud's from its
// release), runs the race's decisions to their end and checks the end, its time, what was
// started, stopped, released or aborted, and the race's log records.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "dictation_flow/detail/run_race.hpp"
#include "platform/detail/random.hpp"

namespace orvi::dictation_flow {
namespace {

// The largest value stands for an answer that does not come: std::min over the candidate times
// passes it over, and a minimum equal to it tells the loop that nothing is left to wait for.
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

// The times have different bases. prepared_at and local_at are added to the moment local work
// starts. cloud_at is a time on the clock itself, except for a successful cloud on a forced route,
// where it is added to the release.
struct Script {
    std::int64_t cloud_at = kNever;
    SideAnswer cloud = SideAnswer::success();
    std::int64_t prepared_at = 0;  // kNever: the worker never reports its model prepared
    std::int64_t local_at = kNever;
    SideAnswer local = SideAnswer::success();
};

// What one simulated race did. An empty optional means that the action did not occur, and end_at
// stays -1 until an end is reached, so the default cannot be mistaken for an end at time 0.
struct Trace {
    RaceEnd end = RaceEnd::Waiting;
    std::int64_t end_at = -1;
    std::optional<std::int64_t> local_started;
    std::optional<std::int64_t> local_stopped;
    std::optional<std::int64_t> released;
    bool aborted = false;
    std::string cloud_code;
    std::vector<RaceLog> logs;
    bool stuck = false;

    // Gives the name of the first such record, a text like "race:local=ok cloud=failed". Without a
    // record it gives an empty string, which the rows use for "none".
    std::string race_record() const {
        for (const auto& log : logs) {
            if (log.message == "recognition_race") return log.name;
        }
        return "";
    }
    const RaceLog* log(const std::string& message) const {
        for (const auto& l : logs) {
            if (l.message == message) return &l;
        }
        return nullptr;
    }
};

// Plays the race as discrete events. Each pass moves the clock straight to the earliest moment the
// last step waits for, hands the race one event, and lets the returned step decide what is waited
// for next. No real time passes, so a limit of 45 s costs nothing.
Trace simulate(const RaceRoute& route, const Script& script, platform::RandomSource& random) {
    RunRace race(route);
    Trace trace;
    std::int64_t now = 0;
    bool cloud_seen = false, prepared_seen = false, local_seen = false;
    // Actions are stamped with the current virtual time, so now must be moved before the race is
    // called.
    auto apply = [&](const RaceStep& step) {
        for (RaceAction action : step.actions) {
            if (action == RaceAction::StartLocal) trace.local_started = now;
            if (action == RaceAction::StopLocal) trace.local_stopped = now;
            if (action == RaceAction::FireRelease) trace.released = now;
            if (action == RaceAction::AbortCloud) trace.aborted = true;
        }
        trace.logs.insert(trace.logs.end(), step.logs.begin(), step.logs.end());
        if (step.end != RaceEnd::Waiting) {
            trace.end = step.end;
            trace.end_at = now;
        }
        return step;
    };
    // Both tests are needed: without a base the event has no starting point, and adding to kNever
    // would overflow a signed integer, which is undefined.
    auto plus = [](std::optional<std::int64_t> base, std::int64_t offset) {
        if (!base || offset == kNever) return kNever;
        return *base + offset;
    };
    // An aborted or already delivered cloud does not answer again. On a forced route a success
    // counts from the release, so 800 after a release at 2500 gives 3300, and without a release it
    // does not come. A failure keeps its own time, so it can be due before the release.
    auto cloud_time = [&] {
        if (trace.aborted || cloud_seen) return kNever;
        return route.forced ? (script.cloud.ok ? plus(trace.released, script.cloud_at) : script.cloud_at) : script.cloud_at;
    };
    auto stopped = [&] { return trace.local_stopped.has_value(); };
    auto prepared_time = [&] { return prepared_seen || stopped() ? kNever : plus(trace.local_started, script.prepared_at); };
    auto local_time = [&] { return local_seen || stopped() ? kNever : plus(trace.local_started, script.local_at); };

    RaceStep step = apply(race.start(now));
    // The guard bounds a race that keeps setting deadlines without ending; running out of passes
    // is reported as stuck.
    for (int guard = 0; !race.over() && guard < 100; ++guard) {
        std::int64_t next = step.deadline_ms.value_or(kNever);
        if (step.wait_cloud) next = std::min(next, cloud_time());
        if (step.wait_local) next = std::min({next, prepared_time(), local_time()});
        if (next == kNever) {
            trace.stuck = true;
            break;
        }
        // An answer can have fallen due while its side was not awaited. It is then taken late and
        // the clock does not run backwards: with a cloud due at 0 and the clock at 2500, now stays
        // 2500.
        now = std::max(now, next);
        const bool cloud_due = step.wait_cloud && cloud_time() <= now;
        const bool local_due = step.wait_local && local_time() <= now;
        // The order at one moment matters: answers come before the preparation report, and that
        // before the deadline, so a cloud result at 3000 beats a head start ending at 3000. The
        // short circuit makes the random draw happen just when both answers are due.
        if (cloud_due && (!local_due || cloud_first(random))) {
            cloud_seen = true;
            trace.cloud_code = script.cloud.code;
            step = apply(race.on_cloud(now, script.cloud));
        } else if (local_due) {
            local_seen = true;
            step = apply(race.on_local(now, script.local));
        } else if (step.wait_local && prepared_time() <= now) {
            prepared_seen = true;
            step = apply(race.on_local_prepared(now));
        } else {
            step = apply(race.on_deadline(now));
        }
    }
    // Replaces the scripted code with the one the race settled on. They differ when the race
    // supplies a code itself: a silent cloud ends with "service_unreachable", which no script
    // contains.
    trace.cloud_code = race.cloud_code();
    trace.stuck = trace.stuck || !race.over();
    return trace;
}

// These limits explain many end times in the table: a local failure at 2000 plus the 15000 wait
// for the cloud gives 17000, and a preparation at 1000 plus the local limit of 30000 gives a stop
// at 31000.
RaceRoute route_with_model() {
    RaceRoute route;
    route.local_model = true;
    route.head_start_ms = 3000;
    route.local_limit_ms = 30000;
    route.cloud_after_local_failure_ms = 15000;
    return route;
}

// The order of the members is the order of the columns, so a new member belongs at the end. The
// trailing defaults let a row leave out what did not happen.
struct Row {
    const char* name;
    RaceRoute route;
    Script script;
    RaceEnd end;
    std::int64_t end_at;
    std::optional<std::int64_t> local_started;
    std::optional<std::int64_t> local_stopped;
    std::string race_record;  // empty: none
    std::string cloud_code = "";
    std::optional<std::int64_t> released = std::nullopt;
    bool aborted = false;
};

RaceRoute no_model() { return RaceRoute{}; }
// The rows pass five bare booleans, so their order carries the meaning: with(true, false, true,
// false, true) is an early local start with the ready mark set and the network up. online is
// copied into the callback because the parameter is gone when the race asks.
RaceRoute with(bool early, bool forced, bool mark, bool own_key, bool online) {
    RaceRoute route = route_with_model();
    route.early_local = early;
    route.forced = forced;
    route.model_ready_mark = mark;
    route.own_key = own_key;
    route.online = [online] { return online; };
    return route;
}
Script cloud_then_local(std::int64_t cloud_at, SideAnswer cloud, std::int64_t local_at, SideAnswer local,
                        std::int64_t prepared_at = 0) {
    return Script{cloud_at, std::move(cloud), prepared_at, local_at, std::move(local)};
}
SideAnswer ok() { return SideAnswer::success(); }
SideAnswer failed(const char* code) { return SideAnswer::failure(code); }

class RaceTable : public ::testing::TestWithParam<Row> {};

TEST_P(RaceTable, EndsAsTheTablesSay) {
    const Row& row = GetParam();
    platform::SeededRandom random(1);
    const Trace trace = simulate(row.route, row.script, random);
    ASSERT_FALSE(trace.stuck) << "the race waits for nothing that can come";
    EXPECT_EQ(static_cast<int>(trace.end), static_cast<int>(row.end));
    EXPECT_EQ(trace.end_at, row.end_at);
    EXPECT_EQ(trace.local_started, row.local_started);
    EXPECT_EQ(trace.local_stopped, row.local_stopped);
    EXPECT_EQ(trace.race_record(), row.race_record);
    EXPECT_EQ(trace.cloud_code, row.cloud_code);
    EXPECT_EQ(trace.released, row.released);
    EXPECT_EQ(trace.aborted, row.aborted);
}

// After the script come the end, its time, when local work started and stopped, the race record,
// the cloud code, the release and the abort. Expected times are clock times: a no_credits failure
// at 500 with the mark starts local work, which needs 1000 and ends the race at 1500. Limits add
// up likewise: without a preparation report local work stops at 45000, the cloud gets 15000 more,
// and the race ends at 60000.
const Row kRows[] = {
    // Cloud alone.
    {"NoModelCloudResult", no_model(), cloud_then_local(1500, ok(), kNever, ok()), RaceEnd::CloudResult, 1500, {}, {}, ""},
    {"NoModelCloudFailure", no_model(), cloud_then_local(900, failed("rate_limited"), kNever, ok()),
     RaceEnd::CloudAloneFailure, 900, {}, {}, "", "rate_limited"},
    // Head start.
    {"HeadStartCloudInTimeStartsNoLocal", with(false, false, false, false, true), cloud_then_local(2000, ok(), 10, ok()),
     RaceEnd::CloudResult, 2000, {}, {}, ""},
    {"HeadStartCloudAtTheDeadlineWins", with(false, false, false, false, true), cloud_then_local(3000, ok(), 10, ok()),
     RaceEnd::CloudResult, 3000, {}, {}, ""},
    {"HeadStartNoCreditsWithoutMarkEndsTheRun", with(false, false, false, false, true),
     cloud_then_local(500, failed("no_credits"), 10, ok()), RaceEnd::NoCredits, 500, {}, {}, "", "no_credits"},
    {"HeadStartNoCreditsWithMarkGoesLocal", with(false, false, true, false, true),
     cloud_then_local(500, failed("no_credits"), 1000, ok()), RaceEnd::LocalResult, 1500, 500, {},
     "race:local=ok cloud=failed", "no_credits"},
    {"HeadStartFailureThenLocalFailureIsTheCloudFailure", with(false, false, false, false, true),
     cloud_then_local(500, failed("rate_limited"), 700, failed("no_speech")), RaceEnd::CloudFailure, 1200, 500, {},
     "race:local=no_speech cloud=failed", "rate_limited"},
    {"HeadStartSilenceStartsLocalAndTheCloudStillWins", with(false, false, false, false, true),
     cloud_then_local(5000, ok(), 4000, ok()), RaceEnd::CloudResult, 5000, 3000, 5000, ""},
    // Race, cloud first.
    {"RaceNoCreditsFirstStopsLocal", with(true, false, false, false, true),
     cloud_then_local(800, failed("no_credits"), 5000, ok()), RaceEnd::NoCredits, 800, 0, 800, "", "no_credits"},
    {"RaceNoCreditsWithMarkWaitsForLocal", with(true, false, true, false, true),
     cloud_then_local(800, failed("no_credits"), 5000, ok()), RaceEnd::LocalResult, 5000, 0, {},
     "race:local=ok cloud=failed", "no_credits"},
    {"RaceCloudFailureWaitsForLocal", with(true, false, false, false, true),
     cloud_then_local(800, failed("rate_limited"), 5000, ok()), RaceEnd::LocalResult, 5000, 0, {},
     "race:local=ok cloud=failed", "rate_limited"},
    // Race, local first.
    {"LocalFirstHeldWhileTheCloudIsReachableCloudWins", with(true, false, false, false, true),
     cloud_then_local(6000, ok(), 2000, ok()), RaceEnd::CloudResult, 6000, 0, {}, ""},
    {"LocalFirstHeldCloudFailureLetsLocalThrough", with(true, false, false, false, true),
     cloud_then_local(6000, failed("rate_limited"), 2000, ok()), RaceEnd::LocalResult, 6000, 0, {},
     "race:local=ok cloud=failed", "rate_limited"},
    {"LocalFirstHeldCloudNoCreditsEndsTheRun", with(true, false, false, false, true),
     cloud_then_local(6000, failed("no_credits"), 2000, ok()), RaceEnd::NoCredits, 6000, 0, {}, "", "no_credits"},
    {"LocalFirstWithOwnKeyIsDeliveredAtOnce", with(true, false, false, true, true), cloud_then_local(6000, ok(), 2000, ok()),
     RaceEnd::LocalResult, 2000, 0, {}, "race:local=ok cloud=pending"},
    {"LocalFirstWithMarkIsDeliveredAtOnce", with(true, false, true, false, true), cloud_then_local(6000, ok(), 2000, ok()),
     RaceEnd::LocalResult, 2000, 0, {}, "race:local=ok cloud=pending"},
    {"LocalFirstOfflineIsDeliveredAtOnce", with(true, false, false, false, false), cloud_then_local(6000, ok(), 2000, ok()),
     RaceEnd::LocalResult, 2000, 0, {}, "race:local=ok cloud=pending"},
    {"LocalFailureThenCloudResult", with(true, false, false, false, true),
     cloud_then_local(9000, ok(), 2000, failed("engine_error")), RaceEnd::CloudResult, 9000, 0, {},
     "race:local=engine_error cloud=pending"},
    {"LocalFailureAndASilentCloudIsServiceUnreachable", with(true, false, false, false, true),
     cloud_then_local(kNever, ok(), 2000, failed("engine_error")), RaceEnd::CloudFailure, 17000, 0, {},
     "race:local=engine_error cloud=pending", "service_unreachable", std::nullopt, true},
    {"LocalFailureCancelledShowsAsCancelled", with(true, false, false, false, true),
     cloud_then_local(3000, failed("rate_limited"), 2000, failed("cancelled")), RaceEnd::CloudFailure, 3000, 0, {},
     "race:local=cancelled cloud=pending", "rate_limited"},
    {"LocalFailureWithABlankShowsAsFail", with(true, false, false, false, true),
     cloud_then_local(3000, ok(), 2000, failed("model broke")), RaceEnd::CloudResult, 3000, 0, {},
     "race:local=fail cloud=pending"},
    {"LocalFailureOf41BytesShowsAsFail", with(true, false, false, false, true),
     cloud_then_local(3000, ok(), 2000, failed("a_code_that_is_exactly_forty_one_bytes_xx")), RaceEnd::CloudResult, 3000,
     0, {}, "race:local=fail cloud=pending"},
    {"LocalFailureOf40BytesShowsItsCode", with(true, false, false, false, true),
     cloud_then_local(3000, ok(), 2000, failed("a_code_that_is_exactly_forty_bytes_xxxxx")), RaceEnd::CloudResult, 3000,
     0, {}, "race:local=a_code_that_is_exactly_forty_bytes_xxxxx cloud=pending"},
    // Forced local first: the cloud call waits for its release.
    {"ForcedLocalResultKeepsTheCloudHeld", with(false, true, false, false, true), cloud_then_local(500, ok(), 2500, ok()),
     RaceEnd::LocalResult, 2500, 0, {}, "race:local=ok cloud=pending"},
    {"ForcedLocalFailureReleasesTheCloud", with(false, true, false, false, true),
     cloud_then_local(800, ok(), 2500, failed("engine_error")), RaceEnd::CloudResult, 3300, 0, {},
     "race:local=engine_error cloud=pending", "", 2500},
    {"ForcedWithABlockedCloudFailsWithItsCode", with(false, true, true, false, true),
     cloud_then_local(0, failed("unauthorized"), 2500, failed("engine_error")), RaceEnd::CloudFailure, 2500, 0, {},
     "race:local=engine_error cloud=pending", "unauthorized", 2500},
    // The local side's own limits.
    {"NoPreparedSignalTimesOutAfter45s", with(true, false, false, false, true),
     cloud_then_local(kNever, ok(), kNever, ok(), kNever), RaceEnd::CloudFailure, 60000, 0, 45000,
     "race:local=local_timeout cloud=pending", "service_unreachable", std::nullopt, true},
    {"RecognitionLimitCountsFromPreparation", with(true, false, false, false, true),
     cloud_then_local(40000, ok(), kNever, ok(), 1000), RaceEnd::CloudResult, 40000, 0, 31000,
     "race:local=local_timeout cloud=pending"},
};

// The row's name becomes part of the test's name, so googletest needs it to be unique within the
// table and free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(Rows, RaceTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// A length that is missing, negative, fractional or text falls back to the limits of 30000 and
// 15000; the text "100000" is not read as a number. A usable length moves both limits: 100000
// gives 80000 and 40000, and 600000 gives 240000 and 45000.
TEST(RaceLimits, FollowTheAudioLength) {
    struct Case {
        Json audio_ms;
        std::uint64_t local_limit;
        std::uint64_t cloud_after;
    };
    const Case cases[] = {
        {Json(), 30000, 15000},          {Json(-5), 30000, 15000},       {Json(2.5), 30000, 15000},
        {Json(100000), 80000, 40000},    {Json(600000), 240000, 45000},  {Json("100000"), 30000, 15000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(local_recognition_limit_ms(c.audio_ms), c.local_limit) << c.audio_ms;
        EXPECT_EQ(cloud_wait_after_local_failure_ms(c.audio_ms), c.cloud_after) << c.audio_ms;
    }
}

TEST(RaceLogs, TimeoutsAndFailuresAreLoggedWithTheirLimits) {
    platform::SeededRandom random(3);
    RaceRoute zero = with(true, false, false, false, true);
    // The recognition limit counts from preparation, so with a limit of 0 and preparation at 1200
    // the worker is stopped at 1200. The record's name still says which limit ran out, though its
    // duration is the 45000 of the preparation limit.
    zero.local_limit_ms = 0;
    const Trace at_once = simulate(zero, cloud_then_local(kNever, ok(), kNever, ok(), 1200), random);
    const RaceLog* timed_out = at_once.log("local_recognition_timed_out");
    ASSERT_NE(timed_out, nullptr);
    EXPECT_EQ(timed_out->name, "local_recognition_limit");
    EXPECT_EQ(timed_out->duration_ms, 45000u) << "a zero limit logs the preparation limit";
    EXPECT_EQ(at_once.local_stopped, 1200);

    // Here preparation itself runs out, so the record's name differs while its message stays. The
    // timeout then counts as a local failure, and the silent cloud adds a record with its own
    // limit of 15000, not the clock time of 60000.
    const Trace unprepared = simulate(with(true, false, false, false, true),
                                      cloud_then_local(kNever, ok(), kNever, ok(), kNever), random);
    ASSERT_NE(unprepared.log("local_recognition_timed_out"), nullptr);
    EXPECT_EQ(unprepared.log("local_recognition_timed_out")->name, "local_preparation_limit");
    const RaceLog* failed_log = unprepared.log("local_recognition_failed");
    ASSERT_NE(failed_log, nullptr);
    EXPECT_EQ(failed_log->status, "local_timeout");
    EXPECT_EQ(failed_log->duration_ms, 45000u);
    const RaceLog* cloud_log = unprepared.log("cloud_wait_after_local_failure_timed_out");
    ASSERT_NE(cloud_log, nullptr);
    EXPECT_EQ(cloud_log->status, "service_unreachable");
    EXPECT_EQ(cloud_log->duration_ms, 15000u);

    // A cancelled worker gets no failure record, although the table shows that the race record
    // still names the cancellation.
    const Trace cancelled = simulate(with(true, false, false, false, true),
                                     cloud_then_local(3000, ok(), 100, failed("cancelled")), random);
    EXPECT_EQ(cancelled.log("local_recognition_failed"), nullptr);

    const Trace cloud_first_win = simulate(with(true, false, false, false, true), cloud_then_local(100, ok(), 3000, ok()), random);
    EXPECT_TRUE(cloud_first_win.logs.empty()) << "a cloud result first writes no race record";
}

TEST(RaceFairness, SidesThatAnswerTogetherAreTakenInARandomOrder) {
    // With an own key a local result is delivered at once, so the first side looked at decides.
    platform::SeededRandom random(11);
    int cloud_wins = 0, local_wins = 0;
    for (int i = 0; i < 64; ++i) {
        // One generator serves the 64 races; a fresh one with the same seed in each pass would
        // repeat the same draw and let one side win throughout. Both answers fall due at 2000, so
        // the draw decides the race.
        const Trace trace = simulate(with(true, false, false, true, true), cloud_then_local(2000, ok(), 2000, ok()), random);
        ASSERT_FALSE(trace.stuck);
        (trace.end == RaceEnd::CloudResult ? cloud_wins : local_wins) += 1;
    }
    EXPECT_GT(cloud_wins, 8);
    EXPECT_GT(local_wins, 8);
}

}  // namespace
}  // namespace orvi::dictation_flow
