// GigaAM decoding on the host: greedy RNN-transducer search over a stacked LSTM predictor and a
// ReLU joint network, or greedy CTC; then the text and one token entry per emitted token.
#include "api.hpp"
#include "debug.hpp"
#include "encoder_family.hpp"
#include "gigaam.hpp"

#include <cmath>

namespace transcribe::gigaam {
namespace {

float sigmoid(float z) { return 1.0f / (1.0f + std::exp(-z)); }

int32_t argmax(const float * v, int n) {
    int32_t best = 0;
    for (int i = 1; i < n; ++i)
        if (v[i] > v[best]) best = i;
    return best;
}

}  // namespace

void host_matvec(const float * w, const float * bias, const float * x, int rows, int cols, float * out) {
    for (int i = 0; i < rows; ++i) {
        float acc = bias != nullptr ? bias[i] : 0.0f;
        const float * row = w + static_cast<size_t>(i) * cols;
        for (int k = 0; k < cols; ++k) acc += row[k] * x[k];
        out[i] = acc;
    }
}

void lstm_step(const float * x, const float * h, const float * c, const float * wx, const float * wh,
               const float * bias, int H, float * h_out, float * c_out, float * gates) {
    for (int i = 0; i < 4 * H; ++i) {
        float acc = bias[i];
        const float * rx = wx + static_cast<size_t>(i) * H;
        const float * rh = wh + static_cast<size_t>(i) * H;
        for (int k = 0; k < H; ++k) acc += rx[k] * x[k] + rh[k] * h[k];
        gates[i] = acc;
    }
    for (int j = 0; j < H; ++j) {
        c_out[j] = sigmoid(gates[j]) * std::tanh(gates[2 * H + j]) + sigmoid(gates[H + j]) * c[j];
        h_out[j] = sigmoid(gates[3 * H + j]) * std::tanh(c_out[j]);
    }
}

int32_t joint_argmax(const GigaamHostDecoder & hd, const float * enc_proj, const float * pred, int H, int J, int V,
                     float * hidden, float * logits) {
    host_matvec(hd.joint_pred_w.data(), hd.joint_pred_b.data(), pred, J, H, hidden);
    for (int j = 0; j < J; ++j) hidden[j] = std::max(0.0f, enc_proj[j] + hidden[j]);
    host_matvec(hd.joint_out_w.data(), hd.joint_out_b.data(), hidden, V, J, logits);
    return V < 2 ? 0 : argmax(logits, V);
}

transcribe_status rnnt_greedy(const GigaamHostDecoder & hd, const GigaamHParams & hp, const float * frames, int32_t T,
                              int32_t max_symbols, std::vector<int32_t> & ids, std::vector<int32_t> & frame_of) {
    ids.clear();
    frame_of.clear();
    const int D = hp.d_model, H = hp.pred_hidden, J = hp.joint_hidden, V = hp.joint_num_classes, blank = V - 1;
    // Every predictor layer takes part: layer l reads layer l - 1's new hidden state.
    const size_t L = hd.wx.size();
    std::vector<float> proj(static_cast<size_t>(T) * J);
    for (int32_t t = 0; t < T; ++t)
        host_matvec(hd.joint_enc_w.data(), hd.joint_enc_b.data(), frames + static_cast<size_t>(t) * D, J, D,
                    proj.data() + static_cast<size_t>(t) * J);
    std::vector<std::vector<float>> h(L, std::vector<float>(H)), c(L, std::vector<float>(H));
    std::vector<std::vector<float>> h2(L, std::vector<float>(H)), c2(L, std::vector<float>(H));
    std::vector<float> gates(4 * static_cast<size_t>(H)), input(static_cast<size_t>(H)), hidden(J), logits(V);
    bool first = true, need_predictor = true;
    for (int32_t t = 0; t < T; ++t) {
        int32_t emitted = 0;
        for (;;) {
            if (need_predictor) {
                if (first) std::fill(input.begin(), input.end(), 0.0f);
                else
                    std::copy_n(hd.embed.begin() + static_cast<std::ptrdiff_t>(ids.back()) * H, H, input.begin());
                const float * in = input.data();
                for (size_t l = 0; l < L; ++l) {
                    lstm_step(in, h[l].data(), c[l].data(), hd.wx[l].data(), hd.wh[l].data(), hd.bias[l].data(), H,
                              h2[l].data(), c2[l].data(), gates.data());
                    in = h2[l].data();
                }
                need_predictor = false;
            }
            const int32_t k = joint_argmax(hd, proj.data() + static_cast<size_t>(t) * J, h2[L - 1].data(), H, J, V,
                                           hidden.data(), logits.data());
            if (k == blank) break;
            ids.push_back(k);
            frame_of.push_back(t);
            h.swap(h2);
            c.swap(c2);
            // h2 and c2 now hold stale states; the predictor runs before they are read again.
            ++emitted;
            first = false;
            need_predictor = true;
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
        if (k != prev && k != C - 1) {
            ids.push_back(k);
            frame_of.push_back(t);
        }
        prev = k;
    }
    return TRANSCRIBE_OK;
}

double frame_stride_ms(const GigaamModel & m) {
    const int32_t rate = m.sample_rate > 0 ? m.sample_rate : 16000;
    return static_cast<double>(kSubsampling) * m.hparams.hop_length * 1000.0 / rate;
}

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
                                     : rnnt_greedy(m.host, m.hparams, frames, T, kMaxSymbolsPerFrame, s->ids, s->frames);
    if (st != TRANSCRIBE_OK) return st;
    s->decode_us = ggml_time_us() - t0;
    assemble_frame_tokens(s, m.tok, s->ids, s->frames, frame_stride_ms(m));
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::gigaam
