// The main-loop hand-off (see main_handoff.hpp).
#include "shell/detail/main_handoff.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace orvi::shell {

namespace {

// A task handed to the main thread by `run_on_main_thread`, shared by the waiting caller and
// the queued task:  queued → running → done, or queued → dropped (caller gave up, or the loop
// ended without running it). Only a queued task may be dropped.
struct Rendezvous {
    enum class State { Queued, Running, Done, Dropped };
    std::mutex mutex;
    std::condition_variable changed;
    State state = State::Queued;

    void settle(State to) {
        {
            std::lock_guard<std::mutex> lk(mutex);
            state = to;
        }
        changed.notify_all();
    }
};

// Marks the rendezvous dropped when the last copy of the queued task dies unrun.
struct DropGuard {
    explicit DropGuard(std::shared_ptr<Rendezvous> r) : rendezvous(std::move(r)) {}
    DropGuard(const DropGuard&) = delete;
    DropGuard& operator=(const DropGuard&) = delete;
    std::shared_ptr<Rendezvous> rendezvous;
    ~DropGuard() {
        std::unique_lock<std::mutex> lk(rendezvous->mutex);
        if (rendezvous->state != Rendezvous::State::Queued) return;
        rendezvous->state = Rendezvous::State::Dropped;
        lk.unlock();
        rendezvous->changed.notify_all();
    }
};

}  // namespace

Status run_posted_and_wait(const std::function<void(std::function<void()>)>& post, std::function<void()> task,
                           std::chrono::milliseconds limit) {
    using State = Rendezvous::State;
    auto rendezvous = std::make_shared<Rendezvous>();
    auto guard = std::make_shared<DropGuard>(rendezvous);
    post([rendezvous, guard, task = std::move(task)] {
        {
            std::lock_guard<std::mutex> lk(rendezvous->mutex);
            if (rendezvous->state != State::Queued) return;
            rendezvous->state = State::Running;
        }
        struct Settle {
            Rendezvous& r;
            ~Settle() { r.settle(State::Done); }
        } settle{*rendezvous};
        task();
    });
    guard.reset();

    std::unique_lock<std::mutex> lk(rendezvous->mutex);
    rendezvous->changed.wait_for(lk, limit, [&] { return rendezvous->state == State::Done || rendezvous->state == State::Dropped; });
    if (rendezvous->state == State::Running) {
        // Too late to withdraw it: the task may use the caller's data, so wait for its end.
        rendezvous->changed.wait(lk, [&] { return rendezvous->state == State::Done; });
    }
    if (rendezvous->state == State::Done) return {};
    rendezvous->state = State::Dropped;  // a queued task that is dequeued later does nothing
    return fail("main thread did not run the task within " + std::to_string(limit.count()) + " ms");
}

}  // namespace orvi::shell
