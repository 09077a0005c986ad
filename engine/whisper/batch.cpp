// Whisper batched decoding: utterances of one window each are encoded one by one, share one
// batched KV cache and decode in lock step through one batched step graph per position, with the
// temperature fallback judged per utterance. Everything the batched path cannot serve goes
// through the single run, utterance by utterance.
#include "whisper.hpp"

#include "blocks/family_kit.hpp"
#include "debug.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace transcribe::whisper {
namespace {

// Process-wide test switch, read by serial_call. It lifts the CPU-class restriction alone; a
// single clip, flash attention off, dumping, timestamps mode 3 and the all-segments prompt case
// still take the serial path.
bool g_force_batched = false;
constexpr uint64_t kMiB = 1024ull * 1024ull;

// One decoding try at one temperature. The end token counts in sum and count but enters neither
// all nor text. finished stops further picks for the row, while ended records that the model
// itself produced the end token, so a try cut off by the step limit has ended false.
struct Attempt {
    std::vector<int32_t> all, text;
    double sum = 0.0;
    int32_t count = 0;
    int32_t last = 0;
    bool finished = false;
    bool ended = false;
};

// Per-clip bookkeeping. Once the feature step is over, a clip is either done (bad input), serial
// (handed to the single run later) or batched. A failed encoder pass or undetected language can
// still move it from batched to serial. Every clip keeps its row in the batch, whichever way it
// goes, so index i means the same clip in the masks, logits and results.
struct Utterance {
    BatchResult entry;
    bool done = false, serial = false, batched = false, finalised = false;
    std::vector<float> features, enc;
    int32_t t_enc = 0;
    std::string language;
    std::vector<int32_t> prompt;
    std::mt19937 gen;
    Attempt attempt;
    float no_speech = 0.0f;
    std::vector<int32_t> kept_all, kept_text;
};

// The state of one batched call.
struct Batch {
    WhisperSession & s;
    const WhisperModel & m;
    const WhisperHParams & h;
    std::vector<Utterance> u;
    int n = 0;
    bool timestamps = false;
    int32_t max_initial_index = -1;
    int32_t eot = 50257, n_vocab = 0, no_ts = 0, tb = 0, no_speech_id = 0;
    // v is the prompt length in tokens, C the cache capacity in positions, T_max the longest
    // encoder output, and K the number of cache positions the current step graph reads. K starts
    // small and grows towards C, so early steps don't pay for the whole cache.
    int v = 0, prefix_len = 0, C = 0, T_max = 0, K = 0;
    std::vector<ggml_fp16_t> self_mask, cross_mask;
    WhisperBatchedStepGraph g;
    std::vector<float> logits;

    Batch(WhisperSession & session, const WhisperModel & model) : s(session), m(model), h(model.hparams) {}

    bool prepare_graph(int span) {
        // The old graph's tensors live in this context, so g is stale from here until the build
        // below succeeds. The keys and values survive because they belong to the cache, which has
        // its own buffer.
        if (!reset_compute_ctx(s, 32 * kMiB)) return false;
        g = build_step_graph_batched(s.compute_ctx, m.weights, h, s.kv_cache, span, T_max, n, s.flash_dec);
        if (g.graph == nullptr || g.logits_raw == nullptr) return false;
        ggml_backend_sched_reset(s.sched);
        if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return false;
        // Input tensors have no memory until the scheduler has allocated the graph, so the upload
        // must come after it. The cross mask stays the same for the whole call and is therefore
        // sent once per graph, not once per step.
        ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
        return true;
    }

    // Makes sure position p fits the graph's window, doubling it up to C. With C = 448, reaching
    // position 64 moves K from 64 to 128, and reaching 256 moves it from 256 to 448, since 512 is
    // cut to C. Callers keep p below C.
    bool grow(int p) {
        if (p < K) return true;
        int k2 = K;
        while (k2 < C) {
            k2 *= 2;
            if (k2 >= p + 1) break;
        }
        k2 = std::min(k2, C);
        if (k2 == K) return true;
        const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), ninf = ggml_fp32_to_fp16(-INFINITY);
        // The mask is indexed with K as its row stride, so a new K needs a new layout. Positions 0
        // to p - 1 have already been written to the cache and are opened again; column p is opened
        // by step.
        self_mask.assign(static_cast<size_t>(n) * k2, ninf);
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < p && c < k2; ++c) self_mask[static_cast<size_t>(r) * k2 + c] = zero;
        K = k2;
        return prepare_graph(k2);
    }

    // Feeds one token per row at the same position. Call grow(pos) first, because the mask index
    // assumes pos < K.
    bool step(const std::vector<int32_t> & tokens, int pos) {
        std::vector<int32_t> positions(static_cast<size_t>(n), pos);
        std::vector<int64_t> rows(static_cast<size_t>(n), pos);
        // Opened before the compute, since the token must attend to itself as well as to earlier
        // positions. Columns opened by earlier steps stay open, which builds up the causal
        // history.
        for (int r = 0; r < n; ++r) self_mask[static_cast<size_t>(r) * K + pos] = ggml_fp32_to_fp16(0.0f);
        ggml_backend_tensor_set(g.token_ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, positions.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
        ggml_backend_tensor_set(g.self_mask, self_mask.data(), 0, self_mask.size() * sizeof(ggml_fp16_t));
        return ggml_backend_sched_graph_compute(s.sched, g.graph) == GGML_STATUS_SUCCESS;
    }

    void read_logits() {
        logits.resize(static_cast<size_t>(n) * n_vocab);
        ggml_backend_tensor_get(g.logits_raw, logits.data(), 0, logits.size() * sizeof(float));
    }

    // Picks the next token for one row from the logits last fetched by read_logits and books it in
    // the clip's attempt. first adds the bans that hold just for the opening token.
    void choose(Utterance & x, int row_index, float t, bool first) {
        // Works on a copy because the bans and timestamp rules edit the scores in place. Row r
        // covers logits r * n_vocab up to (r + 1) * n_vocab.
        std::vector<float> row(logits.begin() + static_cast<std::ptrdiff_t>(row_index) * n_vocab,
                               logits.begin() + static_cast<std::ptrdiff_t>(row_index + 1) * n_vocab);
        ban_tokens(row.data(), n_vocab, h.suppress_tokens);
        if (first) ban_tokens(row.data(), n_vocab, h.begin_suppress_tokens);
        // The history passed here holds this attempt's picks without the prompt, and the rules run
        // after the bans and before the choice, so a ruled-out token can't be picked.
        apply_timestamp_rules(row.data(), x.attempt.all, timestamps, no_ts, tb, n_vocab, eot, max_initial_index);
        int32_t tok;
        float lp = 0.0f;
        if (t > 0.0f) {
            // Each clip draws from its own generator, so the number of tokens other rows sample
            // doesn't change its random sequence.
            tok = sample_token(row.data(), n_vocab, t, x.gen, &s.sample_scratch);
            lp = token_logprob(row.data(), n_vocab, tok, t);
        } else {
            tok = pick_greedy(row.data(), n_vocab, &lp);
        }
        Attempt & a = x.attempt;
        // Added before the end-token test, so the mean judged later includes the end token: three
        // tokens plus the end token give count 4.
        a.sum += static_cast<double>(lp);
        a.count += 1;
        a.last = tok;
        if (tok == eot) {
            a.finished = true;
            a.ended = true;
            return;
        }
        a.all.push_back(tok);
        if (is_text_token(tok, tb, n_vocab)) a.text.push_back(tok);
    }

    // Decodes every batched row from scratch at temperature t. j is the index of the temperature
    // in the schedule. An abort or a failed step ends the try for the whole batch; whether a
    // transcript is good enough is decided by the caller.
    transcribe_status attempt(float t, size_t j) {
        // The cache still holds keys and values from the previous temperature. Closing the whole
        // mask hides them until each position is overwritten, which is why no cache clear is
        // needed between tries.
        std::fill(self_mask.begin(), self_mask.end(), ggml_fp32_to_fp16(-INFINITY));
        for (Utterance & x : u) {
            x.attempt = Attempt{};
            // Rows outside the batch start out finished, so they are never sampled and don't hold
            // up the all-done test.
            x.attempt.finished = !x.batched;
        }
        std::vector<int32_t> tokens(static_cast<size_t>(n));
        // The prompt goes in one position at a time through the same step graph used for
        // generation. All prompts have length v, so the rows stay aligned; outsiders are fed the
        // end token as filler.
        for (int k = 0; k < v; ++k) {
            if (check_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
            if (!grow(k)) return TRANSCRIBE_ERR_GGUF_LOAD;
            for (int i = 0; i < n; ++i)
                tokens[static_cast<size_t>(i)] = u[static_cast<size_t>(i)].batched ? u[static_cast<size_t>(i)].prompt[static_cast<size_t>(k)] : eot;
            if (!step(tokens, k)) return TRANSCRIBE_ERR_GGUF_LOAD;
            // Index prefix_len holds the decoder start token, so these logits are the prediction
            // right after it. They come before any sampling and don't depend on the temperature,
            // so the first try's value is kept for later ones.
            if (j == 0 && k == prefix_len && no_speech_id >= 0 && no_speech_id < n_vocab) {
                read_logits();
                for (int i = 0; i < n; ++i)
                    if (u[static_cast<size_t>(i)].batched)
                        u[static_cast<size_t>(i)].no_speech =
                            no_speech_probability(logits.data() + static_cast<size_t>(i) * n_vocab, n_vocab, no_speech_id);
            }
        }
        // The logits of the last prompt position, v - 1, choose the first generated token. With v
        // = 4 that token is then fed at position 4.
        read_logits();
        for (int i = 0; i < n; ++i)
            if (u[static_cast<size_t>(i)].batched) choose(u[static_cast<size_t>(i)], i, t, true);
        int pos = v;
        // One pick was made above and up to 255 follow, so a try yields at most 256 picks. It
        // stops earlier when every row has finished or the cache is full.
        for (int mstep = 1; mstep < 256; ++mstep, ++pos) {
            if (check_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
            bool all_done = true;
            for (const Utterance & x : u) all_done = all_done && x.attempt.finished;
            if (all_done || pos >= C) break;
            if (!grow(pos)) return TRANSCRIBE_ERR_GGUF_LOAD;
            for (int i = 0; i < n; ++i) {
                const Utterance & x = u[static_cast<size_t>(i)];
                // A finished row must still supply a token, since the graph computes all n rows.
                // The end token is a filler; its logits are not read by choose.
                tokens[static_cast<size_t>(i)] = x.attempt.finished ? eot : x.attempt.last;
            }
            if (!step(tokens, pos)) return TRANSCRIBE_ERR_GGUF_LOAD;
            read_logits();
            for (int i = 0; i < n; ++i)
                if (!u[static_cast<size_t>(i)].attempt.finished) choose(u[static_cast<size_t>(i)], i, t, false);
        }
        return TRANSCRIBE_OK;
    }
};

// The serial-path test of A.3 and A.5 to A.6; false sends the whole call to the single run.
bool serial_call(const WhisperSession & s, const WhisperModel & m, const transcribe_run_params & p,
                 const transcribe_whisper_run_ext & ext, int32_t n) {
    const int32_t kind = m.backend_set.primary_kind;
    const bool cpu_class = kind == BACKEND_KIND_UNKNOWN || kind == BACKEND_KIND_CPU || kind == BACKEND_KIND_ACCEL;
    // True makes run_batch hand the whole call to run_batch_serial. The test switch cancels just
    // the CPU-class condition.
    return n == 1 || !s.flash_dec || (cpu_class && !g_force_batched) || dump_enabled() || p.timestamps == 3 ||
           (ext.prompt_condition == TRANSCRIBE_PROMPT_ALL_SEGMENTS && !ext.condition_on_prev_tokens);
}

}  // namespace

void set_force_batched_for_tests(bool on) { g_force_batched = on; }

// Returns an error for the whole call on bad arguments, an abort or a failed batched stage.
// Trouble with a single clip is normally recorded in that clip's own entry instead, and clips the
// batch can't take go through the single run.
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * counts,
                            int32_t n, const transcribe_run_params & params) {
    auto * sp = dynamic_cast<WhisperSession *>(session);
    const auto * mp = sp != nullptr ? dynamic_cast<const WhisperModel *>(sp->model) : nullptr;
    if (sp == nullptr || samples == nullptr || counts == nullptr || n < 1 || mp == nullptr ||
        mp->backend_set.primary == nullptr || !mp->frontend.has_value())
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    WhisperSession & s = *sp;
    const WhisperModel & m = *mp;
    const WhisperHParams & h = m.hparams;
    const transcribe_status ext_st = check_struct_size(params.ext, TRANSCRIBE_TAG_WHRN, 80);
    if (ext_st != TRANSCRIBE_OK) return ext_st;
    transcribe_whisper_run_ext ext;
    // Defaults are filled in first, so the fields read below have values even when the caller
    // passes no extension block.
    transcribe_whisper_run_ext_init(&ext);
    if (params.ext != nullptr) std::memcpy(&ext, params.ext, sizeof ext);
    if (serial_call(s, m, params, ext, n)) return run_batch_serial(s, samples, counts, n, params);
    dump_init();

    Batch b(s, m);
    b.n = n;
    b.eot = m.tok.eos_id >= 0 ? m.tok.eos_id : 50257;
    b.n_vocab = h.dec_vocab_size;
    b.no_ts = h.no_timestamps_token_id;
    // Derived from the neighbouring ids in the vocabulary: with the no-timestamps token at 50363,
    // timestamps begin at 50364 and the no-speech token is 50362.
    b.tb = b.no_ts + 1;
    b.no_speech_id = b.no_ts - 1;
    const int32_t n_text_ctx = h.dec_max_target_positions;
    const bool multilingual = m.lang_detect;
    const int window_samples = h.n_samples >= 1 ? h.n_samples : 480000;
    const int window_frames = h.nb_max_frames >= 1 ? h.nb_max_frames : 3000;
    const int n_mels = h.enc_num_mel_bins, d = h.dec_d_model;

    // Task, language and the shared prefix; anything unusual goes to the single run.
    int32_t task_token = -1, language_token = -1;
    const bool has_language = params.language != nullptr && params.language[0] != '\0';
    if (multilingual) {
        task_token = params.task == 1 ? h.translate_token_id : h.transcribe_token_id;
        if (task_token < 0) return run_batch_serial(s, samples, counts, n, params);
        if (has_language) {
            for (size_t i = 0; i < m.languages.size(); ++i)
                if (m.languages[i] == params.language && i < m.language_token_ids.size())
                    language_token = m.language_token_ids[i];
            if (language_token < 0) return run_batch_serial(s, samples, counts, n, params);
        }
    } else if (params.task == 1 || (has_language && std::strcmp(params.language, "en") != 0)) {
        return run_batch_serial(s, samples, counts, n, params);
    }
    const int32_t sot_prev = h.prev_sot_token_id >= 0 ? h.prev_sot_token_id : m.tok.token_to_id("<|startofprev|>");
    const bool has_prompt_tokens = ext.prompt_tokens != nullptr && ext.n_prompt_tokens > 0;
    const bool has_prompt_text = ext.initial_prompt != nullptr && ext.initial_prompt[0] != '\0';
    if ((has_prompt_tokens || has_prompt_text) && sot_prev < 0) return run_batch_serial(s, samples, counts, n, params);
    // Without a caller's limit the prompt may take just under half the text context: 448 / 2 - 1 =
    // 223 tokens.
    const size_t cap = static_cast<size_t>(ext.max_prompt_tokens >= 1 ? ext.max_prompt_tokens : n_text_ctx / 2 - 1);
    std::vector<int32_t> prompt_tokens;
    if (collect_prompt_tokens(m, ext, sot_prev, b.eot, cap, false, prompt_tokens) != TRANSCRIBE_OK)
        return run_batch_serial(s, samples, counts, n, params);
    std::vector<int32_t> prefix;
    if (!prompt_tokens.empty()) {
        prefix.push_back(sot_prev);
        prefix.insert(prefix.end(), prompt_tokens.begin(), prompt_tokens.end());
    }
    b.timestamps = params.timestamps == 1 || params.timestamps == 2;
    b.prefix_len = static_cast<int>(prefix.size());
    // Must match the tokens pushed into x.prompt below, because attempt reads exactly v of them.
    // Ten prompt tokens on a multilingual model without timestamps give 11 for the prefix, 1 start
    // token, 2 for language and task, and 1 no-timestamps token: v = 15.
    b.v = b.prefix_len + 1 + (multilingual ? 2 : 0) + (b.timestamps ? 0 : 1);
    // Leaves room for at least one generated position, which also guarantees v < C further down.
    if (b.v + 1 > n_text_ctx) return run_batch_serial(s, samples, counts, n, params);
    b.max_initial_index = max_initial_index_for(ext.max_initial_timestamp);
    const std::vector<float> temperatures = temperature_schedule(ext.temperature, ext.temperature_increment);

    b.u.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        Utterance & x = b.u[static_cast<size_t>(i)];
        // A missing or empty clip fails alone with its own status, and the rest of the batch goes
        // on.
        if (samples[i] == nullptr || counts[i] < 1) {
            x.entry.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
            x.done = true;
        } else if (counts[i] > window_samples) {
            // Longer than one window. A clip of exactly window_samples still fits the batch.
            x.serial = true;
        } else {
            x.batched = true;
        }
    }

    // Features, in parallel.
    const int64_t t_features = ggml_time_us();
    const int limit = s.n_threads >= 1 ? s.n_threads : default_thread_count(8);
    // Each worker writes to its own utterance and local buffers, so no locking is needed between
    // them.
    parallel_for(n, limit, [&](int i) {
        Utterance & x = b.u[static_cast<size_t>(i)];
        if (!x.batched) return true;
        // Short clips are padded with silence to a full window, which gives all batched clips the
        // same frame count.
        std::vector<float> buf(static_cast<size_t>(window_samples), 0.0f);
        std::copy(samples[i], samples[i] + std::min(counts[i], window_samples), buf.begin());
        std::vector<float> band;
        int32_t mels = 0, frames = 0;
        const transcribe_status st = m.frontend->compute(buf.data(), buf.size(), band, mels, frames, 1);
        if (st != TRANSCRIBE_OK || mels != n_mels || frames != window_frames || frames < 1) {
            // Returning true keeps the loop going for the others. The clip is neither batched nor
            // serial for a moment, and the loop after this one turns it into a serial clip.
            x.batched = false;
            return true;
        }
        x.features.resize(static_cast<size_t>(frames) * n_mels);
        for (int bb = 0; bb < n_mels; ++bb)
            for (int f = 0; f < frames; ++f)
                x.features[static_cast<size_t>(f) * n_mels + bb] = band[static_cast<size_t>(bb) * frames + f];
        return true;
    });
    const int64_t features_us = ggml_time_us() - t_features;
    for (Utterance & x : b.u)
        if (!x.done && !x.serial && !x.batched) x.serial = true;

    // Encoder passes and per-utterance language detection.
    int64_t encoder_us = 0;
    for (int i = 0; i < n; ++i) {
        Utterance & x = b.u[static_cast<size_t>(i)];
        if (!x.batched) continue;
        if (check_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
        const int64_t t0 = ggml_time_us();
        int t_enc = 0;
        // A failed encoder pass drops just this clip from the batch; the single run tries it again
        // later.
        if (encode_window(s, m, x.features.data(), n_mels, window_frames, false, t_enc) != TRANSCRIBE_OK || t_enc < 1) {
            x.batched = false;
            x.serial = true;
            continue;
        }
        encoder_us += ggml_time_us() - t0;
        x.enc.resize(static_cast<size_t>(d) * t_enc);
        // Copied to host memory now, because the next clip is encoded through the same session and
        // the compute context is replaced before the cross pass.
        ggml_backend_tensor_get(s.enc_out, x.enc.data(), 0, x.enc.size() * sizeof(float));
        x.t_enc = t_enc;
        b.T_max = std::max(b.T_max, t_enc);
        int32_t lang = language_token;
        if (multilingual && lang < 0 && !m.language_token_ids.empty()) {
            // detect_language is given the session and a length but no encoder data, so this
            // clip's output is placed in the session first.
            s.enc_out_host = x.enc;
            int index = -1;
            if (detect_language(s, m, t_enc, lang, index) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
            if (index >= 0) x.language = m.languages[static_cast<size_t>(index)];
        }
        if (multilingual && lang < 0) {
            x.batched = false;
            x.serial = true;
            continue;
        }
        x.prompt = prefix;
        // Lands at index prefix_len, the position where attempt reads the no-speech probability.
        x.prompt.push_back(h.decoder_start_token_id);
        if (multilingual) {
            x.prompt.push_back(lang);
            x.prompt.push_back(task_token);
        }
        if (!b.timestamps) x.prompt.push_back(b.no_ts);
    }

    int n_batched = 0;
    for (const Utterance & x : b.u) n_batched += x.batched ? 1 : 0;
    if (n_batched > 0 && b.T_max >= 1) {
        // Smallest doubling of 256 that holds the prompt plus 256 further positions, cut to the
        // text context. With v = 4 the need is 260, so C becomes 512 and then 448 for a context of
        // 448.
        b.C = 256;
        while (b.C < b.v + 256) b.C *= 2;
        b.C = std::min(b.C, n_text_ctx);
        const ggml_type type = cache_type_for(m, s.kv_type);
        WhisperKVCache & kv = s.kv_cache;
        // The cache is reused just when every dimension and the element type agree, because the
        // graphs are built around its tensor shapes. n counts all clips, including those outside
        // the batch.
        const bool fits = kv.ctx != nullptr && kv.n_batch == n && kv.t_enc == b.T_max && kv.n_ctx == b.C &&
                          kv.kv_self_k->type == type;
        if (fits) {
            ggml_backend_buffer_clear(kv.buffer, 0);
            kv.n_past = kv.head = 0;
            // The cross keys and values belong to the previous audio, so they are marked invalid
            // until the pass below has refilled them.
            kv.cross_ready = false;
        } else {
            if (kv.ctx != nullptr) kv_cache_free(kv);
            if (!kv_cache_init_batched(kv, m.backend_set.primary, b.C, b.T_max, d, h.dec_n_layers, n, type)) {
                engine_log(LOG_ERROR, "whisper run_batch: kv_cache_init_batched failed");
                return TRANSCRIBE_ERR_BACKEND;
            }
        }
        const int64_t t_decode = ggml_time_us();
        // Cross pass over every utterance's encoder output (zeros for padding and outsiders).
        if (!reset_compute_ctx(s, 16 * kMiB)) return TRANSCRIBE_ERR_GGUF_LOAD;
        WhisperDecoderGraph cg = build_cross_kv_graph_batched(s.compute_ctx, m.weights, h, kv, b.T_max, n);
        if (cg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
        ggml_backend_sched_reset(s.sched);
        if (!ggml_backend_sched_alloc_graph(s.sched, cg.graph)) return compute_stage(GGML_STATUS_ALLOC_FAILED);
        // Row i starts at i * T_max * d. Shorter clips and outsiders leave zeros behind, which the
        // cross mask then hides.
        std::vector<float> enc_all(static_cast<size_t>(n) * b.T_max * d, 0.0f);
        for (int i = 0; i < n; ++i) {
            const Utterance & x = b.u[static_cast<size_t>(i)];
            if (x.batched) std::copy(x.enc.begin(), x.enc.end(), enc_all.begin() + static_cast<std::ptrdiff_t>(i) * b.T_max * d);
        }
        ggml_backend_tensor_set(cg.encoder_out, enc_all.data(), 0, enc_all.size() * sizeof(float));
        if (const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, cg.graph); cs != GGML_STATUS_SUCCESS)
            return compute_stage(cs);
        kv.cross_ready = true;

        const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), ninf = ggml_fp32_to_fp16(-INFINITY);
        b.cross_mask.assign(static_cast<size_t>(n) * b.T_max, ninf);
        for (int i = 0; i < n; ++i) {
            const Utterance & x = b.u[static_cast<size_t>(i)];
            // Outsiders keep one open column. A row with every column at minus infinity would make
            // the softmax produce NaN.
            const int open = x.batched ? std::min(b.T_max, x.t_enc) : 1;
            for (int c = 0; c < open; ++c) b.cross_mask[static_cast<size_t>(i) * b.T_max + c] = zero;
        }
        if (b.C >= 64) {
            b.K = 64;
        } else {
            // For a capacity under 64, the largest power of two that fits: C = 48 gives K = 32,
            // and grow later raises it to 48.
            b.K = 1;
            while (b.K * 2 <= b.C) b.K *= 2;
            if (b.C < 1) b.K = b.C;
        }
        if (!b.prepare_graph(b.K)) return TRANSCRIBE_ERR_GGUF_LOAD;
        // Sets the size for the current K; attempt refills the mask but does not resize it. The
        // graph made above doesn't need it yet, since step uploads the mask before each compute.
        b.self_mask.assign(static_cast<size_t>(n) * b.K, ninf);
        const uint32_t base = ext.seed != 0 ? ext.seed : kBatchBaseSeed;
        // Seeded once, before the first temperature, so a retry continues the clip's random
        // sequence instead of repeating it. The index offset gives clips different sequences, and
        // a seed of 0 selects the built-in base.
        for (int i = 0; i < n; ++i) b.u[static_cast<size_t>(i)].gen.seed(base + static_cast<uint32_t>(i));

        // Turns the chosen ids into the clip's final entry and takes it out of further judging.
        // Empty ids give empty text, which is how a silent clip is reported.
        auto finalize = [&](Utterance & x, const std::vector<int32_t> & all, const std::vector<int32_t> & text_ids) {
            const std::string text =
                text_ids.empty() ? std::string()
                                 : trim_whitespace(m.tok.decode(text_ids.data(), static_cast<int32_t>(text_ids.size())));
            x.entry = BatchResult{};
            if (b.timestamps) x.entry.segments = build_segments(all, m.tok, 0, window_frames, true, b.tb, b.n_vocab).segments;
            else x.entry.segments.push_back({text, 0, 0, 0, 0, 0, 0});
            x.entry.text = text;
            x.entry.kind = b.timestamps ? 2 : 0;
            x.entry.has_result = true;
            x.entry.status = 0;
            x.entry.language = x.language;
            // Features and encoding were timed for the whole batch, so each clip reports an equal
            // share: 80 ms over 4 clips gives 20 ms each. The decode share is filled in after the
            // last try, when the total is known.
            x.entry.mel_us = features_us / std::max(1, n_batched);
            x.entry.encode_us = encoder_us / std::max(1, n_batched);
            x.done = x.finalised = true;
        };
        // Temperature fallback: each round decodes the batch again, accepts the clips that pass
        // and leaves the others for the next temperature. It ends early when no clip is pending.
        for (size_t j = 0; j < temperatures.size(); ++j) {
            bool pending = false;
            for (const Utterance & x : b.u) pending = pending || (x.batched && !x.finalised);
            if (!pending) break;
            const transcribe_status st = b.attempt(temperatures[j], j);
            if (st != TRANSCRIBE_OK) return st;
            for (Utterance & x : b.u) {
                // A clip accepted earlier is still decoded along with the rest, but it is skipped
                // here, so its accepted result stands.
                if (!x.batched || x.finalised) continue;
                std::vector<int32_t> judged = x.attempt.all;
                // The end token is put back for the repetition measure, since choose leaves it out
                // of all.
                if (x.attempt.ended) judged.push_back(b.eot);
                const float ratio = token_compression_ratio(judged, b.n_vocab);
                const float mean = x.attempt.count < 1
                                       ? -std::numeric_limits<float>::infinity()
                                       : static_cast<float>(x.attempt.sum / static_cast<double>(x.attempt.count));
                // Kept whatever the verdict, so a clip that fails at every temperature ends up
                // with its last try, not its best one.
                x.kept_all = x.attempt.all;
                x.kept_text = x.attempt.text;
                // Silence needs both signs, and is tested before the quality gate. With thresholds
                // 0.6 and -1.0, a no-speech value of 0.8 and a mean of -1.3 give an empty result,
                // while a mean of -0.4 goes on to the repetition test.
                if (x.no_speech > ext.no_speech_threshold && mean < ext.logprob_threshold) finalize(x, {}, {});
                else if (ratio <= ext.compression_ratio_threshold && mean >= ext.logprob_threshold)
                    finalize(x, x.kept_all, x.kept_text);
            }
        }
        for (Utterance & x : b.u)
            if (x.batched && !x.finalised) finalize(x, x.kept_all, x.kept_text);
        const int64_t decode_us = ggml_time_us() - t_decode;
        for (Utterance & x : b.u)
            if (x.batched) x.entry.decode_us = decode_us / std::max(1, n_batched);

        // Serial clips wait until batched decoding is over, because run works on the same session
        // that holds the batch's graph and cache.
        for (Utterance & x : b.u) {
            if (!x.serial || x.done) continue;
            if (check_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
            clear_session_result(&s);
            // Recovers the clip's position in the input from its address in the vector, which is
            // not resized after the start of the call.
            const auto i = static_cast<int32_t>(&x - b.u.data());
            transcribe_whisper_run_ext one;
            const transcribe_status st = run(&s, samples[i], counts[i], batch_utterance_params(params, one, i));
            if (st == TRANSCRIBE_OK) snapshot_batch_result(&s, x.entry, 0);
            else {
                x.entry = BatchResult{};
                // A failed single run is recorded in this clip's entry and the loop carries on.
                x.entry.status = st;
            }
            x.done = true;
        }
        if (env_flag("TRANSCRIBE_PERF_DEBUG")) {
            int n_serial = 0;
            for (const Utterance & x : b.u) n_serial += x.serial ? 1 : 0;
            engine_log(LOG_DEBUG,
                       "whisper run_batch: n=%d batched=%d serial=%d tiers=%d want_ts=%d T_enc_max=%d kv_window=%d "
                       "(cap %d) prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
                       n, n_batched, n_serial, static_cast<int>(temperatures.size()), b.timestamps ? 1 : 0, b.T_max,
                       b.K, b.C, b.v, features_us / 1000.0, encoder_us / 1000.0, n_batched, decode_us / 1000.0);
        }
    } else {
        // Taken when no clip is left for the batch, for example when all are longer than a window.
        // Invalid clips are already done and keep their error status.
        for (int i = 0; i < n; ++i) {
            Utterance & x = b.u[static_cast<size_t>(i)];
            if (x.done) continue;
            clear_session_result(&s);
            const transcribe_status st = run(&s, samples[i], counts[i], params);
            if (st == TRANSCRIBE_OK) snapshot_batch_result(&s, x.entry, 0);
            else {
                x.entry = BatchResult{};
                x.entry.status = st;
            }
            x.done = true;
        }
    }
    // Entries are appended in input order and not before this point, so an abort or a failed stage
    // on the batched path returns without adding partial results.
    for (Utterance & x : b.u) s.batch_results.push_back(std::move(x.entry));
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::whisper
