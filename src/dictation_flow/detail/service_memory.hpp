// The flow's short memory of the vendor service for the signed-in account: the service-down
// window (180 s after a service failure: stop waiting for the cloud), the cloud-block window
// (180 s after a refusal for credits or authorisation: stop using the cloud), and the recent
// cloud durations from which the cloud head start is learnt.
// Every window belongs to the account epoch it was opened under and counts as closed in any
// other. All of it lives in the flow state and is read and written under the flow lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "dictation_flow/detail/flow_state.hpp"
#include "transport/transport.hpp"

namespace orvi::dictation_flow {

inline constexpr std::chrono::milliseconds kServiceWindowMs{180'000};
inline constexpr std::size_t kCloudDurationSamples = 10;

enum class ServiceWindow { None, ServiceDown, CloudBlock };

// The window a failure code opens.
ServiceWindow window_for_failure(std::string_view code);

// Opens the window of `code` (now + 180 s, the current epoch); other codes change nothing.
// Answers the current account epoch.
std::uint64_t remember_service_failure(FlowInner& inner, std::string_view code);

// Whole milliseconds left in the service-down window of the current epoch (0 still open).
std::optional<std::uint64_t> service_failure_recheck_ms(const FlowInner& inner);
// The code that opened the service-down window while it is open; a service failure within the
// window of a rate limit takes its place, a rate limit within a failure's window does not.
std::optional<std::string> service_failure_cause(const FlowInner& inner);
bool cloud_block_active(const FlowInner& inner);
// The code that opened the cloud block ("no_credits" or "unauthorized") while it is open.
std::optional<std::string> cloud_block_cause(const FlowInner& inner);

// 0 up to 20000 ms, 1 up to 60000 ms, 2 beyond; anything but an integer counts as bucket 0.
std::size_t audio_bucket(const Json& audio_ms);

// Between 2000 and 8000 ms: the P90 of the bucket's recent durations (or a guess from the audio
// length without samples) plus 1000 ms.
std::uint64_t cloud_head_start(const FlowInner& inner, const Json& audio_ms);

// What a vendor cloud call ended with, for the memory.
struct CloudOutcome {
    bool success = false;
    std::uint64_t duration_ms = 0;    // success
    std::optional<std::string> code;  // failure
    bool local_cause = false;         // failure on this machine, not of the service

    static CloudOutcome succeeded(std::uint64_t duration_ms) { return {true, duration_ms, std::nullopt, false}; }
    static CloudOutcome failed(const transport::TranscribeError& error);
};

// Records the outcome of a run that started under `run_epoch` (own-key runs record nothing:
// callers do not call it for them). An account change since then leaves the memory alone, and
// so does a failure of local cause.
void record_cloud_outcome(FlowInner& inner, std::uint64_t run_epoch, const Json& audio_ms, const CloudOutcome& outcome);

// Closes the service-down window (the cloud block stays).
void clear_service_down(FlowInner& inner);

// Closes a cloud block that a lack of credits opened; one opened by a refused session stays.
// The user's own retry asks the service again: the balance may have been topped up meanwhile.
void lift_credit_block(FlowInner& inner);

}  // namespace orvi::dictation_flow
