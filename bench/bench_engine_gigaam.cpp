// The GigaAM family at the geometry of gigaam-v3-e2e-rnnt (a 16-layer conformer encoder of width
// 768, 16 heads, feed-forward 3072, convolution kernel 5, 4x convolution subsampling of kernel 5,
// 64 mel bins; a transducer with a 1-layer predictor of 320, joint 320 and 1025 classes) with
// random weights, its linear weights in F16, on 5 s of audio, CPU backend with
// bench_run::threads() threads. Counters: those of bench_run::run_audio.
#include <benchmark/benchmark.h>

#include "engine_gigaam/tiny_gigaam.hpp"
#include "family_bench.hpp"

namespace {

namespace gg = orvi::testing::gigaam;

constexpr int32_t kVocab = 1025;

std::string write_model() {
    gg::TinySpec s;
    s.head = "rnnt";
    s.n_layers = 16, s.d = 768, s.heads = 16, s.d_ff = 3072, s.conv_kernel = 5, s.subs_kernel = 5;
    s.mels = 64, s.n_fft = 400, s.win = 400, s.hop = 160;
    s.pred_hidden = 320, s.pred_layers = 1, s.joint_hidden = 320;
    gguf_writer::reshaped()["pred.embed.weight"] = {s.pred_hidden, kVocab};
    gguf_writer::reshaped()["joint.out.weight"] = {s.joint_hidden, kVocab};
    gguf_writer::reshaped()["joint.out.bias"] = {kVocab};
    return family_bench::write_model("gigaam-v3-e2e-rnnt", GGML_TYPE_F16, [&](gguf_writer::GgufBuilder & b) {
        gg::build_tiny(b, s);
        std::vector<std::string> pieces = gg::pieces();
        const std::string blank = pieces.back();
        pieces.pop_back();
        pieces = family_bench::padded_vocab(pieces, kVocab - 1);
        pieces.push_back(blank);
        b.set_string_array("tokenizer.ggml.tokens", pieces);
        b.set_u32("stt.gigaam.predictor.vocab", kVocab);
        b.set_u32("stt.gigaam.joint.num_classes", kVocab);
    });
}

void BM_GigaamV3Rnnt_5s(benchmark::State & state) {
    static bench_run::LoadedSession loaded(write_model());
    family_bench::run(state, loaded, 5);
}
BENCHMARK(BM_GigaamV3Rnnt_5s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench_run::runs());

}  // namespace
