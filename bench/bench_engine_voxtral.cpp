// The Voxtral family at the geometry of voxtral-mini-3b-2507 (a 32-layer audio encoder of width
// 1280, 20 heads, feed-forward 5120, 128 mel bins, 1500 positions, frames stacked by 4 into the
// projector; a 30-layer decoder of width 3072, 32 query and 8 key/value heads of 128,
// feed-forward 8192, 131,072 tokens, its own head) with random weights, its linear weights in
// Q4_0, on 5 s of audio, CPU backend with bench_run::threads() threads; each run is stopped after
// the prompt pass and about 32 decoder steps (family_bench::kDecoderGraphs). Counters: those of
// bench_run::run_audio.
#include <benchmark/benchmark.h>

#include "engine_voxtral/tiny_voxtral.hpp"
#include "family_bench.hpp"

namespace {

namespace vx = orvi::testing::voxtral;

constexpr int64_t kVocab = 131072;

std::string write_model() {
    vx::TinySpec s;
    s.enc_layers = 32, s.d = 1280, s.heads = 20, s.ffn = 5120, s.bins = 128, s.positions = 1500, s.downsample = 4;
    s.dec_layers = 30, s.h = 3072, s.inter = 8192, s.n_heads = 32, s.n_kv = 8, s.head_dim = 128, s.max_pos = 131072;
    s.replaced["dec.token_embd.weight"] = {GGML_TYPE_F32, {s.h, kVocab}};
    s.replaced["dec.output.weight"] = {GGML_TYPE_F32, {s.h, kVocab}};
    s.tweak = [](gguf_writer::GgufBuilder & b) {
        const vx::Vocab & v = vx::vocab();
        b.set_string_array("tokenizer.ggml.tokens", family_bench::padded_vocab(v.pieces, kVocab));
        std::vector<int32_t> types = v.types;
        types.resize(kVocab, 1);
        b.set_i32_array("tokenizer.ggml.token_type", types);
        b.set_u32("stt.voxtral.decoder.vocab_size", kVocab);
    };
    return family_bench::write_model("voxtral-mini-3b", GGML_TYPE_Q4_0,
                                     [&](gguf_writer::GgufBuilder & b) { vx::build_tiny(b, s); });
}

void BM_VoxtralMini3b_5s(benchmark::State & state) {
    static bench_run::LoadedSession loaded(write_model());
    family_bench::run(state, loaded, 5, family_bench::kDecoderGraphs);
}
BENCHMARK(BM_VoxtralMini3b_5s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench_run::runs());

}  // namespace
