/*
 * Limits how much may queue up: EmitShares counts reserved bytes per sender under a mutex, and
 * WaitingFrames counts frames and their bytes without a lock of its own. Bytes that were reserved
 * or admitted must be given back with the same size through release() or done().
 */
#include "shell/detail/channel_shares.hpp"

#include <algorithm>

namespace orvi::shell {

EmitShares::Room EmitShares::reserve(const std::string& sender, std::size_t bytes) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (gone_) return Room::Gone;
    std::size_t& used = used_[sender];
    if (used + bytes > kMaxQueuedEmitBytes) return Room::Full;
    used += bytes;
    return Room::Taken;
}

void EmitShares::release(const std::string& sender, std::size_t bytes) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (auto it = used_.find(sender); it != used_.end()) it->second -= std::min(it->second, bytes);
}

void EmitShares::close() {
    std::lock_guard<std::mutex> lk(mutex_);
    gone_ = true;
    used_.clear();
}

// All or nothing among the receivers that are still open: the first full one undoes the
// reservations made so far and its index is returned. Closed receivers are skipped, so on success
// `taken` lists just the indexes that owe a release().
std::optional<std::size_t> reserve_emit_everywhere(const std::vector<EmitShares*>& receivers, const std::string& sender,
                                                   std::size_t bytes, std::vector<std::size_t>& taken) {
    taken.clear();
    for (std::size_t i = 0; i < receivers.size(); ++i) {
        const EmitShares::Room room = receivers[i]->reserve(sender, bytes);
        if (room == EmitShares::Room::Full) {
            for (std::size_t t : taken) receivers[t]->release(sender, bytes);
            taken.clear();
            return i;
        }
        if (room == EmitShares::Room::Taken) taken.push_back(i);
    }
    return std::nullopt;
}

bool WaitingFrames::admit(std::size_t bytes) {
    if (frames_ >= kMaxWaitingFrames || bytes_ + bytes > kMaxWaitingFrameBytes) return false;
    ++frames_;
    bytes_ += bytes;
    return true;
}

void WaitingFrames::done(std::size_t bytes) {
    if (frames_ > 0) --frames_;
    bytes_ -= std::min(bytes_, bytes);
}

}  // namespace orvi::shell
