// The real-time Voxtral family at the geometry of voxtral-mini-4b-realtime-2602 (a 32-layer
// causal audio encoder of width 1280, 32 heads of 64, feed-forward 5120, 128 mel bins, sliding
// window 750, frames stacked by 4 into the projector; a 26-layer decoder of width 3072, 32 query
// and 8 key/value heads of 128, feed-forward 9216, 131,072 tokens, time conditioning of 32) with
// random weights, its linear weights in Q4_0, on 5 s of audio, CPU backend with
// bench_run::threads() threads; each run is stopped after about 40 graphs (the encoder, the prompt
// pass and the decoder steps; family_bench::kDecoderGraphs). Counters: those of
// bench_run::run_audio.
#include <benchmark/benchmark.h>

#include "engine_voxtral_realtime/tiny_voxtral_realtime.hpp"
#include "family_bench.hpp"

namespace {

namespace vr = orvi::testing::voxtral_realtime;

constexpr int64_t kVocab = 131072;

std::string write_model() {
    vr::TinySpec s;
    s.enc_layers = 32, s.d = 1280, s.enc_heads = 32, s.enc_head_dim = 64, s.ffn = 5120, s.bins = 128, s.enc_window = 750;
    s.ds = 4, s.per_tok = 8;
    s.dec_layers = 26, s.h = 3072, s.inter = 9216, s.n_heads = 32, s.n_kv = 8, s.head_dim = 128, s.dec_window = 8192;
    s.max_pos = 131072, s.delay = 6, s.ada = 32;
    s.replaced["dec.token_embd.weight"] = {GGML_TYPE_F32, {s.h, kVocab}};
    s.tweak = [](gguf_writer::GgufBuilder & b) {
        b.set_string_array("tokenizer.ggml.tokens", family_bench::padded_vocab(vr::vocab(), kVocab));
        std::vector<int32_t> types(kVocab, 1);
        for (int i = 0; i < 4; ++i) types[static_cast<size_t>(i)] = 3;
        b.set_i32_array("tokenizer.ggml.token_type", types);
        b.set_u32("stt.voxtral_realtime.decoder.vocab_size", kVocab);
    };
    return family_bench::write_model("voxtral-mini-4b-realtime", GGML_TYPE_Q4_0,
                                     [&](gguf_writer::GgufBuilder & b) { vr::build_tiny(b, s); });
}

void BM_VoxtralRealtime4b_5s(benchmark::State & state) {
    static bench_run::LoadedSession loaded(write_model());
    family_bench::run(state, loaded, 5, family_bench::kDecoderGraphs);
}
BENCHMARK(BM_VoxtralRealtime4b_5s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench_run::runs());

}  // namespace
