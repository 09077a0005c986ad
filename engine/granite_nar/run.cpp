// Granite speech non-autoregressive sessions and run: stacked features, the encoder with its
// CTC heads, the pooled BPE hypothesis, the projector, one decoder pass over the audio rows and
// the text slots, and the collapsed slot predictions as the text.
#include "api.hpp"
#include "blocks/family_kit.hpp"
#include "blocks/lm_family.hpp"
#include "debug.hpp"
#include "blocks/granite_conformer.hpp"
#include "granite_nar/granite_nar.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace transcribe::granite_nar {
namespace {

// Turns one buffer of audio samples into text in a single pass through encoder, projector and
// decoder, with no token-by-token loop. The encoder's class scores are pooled into a first
// hypothesis; if that is empty the run ends there with an empty result. Otherwise the hypothesis
// is spread over text slots, the decoder scores all slots at once behind the projected audio rows,
// and the collapsed best ids become the text. Each stage copies its output to host vectors before
// the next graph is allocated, because the stages share one scheduler held by the session. The
// session also owns the encoder's context, while the projector and decoder contexts last only for
// their block.
transcribe_status fresh_ctx(ggml_context *& ctx, size_t mib, const char * what) {
    if (recreate_compute_ctx(ctx, mib) == TRANSCRIBE_OK) return TRANSCRIBE_OK;
    engine_log(LOG_ERROR, "granite_nar run: %s compute context allocation failed — out of memory.", what);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

// The strict comparison keeps the lowest index on a tie, so the row {2, 5, 5} gives 1. A row of
// one class gives 0 without a comparison.
int32_t first_max(const float * row, int32_t V) {
    int32_t best = 0;
    for (int32_t k = 1; k < V; ++k)
        if (row[k] > row[best]) best = k;
    return best;
}

// Replaces the session's segments with a single one spanning the whole input, and is the one place
// in run() where the result is published, for empty and non-empty text alike. The text is copied
// into the segment first, since the argument is moved into the session afterwards.
void set_result(GraniteNarSession * s, const GraniteNarModel & m, int32_t n_samples, std::string text) {
    const int32_t sr = m.hparams.sample_rate > 0 ? m.hparams.sample_rate : 16000;
    SegmentEntry seg;
    seg.text = text;
    // Widened to 64 bits before the multiplication: 2,200,000 samples times 1000 would already
    // overflow an int32_t. At 16000 Hz, 24000 samples give 1500 ms.
    seg.t1_ms = static_cast<int64_t>(n_samples) * 1000 / sr;
    s->segments.assign(1, std::move(seg));
    s->text = std::move(text);
    s->kind = 0;
    s->has_result = true;
}

}  // namespace

// Greedy CTC decoding over windows of W frames instead of single frames. Each window's class
// scores are averaged with the frames' importance as weights, the best class is taken, and repeats
// and blanks are dropped. Zero frames is a valid input with an empty output, whereas a missing
// class head (V of 0) or an importance vector shorter than T is an error.
transcribe_status bpe_ctc_pool_greedy(const std::vector<float> & importance, const std::vector<float> & logits,
                                      int32_t V, int32_t T, int32_t W, int32_t blank, std::vector<int32_t> & out) {
    out.clear();
    if (T <= 0) return TRANSCRIBE_OK;
    if (W <= 0 || V <= 0) {
        engine_log(LOG_ERROR, "granite_nar BPE CTC: pool window (%d) and class count (%d) must be positive", W, V);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    if (importance.size() < static_cast<size_t>(T) || logits.size() < static_cast<size_t>(T) * V) {
        engine_log(LOG_ERROR, "granite_nar BPE CTC: importance has %zu entries, need >= %d", importance.size(), T);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Rounds up so that a short last window still counts: T = 10 and W = 4 give 3 windows, the
    // last covering frames 8 and 9 only.
    const int32_t nw = (T + W - 1) / W;
    std::vector<float> pooled(static_cast<size_t>(V));
    int32_t prev = -1;
    for (int32_t i = 0; i < nw; ++i) {
        const int32_t a = i * W, b = std::min(T, a + W);
        float sum = 0.0f;
        for (int32_t t = a; t < b; ++t) sum += importance[static_cast<size_t>(t)];
        int32_t label = blank;
        // A window whose importance is practically zero is labelled blank outright, which also
        // avoids dividing by that sum below.
        if (sum > 1e-9f) {
            std::fill(pooled.begin(), pooled.end(), 0.0f);
            for (int32_t t = a; t < b; ++t) {
                // The weights in a window add up to 1, so importances of 0.1 and 0.3 weigh their
                // frames 0.25 and 0.75.
                const float wt = importance[static_cast<size_t>(t)] / sum;
                const float * row = logits.data() + static_cast<size_t>(t) * V;
                for (int32_t k = 0; k < V; ++k) pooled[static_cast<size_t>(k)] += wt * row[k];
            }
            label = first_max(pooled.data(), V);
        }
        // When class 0 is the blank, the real labels start at 1 and are shifted down to token ids
        // from 0; with any other blank id the label is the token id already. The comparison with
        // prev uses the unshifted label.
        if (label != blank && label != prev) out.push_back(blank == 0 ? label - 1 : label);
        // Blanks are remembered too, so a label repeated after a blank counts as new: windows 7 7
        // blank 7 emit the token twice, not once or three times.
        prev = label;
    }
    return TRANSCRIBE_OK;
}

// Puts the tokens at the odd slots with filler before, between and after them, which gives the
// decoder room to insert as well as replace. At least 8 slots are produced: three tokens a b c
// need 7, so they become F a F b F c F F, while four tokens give 9 slots.
void layout_text_slots(const std::vector<int32_t> & tokens, int32_t filler, std::vector<int32_t> & slots) {
    const size_t n = tokens.size();
    slots.assign(std::max<size_t>(2 * n + 1, 8), filler);
    for (size_t i = 0; i < n; ++i) slots[2 * i + 1] = tokens[i];
}

// Takes the best id of each slot row, merges neighbouring repeats and leaves out the dropped id.
// As in the pooled decoding, a dropped id still separates equal neighbours: 5 5 E 5 gives 5 5 when
// E is dropped. The initial prev of -1 matches no index, so the first row is never taken for a
// repeat. The logits must hold rows * V values, which is not checked here.
void collapse_slot_argmax(const std::vector<float> & logits, int32_t V, int32_t rows, int32_t dropped,
                          std::vector<int32_t> & out) {
    out.clear();
    int32_t prev = -1;
    for (int32_t r = 0; r < rows; ++r) {
        const int32_t id = first_max(logits.data() + static_cast<size_t>(r) * V, V);
        if (id != dropped && id != prev) out.push_back(id);
        prev = id;
    }
}

GraniteNarSession::~GraniteNarSession() {
    release_backend_sched(sched);
    sched = nullptr;
    if (compute_ctx != nullptr) ggml_free(compute_ctx);
    compute_ctx = nullptr;
}

// Accepts only a model that carries this family's descriptor and has the matching C++ type. The
// new session keeps a pointer to the model, and ownership of the session passes to the caller
// through out.
transcribe_status init_context(transcribe_model * model, const transcribe_session_params & params,
                               transcribe_session ** out) {
    if (model == nullptr || out == nullptr || model->descriptor != &descriptor()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (dynamic_cast<GraniteNarModel *>(model) == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto s = std::make_unique<GraniteNarSession>(model);
    s->n_threads = params.n_threads;
    s->kv_type = params.kv_type;
    // n_ctx ends at byte 20 of the parameter record, so a caller with a shorter record gets 0,
    // meaning the model's own limit.
    s->n_ctx = params.struct_size >= 20 ? params.n_ctx : 0;
    // Both flags start as off for this family; the override then gets the chance to change either.
    s->flash_attn_enc = false;
    s->flash_attn_dec = false;
    flash_attn_override(s->flash_attn_enc, s->flash_attn_dec);
    *out = s.release();
    return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params & /*params*/) {
    // A null session or one of another family both yield null from the cast, and the model is
    // looked at only when the session is valid, so the single test below covers every case before
    // anything is dereferenced.
    auto * s = dynamic_cast<GraniteNarSession *>(session);
    auto * m = s != nullptr ? dynamic_cast<GraniteNarModel *>(s->model) : nullptr;
    if (s == nullptr || samples == nullptr || n_samples < 1 || m == nullptr || m->backend_set.backends.empty())
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    dump_init();
    if (!m->frontend.has_value()) {
        engine_log(LOG_ERROR, "granite_nar run: model has no MelFrontend");
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const Hparams & hp = m->hparams;
    s->hypothesis.clear();
    s->final_ids.clear();
    // Cancellation is polled here and again before the encoder, the projector and the decoder, so
    // a request made between stages takes effect before the next graph is built.
    if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;

    // Front end.
    int64_t t0 = ggml_time_us();
    if (const transcribe_status st = granite_conformer::stack_mel_frames(*m->frontend, samples, n_samples, s->n_threads,
                                                                         s->features, s->T, "granite_nar");
        st != TRANSCRIBE_OK) {
        engine_log(LOG_ERROR, "granite_nar run: mel/stack failed (%s)", transcribe_status_str(st));
        return st;
    }
    s->mel_us = ggml_time_us() - t0;
    const int32_t T = s->T;
    if (dump_enabled()) {
        const int64_t shape[2] = {T, hp.input_dim};
        dump_host_f32("enc.mel.in", s->features.data(), static_cast<int64_t>(s->features.size()), shape, 2, "encoder");
    }

    // Encoder.
    if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    ORVI_ENGINE_TRY(fresh_ctx(s->compute_ctx, 32, "encoder"));
    const EncoderGraph eg = build_encoder_graph(s->compute_ctx, m->weights, hp, T);
    if (eg.graph == nullptr || eg.cat_out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // The scheduler is created on the first run and kept for later ones. Its graph size of 32768
    // has to accommodate the encoder, projector and decoder graphs, as all of them are allocated
    // on it.
    if (s->sched == nullptr) {
        auto & bs = m->backend_set.backends;
        s->sched = ggml_backend_sched_new(bs.data(), nullptr, static_cast<int>(bs.size()), 32768, false, true);
        if (s->sched == nullptr) {
            engine_log(LOG_ERROR, "granite_nar run: sched_new failed");
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
    }
    if (!lm_alloc(s->sched, eg.graph)) {
        engine_log(LOG_ERROR, "granite_nar run: encoder graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // Inputs can be written only after allocation, since the graph's tensors have no memory before
    // it; the same order holds for the other two stages.
    granite_conformer::upload_encoder_inputs(eg.mel_in, eg.dists, eg.mask, eg.zero_pad, s->features, hp.context_size,
                                             hp.max_pos_emb, eg.n_blocks, eg.rem);
    // The clock starts after allocation and upload, so encode_us covers the computation alone.
    t0 = ggml_time_us();
    if (const int cs = lm_compute(s->sched, s->n_threads, eg.graph); cs != GGML_STATUS_SUCCESS) {
        engine_log(LOG_ERROR, "granite_nar run: encoder compute failed (%d)", cs);
        return compute_stage(cs);
    }
    s->encode_us = ggml_time_us() - t0;
    if (dump_enabled()) {
        dump_tensor("enc.input_linear.out", eg.input_linear, "encoder");
        const char * posts[4] = {"enc.block.0.post_ff1", "enc.block.0.post_attn", "enc.block.0.post_conv",
                                 "enc.block.0.post_ff2"};
        for (int i = 0; i < 4; ++i) dump_tensor(posts[i], eg.post[i], "encoder");
        dump_tensor("enc.block.0.out", eg.block0, "encoder");
        for (ggml_tensor * t : {eg.before_cond, eg.after_cond, eg.last})
            if (t != nullptr) dump_tensor(ggml_get_name(t), t, "encoder");
        if (eg.ctc_logits != nullptr) dump_tensor("enc.ctc_logits", eg.ctc_logits, "encoder");
    }
    // Read back now because allocating the projector graph on the same scheduler may reuse the
    // memory behind the encoder's tensors.
    s->cat_out.resize(static_cast<size_t>(ggml_nelements(eg.cat_out)));
    ggml_backend_tensor_get(eg.cat_out, s->cat_out.data(), 0, s->cat_out.size() * sizeof(float));
    // Without a BPE head V is 0 and the logits stay empty; the pooling call then rejects the
    // arguments and the run ends with that error.
    const int32_t V = eg.bpe_logits != nullptr ? hp.bpe_output_dim : 0;
    s->bpe_logits.assign(static_cast<size_t>(T) * V, 0.0f);
    if (V > 0) ggml_backend_tensor_get(eg.bpe_logits, s->bpe_logits.data(), 0, s->bpe_logits.size() * sizeof(float));
    std::vector<float> importance;
    if (eg.mid_blank != nullptr) {
        importance.resize(static_cast<size_t>(T));
        ggml_backend_tensor_get(eg.mid_blank, importance.data(), 0, importance.size() * sizeof(float));
        // Turns the blank score into a weight, so a frame scored 0.9 for blank counts 0.1 in its
        // window and one scored 0.2 counts 0.8.
        for (float & x : importance) x = 1.0f - x;
    }
    ORVI_ENGINE_TRY(bpe_ctc_pool_greedy(importance, s->bpe_logits, V, T, hp.bpe_pool_window, hp.bpe_blank_id,
                                        s->hypothesis));
    // With no tokens to edit there is nothing for the decoder to do, so silence is a successful
    // run with empty text.
    if (s->hypothesis.empty()) {
        set_result(s, *m, n_samples, "");
        return TRANSCRIBE_OK;
    }

    // Projector.
    if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    {
        granite_conformer::StageCtx pctx;
        ORVI_ENGINE_TRY(fresh_ctx(pctx.ctx, 16, "projector"));
        const ProjectorGraph pg = build_projector_graph(pctx.ctx, m->weights, hp, T);
        if (pg.graph == nullptr || pg.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
        if (!lm_alloc(s->sched, pg.graph)) {
            engine_log(LOG_ERROR, "granite_nar run: projector graph allocation failed — out of memory.");
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        ggml_backend_tensor_set(pg.enc_in, s->cat_out.data(), 0, s->cat_out.size() * sizeof(float));
        // The padding tensor exists only for some lengths. Freshly allocated memory has undefined
        // contents, so the zeros must be written explicitly.
        if (pg.t_pad != nullptr) {
            const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(pg.t_pad)), 0.0f);
            ggml_backend_tensor_set(pg.t_pad, zeros.data(), 0, zeros.size() * sizeof(float));
        }
        if (const int cs = lm_compute(s->sched, s->n_threads, pg.graph); cs != GGML_STATUS_SUCCESS) {
            engine_log(LOG_ERROR, "granite_nar run: projector compute failed (%d)", cs);
            return compute_stage(cs);
        }
        if (dump_enabled()) {
            dump_tensor("proj.qformer.out", pg.qformer_out, "projector");
            dump_tensor("proj.out", pg.out, "projector");
        }
        // The whole-number division leaves out rows that rest on an incomplete group of frames: T
        // = 103 at a rate of 5 allows 20 rows even if the graph produced more. Only that leading
        // part of the output is read.
        s->n_audio = std::min(pg.n_audio, T / hp.prj_downsample_rate);
        s->audio_emb.resize(static_cast<size_t>(s->n_audio) * hp.prj_llm_dim);
        ggml_backend_tensor_get(pg.out, s->audio_emb.data(), 0, s->audio_emb.size() * sizeof(float));
    }
    const int32_t n_audio = s->n_audio;
    std::vector<int32_t> slots;
    layout_text_slots(s->hypothesis, hp.eos_id, slots);
    const int32_t S = static_cast<int32_t>(slots.size());
    // The session's n_ctx can lower the model's limit but not raise it. Audio rows and slots share
    // the limit, and slots count roughly double: 100 hypothesis tokens take 201 positions.
    int32_t limit = hp.text_max_position_embeddings;
    if (s->n_ctx > 0 && s->n_ctx < limit) limit = s->n_ctx;
    if (n_audio + S > limit) {
        engine_log(LOG_ERROR,
                   "granite_nar run: input too long — %d audio + %d text tokens exceed the %d-token context. Shorten "
                   "audio or see transcribe_capabilities.max_audio_ms.",
                   n_audio, S, limit);
        return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    }
    // The scaling works on a copy, leaving the projector's own values in the session. A multiplier
    // of zero or below means no scaling.
    std::vector<float> audio(s->audio_emb);
    if (hp.embedding_multiplier > 0.0f)
        for (float & x : audio) x *= 1.0f / hp.embedding_multiplier;

    // Decoder.
    if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    std::vector<float> logits;
    {
        granite_conformer::StageCtx dctx;
        ORVI_ENGINE_TRY(fresh_ctx(dctx.ctx, 128, "decoder"));
        const DecoderGraph dg = build_decoder_graph(dctx.ctx, m->weights, hp, n_audio, S);
        if (dg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
        if (!lm_alloc(s->sched, dg.graph)) {
            engine_log(LOG_ERROR, "granite_nar run: decoder graph allocation failed — out of memory.");
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        std::vector<int32_t> positions(static_cast<size_t>(n_audio + S));
        // One unbroken count runs over both parts, so the first text slot has position n_audio.
        for (size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<int32_t>(i);
        ggml_backend_tensor_set(dg.audio_in, audio.data(), 0, audio.size() * sizeof(float));
        ggml_backend_tensor_set(dg.text_ids, slots.data(), 0, slots.size() * sizeof(int32_t));
        ggml_backend_tensor_set(dg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
        t0 = ggml_time_us();
        if (const int cs = lm_compute(s->sched, s->n_threads, dg.graph); cs != GGML_STATUS_SUCCESS) {
            engine_log(LOG_ERROR, "granite_nar run: decoder compute failed (%d)", cs);
            return compute_stage(cs);
        }
        s->decode_us = ggml_time_us() - t0;
        if (dump_enabled()) {
            dump_tensor("dec.flat_embeds", dg.flat, "decoder");
            dump_tensor("dec.text_logits", dg.logits, "decoder");
        }
        // The decoder's logits hold one vocabulary row per text slot and none for audio, which is
        // why S alone sizes the buffer and later drives the collapse.
        logits.resize(static_cast<size_t>(S) * hp.text_vocab_size);
        ggml_backend_tensor_get(dg.logits, logits.data(), 0, logits.size() * sizeof(float));
    }
    // The id dropped here must be the filler used to lay out the slots: a slot where the decoder
    // predicts it contributes no text.
    collapse_slot_argmax(logits, hp.text_vocab_size, S, hp.eos_id, s->final_ids);
    set_result(s, *m, n_samples, m->tok.decode(s->final_ids.data(), static_cast<int32_t>(s->final_ids.size())));
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::granite_nar
