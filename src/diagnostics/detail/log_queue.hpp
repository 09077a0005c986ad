// The writer queue: an unbounded first-in-first-out channel from any number of senders to the
// one diagnostics writer.
// Invariants: the queue is closed for the receiver once every sender is gone and the items are
// drained; a send fails once the receiver is gone. Items keep their order of arrival.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "diagnostics/detail/log_record.hpp"

namespace orvi::diagnostics {

// A request to be told once every earlier item is written.
struct FlushRequest {
    std::promise<void> reply;
};

// An item of the writer queue: a record moved onto the heap, or a flush request.
using LogMessage = std::variant<std::unique_ptr<LogRecord>, FlushRequest>;

namespace detail {
struct LogQueueState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<LogMessage> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
};
}  // namespace detail

class LogSender {
public:
    LogSender(const LogSender& other);
    LogSender& operator=(const LogSender& other);
    LogSender(LogSender&& other) noexcept = default;
    LogSender& operator=(LogSender&& other) noexcept;
    ~LogSender();

    // False when the receiver is gone; the item is then dropped.
    bool send(LogMessage message);

private:
    friend struct LogQueue;
    explicit LogSender(std::shared_ptr<detail::LogQueueState> state);
    void release();
    std::shared_ptr<detail::LogQueueState> state_;
};

class LogReceiver {
public:
    LogReceiver(LogReceiver&&) noexcept = default;
    LogReceiver& operator=(LogReceiver&&) = delete;
    LogReceiver(const LogReceiver&) = delete;
    ~LogReceiver();

    struct TimedOut {};
    struct Closed {};
    using Received = std::variant<LogMessage, TimedOut, Closed>;

    // Waits for the next item for at most `wait`.
    Received receive_for(std::chrono::milliseconds wait);
    // The next item if one is there now.
    std::optional<LogMessage> try_receive();

private:
    friend struct LogQueue;
    explicit LogReceiver(std::shared_ptr<detail::LogQueueState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::LogQueueState> state_;
};

struct LogQueue {
    struct Ends {
        LogSender sender;
        LogReceiver receiver;
    };
    static Ends open();
};

}  // namespace orvi::diagnostics
