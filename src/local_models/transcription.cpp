#include "local_models/detail/transcription.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "base/unicode.hpp"
#include "local_models/detail/activation.hpp"

namespace orvi::local_models {

namespace {

constexpr std::size_t kSearchWindow = 32'000;
constexpr std::size_t kFrame = 320;
constexpr std::size_t kMaxTerms = 24;
constexpr std::size_t kMaxTermChars = 120;
constexpr std::size_t kPromptBudget = 600;

bool cancelled(const CancelFlag& flag) { return flag && flag->load() != 0; }

}  // namespace

Result<std::vector<float>> decode_prepared_audio(const PreparedAudio& prepared, const CancelFlag& cancel, LocalModelId id) {
    if (cancelled(cancel)) return fail("cancelled");
    const auto start = std::chrono::steady_clock::now();
    Result<std::vector<float>> out = [&]() -> Result<std::vector<float>> {
        if (prepared.sample_rate != kLocalSampleRate) return fail("Prepared transcription audio must be 16 kHz.");
        if (!prepared.archive) return fail("Prepared transcription audio is missing.");
        return audio::decode_opus_archive(*prepared.archive);
    }();
    log_local_runtime_op(id, "decode", start, out.ok());
    return out;
}

std::vector<std::pair<std::size_t, std::size_t>> plan_segments(std::span<const float> samples, std::int64_t segment_ms) {
    const std::size_t n = samples.size();
    const std::size_t m = static_cast<std::size_t>(segment_ms) * 16;
    std::vector<std::pair<std::size_t, std::size_t>> out;
    if (n <= m) {
        out.emplace_back(0, n);
        return out;
    }
    std::size_t s = 0;
    for (;;) {
        const std::size_t e = s + m;
        const std::size_t f = std::max(e > kSearchWindow ? e - kSearchWindow : 0, s + kFrame);
        std::size_t cut = e;
        if (e > f) {
            const std::size_t frames = (e - f) / kFrame + ((e - f) % kFrame != 0 ? 1 : 0);
            double best = 0.0;
            bool have = false;
            for (std::size_t i = 0; i < frames; ++i) {
                const std::size_t begin = f + i * kFrame;
                if (begin >= n) break;
                const std::size_t end = std::min(begin + kFrame, n);
                double energy = 0.0;
                for (std::size_t k = begin; k < end; ++k) energy += static_cast<double>(samples[k]) * samples[k];
                if (!have || energy < best) {
                    best = energy;
                    cut = end;
                    have = true;
                }
            }
        }
        out.emplace_back(s, cut);
        if (n - cut > m) {
            s = cut;
            continue;
        }
        out.emplace_back(cut, n);
        return out;
    }
}

std::optional<std::string> build_term_prompt(const std::vector<std::string>& terms) {
    std::set<std::string> seen;
    std::vector<std::string> accepted;
    std::size_t chars = 0;
    for (const auto& raw : terms) {
        std::string term = unicode::trim_white_space(raw);
        if (term.empty()) continue;
        const std::size_t count = unicode::scalar_count(term);
        if (count > kMaxTermChars) continue;
        if (!seen.insert(unicode::to_lower(term)).second) continue;
        if (accepted.size() == kMaxTerms) break;
        if (chars + count + 2 * (accepted.size() + 1) > kPromptBudget) continue;
        chars += count;
        accepted.push_back(std::move(term));
    }
    if (accepted.empty()) return std::nullopt;
    std::string prompt;
    for (std::size_t i = 0; i < accepted.size(); ++i) {
        if (i > 0) prompt += ", ";
        prompt += accepted[i];
    }
    return prompt;
}

Result<LocalTranscript> run_local_transcription(const LocalTranscriptionRequest& request) {
    const auto start = std::chrono::steady_clock::now();
    const LocalModelId id = request.model ? request.model->id : LocalModelId::WhisperSmall;
    // The most threads any segment's run took.
    std::optional<std::array<std::int32_t, 2>> threads;
    Result<LocalTranscript> out = [&]() -> Result<LocalTranscript> {
        const auto samples = request.samples;
        if (samples.empty()) return fail("Lokale Transkription braucht Audio");
        for (float x : samples) {
            if (!std::isfinite(x)) return fail("Lokales Audio enthaelt ungueltige Samples");
        }
        if (cancelled(request.cancel)) return fail("Lokale Transkription wurde abgebrochen");
        double sum = 0.0;
        for (float x : samples) sum += static_cast<double>(x) * x;
        if (std::sqrt(sum / static_cast<double>(samples.size())) < kSilenceRms) return LocalTranscript{};
        if (!request.model || !request.model->engine) return fail("Lokale Transkription braucht ein geladenes Modell");
        auto session = create_session(request.model->engine);
        if (!session) return fail("Lokale Sitzung konnte nicht starten: " + session.error().text());
        set_abort_flag(**session, request.cancel);
        auto limits = session_limits(**session);
        if (!limits) return fail("Modellgrenzen konnten nicht gelesen werden: " + limits.error().text());
        const std::int64_t cap = id == LocalModelId::ParakeetTdt06bV3 ? kParakeetSegmentCapMs : kSegmentCapMs;
        const std::int64_t length_ms = limits->max_audio_ms >= 1 ? std::min(limits->max_audio_ms, cap) : cap;
        std::optional<std::string> prompt;
        if (!request.terms.empty() && model_supports_extension(*request.model->engine, 0, "WHRN")) {
            prompt = build_term_prompt(request.terms);
        }
        RunOptions options;
        options.language = request.language;
        if (prompt) options.whisper = WhisperOptions{prompt};
        LocalTranscript transcript;
        std::string joined;
        for (const auto& [begin, end] : plan_segments(samples, length_ms)) {
            if (cancelled(request.cancel)) return fail("Lokale Transkription wurde abgebrochen");
            auto result = run(**session, samples.subspan(begin, end - begin), options);
            if (!result) return fail("Lokale Transkription fehlgeschlagen: " + result.error().text());
            if (!threads) threads.emplace();
            for (std::size_t i = 0; i < 2; ++i) (*threads)[i] = std::max((*threads)[i], result->threads[i]);
            std::string text = unicode::trim_white_space(result->text);
            if (!text.empty()) {
                if (!joined.empty()) joined += ' ';
                joined += text;
            }
            if (!transcript.language && result->language) transcript.language = result->language;
        }
        transcript.text = std::move(joined);
        session->reset();
        return transcript;
    }();
    log_local_runtime_op(id, "transcribe", start, out.ok(), threads);
    return out;
}

}  // namespace orvi::local_models
