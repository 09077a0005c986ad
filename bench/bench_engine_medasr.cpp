// The MedASR family at the geometry of a 105M conformer CTC model (17 layers of width 512, 8
// heads, feed-forward 2048, convolution kernel 32, two subsampling convolutions of kernel 3 with
// 256 channels, 128 mel bins, 512 CTC classes) with random weights, its linear weights in F16, on
// 5 s of audio, CPU backend with bench_run::threads() threads. Counters: those of
// bench_run::run_audio.
#include <benchmark/benchmark.h>

#include "engine_medasr/tiny_medasr.hpp"
#include "family_bench.hpp"

namespace {

namespace md = orvi::testing::medasr;

constexpr int32_t kVocab = 512;

std::string write_model() {
    md::TinySpec s;
    s.n_layers = 17, s.d = 512, s.heads = 8, s.inter = 2048, s.conv_kernel = 32, s.sub_kernel = 3, s.sub_channels = 256;
    s.mels = 128, s.n_fft = 512, s.win = 400, s.hop = 160, s.max_pos_emb = 1500;
    gguf_writer::reshaped()["ctc.proj.weight"] = {1, s.d, kVocab};
    gguf_writer::reshaped()["ctc.proj.bias"] = {kVocab};
    return family_bench::write_model("medasr", GGML_TYPE_F16, [&](gguf_writer::GgufBuilder & b) {
        md::build_tiny(b, s);
        b.set_string_array("tokenizer.ggml.tokens", family_bench::padded_vocab(md::pieces(), kVocab));
        b.set_u32("stt.medasr.ctc.vocab_size", kVocab);
    });
}

void BM_MedAsr_5s(benchmark::State & state) {
    static bench_run::LoadedSession loaded(write_model());
    family_bench::run(state, loaded, 5);
}
BENCHMARK(BM_MedAsr_5s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench_run::runs());

}  // namespace
