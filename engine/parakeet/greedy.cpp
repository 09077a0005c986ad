// Greedy decoders of the three Parakeet heads: CTC collapse, transducer (RNN-T) and the
// token-and-duration transducer (TDT), plus the transducer over streaming chunks.
#include "api.hpp"
#include "debug.hpp"
#include "parakeet.hpp"
#include "threads.hpp"

#include <ggml.h>

#include <algorithm>
#include <cmath>

namespace transcribe::parakeet {
namespace {

// start_us must come from ggml_time_us, so that 2500 elapsed microseconds give 2.5.
double ms_since(int64_t start_us) { return static_cast<double>(ggml_time_us() - start_us) / 1000.0; }

// The per-call graphs and states of one transducer decode.
struct TransducerCall {
    PredictorGraph pg;
    // Built on the backend held by pg. Members are destroyed in reverse order, so this graph goes
    // before pg does.
    JointGraph jg;
    // The encoder output after the joint's projection, one row of J floats per frame; the loops
    // index it as t * J.
    std::vector<float> proj;
};

transcribe_status setup_call(const ParakeetDecoder & dec, const float * enc, int32_t T, int32_t d_enc, int n_threads,
                             TransducerCall & call, const char * proj_message, double * proj_ms) {
    // The LSTM op of ours makes a step two nodes that read the matrices from memory: they take
    // the threads of the run's graphs (never more than the idle processors). ggml's step graph,
    // a node for each part of the cell, takes half.
    const int step = lstm_step_available() ? graph_threads_for(n_threads, available_processors(), idle_processors())
                                           : step_threads(n_threads);
    // The order matters: the joint graph, and the projection below, use the backend that the
    // predictor graph set up. The short-circuit skips the joint graph if the first build fails.
    if (!build_predictor_graph(call.pg, dec.pred, step) || !build_joint_graph(call.jg, dec.joint, call.pg.backend)) {
        engine_log(LOG_ERROR, "parakeet decoder: ggml decode graph build failed");
        return TRANSCRIBE_ERR_BACKEND;
    }
    // Only the projection is timed, not the graph builds. proj_ms may be null when the caller does
    // not report times.
    const int64_t t0 = ggml_time_us();
    if (!project_encoder(dec.joint, call.pg.backend, enc, T, d_enc, call.proj)) {
        engine_log(LOG_ERROR, "%s", proj_message);
        return TRANSCRIBE_ERR_BACKEND;
    }
    if (proj_ms != nullptr) *proj_ms = ms_since(t0);
    return TRANSCRIBE_OK;
}

// Must run right after the first joint step and before the states are swapped, because b is then
// still the state the predictor has just written.
void dump_first_step(const std::vector<float> & embed, const LstmState & b, const std::vector<float> & logits) {
    if (!dump_enabled()) return;
    int64_t shape[1] = {static_cast<int64_t>(embed.size())};
    dump_host_f32("dec.embed.0", embed.data(), shape[0], shape, 1, "decoder.embed");
    char name[64];
    for (size_t l = 0; l < b.h.size(); ++l) {
        shape[0] = static_cast<int64_t>(b.h[l].size());
        std::snprintf(name, sizeof name, "dec.lstm.%zu.h.0", l);
        dump_host_f32(name, b.h[l].data(), shape[0], shape, 1, "decoder.lstm");
        std::snprintf(name, sizeof name, "dec.lstm.%zu.c.0", l);
        dump_host_f32(name, b.c[l].data(), shape[0], shape, 1, "decoder.lstm");
    }
    shape[0] = static_cast<int64_t>(logits.size());
    dump_host_f32("dec.joint.0", logits.data(), shape[0], shape, 1, "decoder.joint");
}

// Reports a failed step in one place, so each decoder gives the same message and status.
transcribe_status step_failed() {
    engine_log(LOG_ERROR, "parakeet decoder: predictor or joint step compute failed");
    return TRANSCRIBE_ERR_BACKEND;
}


// Phase times of a transducer decode, in milliseconds.
struct Phases {
    double proj = 0.0, pred = 0.0, joint = 0.0, conf = 0.0;
};

// The RNN-T loop from committed state `a` and last token `last` over the T projected frames;
// tokens carry frame_offset + t. Returns the step count, or -1 when a step's compute failed.
int64_t rnnt_loop(const ParakeetDecoder & dec, TransducerCall & call, int32_t T, LstmState & a, int32_t & last,
                  int32_t frame_offset, bool first_dumps, Phases & ph, std::vector<DecodedToken> & out) {
    const Predictor & p = dec.pred;
    const int32_t V = p.V, J = dec.joint.J, blank = dec.blank_id;
    // The predictor reads the committed state a and writes its result to b. Only an emitted token
    // makes b the committed state; after a blank, a stays as it was.
    LstmState b;
    reset_lstm_state(b, p.n_layers, p.H);
    std::vector<float> embed, logits, scratch;
    const std::vector<float> * top = nullptr;
    int32_t t = 0, s = 0;
    // Starts as true so that top is set before the first joint step. After a blank, neither last
    // nor a has changed, so the earlier prediction is used again. If frame 0 gives one token and
    // then a blank, and frame 1 gives a blank, that is three joint steps but two predictor steps.
    bool stale = true;
    // Bounds the loop even if the logits keep producing tokens on one frame. For T 100 the cap is
    // 16 * 164 = 2624 steps.
    const int64_t cap = 16 * (static_cast<int64_t>(T) + 64);
    int64_t steps = 0;
    while (steps < cap && t < T) {
        ++steps;
        if (stale) {
            const int64_t t1 = ggml_time_us();
            top = predictor_step(p, call.pg, last, a, b, embed);
            if (top == nullptr) return -1;
            stale = false;
            ph.pred += ms_since(t1);
        }
        const int64_t t2 = ggml_time_us();
        if (!joint_step(dec.joint, call.jg, call.proj.data() + static_cast<size_t>(t) * J, *top, logits)) return -1;
        ph.joint += ms_since(t2);
        // The blank is one of the V classes and competes like any other.
        const int32_t k = argmax_first(logits.data(), V);
        if (first_dumps && steps == 1) dump_first_step(embed, b, logits);
        if (k != blank) {
            const int64_t t3 = ggml_time_us();
            const float conf = entropy_confidence(logits.data(), V, scratch);
            ph.conf += ms_since(t3);
            // The offset turns a chunk position into a stream position: offset 40 and t 3 give
            // frame 43. A plain transducer predicts no duration, so each token gets 1.
            out.push_back({k, conf, frame_offset + t, 1});
            last = k;
            // Swapping commits the new state without copying it. The old contents of b are
            // overwritten by the next predictor step.
            std::swap(a, b);
            stale = true;
            ++s;
            // Once the limit is reached the loop leaves the frame without waiting for a blank. A
            // limit of zero or less turns this off.
            if (dec.max_symbols > 0 && s >= dec.max_symbols) {
                ++t;
                s = 0;
            }
        } else {
            ++t;
            s = 0;
        }
    }
    // A result equal to cap is not reported here; the callers compare it with the same formula and
    // turn it into an error.
    return steps;
}

}  // namespace

// The strict comparison keeps the lowest index among equal values, so 1, 3, 3 gives 1. A row that
// is null or has fewer than two entries gives 0 without being read.
int32_t argmax_first(const float * row, int32_t n) {
    if (n < 2 || row == nullptr) return 0;
    int32_t best = 0;
    for (int32_t i = 1; i < n; ++i)
        if (row[i] > row[best]) best = i;
    return best;
}

// Confidence is one minus the entropy of the softmax divided by its maximum, ln n. Four equal
// logits give p 0.25 each, entropy ln 4 and confidence 0; one dominant logit gives a value near 1.
// scratch is owned by the caller, so its memory is reused from token to token.
float entropy_confidence(const float * logits, int32_t n, std::vector<float> & scratch) {
    if (n <= 1) return 1.0f;
    float m = logits[0];
    for (int32_t i = 1; i < n; ++i) m = std::max(m, logits[i]);
    scratch.resize(static_cast<size_t>(n));
    double z = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow on big
        // logits.
        scratch[static_cast<size_t>(i)] = std::exp(logits[i] - m);
        z += scratch[static_cast<size_t>(i)];
    }
    const float inv = static_cast<float>(1.0 / z);
    double h = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const float p = inv * scratch[static_cast<size_t>(i)];
        // The small constant keeps the logarithm finite when a probability has underflowed to
        // zero.
        h -= static_cast<double>(p) * std::log(static_cast<double>(p) + 1e-10);
    }
    const double ln_n = std::log(static_cast<double>(n));
    if (ln_n <= 0.0) return 1.0f;
    return static_cast<float>(1.0 - h / ln_n);
}

transcribe_status decode_ctc(const ParakeetDecoder & dec, const float * enc, int32_t T, int32_t d_enc, int n_threads,
                             std::vector<DecodedToken> & out) {
    if (enc == nullptr || T <= 0 || d_enc <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (d_enc != dec.ctc_d_enc) {
        engine_log(LOG_ERROR, "parakeet decoder (ctc): enc d_model mismatch (got %d, expected %d)", d_enc, dec.ctc_d_enc);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    // For this head the blank is the last class: with 1025 classes it is 1024.
    const int32_t K = dec.ctc_classes, blank = K - 1;
    std::vector<float> logits(static_cast<size_t>(T) * K, 0.0f);
    // One product over every frame, split without barriers: all the threads the run was given.
    const int n = n_threads >= 1 ? n_threads : auto_graph_threads();
    const int64_t t0 = ggml_time_us();
    // Each call writes only the row of its own frame, so the threads share no output. ctc_w holds
    // one row of d_enc weights per class.
    parallel_for(T, n, [&](int t) {
        const float * e = enc + static_cast<size_t>(t) * d_enc;
        float * row = logits.data() + static_cast<size_t>(t) * K;
        for (int32_t k = 0; k < K; ++k) {
            const float * wk = dec.ctc_w.data() + static_cast<size_t>(k) * d_enc;
            float acc = 0.0f;
            for (int32_t j = 0; j < d_enc; ++j) acc += e[j] * wk[j];
            row[k] = acc;
        }
        return true;
    });
    for (int32_t t = 0; t < T; ++t) {
        float * row = logits.data() + static_cast<size_t>(t) * K;
        // Adds the bias and turns the row into log probabilities: the shift is the log of the
        // summed exponentials, taken relative to the maximum to avoid overflow. For the row 0, 0
        // it is about 0.693, giving a probability of 0.5 each. The best class does not change, but
        // the confidence below depends on this step.
        for (int32_t k = 0; k < K; ++k) row[k] += dec.ctc_b[static_cast<size_t>(k)];
        float m = row[0];
        for (int32_t k = 1; k < K; ++k) m = std::max(m, row[k]);
        double s = 0.0;
        for (int32_t k = 0; k < K; ++k) s += std::exp(static_cast<double>(row[k] - m));
        const float shift = static_cast<float>(std::log(s)) + m;
        for (int32_t k = 0; k < K; ++k) row[k] -= shift;
    }
    const double proj_ms = ms_since(t0);
    if (dump_enabled()) {
        int64_t shape1[1] = {K};
        dump_host_f32("dec.ctc.logprobs.0", logits.data(), K, shape1, 1, "decoder.ctc.logprobs.0");
        int64_t shape2[2] = {T, K};
        dump_host_f32("dec.ctc.logprobs", logits.data(), static_cast<int64_t>(logits.size()), shape2, 2,
                      "decoder.ctc.logprobs");
    }
    // No class has index -1, so the first frame counts as a change.
    int32_t prev = -1;
    int emitted = 0;
    for (int32_t t = 0; t < T; ++t) {
        const float * row = logits.data() + static_cast<size_t>(t) * K;
        const int32_t k = argmax_first(row, K);
        // Repeats collapse to their first frame. prev is also updated by a blank, which is what
        // lets the same token appear twice: the frames a, a, blank, a give a at frame 0 and again
        // at frame 3.
        if (k != prev) {
            prev = k;
            if (k != blank) {
                // Here the confidence is the probability of the class itself, not the entropy
                // measure the transducer decoders use. Tokens are appended, so what out already
                // holds is kept.
                out.push_back({k, std::exp(row[k]), t, 1});
                ++emitted;
            }
        }
    }
    engine_log(LOG_DEBUG, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", T, proj_ms, emitted);
    return TRANSCRIBE_OK;
}

transcribe_status decode_rnnt(const ParakeetDecoder & dec, const float * enc, int32_t T, int32_t d_enc, int n_threads,
                              std::vector<DecodedToken> & out) {
    if (enc == nullptr || T <= 0 || d_enc <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (d_enc != dec.joint.d_enc) {
        engine_log(LOG_ERROR, "parakeet decoder (rnnt): enc d_model mismatch (got %d, expected %d)", d_enc, dec.joint.d_enc);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    TransducerCall call;
    Phases ph;
    if (transcribe_status st = setup_call(dec, enc, T, d_enc, n_threads, call, "parakeet decoder: enc_proj graph failed",
                                          &ph.proj);
        st != TRANSCRIBE_OK)
        return st;
    LstmState a;
    reset_lstm_state(a, dec.pred.n_layers, dec.pred.H);
    // -1 stands for no token so far; decode_rnnt_stream resets to the same value.
    int32_t last = -1;
    const int64_t steps = rnnt_loop(dec, call, T, a, last, 0, true, ph, out);
    if (steps < 0) return step_failed();
    engine_log(LOG_DEBUG,
               "decoder (rnnt): %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  "
               "conf=%.1f ms  total=%.1f ms",
               static_cast<int>(steps), static_cast<int>(out.size()), T, ph.proj, ph.pred, ph.joint, ph.conf,
               ph.proj + ph.pred + ph.joint + ph.conf);
    // Repeats the formula inside rnnt_loop. The two must stay equal, or a run stopped by the cap
    // would be returned as a success.
    const int64_t cap = 16 * (static_cast<int64_t>(T) + 64);
    if (steps >= cap) {
        engine_log(LOG_ERROR, "parakeet decoder (rnnt): hit iteration cap (%d) — pathological logits or loop bug",
                   static_cast<int>(cap));
        return TRANSCRIBE_ERR_BACKEND;
    }
    return TRANSCRIBE_OK;
}

transcribe_status decode_tdt(const ParakeetDecoder & dec, const float * enc, int32_t T, int32_t d_enc, int n_threads,
                             std::vector<DecodedToken> & out) {
    if (enc == nullptr || T <= 0 || d_enc <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (d_enc != dec.joint.d_enc) {
        engine_log(LOG_ERROR, "parakeet decoder: enc d_model mismatch (got %d, expected %d)", d_enc, dec.joint.d_enc);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    TransducerCall call;
    double proj_ms = 0.0, pred_ms = 0.0, joint_ms = 0.0, conf_ms = 0.0;
    if (transcribe_status st = setup_call(dec, enc, T, d_enc, n_threads, call, "parakeet decoder: enc_proj graph failed",
                                          &proj_ms);
        st != TRANSCRIBE_OK)
        return st;
    const Predictor & p = dec.pred;
    // The joint output for this head is V token scores followed by n_dur duration scores, and the
    // two parts are searched separately.
    const int32_t V = p.V, J = dec.joint.J, blank = dec.blank_id;
    const int32_t n_dur = static_cast<int32_t>(dec.durations.size());
    const int32_t max_sym = dec.max_symbols;
    LstmState a, b;
    reset_lstm_state(a, p.n_layers, p.H);
    reset_lstm_state(b, p.n_layers, p.H);
    std::vector<float> embed, logits, scratch;
    const std::vector<float> * top = nullptr;
    int32_t last = -1, t = 0, s = 0;
    bool stale = true;
    const int64_t cap = 16 * (static_cast<int64_t>(T) + 64);
    int64_t steps = 0;
    while (steps < cap && t < T) {
        ++steps;
        // As in rnnt_loop, the predictor runs only after a token has changed last and the
        // committed state.
        if (stale) {
            const int64_t t1 = ggml_time_us();
            top = predictor_step(p, call.pg, last, a, b, embed);
            if (top == nullptr) return step_failed();
            stale = false;
            pred_ms += ms_since(t1);
        }
        const int64_t t2 = ggml_time_us();
        if (!joint_step(dec.joint, call.jg, call.proj.data() + static_cast<size_t>(t) * J, *top, logits))
            return step_failed();
        joint_ms += ms_since(t2);
        const int32_t k = argmax_first(logits.data(), V);
        // The winning index is looked up in the model's table to get a number of frames. With the
        // table 0, 1, 2, 3, 4, index 3 means a jump of three frames.
        const int32_t d = dec.durations[static_cast<size_t>(argmax_first(logits.data() + V, n_dur))];
        if (steps == 1) dump_first_step(embed, b, logits);
        if (k != blank) {
            const int64_t t3 = ggml_time_us();
            // Only the V token scores enter the confidence; the duration scores behind them are
            // left out.
            const float conf = entropy_confidence(logits.data(), V, scratch);
            conf_ms += ms_since(t3);
            out.push_back({k, conf, t, d});
            last = k;
            std::swap(a, b);
            top = &a.h.back();
            stale = true;
        }
        // The jump applies to blanks as well as tokens. A token at frame 5 with duration 3
        // continues at frame 8, and a jump past T simply ends the loop.
        t += d;
        s += 1;
        // s counts the steps taken on one frame. A jump resets it; a zero duration stays on the
        // frame until the limit forces a move by one.
        if (d != 0) {
            s = 0;
        } else if (max_sym > 0 && s >= max_sym) {
            t += 1;
            s = 0;
        } else if (k == blank && max_sym > 0) {
            // The same blank would repeat unchanged until the symbol limit: charge those steps.
            const int64_t extra = max_sym - s;
            // If the charge would reach the cap, the shortcut is not taken and the loop goes on
            // step by step, so the cap is still hit by real steps.
            if (steps + extra < cap) {
                steps += extra;
                t += 1;
                s = 0;
            }
        }
    }
    // steps is at least 1 in the divisor to avoid dividing by zero.
    const double per_iter = (pred_ms + joint_ms) * 1000.0 / static_cast<double>(std::max<int64_t>(steps, 1));
    engine_log(LOG_DEBUG,
               "decoder: %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  conf=%.1f ms  "
               "total=%.1f ms  per_iter=%.0f us",
               static_cast<int>(steps), static_cast<int>(out.size()), T, proj_ms, pred_ms, joint_ms, conf_ms,
               proj_ms + pred_ms + joint_ms + conf_ms, per_iter);
    if (steps >= cap) {
        engine_log(LOG_ERROR, "parakeet decoder: hit iteration cap (%d) — pathological logits or loop bug",
                   static_cast<int>(cap));
        return TRANSCRIBE_ERR_BACKEND;
    }
    return TRANSCRIBE_OK;
}

transcribe_status decode_rnnt_stream(const ParakeetDecoder & dec, const float * enc, int32_t T, int32_t d_enc,
                                     LstmState & state, int32_t & last_token, int32_t frame_offset, int n_threads,
                                     std::vector<DecodedToken> & out) {
    if (dec.head_kind != HEAD_RNNT) {
        engine_log(LOG_ERROR,
                   "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's head is not "
                   "RNN-T");
        return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    }
    if (enc == nullptr || T <= 0 || d_enc <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (d_enc != dec.joint.d_enc) {
        engine_log(LOG_ERROR, "parakeet decoder (rnnt-stream): enc d_model mismatch (got %d, expected %d)", d_enc,
                   dec.joint.d_enc);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    TransducerCall call;
    if (transcribe_status st = setup_call(dec, enc, T, d_enc, n_threads, call,
                                          "parakeet decoder (rnnt-stream): enc_proj graph failed", nullptr);
        st != TRANSCRIBE_OK)
        return st;
    const Predictor & p = dec.pred;
    // The state fits only if both vectors have one entry per layer and each entry has H values.
    // The loop stops at the first mismatch, and the sizes checked here keep its indexing in range.
    bool fits = state.h.size() == static_cast<size_t>(p.n_layers) && state.c.size() == static_cast<size_t>(p.n_layers);
    for (size_t l = 0; fits && l < state.h.size(); ++l)
        fits = state.h[l].size() == static_cast<size_t>(p.H) && state.c[l].size() == static_cast<size_t>(p.H);
    if (!fits) {
        // State and last token describe the same history, so they are reset together. A caller can
        // begin a stream with an empty LstmState.
        reset_lstm_state(state, p.n_layers, p.H);
        last_token = -1;
    }
    // The loop works on copies. If a step fails or the cap is reached, the caller's state and
    // last_token remain as they were before the chunk, although out may already have received
    // tokens.
    LstmState a = state;
    int32_t last = last_token;
    Phases ph;
    // The caller supplies frame_offset and must advance it between chunks, as it is not updated
    // here. The per-frame symbol count needs no carrying over, because a chunk that ends normally
    // ends on a finished frame.
    const int64_t steps = rnnt_loop(dec, call, T, a, last, frame_offset, false, ph, out);
    if (steps < 0) return step_failed();
    const int64_t cap = 16 * (static_cast<int64_t>(T) + 64);
    if (steps >= cap) {
        engine_log(LOG_ERROR, "parakeet decoder (rnnt-stream): hit iteration cap (%d)", static_cast<int>(cap));
        return TRANSCRIBE_ERR_BACKEND;
    }
    // Commits the chunk only after success, so the next call continues from the last emitted
    // token.
    state = std::move(a);
    last_token = last;
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
