// Overlap-add tempo change with a similarity search.
#include "audio/pipeline/detail/tempo.hpp"

#include <algorithm>
#include <cmath>

namespace orvi::audio {

namespace {

constexpr std::uint64_t kSegment = 320;  // 20 ms at 16 kHz
constexpr std::uint64_t kSearch = 160;   // ±10 ms
// Equals kSearch plus two segments: the furthest candidate, nominal + 160, reads the 320 samples
// it emits and the 320 saved for the next blend, so it ends at nominal + 800.
constexpr std::uint64_t kTailPadding = 800;
constexpr std::uint64_t kFirstNeed = 2 * kSegment;

std::uint64_t minus_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
// Maps a count of output samples to the matching input position: 320 produced at speed 1.5 gives
// 480.
std::uint64_t round_position(std::uint64_t produced, double speed) {
    return static_cast<std::uint64_t>(std::llround(static_cast<double>(produced) * speed));
}

}  // namespace

TempoStage::TempoStage(double speed) : speed_(speed), overlap_(kSegment, 0.0f) {}

std::uint64_t TempoStage::best_position(std::uint64_t nominal) const {
    // The lower bound keeps the search off samples already dropped from the buffer and makes each
    // segment start later than the one before. At nominal 480 the range is 320 to 640 unless those
    // two bounds raise it.
    const std::uint64_t lo = std::max({minus_or_zero(nominal, kSearch), consumed_, last_position_ + 1});
    const std::uint64_t hi = nominal + kSearch;
    auto score = [&](std::uint64_t q) {
        double cross = 0.0, energy = 0.0;
        for (std::uint64_t i = 0; i < kSegment; ++i) {
            const double x = at(q + i);
            cross += static_cast<double>(overlap_[i]) * x;
            energy += x * x;
        }
        // Dividing by the candidate's energy stops loud passages from winning by volume alone. The
        // floor turns an all-zero candidate into a score of 0 instead of a division by zero.
        return cross / std::sqrt(std::max(energy, 1e-20));
    };
    // Starting from the nominal position, with a small margin below, lets ties stay there, so
    // silence causes no drift.
    std::uint64_t best = std::clamp(nominal, lo, std::max(lo, hi));
    double best_score = score(best);
    for (std::uint64_t q = lo; q <= hi; ++q) {
        const double s = score(q);
        if (s > best_score + 1e-12) {
            best_score = s;
            best = q;
        }
    }
    return best;
}

Status TempoStage::process(std::span<const float> input, bool finish, std::vector<float>& output) {
    if (finished_) {
        if (!input.empty()) return fail("Tempo received audio after completion.");
        return {};
    }
    buffer_.insert(buffer_.end(), input.begin(), input.end());
    received_ += input.size();
    const auto target = static_cast<std::uint64_t>(std::floor(static_cast<double>(received_) / speed_));
    // The zeros come after target is computed, so they feed the last reads without lengthening the
    // output.
    if (finish) buffer_.resize(buffer_.size() + kTailPadding, 0.0f);

    while (produced_ < target) {
        const std::uint64_t nominal = round_position(produced_, speed_);
        const std::uint64_t need = produced_ == 0 ? kFirstNeed : nominal + kTailPadding;
        if (consumed_ + buffer_.size() < need) break;
        const std::uint64_t p = produced_ == 0 ? 0 : best_position(nominal);
        // Only a factor below 1 could place the search past the buffered input; wait for it.
        if (p + 2 * kSegment > consumed_ + buffer_.size()) break;
        const std::uint64_t count = finish ? std::min(target - produced_, kSegment) : kSegment;
        for (std::uint64_t i = 0; i < count; ++i) {
            double y = at(p + i);
            if (produced_ > 0) {
                const double w = static_cast<double>(i) / static_cast<double>(kSegment);
                y = w * y + (1.0 - w) * overlap_[i];
            }
            output.push_back(static_cast<float>(y));
        }
        // Saves the input that naturally follows this segment; the next one is matched against it
        // and faded in over it.
        for (std::uint64_t i = 0; i < kSegment; ++i) overlap_[i] = at(p + kSegment + i);
        last_position_ = p;
        produced_ += count;
    }

    if (finish) {
        buffer_.clear();
        buffer_.shrink_to_fit();
        finished_ = true;
        return {};
    }
    // Earliest position the next search can still reach. With 640 produced at speed 1.5 the
    // nominal is 960, so input before 800 can go unless last_position_ is higher.
    const std::uint64_t keep =
        produced_ == 0 ? 0 : std::max(minus_or_zero(round_position(produced_, speed_), kSearch), last_position_ + 1);
    if (keep > consumed_) {
        const std::uint64_t drop = std::min<std::uint64_t>(keep - consumed_, buffer_.size());
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(drop));
        consumed_ += drop;
    }
    return {};
}

}  // namespace orvi::audio
