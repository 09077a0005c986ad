// Cost of the engine's audio front ends on 30 s of 16 kHz audio: log-mel in the Whisper
// convention (400-point frames through the mixed FFT, 80 bands) and in the 512-point
// convention (128 bands), on one thread and on the default count; the filter bank with
// low-frame-rate stacking. Items are seconds of audio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "fbank.hpp"
#include "mel.hpp"

namespace {

std::vector<float> thirty_seconds() {
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> x(480000);
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = 0.3f * static_cast<float>(std::sin(2 * 3.14159265358979 * 220.0 * i / 16000.0)) + noise(rng);
    }
    return x;
}

transcribe::MelFrontendConfig whisper_config() {
    transcribe::MelFrontendConfig c;
    c.num_mels = 80;
    c.n_fft = 400;
    c.pre_emphasis = 0.0f;
    c.window = "hann_periodic";
    c.normalize = "per_utterance";
    return c;
}

transcribe::MelFrontendConfig pow2_config() {
    transcribe::MelFrontendConfig c;  // 512-point frames, 128 bands, per-feature
    c.pad_mode = "constant";
    return c;
}

void run_mel(benchmark::State & state, const transcribe::MelFrontendConfig & config) {
    const std::vector<float> x = thirty_seconds();
    transcribe::MelFrontend fe(config);
    std::vector<float> features;
    int32_t mels = 0, frames = 0;
    const int32_t threads = static_cast<int32_t>(state.range(0));
    for (auto _ : state) {
        if (fe.compute(x.data(), x.size(), features, mels, frames, threads) != TRANSCRIBE_OK) {
            state.SkipWithError("compute failed");
            break;
        }
        benchmark::DoNotOptimize(features.data());
    }
    state.SetItemsProcessed(state.iterations() * 30);
    state.counters["frames"] = frames;
}

void BM_LogMel30s_Whisper400(benchmark::State & state) { run_mel(state, whisper_config()); }
void BM_LogMel30s_Pow2_512(benchmark::State & state) { run_mel(state, pow2_config()); }
// 1: one thread; 0: the default count (at most 8).
BENCHMARK(BM_LogMel30s_Whisper400)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LogMel30s_Pow2_512)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Fbank30s_Lfr7x6(benchmark::State & state) {
    const std::vector<float> x = thirty_seconds();
    transcribe::FbankFrontendConfig c;
    c.num_mels = 80;
    c.sample_rate = 16000;
    c.win_length = 400;
    c.hop_length = 160;
    c.lfr_m = 7;
    c.lfr_n = 6;
    c.out_dim = 560;
    transcribe::FbankFrontend fe(std::move(c));
    std::vector<float> out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fe.compute(x.data(), x.size(), out));
    }
    state.SetItemsProcessed(state.iterations() * 30);
}
BENCHMARK(BM_Fbank30s_Lfr7x6)->Unit(benchmark::kMillisecond);

}  // namespace
