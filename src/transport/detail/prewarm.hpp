// Connection prewarm: while the user still speaks, the capability check runs against the vendor
// service so that the upload finds a verified origin and a live pooled connection. Nothing waits
// for it; a failure is handed to the dictation run (which remembers it and may start its local
// model) through `on_failure`.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/task.hpp"
#include "transport/detail/transcribe_records.hpp"

namespace orvi::transport {

inline constexpr std::chrono::seconds kPrewarmFreshness{900};

// "{base without trailing slashes}/transcribe".
std::string transcription_endpoint_url(std::string_view service_base_url);

// False for own-key runs, and while the warm record holds the verified origin of the endpoint
// from less than 900 s before `now`.
bool prewarm_needed(std::string_view endpoint_url, bool model_source_is_byok,
                    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The prewarm task: the shared capability check, one log record, and `on_failure` with the
// failure when it fails. Returns the outcome for callers that care (the spawner drops it).
runtime::Task<TranscribeResult<void>> run_transcription_prewarm(std::string endpoint_url,
                                                                std::function<void(const TranscribeError&)> on_failure);

}  // namespace orvi::transport
