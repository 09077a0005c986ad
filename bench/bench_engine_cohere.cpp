// The Cohere family at the geometry of a 2B conformer encoder-decoder (a 24-layer FastConformer
// encoder of width 1280, 8 heads, feed-forward 5120, depthwise kernel 9, 256 subsampling
// channels, 128 mel bins; an 8-layer transformer decoder of width 1024, 8 heads, inner 4096,
// 1024 positions, 16,384 tokens) with random weights, its linear weights in Q8_0, on 5 s of
// audio, CPU backend with bench_run::threads() threads; each run is stopped after about 40
// graphs (the encoder, the prompt pass and the decoder steps; family_bench::kDecoderGraphs).
// Counters: those of bench_run::run_audio.
#include <benchmark/benchmark.h>

#include "engine_cohere/tiny_cohere.hpp"
#include "family_bench.hpp"

namespace {

namespace co = orvi::testing::cohere;

constexpr int64_t kVocab = 16384;

std::string write_model() {
    co::TinySpec s;
    s.enc_layers = 24, s.d = 1280, s.heads = 8, s.d_ff = 5120, s.kernel = 9, s.channels = 256;
    s.dec_layers = 8, s.D = 1024, s.dec_heads = 8, s.inner = 4096, s.max_seq_len = 1024;
    s.pos_emb_max_len = 5000;
    gguf_writer::reshaped()["dec.embed.token.weight"] = {s.D, kVocab};
    gguf_writer::reshaped()["head.weight"] = {s.D, kVocab};
    gguf_writer::reshaped()["head.bias"] = {kVocab};
    return family_bench::write_model("cohere-asr", GGML_TYPE_Q8_0, [&](gguf_writer::GgufBuilder & b) {
        co::build_tiny(b, s);
        b.set_string_array("tokenizer.ggml.tokens", family_bench::padded_vocab(co::pieces(), kVocab));
        std::vector<int32_t> types(kVocab, 1);
        for (int i = 2; i < co::kControl; ++i) types[static_cast<size_t>(i)] = 3;
        types[0] = 3;
        b.set_i32_array("tokenizer.ggml.token_type", types);
    });
}

void BM_Cohere2b_5s(benchmark::State & state) {
    static bench_run::LoadedSession loaded(write_model());
    family_bench::run(state, loaded, 5, family_bench::kDecoderGraphs);
}
BENCHMARK(BM_Cohere2b_5s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench_run::runs());

}  // namespace
