// Suspension of a task until some other party (a thread, a timer, another task) wakes it.
// `Resume` owns the suspended task's continuation. Calling it posts the task back onto its own
// executor, so a wake from any thread never runs the task inline on the waker's thread.
// Dropping an uncalled `Resume` destroys the suspended task (its frames unwind on its executor).
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "runtime/task.hpp"

#include <boost/asio/async_result.hpp>

namespace orvi::runtime::detail {

class Resume {
public:
    Resume() = default;
    template <class Handler, class = std::enable_if_t<!std::is_same_v<std::decay_t<Handler>, Resume>>>
    explicit Resume(Handler handler) : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

    explicit operator bool() const { return impl_ != nullptr; }

    // Wakes the task once; later calls do nothing.
    void operator()() {
        if (auto impl = std::move(impl_)) impl->post();
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void post() = 0;
    };
    template <class Handler>
    struct Impl final : Base {
        explicit Impl(Handler h) : handler(std::move(h)) {}
        void post() override { boost::asio::post(std::move(handler)); }
        Handler handler;
    };
    std::unique_ptr<Base> impl_;
};

// Suspends the calling task and hands its `Resume` to `arm`, which runs after the suspension is
// complete (so an immediate wake from another thread is safe).
template <class Arm>
Task<void> suspend(Arm arm) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [arm = std::move(arm)](auto handler) mutable { arm(Resume(std::move(handler))); },
        boost::asio::use_awaitable);
}

}  // namespace orvi::runtime::detail
