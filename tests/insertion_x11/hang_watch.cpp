// A test of this program that runs for five minutes is stuck (they take seconds): the watch
// prints every thread's stack (with gdb, where installed) and aborts, so that the run reports
// where it hung instead of reaching CTest's limit with nothing to show.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

class HangWatch : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo& info) override {
        const std::string name = std::string(info.test_suite_name()) + "." + info.name();
        {
            std::lock_guard<std::mutex> lk(mutex_);
            running_ = true;
        }
        watch_ = std::thread([this, name] {
            std::unique_lock<std::mutex> lk(mutex_);
            if (done_.wait_for(lk, std::chrono::minutes(5), [this] { return !running_; })) return;
            std::fprintf(stderr, "%s has run for five minutes; the stacks of its threads:\n", name.c_str());
            std::fflush(stderr);
            const std::string command = "timeout 60 gdb -p " + std::to_string(::getpid()) +
                                        " -batch -ex 'thread apply all bt' 1>&2 2>/dev/null";
            if (std::system(command.c_str()) != 0) std::fprintf(stderr, "(gdb could not print them)\n");
            std::abort();
        });
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            running_ = false;
        }
        done_.notify_all();
        if (watch_.joinable()) watch_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool running_ = false;
    std::thread watch_;
};

const bool kWatching = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new HangWatch);
    return true;
}();

}  // namespace
