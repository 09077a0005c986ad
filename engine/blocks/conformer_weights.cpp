// Load steps shared by the conformer families: the front-end keys, the encoder size checks, the
// pre-encode and layer weight tables, the load-time transforms of the layer weights, the graph
// view of a layer and the relative-position rows.
#include "api.hpp"
#include "backend.hpp"
#include "blocks/conformer_weights.hpp"
#include "blocks/family_kit.hpp"
#include "blocks/int8_product.hpp"
#include "gguf_kv.hpp"

#include <cmath>

namespace transcribe {

// Takes a conformer encoder from the keys in a model file to tensors a graph builder can use. The
// keys are read and checked first, because the weight tables compute their expected shapes from
// them; binding then fills each slot with a tensor looked up by name and checked for type and
// shape. The load-time transforms work on bound slots: the batch-norm fold reads the statistics
// and fills two new slots, and the promotions are handed the addresses of the slots.
// conformer_view copies the pointers as they stand at the call, so it belongs after the
// transforms.
const std::vector<ggml_type> kConformerNormTypes = {GGML_TYPE_F32};
// Kernels may be half precision as well. Norms and biases are F32 only, and
// fold_conformer_batch_norm depends on that when it copies them out as d * sizeof(float) bytes.
const std::vector<ggml_type> kConformerConvTypes = {GGML_TYPE_F32, GGML_TYPE_F16};
const std::vector<ggml_type> kConformerMatrixTypes = weight_matrix_types();

MelFrontendConfig conformer_mel_config(const ConformerFrontendKeys & keys) {
    MelFrontendConfig fc = frontend_config(keys, FrontendModes::Defaults);
    // Set after frontend_config so that it replaces any window taken over from the keys.
    fc.window = "hann_symmetric";
    return fc;
}

transcribe_status read_conformer_encoder_keys(const gguf_context * g, const char * family, ConformerEncoderKeys & keys) {
    const std::string prefix = std::string("stt.") + family + ".encoder.";
    // Each entry pairs a key's last part with the field it fills. For the family "parakeet" the
    // first full key is "stt.parakeet.encoder.n_layers".
    const std::pair<const char *, int32_t *> required[] = {
        {"n_layers", &keys.n_layers},
        {"d_model", &keys.d_model},
        {"n_heads", &keys.n_heads},
        {"d_ff", &keys.d_ff},
        {"conv_kernel", &keys.conv_kernel},
        {"subsampling_factor", &keys.subsampling_factor},
        {"subsampling_channels", &keys.subsampling_channels},
        {"pos_emb_max_len", &keys.pos_emb_max_len},
    };
    // The first key that cannot be read ends the function, so on failure the fields before it are
    // already written and the later ones still hold what the caller passed in.
    for (const auto & [name, slot] : required)
        ORVI_ENGINE_TRY(kv_require_i32(g, (prefix + name).c_str(), family, *slot));
    return kv_optional_bool(g, (prefix + "use_bias").c_str(), family, false, keys.use_bias);
}

// Run this before bind_conformer_encoder, which divides by the subsampling factor and sizes the
// layer vector from n_layers.
transcribe_status check_conformer_encoder(const char * family, const ConformerEncoderKeys & e) {
    if (e.n_layers <= 0 || e.d_model <= 0 || e.n_heads <= 0 || e.d_ff <= 0 || e.conv_kernel <= 0 ||
        e.subsampling_factor <= 0 || e.subsampling_channels <= 0)
        return load_error("%s: encoder hparams must be positive", family);
    // The positive check above has to come first, since a zero n_heads would make this remainder
    // undefined. A width of 512 with 8 heads passes and gives 64 per head; 500 with 8 leaves 4 and
    // is refused.
    if (e.d_model % e.n_heads != 0)
        return load_error("%s: encoder d_model (%d) not divisible by n_heads (%d)", family, e.d_model, e.n_heads);
    return TRANSCRIBE_OK;
}

transcribe_status bind_subsampling_weights(ggml_context * ctx, const char * family, int64_t C, int64_t feature_width,
                                           int64_t d, SubsamplingWeights & s) {
    const auto & N = kConformerNormTypes;
    const auto & W = kConformerConvTypes;
    // The types member is a reference, so a row must name a vector that outlives the table, as the
    // namespace-level lists do. Every row is mandatory here, biases included, although the graph
    // builder accepts null biases.
    const struct {
        ggml_tensor ** slot;
        const char * name;
        const std::vector<ggml_type> & types;
        std::vector<int64_t> ne;
    } table[] = {
        {&s.conv0_w, "enc.pre_encode.conv.0.weight", W, {3, 3, 1, C}},
        {&s.conv0_b, "enc.pre_encode.conv.0.bias", N, {C}},
        {&s.conv2_w, "enc.pre_encode.conv.2.weight", W, {3, 3, 1, C}},
        {&s.conv2_b, "enc.pre_encode.conv.2.bias", N, {C}},
        {&s.conv3_w, "enc.pre_encode.conv.3.weight", W, {1, 1, C, C}},
        {&s.conv3_b, "enc.pre_encode.conv.3.bias", N, {C}},
        {&s.conv5_w, "enc.pre_encode.conv.5.weight", W, {3, 3, 1, C}},
        {&s.conv5_b, "enc.pre_encode.conv.5.bias", N, {C}},
        {&s.conv6_w, "enc.pre_encode.conv.6.weight", W, {1, 1, C, C}},
        {&s.conv6_b, "enc.pre_encode.conv.6.bias", N, {C}},
        {&s.out_w, "enc.pre_encode.out.weight", kConformerMatrixTypes, {C * feature_width, d}},
        {&s.out_b, "enc.pre_encode.out.bias", N, {d}},
    };
    // The result is stored before it is tested: a failed tensor leaves its own slot null, the
    // slots before it bound and those after it untouched.
    for (const auto & t : table) {
        *t.slot = check_weight_tensor(ctx, t.name, t.types, t.ne, family);
        if (*t.slot == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    return TRANSCRIBE_OK;
}

transcribe_status bind_conformer_layer(ggml_context * ctx, const char * family, int32_t index,
                                       const ConformerLayerBinding & b, ConformerLayerWeights & l) {
    // Checked here as well because a caller may fill the binding by hand without going through
    // check_conformer_encoder, and the head width below divides by n_heads.
    if (b.n_heads <= 0 || b.d_model <= 0 || b.d_model % b.n_heads != 0)
        return load_error("%s: the model width (%lld) is not a positive multiple of the head count (%lld)", family,
                          static_cast<long long>(b.d_model), static_cast<long long>(b.n_heads));
    // The kind decides when a row is bound, not its suffix. The norm biases and the two positional
    // biases are marked WEIGHT, so they are required even with ConformerBiases::None; BIAS covers
    // just the linear and convolution biases, and STATS the batch-norm mean and variance.
    enum Kind { WEIGHT, BIAS, STATS };
    // h is the width of one head: d_model 512 with 8 heads gives h = 64, so pos_bias_u and
    // pos_bias_v must be [64, 8]. The first pointwise convolution has 2 * d outputs, because the
    // gated linear unit after it multiplies one half by the sigmoid of the other.
    const int64_t d = b.d_model, f = b.d_ff, K = b.conv_kernel, H = b.n_heads, h = b.d_model / b.n_heads;
    const auto & N = kConformerNormTypes;
    const auto & W = kConformerConvTypes;
    const auto & L = kConformerMatrixTypes;
    // Slot order: each bias follows its weight.
    const struct {
        ggml_tensor ** slot;
        const char * suffix;
        const std::vector<ggml_type> & types;
        std::vector<int64_t> ne;
        Kind kind;
    } table[] = {
        {&l.norm_ff1_w, "norm_ff1.weight", N, {d}, WEIGHT},
        {&l.norm_ff1_b, "norm_ff1.bias", N, {d}, WEIGHT},
        {&l.ff1_linear1_w, "ff1.linear1.weight", L, {d, f}, WEIGHT},
        {&l.ff1_linear1_b, "ff1.linear1.bias", N, {f}, BIAS},
        {&l.ff1_linear2_w, "ff1.linear2.weight", L, {f, d}, WEIGHT},
        {&l.ff1_linear2_b, "ff1.linear2.bias", N, {d}, BIAS},
        {&l.norm_attn_w, "norm_attn.weight", N, {d}, WEIGHT},
        {&l.norm_attn_b, "norm_attn.bias", N, {d}, WEIGHT},
        {&l.linear_q_w, "attn.linear_q.weight", L, {d, d}, WEIGHT},
        {&l.linear_q_b, "attn.linear_q.bias", N, {d}, BIAS},
        {&l.linear_k_w, "attn.linear_k.weight", L, {d, d}, WEIGHT},
        {&l.linear_k_b, "attn.linear_k.bias", N, {d}, BIAS},
        {&l.linear_v_w, "attn.linear_v.weight", L, {d, d}, WEIGHT},
        {&l.linear_v_b, "attn.linear_v.bias", N, {d}, BIAS},
        {&l.linear_out_w, "attn.linear_out.weight", L, {d, d}, WEIGHT},
        {&l.linear_out_b, "attn.linear_out.bias", N, {d}, BIAS},
        {&l.linear_pos_w, "attn.linear_pos.weight", L, {d, d}, WEIGHT},
        {&l.pos_bias_u, "attn.pos_bias_u", N, {h, H}, WEIGHT},
        {&l.pos_bias_v, "attn.pos_bias_v", N, {h, H}, WEIGHT},
        {&l.norm_conv_w, "norm_conv.weight", N, {d}, WEIGHT},
        {&l.norm_conv_b, "norm_conv.bias", N, {d}, WEIGHT},
        {&l.pointwise1_w, "conv.pointwise1.weight", W, {1, d, 2 * d}, WEIGHT},
        {&l.pointwise1_b, "conv.pointwise1.bias", N, {2 * d}, BIAS},
        {&l.depthwise_w, "conv.depthwise.weight", W, {K, 1, d}, WEIGHT},
        {&l.depthwise_b, "conv.depthwise.bias", N, {d}, BIAS},
        {&l.pointwise2_w, "conv.pointwise2.weight", W, {1, d, d}, WEIGHT},
        {&l.pointwise2_b, "conv.pointwise2.bias", N, {d}, BIAS},
        {&l.bn_w, "conv.bn.weight", N, {d}, WEIGHT},
        {&l.bn_b, "conv.bn.bias", N, {d}, WEIGHT},
        {&l.bn_mean, "conv.bn.running_mean", N, {d}, STATS},
        {&l.bn_var, "conv.bn.running_var", N, {d}, STATS},
        {&l.norm_ff2_w, "norm_ff2.weight", N, {d}, WEIGHT},
        {&l.norm_ff2_b, "norm_ff2.bias", N, {d}, WEIGHT},
        {&l.ff2_linear1_w, "ff2.linear1.weight", L, {d, f}, WEIGHT},
        {&l.ff2_linear1_b, "ff2.linear1.bias", N, {f}, BIAS},
        {&l.ff2_linear2_w, "ff2.linear2.weight", L, {f, d}, WEIGHT},
        {&l.ff2_linear2_b, "ff2.linear2.bias", N, {d}, BIAS},
        {&l.norm_out_w, "norm_out.weight", N, {d}, WEIGHT},
        {&l.norm_out_b, "norm_out.bias", N, {d}, WEIGHT},
    };
    const std::string prefix = "enc.blocks." + std::to_string(index) + ".";
    // One walk over the table that binds the chosen kinds. Rows that are skipped keep the value
    // their slot had, which is null in a fresh ConformerLayerWeights.
    auto pass = [&](bool with_weights, bool with_biases) {
        for (const auto & t : table) {
            // The conditional binds last: a BIAS row looks at with_biases alone, while the other
            // rows need with_weights, and a STATS row needs batch_norm_stats too.
            const bool wanted = t.kind == BIAS ? with_biases : with_weights && (t.kind == WEIGHT || b.batch_norm_stats);
            if (!wanted) continue;
            *t.slot = check_weight_tensor(ctx, (prefix + t.suffix).c_str(), t.types, t.ne, family);
            if (*t.slot == nullptr) return false;
        }
        return true;
    };
    // AfterWeights takes two walks, and the second does not start when the first fails. The other
    // modes need one walk, in which None turns the BIAS rows off. The order also settles which
    // tensor is reported first when several are wrong.
    const bool ok = b.biases == ConformerBiases::AfterWeights ? pass(true, false) && pass(false, true)
                                                              : pass(true, b.biases == ConformerBiases::InSlotOrder);
    return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status bind_conformer_encoder(ggml_context * ctx, const char * family, const ConformerEncoderKeys & enc,
                                         int32_t num_mels, SubsamplingWeights & pre_encode,
                                         std::vector<ConformerLayerWeights> & layers) {
    // Replaces earlier contents with layers whose slots are all null. The vector gets its final
    // size here; resizing it later would invalidate slot addresses such as those
    // conformer_matrix_slots returns.
    layers.assign(static_cast<size_t>(enc.n_layers), ConformerLayerWeights{});
    // The division drops a remainder. With 80 mels, a factor of 8 and 256 channels the feature
    // width is 10, so the output weight must have 2560 inputs.
    ORVI_ENGINE_TRY(bind_subsampling_weights(ctx, family, enc.subsampling_channels, num_mels / enc.subsampling_factor,
                                             enc.d_model, pre_encode));
    // The bias mode and batch_norm_stats keep their defaults, so a layer that lacks a bias or a
    // running statistic fails to load through this function.
    ConformerLayerBinding layer;
    layer.d_model = enc.d_model;
    layer.n_heads = enc.n_heads;
    layer.d_ff = enc.d_ff;
    layer.conv_kernel = enc.conv_kernel;
    for (int32_t i = 0; i < enc.n_layers; ++i)
        ORVI_ENGINE_TRY(bind_conformer_layer(ctx, family, i, layer, layers[static_cast<size_t>(i)]));
    return TRANSCRIBE_OK;
}

transcribe_status fold_conformer_batch_norm(std::vector<ConformerLayerWeights> & layers, int64_t d,
                                            const BackendSet & backends, ggml_context ** out_ctx,
                                            ggml_backend_buffer_t * out_buffer) {
    // Without layers there is nothing to allocate, and both output pointers keep the caller's
    // values.
    if (layers.empty()) return TRANSCRIBE_OK;
    ggml_init_params p{};
    // The context holds tensor headers only, two for each layer plus a little room. With no_alloc
    // set, the data goes into the backend buffer instead.
    p.mem_size = ggml_tensor_overhead() * 2 * layers.size() + 256;
    p.no_alloc = true;
    *out_ctx = ggml_init(p);
    // The context is not freed on this or any later failure; it stays in *out_ctx for the caller
    // to release.
    if (*out_ctx == nullptr || backends.backends.empty()) return TRANSCRIBE_ERR_BACKEND;
    for (auto & l : layers) {
        // All the tensors have to exist before the allocation below, which reserves memory for
        // those already in the context.
        l.bn_scale = ggml_new_tensor_1d(*out_ctx, GGML_TYPE_F32, d);
        l.bn_shift = ggml_new_tensor_1d(*out_ctx, GGML_TYPE_F32, d);
    }
    *out_buffer = ggml_backend_alloc_ctx_tensors(*out_ctx, backends.backends.back());
    if (*out_buffer == nullptr) return TRANSCRIBE_ERR_BACKEND;
    std::vector<float> g(d), b(d), mu(d), var(d), scale(d), shift(d);
    for (auto & l : layers) {
        // The reads go through the backend because the weights may lie in device memory. All four
        // slots must be bound, so layers bound without batch-norm statistics cannot be folded.
        ggml_backend_tensor_get(l.bn_w, g.data(), 0, d * sizeof(float));
        ggml_backend_tensor_get(l.bn_b, b.data(), 0, d * sizeof(float));
        ggml_backend_tensor_get(l.bn_mean, mu.data(), 0, d * sizeof(float));
        ggml_backend_tensor_get(l.bn_var, var.data(), 0, d * sizeof(float));
        for (int64_t c = 0; c < d; ++c) {
            // Batch norm computes g * (x - mu) / sqrt(var + eps) + b, which multiplies out to x *
            // scale + shift. With g = 2, b = 1, mu = 3 and var = 4, scale is about 1 and shift
            // about -2; x = 5 then gives 3 either way. The small constant keeps the divisor above
            // zero when a channel's variance is 0.
            scale[c] = g[c] / std::sqrt(var[c] + 1e-5f);
            shift[c] = b[c] - mu[c] * scale[c];
        }
        ggml_backend_tensor_set(l.bn_scale, scale.data(), 0, d * sizeof(float));
        ggml_backend_tensor_set(l.bn_shift, shift.data(), 0, d * sizeof(float));
    }
    return TRANSCRIBE_OK;
}

transcribe_status promote_conformer_pointwise(std::vector<ConformerLayerWeights> & layers,
                                              SubsamplingWeights & pre_encode, const BackendSet & backends,
                                              const char * family, ggml_context ** out_ctx,
                                              ggml_backend_buffer_t * out_buffer) {
    std::vector<PromotionEntry> list;
    // A subsampling slot may be null here and is then passed over. The two extent tests make sure
    // that the kernel really is 1×1.
    for (ggml_tensor ** pw : {&pre_encode.conv3_w, &pre_encode.conv6_w})
        if (*pw != nullptr && (*pw)->type == GGML_TYPE_F16 && (*pw)->ne[0] == 1 && (*pw)->ne[1] == 1)
            list.push_back({pw, *pw});
    // Layer slots are read without a null test, so the layers must be bound by now. Weights
    // already in F32 are left out of the list.
    for (auto & l : layers) {
        if (l.pointwise1_w->type == GGML_TYPE_F16) list.push_back({&l.pointwise1_w, l.pointwise1_w});
        if (l.pointwise2_w->type == GGML_TYPE_F16) list.push_back({&l.pointwise2_w, l.pointwise2_w});
    }
    return promote_conv_pw_to_f32(backends, list, family, out_ctx, out_buffer);
}

// The result holds addresses inside layers and pre_encode, not tensors, so a callee can exchange
// the tensor behind a slot. Both objects must stay in place while the list is in use. There are 11
// slots for each layer and one for the subsampling: 24 layers give 265.
std::vector<ggml_tensor **> conformer_matrix_slots(std::vector<ConformerLayerWeights> & layers,
                                                   SubsamplingWeights & pre_encode) {
    std::vector<ggml_tensor **> slots{&pre_encode.out_w};
    for (auto & l : layers)
        for (ggml_tensor ** slot :
             {&l.ff1_linear1_w, &l.ff1_linear2_w, &l.linear_q_w, &l.linear_k_w, &l.linear_v_w, &l.linear_out_w,
              &l.linear_pos_w, &l.pointwise1_w, &l.pointwise2_w, &l.ff2_linear1_w, &l.ff2_linear2_w})
            slots.push_back(slot);
    return slots;
}

transcribe_status promote_conformer_matrices(std::vector<ConformerLayerWeights> & layers,
                                             SubsamplingWeights & pre_encode, std::vector<ggml_tensor **> extra,
                                             const BackendSet & backends, const char * family, PromotedMatrices & out,
                                             const std::vector<ggml_tensor **> & eight_bit_only) {
    // The caller's extra slots come first, followed by the encoder's.
    std::vector<ggml_tensor **> slots = std::move(extra);
    for (ggml_tensor ** slot : conformer_matrix_slots(layers, pre_encode)) slots.push_back(slot);
    // The Q8_0 matrices take the 8-bit product; the pointwise convolutions, stored in F32 or F16,
    // keep their single-precision products.
    // eight_bit_only: matrices that take the 8-bit product, else stay as stored (a decoder's).
    std::vector<ggml_tensor **> eight_bit = slots;
    eight_bit.insert(eight_bit.end(), eight_bit_only.begin(), eight_bit_only.end());
    // Other quantised matrices, Q4_0 among them, get F16 copies.
    if (transcribe_status st = repack_int8_matrices(backends, eight_bit, family, out, false); st != TRANSCRIBE_OK)
        return st;
    // This runs after the 8-bit step and writes into the same out. It gets slots rather than
    // eight_bit, which keeps the eight_bit_only matrices from ever being offered for F16 copies.
    return promote_quantised_matrices(backends, slots, family, out);
}

// Copies pointers, not tensor data, so the tensors must outlive the view, and a slot changed
// afterwards does not show in it.
ConformerLayer conformer_view(const ConformerLayerWeights & w, bool layer_norm) {
    ConformerLayer l;
    l.norm_ff1_w = w.norm_ff1_w;
    l.norm_ff1_b = w.norm_ff1_b;
    l.ff1_linear1_w = w.ff1_linear1_w;
    l.ff1_linear1_b = w.ff1_linear1_b;
    l.ff1_linear2_w = w.ff1_linear2_w;
    l.ff1_linear2_b = w.ff1_linear2_b;
    l.norm_attn_w = w.norm_attn_w;
    l.norm_attn_b = w.norm_attn_b;
    l.linear_q_w = w.linear_q_w;
    l.linear_q_b = w.linear_q_b;
    l.linear_k_w = w.linear_k_w;
    l.linear_k_b = w.linear_k_b;
    l.linear_v_w = w.linear_v_w;
    l.linear_v_b = w.linear_v_b;
    l.linear_out_w = w.linear_out_w;
    l.linear_out_b = w.linear_out_b;
    l.linear_pos_w = w.linear_pos_w;
    l.pos_bias_u = w.pos_bias_u;
    l.pos_bias_v = w.pos_bias_v;
    l.norm_conv_w = w.norm_conv_w;
    l.norm_conv_b = w.norm_conv_b;
    l.pointwise1_w = w.pointwise1_w;
    l.pointwise1_b = w.pointwise1_b;
    l.depthwise_w = w.depthwise_w;
    l.depthwise_b = w.depthwise_b;
    l.pointwise2_w = w.pointwise2_w;
    l.pointwise2_b = w.pointwise2_b;
    // A family with layer norm in the convolution module stores its weight and bias under the
    // conv.bn names, so they arrive in bn_w and bn_b and need no fold.
    if (layer_norm) {
        l.conv_ln_w = w.bn_w;
        l.conv_ln_b = w.bn_b;
    } else {
        // These are null until fold_conformer_batch_norm has run.
        l.bn_scale = w.bn_scale;
        l.bn_shift = w.bn_shift;
    }
    l.norm_ff2_w = w.norm_ff2_w;
    l.norm_ff2_b = w.norm_ff2_b;
    l.ff2_linear1_w = w.ff2_linear1_w;
    l.ff2_linear1_b = w.ff2_linear1_b;
    l.ff2_linear2_w = w.ff2_linear2_w;
    l.ff2_linear2_b = w.ff2_linear2_b;
    l.norm_out_w = w.norm_out_w;
    l.norm_out_b = w.norm_out_b;
    return l;
}

ConformerLayer to_conformer_block_weights(const ConformerLayerWeights & layer) { return conformer_view(layer, false); }

// Row r stands for the relative position centre - r, running from positive to negative. With P = 5
// and centre = 2 the rows are 2, 1, 0, -1, -2, and the middle row alternates 0 and 1.
void fill_position_rows(std::vector<float> & rows, int32_t P, int32_t d, int32_t centre) {
    rows.assign(static_cast<size_t>(P) * d, 0.0f);
    // Each i fills one sine and cosine pair of columns. If d is odd, the last column keeps the
    // zeros from assign.
    for (int32_t i = 0; i < d / 2; ++i) {
        // The frequency falls from 1 towards 1/10000 as i grows. For d = 4 the two values are 1
        // and 0.01.
        const float omega = std::exp(-std::log(10000.0f) * static_cast<float>(2 * i) / static_cast<float>(d));
        for (int32_t r = 0; r < P; ++r) {
            const float angle = static_cast<float>(centre - r) * omega;
            rows[static_cast<size_t>(r) * d + 2 * i] = std::sin(angle);
            rows[static_cast<size_t>(r) * d + 2 * i + 1] = std::cos(angle);
        }
    }
}

}  // namespace transcribe
