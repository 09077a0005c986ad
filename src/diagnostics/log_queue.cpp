// The writer queue's ends.
#include "diagnostics/detail/log_queue.hpp"

namespace orvi::diagnostics {

// Every sender with a state counts once in senders; the receiver sees the queue as closed when
// that count reaches zero.
LogSender::LogSender(std::shared_ptr<detail::LogQueueState> state) : state_(std::move(state)) {
    std::lock_guard<std::mutex> lk(state_->mutex);
    ++state_->senders;
}

// Copying an emptied sender gives another empty one and counts nothing.
LogSender::LogSender(const LogSender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard<std::mutex> lk(state_->mutex);
    ++state_->senders;
}

LogSender& LogSender::operator=(const LogSender& other) {
    if (this == &other) return *this;
    // The copy registers first and is then moved in, which leaves it empty, so its destructor does
    // not lower the count again.
    LogSender copy(other);
    *this = std::move(copy);
    return *this;
}

LogSender& LogSender::operator=(LogSender&& other) noexcept {
    if (this != &other) {
        release();
        // The count stays as it is here, since the other sender's registration passes over with
        // the pointer.
        state_ = std::move(other.state_);
    }
    return *this;
}

LogSender::~LogSender() { release(); }

void LogSender::release() {
    if (!state_) return;
    {
        std::lock_guard<std::mutex> lk(state_->mutex);
        --state_->senders;
    }
    // Wakes a receiver blocked in receive_for so that it can notice the last sender has gone.
    state_->ready.notify_all();
    state_.reset();
}

// Returns false, and the message is not queued, when this sender is empty or the receiver has been
// destroyed.
bool LogSender::send(LogMessage message) {
    if (!state_) return false;
    {
        std::lock_guard<std::mutex> lk(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->items.push_back(std::move(message));
    }
    state_->ready.notify_one();
    return true;
}

LogReceiver::~LogReceiver() {
    if (!state_) return;
    // Declared outside the locked block so that the messages are destroyed after the mutex is
    // released.
    std::deque<LogMessage> dropped;
    {
        std::lock_guard<std::mutex> lk(state_->mutex);
        state_->receiver_alive = false;
        dropped.swap(state_->items);
    }
    // Dropped flush requests break their promises, which waiting flushes see as an answer.
}

// Queued items come before closure: if the last sender leaves two messages, two calls return them
// and the third returns Closed.
LogReceiver::Received LogReceiver::receive_for(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lk(state_->mutex);
    bool woke = state_->ready.wait_for(lk, wait, [&] { return !state_->items.empty() || state_->senders == 0; });
    if (!state_->items.empty()) {
        LogMessage item = std::move(state_->items.front());
        state_->items.pop_front();
        return Received(std::in_place_index<0>, std::move(item));
    }
    if (woke) return Closed{};
    return TimedOut{};
}

std::optional<LogMessage> LogReceiver::try_receive() {
    std::lock_guard<std::mutex> lk(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    LogMessage item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
}

LogQueue::Ends LogQueue::open() {
    auto state = std::make_shared<detail::LogQueueState>();
    return Ends{LogSender(state), LogReceiver(state)};
}

}  // namespace orvi::diagnostics
