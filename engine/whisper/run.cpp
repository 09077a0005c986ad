// Whisper sessions and single-utterance decoding: features, 30-second windows, the encoder
// pass, language detection, prompts with conditioning on earlier windows, token-by-token
// decoding under the token rules with temperature fallback, segments and the finalised result.
// Also the batch entry, which decodes the utterances one after another.
#include "whisper.hpp"

#include "blocks/family_kit.hpp"
#include "blocks/encdec_batch.hpp"
#include "debug.hpp"
#include "threads.hpp"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace transcribe::whisper {
namespace {

constexpr uint64_t kMiB = 1024ull * 1024ull;
// Finite, unlike the -INFINITY that prebuild_step writes: that mask is in half precision, whose
// largest magnitude is 65504, so -1e9 would not fit there.
constexpr float kMaskOff = -1e9f;

// Adds time to its counter when stop is called, not when it goes out of scope, so a stage left by
// an early error return is not recorded. stop also restarts the clock. The count is raised for the
// compute stages, whose counts perf_report uses as the number of passes.
struct StageTimer {
    PerfCounter & counter;
    int64_t start = ggml_time_us();
    explicit StageTimer(PerfCounter & c) : counter(c) {}
    void stop(bool count = false) {
        counter.total_us += static_cast<uint64_t>(ggml_time_us() - start);
        if (count) counter.count += 1;
        start = ggml_time_us();
    }
};

// The thread count is looked at again for every graph: load that arrives in the middle of a
// window would otherwise leave each token step waiting on threads the machine cannot run.
bool compute_graph(WhisperSession & s, ggml_cgraph * g, int * out_status = nullptr) {
    set_backend_threads(s.sched, s.n_threads);
    const ggml_status st = ggml_backend_sched_graph_compute(s.sched, g);
    if (out_status != nullptr) *out_status = static_cast<int>(st);
    return st == GGML_STATUS_SUCCESS;
}

// The tensor must already have memory, so this belongs after the scheduler has allocated the
// graph. The data is copied before the call returns, which lets callers pass a temporary such as
// {x}.
void set_i32(ggml_tensor * t, const std::vector<int32_t> & v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(int32_t));
}

void set_f32(ggml_tensor * t, const std::vector<float> & v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

// Rows of width ne0: 0 below limit(r), kMaskOff from there.
void upload_rows(ggml_tensor * mask, int rows, const std::function<int(int)> & limit) {
    // A graph built without this mask hands in null and needs no upload.
    if (mask == nullptr) return;
    const int64_t width = mask->ne[0];
    // Everything starts masked and each row then opens its first columns. With a width of 8 and a
    // causal limit of r + 1, row 2 has columns 0 to 2 at zero and 3 to 7 off; columns beyond the
    // real length therefore stay masked.
    std::vector<float> v(static_cast<size_t>(width * rows), kMaskOff);
    for (int r = 0; r < rows; ++r)
        for (int64_t c = 0; c < std::min<int64_t>(width, limit(r)); ++c) v[static_cast<size_t>(r * width + c)] = 0.0f;
    set_f32(mask, v);
}

// Fetches one row of logits without copying the whole tensor, which for a long prompt would be L
// rows of n_vocab floats. The rows must lie next to each other as 32-bit floats.
void read_row(ggml_tensor * logits, int row, int32_t n_vocab, std::vector<float> & out) {
    out.resize(static_cast<size_t>(n_vocab));
    ggml_backend_tensor_get(logits, out.data(), static_cast<size_t>(row) * n_vocab * sizeof(float),
                            static_cast<size_t>(n_vocab) * sizeof(float));
}

// What one call of run accumulates from window to window. It is made afresh for each run, so
// nothing in it carries over to the next one on the same session.
struct RunState {
    std::vector<int32_t> prompt_tokens;
    // Token groups of the windows decoded so far, oldest first; window_prompt takes its
    // conditioning from the end of this list.
    std::vector<std::vector<int32_t>> prev_groups;
    // Text tokens of the finished windows. An attempt's tokens arrive here after decode_window has
    // settled on it, so rejected attempts leave no trace.
    std::vector<int32_t> text_tokens;
    // Seeded once in read_settings and shared by the windows and their attempts, so the number of
    // draws in one attempt shifts what later ones sample.
    std::mt19937 gen;
    // Set after the first window is encoded. While it is -1, finalize_result reports a decode time
    // of 0.
    int64_t decode_start = -1;
    bool timestamps = false;
    std::vector<float> row;  // the logits of the last step
};

void finalize_result(WhisperSession & s, const WhisperModel & m, const RunState & rs);

}  // namespace

// The numbers index s.perf: 0 to 3 encoder, 4 to 6 cross pass, 7 to 11 prompt, 12 to 16 step, 17
// to 20 and 21 to 24 the CPU parts of prompt and step. They must follow the order of the PERF_
// constants, so a stage inserted among those means renumbering here. The CPU parts are already
// inside slots 11 and 16 and so are left out of the totals.
void perf_report(const WhisperSession & s) {
    auto ms = [&](int i) { return static_cast<double>(s.perf[static_cast<size_t>(i)].total_us) / 1000.0; };
    // Divides the time of slot i by the count of slot n, since the other stages keep no count:
    // 16000 us of CPU work over 100 computed steps is 160 us. A run without steps gives 0 instead
    // of dividing by zero.
    auto avg = [&](int i, int n) {
        const int c = s.perf[static_cast<size_t>(n)].count;
        return c > 0 ? static_cast<double>(s.perf[static_cast<size_t>(i)].total_us) / c : 0.0;
    };
    engine_log(LOG_DEBUG, "[whisper-perf] chunks=%d  encs=%d  crosses=%d  prompts=%d  steps=%d", s.perf_chunks,
               s.perf[PERF_ENC_COMPUTE].count, s.perf[PERF_CROSS_COMPUTE].count, s.perf[PERF_PROMPT_COMPUTE].count,
               s.perf[PERF_STEP_COMPUTE].count);
    engine_log(LOG_DEBUG, "[whisper-perf] enc    total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f",
               ms(0) + ms(1) + ms(2) + ms(3), ms(0), ms(1), ms(2), ms(3));
    engine_log(LOG_DEBUG, "[whisper-perf] cross  total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f",
               ms(4) + ms(5) + ms(6), ms(4), ms(5), ms(6));
    engine_log(LOG_DEBUG,
               "[whisper-perf] prompt total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
               ms(7) + ms(8) + ms(9) + ms(10) + ms(11), ms(7), ms(8), ms(9), ms(10), ms(11));
    engine_log(LOG_DEBUG,
               "[whisper-perf] step   total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
               ms(12) + ms(13) + ms(14) + ms(15) + ms(16), ms(12), ms(13), ms(14), ms(15), ms(16));
    const int sc = PERF_STEP_COMPUTE;
    engine_log(LOG_DEBUG, "[whisper-perf] step avg us  build=%6.1f  alloc=%6.1f  compute=%6.1f  tget=%6.1f  cpu=%6.1f",
               avg(12, sc), avg(13, sc), avg(14, sc), avg(15, sc), avg(16, sc));
    const auto v = env_value("TRANSCRIBE_PERF_DEBUG");
    if (v && (v->find("cpu") != std::string::npos || v->find("all") != std::string::npos)) {
        engine_log(LOG_DEBUG, "[whisper-perf] prompt cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
                   ms(17), ms(18), ms(19), ms(20));
        engine_log(LOG_DEBUG, "[whisper-perf] step   cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
                   ms(21), ms(22), ms(23), ms(24));
        engine_log(LOG_DEBUG, "[whisper-perf] step avg us  suppress=%6.1f  ts=%6.1f  sample=%6.1f  logprob=%6.1f",
                   avg(21, sc), avg(22, sc), avg(23, sc), avg(24, sc));
    }
}

namespace {

// Also reached when a run is aborted, so the session then has a usable result made of the windows
// finished by that time. The tokens of the whole run are decoded together, not window by window,
// which keeps a character whose bytes are split between tokens whole.
void finalize_result(WhisperSession & s, const WhisperModel & m, const RunState & rs) {
    s.decode_us = rs.decode_start >= 0 ? ggml_time_us() - rs.decode_start : 0;
    std::string text = trim_whitespace(
        m.tok.decode(rs.text_tokens.data(), static_cast<int32_t>(rs.text_tokens.size())));
    // Without timestamps the whole text forms one segment with zero times. It has to be copied in
    // here, before the next line moves the string away.
    if (!rs.timestamps) s.segments.push_back({text, 0, 0, 0, 0, 0, 0});
    s.text = std::move(text);
    s.kind = rs.timestamps ? 2 : 0;
    s.has_result = true;
    if (env_flag("TRANSCRIBE_PERF_DEBUG")) perf_report(s);
}

// One attempt's choice of a token from a banned and ruled logit row.
int32_t choose(std::vector<float> & row, float t, RunState & rs, WhisperSession & s, double & sum, int first_stage) {
    const int32_t n = static_cast<int32_t>(row.size());
    int32_t x;
    float lp = 0.0f;
    StageTimer sample(s.perf[static_cast<size_t>(first_stage + 2)]);
    if (t <= 0.0f) {
        x = pick_greedy(row.data(), n, &lp);
        sample.stop();
    } else {
        x = sample_token(row.data(), n, t, rs.gen, &s.sample_scratch);
        sample.stop();
        StageTimer logprob(s.perf[static_cast<size_t>(first_stage + 3)]);
        lp = token_logprob(row.data(), n, x, t);
        logprob.stop();
    }
    sum += static_cast<double>(lp);
    return x;
}

}  // namespace

// Reads the request's own prompt, where token ids win over text if both are given. With log false
// the same checks run silently. After an error out may already hold ids, so use it only when the
// status is TRANSCRIBE_OK. Neither kind of prompt given is no error and leaves out empty.
transcribe_status collect_prompt_tokens(const WhisperModel & m, const transcribe_whisper_run_ext & ext, int32_t sot_prev,
                                        int32_t eot, size_t cap, bool log, std::vector<int32_t> & out) {
    out.clear();
    const bool has_prompt_tokens = ext.prompt_tokens != nullptr && ext.n_prompt_tokens > 0;
    const bool has_prompt_text = ext.initial_prompt != nullptr && ext.initial_prompt[0] != '\0';
    if (has_prompt_tokens) {
        // window_prompt puts this token in front itself, so accepting it here would place it in
        // the decoder prompt twice.
        if (sot_prev >= 0 && ext.prompt_tokens[0] == sot_prev) {
            if (log)
                engine_log(LOG_ERROR,
                       "whisper run: prompt_tokens must not include <|startofprev|> (id %d) at index 0; the library "
                       "prepends it. See transcribe_whisper_run_ext docs.",
                       sot_prev);
            return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        }
        out.assign(ext.prompt_tokens, ext.prompt_tokens + ext.n_prompt_tokens);
        // An id outside the vocabulary would index past the embedding table.
        for (size_t i = 0; i < out.size(); ++i) {
            if (out[i] < 0 || out[i] >= m.hparams.dec_vocab_size) {
                if (log) engine_log(LOG_ERROR, "whisper run: prompt token %d at index %zu is outside the vocabulary [0, %d)",
                           out[i], i, m.hparams.dec_vocab_size);
                return TRANSCRIBE_ERR_INVALID_ARGUMENT;
            }
        }
    } else if (has_prompt_text) {
        const std::string stripped = trim_whitespace(ext.initial_prompt);
        if (!stripped.empty()) {
            // Surrounding whitespace is dropped and exactly one space put in front, so "Hello" and
            // "  Hello " give the same tokens. A prompt of whitespace alone counts as none.
            const std::string text = " " + stripped;
            size_t p = 0;
            // Looks for special tokens spelled out in the text before it is encoded. The shortest
            // possible marker, "<||>", has four characters, which bounds the loop. A marker whose
            // id is below eot stays in the text as it is, and the scan goes on behind its closing
            // "|>".
            while (p + 4 <= text.size()) {
                if (text.compare(p, 2, "<|") != 0) {
                    ++p;
                    continue;
                }
                const size_t q = text.find("|>", p + 2);
                if (q == std::string::npos) {
                    ++p;
                    continue;
                }
                const std::string cand = text.substr(p, q + 2 - p);
                const int32_t id = m.tok.token_to_id(cand);
                if (id >= eot) {
                    if (log) engine_log(LOG_ERROR, "whisper run: initial_prompt contains disallowed special token \"%s\" (id %d)",
                               cand.c_str(), id);
                    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
                }
                p = q + 2;
            }
            transcribe_status enc_st;
            try {
                enc_st = m.tok.encode(text, out);
            } catch (const std::invalid_argument &) {
                enc_st = TRANSCRIBE_ERR_GGUF_LOAD;
            }
            if (enc_st != TRANSCRIBE_OK) {
                if (log) engine_log(LOG_ERROR, "whisper run: tokenizer.encode failed on initial_prompt");
                return TRANSCRIBE_ERR_GGUF_LOAD;
            }
            // A second check on the encoded ids: whatever way the text was split, no id from eot
            // upwards may get into the prompt.
            for (int32_t id : out) {
                if (id >= eot) {
                    if (log) engine_log(LOG_ERROR, "whisper run: initial_prompt contains disallowed special token id %d", id);
                    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
                }
            }
        }
    }
    // Drops the oldest ids, since the latest text says most about what follows: with cap = 3, {1,
    // 2, 3, 4, 5} becomes {3, 4, 5}.
    if (out.size() > cap) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(cap));
    return TRANSCRIBE_OK;
}

// Runs the decoder on the start token alone and picks the language token with the highest raw
// logit. The caller must have copied the encoder output into s.enc_out_host first, and the
// scheduler must exist, which encode_window sees to. out_index is a place in m.language_token_ids,
// which run uses to look up m.languages; both results stay -1 when no listed id is inside the
// vocabulary.
transcribe_status detect_language(WhisperSession & s, const WhisperModel & m, int t_enc, int32_t & out_token,
                                  int & out_index) {
    const WhisperHParams & h = m.hparams;
    const int32_t n_vocab = h.dec_vocab_size;
    out_token = -1;
    out_index = -1;
    if (!ensure_compute_ctx(s, 16 * kMiB)) return TRANSCRIBE_ERR_GGUF_LOAD;
    WhisperDecoderGraph g = build_decoder_graph(s.compute_ctx, m.weights, h, 1, t_enc, s.flash_dec);
    if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // The scheduler holds one graph's allocation at a time. The reset releases the previous graph,
    // so anything still wanted from that graph's tensors must have been read before.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return compute_stage(GGML_STATUS_ALLOC_FAILED);
    set_i32(g.token_ids, {h.decoder_start_token_id});
    ggml_backend_tensor_set(g.encoder_out, s.enc_out_host.data(), 0,
                            static_cast<size_t>(h.dec_d_model) * t_enc * sizeof(float));
    // The single token attends to itself, so the one-element mask is open.
    if (g.causal_mask != nullptr) set_f32(g.causal_mask, {0.0f});
    if (!compute_graph(s, g.graph)) return compute_stage(GGML_STATUS_FAILED);
    std::vector<float> row;
    read_row(g.logits_raw, 0, n_vocab, row);
    float best = -std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < m.language_token_ids.size(); ++i) {
        const int32_t id = m.language_token_ids[i];
        // The strict comparison lets the earlier language win a tie, and a NaN logit is not
        // chosen.
        if (id >= 0 && id < n_vocab && row[static_cast<size_t>(id)] > best) {
            best = row[static_cast<size_t>(id)];
            out_token = id;
            out_index = static_cast<int>(i);
        }
    }
    return TRANSCRIBE_OK;
}

// Builds, allocates, fills and computes the encoder graph for one window and leaves the result in
// s.enc_out, where cross_pass and the language detection pick it up. The input is always a full
// window of n_frames frames, stored frame by frame; run pads a short one with zeros.
transcribe_status encode_window(WhisperSession & s, const WhisperModel & m, const float * features, int n_mels,
                                int n_frames, bool first_window, int & out_t_enc) {
    StageTimer build(s.perf[PERF_ENC_BUILD]);
    if (!ensure_compute_ctx(s, 8 * kMiB)) {
        engine_log(LOG_ERROR, "whisper run: ensure_compute_ctx (encoder) failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    WhisperEncoderGraph g = build_encoder_graph(s.compute_ctx, m.weights, m.hparams, n_frames, s.flash_enc);
    if (g.graph == nullptr || g.output == nullptr || g.mel_in == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    const int width = static_cast<int>(g.output->ne[0]), frames = static_cast<int>(g.output->ne[1]);
    // Has to come before the view below, which refers to the tensor this call provides.
    if (!enc_out_init(s, m, width, frames)) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_tensor * dst = ggml_view_2d(s.compute_ctx, s.enc_out, width, frames, s.enc_out->nb[1], 0);
    // The copy is made part of the graph, so the encoder output lands in a tensor of the session.
    // The graph's own output loses its memory when the scheduler is reset for the next graph.
    ggml_build_forward_expand(g.graph, ggml_cpy(s.compute_ctx, g.output, dst));
    build.stop();
    StageTimer alloc(s.perf[PERF_ENC_ALLOC]);
    if (!ensure_sched(s, m)) return TRANSCRIBE_ERR_GGUF_LOAD;
    // The automatic count follows the machine's load from window to window.
    set_backend_threads(s.sched, s.n_threads);
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        engine_log(LOG_ERROR, "whisper run: ggml_backend_sched_alloc_graph failed (encoder)");
        return compute_stage(GGML_STATUS_ALLOC_FAILED);
    }
    // Input tensors have no memory until the scheduler has allocated the graph, so the features
    // can go in no earlier than this.
    ggml_backend_tensor_set(g.mel_in, features, 0, static_cast<size_t>(n_frames) * n_mels * sizeof(float));
    alloc.stop();
    StageTimer compute(s.perf[PERF_ENC_COMPUTE]);
    int cst = 0;
    if (!compute_graph(s, g.graph, &cst)) {
        engine_log(LOG_ERROR, "whisper run: encoder graph compute failed (%d)", cst);
        return compute_stage(GGML_STATUS_FAILED);
    }
    compute.stop(true);
    // Must run while this graph is still the allocated one; the next reset of the scheduler would
    // invalidate these tensors.
    if (first_window && dump_enabled()) {
        dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
        dump_tensor("enc.conv1.out", g.conv1_out, "encoder.conv1");
        dump_tensor("enc.conv2.out", g.conv2_out, "encoder.conv2");
        dump_tensor("enc.pos_emb", g.pos_emb, "encoder.pos_emb");
        dump_tensor("enc.embed.out", g.embed_out, "encoder.embed");
        char name[64], stage[64];
        for (size_t l = 0; l < g.block_outs.size(); ++l) {
            std::snprintf(name, sizeof name, "enc.block.%zu.out", l);
            std::snprintf(stage, sizeof stage, "encoder.block%zu.out", l);
            dump_tensor(name, g.block_outs[l], stage);
        }
        dump_tensor("enc.final", g.final_out, "encoder.final");
    }
    out_t_enc = frames;
    s.n_enc_frames = frames;
    return TRANSCRIBE_OK;
}

namespace {

// The run's settings every window reads: the request's and the model's tokens.
struct RunSettings {
    transcribe_whisper_run_ext ext;
    int32_t task_token = -1;
    int32_t eot = -1;
    int32_t n_vocab = 0;
    int32_t n_text_ctx = 0;
    int32_t sot_prev = -1;
    size_t cap = 0;  // prompt tokens kept from earlier windows
    int32_t max_initial_index = 0;
    // Holds at least the starting temperature, so decode_window can take front() without a check.
    std::vector<float> temperatures;
    int32_t no_ts = -1;
    int32_t tb = 0;  // the first timestamp token
    int32_t no_speech_id = -1;
};

// The log-mel features of the whole input into s.features (frame-major), padded to one window
// when it is shorter; their frame count in total_frames.
transcribe_status compute_features(WhisperSession & s, const WhisperModel & m, const float * samples, int32_t n_samples,
                                   int window_frames, bool short_form, int & total_frames) {
    const WhisperHParams & h = m.hparams;
    // Must be the same length that run compares with to set short_form. That comparison guarantees
    // that the samples fit into the padded buffer below.
    const int window_samples = h.n_samples >= 1 ? h.n_samples : 480000;
    const int64_t mel_start = ggml_time_us();
    if (!m.frontend.has_value()) {
        engine_log(LOG_ERROR, "whisper run: model has no MelFrontend (load skipped?)");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    std::vector<float> band_major;
    int32_t got_mels = 0, n_frames = 0;
    transcribe_status st;
    if (short_form) {
        std::vector<float> padded(static_cast<size_t>(window_samples), 0.0f);
        std::copy(samples, samples + n_samples, padded.begin());
        st = m.frontend->compute(padded.data(), padded.size(), band_major, got_mels, n_frames, 0);
    } else {
        st = m.frontend->compute(samples, static_cast<uint64_t>(n_samples), band_major, got_mels, n_frames, 0);
    }
    if (st != TRANSCRIBE_OK) {
        engine_log(LOG_ERROR, "whisper run: MelFrontend::compute failed (%d)", st);
        s.mel_us = ggml_time_us() - mel_start;
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const int n_mels = h.enc_num_mel_bins;
    // The number of mel bands sets the stride of s.features and the size of the encoder input, so
    // a frontend that disagrees with the model is refused before anything is laid out.
    if (got_mels != n_mels) {
        engine_log(LOG_ERROR, "whisper run: mel n_mels %d != expected %d", got_mels, n_mels);
        s.mel_us = ggml_time_us() - mel_start;
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (short_form && n_frames != window_frames) {
        engine_log(LOG_ERROR, "whisper run: short-form mel has %d frames, expected %d", n_frames, window_frames);
        s.mel_us = ggml_time_us() - mel_start;
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Turns the frontend's band-by-band layout into frame-by-frame. With 80 bands, band 5 of frame
    // 2 moves from 5 * n_frames + 2 to 2 * 80 + 5 = 165. Frames are then contiguous, and run can
    // cut out a window with a single copy.
    s.features.assign(static_cast<size_t>(n_frames) * n_mels, 0.0f);
    for (int b = 0; b < n_mels; ++b)
        for (int f = 0; f < n_frames; ++f)
            s.features[static_cast<size_t>(f) * n_mels + b] = band_major[static_cast<size_t>(b) * n_frames + f];
    total_frames = n_frames;
    s.mel_us = ggml_time_us() - mel_start;
    return total_frames < 1 ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
}

// The timestamps, task and language of the request: the task token and, where the request names
// a language, its token (-1 otherwise, detected from the first window).
transcribe_status read_task(const WhisperModel & m, const transcribe_run_params & params, RunState & rs,
                            int32_t & task_token, int32_t & language_token) {
    const WhisperHParams & h = m.hparams;
    if (params.timestamps == 3) return TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS;
    rs.timestamps = params.timestamps == 1 || params.timestamps == 2;
    const bool has_language = params.language != nullptr && params.language[0] != '\0';
    // A model without language detection takes English transcription and nothing else. Both tokens
    // keep their -1 here, and window_prompt leaves them out of the prompt for such a model.
    if (!m.lang_detect) {
        if (params.task == 1) {
            engine_log(LOG_ERROR, "whisper run: this model does not support translate (non-multilingual variant)");
            return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        }
        if (has_language && std::strcmp(params.language, "en") != 0) {
            engine_log(LOG_ERROR, "whisper run: language '%s' is not supported by this non-multilingual model (only 'en')",
                       params.language);
            return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        }
        return TRANSCRIBE_OK;
    }
    task_token = params.task == 1 ? h.translate_token_id : h.transcribe_token_id;
    if (task_token < 0) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (has_language) {
        for (size_t i = 0; i < m.languages.size(); ++i) {
            if (m.languages[i] == params.language) {
                // languages and language_token_ids are parallel lists. A name without an id at the
                // same place gives -1 and ends in the same error as an unknown name, so a named
                // language never falls back to detection.
                language_token = i < m.language_token_ids.size() ? m.language_token_ids[i] : -1;
                break;
            }
        }
        if (language_token < 0) {
            engine_log(LOG_ERROR,
                       "whisper run: language '%s' not in model's language table — cannot build decoder prompt",
                       params.language);
            return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        }
    }
    return TRANSCRIBE_OK;
}

// The extension block (defaults where there is none), the seed, the prompt tokens and the
// constants of the token rules.
transcribe_status read_settings(const WhisperModel & m, const transcribe_run_params & params, RunState & rs,
                                RunSettings & rc) {
    const WhisperHParams & h = m.hparams;
    const transcribe_status st = check_struct_size(params.ext, TRANSCRIBE_TAG_WHRN, 80);
    if (st != TRANSCRIBE_OK) return st;
    transcribe_whisper_run_ext & ext = rc.ext;
    transcribe_whisper_run_ext_init(&ext);
    // Defaults are in place first, so a request without an extension block runs on them. With a
    // block, the whole structure is overwritten.
    if (params.ext != nullptr) std::memcpy(&ext, params.ext, sizeof ext);
    // A seed of 0 asks for a fresh one from the system, so such runs may differ wherever a
    // temperature above 0 is used.
    const uint32_t seed = ext.seed != 0 ? ext.seed : std::random_device{}();
    rs.gen.seed(seed);
    if (ext.prompt_condition == TRANSCRIBE_PROMPT_ALL_SEGMENTS && !ext.condition_on_prev_tokens) {
        engine_log(LOG_ERROR,
                   "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)");
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    rc.eot = m.tok.eos_id >= 0 ? m.tok.eos_id : 50257;
    rc.n_vocab = h.dec_vocab_size;
    rc.n_text_ctx = h.dec_max_target_positions;
    rc.sot_prev = h.prev_sot_token_id >= 0 ? h.prev_sot_token_id : m.tok.token_to_id("<|startofprev|>");
    const bool has_prompt_tokens = ext.prompt_tokens != nullptr && ext.n_prompt_tokens > 0;
    const bool has_prompt_text = ext.initial_prompt != nullptr && ext.initial_prompt[0] != '\0';
    // Each of these needs <|startofprev|> in front of the earlier tokens. Refusing here means the
    // request fails with a message, where window_prompt would quietly leave the context out.
    if (rc.sot_prev < 0 && (has_prompt_tokens || has_prompt_text || ext.condition_on_prev_tokens)) {
        engine_log(LOG_ERROR,
                   "whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens unavailable");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Half the decoder context less one by default: a context of 448 gives 223, which leaves the
    // other half for the start tokens and the new text.
    rc.cap = static_cast<size_t>(ext.max_prompt_tokens >= 1 ? ext.max_prompt_tokens : rc.n_text_ctx / 2 - 1);
    if (const transcribe_status pst = collect_prompt_tokens(m, ext, rc.sot_prev, rc.eot, rc.cap, true, rs.prompt_tokens);
        pst != TRANSCRIBE_OK)
        return pst;
    // In this mode the request's prompt is treated as the output of an earlier window. It
    // conditions the first window and is pushed out of the cap as real output builds up. With
    // ALL_SEGMENTS, window_prompt puts it in front each time instead.
    if (ext.prompt_condition == TRANSCRIBE_PROMPT_FIRST_SEGMENT && !rs.prompt_tokens.empty())
        rs.prev_groups.push_back(rs.prompt_tokens);
    rc.max_initial_index = max_initial_index_for(ext.max_initial_timestamp);
    rc.temperatures = temperature_schedule(ext.temperature, ext.temperature_increment);
    rc.no_ts = h.no_timestamps_token_id;
    // Relies on the three ids being neighbours: with no_ts at 50363, timestamps begin at 50364 and
    // the no-speech token is 50362.
    rc.tb = rc.no_ts + 1;
    rc.no_speech_id = rc.no_ts - 1;
    return TRANSCRIBE_OK;
}

// The decoder prompt of a window: the earlier windows' tokens (or the request's prompt) behind
// <|startofprev|>, then the start, language, task and no-timestamps tokens; sot_index is the
// start token's place.
std::vector<int32_t> window_prompt(const WhisperModel & m, const RunState & rs, const RunSettings & rc, bool condition,
                                   bool first_window, int32_t language_token, int & sot_index) {
    std::vector<int32_t> prompt;
    if (condition && !rs.prev_groups.empty() && rc.sot_prev >= 0) {
        prompt.push_back(rc.sot_prev);
        if (rc.ext.prompt_condition == TRANSCRIBE_PROMPT_ALL_SEGMENTS)
            prompt.insert(prompt.end(), rs.prompt_tokens.begin(), rs.prompt_tokens.end());
        std::vector<int32_t> gathered;
        for (const auto & grp : rs.prev_groups) {
            size_t take = grp.size();
            // A group that ends in two timestamps carries the opening one of the following
            // segment. It is dropped, because the next group begins with its own: {T5, b, T9, T9}
            // contributes {T5, b, T9}.
            if (grp.size() > 2 && is_timestamp_token(grp[grp.size() - 2], rc.tb, rc.n_vocab)) take -= 1;
            gathered.insert(gathered.end(), grp.begin(), grp.begin() + static_cast<std::ptrdiff_t>(take));
        }
        // Keeps the newest tokens. The cap covers the gathered ones alone; a request prompt
        // inserted above comes on top, and run checks the total length against the context.
        const size_t keep = std::min(rc.cap, gathered.size());
        prompt.insert(prompt.end(), gathered.end() - static_cast<std::ptrdiff_t>(keep), gathered.end());
    } else if (!rs.prompt_tokens.empty() && rc.sot_prev >= 0 &&
               (first_window || rc.ext.prompt_condition == TRANSCRIBE_PROMPT_ALL_SEGMENTS)) {
        prompt.push_back(rc.sot_prev);
        prompt.insert(prompt.end(), rs.prompt_tokens.begin(), rs.prompt_tokens.end());
    }
    // Taken before the start token is appended, so it is that token's index. prompt_pass reads the
    // no-speech probability from this row.
    sot_index = static_cast<int>(prompt.size());
    prompt.push_back(m.hparams.decoder_start_token_id);
    if (m.lang_detect) {
        prompt.push_back(language_token);
        prompt.push_back(rc.task_token);
    }
    if (!rs.timestamps) prompt.push_back(rc.no_ts);
    return prompt;
}

// The session's KV cache for the window's t_enc encoder frames (made anew where its shape
// differs) and its cross keys and values from the encoder output.
transcribe_status cross_pass(WhisperSession & s, const WhisperModel & m, const RunSettings & rc, int t_enc) {
    const WhisperHParams & h = m.hparams;
    WhisperKVCache & kv = s.kv_cache;
    // The cache is kept between windows and between runs as long as its shape fits. A changed
    // number of encoder frames or a different context length makes it useless for the graphs built
    // on it.
    if (kv.ctx == nullptr || kv.n_batch != 1 || kv.n_ctx != rc.n_text_ctx || kv.t_enc != t_enc) {
        kv_cache_free(kv);
        if (!kv_cache_init(kv, m.backend_set.primary, rc.n_text_ctx, t_enc, h.dec_d_model, h.dec_n_layers,
                           cache_type_for(m, s.kv_type))) {
            engine_log(LOG_ERROR, "whisper run: KV cache init failed");
            return TRANSCRIBE_ERR_BACKEND;
        }
    }
    StageTimer build(s.perf[PERF_CROSS_BUILD]);
    if (!ensure_compute_ctx(s, 8 * kMiB)) {
        engine_log(LOG_ERROR, "whisper run: ggml_init for cross_kv failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    WhisperDecoderGraph g = build_cross_kv_graph(s.compute_ctx, m.weights, h, kv, s.enc_out, t_enc);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    build.stop();
    StageTimer alloc(s.perf[PERF_CROSS_ALLOC]);
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        engine_log(LOG_ERROR, "whisper run: alloc_graph failed (cross_kv)");
        return compute_stage(GGML_STATUS_ALLOC_FAILED);
    }
    alloc.stop();
    StageTimer compute(s.perf[PERF_CROSS_COMPUTE]);
    int cst = 0;
    if (!compute_graph(s, g.graph, &cst)) {
        engine_log(LOG_ERROR, "whisper run: cross_kv compute failed (%d)", cst);
        return compute_stage(GGML_STATUS_FAILED);
    }
    compute.stop(true);
    // Set after the computation has succeeded, so a failed pass does not mark the cross keys and
    // values as usable.
    kv.cross_ready = true;
    return TRANSCRIBE_OK;
}

// A window's decoding set-up: its prompt and encoder frames, and the step graph's shape.
struct WindowPlan {
    std::vector<int32_t> prompt;
    int L = 0;  // prompt length
    int sot_index = 0;
    int t_enc = 0;
    bool prebuilt = false;  // one step graph for all steps (GPU-class backends)
    // Number of key slots the prebuilt step graph attends over; it also sizes that graph's mask.
    // Graphs built per step do not use it.
    int max_n_kv = 0;
    int pad = 1;
};

// What one temperature's attempt decoded.
struct Attempt {
    std::vector<int32_t> tokens, text;
    bool eot_reached = false;
    double sum = 0.0;  // of the chosen tokens' log-probabilities
    // Starts at 1 for the token chosen from the prompt pass, and each step adds one for its
    // choice. Since the end of text is chosen too but not stored, count can be one more than the
    // number of tokens, and it matches the terms in sum.
    int count = 1;
};

// Reads tensors of the prompt graph, so it has to be called between that graph's computation and
// the next reset of the scheduler.
void dump_prompt_pass(const WhisperDecoderGraph & pg) {
    dump_tensor("dec.token_emb", pg.token_emb, "decoder.embedding");
    dump_tensor("dec.pos_emb", pg.pos_emb, "decoder.position_embedding");
    dump_tensor("dec.embed_sum", pg.embed_sum, "decoder.embed_sum");
    char name[64], stage[64];
    for (size_t l = 0; l < pg.block_outs.size(); ++l) {
        std::snprintf(name, sizeof name, "dec.block.%zu.out", l);
        std::snprintf(stage, sizeof stage, "decoder.block%zu.out", l);
        dump_tensor(name, pg.block_outs[l], stage);
    }
    dump_tensor("dec.out_before_head", pg.out_before_head, "decoder.output_before_head");
    dump_tensor("dec.logits_raw", pg.logits_raw, "decoder.logits_raw");
    dump_tensor("dec.logits", pg.logits, "decoder.logits");
}

// The prompt pass of an attempt: the cache filled from the prompt, its last row's logits in row
// (and, for the first attempt, the no-speech probability after the start token).
transcribe_status prompt_pass(WhisperSession & s, const WhisperModel & m, const RunSettings & rc, const WindowPlan & p,
                              bool first_attempt, bool dumps, std::vector<float> & row, float & no_speech_prob) {
    const WhisperHParams & h = m.hparams;
    WhisperKVCache & kv = s.kv_cache;
    const int L = p.L;
    StageTimer pbuild(s.perf[PERF_PROMPT_BUILD]);
    if (!ensure_compute_ctx(s, 16 * kMiB)) return TRANSCRIBE_ERR_GGUF_LOAD;
    WhisperDecoderGraph pg =
        build_decoder_graph_kv(s.compute_ctx, m.weights, h, kv, L, 0, p.t_enc, p.pad, false, s.flash_dec);
    if (pg.graph == nullptr || pg.output == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    pbuild.stop();
    StageTimer palloc(s.perf[PERF_PROMPT_ALLOC]);
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, pg.graph)) {
        engine_log(LOG_ERROR, "whisper run: alloc_graph failed (prompt)");
        return compute_stage(GGML_STATUS_ALLOC_FAILED);
    }
    set_i32(pg.token_ids, p.prompt);
    std::vector<int32_t> pos(static_cast<size_t>(L));
    for (int i = 0; i < L; ++i) pos[static_cast<size_t>(i)] = i;
    set_i32(ggml_graph_get_tensor(pg.graph, "dec.pos_ids"), pos);
    // Causal: row r sees itself and the r tokens before it. Any columns beyond L stay masked.
    upload_rows(pg.causal_mask, L, [&](int r) { return std::min(L, r + 1); });
    upload_rows(pg.cross_mask, L, [&](int) { return p.t_enc; });
    palloc.stop();
    StageTimer pcompute(s.perf[PERF_PROMPT_COMPUTE]);
    if (!compute_graph(s, pg.graph)) return compute_stage(GGML_STATUS_FAILED);
    pcompute.stop(true);
    // The next token goes into slot L, directly behind the prompt in slots 0 to L - 1.
    kv.n_past = kv.head = L;
    if (dumps && dump_enabled()) dump_prompt_pass(pg);
    // The prompt is the same for each temperature, so the probability is worked out in the first
    // attempt and decode_window keeps it for the others. It uses the unbanned logits after the
    // start token. This has to precede the read below, because both share row and the last prompt
    // row must be the one left in it.
    if (first_attempt && rc.no_speech_id >= 0 && rc.no_speech_id < rc.n_vocab) {
        StageTimer tget(s.perf[PERF_PROMPT_TGET]);
        read_row(pg.logits_raw, p.sot_index, rc.n_vocab, row);
        tget.stop();
        no_speech_prob = no_speech_probability(row.data(), rc.n_vocab, rc.no_speech_id);
    }
    StageTimer tget(s.perf[PERF_PROMPT_TGET]);
    read_row(pg.logits_raw, L - 1, rc.n_vocab, row);
    tget.stop();
    return TRANSCRIBE_OK;
}

// The step graph made once for all steps of an attempt, with its mask over the prompt.
transcribe_status prebuild_step(WhisperSession & s, const WhisperModel & m, const WindowPlan & p, WhisperStepGraph & sg,
                                std::vector<ggml_fp16_t> & step_mask) {
    if (!ensure_compute_ctx(s, 8 * kMiB)) return TRANSCRIBE_ERR_GGUF_LOAD;
    sg = build_step_graph(s.compute_ctx, m.weights, m.hparams, s.kv_cache, p.max_n_kv, p.t_enc, s.flash_dec);
    if (sg.graph == nullptr) {
        engine_log(LOG_ERROR, "whisper run: build_step_graph failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, sg.graph)) {
        engine_log(LOG_ERROR, "whisper run: sched_alloc_graph failed (step)");
        return compute_stage(GGML_STATUS_ALLOC_FAILED);
    }
    // Slots not yet written are shut and those of the prompt are open. With L = 4 and 256 slots, 0
    // to 3 are zero and 4 to 255 are -inf; decode_step opens one more each time.
    step_mask.assign(static_cast<size_t>(p.max_n_kv), ggml_fp32_to_fp16(-INFINITY));
    for (int i = 0; i < p.L && i < p.max_n_kv; ++i) step_mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
    // The visible encoder frames do not change within a window, so one upload serves all steps.
    upload_rows(sg.cross_mask, 1, [&](int) { return p.t_enc; });
    return TRANSCRIBE_OK;
}

// One decoder step for token x at n_past: through the prebuilt graph, or a graph of its own;
// the logits' graph tensor in logits.
transcribe_status decode_step(WhisperSession & s, const WhisperModel & m, const WindowPlan & p, WhisperStepGraph & sg,
                              std::vector<ggml_fp16_t> & step_mask, int32_t x, int n_past, ggml_tensor *& logits) {
    if (p.prebuilt) {
        StageTimer alloc(s.perf[PERF_STEP_ALLOC]);
        set_i32(sg.token_id, {x});
        set_i32(sg.pos_id, {n_past});
        const int64_t idx = n_past;
        ggml_backend_tensor_set(sg.kv_idx, &idx, 0, sizeof idx);
        // Opens the slot this token is written to, so that it can attend to itself. The mask
        // builds up over the steps, so they must come in order, and n_past must be below max_n_kv;
        // decode_attempt checks that before the call.
        step_mask[static_cast<size_t>(n_past)] = ggml_fp32_to_fp16(0.0f);
        ggml_backend_tensor_set(sg.mask, step_mask.data(), 0, step_mask.size() * sizeof(ggml_fp16_t));
        alloc.stop();
        StageTimer compute(s.perf[PERF_STEP_COMPUTE]);
        if (!compute_graph(s, sg.graph)) return compute_stage(GGML_STATUS_FAILED);
        compute.stop(true);
        logits = sg.logits_raw;
        return TRANSCRIBE_OK;
    }
    // The other way builds a graph for each step, sized to the keys present. It costs a build and
    // an allocation per token but does not need a fixed number of slots.
    StageTimer build(s.perf[PERF_STEP_BUILD]);
    if (!ensure_compute_ctx(s, 4 * kMiB)) return TRANSCRIBE_ERR_GGUF_LOAD;
    WhisperDecoderGraph g = build_decoder_graph_kv(s.compute_ctx, m.weights, m.hparams, s.kv_cache, 1, n_past, p.t_enc,
                                                   p.pad, true, s.flash_dec);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    build.stop();
    StageTimer alloc(s.perf[PERF_STEP_ALLOC]);
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return compute_stage(GGML_STATUS_ALLOC_FAILED);
    set_i32(g.token_ids, {x});
    set_i32(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), {n_past});
    // The tokens already in the cache plus the one being decoded: at n_past = 4, five slots are
    // visible.
    upload_rows(g.causal_mask, 1, [&](int) { return n_past + 1; });
    upload_rows(g.cross_mask, 1, [&](int) { return p.t_enc; });
    alloc.stop();
    StageTimer compute(s.perf[PERF_STEP_COMPUTE]);
    if (!compute_graph(s, g.graph)) return compute_stage(GGML_STATUS_FAILED);
    compute.stop(true);
    logits = g.logits_raw;
    return TRANSCRIBE_OK;
}

// One attempt at a window at temperature t: the prompt pass, then token steps under the token
// rules until the end of text, the context, the step graph's keys or 256 steps. An abort
// finalises the result decoded so far.
transcribe_status decode_attempt(WhisperSession & s, const WhisperModel & m, RunState & rs, const RunSettings & rc,
                                 const WindowPlan & p, float t, bool first_attempt, bool dumps, float & no_speech_prob,
                                 Attempt & a) {
    const WhisperHParams & h = m.hparams;
    WhisperKVCache & kv = s.kv_cache;
    const int L = p.L;
    const int32_t n_vocab = rc.n_vocab;
    std::vector<float> & row = rs.row;
    // Rewinds the cache so that a retry writes over the slots of the attempt before it. The cross
    // keys and values are not affected.
    kv.n_past = kv.head = 0;
    a = Attempt{};
    if (const transcribe_status st = prompt_pass(s, m, rc, p, first_attempt, dumps, row, no_speech_prob);
        st != TRANSCRIBE_OK)
        return st;
    StageTimer pcpu(s.perf[PERF_PROMPT_CPU]);
    {
        StageTimer sup(s.perf[PERF_PCPU_SUPPRESS]);
        ban_tokens(row.data(), n_vocab, h.suppress_tokens);
        // These extra bans apply to the first token alone; the loop below uses suppress_tokens
        // without them.
        ban_tokens(row.data(), n_vocab, h.begin_suppress_tokens);
        sup.stop();
        StageTimer tsr(s.perf[PERF_PCPU_TS]);
        apply_timestamp_rules(row.data(), {}, rs.timestamps, rc.no_ts, rc.tb, n_vocab, rc.eot, rc.max_initial_index);
        tsr.stop();
    }
    int32_t x = choose(row, t, rs, s, a.sum, PERF_PCPU_SUPPRESS);
    pcpu.stop();

    WhisperStepGraph sg;
    std::vector<ggml_fp16_t> step_mask;
    // Comes after the first choice, because setting up this graph releases the prompt graph whose
    // logits that choice was made from.
    if (p.prebuilt)
        if (const transcribe_status st = prebuild_step(s, m, p, sg, step_mask); st != TRANSCRIBE_OK) return st;

    // An immediate end of text gives an attempt without tokens but with one log-probability in
    // sum, so its mean is still defined.
    if (x == rc.eot) {
        a.eot_reached = true;
        return TRANSCRIBE_OK;
    }
    // At the top of each round x is a token chosen but not yet stored or decoded. The round stores
    // it, runs it through the decoder and chooses its successor.
    for (int step = 0;; ++step) {
        if (check_abort(&s)) {
            // The tokens of the unfinished attempt are not in rs yet, so the result holds the
            // windows completed before this one.
            finalize_result(s, m, rs);
            return TRANSCRIBE_ERR_ABORTED;
        }
        a.tokens.push_back(x);
        if (is_text_token(x, rc.tb, n_vocab)) a.text.push_back(x);
        // The token is stored before the limits are tested, so the last one is kept even when
        // there is no room to decode it. With L = 200 and a context of 448, step 247 fills the
        // final slot and step 248 stops here.
        if (L + step + 1 > rc.n_text_ctx) break;
        if (p.prebuilt && L + step + 1 > p.max_n_kv) {
            engine_log(LOG_INFO, "whisper run: hit max_n_kv=%d at n_past=%d", p.max_n_kv, L + step);
            break;
        }
        const int n_past = L + step;
        ggml_tensor * logits = nullptr;
        if (const transcribe_status st = decode_step(s, m, p, sg, step_mask, x, n_past, logits); st != TRANSCRIBE_OK)
            return st;
        kv.n_past = kv.head = n_past + 1;
        StageTimer tget(s.perf[PERF_STEP_TGET]);
        read_row(logits, 0, n_vocab, row);
        tget.stop();
        // Step 19 is the twentieth one. The dump is taken before the bans, so it shows the logits
        // as the decoder gave them.
        if (dumps && step == 19 && dump_enabled()) {
            const int64_t shape[1] = {n_vocab};
            dump_host_f32("dec.logits_raw.gen20", row.data(), n_vocab, shape, 1, "decoder.logits_raw.gen20");
        }
        StageTimer cpu(s.perf[PERF_STEP_CPU]);
        StageTimer sup(s.perf[PERF_SCPU_SUPPRESS]);
        ban_tokens(row.data(), n_vocab, h.suppress_tokens);
        sup.stop();
        StageTimer tsr(s.perf[PERF_SCPU_TS]);
        // a.tokens already includes x, so the pairing rules see the token whose successor is being
        // chosen.
        apply_timestamp_rules(row.data(), a.tokens, rs.timestamps, rc.no_ts, rc.tb, n_vocab, rc.eot,
                              rc.max_initial_index);
        tsr.stop();
        const int32_t next = choose(row, t, rs, s, a.sum, PERF_SCPU_SUPPRESS);
        cpu.stop();
        a.count += 1;
        // After 256 steps the newest choice is dropped: tokens holds 256 entries, while sum and
        // count include the 257th choice.
        if (step + 1 >= 256) break;
        if (next == rc.eot) {
            a.eot_reached = true;
            break;
        }
        x = next;
    }
    return TRANSCRIBE_OK;
}

// A window's decoding: attempts at rising temperatures until one passes the compression and
// log-probability thresholds (or the window counts as no speech, skipped); the tokens of the
// attempt kept, and the temperature it took.
transcribe_status decode_window(WhisperSession & s, const WhisperModel & m, RunState & rs, const RunSettings & rc,
                                const WindowPlan & p, bool first_window, Attempt & kept, bool & skipped, float & t_used) {
    const transcribe_whisper_run_ext & ext = rc.ext;
    float no_speech_prob = 0.0f;
    skipped = false;
    t_used = rc.temperatures.front();
    for (size_t j = 0; j < rc.temperatures.size(); ++j) {
        const float t = rc.temperatures[j];
        t_used = t;
        const transcribe_status st =
            decode_attempt(s, m, rs, rc, p, t, j == 0, first_window && j == 0, no_speech_prob, kept);
        if (st != TRANSCRIBE_OK) return st;
        std::vector<int32_t> judged = kept.tokens;
        // The end of text counts towards the ratio although it is not among the stored tokens, so
        // an attempt that ended by itself is measured with it.
        if (kept.eot_reached) judged.push_back(rc.eot);
        const float ratio = token_compression_ratio(judged, rc.n_vocab);
        const float mean = kept.count < 1 ? -std::numeric_limits<float>::infinity()
                                          : static_cast<float>(kept.sum / static_cast<double>(kept.count));
        // Silence needs both signs: a high no-speech probability and a low mean. A confident
        // transcription is kept even where the first is high. This test comes before the retry
        // test, so a silent window does not go through further temperatures.
        if (no_speech_prob > ext.no_speech_threshold && mean < ext.logprob_threshold) {
            kept.tokens.clear();
            kept.text.clear();
            skipped = true;
            break;
        }
        // With thresholds of 2.4 and -1.0, for example, a ratio of 3.1 or a mean of -1.3 sends the
        // window on to the next temperature, while 1.8 and -0.4 end the search.
        if (ratio <= ext.compression_ratio_threshold && mean >= ext.logprob_threshold) break;
    }
    return TRANSCRIBE_OK;
}

}  // namespace

// Works through the input in windows of up to window_frames frames: encode, prompt, cross pass,
// decode, segments, then advance by what was settled. The features of the whole input are computed
// up front, so a window may start at any frame.
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params & params) {
    if (session == nullptr || samples == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto * sp = dynamic_cast<WhisperSession *>(session);
    auto * mp = sp != nullptr ? dynamic_cast<WhisperModel *>(sp->model) : nullptr;
    if (mp == nullptr || mp->backend_set.primary == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    WhisperSession & s = *sp;
    const WhisperModel & m = *mp;
    const WhisperHParams & h = m.hparams;
    if (check_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
    dump_init();
    s.perf = {};
    s.perf_chunks = 0;

    const int window_frames = h.nb_max_frames >= 1 ? h.nb_max_frames : 3000;
    const int window_samples = h.n_samples >= 1 ? h.n_samples : 480000;
    const bool short_form = n_samples <= window_samples;
    int total_frames = 0;
    transcribe_status st = compute_features(s, m, samples, n_samples, window_frames, short_form, total_frames);
    if (st != TRANSCRIBE_OK) return st;

    RunState rs;
    RunSettings rc;
    int32_t language_token = -1;
    st = read_task(m, params, rs, rc.task_token, language_token);
    if (st != TRANSCRIBE_OK) return st;
    // The checks above return with the session's earlier text and segments still in place. From
    // here on they are gone, and an error leaves no result behind.
    clear_session_result(&s);
    st = read_settings(m, params, rs, rc);
    if (st != TRANSCRIBE_OK) return st;
    // Decided anew after each window; this is the value for the first one.
    bool condition = rc.ext.condition_on_prev_tokens;
    const int n_mels = h.enc_num_mel_bins;
    const int32_t kind = m.backend_set.primary_kind;

    std::vector<float> window(static_cast<size_t>(window_frames) * n_mels);
    int start = 0;
    while (start < total_frames) {
        if (check_abort(&s)) {
            finalize_result(s, m, rs);
            return TRANSCRIBE_ERR_ABORTED;
        }
        s.perf_chunks += 1;
        // A feature frame is 10 ms, so a window starting at frame 1800 has its segments offset by
        // 18000 ms.
        const int64_t offset_ms = int64_t{start} * 10;
        const int len = std::min(window_frames, total_frames - start);
        // The buffer is reused, so without clearing it a final window shorter than the full length
        // would keep frames of the one before it behind its own.
        std::fill(window.begin(), window.end(), 0.0f);
        std::copy(s.features.begin() + static_cast<std::ptrdiff_t>(start) * n_mels,
                  s.features.begin() + static_cast<std::ptrdiff_t>(start + len) * n_mels, window.begin());
        const int64_t enc_start = ggml_time_us();
        WindowPlan p;
        st = encode_window(s, m, window.data(), n_mels, window_frames, start == 0, p.t_enc);
        if (st != TRANSCRIBE_OK) return st;
        if (start == 0) {
            // Records the encoder time of the first window. The decode clock starts here too, so
            // the decode time includes the encoding of later windows.
            s.encode_us = ggml_time_us() - enc_start;
            rs.decode_start = ggml_time_us();
        }

        // Detection happens once, in the first window, and the token found serves the rest of the
        // input. The encoder output is brought to host memory first because detect_language
        // uploads it from there.
        if (start == 0 && m.lang_detect && language_token < 0 && !m.language_token_ids.empty()) {
            s.enc_out_host.resize(static_cast<size_t>(ggml_nelements(s.enc_out)));
            ggml_backend_tensor_get(s.enc_out, s.enc_out_host.data(), 0, s.enc_out_host.size() * sizeof(float));
            int index = -1;
            st = detect_language(s, m, p.t_enc, language_token, index);
            if (st != TRANSCRIBE_OK) return st;
            if (index >= 0) s.language = m.languages[static_cast<size_t>(index)];
        }
        if (m.lang_detect && language_token < 0) {
            engine_log(LOG_ERROR, "whisper run: could not resolve a decoder language token");
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }

        p.prompt = window_prompt(m, rs, rc, condition, start == 0, language_token, p.sot_index);
        p.L = static_cast<int>(p.prompt.size());
        // At least one place must be free behind the prompt for the first decoded token.
        if (p.L + 1 > rc.n_text_ctx) {
            engine_log(LOG_ERROR, "whisper run: prefix length %d exceeds decoder context %lld", p.L,
                       static_cast<long long>(rc.n_text_ctx));
            return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        }
        st = cross_pass(s, m, rc, p.t_enc);
        if (st != TRANSCRIBE_OK) return st;
        // While dumps are on, each step builds its own graph, whatever the backend.
        p.prebuilt = encdec::step_graph_loop(kind, s.flash_dec) && !dump_enabled();
        // Doubles until the prompt and 256 steps fit, then limits the result to the context: L = 4
        // needs 260 and gives 512, which a context of 448 cuts to 448.
        p.max_n_kv = 256;
        while (p.max_n_kv < p.L + 256) p.max_n_kv *= 2;
        p.max_n_kv = std::min(p.max_n_kv, rc.n_text_ctx);
        p.pad = (s.flash_dec && kind == BACKEND_KIND_METAL) ? 32 : 1;

        Attempt kept;
        bool skipped = false;
        float t_used = 0.0f;
        st = decode_window(s, m, rs, rc, p, start == 0, kept, skipped, t_used);
        if (st != TRANSCRIBE_OK) return st;

        // Text from a high temperature is less reliable, so it is not used to condition the next
        // window: one accepted at 0.4 is, one at 0.6 is not. Its groups are stored all the same
        // and can be used again once a later window succeeds at a low temperature.
        condition = rc.ext.condition_on_prev_tokens && t_used < 0.5f;
        // Passes the real length, not the padded one, so the default segment length and the
        // advance of a short last window do not reach past the input.
        WindowSegments ws = build_segments(kept.tokens, m.tok, offset_ms, len, rs.timestamps, rc.tb, rc.n_vocab);
        s.segments.insert(s.segments.end(), ws.segments.begin(), ws.segments.end());
        if (!skipped) rs.prev_groups.insert(rs.prev_groups.end(), ws.token_groups.begin(), ws.token_groups.end());
        rs.text_tokens.insert(rs.text_tokens.end(), kept.text.begin(), kept.text.end());
        // Moves on by at least one frame in each case, so the loop ends. A short input is done
        // after one window. Otherwise the next window starts where the last complete segment
        // closed, and speech cut off at the end is decoded again.
        if (skipped || short_form || ws.seek_advance < 1) start += len;
        else start += ws.seek_advance;
    }
    finalize_result(s, m, rs);
    return TRANSCRIBE_OK;
}

// The returned parameters point into storage, which must therefore live until the run has
// finished. The caller's own extension block is not modified.
transcribe_run_params batch_utterance_params(const transcribe_run_params & params, transcribe_whisper_run_ext & storage,
                                             int32_t i) {
    transcribe_whisper_run_ext_init(&storage);
    if (params.ext != nullptr) {
        // A block the run would refuse goes as it is, for the run to refuse.
        if (check_struct_size(params.ext, TRANSCRIBE_TAG_WHRN, 80) != TRANSCRIBE_OK) return params;
        std::memcpy(&storage, params.ext, sizeof storage);
    }
    // Without a seed of its own the batch starts from a fixed one, so it can be repeated. Each
    // utterance adds its index: with seed 7, the third one gets 9. The sum wraps in 32 bits, which
    // is how it can come to 0.
    const uint32_t base = storage.seed != 0 ? storage.seed : kBatchBaseSeed;
    storage.seed = base + static_cast<uint32_t>(i);
    if (storage.seed == 0) storage.seed = 1;  // 0 would ask the run for a fresh seed
    transcribe_run_params out = params;
    out.ext = &storage;
    return out;
}

// Stores one entry for each utterance it gets to, failed ones included, so entry order matches
// input order. An utterance that fails puts its status in its entry and the batch goes on. When an
// abort is seen between utterances, the entries stored so far remain.
transcribe_status run_batch_serial(WhisperSession & s, const float * const * samples, const int32_t * counts,
                                   int32_t n, const transcribe_run_params & params) {
    for (int32_t i = 0; i < n; ++i) {
        if (check_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
        transcribe_status rst = TRANSCRIBE_ERR_INVALID_ARGUMENT;
        if (samples[i] != nullptr && counts[i] >= 1) {
            // run can refuse a request before it clears the session itself; clearing here keeps
            // the previous utterance's result from being left in place then.
            clear_session_result(&s);
            transcribe_whisper_run_ext ext;
            rst = run(&s, samples[i], counts[i], batch_utterance_params(params, ext, i));
        }
        BatchResult entry;
        if (rst == TRANSCRIBE_OK) snapshot_batch_result(&s, entry, 0);
        else entry.status = rst;
        s.batch_results.push_back(std::move(entry));
    }
    return TRANSCRIBE_OK;
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params & params,
                               transcribe_session ** out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    // Comparing descriptor addresses confirms that the model belongs to this family before a
    // session of this type is tied to it. out has been set to null by now, so a caller does not
    // see a stale pointer after a refusal.
    if (model == nullptr || model->descriptor != &descriptor()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto s = std::make_unique<WhisperSession>(model);
    s->n_threads = params.n_threads;
    s->kv_type = params.kv_type;
    // Flash attention is on for both halves by default. The override comes after these lines
    // because it works on the two values set here.
    s->flash_enc = true;
    s->flash_dec = true;
    flash_attn_override(s->flash_enc, s->flash_dec);
    *out = s.release();
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::whisper
