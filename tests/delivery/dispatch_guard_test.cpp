// The guard of a delivery's input: it sends only while the run still shows its insertion and the
// account is unchanged, and it waits for neither the flow lock nor the account-session lock.
// The guard of a replacement's input: it refuses while an account operation holds the session
// or after the account changed.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "credentials/credential_store.hpp"
#include "delivery/detail/dictation_insert.hpp"
#include "delivery/detail/inserter.hpp"
#include "dictation_flow/flow_host.hpp"
#include "insertion/detail/target.hpp"
#include "platform/detail/credential_vault.hpp"

namespace orvi::delivery {
namespace {

enum class Holder { Nobody, FlowLock, SessionLock };

struct GuardCase {
    const char* name;
    std::string current_retry = "inserting";
    // The guard's run is parked (run 1) behind the current run 2 instead of being current.
    bool parked = false;
    bool only_current = false;
    std::uint64_t epoch_shift = 0;  // the account changed this often since the delivery began
    Holder holder = Holder::Nobody;
    bool sends = false;
};

TEST(DeliveryDispatchGuard, SendsOnlyForTheRunStillInsertingUnderAnUnchangedAccount) {
    const std::vector<GuardCase> cases = {
        {.name = "current run inserting", .sends = true},
        {.name = "parked run inserting", .parked = true, .sends = true},
        {.name = "parked run when only the current qualifies", .parked = true, .only_current = true},
        {.name = "the run no longer inserts", .current_retry = "insert"},
        {.name = "the account changed", .epoch_shift = 1},
        {.name = "another holder has the flow lock", .holder = Holder::FlowLock},
        {.name = "an account operation holds the session", .holder = Holder::SessionLock},
    };
    for (const GuardCase& c : cases) {
        SCOPED_TRACE(c.name);
        dictation_flow::testing::TestHost host;
        platform::SimulatedCredentialVault vault;
        auto credentials = std::make_shared<credentials::CredentialStore>(vault);
        host.edit([&](dictation_flow::FlowInner& inner) {
            Json state = {{"phase", "ready"}, {"dictationId", "d1"}, {"retryAction", c.current_retry}};
            if (c.parked) {
                dictation_flow::ParkedRun parked;
                parked.run = 1;
                parked.state = state;
                inner.parked.push_back(std::move(parked));
                inner.current.run = 2;
                inner.current.state = {{"phase", "recording"}, {"dictationId", "d2"}};
            } else {
                inner.current.run = 1;
                inner.current.state = state;
            }
        });
        const std::uint64_t epoch = credentials->account_epoch();
        for (std::uint64_t i = 0; i < c.epoch_shift; ++i) credentials->raise_account_epoch();
        const auto guard = delivery_dispatch_guard(std::shared_ptr<FlowHost>(std::shared_ptr<void>(), &host),
                                                   credentials, 1, epoch, c.only_current);

        // The holder keeps its lock on a thread of its own until the guard has answered.
        std::promise<void> holding, answered;
        std::thread holder;
        if (c.holder != Holder::Nobody) {
            holder = std::thread([&] {
                if (c.holder == Holder::FlowLock) {
                    auto held = host.flow.inner.lock();
                    holding.set_value();
                    answered.get_future().wait();
                } else {
                    auto held = credentials->lock_session();
                    holding.set_value();
                    answered.get_future().wait();
                }
            });
            holding.get_future().wait();
        }
        int sent = 0;
        const Status answer = guard([&]() -> Status {
            ++sent;
            // The input goes out under both locks (asked from another thread: this one holds them).
            auto free_elsewhere = [&] {
                return std::async(std::launch::async,
                                  [&] { return host.flow.inner.try_lock().ok() || credentials->try_lock_session().ok(); })
                    .get();
            };
            EXPECT_FALSE(free_elsewhere());
            return {};
        });
        if (holder.joinable()) {
            answered.set_value();
            holder.join();
        }
        EXPECT_EQ(sent, c.sends ? 1 : 0);
        if (c.sends) {
            EXPECT_TRUE(answer.ok()) << answer.error();
        } else {
            EXPECT_EQ(answer.error(), insertion::kOwnerChangedText);
        }
    }
}

// The dispatch's own failure comes back as it is.
TEST(DeliveryDispatchGuard, PassesTheDispatchsFailureOn) {
    dictation_flow::testing::TestHost host;
    host.edit([](dictation_flow::FlowInner& inner) {
        inner.current.run = 3;
        inner.current.state = {{"retryAction", "inserting"}};
    });
    const auto guard =
        delivery_dispatch_guard(std::shared_ptr<FlowHost>(std::shared_ptr<void>(), &host), nullptr, 3, 0, true);
    const Status answer = guard([]() -> Status { return fail("The target window lost focus before input dispatch."); });
    EXPECT_EQ(answer.error(), "The target window lost focus before input dispatch.");
}

TEST(AccountDispatchGuard, RefusesWhileTheSessionIsHeldOrTheAccountChanged) {
    platform::SimulatedCredentialVault vault;
    auto credentials = std::make_shared<credentials::CredentialStore>(vault);
    int sent = 0;
    auto send = [&sent]() -> Status {
        ++sent;
        return {};
    };
    const auto guard = account_dispatch_guard(credentials, credentials->account_epoch());
    {
        auto held = credentials->lock_session();
        const Status busy = guard(send);
        EXPECT_EQ(busy.ok() ? "sent" : busy.error(), "auth_session_busy");
    }
    const Status stale = account_dispatch_guard(credentials, credentials->account_epoch() + 1)(send);
    EXPECT_EQ(stale.ok() ? "sent" : stale.error(), "unauthorized");
    EXPECT_EQ(sent, 0) << "nothing goes out while refused";
    EXPECT_TRUE(guard(send).ok());
    EXPECT_EQ(sent, 1) << "once free, the input goes out";
}

}  // namespace
}  // namespace orvi::delivery
