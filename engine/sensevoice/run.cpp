// SenseVoice sessions, the single and batched runs, and greedy CTC result assembly.
#include "api.hpp"
#include "backend.hpp"
#include "blocks/family_kit.hpp"
#include "debug.hpp"
#include "encoder_family.hpp"
#include "sensevoice.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace transcribe::sensevoice {
namespace {

// Turns audio into text through an encoder graph and greedy CTC decoding, one utterance at a time
// or as a padded batch. Both paths compute frontend features, renew the session's compute context,
// build and allocate a graph in it, upload the inputs, compute, and copy the log-probabilities to
// the host for finish_result. The order is fixed: tensors need storage before uploads, and outputs
// exist after the compute. The batch path is taken when every utterance yields features; otherwise
// the batch goes to the one-by-one helper with run. Both reuse the session's feature, position and
// log-probability arrays, so a session serves one call at a time.
constexpr size_t kComputeCtxBytes = 0x800000;
constexpr const char * kWho = "sensevoice run";

bool new_compute_ctx(SenseVoiceSession * s) { return renew_compute_ctx(s->compute_ctx, kComputeCtxBytes, kWho); }

transcribe_status alloc_graph(SenseVoiceSession * s, const SenseVoiceModel * m, ggml_cgraph * gf) {
    return alloc_encoder_graph(s->sched, m->backend_set, gf, kWho);
}

// The three query-row inputs and the position table of T' rows; false when "pe.in" is missing.
bool upload_queries(SenseVoiceSession * s, const SenseVoiceModel & m, const SenseVoiceEncoderGraph & g,
                    const transcribe_run_params * params, int32_t t_prime) {
    const SenseVoiceHParams & hp = m.hparams;
    // With no params the language falls back to the auto row, as it does for a null language.
    const int32_t lid = language_query_row(hp, params != nullptr ? params->language : nullptr);
    // Event and emotion use fixed rows. One language row, these two and one text-normalisation row
    // make up the kPrefix = 4 positions in front of the features.
    const int32_t ee[2] = {1, 2};
    const int32_t tn = params != nullptr && params->itn == 2 ? hp.withitn : hp.woitn;
    ggml_backend_tensor_set(g.lid_idx, &lid, 0, sizeof lid);
    ggml_backend_tensor_set(g.event_emo_idx, ee, 0, sizeof ee);
    ggml_backend_tensor_set(g.textnorm_idx, &tn, 0, sizeof tn);
    if (g.pos == nullptr) return false;
    // t_prime counts the query positions too, so 100 feature frames need a table of 104 rows.
    sinusoid_position_table(s->pos_table, hp.d_input, t_prime);
    ggml_backend_tensor_set(g.pos, s->pos_table.data(), 0, s->pos_table.size() * sizeof(float));
    return true;
}

// A negative index marks the single run and leaves the utterance number out of the message. The
// tail is itself a format string, filled in before both halves go to the log as plain arguments.
void warn_long(int32_t index, int64_t ms) {
    const char * tail = "beyond the ~%d s window this model was trained on; accuracy may degrade and memory use grows "
                        "quadratically. Split long audio into <=%d s segments (e.g. with VAD). See "
                        "transcribe_capabilities.max_audio_ms.";
    char head[64];
    if (index < 0)
        std::snprintf(head, sizeof head, "sensevoice run: audio is %.1f s, ", static_cast<double>(ms) / 1000.0);
    else
        std::snprintf(head, sizeof head, "sensevoice run: utterance %d: audio is %.1f s, ", index,
                      static_cast<double>(ms) / 1000.0);
    char body[512];
    std::snprintf(body, sizeof body, tail, 30, 30);
    engine_log(LOG_WARN, "%s%s", head, body);
}

// The 64-bit sample count keeps the product from overflowing 32 bits. The division drops
// fractions: at 16000 Hz, 480000 samples give 30000 ms, which is not above kMaxAudioMs, while
// 480016 give 30001 ms and trigger the warning.
int64_t duration_ms(int64_t n_samples, int32_t sample_rate) { return n_samples * 1000 / sample_rate; }

// A precondition of both entry points: they dereference the optional frontend without testing it
// again.
bool usable(const SenseVoiceModel * m) {
    return !m->backend_set.backends.empty() && m->frontend.has_value() && m->frontend->ready();
}

// Runs one graph over all utterances, padded to T_max frames, then decodes them in turn on the
// host. Expects at least one utterance, and in feats[i] exactly frames[i] rows of d_input values
// with frames[i] no larger than T_max, since the copy below does not clip.
transcribe_status encode_batch(SenseVoiceSession * s, SenseVoiceModel * m, std::vector<std::vector<float>> & feats,
                               const std::vector<int32_t> & frames, int32_t T_max, const int32_t * n_samples,
                               int64_t mel_us, const transcribe_run_params & params) {
    const SenseVoiceHParams & hp = m->hparams;
    const int32_t B = static_cast<int32_t>(feats.size()), din = hp.d_input, V = hp.vocab_size, Tp = T_max + kPrefix;
    bool padded = false;
    // A batch of equal lengths is built as unpadded, which spares it the masks.
    for (int32_t t : frames) padded = padded || t != T_max;
    for (int32_t i = 0; i < B; ++i)
        if (duration_ms(n_samples[i], hp.sample_rate) > kMaxAudioMs) warn_long(i, duration_ms(n_samples[i], hp.sample_rate));
    // Row-major per utterance (din values a frame): pack as din channels of one row per frame.
    s->features.assign(static_cast<size_t>(B) * T_max * din, 0.0f);
    // Utterance i starts at i * T_max * din. A shorter one leaves the zeros from the assign behind
    // its last frame.
    for (int32_t i = 0; i < B; ++i)
        std::copy(feats[static_cast<size_t>(i)].begin(), feats[static_cast<size_t>(i)].end(),
                  s->features.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(i) * T_max * din));
    if (!new_compute_ctx(s)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const SenseVoiceEncoderGraph g = build_encoder_graph(s->compute_ctx, m->weights, hp, T_max, B, padded);
    if (g.log_probs == nullptr || g.graph == nullptr || g.features == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // The uploads below write into backend storage, which the graph's tensors get here.
    ORVI_ENGINE_TRY(alloc_graph(s, m, g.graph));
    ggml_backend_tensor_set(g.features, s->features.data(), 0, s->features.size() * sizeof(float));
    if (!upload_queries(s, *m, g, &params, Tp)) return TRANSCRIBE_ERR_GGUF_LOAD;
    std::vector<int32_t> lengths(static_cast<size_t>(B));
    // Valid positions include the query rows, so a 60-frame utterance has length 64 in the masks
    // and in the decoding.
    for (int32_t i = 0; i < B; ++i) lengths[static_cast<size_t>(i)] = frames[static_cast<size_t>(i)] + kPrefix;
    // The tensors have no masks when the batch is unpadded; Tp, not T_max, is the mask width
    // because the prefix takes part in attention.
    if (g.attn_mask != nullptr) {
        upload_padding_mask(g.attn_mask, lengths, Tp, B);
        upload_valid_mask(g.conv_mask, lengths, Tp, B);
    }
    set_backend_threads(s->sched, s->n_threads);
    const int64_t t0 = ggml_time_us();
    const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        engine_log(LOG_ERROR, "sensevoice run_batch: graph compute failed (%d)", static_cast<int>(cs));
        return compute_stage(cs);
    }
    const int64_t enc_us = ggml_time_us() - t0;
    // Every utterance occupies Tp rows of V values here, padding included, which gives the stride
    // used below.
    s->log_probs.resize(static_cast<size_t>(B) * Tp * V);
    ggml_backend_tensor_get(g.log_probs, s->log_probs.data(), 0, s->log_probs.size() * sizeof(float));
    const int64_t stride = static_cast<int64_t>(Tp) * V;
    return static_cast<transcribe_status>(run_batch_sequential(
        s, B, s->log_probs.data(), stride, enc_us, mel_us, [&](int i, const float * lp) {
            // Rows from L to Tp come from padding and are left out. With T_max = 100 and 60 own
            // frames, rows 0 to 63 are decoded and 64 to 103 ignored.
            const int32_t L = lengths[static_cast<size_t>(i)];
            if (dump_enabled()) {
                const int64_t shape[2] = {L, V};
                dump_host_f32(("ctc.log_probs.b" + std::to_string(i)).c_str(), lp, static_cast<int64_t>(L) * V,
                              shape, 2, "ctc.log_probs");
            }
            return static_cast<int>(finish_result(s, *m, &params, lp, L, V, params.language, n_samples[i]));
        }));
}

}  // namespace

SenseVoiceSession::~SenseVoiceSession() {
    release_encoder_compute(sched, compute_ctx);
}

// Codes match exactly and in lower case; anything else, "auto" and the empty string included,
// selects the auto row.
int32_t language_query_row(const SenseVoiceHParams & hp, const char * language) {
    if (language == nullptr) return hp.lang_auto;
    const std::string l = language;
    if (l == "zh") return hp.lang_zh;
    if (l == "en") return hp.lang_en;
    if (l == "yue") return hp.lang_yue;
    if (l == "ja") return hp.lang_ja;
    if (l == "ko") return hp.lang_ko;
    if (l == "nospeech") return hp.lang_nospeech;
    return hp.lang_auto;
}

// Takes the best token per frame, merges repeats, drops blanks, and fills the session's tokens,
// text and single segment. Tokens and segments are appended, so the caller must have cleared the
// previous result. lp must hold n_frames rows of V values.
transcribe_status finish_result(SenseVoiceSession * s, const SenseVoiceModel & m, const transcribe_run_params * params,
                                const float * lp, int32_t n_frames, int32_t V, const char * language,
                                int64_t n_samples) {
    const int64_t t0 = ggml_time_us();
    s->collapsed.clear();
    // No token id is negative, so the first frame cannot count as a repeat.
    int32_t prev = -1;
    for (int32_t t = 0; t < n_frames; ++t) {
        const float * row = lp + static_cast<size_t>(t) * V;
        int32_t best = 0;
        // The strict comparison keeps the lowest id on a tie.
        for (int32_t v = 1; v < V; ++v)
            if (row[v] > row[best]) best = v;
        // Id 0 is the CTC blank. It is not stored but does become prev, so a blank separates true
        // repeats: frames 5 5 0 5 7 collapse to 5 5 7.
        if (best != prev && best != 0) s->collapsed.push_back(best);
        prev = best;
    }
    // All frames were blank: the call succeeds without adding tokens or a segment.
    if (s->collapsed.empty()) {
        s->decode_us = ggml_time_us() - t0;
        return TRANSCRIBE_OK;
    }
    const GgufTokenizer & tok = m.tok;
    // The detected language is reported only if the caller did not name one; a named language
    // leaves s->language empty.
    const bool detect = language == nullptr || *language == '\0' || std::strcmp(language, "auto") == 0;
    s->language.clear();
    if (detect && tok.is_control_token(s->collapsed[0])) {
        std::string piece = tok.decode(&s->collapsed[0], 1);
        if (!piece.empty() && piece[0] == ' ') piece.erase(0, 1);
        // The size test leaves at least one character between the markers. For "<|zh|>" the size
        // is 6, so substr(2, 2) gives "zh".
        if (piece.size() > 4 && piece.compare(0, 2, "<|") == 0 && piece.compare(piece.size() - 2, 2, "|>") == 0) {
            const std::string code = piece.substr(2, piece.size() - 4);
            if (code == "zh" || code == "en" || code == "yue" || code == "ja" || code == "ko") s->language = code;
        }
    }
    const bool keep_special = params != nullptr && params->include_special_tokens;
    std::vector<int32_t> text_ids;
    // Control tokens enter the token list whatever the option says; include_special_tokens affects
    // the text alone.
    for (int32_t id : s->collapsed) {
        TokenEntry e;
        e.id = id;
        e.text = tok.decode(&id, 1);
        e.word = -1;
        s->tokens.push_back(std::move(e));
        if (keep_special || !tok.is_control_token(id)) text_ids.push_back(id);
    }
    // The ids are decoded together rather than by joining the per-token texts, and one leading
    // space is dropped.
    std::string text = text_ids.empty() ? std::string() : tok.decode(text_ids.data(), static_cast<int32_t>(text_ids.size()));
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    SegmentEntry seg;
    seg.text = text;
    seg.t0_ms = 0;
    // Rounds to the nearest millisecond, unlike duration_ms: 8008 samples at 16000 Hz are 500.5 ms
    // and give 501 here.
    seg.t1_ms = static_cast<int64_t>(std::llround(static_cast<double>(n_samples) * 1000.0 / m.hparams.sample_rate));
    seg.n_tokens = static_cast<int32_t>(s->tokens.size());
    s->segments.push_back(std::move(seg));
    s->text = std::move(text);
    s->kind = 0;
    s->has_result = true;
    s->decode_us = ggml_time_us() - t0;
    return TRANSCRIBE_OK;
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params & params,
                               transcribe_session ** out) {
    return init_encoder_session<SenseVoiceSession>(model, params, out, descriptor());
}

transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params & params) {
    auto * s = dynamic_cast<SenseVoiceSession *>(session);
    if (s == nullptr || samples == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto * m = dynamic_cast<SenseVoiceModel *>(s->model);
    if (m == nullptr || !usable(m)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    dump_init();
    // finish_result appends, so what an earlier call left must go first.
    clear_session_result(s);
    s->mel_us = s->encode_us = s->decode_us = 0;
    const SenseVoiceHParams & hp = m->hparams;
    const int64_t ms = duration_ms(n_samples, hp.sample_rate);
    if (ms > kMaxAudioMs) warn_long(-1, ms);

    int64_t t0 = ggml_time_us();
    // Returns the number of stacked low-frame-rate frames, not the raw filter-bank frames, and
    // fills s->features with d_input values for each.
    const int32_t T = m->frontend->compute(samples, static_cast<uint64_t>(n_samples), s->features);
    s->mel_us = ggml_time_us() - t0;
    if (T < 1) {
        engine_log(LOG_ERROR, "sensevoice run: input too short for kaldi fbank (n_samples=%d \xE2\x86\x92 T_lfr=0)",
                   n_samples);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    if (!new_compute_ctx(s)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    // One utterance has no padding, so no masks are requested.
    const SenseVoiceEncoderGraph g = build_encoder_graph(s->compute_ctx, m->weights, hp, T, 1, false);
    if (g.log_probs == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ORVI_ENGINE_TRY(alloc_graph(s, m, g.graph));
    ggml_backend_tensor_set(g.features, s->features.data(), 0, s->features.size() * sizeof(float));
    if (!upload_queries(s, *m, g, &params, T + kPrefix)) {
        engine_log(LOG_ERROR, "sensevoice run: pe.in not found in graph");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (dump_enabled()) {
        const int64_t shape[2] = {T, hp.d_input};
        dump_host_f32("frontend.in", s->features.data(), static_cast<int64_t>(s->features.size()), shape, 2,
                      "frontend.in");
    }
    set_backend_threads(s->sched, s->n_threads);
    t0 = ggml_time_us();
    const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        engine_log(LOG_ERROR, "sensevoice run: graph compute failed (%d)", static_cast<int>(cs));
        return compute_stage(cs);
    }
    s->encode_us = ggml_time_us() - t0;
    if (dump_enabled()) {
        // Taps hold values only once the graph has been computed, hence the dump at this point.
        for (const auto & [tensor, stage] : g.taps) dump_tensor(ggml_get_name(tensor), tensor, stage.c_str());
        dump_tensor("ctc.log_probs", g.log_probs, "ctc.log_probs");
    }
    const int32_t V = hp.vocab_size, Tp = T + kPrefix;
    s->log_probs.resize(static_cast<size_t>(V) * Tp);
    ggml_backend_tensor_get(g.log_probs, s->log_probs.data(), 0, s->log_probs.size() * sizeof(float));
    return finish_result(s, *m, &params, s->log_probs.data(), Tp, V, params.language, n_samples);
}

// Computes all features first, because the graph's size depends on the longest utterance.
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n, const transcribe_run_params & params) {
    auto * s = dynamic_cast<SenseVoiceSession *>(session);
    if (s == nullptr || samples == nullptr || n_samples == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto * m = dynamic_cast<SenseVoiceModel *>(s->model);
    if (m == nullptr || !usable(m)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    dump_init();
    std::vector<std::vector<float>> feats(static_cast<size_t>(n));
    std::vector<int32_t> frames(static_cast<size_t>(n), 0);
    const int64_t t0 = ggml_time_us();
    // Each item writes its own slots of feats and frames, so the workers need no lock. They share
    // the model's frontend.
    const bool all = parallel_for(n, default_thread_count(s->n_threads), [&](int i) {
        if (samples[i] == nullptr || n_samples[i] < 1) return false;
        frames[static_cast<size_t>(i)] =
            m->frontend->compute(samples[i], static_cast<uint64_t>(n_samples[i]), feats[static_cast<size_t>(i)]);
        return frames[static_cast<size_t>(i)] >= 1;
    });
    const int64_t mel_us = ggml_time_us() - t0;
    // One bad or too short input makes the whole batch take the path below, where the features
    // made here are dropped and run computes its own.
    if (all) {
        const int32_t T_max = *std::max_element(frames.begin(), frames.end());
        return encode_batch(s, m, feats, frames, T_max, n_samples, mel_us, params);
    }
    return run_batch_one_by_one(s, samples, n_samples, n, params, &run);
}

const FamilyDescriptor & descriptor() {
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    static const FamilyDescriptor d = make_descriptor("sensevoice", &load, &init_context, &run, &run_batch);
    return d;
}

}  // namespace transcribe::sensevoice
