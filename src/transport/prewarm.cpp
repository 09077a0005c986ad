/*
 * Runs the shared capability check against the transcription endpoint ahead of an upload, and
 * decides whether such a run is worth making. The decision compares the endpoint's origin with the
 * warm and verified origins that are kept outside these functions. The outcome goes to the log, to
 * an optional failure callback and to the awaiting caller.
 */
#include "transport/detail/prewarm.hpp"

#include "diagnostics/diagnostics.hpp"
#include "transport/detail/capability.hpp"

namespace orvi::transport {

// Drops every trailing slash first, so a base ending in "/v1//" gives "/v1/transcribe" and not a
// doubled separator.
std::string transcription_endpoint_url(std::string_view service_base_url) {
    while (service_base_url.ends_with('/')) service_base_url.remove_suffix(1);
    return std::string(service_base_url) + "/transcribe";
}

bool prewarm_needed(std::string_view endpoint_url, bool model_source_is_byok, std::chrono::steady_clock::time_point now) {
    if (model_source_is_byok) return false;
    const std::string origin = url_origin(endpoint_url);
    const auto warm = warm_origin();
    // The comparison is strict: a connection aged exactly kPrewarmFreshness already counts as
    // stale.
    const bool fresh = warm && warm->origin == origin && now - warm->at < kPrewarmFreshness;
    return !(fresh && verified_origin() == origin);
}

runtime::Task<TranscribeResult<void>> run_transcription_prewarm(std::string endpoint_url,
                                                                std::function<void(const TranscribeError&)> on_failure) {
    const auto started = std::chrono::steady_clock::now();
    TranscribeResult<void> outcome;
    auto client = transcription_http_client();
    if (!client.ok()) {
        TranscribeError error = client.error();
        // A client that could not be created never reached the network, so its failure gets the
        // Unknown class.
        error.failure_class = NetworkFailureClass::Unknown;
        outcome = fail(std::move(error));
    } else {
        SharedCheckOutcome shared = co_await shared_capability_check(*client, endpoint_url);
        outcome = std::move(shared.outcome);
    }
    diagnostics::CommandFields fields;
    fields.name = "transcribe_prewarm";
    fields.duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    if (!outcome.ok()) {
        fields.status = diagnostics::OperationStatus::failed(network_failure_class_name(
            outcome.error().failure_class.value_or(NetworkFailureClass::Unknown), outcome.error().status));
    }
    diagnostics::log_event(diagnostics::LogCategory::Command, diagnostics::LogLevel::Debug, "audio.transcribe",
                           "transcription connection prewarm finished", fields);
    // An empty callback is allowed, and a set one runs before the caller receives the outcome.
    if (!outcome.ok() && on_failure) on_failure(outcome.error());
    co_return outcome;
}

}  // namespace orvi::transport
