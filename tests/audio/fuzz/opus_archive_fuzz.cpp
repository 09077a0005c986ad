// libFuzzer target: the strict Opus-in-Ogg reader and decoder must refuse or accept any bytes
// without crashing, and an accepted archive must decode to exactly its stated length.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <ogg/ogg.h>

#include "audio/detail/pipeline/encode.hpp"

namespace {

void write_seed(const std::string& folder, const char* name, const std::vector<float>& samples, double tempo) {
    auto encoder = orvi::audio::new_opus_stream_encoder(tempo);
    if (!encoder.ok() || !orvi::audio::push_opus_samples(**encoder, samples, true).ok()) return;
    auto archive = orvi::audio::finish_opus_stream(std::move(*encoder));
    if (!archive.ok()) return;
    if (FILE* f = std::fopen((folder + "/" + name).c_str(), "wb")) {
        std::fwrite(archive->bytes->data(), 1, archive->bytes->size(), f);
        std::fclose(f);
    }
}

}  // namespace

// Seeds the corpus folder (the first argument that is not a flag) with archives of our own.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    for (int i = 1; i < *argc; ++i) {
        const char* arg = (*argv)[i];
        if (arg[0] == '-') continue;
        std::vector<float> tone(16000 * 3);
        for (std::size_t k = 0; k < tone.size(); ++k) tone[k] = 0.3f * static_cast<float>((k * 37 % 200) / 100.0 - 1.0);
        write_seed(arg, "seed-3s", tone, 1.0);
        write_seed(arg, "seed-1", std::vector<float>(1, 0.5f), 1.25);
        write_seed(arg, "seed-0", {}, 1.0);
        break;
    }
    return 0;
}

namespace {

// Mutated pages nearly always fail Ogg's checksum; a second pass with the checksums repaired
// lets the mutations reach the packet and granule checks.
std::vector<std::uint8_t> with_checksums_repaired(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> copy(data, data + size);
    std::size_t pos = 0;
    while (pos + 27 <= copy.size() && std::memcmp(copy.data() + pos, "OggS", 4) == 0) {
        const std::size_t segments = copy[pos + 26];
        const std::size_t header = 27 + segments;
        if (pos + header > copy.size()) break;
        std::size_t body = 0;
        for (std::size_t i = 0; i < segments; ++i) body += copy[pos + 27 + i];
        if (pos + header + body > copy.size()) break;
        ogg_page page{copy.data() + pos, static_cast<long>(header), copy.data() + pos + header, static_cast<long>(body)};
        ogg_page_checksum_set(&page);
        pos += header + body;
    }
    return copy;
}

void check(std::span<const std::uint8_t> bytes) {
    auto parsed = orvi::audio::parse_opus_archive(bytes);
    auto decoded = orvi::audio::decode_opus_archive(bytes);
    // Decoding parses first: it cannot succeed where parsing failed.
    if (!parsed.ok() && decoded.ok()) std::abort();
    if (parsed.ok() && decoded.ok() && decoded->size() != parsed->samples) std::abort();
    if (parsed.ok() && parsed->packets.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check(std::span<const std::uint8_t>(data, size));
    const auto repaired = with_checksums_repaired(data, size);
    check(repaired);
    return 0;
}
