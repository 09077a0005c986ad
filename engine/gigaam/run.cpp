// GigaAM sessions and the single and batched runs.
#include "api.hpp"
#include "backend.hpp"
#include "debug.hpp"
#include "encoder_family.hpp"
#include "gigaam.hpp"
#include "threads.hpp"

#include <algorithm>
#include <memory>

namespace transcribe::gigaam {
namespace {

constexpr size_t kComputeCtxBytes = 4u << 20;
constexpr const char * kWho = "gigaam run";

// last_enc_out points into the context being replaced, so it is cleared first and cannot dangle,
// even if the renewal fails.
bool new_compute_ctx(GigaamSession * s) {
    s->last_enc_out = nullptr;
    return renew_compute_ctx(s->compute_ctx, kComputeCtxBytes, kWho);
}

transcribe_status alloc_graph(GigaamSession * s, const GigaamModel * m, ggml_cgraph * gf) {
    return alloc_encoder_graph(s->sched, m->backend_set, gf, kWho);
}

// Warns and lets the run go on. n_samples is 64 bits wide because of the factor 1000: a 32-bit
// product would overflow past 2147483 samples, about 134 s at 16 kHz. A sample rate of 0 or less
// returns before the division.
void warn_long(const GigaamModel & m, int64_t n_samples) {
    if (m.hparams.sample_rate <= 0) return;
    const int64_t ms = n_samples * 1000 / m.hparams.sample_rate;
    // The 25 s in the message are literals, so a change of kMaxAudioMs has to be carried over to
    // them.
    if (ms > kMaxAudioMs)
        engine_log(LOG_WARN,
                   "gigaam run: audio is %.1f s, beyond the ~%d s window this model was trained on; transcription may "
                   "be degraded. Split long audio into <=%d s segments. See transcribe_capabilities.max_audio_ms.",
                   static_cast<double>(ms) / 1000.0, 25, 25);
}

// Must run after the graph is computed, since it reads tensor contents. A null tap or a negative
// index means that the graph has no such tap, and it is skipped.
void dump_taps(const GigaamEncoderGraph & g) {
    if (!dump_enabled()) return;
    dump_tensor("enc.subsample.out", g.subsample_out, "encoder.subsample");
    if (g.after_attn) dump_tensor("enc.block.0.after_attn", g.after_attn, "encoder.block.0");
    if (g.after_conv) dump_tensor("enc.block.0.after_conv", g.after_conv, "encoder.block.0");
    if (g.block0_out) dump_tensor("enc.block.0.out", g.block0_out, "encoder.block.0");
    if (g.mid_index >= 0 && g.mid_out != nullptr)
        dump_tensor(("enc.block." + std::to_string(g.mid_index) + ".out").c_str(), g.mid_out, "encoder.block.mid");
    if (g.last_index >= 0 && g.last_out != nullptr)
        dump_tensor(("enc.block." + std::to_string(g.last_index) + ".out").c_str(), g.last_out, "encoder.block.last");
    dump_tensor("enc.out", g.enc_out, "encoder.out");
}

// Runs the encoder once over all utterances, padded to T_max frames, then decodes them one after
// another from the shared output. The masks and lengths keep the padding of shorter utterances out
// of the result.
transcribe_status encode_batch(GigaamSession * s, GigaamModel * m, std::vector<std::vector<float>> & mels,
                               const std::vector<int32_t> & frames, int32_t n_mels, int32_t T_max, int64_t mel_us) {
    const int32_t n = static_cast<int32_t>(mels.size());
    // Masks are needed as soon as one utterance is shorter than T_max: frames of 100 and 80 set
    // the flag, 100 and 100 leave it false and the graph is built without masks.
    bool masks = false;
    for (int32_t f : frames) masks = masks || f != T_max;
    pack_padded_rows(s->mel, mels, frames, n_mels, T_max);
    if (!new_compute_ctx(s)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const GigaamEncoderGraph g =
        build_encoder_graph(s->compute_ctx, m->weights, m->hparams, T_max, m->backend_name.c_str(), n, masks);
    if (g.mel_in == nullptr || g.enc_out == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // The graph's inputs have no memory before this call, so each upload has to follow it.
    ORVI_ENGINE_TRY(alloc_graph(s, m, g.graph));
    ggml_backend_tensor_set(g.mel_in, s->mel.data(), 0, s->mel.size() * sizeof(float));
    if (g.rnnt_encoded == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    const int32_t d = static_cast<int32_t>(g.rnnt_encoded->ne[0]), Tp = static_cast<int32_t>(g.rnnt_encoded->ne[1]);
    if (d < 1 || Tp < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
    std::vector<int32_t> lengths(static_cast<size_t>(n), Tp);
    // Two halvings that round up shrink the frames by 4: 101 frames become 51, then 26, and (101 -
    // 1) / 4 + 1 is 26 as well. This has to match the rounding in upload_subsample_mask, or the
    // masks would disagree on where an utterance ends. Without masks each length stays Tp.
    if (masks && g.attn_pad_mask != nullptr) {
        for (int32_t b = 0; b < n; ++b)
            lengths[static_cast<size_t>(b)] = std::min(Tp, (frames[static_cast<size_t>(b)] - 1) / 4 + 1);
        upload_padding_mask(g.attn_pad_mask, lengths, Tp, n);
        upload_valid_mask(g.conv_pad_mask, lengths, Tp, n);
    }
    if (masks && g.mask_s1 != nullptr) {
        upload_subsample_mask(n, frames, g.mask_s1, 1);
        upload_subsample_mask(n, frames, g.mask_s2, 2);
    }
    upload_positions(g.positions);
    set_backend_threads(s->sched, s->n_threads);
    const int64_t t0 = ggml_time_us();
    if (const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph); cs != GGML_STATUS_SUCCESS) {
        engine_log(LOG_ERROR, "gigaam run_batch: graph_compute failed");
        return compute_stage(cs);
    }
    s->encode_us = ggml_time_us() - t0;
    const int64_t enc_us = s->encode_us;
    // Utterance b starts at b * Tp * d. The cast to size_t comes first so that the product is not
    // computed in 32 bits.
    s->enc.assign(static_cast<size_t>(Tp) * d * n, 0.0f);
    ggml_backend_tensor_get(g.rnnt_encoded, s->enc.data(), 0, s->enc.size() * sizeof(float));
    // The step between utterances is the padded size Tp * d, while decoding stops at lengths[b],
    // so padded frames yield no text.
    return static_cast<transcribe_status>(run_batch_sequential(
        s, n, s->enc.data(), static_cast<int64_t>(Tp) * d, enc_us, mel_us, [&](int b, const float * block) {
            return static_cast<int>(decode_and_assemble(s, *m, block, lengths[static_cast<size_t>(b)], d, b));
        }));
}

}  // namespace

// Writes one row of L values per utterance, 1 for real frames and 0 for padding, at the time
// resolution left after the given number of halvings.
void upload_subsample_mask(int32_t n, const std::vector<int32_t> & frames, ggml_tensor * mask, int halvings) {
    if (mask == nullptr) return;
    const int64_t L = mask->ne[0];
    std::vector<float> v(static_cast<size_t>(L) * n, 0.0f);
    for (int32_t b = 0; b < n; ++b) {
        int64_t f = frames[static_cast<size_t>(b)];
        // Halves and rounds up: 7 frames become 4, then 2, and 1 stays 1.
        for (int i = 0; i < halvings; ++i) f = (f - 1) / 2 + 1;
        // The min keeps a row from spilling into that of the next utterance.
        std::fill_n(v.begin() + static_cast<std::ptrdiff_t>(b) * L, std::min(L, f), 1.0f);
    }
    ggml_backend_tensor_set(mask, v.data(), 0, v.size() * sizeof(float));
}

GigaamSession::~GigaamSession() {
    release_encoder_compute(sched, compute_ctx);
    last_enc_out = nullptr;
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params & params,
                               transcribe_session ** out) {
    return init_encoder_session<GigaamSession>(model, params, out, descriptor());
}

transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params &) {
    // The cast gives null for a null session and for one of another family, so both end as an
    // invalid argument.
    auto * s = dynamic_cast<GigaamSession *>(session);
    if (s == nullptr || samples == nullptr || n_samples <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto * m = dynamic_cast<GigaamModel *>(s->model);
    if (m == nullptr || m->backend_set.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    dump_init();
    warn_long(*m, n_samples);
    int64_t t0 = ggml_time_us();
    int32_t n_frames = 0;
    ORVI_ENGINE_TRY(frontend_compute(m->frontend, samples, n_samples, s->mel, n_frames));
    s->mel_us = ggml_time_us() - t0;
    const GigaamHParams & hp = m->hparams;
    if (dump_enabled()) {
        const int64_t shape[2] = {hp.num_mels, n_frames};
        dump_host_f32("frontend.mel.out", s->mel.data(), static_cast<int64_t>(s->mel.size()), shape, 2, "frontend.mel");
    }
    if (!new_compute_ctx(s)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    // A batch of one has no padding, hence no masks.
    const GigaamEncoderGraph g =
        build_encoder_graph(s->compute_ctx, m->weights, hp, n_frames, m->backend_name.c_str(), 1, false);
    if (g.mel_in == nullptr || g.enc_out == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ORVI_ENGINE_TRY(alloc_graph(s, m, g.graph));
    ggml_backend_tensor_set(g.mel_in, s->mel.data(), 0, s->mel.size() * sizeof(float));
    dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    upload_positions(g.positions);
    set_backend_threads(s->sched, s->n_threads);
    t0 = ggml_time_us();
    if (const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph); cs != GGML_STATUS_SUCCESS) {
        engine_log(LOG_ERROR, "gigaam: graph_compute failed");
        return compute_stage(cs);
    }
    s->encode_us = ggml_time_us() - t0;
    dump_taps(g);
    // Set after a successful compute and valid until the next new_compute_ctx, which frees the
    // tensor's context.
    s->last_enc_out = g.enc_out;
    if (g.rnnt_encoded == nullptr) {
        engine_log(LOG_ERROR, "gigaam: rnnt.encoded missing");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const int32_t d = static_cast<int32_t>(g.rnnt_encoded->ne[0]), Tp = static_cast<int32_t>(g.rnnt_encoded->ne[1]);
    s->enc.assign(static_cast<size_t>(Tp) * d, 0.0f);
    ggml_backend_tensor_get(g.rnnt_encoded, s->enc.data(), 0, s->enc.size() * sizeof(float));
    if (hp.head_kind == kHeadRnnt && dump_enabled()) {
        const int64_t shape[2] = {Tp, d};
        dump_host_f32("rnnt.encoded", s->enc.data(), static_cast<int64_t>(s->enc.size()), shape, 2,
                      "decoder.rnnt.encoded");
    }
    // All Tp frames are real here, and -1 stands where a batch passes the utterance's index.
    return decode_and_assemble(s, *m, s->enc.data(), Tp, d, -1);
}

// Computes the mels in parallel and encodes them as one batch. If a single input is unusable or
// its front end fails, the whole batch goes through run one by one instead, so a bad utterance
// does not stop the joint graph for reasons the others share.
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n, const transcribe_run_params & params) {
    auto * s = dynamic_cast<GigaamSession *>(session);
    if (s == nullptr || samples == nullptr || n_samples == nullptr || n <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto * m = dynamic_cast<GigaamModel *>(s->model);
    if (m == nullptr || m->backend_set.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    dump_init();
    std::vector<std::vector<float>> mels(static_cast<size_t>(n));
    std::vector<int32_t> frames(static_cast<size_t>(n), 0);
    const int64_t t0 = ggml_time_us();
    // Each task writes its own elements of mels and frames, which were sized beforehand, so the
    // tasks need no lock for them.
    const bool all = parallel_for(n, default_thread_count(s->n_threads), [&](int b) {
        if (samples[b] == nullptr || n_samples[b] <= 0) return false;
        int32_t f = 0;
        if (frontend_compute(m->frontend, samples[b], n_samples[b], mels[static_cast<size_t>(b)], f) != TRANSCRIBE_OK ||
            f < 1)
            return false;
        frames[static_cast<size_t>(b)] = f;
        return true;
    });
    const int64_t mel_us = ggml_time_us() - t0;
    if (all) {
        // The warning is given on this path alone because run issues its own, and an utterance
        // would otherwise be reported twice.
        for (int32_t b = 0; b < n; ++b) warn_long(*m, n_samples[b]);
        const int32_t T_max = *std::max_element(frames.begin(), frames.end());
        return encode_batch(s, m, mels, frames, m->hparams.num_mels, T_max, mel_us);
    }
    return run_batch_one_by_one(s, samples, n_samples, n, params, &run);
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid.
const FamilyDescriptor & descriptor() {
    static const FamilyDescriptor d = make_descriptor("gigaam", &load, &init_context, &run, &run_batch);
    return d;
}

}  // namespace transcribe::gigaam
