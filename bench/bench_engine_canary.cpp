// The Canary family at the geometry of canary-180m-flash (a 17-layer conformer encoder of width
// 512, 8 heads, feed-forward 2048, depthwise kernel 9, 256 subsampling channels, 128 mel bins,
// projected to a 4-layer transformer decoder of width 1024, 8 heads, feed-forward 4096, a
// 5248-piece vocabulary and 1024 positions) with random half-precision weights, on 5 s of audio,
// CPU backend with 4 threads. The end-of-stream logit is pushed down so every run generates 64 tokens (the
// session context is the prompt plus 64). Counters: real-time factor (wall time / audio time),
// the milliseconds of the front end, of the encoder graph's compute and of the decoder (cross
// keys and values, prompt pass and every generated step), and the tokens generated.
#include <benchmark/benchmark.h>

#include <ggml.h>
#include <gguf.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "transcribe.h"

namespace {

struct Geometry {
    int enc_layers = 17, d = 512, heads = 8, d_ff = 2048, kernel = 9, channels = 256, mels = 128;
    int dec_layers = 4, D = 1024, dec_heads = 8, F = 4096, V = 5248, P = 1024;
};

class ModelWriter {
public:
    explicit ModelWriter(size_t bytes) {
        ggml_init_params p{bytes, nullptr, false};
        ctx_ = ggml_init(p);
        gguf_ = gguf_init_empty();
    }
    ~ModelWriter() {
        gguf_free(gguf_);
        ggml_free(ctx_);
    }
    gguf_context * gguf() { return gguf_; }
    void mat(const std::string & name, std::vector<int64_t> ne, float scale, ggml_type type = GGML_TYPE_F16) {
        ggml_tensor * t = ggml_new_tensor(ctx_, type, static_cast<int>(ne.size()), ne.data());
        ggml_set_name(t, name.c_str());
        const int64_t n = ggml_nelements(t);
        std::uniform_real_distribution<float> u(-scale, scale);
        if (type == GGML_TYPE_F16) {
            auto * dst = static_cast<ggml_fp16_t *>(t->data);
            for (int64_t i = 0; i < n; ++i) dst[i] = ggml_fp32_to_fp16(u(rng_));
        } else {
            auto * dst = static_cast<float *>(t->data);
            for (int64_t i = 0; i < n; ++i) dst[i] = u(rng_);
        }
        gguf_add_tensor(gguf_, t);
    }
    // n values, the first of them `first`, the rest `value`.
    void vec(const std::string & name, int64_t n, float value, float first) {
        ggml_tensor * t = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, n);
        ggml_set_name(t, name.c_str());
        auto * dst = static_cast<float *>(t->data);
        for (int64_t i = 0; i < n; ++i) dst[i] = value;
        if (n > 0) dst[0] = first;
        gguf_add_tensor(gguf_, t);
    }
    void vec(const std::string & name, int64_t n, float value) { vec(name, n, value, value); }

private:
    ggml_context * ctx_ = nullptr;
    gguf_context * gguf_ = nullptr;
    std::mt19937 rng_{42};
};

std::string write_model(const Geometry & g) {
    const auto path = (std::filesystem::temp_directory_path() / "orvi-bench-canary-180m.gguf").string();
    ModelWriter w(size_t{800} << 20);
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
    gguf_set_val_str(k, "stt.frontend.type", "mel");
    u32("stt.frontend.num_mels", g.mels);
    u32("stt.frontend.sample_rate", 16000);
    u32("stt.frontend.n_fft", 512);
    u32("stt.frontend.win_length", 400);
    u32("stt.frontend.hop_length", 160);
    gguf_set_val_str(k, "stt.frontend.window", "hann");
    gguf_set_val_str(k, "stt.frontend.normalize", "per_feature");
    gguf_set_val_f32(k, "stt.frontend.dither", 0.0f);
    gguf_set_val_f32(k, "stt.frontend.pre_emphasis", 0.97f);
    gguf_set_val_f32(k, "stt.frontend.f_min", 0.0f);
    gguf_set_val_f32(k, "stt.frontend.f_max", 8000.0f);

    const int64_t d = g.d, C = g.channels, ff = g.d_ff, hd = g.d / g.heads, D = g.D, F = g.F;
    const std::string pre = "enc.pre_encode.";
    for (const char * c : {"conv.0", "conv.2", "conv.5"}) {
        w.mat(pre + c + ".weight", {3, 3, 1, C}, 0.3f);
        w.vec(pre + c + ".bias", C, 0.0f);
    }
    for (const char * c : {"conv.3", "conv.6"}) {
        w.mat(pre + c + ".weight", {1, 1, C, C}, 0.06f);
        w.vec(pre + c + ".bias", C, 0.0f);
    }
    w.mat(pre + "out.weight", {C * (g.mels / 8), d}, 0.01f);
    w.vec(pre + "out.bias", d, 0.0f);
    for (int i = 0; i < g.enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char * n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
            w.vec(p + n + ".weight", d, 1.0f);
            w.vec(p + n + ".bias", d, 0.0f);
        }
        for (const char * f : {"ff1", "ff2"}) {
            w.mat(p + f + ".linear1.weight", {d, ff}, 0.03f);
            w.mat(p + f + ".linear2.weight", {ff, d}, 0.015f);
            w.vec(p + f + ".linear1.bias", ff, 0.0f);
            w.vec(p + f + ".linear2.bias", d, 0.0f);
        }
        for (const char * n : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"}) {
            w.mat(p + "attn." + n + ".weight", {d, d}, 0.03f);
            if (std::string(n) != "linear_pos") w.vec(p + "attn." + n + ".bias", d, 0.0f);
        }
        w.mat(p + "attn.pos_bias_u", {hd, g.heads}, 0.1f, GGML_TYPE_F32);
        w.mat(p + "attn.pos_bias_v", {hd, g.heads}, 0.1f, GGML_TYPE_F32);
        w.mat(p + "conv.pointwise1.weight", {1, d, 2 * d}, 0.03f);
        w.vec(p + "conv.pointwise1.bias", 2 * d, 0.0f);
        w.mat(p + "conv.depthwise.weight", {g.kernel, 1, d}, 0.3f);
        w.vec(p + "conv.depthwise.bias", d, 0.0f);
        w.mat(p + "conv.pointwise2.weight", {1, d, d}, 0.03f);
        w.vec(p + "conv.pointwise2.bias", d, 0.0f);
        w.vec(p + "conv.bn.weight", d, 1.0f);
        w.vec(p + "conv.bn.bias", d, 0.0f);
        w.vec(p + "conv.bn.running_mean", d, 0.0f);
        w.vec(p + "conv.bn.running_var", d, 1.0f);
    }
    w.mat("enc.proj.weight", {d, D}, 0.04f);
    w.vec("enc.proj.bias", D, 0.0f);
    w.mat("dec.embed.token.weight", {D, g.V}, 0.5f);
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
                w.mat(p + a + n + ".weight", {D, D}, 0.03f);
                w.vec(p + a + n + ".bias", D, 0.0f);
            }
        w.mat(p + "ffn.up.weight", {D, F}, 0.03f);
        w.vec(p + "ffn.up.bias", F, 0.0f);
        w.mat(p + "ffn.down.weight", {F, D}, 0.015f);
        w.vec(p + "ffn.down.bias", D, 0.0f);
    }
    w.vec("dec.norm.weight", D, 1.0f);
    w.vec("dec.norm.bias", D, 0.0f);
    w.mat("dec.head.weight", {D, g.V}, 0.03f);
    w.vec("dec.head.bias", g.V, 0.0f, -100.0f);  // id 0 is the end of stream
    if (!gguf_write_to_file(k, path.c_str(), false)) return {};
    return path;
}

constexpr int kNewTokens = 64;

struct Loaded {
    transcribe_model * model = nullptr;
    transcribe_session * session = nullptr;
    bool ok = false;
    Loaded() {
        const std::string path = write_model(Geometry{});
        if (path.empty() || transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) return;
        std::filesystem::remove(path);
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_ctx = 5 + kNewTokens;
        sp.n_threads = 4;  // the CI machine is shared; all cores oversubscribe it
        ok = transcribe_session_init(model, &sp, &session) == TRANSCRIBE_OK;
    }
    ~Loaded() {
        if (session) transcribe_session_free(session);
        if (model) transcribe_model_free(model);
    }
};

void BM_Canary180m_5s(benchmark::State & state) {
    static Loaded loaded;
    if (!loaded.ok) {
        state.SkipWithError("model load failed");
        return;
    }
    std::vector<float> audio(5 * 16000);
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f) + noise(rng);
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    double mel = 0, enc = 0, dec = 0, wall = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const transcribe_status st = transcribe_run(loaded.session, audio.data(), static_cast<int32_t>(audio.size()), &rp);
        // The context cap ends generation, so a cut-short run is the expected outcome.
        if (st != TRANSCRIBE_OK && st != TRANSCRIBE_ERR_TRUNCATED) {
            state.SkipWithError("run failed");
            return;
        }
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        transcribe_timings t{};
        t.struct_size = sizeof t;
        transcribe_result_timings(loaded.session, &t);
        mel += t.mel_ms;
        enc += t.encode_ms;
        dec += t.decode_ms;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["rtf"] = wall / n / 5.0;
    state.counters["mel_ms"] = mel / n;
    state.counters["encoder_compute_ms"] = enc / n;
    state.counters["decoder_ms"] = dec / n;
    state.counters["max_new_tokens"] = kNewTokens;
}
BENCHMARK(BM_Canary180m_5s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
