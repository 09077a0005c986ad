// The start of a run's cloud leg: before any audio is sent it decides whether the leg may run
// at all. On the vendor route a blocked account, a missing session or an unanswered session
// refresh end it with a flow error; otherwise the access token goes into the request (mark
// "tokenReady") and the cloud transcription runs. An own-key route skips straight to the call.
//
//   vendor:  cloud block? -> its cause ("no_credits" or "unauthorized") | no session? -> "unauthorized"
//            | token (await) -> keyring locked or silent "keyring_unavailable" (a local cause)
//                            | other failure "provider_failed" | account changed "cancelled"
//                            | no token "service_unreachable" or "unauthorized" | token -> call
//            | the call answered 401 -> the session is checked (forced refresh): rejected or
//              gone "unauthorized" | accepted: a retryable failure that remembers nothing
//              | unanswered "service_unreachable"
//   own key: call
//   call:    blank recording id or another slot? "internal" | the transcription
//
// The task holds no lock; dropping it drops the token fetch or the transcription in flight.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "account/account.hpp"
#include "base/time.hpp"
#include "credentials/credential_store.hpp"
#include "runtime/task.hpp"
#include "transport/transport.hpp"

namespace orvi::dictation_flow {

inline constexpr const char* kCloudBlockedText = "Cloud account is currently blocked";
inline constexpr const char* kNoCloudSessionText = "No cloud session is available";
inline constexpr const char* kRefreshUnansweredText = "The Orvi service did not answer the session refresh";
inline constexpr const char* kAccountChangedBeforeCloudText = "Account changed before cloud start";
inline constexpr const char* kEmptyRecordingIdText = "Recording id must not be empty.";
// The session could not be read because the keyring is locked, missing or silent.
inline constexpr const char* kKeyringUnavailableCode = "keyring_unavailable";
inline constexpr const char* kSessionRenewedText = "The service refused the access token; the session was renewed";

using CloudLegResult = transport::TranscribeResult<transport::TranscribeOutcome>;

// What the leg reaches of the program.
struct CloudLegServices {
    // The token cache of the signed-in account (Part of the account: the cached token or a refresh).
    std::function<runtime::Task<Result<account::RefreshOutcome>>()> access_token;
    // A forced refresh: the session's check after the service refused a token (none: no check).
    std::function<runtime::Task<Result<account::RefreshOutcome>>()> force_access_token;
    std::function<credentials::SessionPresence()> session_presence;
    std::function<std::uint64_t()> account_epoch;
    // The cloud transcription of the recording.
    std::function<runtime::Task<CloudLegResult>(transport::TranscribeRecordingCall)> transcribe;
    // The run's stage trace mark.
    std::function<void(std::string_view recording_id, std::string_view mark, MonoTime at)> timing_mark;
    const MonotonicClock* clock = &system_monotonic_clock();
};

struct CloudStartRequest {
    bool own_key_route = false;
    bool cloud_block_active = false;
    std::string cloud_block_code;     // what opened the block
    std::uint64_t account_epoch = 0;  // at the start of the run
    std::string recording_id;
    transport::TranscribeRecordingCall call;
};

runtime::Task<CloudLegResult> start_cloud_leg(const CloudLegServices& services, CloudStartRequest request);

// The cloud call of a run (the leg's, and the direct one of a lab mock run): a recording id that
// is blank and a slot other than "transcription" fail with code "internal" before anything is
// sent; otherwise the transcription's result as it is.
runtime::Task<CloudLegResult> request_cloud_transcription(
    std::function<runtime::Task<CloudLegResult>(transport::TranscribeRecordingCall)> transcribe,
    transport::TranscribeRecordingCall call);

}  // namespace orvi::dictation_flow
