// The Granite speech family at the geometry of granite-speech-3.3-2b (a 16-layer conformer
// encoder of width 1024, 8 heads, feed-forward 4096, depthwise kernel 15, block context 200,
// 160 stacked mel inputs, 348 CTC classes; a 2-layer window Q-Former of width 1024, 16 heads,
// window 15, downsampling 5; the Granite 2B decoder: 40 layers of width 2048, 32 query and 8
// key/value heads, feed-forward 8192, 49,160 tokens, tied head) with random weights, its linear
// weights in Q4_0, on 5 s of audio, CPU backend with bench_run::threads() threads; each run is
// stopped after the prompt pass and about 32 decoder steps (family_bench::kDecoderGraphs).
// Counters: those of bench_run::run_audio.
#include <benchmark/benchmark.h>

#include "engine_granite/tiny_granite.hpp"
#include "family_bench.hpp"

namespace {

namespace gr = orvi::testing::granite;

constexpr int64_t kVocab = 49160;

std::string write_model() {
    gr::TinySpec s;
    s.enc_layers = 16, s.hidden = 1024, s.heads = 8, s.bins = 80, s.ctc = 348, s.ff_mult = 4, s.kernel = 15;
    s.expansion = 2, s.max_pos_emb = 512, s.context = 200;
    s.cat = {};
    s.prj_layers = 2, s.prj_hidden = 1024, s.prj_inter = 4096, s.prj_heads = 16, s.window = 15, s.downsample = 5;
    s.dec_layers = 40, s.h = 2048, s.inter = 8192, s.n_heads = 32, s.n_kv = 8, s.max_pos = 131072;
    s.emb_mult = 12.0f, s.logits_scaling = 8.0f, s.attn_mult = 0.0078125f, s.residual_mult = 0.22f;
    s.tied = true;
    s.replaced["dec.token_embd.weight"] = {GGML_TYPE_F32, {s.h, kVocab}};
    s.tweak = [](gguf_writer::GgufBuilder & b) {
        b.set_string_array("tokenizer.ggml.tokens", family_bench::padded_vocab(gr::vocab().pieces, kVocab));
        b.set_u32("stt.granite.decoder.vocab_size", kVocab);
    };
    return family_bench::write_model("granite-speech-2b", GGML_TYPE_Q4_0,
                                     [&](gguf_writer::GgufBuilder & b) { gr::build_tiny(b, s); });
}

void BM_GraniteSpeech2b_5s(benchmark::State & state) {
    static bench_run::LoadedSession loaded(write_model());
    family_bench::run(state, loaded, 5, family_bench::kDecoderGraphs);
}
BENCHMARK(BM_GraniteSpeech2b_5s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench_run::runs());

}  // namespace
