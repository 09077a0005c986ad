// Token keep-warm: while a dictation records, the account's access token is fetched again just
// after the token cache would renew it, so the upload after the stop does not wait for a
// refresh. The task changes no flow state; it ends with the recording, with a token that states
// no lifetime, or when no token can be had.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "account/account.hpp"
#include "runtime/task.hpp"

namespace orvi::dictation_flow {

// L − 29 s for a lifetime L of at least 31 s, else L + 1 s.
std::chrono::seconds keep_warm_delay(std::int64_t lifetime_s);

struct KeepWarmServices {
    std::function<runtime::Task<Result<account::RefreshOutcome>>()> access_token;
    // The run of this recording id is still in phase "recording".
    std::function<bool()> still_recording;
    // Sleeps; the wait is cut into slices of at most `kKeepWarmCheck` to re-check the recording.
    std::function<runtime::Task<void>(std::chrono::milliseconds)> sleep;
};

inline constexpr std::chrono::milliseconds kKeepWarmCheck{500};

runtime::Task<void> keep_access_token_warm(KeepWarmServices services);

}  // namespace orvi::dictation_flow
