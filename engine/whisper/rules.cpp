// Whisper token rules on one row of logits (bans, timestamp pairing, greedy and temperature
// choice, log-probabilities, no-speech probability, compression ratio) and the segmentation of a
// window's tokens into timed segments, conditioning groups and the seek advance.
#include "whisper.hpp"

#include "blocks/simd_math.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace transcribe::whisper {
namespace {

// The logit a banned token gets. The softmax sums below skip values that are not finite, so a
// token set to this has no weight and adds nothing to the normaliser of the others.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// The largest finite value of row[i, b) in whole eights from i, which it advances past them.
__attribute__((target("avx2,fma"))) float finite_max_avx2(const float * row, int32_t & i, int32_t b) {
    const __m256 inf = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    __m256 m = _mm256_set1_ps(kNegInf);
    for (; i + 8 <= b; i += 8) {
        const __m256 v = _mm256_loadu_ps(row + i);
        // Clearing the sign bit gives the absolute value, and the ordered compare is false for
        // NaN, so lanes holding NaN or either infinity are replaced by -inf before they reach the
        // maximum.
        const __m256 finite = _mm256_cmp_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), v), inf, _CMP_LT_OQ);
        m = _mm256_max_ps(m, _mm256_blendv_ps(_mm256_set1_ps(kNegInf), v, finite));
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, m);
    return *std::max_element(lanes, lanes + 8);
}

// The largest value of row[i, n) in whole eights from i (NaN passed over), which it advances past
// them; -inf when none.
__attribute__((target("avx2,fma"))) float ordered_max_avx2(const float * row, int32_t & i, int32_t n) {
    __m256 m = _mm256_set1_ps(kNegInf);
    // vmaxps gives its second operand where either is NaN: the maximum so far stays.
    for (; i + 8 <= n; i += 8) m = _mm256_max_ps(_mm256_loadu_ps(row + i), m);
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, m);
    return *std::max_element(lanes, lanes + 8);
}

// Σ exp(x - m) over the finite values of row[i, b) in whole eights from i (m their largest), in
// double; advances i past them.
__attribute__((target("avx2,fma"))) double exp_sum_avx2(const float * row, int32_t & i, int32_t b, float m) {
    const __m256 vm = _mm256_set1_ps(m), lo = _mm256_set1_ps(-87.0f), zero = _mm256_setzero_ps();
    __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
    for (; i + 8 <= b; i += 8) {
        const __m256 y = _mm256_sub_ps(_mm256_loadu_ps(row + i), vm);
        // Finite values give y in [-inf, 0]; +inf and NaN fail the second test.
        const __m256 keep = _mm256_and_ps(_mm256_cmp_ps(y, lo, _CMP_GE_OQ), _mm256_cmp_ps(y, zero, _CMP_LE_OQ));
        // The clamp runs before the exponential and the mask after it: a finite value far below m
        // is first raised to -87 so the input stays in range, then its lane is zeroed. e^-87 is
        // about 1.6e-38, still a normal float.
        const __m256 p = _mm256_and_ps(simd::exp_nonpos(_mm256_max_ps(y, lo)), keep);
        s0 = _mm256_add_pd(s0, _mm256_cvtps_pd(_mm256_castps256_ps128(p)));
        s1 = _mm256_add_pd(s1, _mm256_cvtps_pd(_mm256_extractf128_ps(p, 1)));
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, _mm256_add_pd(s0, s1));
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

// Raises a negative start to 0 but does not limit b, so callers must pass an end no larger than
// the row. A range with b <= a changes nothing.
void ban_range(float * row, int32_t a, int32_t b) {
    a = std::max(a, 0);
    for (int32_t i = a; i < b; ++i) row[i] = kNegInf;
}

// The largest finite value of [a, b), -inf when none.
float finite_max(const float * row, int32_t a, int32_t b) {
    float m = kNegInf;
    int32_t i = a;
    // The vector helper leaves i at the first index it did not cover, and the plain loop finishes
    // from there: of 20 values it takes 16 and leaves 4.
    if (simd::have_avx2()) m = finite_max_avx2(row, i, b);
    for (; i < b; ++i)
        if (std::isfinite(row[i]) && row[i] > m) m = row[i];
    return m;
}

// log(sum(exp(x - m))) + m over finite values of [a, b); -inf when nothing finite. A step's
// greedy choice takes it over the whole vocabulary: with AVX2 eight exponentials at a time in
// single precision (relative error about 1e-7, values below e^-87 of the largest left out),
// summed in double as the plain loop sums.
float log_sum_exp(const float * row, int32_t a, int32_t b) {
    // Subtracting the largest value first keeps each exponential at or below 1. Two logits of 100
    // give exp(0) twice, s = 2 and a result of 100.693, where exp(100) would overflow a float.
    const float m = finite_max(row, a, b);
    if (!std::isfinite(m)) return kNegInf;
    double s = 0.0;
    int32_t i = a;
    if (simd::have_avx2()) s = exp_sum_avx2(row, i, b, m);
    for (; i < b; ++i)
        if (std::isfinite(row[i])) s += std::exp(static_cast<double>(row[i] - m));
    if (!(s > 0.0)) return kNegInf;
    return static_cast<float>(std::log(s)) + m;
}

// The first index of the row's largest value; 0 where row[0] is NaN (no value compares above
// it), and NaN elsewhere is passed over.
int32_t first_max(const float * row, int32_t n) {
    if (n <= 0 || std::isnan(row[0])) return 0;
    float m = row[0];
    int32_t i = 1;
    if (simd::have_avx2()) m = std::max(m, ordered_max_avx2(row, i, n));
    for (; i < n; ++i)
        if (row[i] > m) m = row[i];
    // A second pass for the index, so equal maxima resolve to the lowest one: {1, 3, 3} gives 1. A
    // row of nothing but -inf gives 0.
    for (int32_t j = 0; j < n; ++j)
        if (row[j] == m) return j;
    return 0;
}

}  // namespace

bool is_timestamp_token(int32_t id, int32_t timestamp_begin, int32_t n_vocab) {
    return id >= timestamp_begin && id < n_vocab;
}

// The unsigned cast turns a negative id into a very large number, so one comparison accepts
// exactly 0 to 50256. Ids above that are neither text nor, below timestamp_begin, timestamps.
bool is_text_token(int32_t id, int32_t timestamp_begin, int32_t n_vocab) {
    return !is_timestamp_token(id, timestamp_begin, n_vocab) && static_cast<uint32_t>(id) <= 50256u;
}

void ban_tokens(float * row, int32_t n_vocab, const std::vector<int32_t> & ids) {
    for (int32_t id : ids)
        if (id >= 0 && id < n_vocab) row[id] = kNegInf;
}

// hist holds the tokens the current attempt has decoded, without the prompt. The bans come first
// and the comparison of timestamp mass with text last, because that comparison must see the row as
// the earlier rules leave it.
void apply_timestamp_rules(float * row, const std::vector<int32_t> & hist, bool timestamps, int32_t no_ts,
                           int32_t tb, int32_t n_vocab, int32_t eot, int32_t max_initial_index) {
    if (!timestamps) return;
    if (no_ts >= 0 && no_ts < n_vocab) row[no_ts] = kNegInf;
    const size_t n = hist.size();
    const bool last_ts = n > 0 && is_timestamp_token(hist[n - 1], tb, n_vocab);
    // With fewer than two tokens the one before last counts as a timestamp, so a lone opening
    // timestamp is treated like a finished pair and must be followed by something other than a
    // timestamp.
    const bool penult_ts = n < 2 || is_timestamp_token(hist[n - 2], tb, n_vocab);
    if (last_ts) {
        // After two timestamps a third is banned. After text and one timestamp the ids below eot
        // are banned, which leaves a second timestamp to open the next segment, or the end of
        // text.
        if (penult_ts) ban_range(row, tb, n_vocab);
        else ban_range(row, 0, std::min(eot, n_vocab));
    }
    for (size_t i = n; i-- > 0;) {
        if (is_timestamp_token(hist[i], tb, n_vocab)) {
            // Keeps time from running backwards. With tb = 100, the history {100, 5, 150} bans 100
            // to 149 and still allows 150, since a segment may start where the last one ended;
            // {100, 5} bans 100 too, so a segment cannot close at its own start.
            const int32_t limit = (last_ts && !penult_ts) ? hist[i] : hist[i] + 1;
            ban_range(row, tb, std::min(limit, n_vocab));
            break;
        }
    }
    if (n == 0) {
        // The first token must be a timestamp, so everything below tb goes, the end of text
        // included where it lies there.
        ban_range(row, 0, std::min(tb, n_vocab));
        if (max_initial_index >= 0) {
            // Computed in 64 bits so that a large index cannot overflow. An index limit of 50
            // keeps tb to tb + 50 and bans from tb + 51.
            const int64_t from = int64_t{tb} + max_initial_index + 1;
            if (from < n_vocab) ban_range(row, static_cast<int32_t>(from), n_vocab);
        }
    }
    // Compares the timestamps' joint probability with the best single token below tb. Both would
    // be divided by the same softmax sum, so raw logits can be compared: two timestamps at 1.0
    // make 1.693 and beat a text token at 1.5, which is then banned although its logit is the
    // highest.
    const float mass = (tb >= n_vocab || tb < 0) ? kNegInf : log_sum_exp(row, tb, n_vocab);
    float best_text = kNegInf;
    for (int32_t i = 0; i < std::min(tb, n_vocab); ++i) best_text = std::max(best_text, row[i]);
    if (mass > best_text && tb > 0) ban_range(row, 0, std::min(tb, n_vocab));
}

// The log-probability is normalised over the row as it stands, so bans applied beforehand raise
// the share of the tokens left.
int32_t pick_greedy(const float * row, int32_t n_vocab, float * out_logprob) {
    if (n_vocab <= 0) {
        if (out_logprob != nullptr) *out_logprob = kNegInf;
        return 0;
    }
    const int32_t best = first_max(row, n_vocab);
    if (out_logprob != nullptr) {
        const float lse = log_sum_exp(row, 0, n_vocab);
        *out_logprob = std::isfinite(lse) ? row[best] - lse : kNegInf;
    }
    return best;
}

// Draws from the softmax at temperature t by walking the cumulative weights. A t of 0 or less is
// the greedy choice and uses no random numbers.
int32_t sample_token(const float * row, int32_t n_vocab, float t, std::mt19937 & gen, std::vector<double> * scratch) {
    if (n_vocab <= 0) return 0;
    if (t <= 0.0f) return first_max(row, n_vocab);
    float m = kNegInf;
    for (int32_t i = 0; i < n_vocab; ++i)
        if (std::isfinite(row[i]) && row[i] > m) m = row[i];
    if (!std::isfinite(m)) return 0;
    std::vector<double> local;
    std::vector<double> & w = scratch != nullptr ? *scratch : local;
    if (w.size() < static_cast<size_t>(n_vocab)) w.resize(static_cast<size_t>(n_vocab));
    // A scratch buffer from an earlier call may be larger and still hold old weights, so the part
    // in use is cleared each time; skipped tokens rely on finding 0 there.
    std::fill(w.begin(), w.begin() + n_vocab, 0.0);
    double s = 0.0;
    for (int32_t i = 0; i < n_vocab; ++i) {
        if (!std::isfinite(row[i])) continue;
        const float z = (row[i] - m) / t;
        w[static_cast<size_t>(i)] = std::exp(static_cast<double>(z));
        s += w[static_cast<size_t>(i)];
    }
    if (!(s > 0.0)) return first_max(row, n_vocab);
    const uint32_t a = static_cast<uint32_t>(gen());
    const uint32_t b = static_cast<uint32_t>(gen());
    // Builds a double in [0, 1) from 53 random bits: 32 from b above 21 from a. Each sampled token
    // takes two draws, a first, so changing their number or order changes what a given seed
    // produces.
    const double u = (static_cast<double>(b) * 2097152.0 + static_cast<double>(a >> 11)) * (1.0 / 9007199254740992.0);
    const double target = u * s;
    double run = 0.0;
    for (int32_t i = 0; i < n_vocab; ++i) {
        run += w[static_cast<size_t>(i)];
        // The strict comparison keeps weightless tokens out: with weights {0, 1, 1} and a target
        // of 0, index 0 leaves run at 0 and index 1 is returned.
        if (run > target) return i;
    }
    return n_vocab - 1;
}

// Uses the same scaling as sample_token, so the value is the log of the probability the token was
// drawn with. A t of 0 or less is read as 1.
float token_logprob(const float * row, int32_t n_vocab, int32_t token, float t) {
    if (token < 0 || token >= n_vocab) return kNegInf;
    const float tt = t > 0.0f ? t : 1.0f;
    float m = kNegInf;
    for (int32_t i = 0; i < n_vocab; ++i) {
        const float y = row[i] / tt;
        if (std::isfinite(y) && y > m) m = y;
    }
    if (!std::isfinite(m)) return kNegInf;
    double s = 0.0;
    for (int32_t i = 0; i < n_vocab; ++i) {
        const float y = row[i] / tt;
        if (std::isfinite(y)) s += std::exp(static_cast<double>(y - m));
    }
    if (!(s > 0.0)) return kNegInf;
    return row[token] / tt - (static_cast<float>(std::log(s)) + m);
}

float no_speech_probability(const float * row, int32_t n_vocab, int32_t id) {
    if (n_vocab <= 0 || id < 0 || id >= n_vocab) return 0.0f;
    float m = kNegInf;
    for (int32_t i = 0; i < n_vocab; ++i)
        if (std::isfinite(row[i]) && row[i] > m) m = row[i];
    if (!std::isfinite(m)) return 0.0f;
    double s = 0.0;
    for (int32_t i = 0; i < n_vocab; ++i)
        if (std::isfinite(row[i])) s += std::exp(static_cast<double>(row[i] - m));
    if (!(s > 0.0) || !std::isfinite(row[id])) return 0.0f;
    return static_cast<float>(std::exp(static_cast<double>(row[id] - m)) / s);
}

// Repetition compresses well, so looping output gives a high ratio. A very short list gives less
// than 1, because zlib's own framing outweighs the data.
float token_compression_ratio(const std::vector<int32_t> & tokens, int32_t n_vocab) {
    if (tokens.empty()) return 0.0f;
    // Bytes per token id: for 51865 ids, log2 is about 15.66, an eighth of it floors to 1, and w
    // is 2.
    const int w = n_vocab < 2 ? 1 : static_cast<int>(std::floor(std::log2(static_cast<double>(n_vocab)) * 0.125)) + 1;
    std::vector<unsigned char> raw;
    raw.reserve(tokens.size() * static_cast<size_t>(w));
    for (int32_t id : tokens)
        for (int j = 0; j < w; ++j) raw.push_back(static_cast<unsigned char>((static_cast<uint32_t>(id) >> (8 * j)) & 0xFF));
    uLongf out_len = compressBound(static_cast<uLong>(raw.size()));
    std::vector<unsigned char> out(out_len);
    if (compress2(out.data(), &out_len, raw.data(), static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION) != Z_OK ||
        out_len == 0)
        return 0.0f;
    return static_cast<float>(raw.size()) / static_cast<float>(out_len);
}

// Timestamps step by 0.02 s, so a limit of 1.0 s becomes index 50. The -1 for a negative or
// non-finite limit switches the rule off in apply_timestamp_rules.
int32_t max_initial_index_for(float v) {
    if (!std::isfinite(v) || v < 0.0f) return -1;
    return static_cast<int32_t>(std::floor(static_cast<double>(v) / 0.02));
}

std::vector<float> temperature_schedule(float temperature, float increment) {
    std::vector<float> out{temperature};
    if (increment > 0.0f) {
        // The slack above 1.0 absorbs rounding in the repeated additions: from 0 by 0.2 the last
        // step can land just over 1 and is still included, making six temperatures.
        for (float t = temperature + increment; t <= 1.0001f; t += increment) out.push_back(t);
    }
    return out;
}

// ---- segments ----

std::string trim_whitespace(const std::string & s) {
    const char * ws = " \t\n\r";
    const size_t a = s.find_first_not_of(ws);
    if (a == std::string::npos) return std::string();
    const size_t b = s.find_last_not_of(ws);
    return s.substr(a, b - a + 1);
}

std::string decode_text_span(const GgufTokenizer & tok, const std::vector<int32_t> & tokens, size_t first,
                             size_t last, int32_t tb, int32_t n_vocab) {
    if (first >= last) return std::string();
    std::vector<int32_t> kept;
    for (size_t i = first; i < last && i < tokens.size(); ++i)
        if (is_text_token(tokens[i], tb, n_vocab)) kept.push_back(tokens[i]);
    if (kept.empty()) return std::string();
    return trim_whitespace(tok.decode(kept.data(), static_cast<int32_t>(kept.size())));
}

// Times count in timestamp steps of 20 ms, each two feature frames of 10 ms. A cut is the index of
// the second of two adjacent timestamps: there one segment has closed and the next opens.
WindowSegments build_segments(const std::vector<int32_t> & tokens, const GgufTokenizer & tok, int64_t offset_ms,
                              int32_t window_frames, bool timestamps, int32_t tb, int32_t n_vocab) {
    WindowSegments out;
    out.seek_advance = window_frames;
    const size_t n = tokens.size();
    auto ts = [&](size_t i) { return is_timestamp_token(tokens[i], tb, n_vocab); };
    std::vector<size_t> cuts;
    for (size_t i = 1; i < n; ++i)
        if (ts(i - 1) && ts(i)) cuts.push_back(i);
    const bool single_ending = n >= 2 && !ts(n - 2) && ts(n - 1);
    if (cuts.empty()) {
        // Without a cut the window is one segment starting at offset_ms. Its length is the last
        // timestamp other than tb, or the whole window: 3000 frames are 1500 steps, 30000 ms.
        int64_t dur = window_frames / 2;
        for (size_t i = n; i-- > 0;) {
            if (ts(i) && tokens[i] != tb) {
                dur = tokens[i] - tb;
                break;
            }
        }
        if (timestamps && n > 0) {
            std::string text = decode_text_span(tok, tokens, 0, n, tb, n_vocab);
            if (!text.empty()) out.segments.push_back({std::move(text), offset_ms, offset_ms + dur * 20, 0, 0, 0, 0});
        }
        if (n > 0) out.token_groups.push_back(tokens);
        return out;
    }
    if (single_ending) cuts.push_back(n);
    else cuts.back() += 1;
    size_t prev = 0;
    for (size_t ci = 0; ci < cuts.size(); ++ci) {
        const size_t c = cuts[ci];
        const bool last = ci + 1 == cuts.size();
        if (prev < c && ts(prev)) {
            // In the final span of a window that does not end on a single timestamp, the last
            // element is the opening half of a pair, so the closing time sits one place earlier.
            const size_t e = (last && !single_ending) ? c - 2 : c - 1;
            if (prev <= e && e < n && ts(e)) {
                if (timestamps) {
                    std::string text = decode_text_span(tok, tokens, prev, c, tb, n_vocab);
                    const int64_t start = offset_ms + int64_t{tokens[prev] - tb} * 20;
                    const int64_t end = std::max(start, offset_ms + int64_t{tokens[e] - tb} * 20);
                    if (!text.empty()) out.segments.push_back({std::move(text), start, end, 0, 0, 0, 0});
                }
                out.token_groups.emplace_back(tokens.begin() + static_cast<std::ptrdiff_t>(prev),
                                              tokens.begin() + static_cast<std::ptrdiff_t>(std::min(c, n)));
            }
        }
        prev = c;
    }
    // Resumes at the close of the last complete segment: T5 gives 10 frames. The result may be 0,
    // which run treats as a full window's advance.
    if (!single_ending && prev > 1 && prev - 2 < n && ts(prev - 2)) out.seek_advance = (tokens[prev - 2] - tb) * 2;
    return out;
}

}  // namespace transcribe::whisper
