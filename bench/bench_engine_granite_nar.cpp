// The non-autoregressive Granite speech family at the geometry of the 2B model it shares its
// networks with (a 16-layer conformer encoder of width 1024, 8 heads, feed-forward 4096,
// depthwise kernel 15, block context 200, 160 stacked mel inputs, 348 character and 49,160 BPE
// CTC classes, two captured layers; a 2-layer windowed projector of width 1024, 16 heads, blocks
// of 15 downsampled by 5; the Granite 2B decoder: 40 layers of width 2048, 32 query and 8
// key/value heads, feed-forward 8192, 49,160 tokens) with random weights, its linear weights in
// Q4_0, on 5 s of audio, CPU backend with bench_run::threads() threads. One decoder pass, no
// token loop. Counters: those of bench_run::run_audio.
#include <benchmark/benchmark.h>

#include "engine_granite_nar/tiny_granite_nar.hpp"
#include "family_bench.hpp"

namespace {

namespace gn = orvi::testing::granite_nar;

constexpr int64_t kVocab = 49160;

std::string write_model() {
    gn::TinySpec s;
    s.enc_layers = 16, s.hidden = 1024, s.heads = 8, s.bins = 80, s.ctc = 348, s.bpe = kVocab, s.pool = 2;
    s.ff_mult = 4, s.kernel = 15, s.expansion = 2, s.max_pos_emb = 512, s.context = 200;
    s.layer_indices = {-1, 8};
    s.prj_layers = 2, s.prj_hidden = 1024, s.mlp_ratio = 4, s.prj_heads = 16, s.block = 15, s.downsample = 5;
    s.dec_layers = 40, s.h = 2048, s.inter = 8192, s.n_heads = 32, s.n_kv = 8, s.max_pos = 131072;
    s.emb_mult = 12.0f, s.logits_scaling = 8.0f, s.attn_mult = 0.0078125f, s.residual_mult = 0.22f;
    s.replaced["dec.token_embd.weight"] = {GGML_TYPE_F32, {s.h, kVocab}};
    s.tweak = [](gguf_writer::GgufBuilder & b) {
        b.set_string_array("tokenizer.ggml.tokens",
                           family_bench::padded_vocab(orvi::testing::granite::vocab().pieces, kVocab));
        b.set_u32("stt.granite_nar.text.vocab_size", kVocab);
    };
    return family_bench::write_model("granite-speech-nar", GGML_TYPE_Q4_0,
                                     [&](gguf_writer::GgufBuilder & b) { gn::build_tiny(b, s); });
}

void BM_GraniteSpeechNar_5s(benchmark::State & state) {
    static bench_run::LoadedSession loaded(write_model());
    family_bench::run(state, loaded, 5);
}
BENCHMARK(BM_GraniteSpeechNar_5s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench_run::runs());

}  // namespace
