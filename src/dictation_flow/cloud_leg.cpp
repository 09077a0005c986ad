#include "dictation_flow/cloud_leg.hpp"

#include <utility>

#include "base/unicode.hpp"
#include "transport/transcribe_request.hpp"

namespace orvi::dictation_flow {

namespace {

using transport::TranscribeError;

CloudLegResult refusal(const char* code, std::string message, bool retryable) {
    return fail(TranscribeError::of(code, std::move(message), retryable));
}

}  // namespace

runtime::Task<CloudLegResult> start_cloud_leg(const CloudLegServices& services, CloudStartRequest request) {
    if (!request.own_key_route) {
        if (request.cloud_block_active) co_return refusal("no_credits", kCloudBlockedText, false);
        if (services.session_presence() == credentials::SessionPresence::Absent) {
            co_return refusal("unauthorized", kNoCloudSessionText, false);
        }
        auto fetch = services.access_token();
        Result<account::RefreshOutcome> token = co_await std::move(fetch);
        if (!token) {
            // A keyring that is locked or silent says nothing about the service: the run keeps
            // its recording for a retry and the service is not remembered as failing.
            if (credentials::is_keyring_failure(token.error())) {
                TranscribeError keyring = TranscribeError::local(kKeyringUnavailableCode, std::move(token).error());
                keyring.retryable = true;
                co_return fail(std::move(keyring));
            }
            co_return refusal("provider_failed", std::move(token).error(), true);
        }
        if (services.account_epoch() != request.account_epoch) {
            co_return refusal("cancelled", kAccountChangedBeforeCloudText, false);
        }
        if (token->ok && token->access_token) {
            services.timing_mark(request.recording_id, "tokenReady", services.clock->now());
            request.call.request.access_token = *token->access_token;
        } else if (!token->expired && services.session_presence() != credentials::SessionPresence::Absent) {
            co_return refusal("service_unreachable", kRefreshUnansweredText, true);
        } else {
            co_return refusal("unauthorized", kNoCloudSessionText, false);
        }
    }
    auto call = request_cloud_transcription(services.transcribe, std::move(request.call));
    co_return co_await std::move(call);
}

runtime::Task<CloudLegResult> request_cloud_transcription(
    std::function<runtime::Task<CloudLegResult>(transport::TranscribeRecordingCall)> transcribe,
    transport::TranscribeRecordingCall call) {
    // Refused here, the request never reaches the service: a fault of this machine.
    if (unicode::trim_white_space(call.request.recording_id).empty()) {
        co_return fail(TranscribeError::local("internal", kEmptyRecordingIdText));
    }
    if (Status slot = transport::ensure_transcription_slot(call.request.slot); !slot) {
        co_return fail(TranscribeError::local("internal", slot.error()));
    }
    auto transcription = transcribe(std::move(call));
    co_return co_await std::move(transcription);
}

}  // namespace orvi::dictation_flow
