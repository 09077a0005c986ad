#include "platform/detail/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/files.hpp"

namespace orvi::platform {

Status SystemRandom::fill(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("random source failed: " + files::os_error_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Status SeededRandom::fill(std::span<std::uint8_t> out) {
    std::lock_guard<std::mutex> lk(mutex_);
    // splitmix64: small, fast, and the same stream for the same seed.
    for (std::size_t i = 0; i < out.size(); i += 8) {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        std::size_t n = std::min<std::size_t>(8, out.size() - i);
        std::memcpy(out.data() + i, &z, n);
    }
    return {};
}

RandomSource& system_random() {
    static auto* source = new SystemRandom();  // never destroyed, like the other system facilities
    return *source;
}

Result<std::string> random_hex(RandomSource& source, std::size_t byte_count) {
    std::string bytes(byte_count, '\0');
    ORVI_CHECK(source.fill(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size())));
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(byte_count * 2);
    for (unsigned char b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

}  // namespace orvi::platform
