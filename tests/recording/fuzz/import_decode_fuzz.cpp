// Any bytes given to the import decoder end in audio or an import error, never a crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/detail/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto decoded = orvi::audio::decode_import_audio(std::span<const std::uint8_t>(data, size));
    if (decoded.ok() && decoded.value().sample_rate == 0) __builtin_trap();
    return 0;
}
