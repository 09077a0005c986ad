/*
 * Checks the taskbar pin status query and the pin request against a fake manager, so no real
 * taskbar is involved. Both functions get their manager through a source function, which lets a
 * test swap in the fake or the system's own source. Requests also need a visible window and a
 * shell that runs work on the main thread. The last test replaces that shell with one that merely
 * queues its tasks, to reach the timeout path.
 */
#include "desktop/detail/taskbar.hpp"

#include <gtest/gtest.h>

#include "support/fake_shell.hpp"

namespace orvi::desktop {
namespace {

using namespace std::chrono_literals;

class FakeManager final : public TaskbarManager {
public:
    Result<bool> is_pinning_allowed() override { return allowed; }
    Result<bool> is_current_app_pinned() override { return pinned; }
    Result<PendingPin> request_pin_current_app() override {
        ++requests;
        // Copied at request time, so the pending answer neither follows later changes to
        // user_accepts nor refers back to the fake.
        bool answer = user_accepts;
        return PendingPin([answer]() -> Result<bool> { return answer; });
    }
    Result<bool> allowed = true;
    Result<bool> pinned = false;
    bool user_accepts = true;
    int requests = 0;
};

TaskbarManagerSource source_of(std::shared_ptr<FakeManager> manager) {
    // The source holds a share of the fake, and the test keeps its own pointer to change answers
    // between calls.
    return [manager]() -> Result<std::shared_ptr<TaskbarManager>> { return std::shared_ptr<TaskbarManager>(manager); };
}

TEST(TaskbarPinStatus, AnswersWhyPinningIsUnsupported) {
    auto manager = std::make_shared<FakeManager>();
    EXPECT_EQ(json::compact(query_taskbar_pin_status(source_of(manager)).to_json()),
              R"({"supported":true,"pinned":false,"reason":null})");
    manager->pinned = Result<bool>(fail("RPC failed"));
    EXPECT_EQ(query_taskbar_pin_status(source_of(manager)).reason,
              "Windows taskbar pin status could not be read: RPC failed");
    // The pinned query still fails from the step above, so this also shows that a pinning ban is
    // reported ahead of a read error.
    manager->allowed = false;
    EXPECT_EQ(query_taskbar_pin_status(source_of(manager)).reason, kPinningNotAllowedText);
    // The system source has no manager here, which yields an unsupported status with a reason
    // instead of an error.
    auto status = query_taskbar_pin_status(system_taskbar_manager);
    EXPECT_EQ(json::compact(status.to_json()),
              R"({"supported":false,"pinned":false,"reason":"Windows taskbar pinning is unavailable on this system."})");
}

class PinRequestTest : public ::testing::Test {
protected:
    PinRequestTest() {
        shell::WindowSpec spec;
        spec.label = "chat-1";
        spec.visible = true;
        // EXPECT is used because gtest's ASSERT macros return from the function, which does not
        // compile in a constructor.
        EXPECT_TRUE(shell.create_window(spec));
    }
    testing::FakeShell shell;
    std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>();
};

TEST_F(PinRequestTest, AnswersTheUsersDecision) {
    EXPECT_TRUE(request_taskbar_pin(shell, "chat-1", source_of(manager)).value());
    manager->user_accepts = false;
    // A user's refusal is a successful result holding false; errors are kept for requests that
    // could not be made.
    EXPECT_FALSE(request_taskbar_pin(shell, "chat-1", source_of(manager)).value());
    EXPECT_EQ(request_taskbar_pin(shell, "chat-1", system_taskbar_manager).error(), kTaskbarUnavailableText);
    manager->allowed = false;
    EXPECT_EQ(request_taskbar_pin(shell, "chat-1", source_of(manager)).error(), kPinningNotAllowedText);
}

TEST_F(PinRequestTest, AHiddenWindowIsRefusedBeforeAnythingIsScheduled) {
    ASSERT_TRUE(shell.hide_window("chat-1"));
    EXPECT_EQ(request_taskbar_pin(shell, "chat-1", source_of(manager)).error(), kPinWindowHiddenText);
    // The fake was not asked at all, so the user sees no prompt for a hidden window.
    EXPECT_EQ(manager->requests, 0);
}

// A main thread that runs posted tasks only when told to.
class BusyShell final : public testing::ForwardingShell {
public:
    explicit BusyShell(testing::FakeShell& inner) : ForwardingShell(inner) {}
    void post_to_main_thread(std::function<void()> task) override { queued.push_back(std::move(task)); }
    // Makes the request take the posting route rather than run its work directly on the calling
    // thread.
    bool on_main_thread() const override { return false; }
    int run() override { return 0; }
    void exit(int) override {}

    std::vector<std::function<void()>> queued;
};

TEST_F(PinRequestTest, ABusyMainThreadTimesOutAndItsLateAnswerIsDropped) {
    BusyShell busy(shell);
    // Nothing runs the queue, so the 50 ms limit passes and the caller gets the error text for a
    // request that did not start.
    EXPECT_EQ(request_taskbar_pin(busy, "chat-1", source_of(manager), 50ms).error(), kPinNotStartedText);
    ASSERT_EQ(busy.queued.size(), 1u);
    busy.queued[0]();  // the main thread gets to it at last: nothing listens, nothing breaks
    // The late task still asks the manager. The call that posted it has returned by then, so the
    // task must not depend on that call's stack.
    EXPECT_EQ(manager->requests, 1);
}

}  // namespace
}  // namespace orvi::desktop
