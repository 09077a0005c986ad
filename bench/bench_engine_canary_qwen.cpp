// The Canary-Qwen family at the geometry of canary-qwen-2.5b (a 32-layer FastConformer encoder of
// width 1024, 8 heads, feed-forward 4096, depthwise kernel 9, 256 subsampling channels, 128 mel
// bins; the Qwen3-1.7B decoder: 28 layers of width 2048, 16 query and 8 key/value heads of 128,
// feed-forward 6144, 151,936 tokens, tied head) with random weights, its linear weights in Q4_0,
// on 5 s of audio, CPU backend with bench_run::threads() threads. The family asks the abort
// callback only when a run starts, so each run decodes the random text to its 256-token budget
// (cut short, which counts as done). Counters: those of bench_run::run_audio.
#include <benchmark/benchmark.h>

#include "engine_canary_qwen/tiny_canary_qwen.hpp"
#include "family_bench.hpp"

namespace {

namespace cq = orvi::testing::canary_qwen;

constexpr int64_t kVocab = 151936;

std::string write_model() {
    cq::TinySpec s;
    s.enc_layers = 32, s.d = 1024, s.heads = 8, s.d_ff = 4096, s.kernel = 9, s.channels = 256;
    s.dec_layers = 28, s.D = 2048, s.inter = 6144, s.n_heads = 16, s.n_kv = 8, s.head_dim = 128, s.max_pos = 40960;
    s.replaced["dec.token_embd.weight"] = {GGML_TYPE_F32, {s.D, kVocab}};
    s.tweak = [](gguf_writer::GgufBuilder & b) {
        b.set_string_array("tokenizer.ggml.tokens", family_bench::padded_vocab(cq::vocab().pieces, kVocab));
        b.set_u32("stt.canary_qwen.decoder.vocab_size", kVocab);
    };
    return family_bench::write_model("canary-qwen-2.5b", GGML_TYPE_Q4_0,
                                     [&](gguf_writer::GgufBuilder & b) { cq::build_tiny(b, s); });
}

void BM_CanaryQwen25b_5s(benchmark::State & state) {
    static bench_run::LoadedSession loaded(write_model());
    family_bench::run(state, loaded, 5);
}
BENCHMARK(BM_CanaryQwen25b_5s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench_run::runs());

}  // namespace
