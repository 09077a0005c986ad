// The GigaAM family at the geometry of gigaam-v3-e2e-rnnt (a 16-layer conformer encoder of width
// 768, 16 heads, feed-forward 3072, convolution kernel 5, 4x convolution subsampling of kernel 5,
// 64 mel bins; a transducer with a 1-layer predictor of 320, joint 320 and 1025 classes) with
// random weights, its linear weights in F16, on 5 s of audio, CPU backend with
// bench_run::threads() threads. Counters: those of bench_run::run_audio, and the tokens the last
// run emitted (tokens) over its encoder frames (frames). The random joint emits the most symbols
// a frame allows (ten); the _Blank row lifts the blank's bias so that it emits about as a
// speaker does, a symbol every few frames.
#include <benchmark/benchmark.h>

#include "engine_gigaam/tiny_gigaam.hpp"
#include "family_bench.hpp"

namespace {

namespace gg = orvi::testing::gigaam;

constexpr int32_t kVocab = 1025;
// About 30 tokens over the 125 frames of 5 s, one every four frames.
constexpr float kBlankBias = 3.75f;

std::string write_model(const std::string & name, float blank_bias) {
    gg::TinySpec s;
    s.head = "rnnt";
    s.n_layers = 16, s.d = 768, s.heads = 16, s.d_ff = 3072, s.conv_kernel = 5, s.subs_kernel = 5;
    s.mels = 64, s.n_fft = 400, s.win = 400, s.hop = 160;
    s.pred_hidden = 320, s.pred_layers = 1, s.joint_hidden = 320;
    gguf_writer::reshaped()["pred.embed.weight"] = {s.pred_hidden, kVocab};
    gguf_writer::reshaped()["joint.out.weight"] = {s.joint_hidden, kVocab};
    gguf_writer::reshaped()["joint.out.bias"] = {kVocab};
    gguf_writer::reshaped_edits()["joint.out.bias"] = [blank_bias](std::vector<float> & v) { v.back() += blank_bias; };
    return family_bench::write_model(name, GGML_TYPE_F16, [&](gguf_writer::GgufBuilder & b) {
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

void run_row(benchmark::State & state, bench_run::LoadedSession & loaded) {
    family_bench::run(state, loaded, 5);
    if (!loaded.ok) return;
    state.counters["tokens"] = transcribe_result_n_tokens(loaded.session);
    state.counters["frames"] = 5 * 25;  // 40 ms an encoder frame
}

void BM_GigaamV3Rnnt_5s(benchmark::State & state) {
    static bench_run::LoadedSession loaded(write_model("gigaam-v3-e2e-rnnt", 0.0f));
    run_row(state, loaded);
}
BENCHMARK(BM_GigaamV3Rnnt_5s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench_run::runs());

void BM_GigaamV3Rnnt_5s_Blank(benchmark::State & state) {
    static bench_run::LoadedSession loaded(write_model("gigaam-v3-e2e-rnnt-blank", kBlankBias));
    run_row(state, loaded);
}
BENCHMARK(BM_GigaamV3Rnnt_5s_Blank)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench_run::runs());

}  // namespace
