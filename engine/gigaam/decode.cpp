// GigaAM decoding on the host: greedy RNN-transducer search over a stacked LSTM predictor and a
// ReLU joint network, or greedy CTC; then the text and one token entry per emitted token.
#include "api.hpp"
#include "debug.hpp"
#include "encoder_family.hpp"
#include "gigaam.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>

namespace transcribe::gigaam {
namespace {

float sigmoid(float z) { return 1.0f / (1.0f + std::exp(-z)); }

int32_t argmax(const float * v, int n) {
    int32_t best = 0;
    // The strict comparison keeps the lowest index among equal maxima, and n of 1 returns 0
    // without entering the loop.
    for (int i = 1; i < n; ++i)
        if (v[i] > v[best]) best = i;
    return best;
}

}  // namespace

// The weights are row-major, one row of cols values per output, and a null bias counts as zeros.
// Each out[i] is written while later rows still read all of x, so out must not overlap x.
void host_matvec(const float * w, const float * bias, const float * x, int rows, int cols, float * out) {
    for (int i = 0; i < rows; ++i) {
        float acc = bias != nullptr ? bias[i] : 0.0f;
        const float * row = w + static_cast<size_t>(i) * cols;
        for (int k = 0; k < cols; ++k) acc += row[k] * x[k];
        out[i] = acc;
    }
}

// Computes units first to last of one layer, so several threads can split a layer between them.
// The four gates are blocks of H rows: with H = 4 and units 2 to 4, the rows are 2-4, 6-8, 10-12
// and 14-16. gates needs 8 * H floats and can be shared because callers touch disjoint rows;
// scratch must belong to one caller. h_out must not be h, which every caller reads in full.
void lstm_units(const HostMatrix & wx, const HostMatrix & wh, const float * bias, const float * x, const float * h,
                const float * c, int H, int first, int last, float * h_out, float * c_out, float * gates,
                float * scratch) {
    for (int q = 0; q < 4; ++q) {
        const int64_t a = static_cast<int64_t>(q) * H + first, b = static_cast<int64_t>(q) * H + last;
        host_rows(wx, bias, x, a, b, gates, scratch);
        // The recurrent half lands beside the input half and is added to it.
        host_rows(wh, nullptr, h, a, b, gates + 4 * static_cast<int64_t>(H), scratch);
        for (int64_t i = a; i < b; ++i) gates[i] += gates[4 * static_cast<int64_t>(H) + i];
    }
    for (int j = first; j < last; ++j) {
        // The blocks are input, forget, candidate and output, in that order. The new cell value
        // must come first, since the hidden value is taken from it.
        c_out[j] = sigmoid(gates[j]) * std::tanh(gates[2 * H + j]) + sigmoid(gates[H + j]) * c[j];
        h_out[j] = sigmoid(gates[3 * H + j]) * std::tanh(c_out[j]);
    }
}

int rnnt_threads(const GigaamHParams & hp, int requested) {
    // Values a predictor step and a joint read: below this a step is a few microseconds on one
    // thread, less than handing it to others costs.
    constexpr int64_t kWorthSharing = 1 << 16;
    const int64_t H = hp.pred_hidden, J = hp.joint_hidden, V = hp.joint_num_classes;
    // Counts 4 gates of H rows over two H-wide matrices, then the joint's two products; only one
    // predictor layer is counted. H = J = 64 and V = 34 give 32768 + 4096 + 2176 = 39040, below
    // 65536, so one thread is used.
    if (8 * H * H + H * J + J * V < kWorthSharing) return 1;
    return step_threads(requested);
}

transcribe_status rnnt_greedy(const GigaamHostDecoder & hd, const GigaamHParams & hp, const float * frames, int32_t T,
                              int32_t max_symbols, std::vector<int32_t> & ids, std::vector<int32_t> & frame_of,
                              int threads) {
    ids.clear();
    frame_of.clear();
    const int64_t D = hp.d_model, J = hp.joint_hidden;
    // The blank is the last class.
    const int H = hp.pred_hidden, V = hp.joint_num_classes, blank = V - 1;
    // Every predictor layer takes part: layer l reads layer l - 1's new hidden state.
    const size_t L = hd.wx.size();
    DecodeTeam team(threads);
    // The per-member buffers below are sized by the team's own count, not by the requested one.
    const int n = team.size();
    note_step_threads(n);
    // Each member's rows of n: a contiguous share, the same for every call.
    auto share = [n](int64_t count, int ith, int64_t & a, int64_t & b) {
        // Ten rows over 4 members split as 0-2, 2-5, 5-7 and 7-10. With fewer rows than members
        // some shares are empty (a == b).
        a = count * ith / n;
        b = count * (ith + 1) / n;
    };
    const int64_t widest = std::max({D, static_cast<int64_t>(H), J});
    std::vector<std::vector<float>> scratch(static_cast<size_t>(n), std::vector<float>(static_cast<size_t>(widest)));
    std::vector<std::vector<float>> hidden(static_cast<size_t>(n), std::vector<float>(static_cast<size_t>(J)));
    // The encoder half of the joint does not depend on emitted tokens, so it is projected once per
    // frame here, however many times the joint visits that frame.
    std::vector<float> proj(static_cast<size_t>(T) * J);
    team.run([&](int ith, int) {
        int64_t a = 0, b = 0;
        share(T, ith, a, b);
        for (int64_t t = a; t < b; ++t)
            host_rows(hd.joint_enc_w, hd.joint_enc_b.data(), frames + t * D, 0, J, proj.data() + t * J,
                      scratch[static_cast<size_t>(ith)].data());
    });
    // h and c are the state after the last emitted token; h2 and c2 receive the predictor's next
    // state and replace them only on an emission.
    std::vector<std::vector<float>> h(L, std::vector<float>(H)), c(L, std::vector<float>(H));
    std::vector<std::vector<float>> h2(L, std::vector<float>(H)), c2(L, std::vector<float>(H));
    std::vector<float> gates(8 * static_cast<size_t>(H)), input(static_cast<size_t>(H)), pred(J), logits(V);
    std::vector<float> best_value(static_cast<size_t>(n));
    std::vector<int32_t> best_index(static_cast<size_t>(n));
    // The predictor on `in`, then the joint's half that only it feeds (Wp h' + bp), which every
    // frame until the next emission shares.
    auto predictor = [&](const float * in) {
        // Layers run one after another because each needs the whole hidden vector of the one
        // below; only the units within a layer are shared out.
        for (size_t l = 0; l < L; ++l) {
            team.run([&](int ith, int) {
                int64_t a = 0, b = 0;
                share(H, ith, a, b);
                lstm_units(hd.wx[l], hd.wh[l], hd.bias[l].data(), in, h[l].data(), c[l].data(), H, static_cast<int>(a),
                           static_cast<int>(b), h2[l].data(), c2[l].data(), gates.data(),
                           scratch[static_cast<size_t>(ith)].data());
            });
            in = h2[l].data();
        }
        team.run([&](int ith, int) {
            int64_t a = 0, b = 0;
            share(J, ith, a, b);
            host_rows(hd.joint_pred_w, hd.joint_pred_b.data(), in, a, b, pred.data(),
                      scratch[static_cast<size_t>(ith)].data());
        });
    };
    // The class of frame t: the lowest index among equal maxima.
    auto joint = [&](int32_t t) {
        const float * p = proj.data() + static_cast<size_t>(t) * J;
        team.run([&](int ith, int) {
            float * hid = hidden[static_cast<size_t>(ith)].data();
            // Each member builds the full hidden vector in its own buffer, as every output row
            // reads all J values; only the output rows are divided.
            for (int64_t j = 0; j < J; ++j) hid[j] = std::max(0.0f, p[j] + pred[j]);
            int64_t a = 0, b = 0;
            share(V, ith, a, b);
            host_rows(hd.joint_out_w, hd.joint_out_b.data(), hid, a, b, logits.data(),
                      scratch[static_cast<size_t>(ith)].data());
            const auto me = static_cast<size_t>(ith);
            // An empty share reports -1, which the merge below skips, so its stale best_value is
            // never read.
            best_index[me] = a < b ? static_cast<int32_t>(a) + argmax(logits.data() + a, static_cast<int>(b - a)) : -1;
            if (a < b) best_value[me] = logits[static_cast<size_t>(best_index[me])];
        });
        int32_t best = -1;
        for (int i = 0; i < n; ++i) {
            const int32_t k = best_index[static_cast<size_t>(i)];
            // Members hold ascending ranges, so the strict comparison keeps the lowest index
            // across them too: with equal maxima at 3 and 7 in different shares, 3 stays.
            if (k >= 0 && (best < 0 || best_value[static_cast<size_t>(i)] > logits[static_cast<size_t>(best)]))
                best = k;
        }
        return V < 2 || best < 0 ? 0 : best;
    };
    bool first = true, need_predictor = true;
    for (int32_t t = 0; t < T; ++t) {
        int32_t emitted = 0;
        for (;;) {
            if (need_predictor) {
                // Until a token has been emitted there is none to embed, so the predictor starts
                // from a zero vector.
                if (first) std::fill(input.begin(), input.end(), 0.0f);
                else hd.embed.row(ids.back(), input.data());
                predictor(input.data());
                need_predictor = false;
            }
            const int32_t k = joint(t);
            // A blank leaves need_predictor false, so the next frame reuses pred, and h2 and c2
            // still hold the state to commit if that frame emits.
            if (k == blank) break;
            ids.push_back(k);
            frame_of.push_back(t);
            h.swap(h2);
            c.swap(c2);
            // h2 and c2 now hold stale states; the predictor runs before they are read again.
            ++emitted;
            first = false;
            need_predictor = true;
            // The cap moves on to the next frame with need_predictor still set, so the last token
            // is fed to the predictor there. A max_symbols of zero or less means no cap.
            if (max_symbols > 0 && emitted >= max_symbols) break;
        }
    }
    return TRANSCRIBE_OK;
}

transcribe_status ctc_greedy(const GigaamHostDecoder & hd, const GigaamHParams & hp, const float * frames, int32_t T,
                             std::vector<int32_t> & ids, std::vector<int32_t> & frame_of) {
    ids.clear();
    frame_of.clear();
    const int D = hp.d_model, C = hp.head_num_classes;
    if (frames == nullptr || T <= 0 || D <= 0 || C <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const size_t want_w = static_cast<size_t>(D) * C;
    // The product below reads raw pointers, so the head's sizes are checked first.
    if (hd.ctc_w.size() != want_w || hd.ctc_b.size() != static_cast<size_t>(C)) {
        engine_log(LOG_ERROR,
                   "gigaam decoder (ctc): host head shape mismatch (ctc_w=%zu expected=%d, ctc_b=%zu expected=%d)",
                   hd.ctc_w.size(), D * C, hd.ctc_b.size(), C);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    std::vector<float> lp(static_cast<size_t>(T) * C);
    for (int32_t t = 0; t < T; ++t)
        host_matvec(hd.ctc_w.data(), hd.ctc_b.data(), frames + static_cast<size_t>(t) * D, C, D,
                    lp.data() + static_cast<size_t>(t) * C);
    const int64_t shape[2] = {T, C};
    dump_host_f32("ctc.logits.raw", lp.data(), static_cast<int64_t>(lp.size()), shape, 2, "decoder.ctc.logits_raw");
    for (int32_t t = 0; t < T; ++t) {
        float * row = lp.data() + static_cast<size_t>(t) * C;
        // Log-softmax in place. Subtracting the maximum keeps every exponent at or below zero, so
        // exp cannot overflow: a row of 1000, 1000 gives a sum of 2, lse of about 1000.693 and two
        // values near -0.693.
        const float m = row[argmax(row, C)];
        double sum = 0.0;
        for (int k = 0; k < C; ++k) sum += std::exp(static_cast<double>(row[k] - m));
        const float lse = m + static_cast<float>(std::log(sum));
        for (int k = 0; k < C; ++k) row[k] -= lse;
    }
    dump_host_f32("ctc.log_probs", lp.data(), static_cast<int64_t>(lp.size()), shape, 2, "decoder.ctc.log_probs");
    int32_t prev = -1;
    for (int32_t t = 0; t < T; ++t) {
        const int32_t k = argmax(lp.data() + static_cast<size_t>(t) * C, C);
        // Repeats collapse and the last class is the blank. With C = 5, the frame classes 2 2 4 2
        // give ids 2, 2 at frames 0 and 3.
        if (k != prev && k != C - 1) {
            ids.push_back(k);
            frame_of.push_back(t);
        }
        // Updated on blanks as well, which is what lets the same token be emitted again after one.
        prev = k;
    }
    return TRANSCRIBE_OK;
}

double frame_stride_ms(const GigaamModel & m) {
    // A rate that is not positive falls back to 16000, which also keeps the division valid. A hop
    // of 160 at that rate is 10 ms, multiplied by kSubsampling.
    const int32_t rate = m.sample_rate > 0 ? m.sample_rate : 16000;
    return static_cast<double>(kSubsampling) * m.hparams.hop_length * 1000.0 / rate;
}

// D only shapes the dump; the decoders step through frames by hparams.d_model, so the two must
// agree. A negative utterance drops the batch suffix from the dump's name.
transcribe_status decode_and_assemble(GigaamSession * s, const GigaamModel & m, const float * frames, int32_t T,
                                      int32_t D, int32_t utterance) {
    const int64_t t0 = ggml_time_us();
    if (dump_enabled()) {
        const std::string name = utterance >= 0 ? "dec.enc_out.b" + std::to_string(utterance) : "dec.enc_out";
        const int64_t shape[2] = {T, D};
        dump_host_f32(name.c_str(), frames, static_cast<int64_t>(T) * D, shape, 2, "decoder.enc_out");
    }
    const transcribe_status st = m.hparams.head_kind == kHeadCtc
                                     ? ctc_greedy(m.host, m.hparams, frames, T, s->ids, s->frames)
                                     : rnnt_greedy(m.host, m.hparams, frames, T, kMaxSymbolsPerFrame, s->ids, s->frames,
                                                   rnnt_threads(m.hparams, s->n_threads));
    // On failure decode_us keeps its earlier value and no tokens are assembled, though s->ids and
    // s->frames may already have been cleared.
    if (st != TRANSCRIBE_OK) return st;
    s->decode_us = ggml_time_us() - t0;
    assemble_frame_tokens(s, m.tok, s->ids, s->frames, frame_stride_ms(m));
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::gigaam
