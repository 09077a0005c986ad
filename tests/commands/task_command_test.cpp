/*
 * Exercises commands whose bodies are coroutines run on a runtime, so the answer may arrive after
 * dispatch() has returned and the tests wait for it. The first test proves that two invocations
 * overlap, by making one depend on the other. The rest follow the failures: bad arguments, a
 * refused window, a throwing body, no runtime at all, and a runtime already shut down. In each of
 * these cases the caller still gets an answer and is not left waiting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <atomic>
#include <future>
#include <memory>

#include "commands/detail/dispatcher.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "support/async_reply.hpp"
#include "support/fake_shell.hpp"
#include "support/small_runtime.hpp"
#include "support/temp_dir.hpp"

namespace orvi::commands {
namespace {

using testing::AsyncReply;
using testing::small_runtime;

class TaskCommandTest : public ::testing::Test {
protected:
    TaskCommandTest() : platform_(folder_.path()) {}

    // rt may be null. The dispatcher gets just the pointer, so the runtime has to outlive it.
    Dispatcher make(std::vector<CommandEntry> table, runtime::Runtime* rt) {
        return Dispatcher(std::move(table), CommandContext{shell_, platform_.get(), rt});
    }

    orvi::testing::TempDir folder_;
    testing::FakeShell shell_;
    platform::SimulatedPlatform platform_;
    // Declared last and therefore destroyed first, while the shell and the platform from the
    // command context still exist.
    runtime::Runtime runtime_{small_runtime()};
};

TEST_F(TaskCommandTest, InvocationsRunConcurrentlyAndEachGetsItsAnswer) {
    // The first call waits for a value that only the second call sends: run one after the
    // other they would never finish.
    auto [tx, rx] = runtime::make_oneshot<std::string>();
    // One closure serves both invocations, so the two ends of the channel sit behind shared
    // pointers that it and any copy of it can hold.
    auto sender = std::make_shared<runtime::OneshotSender<std::string>>(std::move(tx));
    auto receiver = std::make_shared<runtime::OneshotReceiver<std::string>>(std::move(rx));
    auto d = make({task_command<std::string>(
                     "pair", WindowGate::AppOrPill, {"role"},
                     [sender, receiver](const Call& call, std::string role) -> runtime::Task<Outcome> {
                         if (role == "wait") {
                             // Suspends this task until the other invocation sends. If the
                             // dispatcher ran calls one at a time, the test would stop here.
                             auto got = co_await receiver->recv();
                             co_return OrderedJson(got.ok() ? "got " + got.value() : got.error());
                         }
                         (void)sender->send(call.window);
                         co_return OrderedJson("sent");
                     })},
                  &runtime_);
    AsyncReply first, second;
    EXPECT_TRUE(d.dispatch(shell::Invocation{"pair", Json{{"role", "wait"}}, "main", first.make()}));
    EXPECT_TRUE(d.dispatch(shell::Invocation{"pair", Json{{"role", "send"}}, "pill", second.make()}));
    // The sender passes on its own window label, so "got pill" shows that the value came from the
    // second call while the reply went to the first.
    EXPECT_EQ(first.wait(), std::make_pair(true, OrderedJson("got pill")));
    EXPECT_EQ(second.wait(), std::make_pair(true, OrderedJson("sent")));
}

TEST_F(TaskCommandTest, ArgumentErrorGateAndFailuresAnswerFromTheTask) {
    // Atomic, because the bodies run on the runtime's threads. It outlives them, as the test waits
    // for every answer before it ends.
    std::atomic<int> runs = 0;
    auto d = make({task_command<bool>("probe", WindowGate::AppOnly, {"fail"},
                                      [&runs](const Call&, bool fail_it) -> runtime::Task<Outcome> {
                                          ++runs;
                                          if (fail_it) throw std::runtime_error("job died");
                                          co_return OrderedJson();
                                      })},
                  &runtime_);
    AsyncReply missing, refused, failed, ok;
    // This call has two faults, a missing argument and a refused window. The argument error wins,
    // in the same order as for sync commands.
    d.dispatch(shell::Invocation{"probe", Json::object(), "pill", missing.make()});
    d.dispatch(shell::Invocation{"probe", Json{{"fail", false}}, "pill", refused.make()});
    d.dispatch(shell::Invocation{"probe", Json{{"fail", true}}, "chat-2", failed.make()});
    d.dispatch(shell::Invocation{"probe", Json{{"fail", false}}, "chat-2", ok.make()});
    EXPECT_EQ(missing.wait().second, "invalid args `fail` for command `probe`: command probe missing required key fail");
    EXPECT_EQ(refused.wait().second, "Fenster-Gate: pill darf diesen Command nicht aufrufen (AppOnly)");
    EXPECT_EQ(failed.wait(), std::make_pair(false, OrderedJson("command probe failed: job died")));
    EXPECT_EQ(ok.wait(), std::make_pair(true, OrderedJson()));
    // The calls refused for their argument or window did not enter the body; the throwing one and
    // the good one did.
    EXPECT_EQ(runs, 2);
}

TEST_F(TaskCommandTest, WithoutARuntimeTheCommandSaysSo) {
    // The body would answer 1, so the error text shows that the reply did not come from it.
    auto d = make({task_command<>("probe", WindowGate::AppOnly, {},
                                  [](const Call&) -> runtime::Task<Outcome> { co_return OrderedJson(1); })},
                  nullptr);
    AsyncReply r;
    d.dispatch(shell::Invocation{"probe", Json::object(), "main", r.make()});
    EXPECT_EQ(r.wait(), std::make_pair(false, OrderedJson(kNoRuntimeText)));
}

TEST_F(TaskCommandTest, ATaskDroppedAtShutdownStillAnswers) {
    auto options = small_runtime();
    // Discards what the runtime reports about failures, since a dropped task is expected here.
    options.failure_sink = [](const std::string&) {};
    runtime::Runtime rt{options};
    // Shut down before the dispatch, so the task is handed to a runtime that no longer runs it.
    rt.shutdown();
    auto d = make({task_command<>("probe", WindowGate::AppOnly, {},
                                  [](const Call&) -> runtime::Task<Outcome> { co_return OrderedJson(1); })},
                  &rt);
    AsyncReply r;
    d.dispatch(shell::Invocation{"probe", Json::object(), "main", r.make()});
    auto [ok, value] = r.wait();
    EXPECT_FALSE(ok);
    // A fallback text takes the place of the body's 1, so a caller blocked on the reply is
    // released.
    EXPECT_EQ(value, "command finished without an answer");
}

}  // namespace
}  // namespace orvi::commands
