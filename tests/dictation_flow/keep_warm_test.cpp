// Token keep-warm: the wait after each lookup, the end with the recording, and the ends for a
// token without a lifetime or no token.
#include "dictation_flow/detail/keep_warm.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/small_runtime.hpp"

namespace orvi::dictation_flow {
namespace {

using namespace std::chrono_literals;

TEST(KeepWarm, TheNextLookupComesJustAfterTheCacheRenews) {
    for (const auto& [lifetime, delay] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {3600, 3571}, {31, 2}, {30, 31}, {20, 21}, {0, 1}}) {
        EXPECT_EQ(keep_warm_delay(lifetime).count(), delay) << lifetime;
    }
}

struct WarmRun {
    runtime::Runtime rt{orvi::testing::small_runtime()};
    std::vector<Result<account::RefreshOutcome>> tokens;
    int fetches = 0;
    std::chrono::milliseconds slept{0};
    std::chrono::milliseconds recording_for{0};
    int waits = 0;

    void run() {
        KeepWarmServices s;
        s.access_token = [this]() -> runtime::Task<Result<account::RefreshOutcome>> {
            const std::size_t at = std::min<std::size_t>(static_cast<std::size_t>(fetches), tokens.size() - 1);
            ++fetches;
            co_return tokens[at];
        };
        s.still_recording = [this] { return slept < recording_for; };
        // The flow changes when the recording ends: a wait across that moment ends with it.
        s.wait = [this](std::chrono::milliseconds ms) -> runtime::Task<std::chrono::milliseconds> {
            const auto waited = slept < recording_for && slept + ms > recording_for ? recording_for - slept : ms;
            slept += waited;
            ++waits;
            co_return waited;
        };
        auto done = rt.block_on(keep_access_token_warm(std::move(s)));
        ASSERT_TRUE(done.ok());
    }
};

account::RefreshOutcome token(std::optional<std::int64_t> lifetime) {
    return account::RefreshOutcome{true, false, std::string("t"), lifetime};
}

TEST(KeepWarm, LooksUpAgainWhileRecordingAndStopsWithIt) {
    WarmRun r;
    r.tokens = {token(60)};  // every 31 s
    r.recording_for = 70s;
    r.run();
    EXPECT_EQ(r.fetches, 3);  // at 0, 31 and 62 s; the recording ends during the third wait
    EXPECT_EQ(r.slept, 70s) << "the end of the recording ends the wait";
    EXPECT_EQ(r.waits, 3);
}

// The wait of the program: a change of the flow ends it early, a change just before it is not
// missed, and nothing listens once it is over.
TEST(KeepWarm, AFlowChangeEndsTheWait) {
    runtime::Runtime rt{orvi::testing::small_runtime()};
    State flow;
    std::atomic<std::chrono::steady_clock::rep> raised_at{0};
    auto raise_in = [&flow, &raised_at](std::chrono::milliseconds after) {
        return std::thread([&flow, &raised_at, after] {
            std::this_thread::sleep_for(after);
            auto guard = lock_flow(flow);
            raised_at = std::chrono::steady_clock::now().time_since_epoch().count();
            if (guard) flow.raise_change();
        });
    };
    std::thread changer = raise_in(50ms);
    const auto waited = rt.block_on(sleep_until_flow_change(flow, system_monotonic_clock(), 60s, [] { return true; }));
    const auto ended_at = std::chrono::steady_clock::now().time_since_epoch().count();
    changer.join();
    ASSERT_TRUE(waited.ok());
    // Ended by the change: not before it, and long before its own time.
    EXPECT_NE(raised_at.load(), 0);
    EXPECT_GE(ended_at, raised_at.load());
    EXPECT_LT(*waited, 30s);
    const auto idle = rt.block_on(sleep_until_flow_change(flow, system_monotonic_clock(), 20ms, [] { return true; }));
    ASSERT_TRUE(idle.ok());
    EXPECT_GE(*idle, 20ms) << "without a change the wait lasts its time";
    const auto gone = rt.block_on(sleep_until_flow_change(flow, system_monotonic_clock(), 60s, [] { return false; }));
    ASSERT_TRUE(gone.ok());
    EXPECT_EQ(*gone, 0ms);
}

TEST(KeepWarm, EndsWithoutALifetimeOrWithoutAToken) {
    for (Result<account::RefreshOutcome> first : {Result<account::RefreshOutcome>(token(std::nullopt)),
                                                  Result<account::RefreshOutcome>(account::RefreshOutcome{}),
                                                  Result<account::RefreshOutcome>(fail("keyring locked"))}) {
        WarmRun r;
        r.tokens = {first};
        r.recording_for = 1000s;
        r.run();
        EXPECT_EQ(r.fetches, 1);
        EXPECT_EQ(r.slept, 0ms);
    }
}

}  // namespace
}  // namespace orvi::dictation_flow
