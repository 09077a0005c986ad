// The Canary family at the geometry of canary-180m-flash (a 17-layer conformer encoder of width
// 512, 8 heads, feed-forward 2048, depthwise kernel 9, 256 subsampling channels, 128 mel bins,
// projected to a 4-layer transformer decoder of width 1024, 8 heads, feed-forward 4096, a
// 5248-piece vocabulary and 1024 positions) with random weights, on 5 s of audio,
// CPU backend with bench_run::threads() threads. The end-of-stream logit is pushed down so every
// run generates 64 tokens (the session context is the prompt plus 64). Counters: those of
// bench_run::run_audio (real-time factor, time inside ggml's computations, front end,
// encoder compute, decoder: cross keys and values, prompt pass and every generated step) and the
// tokens generated.
#include <benchmark/benchmark.h>

#include <ggml.h>
#include <gguf.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "canary/canary.hpp"
#include "engine_bench_model.hpp"
#include "engine_bench_run.hpp"
#include "transcribe.h"

namespace {

using bench_model::ModelWriter;

struct Geometry {
    int enc_layers = 17, d = 512, heads = 8, d_ff = 2048, kernel = 9, channels = 256, mels = 128;
    int dec_layers = 4, D = 1024, dec_heads = 8, F = 4096, V = 5248, P = 1024;
};


// `matrix`: the type of the encoder's linear weights and of the decoder's matrices; `as_f32`
// writes quantised ones in single precision, holding the values the type rounds them to.
std::string write_model(const Geometry & g, ggml_type matrix, bool as_f32 = false) {
    const auto path =
        (std::filesystem::temp_directory_path() /
         ("orvi-bench-canary-180m-" + std::string(ggml_type_name(matrix)) + (as_f32 ? "-as-f32" : "") + ".gguf"))
            .string();
    ModelWriter w(size_t{800} << 20);
    w.quantised_as_f32 = as_f32;
    gguf_context * k = w.gguf();
    gguf_set_val_str(k, "general.architecture", "canary");
    gguf_set_val_str(k, "tokenizer.ggml.model", "unigram");
    std::vector<std::string> pieces = {"<|endoftext|>", "<|startoftranscript|>", "<pad>", "<|en|>",
                                       "<|transcribe|>", "<|pnc|>", "<|nopnc|>"};
    while (static_cast<int>(pieces.size()) < g.V) pieces.push_back("\xE2\x96\x81w" + std::to_string(pieces.size()));
    std::vector<const char *> ptrs;
    for (auto & p : pieces) ptrs.push_back(p.c_str());
    gguf_set_arr_str(k, "tokenizer.ggml.tokens", ptrs.data(), ptrs.size());
    gguf_set_val_u32(k, "tokenizer.ggml.eos_token_id", 0);
    const char * langs[] = {"en"};
    gguf_set_arr_str(k, "general.languages", langs, 1);
    auto u32 = [&](const char * key, int v) { gguf_set_val_u32(k, key, static_cast<uint32_t>(v)); };
    u32("stt.canary.encoder.n_layers", g.enc_layers);
    u32("stt.canary.encoder.d_model", g.d);
    u32("stt.canary.encoder.n_heads", g.heads);
    u32("stt.canary.encoder.d_ff", g.d_ff);
    u32("stt.canary.encoder.conv_kernel", g.kernel);
    u32("stt.canary.encoder.subsampling_factor", 8);
    u32("stt.canary.encoder.subsampling_channels", g.channels);
    u32("stt.canary.encoder.pos_emb_max_len", 5000);
    u32("stt.canary.decoder.n_layers", g.dec_layers);
    u32("stt.canary.decoder.d_model", g.D);
    u32("stt.canary.decoder.n_heads", g.dec_heads);
    u32("stt.canary.decoder.d_ff", g.F);
    u32("stt.canary.decoder.max_position", g.P);
    u32("stt.canary.decoder.vocab_size", g.V);
    gguf_set_val_str(k, "stt.canary.decoder.activation", "relu");
    gguf_set_val_bool(k, "stt.canary.decoder.encoder_decoder_proj", true);
    gguf_set_val_str(k, "stt.canary.tokenizer.prompt_format", "canary");
    u32("stt.canary.special.endoftext_id", 0);
    u32("stt.canary.special.startoftranscript_id", 1);
    u32("stt.canary.special.pad_id", 2);
    u32("stt.canary.special.lang.en_id", 3);
    u32("stt.canary.special.transcribe_id", 4);
    u32("stt.canary.special.pnc_id", 5);
    u32("stt.canary.special.nopnc_id", 6);
    bench_model::add_mel_frontend_keys(k, g.mels);

    bench_model::add_fastconformer_encoder(w, {g.enc_layers, g.d, g.heads, g.d_ff, g.kernel, g.channels, g.mels, matrix});
    const int64_t d = g.d, D = g.D, F = g.F;
    w.mat("enc.proj.weight", {d, D}, 0.04f, matrix);
    w.vec("enc.proj.bias", D, 0.0f);
    w.mat("dec.embed.token.weight", {D, g.V}, 0.5f, matrix);
    w.mat("dec.embed.pos_enc", {D, g.P}, 0.1f, GGML_TYPE_F32);
    w.vec("dec.embed.norm.weight", D, 1.0f);
    w.vec("dec.embed.norm.bias", D, 0.0f);
    for (int i = 0; i < g.dec_layers; ++i) {
        const std::string p = "dec.layer." + std::to_string(i) + ".";
        for (const char * n : {"norm1", "norm2", "norm3"}) {
            w.vec(p + n + ".weight", D, 1.0f);
            w.vec(p + n + ".bias", D, 0.0f);
        }
        for (const char * a : {"self_attn.", "cross_attn."})
            for (const char * n : {"q", "k", "v", "o"}) {
                w.mat(p + a + n + ".weight", {D, D}, 0.03f, matrix);
                w.vec(p + a + n + ".bias", D, 0.0f);
            }
        w.mat(p + "ffn.up.weight", {D, F}, 0.03f, matrix);
        w.vec(p + "ffn.up.bias", F, 0.0f);
        w.mat(p + "ffn.down.weight", {F, D}, 0.015f, matrix);
        w.vec(p + "ffn.down.bias", D, 0.0f);
    }
    w.vec("dec.norm.weight", D, 1.0f);
    w.vec("dec.norm.bias", D, 0.0f);
    w.mat("dec.head.weight", {D, g.V}, 0.03f, matrix);
    w.vec("dec.head.bias", g.V, 0.0f, -100.0f);  // id 0 is the end of stream
    if (!gguf_write_to_file(k, path.c_str(), false)) return {};
    return path;
}

constexpr int kNewTokens = 64;


// The argument: 0 half-precision matrices, 1 Q8_0 (the catalogue's package), 2 Q8_0 with the
// encoder's matrices kept quantised instead of promoted to F16 at load.
void BM_Canary180m_5s(benchmark::State & state) {
    bench_run::LoadedSession * session = nullptr;
    if (state.range(0) == 0) {
        static bench_run::LoadedSession f16(write_model(Geometry{}, GGML_TYPE_F16), 5 + kNewTokens);
        session = &f16;
    } else if (state.range(0) == 1) {
        static bench_run::LoadedSession q8(write_model(Geometry{}, GGML_TYPE_Q8_0), 5 + kNewTokens);
        session = &q8;
    } else {
        const bench_run::KeptQuantised kept;
        static bench_run::LoadedSession q8_kept(write_model(Geometry{}, GGML_TYPE_Q8_0), 5 + kNewTokens);
        session = &q8_kept;
    }
    bench_run::LoadedSession & loaded = *session;
    if (!loaded.ok) {
        state.SkipWithError("model load failed");
        return;
    }
    // The context cap ends generation, so a cut-short run is the expected outcome.
    bench_run::run_audio(state, loaded.session, bench_run::Truncation::Accepted);
    state.counters["max_new_tokens"] = kNewTokens;
}
BENCHMARK(BM_Canary180m_5s)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench_run::runs());

// The single-precision products of the encoder at its shapes on the 63 frames of 5 s, one a
// layer in one graph on the same threads: the depthwise-separable subsampling's pointwise
// convolution (256 x 256 on 32 x 126 positions; argument 0 ggml's F32 product, 1 the engine's
// op) and the convolution module's first pointwise convolution (512 x 1024; 2 ggml's, 3 the
// engine's), with the FMA peak and its share.
void BM_Canary180m_PointwiseProduct(benchmark::State & state) {
    const Geometry g;
    const bool own = state.range(0) % 2 == 1;
    if (state.range(0) < 2)
        bench_run::product_reference(state, GGML_TYPE_F32, g.channels, g.channels, 126 * 32, 1, own);
    else bench_run::product_reference(state, GGML_TYPE_F32, g.d, 2 * g.d, 63, g.enc_layers, own);
}
BENCHMARK(BM_Canary180m_PointwiseProduct)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// The leading ids two runs share.
double shared_prefix(const std::vector<int32_t> & a, const std::vector<int32_t> & b) {
    size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
    return static_cast<double>(n);
}

// The accuracy of the Q8_0 package against the same weights in single precision, on the same
// 5 s: rel_l2 is the relative L2 distance of its encoder output (the 8-bit products), rel_l2_f16
// that of its F16 copies (TRANSCRIBE_NO_INT8). own_rel_l2 and own_rel_l2_f16 measure the same
// against the package's own rounded values in single precision, so they leave out the package's
// rounding and show the arithmetic's error. Of the generated ids, same_prefix counts the leading
// ones the 8-bit and F16 runs share, f16_f32_prefix those the F16 copies share with the
// single-precision model's, and kept_prefix those ggml's own Q8_0 product (the matrices kept
// quantised) shares with the F16 copies: random weights leave near-ties that any rounding of the
// products' inputs can turn. Not a timing.
void BM_Canary180m_Accuracy(benchmark::State & state) {
    const std::vector<float> audio = bench_run::test_audio(5);
    auto run = [&](ggml_type type, const char * env, bool as_f32 = false) {
        bench_run::AccuracyRun out;
        const auto l = bench_run::load_with_flag(env, [&] {
            return bench_run::LoadedSession(write_model(Geometry{}, type, as_f32), 5 + kNewTokens);
        });
        if (!l.ok) return out;
        const transcribe_status st =
            transcribe_run(l.session, audio.data(), static_cast<int32_t>(audio.size()), nullptr);
        out.ok = st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_TRUNCATED;
        const auto & s = *dynamic_cast<transcribe::canary::CanarySession *>(l.session);
        out.enc = s.enc_host;
        out.ids = s.generated;
        return out;
    };
    for (auto _ : state) {
        const auto runs = bench_run::accuracy_runs(run);
        if (!bench_run::report_accuracy(state, runs)) return;
        const auto & [f32, int8, f16, own] = runs;
        state.counters["same_prefix"] = shared_prefix(int8.ids, f16.ids);
        state.counters["f16_f32_prefix"] = shared_prefix(f16.ids, f32.ids);
        const bench_run::AccuracyRun kept = run(GGML_TYPE_Q8_0, "TRANSCRIBE_KEEP_QUANTISED");
        if (!kept.ok) {
            state.SkipWithError("a run failed");
            return;
        }
        state.counters["kept_prefix"] = shared_prefix(kept.ids, f16.ids);
    }
}
BENCHMARK(BM_Canary180m_Accuracy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The catalogue's Q8_0 package on each compute device, in one run: the argument is the backend
// request (1 the CPU, 3 the Vulkan device; the row is skipped without one). The label names the
// backend the run used.
void BM_Canary180m_5s_Device(benchmark::State & state) {
    const auto request = static_cast<int32_t>(state.range(0));
    bench_run::LoadedSession loaded(write_model(Geometry{}, GGML_TYPE_Q8_0), 5 + kNewTokens, request);
    if (!loaded.ok) {
        state.SkipWithError(request == TRANSCRIBE_BACKEND_VULKAN ? "no Vulkan device" : "model load failed");
        return;
    }
    bench_run::label_backend(state, loaded.model);
    bench_run::run_audio(state, loaded.session, bench_run::Truncation::Accepted);
    state.counters["max_new_tokens"] = kNewTokens;
}
BENCHMARK(BM_Canary180m_5s_Device)
    ->Arg(TRANSCRIBE_BACKEND_CPU)
    ->Arg(TRANSCRIBE_BACKEND_VULKAN)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
