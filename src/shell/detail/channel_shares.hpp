// What one page may hold of the command channel, the same rule in every backend: its events
// waiting at each receiver (a share per sender, so that one page's emits never hold or drop
// another's) and the frames it sent that wait to be acted on.
// Invariants: an emit takes room at every receiver or at none (a refused emit reaches no
// window); room is given back once the receiver has its event or is gone; a gone receiver
// refuses nobody.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvi::shell {

// Largest frame a page may send.
inline constexpr std::size_t kMaxMessageBytes = 4 * 1024 * 1024;
// Events one page emitted that wait at one receiver (room for two of the largest); past this the
// sender's emits to it are refused, the receiver is never dropped for them.
inline constexpr std::size_t kMaxQueuedEmitBytes = 2 * kMaxMessageBytes + 64 * 1024;
// Frames of one page taken in but not yet acted on, where nothing holds the page back while they
// are read (a message handler takes whatever the page posts): past either, a frame is refused
// unread.
inline constexpr std::size_t kMaxWaitingFrames = 512;
inline constexpr std::size_t kMaxWaitingFrameBytes = 4 * kMaxMessageBytes;

// The room of each sender's events at one receiver. Thread-safe.
class EmitShares {
public:
    enum class Room { Taken, Full, Gone };
    Room reserve(const std::string& sender, std::size_t bytes);
    // Gives back room taken by `reserve`: the event was sent on, or not sent after all.
    void release(const std::string& sender, std::size_t bytes);
    // The receiver is gone: what is offered from now on is taken and dropped.
    void close();

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::size_t> used_;
    bool gone_ = false;
};

// Takes `bytes` of the sender's share at every receiver, or at none: answers the index of a
// receiver whose share is full. `taken` gets the receivers that took it (the gone ones did not).
std::optional<std::size_t> reserve_emit_everywhere(const std::vector<EmitShares*>& receivers, const std::string& sender,
                                                   std::size_t bytes, std::vector<std::size_t>& taken);

// A page's frames taken in and not yet acted on. Used by the thread that takes them in.
class WaitingFrames {
public:
    // Counts a frame of `bytes` in; false (nothing counted) past either cap.
    bool admit(std::size_t bytes);
    void done(std::size_t bytes);

private:
    std::size_t frames_ = 0;
    std::size_t bytes_ = 0;
};

// The reason a frame refused by `WaitingFrames` is answered with.
inline constexpr const char* kFramesWaitingReason = "the page's earlier frames are still being read";

}  // namespace orvi::shell
