// Voxtral real-time decoder graphs: token embedding plus the audio embedding of the same
// position, the shared causal blocks with the time-conditioning scale in place of each layer's
// feed-forward norm, the final norm and the tied head; as a prefill, a step, a verify pass over
// several positions, and batched prefill and step.
#include "api.hpp"
#include "blocks/conformer_blocks.hpp"
#include "blocks/lm_family.hpp"
#include "debug.hpp"
#include "voxtral_realtime/voxtral_realtime.hpp"

#include <cstdio>

namespace transcribe::voxtral_realtime {
namespace {

using blocks_detail::mul_mat_f32acc;

// The fields set here are the whole link between the decoder's settings and the shared blocks. Any
// other LmHparams field stays as its constructor leaves it, so a new decoder setting has no effect
// on the layers until it is copied here too.
causal_lm::LmHparams lm_hparams(const HParams & hp) {
    causal_lm::LmHparams h;
    h.n_head = hp.dec_n_heads;
    h.n_head_kv = hp.dec_n_kv_heads;
    h.head_dim = hp.dec_head_dim;
    h.rope_n_ctx_orig = hp.dec_max_position;
    h.rms_eps = hp.dec_rms_eps;
    h.rope_freq_base = hp.dec_rope_theta;
    return h;
}

// Layer l as the shared block takes it: row l of the ada scale replaces the feed-forward norm.
causal_lm::LmLayer layer_of(ggml_context * ctx, const Weights & w, ggml_tensor * ada, int32_t l, int64_t H) {
    causal_lm::LmLayer lm = w.dec_layers[static_cast<size_t>(l)].lm;
    // Row l starts l * H elements into ada, which must therefore be packed as [H, layers]: with H
    // = 4 and 4-byte floats, layer 2 begins at byte 32. Only the local copy lm is changed, never
    // the weights. With a null ada the layer keeps its own norm_ffn.
    if (ada != nullptr) lm.norm_ffn = ggml_view_1d(ctx, ada, H, static_cast<size_t>(l) * H * ggml_element_size(ada));
    // Cleared with or without ada, so the shared block gets no second feed-forward scale from the
    // layer.
    lm.ffn_scale = nullptr;
    return lm;
}

// The sum is element by element, so for n ids the audio must be [H, n] in the same order. The same
// code serves one token, T tokens or a flattened batch.
ggml_tensor * embed(ggml_context * ctx, const Weights & w, ggml_tensor * ids, ggml_tensor * audio) {
    return ggml_add(ctx, ggml_get_rows(ctx, w.tok_emb, ids), audio);
}

// Turns hidden states [H, n] into logits [V, n]. ggml_rms_norm has no learned part, so out_norm
// supplies the gain. The product with tok_emb scores each state against every token's embedding,
// which ties input and output to one table.
ggml_tensor * head(ggml_context * ctx, const Weights & w, const HParams & hp, ggml_tensor * x) {
    return mul_mat_f32acc(ctx, w.tok_emb, ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_eps), w.out_norm));
}

// rows is the cache length a graph needs: T for a prefill, K for a step or verify pass. A cache
// whose k is null fails whatever its n_ctx says.
bool cache_ok(const causal_lm::KvCache & c, int32_t rows) { return c.k != nullptr && c.n_ctx >= rows; }

}  // namespace

// Builds the pass over a prompt of T positions. A bad argument, a failed graph allocation or a
// block that returns null gives back a PrefillGraph without a graph, so test that field before
// filling the inputs. With all_rows the logits are [V, T]; otherwise they are a flat [V] for the
// last position.
PrefillGraph build_prefill_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                 const causal_lm::KvCache & cache, ggml_tensor * ada, int32_t T, bool flash,
                                 bool all_rows) {
    PrefillGraph g;
    if (ctx == nullptr || T < 1 || !cache_ok(cache, T)) {
        engine_log(LOG_ERROR, "voxtral_realtime prefill: invalid arg (T=%d)", T);
        return g;
    }
    const int64_t H = hp.dec_hidden, V = hp.dec_vocab_size;
    g.input_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.input_ids");
    g.audio_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, T), "dec.audio_in");
    g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.positions");
    g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "dec.attn_mask");
    // Made before the layers because every block call takes gf. The size caps the number of nodes,
    // and false leaves out gradients.
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        engine_log(LOG_ERROR, "voxtral_realtime prefill: graph alloc failed");
        return PrefillGraph{};
    }
    const bool dumping = dump_enabled();
    // The two halves of embed are written out here so that the token rows and their sum with the
    // audio can each be tapped.
    g.token_emb = graph_tap(ggml_get_rows(ctx, w.tok_emb, g.input_ids), "dec.token_emb");
    g.audio_injected = graph_tap(ggml_add(ctx, g.token_emb, g.audio_in), "dec.audio_injected");
    ggml_tensor * x = g.audio_injected;
    const causal_lm::LmHparams lh = lm_hparams(hp);
    const int32_t L = hp.dec_n_layers, mid = L / 2;
    for (int32_t i = 0; i < L; ++i) {
        causal_lm::PrefillOptions opt;
        opt.flash = flash;
        // When only the next token is wanted, nothing after the last layer reads the earlier
        // positions, so that layer may drop them. Earlier layers must keep all T rows because the
        // next layer attends over them, and a dump or all_rows needs the full output.
        opt.last_only = !all_rows && !dumping && i == L - 1;
        x = causal_lm::block_prefill(ctx, gf, x, layer_of(ctx, w, ada, i, H), lh, cache, i, T, g.mask, g.positions,
                                     opt);
        if (x == nullptr) return PrefillGraph{};
        char name[64];
        std::snprintf(name, sizeof name, "dec.block.%d.out", i);
        if (i == 0) g.block_first = graph_tap(x, name);
        if (i == mid && i != 0) g.block_mid = graph_tap(x, name);
        // The conditions give each layer at most one slot: with 26 layers the taps are 0, 13 and
        // 25, with 2 layers first and mid, with 1 layer only first. Slots not reached are skipped
        // by the null test further down.
        if (i == L - 1 && i != mid && i != 0) g.block_last = graph_tap(x, name);
    }
    x = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_eps), w.out_norm);
    g.out_before_head = graph_tap(x, "dec.out_before_head");
    if (all_rows) {
        g.logits = name_tensor(mul_mat_f32acc(ctx, w.tok_emb, x), "dec.logits_all");
    } else {
        // More than one row is left when a dump kept them all. The view starts at the last one, so
        // with 6 rows it skips 5 * nb[1] bytes, and the head then scores a single position.
        if (x->ne[1] > 1) x = ggml_cont(ctx, ggml_view_2d(ctx, x, H, 1, x->nb[1], static_cast<size_t>(x->ne[1] - 1) * x->nb[1]));
        g.logits = name_tensor(ggml_reshape_1d(ctx, mul_mat_f32acc(ctx, w.tok_emb, x), V), "dec.logits_raw");
    }
    ggml_set_output(g.logits);
    ggml_build_forward_expand(gf, g.logits);
    for (ggml_tensor * t : {g.token_emb, g.audio_injected, g.block_first, g.block_mid, g.block_last, g.out_before_head})
        if (t != nullptr && dumping) ggml_build_forward_expand(gf, t);
    g.graph = gf;
    return g;
}

// Builds the pass for one new token that attends over K cache rows. K fixes the mask width, so the
// graph serves cache windows of that width only, while the token, audio, position and cache row
// are inputs that change from call to call.
StepGraph build_step_graph(ggml_context * ctx, const Weights & w, const HParams & hp, const causal_lm::KvCache & cache,
                           ggml_tensor * ada, int32_t K, bool flash) {
    StepGraph g;
    if (ctx == nullptr || K < 1 || !cache_ok(cache, K)) {
        engine_log(LOG_ERROR, "voxtral_realtime step: invalid arg (max_n_kv=%d)", K);
        return g;
    }
    const int64_t H = hp.dec_hidden;
    g.input_id = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.input_id");
    g.audio_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, 1), "step.audio_in");
    g.position = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.position");
    g.kv_idx = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, K, 1), "step.mask");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        engine_log(LOG_ERROR, "voxtral_realtime step: graph alloc failed");
        return StepGraph{};
    }
    ggml_tensor * x = embed(ctx, w, g.input_id, g.audio_in);
    const causal_lm::LmHparams lh = lm_hparams(hp);
    for (int32_t i = 0; i < hp.dec_n_layers; ++i) {
        x = causal_lm::block_step(ctx, gf, x, layer_of(ctx, w, ada, i, H), lh, cache, i, K, g.mask, g.position, g.kv_idx,
                                  flash);
        if (x == nullptr) return StepGraph{};
    }
    g.logits = name_tensor(head(ctx, w, hp, x), "step.logits");
    g.argmax = name_tensor(ggml_argmax(ctx, g.logits), "step.argmax");
    // Marked as an output as well as argmax, since the allocator may otherwise reuse the logits'
    // memory once argmax has read them.
    ggml_set_output(g.logits);
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    g.graph = gf;
    return g;
}

// Runs T tokens at once against K cache rows, giving one argmax per position. Each token has its
// own position, cache row and mask row, so the caller decides what each of them sees.
VerifyGraph build_verify_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                               const causal_lm::KvCache & cache, ggml_tensor * ada, int32_t T, int32_t K, bool flash) {
    VerifyGraph g;
    if (ctx == nullptr || T < 1 || K < 1 || !cache_ok(cache, K) || T > cache.n_ctx) {
        engine_log(LOG_ERROR, "voxtral_realtime verify: invalid arg (T_verify=%d max_n_kv=%d)", T, K);
        return g;
    }
    const int64_t H = hp.dec_hidden;
    g.input_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "verify.input_ids");
    g.audio = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, T), "verify.audio");
    g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "verify.positions");
    g.kv_idx = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, T), "verify.kv_idx");
    g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, K, T), "verify.mask");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        engine_log(LOG_ERROR, "voxtral_realtime verify: graph alloc failed");
        return VerifyGraph{};
    }
    ggml_tensor * x = embed(ctx, w, g.input_ids, g.audio);
    const causal_lm::LmHparams lh = lm_hparams(hp);
    for (int32_t i = 0; i < hp.dec_n_layers; ++i) {
        x = causal_lm::block_verify(ctx, gf, x, layer_of(ctx, w, ada, i, H), lh, cache, i, T, K, g.mask, g.positions,
                                    g.kv_idx, flash);
        if (x == nullptr) return VerifyGraph{};
    }
    g.logits = name_tensor(head(ctx, w, hp, x), "verify.logits");
    g.argmax = name_tensor(ggml_argmax(ctx, g.logits), "verify.argmax");
    // Only the argmax is kept as an output here; the logits buffer may be reused during the run.
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    g.graph = gf;
    return g;
}

BatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                                const causal_lm::KvCache & cache, ggml_tensor * ada, int32_t T,
                                                int32_t B, bool flash) {
    BatchedPrefillGraph g;
    // The batched graphs exist only with flash attention and reject flash = false. The cache must
    // have been made for exactly B sequences; a larger one is refused too.
    if (ctx == nullptr || T < 1 || B < 1 || !flash || !cache_ok(cache, T) || cache.n_seq != B) {
        engine_log(LOG_ERROR, "voxtral_realtime prefill(batched): invalid arg (T_prompt=%d, n_batch=%d)", T, B);
        return g;
    }
    const int64_t H = hp.dec_hidden;
    g.input_ids = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, T, B), "dec.batched.input_ids");
    g.audio_dense = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, static_cast<int64_t>(T) * B),
                                "dec.batched.audio_dense");
    g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.batched.positions");
    g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "dec.batched.mask");
    g.kv_idx = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, T, B), "dec.batched.kv_idx");
    g.last_idx = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, B), "dec.batched.last_idx");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        engine_log(LOG_ERROR, "voxtral_realtime prefill(batched): graph alloc failed");
        return BatchedPrefillGraph{};
    }
    // Ids are flattened so that they line up with audio_dense: position t of sequence b is column
    // b * T + t in both. The sum is then folded back to [H, T, B] for the layers.
    ggml_tensor * ids = ggml_reshape_1d(ctx, g.input_ids, static_cast<int64_t>(T) * B);
    ggml_tensor * x = ggml_reshape_3d(ctx, embed(ctx, w, ids, g.audio_dense), H, T, B);
    const causal_lm::LmHparams lh = lm_hparams(hp);
    for (int32_t i = 0; i < hp.dec_n_layers; ++i) {
        x = causal_lm::block_prefill_batched(ctx, gf, x, layer_of(ctx, w, ada, i, H), lh, cache, i, T, B, g.mask,
                                             g.positions, g.kv_idx, flash);
        if (x == nullptr) return BatchedPrefillGraph{};
    }
    // last_idx holds one row number per sequence, counted within its own T rows: prompts of 3 and
    // 5 tokens padded to T = 5 use 2 and 4. Picking before the head means B rows of logits are
    // computed instead of T * B.
    ggml_tensor * picked = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_idx), H, B);
    g.logits = name_tensor(head(ctx, w, hp, picked), "dec.batched.logits");
    g.argmax = name_tensor(ggml_argmax(ctx, g.logits), "dec.batched.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    g.graph = gf;
    return g;
}

// One token for each of B sequences. Unlike the batched prefill, whose positions are shared, each
// sequence has its own position, cache row and mask, so they may stand at different lengths.
BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                          const causal_lm::KvCache & cache, ggml_tensor * ada, int32_t K, int32_t B,
                                          bool flash) {
    BatchedStepGraph g;
    if (ctx == nullptr || K < 1 || B < 1 || !flash || !cache_ok(cache, K) || cache.n_seq != B) {
        engine_log(LOG_ERROR, "voxtral_realtime step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", K, B);
        return g;
    }
    const int64_t H = hp.dec_hidden;
    g.input_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.batched.input_ids");
    g.audio_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, B), "step.batched.audio_in");
    g.position = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.batched.position");
    g.kv_idx = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, B), "step.batched.kv_idx");
    // The batch sits on the fourth axis because the attention tensors carry it there; each
    // sequence gets its own row of K entries.
    g.mask = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, K, 1, 1, B), "step.batched.mask");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        engine_log(LOG_ERROR, "voxtral_realtime step(batched): graph alloc failed");
        return BatchedStepGraph{};
    }
    ggml_tensor * x = embed(ctx, w, g.input_ids, g.audio_in);
    const causal_lm::LmHparams lh = lm_hparams(hp);
    for (int32_t i = 0; i < hp.dec_n_layers; ++i) {
        x = causal_lm::block_step_batched(ctx, gf, x, layer_of(ctx, w, ada, i, H), lh, cache, i, K, B, g.mask,
                                          g.position, g.kv_idx, flash);
        if (x == nullptr) return BatchedStepGraph{};
    }
    g.logits = name_tensor(head(ctx, w, hp, x), "step.batched.logits");
    g.argmax = name_tensor(ggml_argmax(ctx, g.logits), "step.batched.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    g.graph = gf;
    return g;
}

}  // namespace transcribe::voxtral_realtime
