// What every upload of a run shares: the registry of the runs' cancel signals, the service check
// before the first upload to an unverified origin, and the one retry after a connection that
// failed before anything was sent.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http/http.hpp"
#include "runtime/cancel.hpp"
#include "runtime/task.hpp"
#include "transport/detail/transcribe_records.hpp"

namespace orvi::transport {

// The one retry after a failure marked as never sent: false when already used, when the failure
// was sent, or when the run forbids it; else marks it used, logs, waits `delay` (cut short by a
// cancel, which the caller's next step sees) and answers true.
runtime::Task<bool> unsent_retry(const TranscribeError& failure, bool& used, bool forbidden, runtime::CancelToken cancel,
                                 std::chrono::milliseconds delay = std::chrono::milliseconds(400));

// The service check step of a transcription: the shared check for the origin, a second one when
// a joined check failed, and the unsent retry.
runtime::Task<TranscribeResult<void>> verify_service(
    std::shared_ptr<http::HttpClient> client, std::string endpoint_url, bool no_unsent_retry,
    runtime::CancelToken cancel, std::chrono::milliseconds retry_delay = std::chrono::milliseconds(400));

}  // namespace orvi::transport
