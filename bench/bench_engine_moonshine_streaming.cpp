// The Moonshine streaming family at the geometry of moonshine-streaming-small (raw 16 kHz audio
// in 80-sample frames; a 12-layer encoder of width 620, 8 heads of 64, feed-forward 2480,
// sliding windows of 16 frames back and 4 ahead in every third layer; a 10-layer decoder of width 512, 8 heads, feed-forward 2048, 32,768 tokens) with random
// weights, its linear weights in F16, on 5 s of audio, CPU backend with bench_run::threads()
// threads; each run is stopped after about 40 graphs (the encoder, the cross keys and values and
// the decoder steps; family_bench::kDecoderGraphs). Counters: those of bench_run::run_audio.
#include <benchmark/benchmark.h>

#include "engine_moonshine_streaming/tiny_moonshine_streaming.hpp"
#include "family_bench.hpp"

namespace {

namespace mst = orvi::testing::moonshine_streaming;

constexpr int64_t kVocab = 32768;

std::string write_model() {
    mst::TinySpec s;
    s.enc_layers = 12, s.E = 620, s.enc_heads = 8, s.enc_head_dim = 64, s.enc_ffn = 2480, s.frame_len = 80;
    s.windows.clear();
    for (int i = 0; i < s.enc_layers; ++i) s.windows.insert(s.windows.end(), {16, i % 3 == 0 ? 4 : 0});
    s.dec_layers = 10, s.D = 512, s.dec_heads = 8, s.dec_ffn = 2048, s.max_pos = 4096;
    s.matrix_type = GGML_TYPE_F16;
    gguf_writer::reshaped()["dec.token_embd.weight"] = {s.D, kVocab};
    gguf_writer::reshaped()["dec.lm_head.weight"] = {s.D, kVocab};
    return family_bench::write_model("moonshine-streaming-small", GGML_TYPE_F16, [&](gguf_writer::GgufBuilder & b) {
        mst::build_tiny(b, s);
        b.set_string_array("tokenizer.ggml.tokens",
                           family_bench::padded_vocab(orvi::testing::tiny_word_pieces(), kVocab));
        std::vector<int32_t> types(kVocab, 1);
        for (int i = 0; i < 3; ++i) types[static_cast<size_t>(i)] = 3;
        b.set_i32_array("tokenizer.ggml.token_type", types);
        b.set_u32("stt.moonshine_streaming.decoder.vocab_size", kVocab);
    });
}

void BM_MoonshineStreamingSmall_5s(benchmark::State & state) {
    static bench_run::LoadedSession loaded(write_model());
    family_bench::run(state, loaded, 5, family_bench::kDecoderGraphs);
}
BENCHMARK(BM_MoonshineStreamingSmall_5s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench_run::runs());

}  // namespace
