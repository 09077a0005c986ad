/*
 * Remembers recent cloud failures as time windows in FlowInner and derives from past runs how long
 * a cloud attempt gets as a head start. A failure code opens either the service window or the
 * account's block window; the query functions read a window only while its deadline and account
 * epoch both hold. A successful run closes both windows and adds its duration to the samples
 * behind the head start. The functions take no lock themselves and work on the FlowInner they are
 * given.
 */
#include "dictation_flow/detail/service_memory.hpp"

#include <algorithm>
#include <vector>

#include "base/error_codes.hpp"

namespace orvi::dictation_flow {

namespace {

// The epoch comparison makes a window lapse as soon as the account epoch changes, without anyone
// clearing it. At the exact deadline the window is already closed.
bool window_open(const FlowInner& inner, const std::optional<MonoTime>& until, std::uint64_t epoch) {
    return until && epoch == inner.account_epoch() && inner.now() < *until;
}

}  // namespace

// Codes that cannot be parsed, and known ones not listed here, open no window.
ServiceWindow window_for_failure(std::string_view code) {
    const auto known = parse_transcribe_error_code(code);
    if (!known) return ServiceWindow::None;
    switch (*known) {
        case TranscribeErrorCode::Internal:
        case TranscribeErrorCode::RateLimited:
        case TranscribeErrorCode::ProviderFailed:
        case TranscribeErrorCode::RequestConflict:
        case TranscribeErrorCode::ServiceUnreachable: return ServiceWindow::ServiceDown;
        case TranscribeErrorCode::NoCredits:
        case TranscribeErrorCode::Unauthorized: return ServiceWindow::CloudBlock;
        default: return ServiceWindow::None;
    }
}

std::uint64_t remember_service_failure(FlowInner& inner, std::string_view code) {
    const std::uint64_t epoch = inner.account_epoch();
    const MonoTime until = inner.now() + kServiceWindowMs;
    switch (window_for_failure(code)) {
        case ServiceWindow::ServiceDown:
            // While a window is open the first cause is kept and only the deadline moves on:
            // provider failed followed by internal still reports provider failed. A rate limit
            // gives way to any later cause, and an expired window takes the new code.
            if (!window_open(inner, inner.service_down_until, inner.service_down_epoch) ||
                is_code(inner.service_down_code, TranscribeErrorCode::RateLimited)) {
                inner.service_down_code = std::string(code);
            }
            inner.service_down_until = until;
            inner.service_down_epoch = epoch;
            break;
        case ServiceWindow::CloudBlock:
            inner.cloud_block_until = until;
            inner.cloud_block_epoch = epoch;
            inner.cloud_block_code = std::string(code);
            break;
        case ServiceWindow::None: break;
    }
    return epoch;
}

std::optional<std::uint64_t> service_failure_recheck_ms(const FlowInner& inner) {
    if (!window_open(inner, inner.service_down_until, inner.service_down_epoch)) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*inner.service_down_until - inner.now());
    return static_cast<std::uint64_t>(left.count());
}

std::optional<std::string> service_failure_cause(const FlowInner& inner) {
    if (!window_open(inner, inner.service_down_until, inner.service_down_epoch)) return std::nullopt;
    return inner.service_down_code;
}

bool cloud_block_active(const FlowInner& inner) {
    return window_open(inner, inner.cloud_block_until, inner.cloud_block_epoch);
}

std::optional<std::string> cloud_block_cause(const FlowInner& inner) {
    if (!cloud_block_active(inner)) return std::nullopt;
    return inner.cloud_block_code;
}

std::size_t audio_bucket(const Json& audio_ms) {
    if (!audio_ms.is_number_integer()) return 0;
    // Unsigned values are read as unsigned first; read as signed, a huge one could turn negative
    // and land in the shortest bucket.
    if (audio_ms.is_number_unsigned()) {
        const auto ms = audio_ms.get<std::uint64_t>();
        return ms <= 20'000 ? 0 : ms <= 60'000 ? 1 : 2;
    }
    const auto ms = audio_ms.get<std::int64_t>();
    return ms <= 20'000 ? 0 : ms <= 60'000 ? 1 : 2;
}

std::uint64_t cloud_head_start(const FlowInner& inner, const Json& audio_ms) {
    const auto& samples = inner.cloud_durations[audio_bucket(audio_ms)];
    std::uint64_t base = 0;
    if (!samples.empty()) {
        std::vector<std::uint64_t> sorted(samples.begin(), samples.end());
        std::sort(sorted.begin(), sorted.end());
        const std::size_t n = sorted.size();
        // With 10 samples the rank is 99 / 10 = 9, the ninth smallest; with 1 sample it is 18 / 10
        // = 1, so the index below never goes under zero.
        const std::size_t rank = (9 * n + 9) / 10;  // ceil(0.9 n), from 1
        base = sorted[rank - 1];
    } else {
        std::uint64_t ms = 0;
        if (audio_ms.is_number_unsigned()) {
            ms = audio_ms.get<std::uint64_t>();
        } else if (audio_ms.is_number_integer()) {
            ms = static_cast<std::uint64_t>(std::max<std::int64_t>(audio_ms.get<std::int64_t>(), 0));
        }
        // Without samples the estimate comes from the audio length: 16000 ms gives 2000 + 2000 =
        // 4000, and a head start of 5000 after the margin. Missing or negative lengths count as 0
        // and end at 3000.
        base = ms / 8 + 2000;
    }
    // The margin is added only where it cannot wrap around; a wrapped sum would be clamped to the
    // minimum instead of the maximum.
    const std::uint64_t head = base > UINT64_MAX - 1000 ? UINT64_MAX : base + 1000;
    return std::clamp<std::uint64_t>(head, 2000, 8000);
}

void record_cloud_outcome(FlowInner& inner, std::uint64_t run_epoch, const Json& audio_ms, const CloudOutcome& outcome) {
    // A run started under another account epoch says nothing about the present account, so neither
    // its failure nor its duration is kept.
    if (inner.account_epoch() != run_epoch) return;
    if (!outcome.success) {
        // A failure with a local cause is no evidence against the service and opens no window.
        if (outcome.local_cause) return;
        remember_service_failure(inner, outcome.code ? std::string_view(*outcome.code) : "provider_failed");
        return;
    }
    inner.service_down_until.reset();
    inner.cloud_block_until.reset();
    inner.model_ready_mark = {};
    auto& samples = inner.cloud_durations[audio_bucket(audio_ms)];
    if (samples.size() >= kCloudDurationSamples) samples.pop_front();
    samples.push_back(outcome.duration_ms);
}

CloudOutcome CloudOutcome::failed(const transport::TranscribeError& error) {
    CloudOutcome out;
    // An empty code stays unset, so record_cloud_outcome falls back to its default code.
    if (!error.code.empty()) out.code = error.code;
    out.local_cause = error.local_cause;
    return out;
}

void clear_service_down(FlowInner& inner) { inner.service_down_until.reset(); }

void lift_credit_block(FlowInner& inner) {
    // A block with another cause, such as a refused authorization, stays in force.
    if (is_code(inner.cloud_block_code, TranscribeErrorCode::NoCredits)) inner.cloud_block_until.reset();
}

}  // namespace orvi::dictation_flow
