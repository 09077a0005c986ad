// Lock-free single-producer, single-consumer queues between the input stream's callback and the
// microphone worker. Positions run modulo twice the capacity so a full and an empty queue
// differ; each side publishes its position after every entry and caches the other side's,
// refreshing it only when its cached view says full (producer) or empty (consumer).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace orvi::audio {

template <class T>
class SpscQueue {
public:
    explicit SpscQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity), slots_(capacity_) {}

    std::size_t capacity() const { return capacity_; }

    // Producer side. Answers false (and drops the entry) when the queue is full.
    bool push(T value) {
        const std::size_t write = write_.load(std::memory_order_relaxed);
        if (distance(cached_read_, write) >= capacity_) {
            cached_read_ = read_.load(std::memory_order_seq_cst);
            if (distance(cached_read_, write) >= capacity_) return false;
        }
        slots_[write % capacity_] = std::move(value);
        write_.store(advance(write), std::memory_order_seq_cst);
        return true;
    }

    // Consumer side: entries present now.
    std::size_t available() {
        cached_write_ = write_.load(std::memory_order_seq_cst);
        return distance(read_.load(std::memory_order_relaxed), cached_write_);
    }

    std::optional<T> pop() {
        const std::size_t read = read_.load(std::memory_order_relaxed);
        if (distance(read, cached_write_) == 0) {
            cached_write_ = write_.load(std::memory_order_seq_cst);
            if (distance(read, cached_write_) == 0) return std::nullopt;
        }
        T value = std::move(slots_[read % capacity_]);
        read_.store(advance(read), std::memory_order_seq_cst);
        return value;
    }

private:
    std::size_t distance(std::size_t from, std::size_t to) const {
        return (to + 2 * capacity_ - from) % (2 * capacity_);
    }
    std::size_t advance(std::size_t at) const { return (at + 1) % (2 * capacity_); }

    const std::size_t capacity_;
    std::vector<T> slots_;
    alignas(64) std::atomic<std::size_t> write_{0};
    std::size_t cached_read_ = 0;  // producer's view
    alignas(64) std::atomic<std::size_t> read_{0};
    std::size_t cached_write_ = 0;  // consumer's view
};

struct CaptureEntry {
    std::uint64_t generation = 0;
    float sample = 0.0f;
};

using CaptureRing = SpscQueue<CaptureEntry>;
using StreamErrorQueue = SpscQueue<std::string>;

// The cells shared by the callback and the worker.
struct CaptureCells {
    std::atomic<std::uint64_t> generation{0};  // 0: no recording
    std::atomic<bool> callback_busy{false};
    std::atomic<bool> overflow{false};
};

}  // namespace orvi::audio
