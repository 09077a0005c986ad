// MedASR sessions, the single and batched runs, and greedy CTC result assembly.
#include "api.hpp"
#include "backend.hpp"
#include "debug.hpp"
#include "encoder_family.hpp"
#include "medasr.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

namespace transcribe::medasr {
namespace {

// Turns audio into text for one utterance or a batch: mel features, one encoder graph, then greedy
// CTC on the logits copied back to the host. Both paths share the same order: renew the compute
// context, build the graph, allocate it, upload inputs and constants, compute, read the output.
// The session carries the scheduler, buffers and timings from one step to the next, so a session
// serves one run at a time. A batch pads its utterances to the longest and decodes them
// separately; if any front end call fails, it goes through run_batch_one_by_one with run instead.
constexpr size_t kComputeCtxBytes = 4u << 20;
constexpr const char * kWho = "medasr run";

// last_output points into the old context, so it is cleared before that context is replaced and
// cannot dangle even if the renewal fails.
bool new_compute_ctx(MedAsrSession * s) {
    s->last_output = nullptr;
    return renew_compute_ctx(s->compute_ctx, kComputeCtxBytes, kWho);
}

// Has to come before any ggml_backend_tensor_set on the graph's inputs, which have no storage
// until the scheduler allocates them.
transcribe_status alloc_graph(MedAsrSession * s, const MedAsrModel * m, ggml_cgraph * gf) {
    return alloc_encoder_graph(s->sched, m->backend_set, gf, kWho);
}

// Positions and every layer's folded batch norm.
void upload_constants(const MedAsrEncoderGraph & g, const MedAsrModel & m) {
    upload_positions(g.positions);
    for (size_t l = 0; l < g.bn_scale.size() && l < m.weights.bn_scale.size(); ++l) {
        // The byte count comes from the graph tensor while the data comes from the host table, so
        // the two must agree on hidden floats per layer.
        ggml_backend_tensor_set(g.bn_scale[l], m.weights.bn_scale[l].data(), 0, ggml_nbytes(g.bn_scale[l]));
        ggml_backend_tensor_set(g.bn_shift[l], m.weights.bn_shift[l].data(), 0, ggml_nbytes(g.bn_shift[l]));
    }
}

// Band-major front-end output (band b, frame t at b * frames + t) to frame-major.
void to_frame_major(const std::vector<float> & bands, int32_t n_mels, int32_t frames, std::vector<float> & out) {
    // Frame-major order matches mel_in, whose first dimension is num_mels. With 128 bands and 100
    // frames, band 2 of frame 3 moves from 2 * 100 + 3 = 203 to 3 * 128 + 2 = 386.
    out.resize(static_cast<size_t>(n_mels) * frames);
    for (int32_t b = 0; b < n_mels; ++b)
        for (int32_t t = 0; t < frames; ++t)
            out[static_cast<size_t>(t) * n_mels + b] = bands[static_cast<size_t>(b) * frames + t];
}

// Only logs; the run goes on. An index below 0 marks a single run and leaves out the utterance
// number. With max_pos_emb 512 and 40 ms frames, 600 encoder frames are reported as 24.0 s.
void warn_range(const MedAsrHParams & hp, int32_t index, int32_t t_enc) {
    if (t_enc <= hp.max_pos_emb) return;
    const double seconds = static_cast<double>(t_enc) * static_cast<double>(ms_per_encoder_frame(hp)) / 1000.0;
    const char * tail = "beyond the %d-frame RoPE range this model was trained on; transcription may be degraded past "
                        "this point. See transcribe_capabilities.max_audio_ms.";
    char rest[256];
    // tail has a placeholder of its own, so it is formatted first and then passed to the log as a
    // plain string argument.
    std::snprintf(rest, sizeof rest, tail, hp.max_pos_emb);
    if (index < 0)
        engine_log(LOG_WARN, "medasr run: audio is %.1f s (%d encoder frames), %s", seconds, t_enc, rest);
    else
        engine_log(LOG_WARN, "medasr run: utterance %d: audio is %.1f s (%d encoder frames), %s", index, seconds,
                   t_enc, rest);
}

// Expects ids and frames from the latest ctc_greedy call, index by index; the frame numbers become
// times through the unrounded period.
void assemble(MedAsrSession * s, const MedAsrModel & m) {
    assemble_frame_tokens(s, m.tok, s->ids, s->frames, encoder_frame_period_ms(m.hparams));
}

// Checked before the runs touch m->frontend, which is an optional and may be dereferenced only
// when set.
bool usable(const MedAsrModel * m) { return m != nullptr && !m->backend_set.backends.empty() && m->frontend; }

// Encodes the whole batch in one graph. Each feats entry is frame-major with frames[i] rows, and
// T_max is the largest of those counts.
transcribe_status encode_batch(MedAsrSession * s, MedAsrModel * m, const std::vector<std::vector<float>> & feats,
                               const std::vector<int32_t> & frames, int32_t n_mels, int32_t T_max, int64_t mel_us) {
    const MedAsrHParams & hp = m->hparams;
    const int32_t n = static_cast<int32_t>(feats.size());
    // A batch of equal lengths has nothing to mask, and the graph builder is told so.
    bool padded = false;
    for (int32_t f : frames) padded = padded || f != T_max;
    const size_t block = static_cast<size_t>(T_max) * n_mels;
    // Each utterance gets a block of T_max rows, with zeros after its own frames. With 128 bands
    // and T_max 100, utterance 1 starts at 12800; if it has 60 frames, 7680 values are copied and
    // its last 40 rows stay zero.
    s->features.assign(block * n, 0.0f);
    for (int32_t i = 0; i < n; ++i) {
        const auto & f = feats[static_cast<size_t>(i)];
        const size_t want = static_cast<size_t>(frames[static_cast<size_t>(i)]) * n_mels;
        if (f.size() >= want) std::copy_n(f.begin(), want, s->features.begin() + static_cast<std::ptrdiff_t>(i * block));
    }
    // The graph's own length, not encoder_length, since it sizes the masks, the logits and the
    // stride between utterances.
    const int32_t T_enc = graph_encoder_length(hp, T_max);
    if (T_enc < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!new_compute_ctx(s)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const MedAsrEncoderGraph g = build_encoder_graph(s->compute_ctx, m->weights, hp, T_max, m->backend_name.c_str(), n,
                                                     padded);
    if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ORVI_ENGINE_TRY(alloc_graph(s, m, g.graph));
    ggml_backend_tensor_set(g.mel_in, s->features.data(), 0, s->features.size() * sizeof(float));
    upload_constants(g, *m);
    std::vector<int32_t> t_enc(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        // Counts the frames backed by real audio, which may be fewer than T_enc. With a kernel of
        // 5 and 12 mel frames this is 0 while the graph makes 1, so nothing is decoded for that
        // utterance.
        t_enc[static_cast<size_t>(i)] = encoder_length(hp, frames[static_cast<size_t>(i)]);
        warn_range(hp, i, t_enc[static_cast<size_t>(i)]);
    }
    // Rows as long as the graph's: the longest t_enc is shorter when even the longest input is
    // too short for its own frame, and every mask element must be written.
    if (g.attn_pad_mask != nullptr) {
        upload_padding_mask(g.attn_pad_mask, t_enc, T_enc, n);
        upload_valid_mask(g.conv_pad_mask, t_enc, T_enc, n);
    }
    // Follows alloc_graph because the first run creates the scheduler there.
    set_backend_threads(s->sched, s->n_threads);
    const int64_t t0 = ggml_time_us();
    if (const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph); cs != GGML_STATUS_SUCCESS) {
        engine_log(LOG_ERROR, "medasr run_batch: graph_compute failed");
        return compute_stage(cs);
    }
    s->encode_us = ggml_time_us() - t0;
    const int64_t enc_us = s->encode_us;
    const int32_t d = hp.hidden;
    if (dump_enabled() && g.out_norm != nullptr) {
        // out_norm holds n consecutive blocks of T_enc rows with d values each, so utterance i
        // starts at i * T_enc * d.
        s->enc_out.resize(static_cast<size_t>(n) * T_enc * d);
        ggml_backend_tensor_get(g.out_norm, s->enc_out.data(), 0, s->enc_out.size() * sizeof(float));
        for (int32_t i = 0; i < n; ++i) {
            const int64_t shape[2] = {T_enc, d};
            dump_host_f32(("dec.enc_out.b" + std::to_string(i)).c_str(),
                          s->enc_out.data() + static_cast<size_t>(i) * T_enc * d, static_cast<int64_t>(T_enc) * d,
                          shape, 2, "decoder.enc_out");
        }
    }
    const int32_t V = static_cast<int32_t>(g.output->ne[0]);
    // Rows are located from V and T_enc alone, so a graph output of any other shape would be cut
    // at the wrong places.
    if (V != hp.vocab_size || g.output->ne[1] != T_enc) return TRANSCRIBE_ERR_GGUF_LOAD;
    s->logits.resize(static_cast<size_t>(n) * T_enc * V);
    ggml_backend_tensor_get(g.output, s->logits.data(), 0, s->logits.size() * sizeof(float));
    // Steps through the logits by the padded length T_enc * V but decodes only t_enc[i] rows of
    // each utterance. With T_enc 22 and V 512, utterance 2 starts at 22528.
    return static_cast<transcribe_status>(run_batch_sequential(
        s, n, s->logits.data(), static_cast<int64_t>(T_enc) * V, enc_us, mel_us, [&](int i, const float * lp) {
            return static_cast<int>(decode_and_assemble(s, *m, lp, t_enc[static_cast<size_t>(i)], V));
        }));
}

}  // namespace

// Takes the best id of each frame, merges repeats and drops blanks, recording the frame where each
// kept id first appears. With blank 0, the best ids 5 5 0 5 7 give ids 5 5 7 at frames 0 3 4. T of
// 0 leaves both lists empty.
void ctc_greedy(const float * logits, int32_t V, int32_t T, int32_t blank_id, std::vector<int32_t> & ids,
                std::vector<int32_t> & frames) {
    ids.clear();
    frames.clear();
    // No id is negative, so -1 means that the next non-blank id starts a new token.
    int32_t prev = -1;
    for (int32_t t = 0; t < T; ++t) {
        const float * row = logits + static_cast<size_t>(t) * V;
        int32_t k = 0;
        // The strict comparison gives a tie to the lowest id.
        for (int32_t v = 1; v < V; ++v)
            if (row[v] > row[k]) k = v;
        if (k == blank_id) {
            // Forgetting the previous id lets the same token count again after a blank, which is
            // how CTC spells a doubled token.
            prev = -1;
            continue;
        }
        if (k == prev) continue;
        // Set before ids 1 to 3 are skipped, so a skipped id still separates repeats: best ids 5 2
        // 5 yield 5 twice.
        prev = k;
        if (k >= 1 && k <= 3) continue;  // ids 1..3 never reach the text
        ids.push_back(k);
        frames.push_back(t);
    }
}

// Decodes one utterance of a batch. logits points at its first row and t is its unpadded length.
// The session's ids and frames are overwritten, so utterances must go through here one after
// another.
transcribe_status decode_and_assemble(MedAsrSession * s, const MedAsrModel & m, const float * logits, int32_t t,
                                      int32_t V) {
    const int64_t t0 = ggml_time_us();
    ctc_greedy(logits, V, t, m.hparams.blank_id, s->ids, s->frames);
    s->decode_us = ggml_time_us() - t0;
    assemble(s, m);
    return TRANSCRIBE_OK;
}

MedAsrSession::~MedAsrSession() {
    release_encoder_compute(sched, compute_ctx);
    last_output = nullptr;
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params & params,
                               transcribe_session ** out) {
    return init_encoder_session<MedAsrSession>(model, params, out, descriptor());
}

// Runs a single utterance without padding or masks. Results and timings are left in the session.
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params &) {
    auto * s = dynamic_cast<MedAsrSession *>(session);
    if (s == nullptr || samples == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto * m = dynamic_cast<MedAsrModel *>(s->model);
    if (!usable(m)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    dump_init();
    const MedAsrHParams & hp = m->hparams;
    int64_t t0 = ggml_time_us();
    std::vector<float> bands;
    int32_t n_mels = 0, n_frames = 0;
    ORVI_ENGINE_TRY(m->frontend->compute(samples, static_cast<uint64_t>(n_samples), bands, n_mels, n_frames,
                                         s->n_threads));
    // Replaces the session's features, which are the exact bytes uploaded to mel_in below.
    to_frame_major(bands, n_mels, n_frames, s->features);
    s->mel_us = ggml_time_us() - t0;
    if (n_frames < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
    warn_range(hp, -1, encoder_length(hp, n_frames));
    // Audio too short for the graph to make one encoder frame: no graph is computed.
    if (const int32_t T_enc = graph_encoder_length(hp, n_frames); T_enc < 1) {
        engine_log(LOG_ERROR, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)", hp.vocab_size, T_enc);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!new_compute_ctx(s)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const MedAsrEncoderGraph g =
        build_encoder_graph(s->compute_ctx, m->weights, hp, n_frames, m->backend_name.c_str(), 1, false);
    if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ORVI_ENGINE_TRY(alloc_graph(s, m, g.graph));
    ggml_backend_tensor_set(g.mel_in, s->features.data(), 0, s->features.size() * sizeof(float));
    dump_tensor("mel.in", g.mel_in, "encoder.mel");
    upload_constants(g, *m);
    set_backend_threads(s->sched, s->n_threads);
    // The clock restarts here, so encode_us covers the computation and not building, allocating or
    // uploading.
    t0 = ggml_time_us();
    if (const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph); cs != GGML_STATUS_SUCCESS) {
        engine_log(LOG_ERROR, "medasr: graph_compute failed");
        return compute_stage(cs);
    }
    s->encode_us = ggml_time_us() - t0;
    if (dump_enabled()) {
        if (g.subsampling_out) dump_tensor("enc.subsampling.out", g.subsampling_out, "encoder.subsampling");
        for (ggml_tensor * t : g.block0_taps)
            if (t != nullptr) dump_tensor(ggml_get_name(t), t, "encoder.block.0");
        for (ggml_tensor * t : g.block_outs) dump_tensor(ggml_get_name(t), t, "encoder.block");
        if (g.out_norm) dump_tensor("enc.out_norm.out", g.out_norm, "encoder.out_norm");
        if (g.logits) dump_tensor("enc.ctc_logits", g.logits, "encoder.ctc_logits");
        if (g.out_norm != nullptr) {
            s->enc_out.resize(static_cast<size_t>(ggml_nelements(g.out_norm)));
            ggml_backend_tensor_get(g.out_norm, s->enc_out.data(), 0, s->enc_out.size() * sizeof(float));
            // ggml lists the fastest dimension first while the dump gets the outer one first,
            // hence frames before hidden size.
            const int64_t shape[2] = {g.out_norm->ne[1], g.out_norm->ne[0]};
            dump_host_f32("dec.enc_out", s->enc_out.data(), static_cast<int64_t>(s->enc_out.size()), shape, 2,
                          "decoder.enc_out");
        }
    }
    // Set only once the graph has been computed, and valid until new_compute_ctx replaces the
    // context that holds it.
    s->last_output = g.output;
    const int64_t td = ggml_time_us();
    const int32_t V = static_cast<int32_t>(g.output->ne[0]), T = static_cast<int32_t>(g.output->ne[1]);
    // Ids index columns of the logits and are then looked up in the tokenizer, so V has to equal
    // the vocabulary size from the keys.
    if (V != hp.vocab_size || T < 1) {
        engine_log(LOG_ERROR, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)", V, T);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    s->logits.resize(static_cast<size_t>(V) * T);
    ggml_backend_tensor_get(g.output, s->logits.data(), 0, s->logits.size() * sizeof(float));
    ctc_greedy(s->logits.data(), V, T, hp.blank_id, s->ids, s->frames);
    s->decode_us = ggml_time_us() - td;
    assemble(s, *m);
    return TRANSCRIBE_OK;
}

// Computes the features of the utterances in parallel and encodes them together. Should any of
// them fail, nothing from this stage is kept: the original samples go to the one-by-one path,
// which repeats the front end work through run.
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n, const transcribe_run_params & params) {
    auto * s = dynamic_cast<MedAsrSession *>(session);
    if (s == nullptr || samples == nullptr || n_samples == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto * m = dynamic_cast<MedAsrModel *>(s->model);
    if (!usable(m)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    dump_init();
    std::vector<std::vector<float>> feats(static_cast<size_t>(n));
    std::vector<int32_t> frames(static_cast<size_t>(n), 0);
    const int64_t t0 = ggml_time_us();
    // Each task writes only its own slots of feats and frames, which were sized beforehand, so no
    // lock is needed. The front end gets one thread per call because the parallelism is already
    // across utterances.
    const bool all = parallel_for(n, default_thread_count(s->n_threads), [&](int i) {
        if (samples[i] == nullptr || n_samples[i] < 1) return false;
        std::vector<float> bands;
        int32_t mels = 0, f = 0;
        if (m->frontend->compute(samples[i], static_cast<uint64_t>(n_samples[i]), bands, mels, f, 1) != TRANSCRIBE_OK ||
            f < 1)
            return false;
        to_frame_major(bands, mels, f, feats[static_cast<size_t>(i)]);
        frames[static_cast<size_t>(i)] = f;
        return true;
    });
    const int64_t mel_us = ggml_time_us() - t0;
    if (all) {
        // n is at least 1, so the iterator can be dereferenced, and after success each count is at
        // least 1.
        const int32_t T_max = *std::max_element(frames.begin(), frames.end());
        return encode_batch(s, m, feats, frames, m->hparams.num_mels, T_max, mel_us);
    }
    return run_batch_one_by_one(s, samples, n_samples, n, params, &run);
}

const FamilyDescriptor & descriptor() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid; C++ makes this initialization happen once even with several threads.
    static const FamilyDescriptor d = make_descriptor("medasr", &load, &init_context, &run, &run_batch);
    return d;
}

}  // namespace transcribe::medasr
