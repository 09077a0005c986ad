// The whole audio processing chain on 60 s of speech, beside sox + opusenc on the same input.
// Both report `realtime` = seconds of audio processed per second of wall time.
//
// The input is made once per run: espeak-ng phrases with 1.5 s pauses from sox, at espeak's
// 22,050 Hz, so the chain runs every stage (22.05 → 48 kHz, denoise, cut, 48 → 16 kHz, Opus).
// The sox + opusenc line does 22.05 → 16 kHz and Opus at the same bit rate and frame size,
// without denoising or silence cutting.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/detail/pipeline/chain.hpp"
#include "audio/detail/wav.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvi;
using namespace orvi::audio;

struct Speech {
    fs::path wav;
    std::vector<float> samples;
    std::uint32_t rate = 0;
    double seconds = 0;
};

int sh(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const Speech* speech() {
    static const Speech* made = [] () -> const Speech* {
        const fs::path dir = fs::temp_directory_path() / ("orvi-bench-audio-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        const char* lines[] = {"the quick brown fox jumps over the lazy dog",
                               "please send the quarterly report to the whole team by friday",
                               "dictation turns spoken words into text in any application"};
        std::string parts;
        for (int i = 0; i < 3; ++i) {
            const std::string p = (dir / ("p" + std::to_string(i) + ".wav")).string();
            if (sh("espeak-ng -w " + p + " \"" + lines[i] + "\"") != 0) return nullptr;
            parts += p + " ";
        }
        const std::string gap = (dir / "gap.wav").string();
        if (sh("sox -n -r 22050 -c 1 -b 16 " + gap + " synth 1.5 whitenoise vol 0.002") != 0) return nullptr;
        const std::string round = (dir / "round.wav").string();
        std::string with_gaps;
        for (int i = 0; i < 3; ++i) with_gaps += (dir / ("p" + std::to_string(i) + ".wav")).string() + " " + gap + " ";
        if (sh("sox " + with_gaps + round) != 0) return nullptr;
        auto* s = new Speech;
        s->wav = dir / "speech.wav";
        // Repeat the round and cut at exactly 60 s.
        std::string rounds;
        for (int i = 0; i < 8; ++i) rounds += round + " ";
        if (sh("sox " + rounds + s->wav.string() + " trim 0 60") != 0) return nullptr;
        std::ifstream in(s->wav, std::ios::binary);
        std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        auto decoded = decode_wav_bytes(bytes);
        if (!decoded.ok()) return nullptr;
        s->samples = std::move(decoded->samples);
        s->rate = decoded->sample_rate;
        s->seconds = static_cast<double>(s->samples.size()) / s->rate;
        return s;
    }();
    return made;
}

void BM_ProcessingChain60sSpeech(benchmark::State& state) {
    const Speech* s = speech();
    if (s == nullptr) {
        state.SkipWithError("espeak-ng and sox are needed to make the speech");
        return;
    }
    RecordingConfig config;
    config.accelerator = "CmdOrCtrl+Space";
    config.mode = "toggle";
    config.cutSilence = true;
    config.silenceSensitivity = 50;
    config.minimumPauseMs = 1000;
    const std::size_t block = s->rate / 50;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto chain = build_processing_chain(s->rate, config);
        for (std::size_t i = 0; i < s->samples.size(); i += block) {
            const std::size_t n = std::min(block, s->samples.size() - i);
            if (!push_chain_samples(*chain, std::span(s->samples).subspan(i, n), false).ok()) state.SkipWithError("push");
        }
        if (!push_chain_samples(*chain, {}, true).ok()) state.SkipWithError("finish push");
        auto archive = finish_processing_chain(std::move(*chain));
        if (!archive.ok()) state.SkipWithError("finish");
        bytes = archive->bytes->size();
    }
    state.counters["realtime"] = benchmark::Counter(s->seconds * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["archive_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ProcessingChain60sSpeech)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_SoxPlusOpusenc60sSpeech(benchmark::State& state) {
    const Speech* s = speech();
    if (s == nullptr || sh("command -v opusenc") != 0) {
        state.SkipWithError("espeak-ng, sox and opusenc are needed");
        return;
    }
    const std::string out = (s->wav.parent_path() / "sox.opus").string();
    const std::string command = "sox " + s->wav.string() + " -r 16000 -t wav - rate -v | opusenc --quiet --bitrate 24 "
                                "--vbr --framesize 20 - " + out;
    for (auto _ : state) {
        if (sh(command) != 0) state.SkipWithError("sox | opusenc failed");
    }
    state.counters["realtime"] = benchmark::Counter(s->seconds * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["archive_bytes"] = static_cast<double>(fs::file_size(out));
}
BENCHMARK(BM_SoxPlusOpusenc60sSpeech)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
