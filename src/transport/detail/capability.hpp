// The transcription service's capability check: one GET of "{base}/catalog" deciding whether the
// service honours request ids ("/transcription/idempotency" must be the integer 1). Checks for
// one origin that overlap share one request; a check runs to its end even when every caller has
// stopped waiting, and its success marks the origin verified and warm.
// Also the process-wide transcription HTTP client the check, the prewarm and the uploads share.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "runtime/cancel.hpp"
#include "runtime/task.hpp"
#include "transport/detail/transcribe_records.hpp"

namespace orvi::transport {

// Built once on first use (3 s to connect, 90 s a request, idle connections kept 900 s, TCP
// keep-alive after 60 s); a build failure is kept and answered to every later use.
Result<std::shared_ptr<http::HttpClient>, TranscribeError> transcription_http_client();

// The endpoint without every trailing "/transcribe", followed by "/catalog".
std::string catalog_url(std::string_view endpoint_url);

runtime::Task<TranscribeResult<void>> check_transcription_capabilities(std::shared_ptr<http::HttpClient> client,
                                                                       std::string endpoint_url);

struct SharedCheckOutcome {
    TranscribeResult<void> outcome;
    bool joined = false;  // the caller joined a check already running for the origin
};
// The one check in flight for the endpoint's origin, started when none runs.
runtime::Task<SharedCheckOutcome> shared_capability_check(std::shared_ptr<http::HttpClient> client,
                                                          std::string endpoint_url);

// The same, the wait raced against `cancel` (the check itself goes on): a cancel answers
// "cancelled".
runtime::Task<SharedCheckOutcome> shared_capability_check(std::shared_ptr<http::HttpClient> client,
                                                          std::string endpoint_url, runtime::CancelToken cancel);

}  // namespace orvi::transport
