// A sentence spoken by espeak-ng, resampled by sox to the rate asked for; empty when either
// tool is missing or fails (callers skip their test then).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "audio/detail/wav.hpp"
#include "base/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orvi::testing {

inline std::vector<float> espeak_speech(const std::string& sentence, const std::string& voice, std::uint32_t rate) {
    if (!have_tool("espeak-ng") || !have_tool("sox")) return {};
    TempDir dir;
    const auto raw = dir.file("raw.wav"), wav = dir.file("speech.wav");
    auto run = run_tool("espeak-ng -v " + shell_quote(voice) + " -w " + shell_quote(raw.string()) + " " + shell_quote(sentence));
    if (run.exit_code != 0) return {};
    run = run_tool("sox " + shell_quote(raw.string()) + " -r " + std::to_string(rate) + " " + shell_quote(wav.string()));
    if (run.exit_code != 0) return {};
    auto bytes = files::read_file(wav);
    if (!bytes) return {};
    auto decoded = audio::decode_wav_bytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    return decoded ? decoded->samples : std::vector<float>{};
}

}  // namespace orvi::testing
