// The SenseVoice family at the geometry of sensevoice-small (a SANM encoder of 50 blocks of width
// 512 and 20 time blocks after them, 4 heads, feed-forward 2048, memory kernel 11, over 80
// filter-bank bins stacked 7 by 6; a CTC head of 25,055 classes) with random weights, its linear
// weights in F16, on 5 s of audio, CPU backend with bench_run::threads() threads. Counters: those
// of bench_run::run_audio.
#include <benchmark/benchmark.h>

#include "engine_sensevoice/tiny_sensevoice.hpp"
#include "family_bench.hpp"

namespace {

namespace sv = orvi::testing::sensevoice;

constexpr int32_t kVocab = 25055;

std::string write_model() {
    sv::TinySpec s;
    s.n_blocks = 50, s.tp_blocks = 20, s.d = 512, s.heads = 4, s.d_ff = 2048, s.kernel = 11;
    s.mels = 80, s.lfr_m = 7, s.lfr_n = 6;
    s.matrix_type = GGML_TYPE_F16, s.ctc_rows = kVocab;
    return family_bench::write_model("sensevoice-small", GGML_TYPE_F16,
                                     [&](gguf_writer::GgufBuilder & b) {
                                         sv::build_tiny(b, s);
                                         b.set_string_array("tokenizer.ggml.tokens",
                                                            family_bench::padded_vocab(sv::pieces(), kVocab));
                                         std::vector<int32_t> types(kVocab, 1);
                                         for (int i = 0; i < sv::kControl; ++i) types[static_cast<size_t>(i)] = 3;
                                         b.set_i32_array("tokenizer.ggml.token_type", types);
                                     },
                                     {"enc.embed."});
}

void BM_SenseVoiceSmall_5s(benchmark::State & state) {
    static bench_run::LoadedSession loaded(write_model());
    family_bench::run(state, loaded, 5);
}
BENCHMARK(BM_SenseVoiceSmall_5s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench_run::runs());

}  // namespace
