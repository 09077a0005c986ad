// The cryptographic random source, and a deterministic one for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "base/result.hpp"

namespace orvi::platform {

class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual Status fill(std::span<std::uint8_t> out) = 0;
};

// getrandom(2), retried on interruption.
class SystemRandom final : public RandomSource {
public:
    Status fill(std::span<std::uint8_t> out) override;
};

// A counter-driven stream: the same seed gives the same bytes. Never for secrets.
class SeededRandom final : public RandomSource {
public:
    explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
    Status fill(std::span<std::uint8_t> out) override;

private:
    std::mutex mutex_;
    std::uint64_t state_;
};

RandomSource& system_random();

// `byte_count` random bytes as lower-case hexadecimal, two digits a byte.
Result<std::string> random_hex(RandomSource& source, std::size_t byte_count);

}  // namespace orvi::platform
