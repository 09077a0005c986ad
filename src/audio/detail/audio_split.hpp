// Where a long recording is halved when the service refuses it as too long: the quietest
// 200 ms window within 2 s of the middle, never closer than 10 s to either end.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace orvi::audio {

// 16 kHz samples → the split index, or none below 20 s.
std::optional<std::uint64_t> find_split_point(std::span<const float> samples);

}  // namespace orvi::audio
