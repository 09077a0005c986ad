// The Moonshine family at the geometry of moonshine-base (raw 16 kHz audio through a convolution
// stem of 416, 832 and 416 channels with kernels 127, 7 and 3 and strides 64, 3 and 2; 8 encoder
// and 8 decoder layers of width 416, 8 heads, feed-forward 1664; 32,768 tokens) with random
// weights, its linear weights in F16, on 5 s of audio, CPU backend with bench_run::threads()
// threads; each run is stopped after about 40 graphs (the encoder, the cross keys and values and
// the decoder steps; family_bench::kDecoderGraphs). Counters: those of bench_run::run_audio.
#include <benchmark/benchmark.h>

#include "engine_moonshine/tiny_moonshine.hpp"
#include "family_bench.hpp"

namespace {

namespace ms = orvi::testing::moonshine;

constexpr int64_t kVocab = 32768;

std::string write_model() {
    ms::TinySpec s;
    s.enc_layers = 8, s.D = 416, s.enc_heads = 8, s.enc_ffn = 1664;
    s.dec_layers = 8, s.dec_heads = 8, s.dec_ffn = 1664, s.max_pos = 4096;
    s.channels = {416, 832, 416}, s.kernels = {127, 7, 3}, s.strides = {64, 3, 2};
    s.matrix_type = GGML_TYPE_F16, s.conv_type = GGML_TYPE_F16;
    gguf_writer::reshaped()["dec.token_embd.weight"] = {s.D, kVocab};
    return family_bench::write_model("moonshine-base", GGML_TYPE_F16, [&](gguf_writer::GgufBuilder & b) {
        ms::build_tiny(b, s);
        b.set_string_array("tokenizer.ggml.tokens",
                           family_bench::padded_vocab(orvi::testing::tiny_word_pieces(), kVocab));
        std::vector<int32_t> types(kVocab, 1);
        for (int i = 0; i < 3; ++i) types[static_cast<size_t>(i)] = 3;
        b.set_i32_array("tokenizer.ggml.token_type", types);
        b.set_u32("stt.moonshine.decoder.vocab_size", kVocab);
    });
}

void BM_MoonshineBase_5s(benchmark::State & state) {
    static bench_run::LoadedSession loaded(write_model());
    family_bench::run(state, loaded, 5, family_bench::kDecoderGraphs);
}
BENCHMARK(BM_MoonshineBase_5s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench_run::runs());

}  // namespace
