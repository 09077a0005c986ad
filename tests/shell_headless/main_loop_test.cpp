// The headless shell's main loop: posting, running with a time limit, the main-thread test
// and the exit code.
#include "support.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

namespace orvi::shell::test {
namespace {

using MainLoop = ShellFixture;

// Holds the main thread inside a task until released.
struct Blocker {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;

    void block() {
        std::unique_lock<std::mutex> lk(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lk, [&] { return released; });
    }
    void wait_entered() {
        std::unique_lock<std::mutex> lk(mutex);
        changed.wait(lk, [&] { return entered; });
    }
    // Waits until the task is entered or `gave_up` says it never will be.
    template <typename GaveUp>
    bool wait_entered_unless(GaveUp gave_up) {
        std::unique_lock<std::mutex> lk(mutex);
        while (!entered) {
            if (gave_up()) return false;
            changed.wait_for(lk, std::chrono::milliseconds(5));
        }
        return true;
    }
    void release() {
        std::lock_guard<std::mutex> lk(mutex);
        released = true;
        changed.notify_all();
    }
};

TEST_F(MainLoop, TasksRunInOrderOnTheMainThread) {
    std::vector<int> order;
    std::atomic<bool> all_on_main{true};
    for (int i = 0; i < 5; ++i)
        shell->post_to_main_thread([&, i] {
            if (!shell->on_main_thread()) all_on_main = false;
            order.push_back(i);
        });
    bool inline_ran = false;
    ASSERT_TRUE(shell->run_on_main_thread([&] {
        // Called on the main thread, it runs at once instead of waiting for itself.
        EXPECT_TRUE(shell->run_on_main_thread([&] { inline_ran = true; }, std::chrono::milliseconds(1)).ok());
    }, std::chrono::seconds(5)).ok());
    EXPECT_TRUE(inline_ran);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(all_on_main);
    EXPECT_FALSE(shell->on_main_thread());
}

TEST_F(MainLoop, ABusyMainThreadRunsOutTheLimitAndTheTaskIsWithdrawn) {
    Blocker blocker;
    shell->post_to_main_thread([&] { blocker.block(); });
    blocker.wait_entered();

    std::atomic<bool> late_ran{false};
    auto status = shell->run_on_main_thread([&] { late_ran = true; }, std::chrono::milliseconds(20));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "main thread did not run the task within 20 ms");

    blocker.release();
    // Once the loop is free again, it works, and the withdrawn task never ran.
    ASSERT_TRUE(shell->run_on_main_thread([] {}, std::chrono::seconds(5)).ok());
    EXPECT_FALSE(late_ran);
}

TEST_F(MainLoop, ATaskAlreadyRunningAtTheLimitIsWaitedFor) {
    // On a loaded machine the loop may not start the task within the short limit; it is then
    // withdrawn and the case is tried again.
    for (int attempt = 0; attempt < 50; ++attempt) {
        Blocker blocker;
        std::atomic<bool> finished{false};
        auto caller = std::async(std::launch::async, [&] {
            return shell->run_on_main_thread([&] {
                blocker.block();
                finished = true;
            }, std::chrono::milliseconds(10));
        });
        if (!blocker.wait_entered_unless(
                [&] { return caller.wait_for(std::chrono::seconds(0)) == std::future_status::ready; })) {
            EXPECT_EQ(caller.get().error(), "main thread did not run the task within 10 ms");
            continue;
        }
        // The limit passes while the task runs; the caller must not return before it ends.
        EXPECT_EQ(caller.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
        blocker.release();
        EXPECT_TRUE(caller.get().ok());
        EXPECT_TRUE(finished);
        return;
    }
    FAIL() << "the loop never started the task within its limit";
}

TEST_F(MainLoop, ExitEndsRunWithItsCodeAndLaterTasksAreRefused) {
    shell->post_to_main_thread([&] { shell->exit(42); });
    main_thread.join();
    EXPECT_EQ(exit_code, 42);
    auto status = shell->run_on_main_thread([] {}, std::chrono::seconds(5));
    EXPECT_FALSE(status.ok());  // answered at once: the loop is gone
}

TEST(MainLoopStart, MissingWebRootIsAnError) {
    CountingRandom random;
    HeadlessShell shell(HeadlessShellConfig{"/nonexistent/orvi-web", random});
    auto status = shell.start();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(shell.port(), 0);
}

TEST(MainLoopStart, FixedPortIsUsed) {
    TempTree tree;
    CountingRandom random;
    // Find a free port by binding an ephemeral one first.
    std::uint16_t port = 0;
    {
        HeadlessShell probe(HeadlessShellConfig{tree.web(), random});
        ASSERT_TRUE(probe.start().ok());
        port = probe.port();
    }
    HeadlessShell shell(HeadlessShellConfig{tree.web(), random, port});
    ASSERT_TRUE(shell.start().ok());
    EXPECT_EQ(shell.port(), port);
    EXPECT_EQ(shell.origin(), "http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(fetch(port, "/index.html").result_int(), 200u);
    HeadlessShell clash(HeadlessShellConfig{tree.web(), random, port});
    EXPECT_FALSE(clash.start().ok());
}

}  // namespace
}  // namespace orvi::shell::test

namespace orvi::shell::test {
namespace {

using WindowEvents = ShellFixture;

// Focus changes, destruction, close requests and drags reach the handler on the main thread.
TEST_F(WindowEvents, ReachTheHandlerOnTheMainThread) {
    std::mutex m;
    std::vector<std::string> seen;
    std::atomic<bool> off_main{false};
    shell->set_window_event_handler([&](const std::string& label, WindowEvent& event) {
        if (!shell->on_main_thread()) off_main = true;
        if (event.kind == WindowEvent::Kind::CloseRequested && label == "keep") event.prevent_close = true;
        std::lock_guard<std::mutex> lk(m);
        seen.push_back(label + ":" + std::to_string(static_cast<int>(event.kind)) + ":" +
                       std::to_string(event.paths.size()));
    });
    create("keep");
    create("gone");
    ASSERT_TRUE(shell->focus_window("keep").ok());
    ASSERT_TRUE(shell->focus_window("gone").ok());
    auto kept = shell->request_close("keep");
    ASSERT_TRUE(kept.ok());
    EXPECT_FALSE(*kept);
    EXPECT_TRUE(shell->window("keep").has_value());
    auto closed = shell->request_close("gone");
    ASSERT_TRUE(closed.ok());
    EXPECT_TRUE(*closed);
    EXPECT_FALSE(shell->window("gone").has_value());
    EXPECT_FALSE(shell->request_close("gone").ok());
    shell->drag_files("keep", WindowEvent::Kind::Drop, {"/a", "/b"});
    // Everything posted before this task has run once it runs.
    ASSERT_TRUE(shell->run_on_main_thread([] {}, std::chrono::seconds(5)).ok());
    using K = WindowEvent::Kind;
    auto word = [](const char* label, K kind, int paths = 0) {
        return std::string(label) + ":" + std::to_string(static_cast<int>(kind)) + ":" + std::to_string(paths);
    };
    std::lock_guard<std::mutex> lk(m);
    EXPECT_EQ(seen, (std::vector<std::string>{word("keep", K::Focused), word("keep", K::Unfocused),
                                              word("gone", K::Focused), word("keep", K::CloseRequested),
                                              word("gone", K::CloseRequested), word("gone", K::Destroyed),
                                              word("keep", K::Drop, 2)}));
    EXPECT_FALSE(off_main.load());
}

}  // namespace
}  // namespace orvi::shell::test
