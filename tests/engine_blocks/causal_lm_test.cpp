// Causal language-model blocks against the NumPy reference in oracle_causal_lm.py: every block
// variant, KV-cached decoding equal to the full causal pass, the cache records, the gate/up
// packing and the batched greedy loop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "api.hpp"
#include "backend.hpp"
#include "blocks/causal_lm.hpp"
#include "blocks/int8_product.hpp"
#include "harness.hpp"
#include "model.hpp"
#include "support/python_oracle.hpp"

using namespace blocks_test;
using namespace transcribe;
using namespace transcribe::causal_lm;

namespace {

// The query width is 4 * 8 = 32, twice kEmbd, so the output projection is not square and swapped
// dimensions there show as a shape error. kVocab bounds the token ids: the prompts and end tokens
// below stay within 0 to 11.
constexpr int kEmbd = 16, kFf = 24, kLayers = 2, kVocab = 12;

// Two key/value heads serve four query heads, so each is shared by two of them, and one cache row
// holds 2 * 8 = 16 values for k and as many for v. The original context of 64 lies above each
// position used here.
LmHparams hparams() {
    LmHparams hp;
    hp.n_head = 4;
    hp.n_head_kv = 2;
    hp.head_dim = 8;
    hp.rope_n_ctx_orig = 64;
    hp.rms_eps = 1e-5f;
    hp.rope_freq_base = 10000.0f;
    return hp;
}

// extra is spliced in just before the closing brace, so a non-empty one must begin with a comma.
// qk_norm is fixed to true because the layers built here carry gains for the q and k heads.
std::string cfg_json(const LmHparams & hp, const std::string & extra = "") {
    std::ostringstream o;
    o << "{\"n_head\": " << hp.n_head << ", \"n_head_kv\": " << hp.n_head_kv << ", \"head_dim\": " << hp.head_dim
      << ", \"eps\": " << hp.rms_eps << ", \"base\": " << hp.rope_freq_base << ", \"n_embd\": " << kEmbd
      << ", \"qk_norm\": true" << extra << "}";
    return o.str();
}

// The tensor names double as the file names the reference reads after export_all, so the prefix
// must be empty for a single layer and distinct for each layer of a stack. Shapes are in ggml
// order: input width first, then rows. The gains stay F32 whatever type w gives the matrices.
LmLayer make_layer(Harness & h, const std::string & p, const LmHparams & hp, ggml_type w) {
    const int q = hp.n_head * hp.head_dim, kv = hp.n_head_kv * hp.head_dim;
    auto gain = [&](const std::string & name, int n) {
        std::vector<float> v(n);
        // The gains lie between 0.7 and 1.3 and change from component to component, so a gain that
        // is dropped or applied along the wrong axis alters the output. With an empty prefix the
        // first is 1.0 and the second 1 + 0.3 * sin(0.7), about 1.19.
        for (int i = 0; i < n; ++i) v[i] = 1.0f + 0.3f * std::sin(0.7f * i + p.size());
        return h.values(p + name, GGML_TYPE_F32, {n}, v);
    };
    LmLayer l;
    l.norm_attn = gain("norm_attn", kEmbd);
    l.norm_ffn = gain("norm_ffn", kEmbd);
    l.attn_q = h.random(p + "attn_q", w, {kEmbd, q});
    l.attn_k = h.random(p + "attn_k", w, {kEmbd, kv});
    l.attn_v = h.random(p + "attn_v", w, {kEmbd, kv});
    l.attn_o = h.random(p + "attn_o", w, {q, kEmbd});
    l.attn_q_norm = gain("attn_q_norm", hp.head_dim);
    l.attn_k_norm = gain("attn_k_norm", hp.head_dim);
    // Gate and up projections share one matrix of 48 rows, so one product yields both: rows 0 to
    // 23 are the gate and rows 24 to 47 the up part.
    l.ffn_gate_up = h.random(p + "ffn_gate_up", w, {kEmbd, 2 * kFf});
    l.ffn_down = h.random(p + "ffn_down", w, {kFf, kEmbd});
    return l;
}

// F16 [cols, rows] additive mask: row r sees columns 0 … first_visible_row + r.
std::vector<float> causal(int cols, int rows, int offset) {
    // Everything starts hidden: minus infinity added to a score gives that column zero weight
    // after the softmax. For 6 columns, 3 rows and offset 3, row 0 sees columns 0 to 3 and row 2
    // sees 0 to 5.
    std::vector<float> m(static_cast<size_t>(cols) * rows, -INFINITY);
    for (int r = 0; r < rows; ++r) {
        // The check against cols keeps a large offset from running into the next row of the flat
        // array.
        for (int c = 0; c <= offset + r && c < cols; ++c) m[r * cols + c] = 0.0f;
    }
    return m;
}

// The values are 64-bit even for I32 tensors, as that is what the harness calls here are given.
// iota(3, 3) yields 3, 4, 5.
std::vector<int64_t> iota(int from, int count) {
    std::vector<int64_t> v(count);
    for (int i = 0; i < count; ++i) v[i] = from + i;
    return v;
}

// Columns [first, first + count) of a [width, T] host array.
std::vector<float> cols(const std::vector<float> & a, int width, int first, int count) {
    // ggml's first dimension is the contiguous one, so a run of columns is one plain slice: width
    // 16, first 3 and count 1 select elements 48 to 63. Nothing checks the range; the caller must
    // keep first + count within T.
    return std::vector<float>(a.begin() + first * width, a.begin() + (first + count) * width);
}

// first and count are in elements, not bytes, so the same offsets serve an F32 and an F16 cache.
// The whole tensor is read back and then cut.
std::vector<float> read_cache(const ggml_tensor * t, size_t first, size_t count) {
    std::vector<float> all = get_tensor(t);
    return std::vector<float>(all.begin() + first, all.begin() + first + count);
}

// A macro rather than a function, so that a failure is reported at the line of the comparison. The
// do/while makes it a single statement that can follow an if, and each compared value is evaluated
// once.
#define EXPECT_CLOSE(actual, expected, tol)                      \
    do {                                                         \
        Closeness c_ = close_to((actual), (expected), tol, tol); \
        EXPECT_TRUE(c_.ok) << c_.message;                        \
    } while (0)


}  // namespace

// Each case builds its own harness, runs block_prefill on layer 1 and exports its inputs. The
// reference is started once for all the cases afterwards, and only then are the outputs and cache
// rows compared.
TEST(CausalLmBlocks, PrefillMatchesReferenceAndFillsTheCache) {
    struct Case {
        const char * name;
        bool flash, last_only;
        // kv_type 0 gives an F32 cache and 1 an F16 cache. The half-precision case gets a
        // tolerance a hundred times wider, because its weights and its stored keys and values are
        // rounded.
        int kv_type;
        ggml_type weights;
        float tol;
    } cases[] = {
        {"flash", true, false, 0, GGML_TYPE_F32, 1e-4f},
        {"explicit attention with the grouped-query repeat", false, false, 0, GGML_TYPE_F32, 1e-4f},
        {"last token only", false, true, 0, GGML_TYPE_F32, 1e-4f},
        {"F16 cache and weights", true, false, 1, GGML_TYPE_F16, 1e-2f},
    };
    const LmHparams hp = hparams();
    // T is below n_ctx, so the prompt leaves rows 5 to 7 of the cache unused, and a mix-up of
    // sequence length and capacity would shift the offsets read below. W is the width of one cache
    // row, 16.
    const int T = 5, n_ctx = 8, W = hp.n_head_kv * hp.head_dim;
    // Holds what must outlive the loop body: the directory has to exist until the reference has
    // written its expected files and they have been read. The harness and the cache are gone by
    // then, so the results are host copies.
    struct Done {
        std::unique_ptr<orvi::testing::TempDir> dir;
        std::vector<float> y, k, v;
    };
    std::vector<Done> done;
    std::vector<OracleCase> oracle;
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(41);
        LmLayer layer = make_layer(h, "", hp, c.weights);
        ggml_tensor * x = h.random("x", GGML_TYPE_F32, {kEmbd, T}, 1.0f);
        ggml_tensor * mask = h.values("mask", GGML_TYPE_F16, {T, T}, causal(T, T, 0));
        ggml_tensor * pos = h.ints("pos", GGML_TYPE_I32, {T}, iota(0, T));
        KvCache cache;
        // The cache has two layers while one is filled, which is what makes the layer offset
        // visible.
        ASSERT_TRUE(kv_init(cache, h.backend(), n_ctx, hp.n_head_kv, hp.head_dim, kLayers, c.kv_type));
        PrefillOptions opt;
        opt.flash = c.flash;
        opt.last_only = c.last_only;
        ggml_tensor * y = block_prefill(h.ctx(), h.graph(), x, layer, hp, cache, 1, T, mask, pos, opt);
        ASSERT_NE(y, nullptr);
        EXPECT_EQ(y->ne[1], c.last_only ? 1 : T);
        // compute is what runs the graph and writes the cache, so k and v start empty here and are
        // read only after this statement.
        Done d{std::make_unique<orvi::testing::TempDir>(), h.compute({y})[0], {}, {}};
        // Layer 1 of a one-sequence cache starts at row n_ctx.
        d.k = read_cache(cache.k, static_cast<size_t>(n_ctx) * W, static_cast<size_t>(T) * W);
        // The offset is 8 * 16 = 128 elements, and 5 * 16 = 80 are read: the prompt's rows without
        // the unused tail.
        d.v = read_cache(cache.v, static_cast<size_t>(n_ctx) * W, static_cast<size_t>(T) * W);
        EXPECT_EQ(read_cache(cache.k, 0, static_cast<size_t>(n_ctx) * W),
                  std::vector<float>(static_cast<size_t>(n_ctx) * W, 0.0f));  // layer 0 untouched
        kv_free(cache);
        h.export_all(d.dir->path());
        std::ofstream(d.dir->path() / "cfg.json") << cfg_json(hp);
        oracle.push_back({d.dir->path(), "layer"});
        done.push_back(std::move(d));
    }
    ASSERT_EQ(done.size(), std::size(cases));
    ASSERT_TRUE(run_oracle("oracle_causal_lm.py", oracle));
    for (size_t i = 0; i < done.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        std::vector<float> y = read_npy(done[i].dir->path() / "expected_y.npy");
        // The reference returns a row for each token, so just its last one is kept for this case.
        // The cache comparison below still covers all T rows, since last_only shortens the output
        // and not what is stored.
        if (cases[i].last_only) y = cols(y, kEmbd, T - 1, 1);
        EXPECT_CLOSE(done[i].y, y, cases[i].tol);
        EXPECT_CLOSE(done[i].k, read_npy(done[i].dir->path() / "expected_k.npy"), cases[i].tol);
        EXPECT_CLOSE(done[i].v, read_npy(done[i].dir->path() / "expected_v.npy"), cases[i].tol);
    }
}

// Prefill of three tokens, then the rest token by token (step) or at once (verify), or two
// utterances side by side (batched prefill and step): every output row equals the full
// causal pass over the whole sequence.
TEST(CausalLmBlocks, CachedDecodingEqualsTheFullCausalPass) {
    // All the paths start from the same layer and the same input numbers, cut up differently, so
    // one reference run per utterance serves all four variants.
    const LmHparams hp = hparams();
    const int total = 6, prompt = 3, n_ctx = 8;
    struct Variant {
        bool flash;
        int kv_type;
    } variants[] = {{true, 0}, {false, 0}, {true, 1}, {false, 1}};
    Harness h(43);
    LmLayer layer = make_layer(h, "", hp, GGML_TYPE_F32);
    h.random("x", GGML_TYPE_F32, {kEmbd, total}, 1.0f);
    h.random("x2", GGML_TYPE_F32, {kEmbd, prompt + 1}, 1.0f);
    // The pieces fed to the blocks are cut from these host copies, so the whole sequence that the
    // reference sees and the chunks that the blocks see hold identical values.
    const std::vector<float> x_all = h.host("x"), x2_all = h.host("x2");
    ggml_tensor * x_prompt = h.values("x_prompt", GGML_TYPE_F32, {kEmbd, prompt}, cols(x_all, kEmbd, 0, prompt));
    ggml_tensor * x_rest =
        h.values("x_rest", GGML_TYPE_F32, {kEmbd, total - prompt}, cols(x_all, kEmbd, prompt, total - prompt));
    std::vector<ggml_tensor *> x_tok;
    for (int t = prompt; t < total; ++t) {
        x_tok.push_back(h.values("x_tok" + std::to_string(t), GGML_TYPE_F32, {kEmbd, 1}, cols(x_all, kEmbd, t, 1)));
    }
    std::vector<float> both = cols(x_all, kEmbd, 0, prompt);
    std::vector<float> x2p = cols(x2_all, kEmbd, 0, prompt);
    // The sequence index is the slowest dimension of x_batch, so the second utterance's three
    // columns simply follow the first's.
    both.insert(both.end(), x2p.begin(), x2p.end());
    ggml_tensor * x_batch = h.values("x_batch", GGML_TYPE_F32, {kEmbd, prompt, 2}, both);
    std::vector<float> step_in = cols(x_all, kEmbd, prompt, 1), s2 = cols(x2_all, kEmbd, prompt, 1);
    step_in.insert(step_in.end(), s2.begin(), s2.end());
    // In a batched step the second dimension counts sequences, not time: column 0 is the fourth
    // token of the first utterance and column 1 that of the second.
    ggml_tensor * x_step2 = h.values("x_step2", GGML_TYPE_F32, {kEmbd, 2}, step_in);
    ggml_tensor * mask_p = h.values("mask_p", GGML_TYPE_F16, {prompt, prompt}, causal(prompt, prompt, 0));
    ggml_tensor * pos_p = h.ints("pos_p", GGML_TYPE_I32, {prompt}, iota(0, prompt));
    std::vector<ggml_tensor *> mask_t, pos_t, row_t;
    // One set of inputs per step. The mask has t + 1 columns, matching the row count given to
    // block_step, and is all zero because a single new token may see everything before it and
    // itself. The position drives the rotation, while the row says where the cache is written.
    for (int t = prompt; t < total; ++t) {
        const std::string s = std::to_string(t);
        mask_t.push_back(h.values("mask_t" + s, GGML_TYPE_F16, {t + 1, 1}, std::vector<float>(t + 1, 0.0f)));
        pos_t.push_back(h.ints("pos_t" + s, GGML_TYPE_I32, {1}, {t}));
        row_t.push_back(h.ints("row_t" + s, GGML_TYPE_I64, {1}, {t}));
    }
    // Three rows over six columns with offset 3: the first new token sees the three prompt rows
    // and itself, the last sees all six. Without the offset the new tokens would be cut off from
    // part of the prompt.
    ggml_tensor * mask_v =
        h.values("mask_v", GGML_TYPE_F16, {total, total - prompt}, causal(total, total - prompt, prompt));
    ggml_tensor * pos_v = h.ints("pos_v", GGML_TYPE_I32, {total - prompt}, iota(prompt, total - prompt));
    ggml_tensor * rows_v = h.ints("rows_v", GGML_TYPE_I64, {total - prompt}, iota(prompt, total - prompt));
    // Row indices count from 0 within each sequence, hence the repeated 0, 1, 2 rather than 0 to
    // 5.
    ggml_tensor * rows_b = h.ints("rows_b", GGML_TYPE_I64, {prompt, 2}, {0, 1, 2, 0, 1, 2});
    // The last dimension holds one mask per sequence. Both prompts have three tokens, so each lane
    // sees four rows, its new one included.
    ggml_tensor * mask_s2 =
        h.values("mask_s2", GGML_TYPE_F16, {prompt + 1, 1, 1, 2}, std::vector<float>(2 * (prompt + 1), 0.0f));
    ggml_tensor * pos_s2 = h.ints("pos_s2", GGML_TYPE_I32, {2}, {prompt, prompt});
    ggml_tensor * rows_s2 = h.ints("rows_s2", GGML_TYPE_I64, {1, 2}, {prompt, prompt});

    orvi::testing::TempDir ref1, ref2;
    h.export_all(ref1.path());
    h.export_all(ref2.path());
    std::ofstream(ref1.path() / "cfg.json") << cfg_json(hp);
    std::ofstream(ref2.path() / "cfg.json") << cfg_json(hp);
    // The reference takes its input from x.npy, so the second utterance is put under that name in
    // its own directory. export_all has already written an x.npy there, which is why overwriting
    // must be allowed.
    std::filesystem::copy_file(ref2.path() / "x2.npy", ref2.path() / "x.npy",
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(run_oracle("oracle_causal_lm.py", {{ref1.path(), "layer"}, {ref2.path(), "layer"}}));
    const std::vector<float> ref = read_npy(ref1.path() / "expected_y.npy");
    const std::vector<float> ref_b = read_npy(ref2.path() / "expected_y.npy");

    for (const Variant & var : variants) {
        SCOPED_TRACE(std::string(var.flash ? "flash" : "explicit") + (var.kv_type ? " F16 cache" : " F32 cache"));
        const float tol = var.kv_type ? 1e-2f : 1e-4f;
        PrefillOptions opt;
        opt.flash = var.flash;
        // Stepping and verifying need a cache each. With a shared one, the verify pass would find
        // rows 3 to 5 already filled by the steps and could pass without writing them itself.
        KvCache step_cache, verify_cache;
        ASSERT_TRUE(kv_init(step_cache, h.backend(), n_ctx, hp.n_head_kv, hp.head_dim, 1, var.kv_type));
        ASSERT_TRUE(kv_init(verify_cache, h.backend(), n_ctx, hp.n_head_kv, hp.head_dim, 1, var.kv_type));
        h.new_graph();
        ggml_tensor * y0 =
            block_prefill(h.ctx(), h.graph(), x_prompt, layer, hp, step_cache, 0, prompt, mask_p, pos_p, opt);
        ggml_tensor * y1 =
            block_prefill(h.ctx(), h.graph(), x_prompt, layer, hp, verify_cache, 0, prompt, mask_p, pos_p, opt);
        ASSERT_TRUE(y0 && y1);
        // Both prefills must be computed although one output is compared: running y1 is what puts
        // the prompt into verify_cache.
        auto got = h.compute({y0, y1});
        EXPECT_CLOSE(got[0], cols(ref, kEmbd, 0, prompt), tol);
        // Each step is computed before the next graph is built, because step t reads the rows that
        // the earlier steps wrote. The row count t + 1 includes the row written by the step
        // itself.
        for (int t = prompt; t < total; ++t) {
            SCOPED_TRACE(t);
            h.new_graph();
            const int i = t - prompt;
            ggml_tensor * y = block_step(h.ctx(), h.graph(), x_tok[i], layer, hp, step_cache, 0, t + 1, mask_t[i],
                                         pos_t[i], row_t[i], var.flash);
            ASSERT_NE(y, nullptr);
            EXPECT_CLOSE(h.compute({y})[0], cols(ref, kEmbd, t, 1), tol);
        }
        h.new_graph();
        // All three remaining tokens go through one graph: 3 is the number of new tokens and 6 the
        // number of cache rows in view.
        ggml_tensor * yv = block_verify(h.ctx(), h.graph(), x_rest, layer, hp, verify_cache, 0, total - prompt, total,
                                        mask_v, pos_v, rows_v, var.flash);
        ASSERT_NE(yv, nullptr);
        EXPECT_CLOSE(h.compute({yv})[0], cols(ref, kEmbd, prompt, total - prompt), tol);
        kv_free(step_cache);
        kv_free(verify_cache);

        if (!var.flash) continue;  // the batched blocks exist only in the fused form
        KvCache batch;
        ASSERT_TRUE(kv_init_batched(batch, h.backend(), n_ctx, hp.n_head_kv, hp.head_dim, 1, 2, var.kv_type));
        h.new_graph();
        // The prompts are equally long, so one mask and one list of positions serve both
        // sequences; just the row indices are given per sequence.
        ggml_tensor * yb = block_prefill_batched(h.ctx(), h.graph(), x_batch, layer, hp, batch, 0, prompt, 2, mask_p,
                                                 pos_p, rows_b, true);
        ASSERT_NE(yb, nullptr);
        std::vector<float> gb = h.compute({yb})[0];
        EXPECT_CLOSE(cols(gb, kEmbd, 0, prompt), cols(ref, kEmbd, 0, prompt), tol);
        // Sequence 1 starts at column 3 of the flattened output. It is held against the second
        // utterance's reference, so a leak between the sequences would show here.
        EXPECT_CLOSE(cols(gb, kEmbd, prompt, prompt), cols(ref_b, kEmbd, 0, prompt), tol);
        h.new_graph();
        // This step depends on the batched prefill having been computed: it adds row 3 to both
        // sequences and attends to rows 0 to 3 of each.
        ggml_tensor * ys = block_step_batched(h.ctx(), h.graph(), x_step2, layer, hp, batch, 0, prompt + 1, 2, mask_s2,
                                              pos_s2, rows_s2, true);
        ASSERT_NE(ys, nullptr);
        std::vector<float> gs = h.compute({ys})[0];
        EXPECT_CLOSE(cols(gs, kEmbd, 0, 1), cols(ref, kEmbd, prompt, 1), tol);
        EXPECT_CLOSE(cols(gs, kEmbd, 1, 1), cols(ref_b, kEmbd, prompt, 1), tol);
        kv_free(batch);
    }
}

// With 8-bit weights a one-token step reads q, k and v from one product, takes both RMS norms in
// the products' quantising and the q and k heads' norms and rotations in one node each: its row
// equals the prefill's row for the same token (the prefill's several rows keep three products),
// and to the bit the step's row from the same matrices repacked apart (three products, a norm and
// a rotation of q and of k each).
TEST(CausalLmBlocks, EightBitStepWithJoinedProjectionsEqualsThePrefillRow) {
    LmHparams hp = hparams();
    hp.head_dim = 16;
    // Q8_0 packs a row in blocks of 32 values, so each row width must be a multiple of 32. That is
    // why this test has its own sizes: q_rows is 64 and kv_rows 32, where the shared widths of 16
    // and 24 would not fit.
    const int n_embd = 64, n_ff = 64, q_rows = hp.n_head * hp.head_dim, kv_rows = hp.n_head_kv * hp.head_dim;
    const int total = 4, n_ctx = 8;
    Harness h(47);
    auto gain = [&](const std::string & name, int n) {
        std::vector<float> v(n);
        for (int i = 0; i < n; ++i) v[i] = 1.0f + 0.3f * std::sin(0.7f * i + static_cast<float>(name.size()));
        return h.values(name, GGML_TYPE_F32, {n}, v);
    };
    LmLayer l;
    l.norm_attn = gain("norm_attn", n_embd);
    l.norm_ffn = gain("norm_ffn", n_embd);
    l.attn_q_norm = gain("attn_q_norm", hp.head_dim);
    l.attn_k_norm = gain("attn_k_norm", hp.head_dim);
    ggml_tensor * x = h.random("x", GGML_TYPE_F32, {n_embd, total}, 1.0f);
    // The last token is also kept apart, so that the first three can be prefilled and the fourth
    // taken as a step and compared with the fourth row of the full prefill.
    ggml_tensor * x_last = h.values("x_last", GGML_TYPE_F32, {n_embd, 1}, cols(h.host("x"), n_embd, total - 1, 1));
    ggml_tensor * x_first =
        h.values("x_first", GGML_TYPE_F32, {n_embd, total - 1}, cols(h.host("x"), n_embd, 0, total - 1));
    ggml_tensor * mask_all = h.values("mask_all", GGML_TYPE_F16, {total, total}, causal(total, total, 0));
    ggml_tensor * mask_first =
        h.values("mask_first", GGML_TYPE_F16, {total - 1, total - 1}, causal(total - 1, total - 1, 0));
    ggml_tensor * mask_step = h.values("mask_step", GGML_TYPE_F16, {total, 1}, std::vector<float>(total, 0.0f));
    ggml_tensor * pos_all = h.ints("pos_all", GGML_TYPE_I32, {total}, iota(0, total));
    ggml_tensor * pos_first = h.ints("pos_first", GGML_TYPE_I32, {total - 1}, iota(0, total - 1));
    ggml_tensor * pos_step = h.ints("pos_step", GGML_TYPE_I32, {1}, {total - 1});
    ggml_tensor * row_step = h.ints("row_step", GGML_TYPE_I64, {1}, {total - 1});
    h.allocate();

    // The matrices in Q8_0, repacked for the 8-bit product in the order the families use.
    ggml_context * wctx = ggml_init({ggml_tensor_overhead() * 12, nullptr, true});
    l.attn_q = ggml_new_tensor_2d(wctx, GGML_TYPE_Q8_0, n_embd, q_rows);
    l.attn_k = ggml_new_tensor_2d(wctx, GGML_TYPE_Q8_0, n_embd, kv_rows);
    l.attn_v = ggml_new_tensor_2d(wctx, GGML_TYPE_Q8_0, n_embd, kv_rows);
    l.attn_o = ggml_new_tensor_2d(wctx, GGML_TYPE_Q8_0, q_rows, n_embd);
    l.ffn_gate_up = ggml_new_tensor_2d(wctx, GGML_TYPE_Q8_0, n_embd, 2 * n_ff);
    l.ffn_down = ggml_new_tensor_2d(wctx, GGML_TYPE_Q8_0, n_ff, n_embd);
    // The same q, k and v matrices again, repacked each on its own: they cannot be joined.
    LmLayer apart = l;
    // ggml_dup_tensor copies type and shape but no data; the contents are filled in by the loop
    // that quantises the originals.
    apart.attn_q = ggml_dup_tensor(wctx, l.attn_q);
    apart.attn_k = ggml_dup_tensor(wctx, l.attn_k);
    apart.attn_v = ggml_dup_tensor(wctx, l.attn_v);
    // The context holds descriptions only, so the tensors get their memory here, in one buffer.
    // Each of them, the duplicates included, has to be created before this call.
    ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors(wctx, h.backend());
    ASSERT_NE(wbuf, nullptr);
    std::mt19937 rng(48);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    for (ggml_tensor * w : {l.attn_q, l.attn_k, l.attn_v, l.attn_o, l.ffn_gate_up, l.ffn_down}) {
        std::vector<float> v(static_cast<size_t>(ggml_nelements(w)));
        for (float & e : v) e = uniform(rng);
        std::vector<uint8_t> q(ggml_nbytes(w));
        // The chunk call takes the number of rows and then the row width, that is ne[1] before
        // ne[0].
        ggml_quantize_chunk(GGML_TYPE_Q8_0, v.data(), q.data(), 0, w->ne[1], w->ne[0], nullptr);
        ggml_backend_tensor_set(w, q.data(), 0, q.size());
        // The twins receive the very same quantised bytes, which the bit-for-bit comparison at the
        // end rests on. The match is by tensor pointer, so it must be done before the repacking is
        // given these slots.
        for (auto [from, to] : {std::pair{l.attn_q, apart.attn_q}, {l.attn_k, apart.attn_k}, {l.attn_v, apart.attn_v}})
            if (w == from) ggml_backend_tensor_set(to, q.data(), 0, q.size());
    }
    BackendSet set;
    ASSERT_EQ(select_backend(1, 0, "test", set), 0);
    {
        // The inner block ends the life of the repacked matrices before the backend set and the
        // source buffer are released below it.
        PromotedMatrices repacked, apart_q, apart_k, apart_v;
        ASSERT_EQ(repack_int8_matrices(set, {&apart.attn_q}, "test", apart_q), TRANSCRIBE_OK);
        ASSERT_EQ(repack_int8_matrices(set, {&apart.attn_k}, "test", apart_k), TRANSCRIBE_OK);
        ASSERT_EQ(repack_int8_matrices(set, {&apart.attn_v}, "test", apart_v), TRANSCRIBE_OK);
        ASSERT_EQ(repack_int8_matrices(set, product_matrix_slots(l), "test", repacked), TRANSCRIBE_OK);
        // Taken over only after l has been repacked, so both layers share the same output and
        // feed-forward matrices and differ in q, k and v alone.
        apart.attn_o = l.attn_o;
        apart.ffn_gate_up = l.ffn_gate_up;
        apart.ffn_down = l.ffn_down;
        // Checks the premise of the comparison: matrices repacked in one call can be joined, those
        // repacked one by one cannot. Without it both steps might take the same path and agree
        // trivially.
        ASSERT_TRUE(int8_weights_join({l.attn_q, l.attn_k, l.attn_v}));
        ASSERT_FALSE(int8_weights_join({apart.attn_q, apart.attn_k, apart.attn_v}));
        // One cache for the full four-token prefill, and one for each of the two steps, which both
        // begin with three rows.
        KvCache whole, stepped, separate;
        ASSERT_TRUE(kv_init(whole, h.backend(), n_ctx, hp.n_head_kv, hp.head_dim, 1, 0));
        ASSERT_TRUE(kv_init(stepped, h.backend(), n_ctx, hp.n_head_kv, hp.head_dim, 1, 0));
        ASSERT_TRUE(kv_init(separate, h.backend(), n_ctx, hp.n_head_kv, hp.head_dim, 1, 0));
        h.new_graph();
        ggml_tensor * y_all = block_prefill(h.ctx(), h.graph(), x, l, hp, whole, 0, total, mask_all, pos_all, {});
        ggml_tensor * y_first =
            block_prefill(h.ctx(), h.graph(), x_first, l, hp, stepped, 0, total - 1, mask_first, pos_first, {});
        // This prefill uses l and not apart, so both step caches are filled by the same
        // computation and a difference in bits can only come from the step.
        ggml_tensor * y_first_separate =
            block_prefill(h.ctx(), h.graph(), x_first, l, hp, separate, 0, total - 1, mask_first, pos_first, {});
        ASSERT_TRUE(y_all && y_first && y_first_separate);
        // Only the first output is kept, but all three must be computed: the other two fill the
        // caches that the steps read.
        const std::vector<float> all = h.compute({y_all, y_first, y_first_separate})[0];
        // Counts of the step graph's nodes: ggml's RMS norms and rotations.
        auto count = [&](ggml_op op) {
            int n = 0;
            for (int i = 0; i < ggml_graph_n_nodes(h.graph()); ++i) n += ggml_graph_node(h.graph(), i)->op == op;
            return n;
        };
        h.new_graph();
        ggml_tensor * y_separate =
            block_step(h.ctx(), h.graph(), x_last, apart, hp, separate, 0, total, mask_step, pos_step, row_step, true);
        ASSERT_NE(y_separate, nullptr);
        const std::vector<float> step_separate = h.compute({y_separate})[0];
        // count looks at the harness's current graph, so it has to be called before the next
        // new_graph. With the matrices apart, q and k are rotated by a node each.
        EXPECT_EQ(count(GGML_OP_ROPE), 2);

        h.new_graph();
        ggml_tensor * y_step =
            block_step(h.ctx(), h.graph(), x_last, l, hp, stepped, 0, total, mask_step, pos_step, row_step, true);
        ASSERT_NE(y_step, nullptr);
        const std::vector<float> step = h.compute({y_step})[0];
        bool joined = false;
        // A node whose first source carries the joined marker in its name shows that the combined
        // product was really built, which equal numbers alone could not tell.
        for (int i = 0; i < ggml_graph_n_nodes(h.graph()); ++i) {
            const ggml_tensor * node = ggml_graph_node(h.graph(), i);
            joined |= node->src[0] != nullptr && std::string(node->src[0]->name).find("(joined)") != std::string::npos;
        }
        EXPECT_TRUE(joined);
        // The block norms are taken by the quantising nodes, the head norms by one node of ours.
        EXPECT_EQ(count(GGML_OP_RMS_NORM), 0);
        EXPECT_EQ(count(GGML_OP_ROPE), 1);
        // The prefill reaches this row by other products and norms, so the values agree closely
        // but not to the bit.
        EXPECT_CLOSE(step, cols(all, n_embd, total - 1, 1), 1e-3f);
        ASSERT_EQ(step.size(), step_separate.size());
        // Comparing bytes demands identical floats, stricter than ==, which treats 0 and -0 as
        // equal. The size check before it keeps the read within both arrays.
        EXPECT_EQ(std::memcmp(step.data(), step_separate.data(), step.size() * sizeof(float)), 0);
        kv_free(whole);
        kv_free(stepped);
        kv_free(separate);
    }
    // The context goes last, since it holds the descriptions of the tensors that live in the
    // buffer.
    release_backend_set(set);
    release_backend_buffer(wbuf);
    ggml_free(wctx);
}

// Each call departs from a usable set of arguments and must come back with a null pointer. ggml
// itself would stop the process on such shapes, so the blocks have to refuse before they touch the
// graph.
TEST(CausalLmBlocks, ArgumentsGgmlWouldRefuseAreRejectedBeforeBuilding) {
    const LmHparams hp = hparams();
    Harness h;
    LmLayer layer = make_layer(h, "", hp, GGML_TYPE_F32);
    ggml_tensor * x1 = h.random("x1", GGML_TYPE_F32, {kEmbd, 1});
    ggml_tensor * x2 = h.random("x2", GGML_TYPE_F32, {kEmbd, 2});
    ggml_tensor * pos1 = h.ints("pos1", GGML_TYPE_I32, {1}, {0});
    ggml_tensor * row1 = h.ints("row1", GGML_TYPE_I64, {1}, {0});
    ggml_tensor * rows2 = h.ints("rows2", GGML_TYPE_I64, {1, 2}, {0, 0});
    ggml_tensor * pos2 = h.ints("pos2", GGML_TYPE_I32, {2}, {0, 0});
    ggml_tensor * mask4 = h.values("mask4", GGML_TYPE_F16, {4, 1}, std::vector<float>(4, 0.0f));
    KvCache cache, unallocated;
    ASSERT_TRUE(kv_init(cache, h.backend(), 4, hp.n_head_kv, hp.head_dim, 2, 0));
    // Three key/value heads cannot be repeated evenly over four query heads.
    LmHparams bad_heads = hp;
    bad_heads.n_head_kv = 3;
    // The capture must exist before the calls whose messages are looked up below.
    EngineLogCapture log;
    ggml_context * c = h.ctx();
    ggml_cgraph * g = h.graph();
    EXPECT_EQ(block_step(c, g, x1, layer, hp, cache, 0, 5, nullptr, pos1, row1, true), nullptr);  // n_kv > n_ctx
    EXPECT_EQ(block_step(c, g, x1, layer, hp, cache, 2, 4, mask4, pos1, row1, true), nullptr);    // no layer 2
    EXPECT_EQ(block_step(c, g, x1, layer, bad_heads, cache, 0, 4, mask4, pos1, row1, true), nullptr);
    EXPECT_EQ(block_step(c, g, x1, layer, hp, unallocated, 0, 4, mask4, pos1, row1, true), nullptr);
    EXPECT_EQ(block_step(c, g, x1, layer, hp, cache, 0, 4, mask4, pos1, pos1, true), nullptr);  // rows not I64
    EXPECT_EQ(block_step(c, g, x2, layer, hp, cache, 0, 4, mask4, pos1, row1, true), nullptr);  // two tokens
    EXPECT_EQ(block_step(c, g, x1, layer, hp, cache, 0, 3, mask4, pos1, row1, true), nullptr);  // mask width
    EXPECT_EQ(block_step_batched(c, g, x2, layer, hp, cache, 0, 4, 2, nullptr, pos2, rows2, true),
              nullptr);  // cache has one sequence
    EXPECT_TRUE(log.contains("causal_lm block_step: token or row count outside the cache"));
    // A refusal leaves no half-built nodes behind, so the caller can go on using the graph.
    EXPECT_EQ(ggml_graph_n_nodes(g), 0);

    KvCache batch;
    ASSERT_TRUE(kv_init_batched(batch, h.backend(), 4, hp.n_head_kv, hp.head_dim, 1, 2, 0));
    // The batch now has two sequences and the shapes fit; the final false, asking for explicit
    // attention, is what is refused.
    EXPECT_EQ(block_step_batched(c, g, x2, layer, hp, batch, 0, 4, 2, nullptr, pos2, rows2, false), nullptr);
    EXPECT_TRUE(log.contains("causal_lm block_step_batched: non-flash path unsupported"));
    ggml_tensor * xb = h.random("xb", GGML_TYPE_F32, {kEmbd, 1, 2});
    EXPECT_EQ(block_prefill_batched(c, g, xb, layer, hp, batch, 0, 1, 2, nullptr, pos1, rows2, false), nullptr);
    EXPECT_TRUE(log.contains("causal_lm block_prefill_batched: non-flash unsupported"));
    kv_free(cache);
    kv_free(batch);
}

TEST(CausalLmCache, AllocationNamesZerosAndRelease) {
    Harness h;
    EngineLogCapture log;
    KvCache cache;
    // The arguments are 8 rows, 2 heads of width 4, 3 layers and the type. A refused call leaves
    // the cache empty, as the null checks below show, so there is nothing to release.
    EXPECT_FALSE(kv_init(cache, h.backend(), 8, 2, 4, 3, 2));
    EXPECT_TRUE(log.contains("causal_lm kv_init: unsupported kv_type=2"));
    EXPECT_EQ(cache.ctx, nullptr);
    EXPECT_EQ(cache.buffer, nullptr);
    EXPECT_FALSE(kv_init_batched(cache, h.backend(), 8, 2, 4, 3, 2, 5));
    EXPECT_TRUE(log.contains("causal_lm kv_init_batched: unsupported kv_type=5"));
    EXPECT_FALSE(kv_init(cache, h.backend(), 0, 2, 4, 3, 0));
    EXPECT_FALSE(kv_init(cache, h.backend(), 8, -2, 4, 3, 0));
    // Three factors of 2^30 already make 2^90, far beyond the 2^63 limit of a signed 64-bit count,
    // so the size has to be checked before it is multiplied out.
    EXPECT_FALSE(kv_init_batched(cache, h.backend(), 1 << 30, 1 << 30, 1 << 30, 8, 2, 0));  // product overflows
    EXPECT_TRUE(log.contains("causal_lm kv_init_batched: invalid size"));
    EXPECT_EQ(cache.buffer, nullptr);
    EXPECT_EQ(cache.ctx, nullptr);

    struct Case {
        int n_seq, type;
        const char * k_name;
        const char * v_name;
        // Rows * heads * head width * layers gives 8 * 2 * 4 * 3 = 192 elements, and three
        // sequences make 576. A sequence count of 0 is taken as 1 and gets the unbatched names.
        int64_t elements;
    } cases[] = {{1, 0, "kv_self_k", "kv_self_v", 8 * 2 * 4 * 3},
                 {0, 1, "kv_self_k", "kv_self_v", 8 * 2 * 4 * 3},
                 {3, 1, "kv_self_k_batched", "kv_self_v_batched", 8 * 2 * 4 * 3 * 3}};
    for (const Case & c : cases) {
        SCOPED_TRACE(c.n_seq);
        KvCache kv;
        // Non-zero counters beforehand show that initialisation resets them rather than relying on
        // a fresh struct.
        kv.n_filled = kv.next_row = 7;
        ASSERT_TRUE(kv_init_batched(kv, h.backend(), 8, 2, 4, 3, c.n_seq, c.type));
        EXPECT_STREQ(ggml_get_name(kv.k), c.k_name);
        EXPECT_STREQ(ggml_get_name(kv.v), c.v_name);
        EXPECT_EQ(ggml_nelements(kv.k), c.elements);
        EXPECT_EQ(kv.k->type, c.type ? GGML_TYPE_F16 : GGML_TYPE_F32);
        EXPECT_EQ(kv.n_seq, c.n_seq > 1 ? c.n_seq : 1);
        EXPECT_EQ(kv.n_ctx, 8);
        EXPECT_EQ(kv.n_filled, 0);
        EXPECT_EQ(kv.next_row, 0);
        EXPECT_EQ(get_tensor(kv.k), std::vector<float>(c.elements, 0.0f));
        EXPECT_EQ(get_tensor(kv.v), std::vector<float>(c.elements, 0.0f));
        kv.n_filled = 3;
        kv_free(kv);
        EXPECT_EQ(kv.k, nullptr);
        EXPECT_EQ(kv.ctx, nullptr);
        EXPECT_EQ(kv.buffer, nullptr);
        EXPECT_EQ(kv.n_filled, 0);
        EXPECT_EQ(kv.n_ctx, 8);  // capacity and sequence count stay
        EXPECT_EQ(kv.n_seq, c.n_seq > 1 ? c.n_seq : 1);
        kv_free(kv);  // a second release is harmless
    }
    // Releasing a cache that was never initialised must do nothing.
    KvCache never;
    kv_free(never);
}

TEST(CausalLmCache, PackGateUpPutsTheGateFirst) {
    Harness h;
    ggml_tensor * g0 = h.random("g0", GGML_TYPE_F32, {4, 3});
    ggml_tensor * u0 = h.random("u0", GGML_TYPE_F32, {4, 3});
    ggml_tensor * g1 = h.random("g1", GGML_TYPE_F16, {4, 3});
    ggml_tensor * u1 = h.random("u1", GGML_TYPE_F16, {4, 3});
    ggml_tensor * u_mixed = h.random("u_mixed", GGML_TYPE_F32, {4, 3});
    // Packing reads the source data, so the tensors need memory and contents before the call.
    h.allocate();
    ggml_tensor *p0 = nullptr, *p1 = nullptr;
    OwnedTensors store;
    // Each entry names a gate, an up matrix and the pointer that receives the packed result.
    // Entries of different types may share one call, as long as gate and up agree within each.
    ASSERT_TRUE(pack_gate_up(h.backend(), 4, 3, {{g0, u0, &p0}, {g1, u1, &p1}}, store, "test"));
    ASSERT_TRUE(p0 && p1);
    EXPECT_EQ(p0->ne[0], 4);
    EXPECT_EQ(p0->ne[1], 6);
    EXPECT_EQ(p1->type, GGML_TYPE_F16);
    // Rows are contiguous, so packing two 4 by 3 matrices by rows is the same as placing the 12
    // gate values before the 12 up values.
    std::vector<float> want = h.host("g0");
    want.insert(want.end(), h.host("u0").begin(), h.host("u0").end());
    EXPECT_EQ(get_tensor(p0), want);
    want = h.host("g1");
    want.insert(want.end(), h.host("u1").begin(), h.host("u1").end());
    EXPECT_EQ(get_tensor(p1), want);
    // store owns the memory behind p0 and p1, so their contents are compared before this release.
    release_ctx_and_buffer(store);
    EXPECT_EQ(store.ctx, nullptr);
    EXPECT_EQ(store.buffer, nullptr);

    struct Bad {
        std::vector<GateUpEntry> entries;
        int n_ff;
        const char * message;
    };
    ggml_tensor * sink = nullptr;
    // In the last entry an n_ff of 4 asks for 4 * 8 floats, or 128 bytes, while each source holds
    // 4 * 3 floats, or 48. The 1 and 0 in the mismatch message are ggml's type codes for F16 and
    // F32.
    const Bad bad[] = {
        {{}, 3, "test: pack_gate_up invalid args (hidden=4 intermediate=3 n=0)"},
        {{{g0, u0, &sink}}, 0, "test: pack_gate_up invalid args (hidden=4 intermediate=0 n=1)"},
        {{{g0, u0, &sink}, {g1, u_mixed, &sink}}, 3, "test: pack_gate_up entry 1 gate/up type mismatch (1 vs 0)"},
        {{{g0, nullptr, &sink}}, 3, "test: pack_gate_up entry 0 has null member"},
        {{{g0, u0, &sink}}, 4, "test: pack_gate_up size mismatch (128 vs 48 + 48)"},
    };
    for (const Bad & b : bad) {
        SCOPED_TRACE(b.message);
        EngineLogCapture log;
        OwnedTensors s;
        EXPECT_FALSE(pack_gate_up(h.backend(), 4, b.n_ff, b.entries, s, "test"));
        EXPECT_TRUE(log.contains(b.message));
        release_ctx_and_buffer(s);
    }
}

namespace {

// A two-layer toy language model: embedding, causal blocks, output head, greedy choice.
struct ToyLm {
    // Declared first because the layers and matrices below are created in it, and members are
    // built in order of declaration.
    Harness h{47};
    LmHparams hp = hparams();
    LmLayer layers[kLayers];
    ggml_tensor * tok_emb;
    ggml_tensor * out_w;
    ToyLm() {
        for (int l = 0; l < kLayers; ++l) layers[l] = make_layer(h, "l" + std::to_string(l) + ".", hp, GGML_TYPE_F32);
        // One column of 16 values per token id, so ggml_get_rows turns ids straight into the input
        // of the first layer. out_w has the same shape and yields 12 scores per token.
        tok_emb = h.random("tok_emb", GGML_TYPE_F32, {kEmbd, kVocab}, 1.0f);
        out_w = h.random("out_w", GGML_TYPE_F32, {kEmbd, kVocab}, 1.0f);
    }
    // Fills sequence `seq` of the cache with the prompt.
    void prefill(KvCache & cache, int seq, const std::vector<int64_t> & prompt) {
        const int T = static_cast<int>(prompt.size());
        // The sequence number goes into the tensor names, so that filling several sequences
        // through one harness does not reuse a name.
        const std::string s = std::to_string(seq);
        ggml_tensor * tok = h.ints("prompt" + s, GGML_TYPE_I32, {T}, prompt);
        ggml_tensor * pos = h.ints("prompt_pos" + s, GGML_TYPE_I32, {T}, iota(0, T));
        ggml_tensor * mask = h.values("prompt_mask" + s, GGML_TYPE_F16, {T, T}, causal(T, T, 0));
        h.new_graph();
        ggml_tensor * x = ggml_get_rows(h.ctx(), tok_emb, tok);
        PrefillOptions opt;
        opt.seq = seq;
        opt.n_seq = cache.n_seq;
        for (int l = 0; l < kLayers; ++l) {
            // Each layer reads the previous layer's output and stores its keys and values under
            // its own index; opt.seq picks the part of the cache that is written.
            x = block_prefill(h.ctx(), h.graph(), x, layers[l], hp, cache, l, T, mask, pos, opt);
        }
        // The output is dropped: the graph runs for its writes to the cache. The first token to
        // decode is supplied by the caller.
        h.compute({x});
    }
};

// Builds one step graph that decode_batched runs again and again with new inputs. It refers to the
// cache's own tensors, so the cache must stay allocated for as long as the graph is run.
struct StepGraphFixture {
    ggml_context * ctx = nullptr;
    ggml_backend_sched_t sched = nullptr;
    StepGraph g;
    StepGraphFixture(ToyLm & lm, KvCache & cache, int n, int n_ctx) {
        // Room for the records of 4096 tensors and the graph itself. The final true keeps tensor
        // data out of the context; the scheduler allocates it later.
        ggml_init_params p{4096 * ggml_tensor_overhead() + ggml_graph_overhead_custom(4096, false), nullptr, true};
        ctx = ggml_init(p);
        g.graph = ggml_new_graph_custom(ctx, 4096, false);
        g.tokens = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
        g.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
        g.kv_rows = ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n);
        // The mask spans the full capacity rather than the rows filled so far. The shape therefore
        // stays the same from step to step, and the mask's values decide what each lane sees.
        g.kq_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_ctx, 1, 1, n);
        // Marks the tensors whose contents are written from outside before each run.
        for (ggml_tensor * t : {g.tokens, g.positions, g.kv_rows, g.kq_mask}) ggml_set_input(t);
        ggml_tensor * x = ggml_get_rows(ctx, lm.tok_emb, g.tokens);
        for (int l = 0; l < kLayers; ++l) {
            x = block_step_batched(ctx, g.graph, x, lm.layers[l], lm.hp, cache, l, n_ctx, n, g.kq_mask, g.positions,
                                   g.kv_rows, true);
        }
        // The product gives 12 scores per lane, and argmax reduces them to one token id per lane,
        // the greedy choice.
        g.next_tokens = ggml_argmax(ctx, ggml_mul_mat(ctx, lm.out_w, x));
        // Keeps the allocator from reusing this tensor's memory, so the ids can be read after the
        // run.
        ggml_set_output(g.next_tokens);
        ggml_build_forward_expand(g.graph, g.next_tokens);
        ggml_backend_t backend = lm.h.backend();
        sched = ggml_backend_sched_new(&backend, nullptr, 1, 4096, false, false);
        // A fatal gtest assertion returns from the enclosing function and cannot be used in a
        // constructor, hence the exception.
        if (!ggml_backend_sched_alloc_graph(sched, g.graph)) throw std::runtime_error("sched alloc");
    }
    // The scheduler goes first, while the context that describes its graph still exists.
    ~StepGraphFixture() {
        ggml_backend_sched_free(sched);
        ggml_free(ctx);
    }
};

// Counts its calls through the user pointer: the first two return false, the third asks for the
// abort.
bool abort_after_two(void * user) {
    return ++*static_cast<int *>(user) > 2;
}

}  // namespace

// Fills the active sequences one at a time, decodes them together through a single step graph, and
// holds each lane's tokens against the reference's own greedy run.
TEST(CausalLmDecode, BatchedGreedyLoopMatchesTheReference) {
    const int n = 4;
    const std::vector<std::vector<int64_t>> prompts = {{1, 5, 7}, {3, 3}, {2}, {4, 9, 2, 6}};
    const std::vector<uint8_t> active = {1, 1, 0, 1};
    // Utterance 1 starts on the end token; 2 is inactive. With token 11 as the end the toy model
    // stops by itself; with 10 (which it does not emit here) the budget or the context ends it,
    // and in the last case utterance 3 sits at the end of its cache while utterance 0 goes on.
    struct Case {
        const char * name;
        int n_ctx, max_new;
        int32_t eos;
    } cases[] = {{"end token ends the run", 12, 6, 11}, {"budget ends the run", 12, 2, 10}, {"context ends the run", 7, 8, 10}};
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t eos = c.eos;
        const std::vector<int32_t> first = {2, eos, 0, 8};
        ToyLm lm;
        KvCache cache;
        ASSERT_TRUE(kv_init_batched(cache, lm.h.backend(), c.n_ctx, lm.hp.n_head_kv, lm.hp.head_dim, kLayers, n, 0));
        for (int u = 0; u < n; ++u) {
            // The inactive lane's part of the cache keeps its initial zeros.
            if (active[u]) lm.prefill(cache, u, prompts[u]);
        }
        StepGraphFixture sg(lm, cache, n, c.n_ctx);
        BatchDecodeState state;
        state.active = active;
        state.tokens = first;
        // A lane's position starts at its prompt length, the first free row: 3, 2, 1 and 4 here.
        // The inactive lane gets one as well, because the state needs an entry per lane.
        for (const auto & p : prompts) state.positions.push_back(static_cast<int32_t>(p.size()));
        std::vector<std::vector<int32_t>> outputs;
        int32_t steps = 0;
        // Starts negative, so the later check for at least 0 shows that the loop stored a time.
        int64_t elapsed = -1;
        std::vector<uint8_t> truncated;
        ASSERT_EQ(decode_batched(nullptr, sg.sched, sg.g, n, c.n_ctx, eos, c.max_new, state, outputs, &steps, &elapsed,
                                 &truncated, kVocab),
                  TRANSCRIBE_OK);
        kv_free(cache);

        orvi::testing::TempDir dir;
        lm.h.export_all(dir.path());
        std::ostringstream extra;
        extra << ", \"n_layer\": " << kLayers << ", \"eos\": " << eos << ", \"max_new\": " << c.max_new
              << ", \"n_ctx\": " << c.n_ctx << ", \"prompts\": [[1, 5, 7], [3, 3], [2], [4, 9, 2, 6]]"
              << ", \"first\": [2, " << eos << ", " << eos << ", 8]";  // the inactive one decodes nothing
        std::ofstream(dir.path() / "cfg.json") << cfg_json(lm.hp, extra.str());
        ASSERT_TRUE(run_oracle("oracle_causal_lm.py", {{dir.path(), "greedy"}}));
        const std::vector<float> ref = read_npy(dir.path() / "expected_tokens.npy");
        // The reference file is a table of n equally wide rows flattened into one array, and a
        // negative value marks the end of a shorter row.
        const size_t width = ref.size() / n;
        size_t longest = 0;
        for (int u = 0; u < n; ++u) {
            std::vector<int32_t> want;
            for (size_t i = 0; i < width && ref[u * width + i] >= 0; ++i)
                want.push_back(static_cast<int32_t>(ref[u * width + i]));
            EXPECT_EQ(outputs[u], want) << "utterance " << u;
            longest = std::max(longest, want.size());
            // A lane counts as truncated if it produced tokens and the last one is not the end
            // token. Utterance 1, which begins on the end token, and the inactive one produce
            // nothing and so are not truncated.
            const bool expect_truncated = active[u] && !want.empty() && want.back() != eos;
            EXPECT_EQ(truncated[u], expect_truncated) << "utterance " << u;
        }
        EXPECT_TRUE(outputs[1].empty());
        EXPECT_TRUE(outputs[2].empty());
        // One run of the graph gives at most one token per lane, so the number of steps equals the
        // longest output.
        EXPECT_EQ(static_cast<size_t>(steps), longest);
        EXPECT_GE(elapsed, 0);
    }
}

TEST(CausalLmDecode, AbortAndRefusedInputs) {
    const int n = 2, n_ctx = 8;
    ToyLm lm;
    KvCache cache;
    ASSERT_TRUE(kv_init_batched(cache, lm.h.backend(), n_ctx, lm.hp.n_head_kv, lm.hp.head_dim, kLayers, n, 0));
    lm.prefill(cache, 0, {1, 2});
    lm.prefill(cache, 1, {3});
    StepGraphFixture sg(lm, cache, n, n_ctx);
    // The fields are the active flags, the tokens to feed and the positions, which equal the two
    // prompt lengths, 2 and 1.
    BatchDecodeState state{{1, 1}, {4, 5}, {2, 1}};

    transcribe_session session(nullptr);
    int calls = 0;
    session.abort_callback = abort_after_two;
    session.abort_user = &calls;
    std::vector<std::vector<int32_t>> outputs;
    int32_t steps = -1;
    // An end token of -1 matches no id, and a budget of 100 exceeds the 8 cache rows, so neither
    // can end the run before the third poll of the callback does.
    EXPECT_EQ(decode_batched(&session, sg.sched, sg.g, n, n_ctx, -1, 100, state, outputs, &steps),
              TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(session.aborted);
    EXPECT_EQ(steps, 2);
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].size(), 2u);  // what was appended before the abort stays

    // The position and token cases break one limit each: rows run from 0 to 7 and ids from 0 to
    // 11. The last two pass a consistent state but sizes that differ from the graph's 2 lanes and
    // 8 rows, and get a different error code.
    struct Bad {
        const char * name;
        BatchDecodeState state;
        int n, n_ctx;
        int expected;
    } bad[] = {
        {"position at the end of the cache", {{1, 1}, {4, 5}, {2, n_ctx}}, n, n_ctx, TRANSCRIBE_ERR_INVALID_ARGUMENT},
        {"negative position", {{1, 1}, {4, 5}, {-1, 1}}, n, n_ctx, TRANSCRIBE_ERR_INVALID_ARGUMENT},
        {"token outside the vocabulary", {{1, 1}, {kVocab, 5}, {2, 1}}, n, n_ctx, TRANSCRIBE_ERR_INVALID_ARGUMENT},
        {"negative token", {{1, 1}, {-3, 5}, {2, 1}}, n, n_ctx, TRANSCRIBE_ERR_INVALID_ARGUMENT},
        {"state shorter than the batch", {{1}, {4}, {2}}, n, n_ctx, TRANSCRIBE_ERR_INVALID_ARGUMENT},
        {"graph for another batch size", {{1}, {4}, {2}}, 1, n_ctx, TRANSCRIBE_ERR_GGUF_LOAD},
        {"graph for another capacity", {{1, 1}, {4, 5}, {2, 1}}, n, 6, TRANSCRIBE_ERR_GGUF_LOAD},
    };
    for (const Bad & b : bad) {
        SCOPED_TRACE(b.name);
        EngineLogCapture log;
        // Filled beforehand, so that a refused call which cleared or resized the outputs would be
        // noticed.
        std::vector<std::vector<int32_t>> out = {{9}, {9}};
        EXPECT_EQ(decode_batched(nullptr, sg.sched, sg.g, b.n, b.n_ctx, -1, 4, b.state, out, nullptr, nullptr, nullptr,
                                 kVocab),
                  b.expected);
        EXPECT_EQ(out, (std::vector<std::vector<int32_t>>{{9}, {9}}));  // nothing ran
    }
    // Inactive lanes may carry anything; they are fed inside the cache and the vocabulary.
    std::vector<std::vector<int32_t>> out;
    std::vector<uint8_t> truncated;
    // Lane 0 starts at row 2 with a budget of 3 and no end token to meet, so it gives three tokens
    // and is marked truncated. Lane 1 is inactive, so its token -7 and position 99 are not
    // refused, and it stays empty and unmarked.
    EXPECT_EQ(decode_batched(nullptr, sg.sched, sg.g, n, n_ctx, -1, 3, {{1, 0}, {4, -7}, {2, 99}}, out, nullptr,
                             nullptr, &truncated, kVocab),
              TRANSCRIBE_OK);
    EXPECT_EQ(out[0].size(), 3u);
    EXPECT_TRUE(out[1].empty());
    EXPECT_EQ(truncated, (std::vector<uint8_t>{1, 0}));
    kv_free(cache);
}
