// The Qwen3-ASR family at the geometry of Qwen3-ASR-0.6B (an 18-layer audio encoder of width 896,
// 14 heads, feed-forward 3584, 128 mel bins, 480 downsampling channels, output 1024; a 28-layer
// decoder of width 1024, 16 query and 8 key/value heads of 128, feed-forward 3072, 151,936
// tokens, tied head) with random weights, its linear weights in Q8_0, on 5 s of audio, CPU
// backend with bench_run::threads() threads; each run is stopped after the prompt pass and about
// 32 decoder steps (family_bench::kDecoderGraphs). Counters: those of bench_run::run_audio.
#include <benchmark/benchmark.h>

#include "engine_qwen3/tiny_qwen3.hpp"
#include "family_bench.hpp"

namespace {

namespace q = orvi::testing::qwen3;

constexpr int64_t kVocab = 151936;

std::string write_model() {
    q::TinySpec s;
    s.enc_layers = 18, s.d = 896, s.heads = 14, s.ffn = 3584, s.bins = 128, s.hidden_c = 480;
    s.dec_layers = 28, s.h = 1024, s.inter = 3072, s.n_heads = 16, s.n_kv = 8, s.head_dim = 128, s.max_pos = 65536;
    s.replaced["dec.token_embd.weight"] = {GGML_TYPE_F32, {s.h, kVocab}};
    s.tweak = [](gguf_writer::GgufBuilder & b) {
        b.set_string_array("tokenizer.ggml.tokens", family_bench::padded_vocab(q::vocab().pieces, kVocab));
        b.set_u32("stt.qwen3_asr.decoder.vocab_size", kVocab);
        b.set_u32("stt.qwen3_asr.decoder.rope_mrope_section_t", 24);
        b.set_u32("stt.qwen3_asr.decoder.rope_mrope_section_h", 20);
        b.set_u32("stt.qwen3_asr.decoder.rope_mrope_section_w", 20);
    };
    return family_bench::write_model("qwen3-asr-0.6b", GGML_TYPE_Q8_0,
                                     [&](gguf_writer::GgufBuilder & b) { q::build_tiny(b, s); });
}

void BM_Qwen3Asr06b_5s(benchmark::State & state) {
    static bench_run::LoadedSession loaded(write_model());
    family_bench::run(state, loaded, 5, family_bench::kDecoderGraphs);
}
BENCHMARK(BM_Qwen3Asr06b_5s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench_run::runs());

}  // namespace
