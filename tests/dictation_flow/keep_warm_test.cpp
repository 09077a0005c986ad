// Token keep-warm: the wait after each lookup, the end with the recording, and the ends for a
// token without a lifetime or no token.
#include "dictation_flow/keep_warm.hpp"

#include <gtest/gtest.h>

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

    void run() {
        KeepWarmServices s;
        s.access_token = [this]() -> runtime::Task<Result<account::RefreshOutcome>> {
            const std::size_t at = std::min<std::size_t>(static_cast<std::size_t>(fetches), tokens.size() - 1);
            ++fetches;
            co_return tokens[at];
        };
        s.still_recording = [this] { return slept < recording_for; };
        s.sleep = [this](std::chrono::milliseconds ms) -> runtime::Task<void> {
            slept += ms;
            co_return;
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
    EXPECT_GE(r.slept, 70s);
    EXPECT_LT(r.slept, 70s + kKeepWarmCheck + 1ms);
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
