// Whisper graphs against an independent float64 torch forward pass, the two file formats against
// each other, flash attention on and off, and the builders' shape rules.
#include "blocks/int8_product.hpp"
#include "blocks/simd_math.hpp"
#include "fixture.hpp"
#include "support/engine_fixture.hpp"
#include "support/relative_l2.hpp"

#include <ggml-backend.h>

#include <cmath>
#include <fstream>

namespace w = transcribe::whisper;
using namespace whisper_test;

namespace {

// Unit for the metadata contexts that graphs are built in: 8 or 16 MiB per graph in these tests.
constexpr uint64_t kMiB = 1024ull * 1024ull;

// Copies a whole tensor out of its backend buffer, so the values survive the next scheduler reset.
// The byte count assumes four bytes per element, so the tensor must be F32; ggml asserts that a
// read stays inside the tensor, which a narrower type would break.
std::vector<float> tensor_values(ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// The error is absolute near zero and relative for large values, because the divisor is 1 +
// |want|: got 0.001 for want 0 and got 9.01 for want 9 both score 0.001. Only the worst element is
// reported, with its index. A size mismatch returns from this helper alone; the calling test goes
// on.
void expect_close(const std::vector<float> & got, const std::vector<float> & want, float tol, const char * what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    float worst = 0.0f;
    size_t at = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const float err = std::fabs(got[i] - want[i]) / (1.0f + std::fabs(want[i]));
        if (!(err <= worst)) {
            worst = err;
            at = i;
        }
    }
    EXPECT_LE(worst, tol) << what << ": worst at " << at << " got " << got[at] << " want " << want[at];
}

// Encodes one window of frame-major features and returns a host copy of the output. The tensor
// itself stays in ws.enc_out, where decode_cached reads it, so this call must come first on the
// same session. The encoder length is not passed on; callers use frames / 2.
std::vector<float> encode(transcribe_session * s, const std::vector<float> & feats, int frames) {
    auto & ws = wsession(s);
    const auto & wm = wmodel(s->model);
    int t_enc = 0;
    EXPECT_EQ(w::encode_window(ws, wm, feats.data(), wm.hparams.enc_num_mel_bins, frames, true, t_enc), TRANSCRIBE_OK);
    return tensor_values(ws.enc_out);
}

// Cross pass, prompt pass over tokens[0..n-1], one cached step for tokens[n]; returns the raw
// logits of all prompt rows followed by the step row.
std::vector<float> decode_cached(transcribe_session * s, const std::vector<int32_t> & tokens, int t_enc) {
    // Needs a session that encode() has already run on: the scheduler and ws.enc_out are both
    // taken from there.
    auto & ws = wsession(s);
    const auto & wm = wmodel(s->model);
    const auto & h = wm.hparams;
    auto & kv = ws.kv_cache;
    // The cache is rebuilt for each call, so no rows of an earlier decode remain and the cross
    // part is sized for this t_enc.
    w::kv_cache_free(kv);
    EXPECT_TRUE(w::kv_cache_init(kv, wm.backend_set.primary, h.dec_max_target_positions, t_enc, h.dec_d_model,
                                 h.dec_n_layers, w::cache_type_for(wm, ws.kv_type)));
    EXPECT_TRUE(w::ensure_compute_ctx(ws, 8 * kMiB));
    // Writes the cross-attention keys and values of ws.enc_out into kv. It has to be computed
    // before the token passes, which read them from the cache instead of the encoder output.
    w::WhisperDecoderGraph cg = w::build_cross_kv_graph(ws.compute_ctx, wm.weights, h, kv, ws.enc_out, t_enc);
    EXPECT_NE(cg.graph, nullptr);
    // Each graph goes through the same order: reset drops the previous graph's allocation, alloc
    // gives the new tensors memory, and only then can inputs be written and the graph computed.
    ggml_backend_sched_reset(ws.sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(ws.sched, cg.graph));
    EXPECT_EQ(ggml_backend_sched_graph_compute(ws.sched, cg.graph), GGML_STATUS_SUCCESS);

    // The last token is held back for the cached step. With 7 tokens n is 6: pass 0 feeds tokens 0
    // to 5 with past 0, pass 1 feeds token 6 with past 6.
    const int n = static_cast<int>(tokens.size()) - 1;
    std::vector<float> out;
    for (int pass = 0; pass < 2; ++pass) {
        const int nt = pass == 0 ? n : 1, past = pass == 0 ? 0 : n;
        EXPECT_TRUE(w::ensure_compute_ctx(ws, 16 * kMiB));
        w::WhisperDecoderGraph g =
            w::build_decoder_graph_kv(ws.compute_ctx, wm.weights, h, kv, nt, past, t_enc, 1, pass == 1, ws.flash_dec);
        EXPECT_NE(g.graph, nullptr);
        if (g.graph == nullptr) return out;
        ggml_backend_sched_reset(ws.sched);
        EXPECT_TRUE(ggml_backend_sched_alloc_graph(ws.sched, g.graph));
        std::vector<int32_t> ids(tokens.begin() + past, tokens.begin() + past + nt), pos;
        // Positions continue from the cached rows, so the single step gets position n, not 0. The
        // input is found by its graph name below.
        for (int i = 0; i < nt; ++i) pos.push_back(past + i);
        ggml_backend_tensor_set(g.token_ids, ids.data(), 0, ids.size() * 4);
        ggml_backend_tensor_set(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), pos.data(), 0, pos.size() * 4);
        // The builder may leave the causal mask out, as it does for a single token without
        // padding: that token may see every row there is.
        if (g.causal_mask != nullptr) {
            const int64_t width = g.causal_mask->ne[0];
            // The mask is added to the attention scores, so -1e9 shuts a column out and 0 admits
            // it. Row r admits the past rows and the prompt up to itself: with past 0, row 2 opens
            // columns 0 to 2. The bound on width keeps the writes inside the row when the mask is
            // wider or narrower than past + nt.
            std::vector<float> m(static_cast<size_t>(width * nt), -1e9f);
            for (int r = 0; r < nt; ++r)
                for (int c = 0; c <= past + r && c < width; ++c) m[static_cast<size_t>(r * width + c)] = 0.0f;
            ggml_backend_tensor_set(g.causal_mask, m.data(), 0, m.size() * 4);
        }
        // The cross cache can hold more rows than the encoder produced. Columns from t_enc up
        // carry no frames of this window, so every token row opens the first t_enc columns only.
        if (g.cross_mask != nullptr) {
            const int64_t width = g.cross_mask->ne[0];
            std::vector<float> m(static_cast<size_t>(width * nt), -1e9f);
            for (int r = 0; r < nt; ++r)
                for (int c = 0; c < t_enc; ++c) m[static_cast<size_t>(r * width + c)] = 0.0f;
            ggml_backend_tensor_set(g.cross_mask, m.data(), 0, m.size() * 4);
        }
        EXPECT_EQ(ggml_backend_sched_graph_compute(ws.sched, g.graph), GGML_STATUS_SUCCESS);
        // Read before the next pass rebuilds the context and resets the scheduler. Appending the
        // rows in token order gives the same layout as decode_full, so one set of expected logits
        // serves both.
        const std::vector<float> v = tensor_values(g.logits_raw);
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

// Runs all tokens in one graph with no cache. The encoder output comes in as a plain input from
// host memory, not from ws.enc_out, so the result can be set against decode_cached to tell a cache
// error from an error in the decoder layers.
std::vector<float> decode_full(transcribe_session * s, const std::vector<int32_t> & tokens,
                               const std::vector<float> & enc, int t_enc) {
    auto & ws = wsession(s);
    const auto & wm = wmodel(s->model);
    const int n = static_cast<int>(tokens.size());
    EXPECT_TRUE(w::ensure_compute_ctx(ws, 16 * kMiB));
    w::WhisperDecoderGraph g = w::build_decoder_graph(ws.compute_ctx, wm.weights, wm.hparams, n, t_enc, ws.flash_dec);
    EXPECT_NE(g.graph, nullptr);
    ggml_backend_sched_reset(ws.sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(ws.sched, g.graph));
    ggml_backend_tensor_set(g.token_ids, tokens.data(), 0, tokens.size() * 4);
    ggml_backend_tensor_set(g.encoder_out, enc.data(), 0, enc.size() * 4);
    // Square lower-triangular mask: row r opens columns 0 to r. It is uploaded only if the graph
    // has a mask input.
    std::vector<float> m(static_cast<size_t>(n) * n, -1e9f);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c <= r; ++c) m[static_cast<size_t>(r * n + c)] = 0.0f;
    if (g.causal_mask != nullptr) ggml_backend_tensor_set(g.causal_mask, m.data(), 0, m.size() * 4);
    EXPECT_EQ(ggml_backend_sched_graph_compute(ws.sched, g.graph), GGML_STATUS_SUCCESS);
    return tensor_values(g.logits_raw);
}

}  // namespace

TEST(WhisperGraphs, GgufAndLegacyFilesLoadIdenticalWeightsAndEncoderOutput) {
    ModelFiles & f = model_files();
    ModelPtr a = load_model(f.gguf_path);
    transcribe_status st = 0;
    ModelPtr b = load_model(f.bin_path, &st);
    ASSERT_TRUE(a && b) << "legacy status " << st;
    EXPECT_STREQ(transcribe_model_name(b.get()), "whisper");
    // Tensors are looked up by the names the writer used, so a missing or renamed weight stops the
    // test with its name. Values must match bit for bit.
    for (const WeightSpec & spec : weight_specs(f.geometry)) {
        ggml_tensor * ta = ggml_get_tensor(wmodel(a.get()).weights_ctx, spec.name.c_str());
        ggml_tensor * tb = ggml_get_tensor(wmodel(b.get()).weights_ctx, spec.name.c_str());
        ASSERT_TRUE(ta && tb) << spec.name;
        EXPECT_EQ(tensor_values(ta), tensor_values(tb)) << spec.name;
    }
    // The window alone gets a tolerance, about one rounding step of a float near 1; the filterbank
    // below must be equal.
    expect_close(tensor_values(wmodel(b.get()).weights.window), tensor_values(wmodel(a.get()).weights.window), 1e-7f,
                 "window");
    EXPECT_EQ(tensor_values(wmodel(b.get()).weights.mel_filterbank),
              tensor_values(wmodel(a.get()).weights.mel_filterbank));

    SessionPtr sa = open_session(a.get()), sb = open_session(b.get());
    // 3000 frames fill the 1500 encoder positions. Exact equality is possible because both
    // sessions run the same graph on equal weights.
    const std::vector<float> feats = test_features(3000, f.geometry.mels);
    EXPECT_EQ(encode(sa.get(), feats, 3000), encode(sb.get(), feats, 3000));
}

TEST(WhisperGraphs, EncoderCrossAttentionAndDecoderMatchTheTorchOracle) {
    ModelFiles & f = model_files();
    const Geometry & g = f.geometry;
    orvi::testing::TempDir dir;
    // Dumps the weights the model file was built from, so the oracle computes from the same
    // numbers without going through the engine's loader.
    ASSERT_TRUE(f.builder.write_values(dir.path().string()));
    const int frames = 600;  // T = 300 < 1500: the cross cache is padded and masked
    const std::vector<float> feats = test_features(frames, g.mels);
    orvi::testing::write_binary(dir.file("mel.f32"), feats);
    const Ids ids = ids_for(g);
    const std::vector<int32_t> tokens = {ids.sot, ids.sot + 1, ids.transcribe, ids.notimestamps, 262, 11, 1000};
    std::string list;
    for (int32_t t : tokens) list += (list.empty() ? "" : ",") + std::to_string(t);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before Python opens it.
    std::ofstream(dir.file("geometry.json"))
        << "{\"d\":" << g.d << ",\"heads\":" << g.heads << ",\"mels\":" << g.mels << ",\"ffn\":" << g.ffn
        << ",\"n_audio_ctx\":" << g.n_audio_ctx << ",\"n_text_ctx\":" << g.n_text_ctx << ",\"n_vocab\":" << g.n_vocab
        << ",\"enc_layers\":" << g.enc_layers << ",\"dec_layers\":" << g.dec_layers << "}";
    ASSERT_TRUE(orvi::testing::run_python(
        dir, orvi::testing::test_source_dir() / "whisper_oracle.py",
        {dir.path().string(), dir.file("geometry.json").string(), dir.file("mel.f32").string(), list, dir.path().string()}))
        << orvi::testing::oracle_log(dir);
    // The script leaves its results in the directory passed as its last argument. The logits hold
    // one row per token, all seven.
    const std::vector<float> want_enc = orvi::testing::read_binary<float>(dir.file("enc_out.f32"));
    const std::vector<float> want_logits = orvi::testing::read_binary<float>(dir.file("logits.f32"));

    ModelPtr m = load_model(f.gguf_path);
    ASSERT_TRUE(m);
    for (bool flash : {true, false}) {
        SCOPED_TRACE(flash ? "flash" : "no flash");
        // Each flash setting gets a session of its own, with the flags set before the first graph
        // is built, since the builders take them as an argument.
        SessionPtr s = open_session(m.get());
        wsession(s.get()).flash_enc = wsession(s.get()).flash_dec = flash;
        const std::vector<float> enc = encode(s.get(), feats, frames);
        expect_close(enc, want_enc, 2e-3f, "encoder output");
        // The encoder halves the frame count: 600 frames give 300 rows.
        const int t_enc = frames / 2;
        expect_close(decode_cached(s.get(), tokens, t_enc), want_logits, 2e-3f, "cached decoder logits");
        // Fed with the engine's own encoder output, as the cached path is, so both decoders start
        // from the same values.
        expect_close(decode_full(s.get(), tokens, enc, t_enc), want_logits, 2e-3f, "full decoder logits");
    }
}

TEST(WhisperGraphs, BuildersApplyTheirShapeRules) {
    ModelFiles & f = model_files();
    ModelPtr m = load_model(f.gguf_path);
    ASSERT_TRUE(m);
    const auto & wm = wmodel(m.get());
    const auto & h = wm.hparams;
    // The last field is no_alloc: the context holds tensor and graph descriptions without data.
    // That is enough here, as shapes are inspected and nothing is computed.
    ggml_init_params ip{16 * kMiB, nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    w::WhisperKVCache kv;
    // A self cache of 40 rows is small enough for the cases below to reach its end. The 1500 cross
    // rows are rounded up to 1536, and one tensor holds the keys of all layers.
    ASSERT_TRUE(w::kv_cache_init(kv, wm.backend_set.primary, 40, 1500, h.dec_d_model, h.dec_n_layers, GGML_TYPE_F32));
    EXPECT_EQ(kv.cross_capacity, 1536);
    EXPECT_EQ(ggml_nelements(kv.kv_cross_k), int64_t{1536} * h.dec_d_model * h.dec_n_layers);
    // The refused builds below are expected, so their log output is kept out of the test's.
    orvi::testing::SilentEngineLog silent;

    // An odd frame count is refused although its half would fit the 1500 positions.
    EXPECT_EQ(w::build_encoder_graph(ctx, wm.weights, h, 2999, true).graph, nullptr);
    EXPECT_EQ(w::build_encoder_graph(ctx, wm.weights, h, 3002, true).graph, nullptr);  // T 1501 > 1500
    w::WhisperEncoderGraph eg = w::build_encoder_graph(ctx, wm.weights, h, 3000, true);
    ASSERT_NE(eg.graph, nullptr);
    EXPECT_EQ(eg.output->ne[1], 1500);
    // The output flag stops the graph allocator from reusing the tensor's memory, so it can still
    // be read after the compute.
    EXPECT_TRUE(eg.output->flags & GGML_TENSOR_FLAG_OUTPUT);

    struct Case {
        int n, past, pad;
        bool builds;
        int64_t mask_width;  // 0: no causal mask
    };
    // The mask width is past + n rounded up to pad and capped at the 40 cache rows: 5 + 1 with pad
    // 32 gives 32, and 30 + 3 would give 64 but stops at 40. A lone token with pad 1 needs no
    // mask. 6 + 34 just fills the cache; 6 + 35 is one row too many and is refused.
    const Case cases[] = {
        {1, 5, 1, true, 0}, {1, 5, 32, true, 32}, {35, 6, 1, false, 0}, {34, 6, 1, true, 40}, {3, 30, 32, true, 40},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " past=" << c.past << " pad=" << c.pad);
        // Empties the context so each graph starts with the full 16 MiB. Tensors of the previous
        // graph, eg included, must not be touched afterwards; kv stays valid.
        ggml_reset(ctx);
        w::WhisperDecoderGraph g = w::build_decoder_graph_kv(ctx, wm.weights, h, kv, c.n, c.past, 1500, c.pad, true, true);
        EXPECT_EQ(g.graph != nullptr, c.builds);
        if (!c.builds) continue;
        EXPECT_EQ(g.causal_mask != nullptr ? g.causal_mask->ne[0] : 0, c.mask_width);
        ASSERT_NE(g.cross_mask, nullptr);  // T 1500 inside a 1536-row cross cache
        EXPECT_EQ(g.cross_mask->ne[0], 1536);
        EXPECT_TRUE(g.logits_raw->flags & GGML_TENSOR_FLAG_OUTPUT);
    }
    ggml_reset(ctx);
    // The text context is an inclusive limit: a prompt of exactly that many tokens builds, one
    // more does not.
    EXPECT_NE(w::build_decoder_graph(ctx, wm.weights, h, h.dec_max_target_positions, 10, true).graph, nullptr);
    ggml_reset(ctx);
    EXPECT_EQ(w::build_decoder_graph(ctx, wm.weights, h, h.dec_max_target_positions + 1, 10, true).graph, nullptr);
    w::kv_cache_free(kv);
    ggml_free(ctx);
}

namespace {

// The encoder output of one whole window of a model file.
std::vector<float> encode_model(const std::string & path, const char * env) {
    // The variable is set for the load only, so what it selects has to be settled by the time the
    // model is loaded. It is process-wide and is cleared before the early return, so a failed load
    // does not pass it on to later tests.
    if (env != nullptr) setenv(env, "1", 1);
    ModelPtr m = load_model(path);
    if (env != nullptr) unsetenv(env);
    if (!m) {
        ADD_FAILURE() << "load failed";
        return {};
    }
    // Declared after the model, so the session is destroyed first.
    SessionPtr s = open_session(m.get());
    return encode(s.get(), test_features(3000, wmodel(m.get()).hparams.enc_num_mel_bins), 3000);
}

// The encoder's stages over one window of test features: the two stem convolutions, the
// embedding (with the positions) and the output.
struct EncoderStages {
    std::vector<float> conv1, conv2, embed, out;
};

// Encodes twice: once through encode() for the final output, then with a hand-built graph of the
// same window whose inner tensors can be read. The environment variable covers the load alone, as
// in encode_model.
EncoderStages encode_stages(const std::string & path, const char * env, int frames) {
    if (env != nullptr) setenv(env, "1", 1);
    ModelPtr m = load_model(path);
    if (env != nullptr) unsetenv(env);
    if (!m) {
        ADD_FAILURE() << "load failed";
        return {};
    }
    SessionPtr s = open_session(m.get());
    const auto & wm = wmodel(m.get());
    const std::vector<float> feats = test_features(frames, wm.hparams.enc_num_mel_bins);
    EncoderStages out;
    out.out = encode(s.get(), feats, frames);  // readies the session's scheduler
    auto & ws = wsession(s.get());
    EXPECT_TRUE(w::ensure_compute_ctx(ws, 8 * kMiB));
    w::WhisperEncoderGraph g = w::build_encoder_graph(ws.compute_ctx, wm.weights, wm.hparams, frames, ws.flash_enc);
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr) return out;
    // Has to happen before allocation. Inner tensors are otherwise free to be overwritten by later
    // steps of the graph, and the reads below would return other data.
    for (ggml_tensor * t : {g.conv1_out, g.conv2_out, g.embed_out}) ggml_set_output(t);
    ggml_backend_sched_reset(ws.sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(ws.sched, g.graph));
    ggml_backend_tensor_set(g.mel_in, feats.data(), 0, feats.size() * sizeof(float));
    EXPECT_EQ(ggml_backend_sched_graph_compute(ws.sched, g.graph), GGML_STATUS_SUCCESS);
    out.conv1 = tensor_values(g.conv1_out);
    out.conv2 = tensor_values(g.conv2_out);
    out.embed = tensor_values(g.embed_out);
    return out;
}

}  // namespace

// A Q8_0 package keeps the precision of what it stores in F32: against a file of the package's
// own values in single precision, its stem convolutions and the embedding agree within single
// precision's rounding, and its encoder output, where only the Q8_0 matrices take the 8-bit
// product (16-bit inputs), within that product's rounding, nearer than the F16 copies come.
TEST(WhisperGraphs, QuantisedPackageKeepsItsSinglePrecisionStem) {
    orvi::testing::TempDir dir;
    std::string paths[2];
    for (const bool as_f32 : {false, true}) {
        Geometry g;
        g.matrix_type = GGML_TYPE_Q8_0;
        g.matrices_as_f32 = as_f32;
        gguf_writer::GgufBuilder b;
        fill_gguf(b, g);
        // The flag doubles as the index: paths[0] is the Q8_0 file, paths[1] the same rounded
        // values stored as F32. Quantisation error is thus in both files and drops out of the
        // comparison.
        paths[as_f32] = dir.file(as_f32 ? "own.gguf" : "q8.gguf").string();
        ASSERT_TRUE(b.write(paths[as_f32]));
    }
    const int frames = 600;
    const EncoderStages own = encode_stages(paths[1], nullptr, frames);
    const EncoderStages q8 = encode_stages(paths[0], nullptr, frames);
    // Same file as q8; the variable makes the loader take the F16 copies instead of the 8-bit
    // products.
    const EncoderStages f16 = encode_stages(paths[0], "TRANSCRIBE_NO_INT8", frames);
    struct Stage {
        const char * name;
        const std::vector<float> *got, *want;
    };
    for (const Stage & st : {Stage{"conv1", &q8.conv1, &own.conv1}, Stage{"conv2", &q8.conv2, &own.conv2},
                             Stage{"embedding", &q8.embed, &own.embed}}) {
        const double l2 = orvi::test::relative_l2(*st.got, *st.want);
        std::printf("%s relative L2 to the package's values: %.2e\n", st.name, l2);
        EXPECT_LT(l2, 1e-6) << st.name;
    }
    // Both distances are measured from the same reference, so the second check below ranks the two
    // products whatever their absolute error.
    const double l2 = orvi::test::relative_l2(q8.out, own.out), l2_f16 = orvi::test::relative_l2(f16.out, own.out);
    std::printf("encoder output relative L2 to the package's values: 8-bit %.2e, F16 copies %.2e\n", l2, l2_f16);
    EXPECT_LT(l2, 1e-4);
    EXPECT_LT(l2, l2_f16);
}

// Attention keeps the file's precision: a file of F32 matrices gives the encoder output of the
// single-precision attention, while a Q8_0 file's takes the integer products.
TEST(WhisperGraphs, SinglePrecisionFilesKeepSinglePrecisionAttention) {
    orvi::testing::TempDir dir;
    for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_Q8_0}) {
        SCOPED_TRACE(ggml_type_name(type));
        Geometry g;
        g.matrix_type = type;
        gguf_writer::GgufBuilder b;
        fill_gguf(b, g);
        const std::string path = dir.file(std::string(ggml_type_name(type)) + ".gguf").string();
        ASSERT_TRUE(b.write(path));
        const std::vector<float> plain = encode_model(path, nullptr);
        std::vector<float> single;
        {
            // Covers the load and the encode, and ends with this block, so the next type's plain
            // run is made without it.
            orvi::testing::ScopedEnvVar f32("TRANSCRIBE_F32_ATTENTION", "1");
            single = encode_model(path, nullptr);
        }
        // A failed load yields an empty vector, and two empty vectors would pass as equal.
        ASSERT_FALSE(plain.empty());
        // With F32 matrices the switch must change nothing, down to the bit. With Q8_0 the outputs
        // must differ, which shows that the plain run did not take the single-precision path;
        // without AVX2 nothing is claimed for that type.
        if (type == GGML_TYPE_F32) {
            EXPECT_EQ(plain, single);
        } else if (transcribe::simd::have_avx2()) {
            EXPECT_NE(plain, single);
        }
    }
}

// The Q8_0 model's 8-bit products give its F16 copies' encoder output (the weights are the same
// Q8_0 values, the inputs rounded to 16 bits), within 1 % (relative L2) of the single-precision
// model's. (The random model's greedy text changes with any rounding, F16 copies against F32
// too, so it cannot stand for the tokens here.)
TEST(WhisperGraphs, EightBitProductsKeepTheHalfPrecisionResult) {
    orvi::testing::TempDir dir;
    std::string paths[2];
    for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_Q8_0}) {
        Geometry g;
        g.matrix_type = type;
        gguf_writer::GgufBuilder b;
        fill_gguf(b, g);
        // paths[0] is F32, paths[1] is Q8_0. Here the F32 file holds the values before
        // quantisation, so the distance to it includes the Q8_0 rounding of the weights, hence the
        // wider limit of 0.01.
        paths[type == GGML_TYPE_Q8_0] = dir.file(std::string(ggml_type_name(type)) + ".gguf").string();
        ASSERT_TRUE(b.write(paths[type == GGML_TYPE_Q8_0]));
    }
    const std::vector<float> f32 = encode_model(paths[0], nullptr);
    const std::vector<float> int8 = encode_model(paths[1], nullptr);
    const std::vector<float> f16 = encode_model(paths[1], "TRANSCRIBE_NO_INT8");
    // A failed load gives an empty vector, which stops the test here before any distance is
    // computed.
    ASSERT_EQ(int8.size(), f32.size());
    ASSERT_EQ(f16.size(), f32.size());
    const double l2 = orvi::test::relative_l2(int8, f32), l2_f16 = orvi::test::relative_l2(f16, f32),
                 between = orvi::test::relative_l2(int8, f16);
    std::printf("encoder relative L2: 8-bit vs F32 %.5f, F16 copies vs F32 %.5f, 8-bit vs F16 copies %.6f\n", l2,
                l2_f16, between);
    EXPECT_LT(l2, 0.01);
    // Ten times tighter than the limit above: both runs share the quantised weights, so only the
    // arithmetic separates them.
    EXPECT_LT(between, 1e-3);
}

// A model in half precision decodes its prompt's few rows and each cached step in the halves
// layout, with the activations in single precision: its logits stay nearer the single-precision
// file of the same values than ggml's F16 products (the layout turned off) come, whose inputs
// are rounded to 16 bits. (The cross keys and values of both, products of the window's
// frames, keep ggml's F16 product.)
TEST(WhisperGraphs, HalfPrecisionStepsComeNearerTheSinglePrecisionLogits) {
    if (!transcribe::int8::avx2_available()) GTEST_SKIP() << "the halves layout runs where the AVX2 kernels do";
    orvi::testing::TempDir dir;
    std::string paths[2];
    for (const bool as_f32 : {false, true}) {
        Geometry g;
        g.matrix_type = GGML_TYPE_F16;
        g.matrices_as_f32 = as_f32;
        gguf_writer::GgufBuilder b;
        fill_gguf(b, g);
        paths[as_f32] = dir.file(as_f32 ? "f32.gguf" : "f16.gguf").string();
        ASSERT_TRUE(b.write(paths[as_f32]));
    }
    // Supplies only token ids and the mel count, which the two files share because they change
    // nothing but how matrices are stored.
    const Geometry g;
    const Ids ids = ids_for(g);
    const std::vector<int32_t> tokens = {ids.sot, ids.sot + 1, ids.transcribe, ids.notimestamps, 262, 11, 1000};
    const int frames = 600;
    const std::vector<float> feats = test_features(frames, g.mels);
    auto logits = [&](const std::string & path, bool halves) {
        // A process-wide switch, set before the load and left in place through the decode, so the
        // whole run sees one setting.
        transcribe::set_half_products(halves);
        ModelPtr m = load_model(path);
        EXPECT_TRUE(m);
        if (!m) return std::vector<float>{};
        SessionPtr s = open_session(m.get());
        // The returned copy is not needed; the call fills ws.enc_out for the cross pass in
        // decode_cached.
        encode(s.get(), feats, frames);
        std::vector<float> out = decode_cached(s.get(), tokens, frames / 2);
        transcribe::set_half_products(true);
        return out;
    };
    // The initialisers run one after the other, left to right, so the runs never overlap on the
    // shared switch.
    const std::vector<float> single = logits(paths[1], true), halves = logits(paths[0], true),
                             ggml_f16 = logits(paths[0], false);
    ASSERT_EQ(halves.size(), single.size());
    ASSERT_EQ(ggml_f16.size(), single.size());
    const double near = orvi::test::relative_l2(halves, single), far = orvi::test::relative_l2(ggml_f16, single);
    std::printf("step logits relative L2 to single precision: halves %.3g, ggml's F16 products %.3g\n", near, far);
    // Two conditions: the halves layout must be close in itself, and closer than ggml's product on
    // the same file.
    EXPECT_LT(near, 2e-3);
    EXPECT_LT(near, far);
}
