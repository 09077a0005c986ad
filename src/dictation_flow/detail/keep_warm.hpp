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
#include "base/time.hpp"
#include "dictation_flow/detail/flow_state.hpp"
#include "runtime/task.hpp"

namespace orvi::dictation_flow {

// L − 29 s for a lifetime L of at least 31 s, else L + 1 s.
std::chrono::seconds keep_warm_delay(std::int64_t lifetime_s);

struct KeepWarmServices {
    std::function<runtime::Task<Result<account::RefreshOutcome>>()> access_token;
    // The run of this recording id is still in phase "recording".
    std::function<bool()> still_recording;
    // Waits up to the given time, or less when the flow changes first; answers the time waited.
    // The recording is checked again after every wait.
    std::function<runtime::Task<std::chrono::milliseconds>(std::chrono::milliseconds)> wait;
};

runtime::Task<void> keep_access_token_warm(KeepWarmServices services);

// Sleeps up to `limit`, or until the next change of `flow`; answers the time slept. `still`
// is asked once the change is listened to, so a change just before the wait is not missed
// (false: no sleep).
runtime::Task<std::chrono::milliseconds> sleep_until_flow_change(State& flow, const MonotonicClock& clock,
                                                                 std::chrono::milliseconds limit,
                                                                 std::function<bool()> still);

}  // namespace orvi::dictation_flow
