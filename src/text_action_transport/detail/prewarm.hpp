// Connection prewarm of the text actions: when a recording starts on the vendor route, a plain
// GET of the service's "/capabilities" opens the pooled connection the next text action reuses,
// unless a vendor connection is known to have answered within the last 30 s.
//
// The warm mark is one process-wide optional instant behind a mutex: set by the trigger before
// it spawns a prewarm, by every vendor reply of a text action, and cleared by a failed prewarm
// (so that the next recording start tries again).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/time.hpp"
#include "http/http.hpp"
#include "runtime/task.hpp"

namespace orvi::text_action_transport {

inline constexpr std::chrono::seconds kWarmFreshness{30};
inline constexpr std::chrono::milliseconds kPrewarmLimitMs{5'000};

std::optional<MonoTime> text_connection_warm_mark();
void set_text_connection_warm_mark(std::optional<MonoTime> at);
// Sets the mark to now.
void mark_text_connection_warm(const MonotonicClock& clock = system_monotonic_clock());

enum class PrewarmOutcome { Ok, Unreachable };

// GET `url` within 5 s, body read up to 64 KiB and dropped; any status counts as reached.
// A failure clears the mark. Logs one debug record. `client` none: counts as failed.
runtime::Task<PrewarmOutcome> text_action_prewarm(std::shared_ptr<http::HttpClient> client, std::string url,
                                                  const MonotonicClock* clock = &system_monotonic_clock());

// The trigger of the recording start: nothing for "byok" or the lab's mock transcription, or
// while the mark is set and under 30 s old; otherwise sets the mark and hands the prewarm task
// for "{base}/capabilities" to `spawn`. Answers whether a prewarm was spawned.
bool maybe_prewarm_text_action_connection(const Json& settings, std::string_view vendor_api_base,
                                          std::shared_ptr<http::HttpClient> client,
                                          const std::function<void(runtime::Task<void>)>& spawn,
                                          const MonotonicClock& clock = system_monotonic_clock());

}  // namespace orvi::text_action_transport
