// The FunASR-Nano family at the geometry of fun-asr-nano-2512 (a 50-block SANM encoder of width
// 512, 20 of them time-pooled, 4 heads, feed-forward 2048, memory kernel 11, 80 mel bins stacked
// 7 by 6; a 2-block adaptor of width 1024; the Qwen3-0.6B decoder: 28 layers of width 1024, 16
// query and 8 key/value heads of 128, feed-forward 3072, 151,936 tokens, tied head) with random
// weights, its linear weights in Q8_0, on 5 s of audio, CPU backend with bench_run::threads()
// threads; each run is stopped after the prompt pass and about 32 decoder steps
// (family_bench::kDecoderGraphs). Counters: those of bench_run::run_audio.
#include <benchmark/benchmark.h>

#include "engine_funasr_nano/tiny_funasr_nano.hpp"
#include "family_bench.hpp"

namespace {

namespace fn = orvi::testing::funasr_nano;

constexpr int64_t kVocab = 151936;

std::string write_model() {
    fn::TinySpec s;
    s.n_blocks = 50, s.tp_blocks = 20, s.d = 512, s.heads = 4, s.d_ff = 2048, s.kernel = 11;
    s.mels = 80, s.lfr_m = 7, s.lfr_n = 6;
    s.ad_blocks = 2, s.ad_pre = 2048, s.ad_ffn = 2048, s.ad_heads = 8, s.ad_head = 128;
    s.dec_layers = 28, s.h = 1024, s.inter = 3072, s.n_heads = 16, s.n_kv = 8, s.head_dim = 128, s.max_pos = 40960;
    s.replaced["dec.token_embd.weight"] = {GGML_TYPE_F32, {s.h, kVocab}};
    s.tweak = [](gguf_writer::GgufBuilder & b) {
        b.set_string_array("tokenizer.ggml.tokens", family_bench::padded_vocab(fn::vocab().pieces, kVocab));
        b.set_u32("stt.funasr_nano.decoder.vocab_size", kVocab);
    };
    return family_bench::write_model("fun-asr-nano-2512", GGML_TYPE_Q8_0,
                                     [&](gguf_writer::GgufBuilder & b) { fn::build_tiny(b, s); });
}

void BM_FunAsrNano_5s(benchmark::State & state) {
    static bench_run::LoadedSession loaded(write_model());
    family_bench::run(state, loaded, 5, family_bench::kDecoderGraphs);
}
BENCHMARK(BM_FunAsrNano_5s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench_run::runs());

}  // namespace
