/*
 * Refetches the access token for as long as a recording lasts, and supplies a sleep that ends
 * early when the flow changes. Each round fetches, derives a delay from the stated lifetime and
 * waits it out in pieces, asking between them whether the recording goes on.
 */
#include "dictation_flow/detail/keep_warm.hpp"

#include <algorithm>

#include "base/ignore_result.hpp"
#include "runtime/cancel.hpp"
#include "runtime/timer.hpp"

namespace orvi::dictation_flow {

// A lifetime of 3600 s waits 3571 s and 31 s waits 2 s, but 30 s waits 31 s. Zero or negative
// lifetimes wait 1 s.
std::chrono::seconds keep_warm_delay(std::int64_t lifetime_s) {
    return std::chrono::seconds(lifetime_s >= 31 ? lifetime_s - 29 : std::max<std::int64_t>(lifetime_s, 0) + 1);
}

runtime::Task<void> keep_access_token_warm(KeepWarmServices services) {
    for (;;) {
        auto fetch = services.access_token();
        Result<account::RefreshOutcome> token = co_await std::move(fetch);
        if (!token || !token->ok || !token->expires_in_s) co_return;
        std::chrono::milliseconds left = keep_warm_delay(*token->expires_in_s);
        while (left.count() > 0) {
            if (!services.still_recording()) co_return;
            auto wait = services.wait(left);
            const std::chrono::milliseconds waited = co_await std::move(wait);
            // Clamping keeps the remainder from growing or going below zero when the reported wait
            // is negative or too long.
            left -= std::clamp(waited, std::chrono::milliseconds(0), left);
        }
        if (!services.still_recording()) co_return;
    }
}

runtime::Task<std::chrono::milliseconds> sleep_until_flow_change(State& flow, const MonotonicClock& clock,
                                                                 std::chrono::milliseconds limit,
                                                                 std::function<bool()> still) {
    auto changed = std::make_shared<runtime::CancelSource>();
    auto listening = flow.on_change([changed] { changed->cancel(); });
    // The listener is registered before this check, so a change in between cancels the sleep
    // instead of being missed.
    if (still && !still()) co_return std::chrono::milliseconds(0);
    const MonoTime began = clock.now();
    ignore_result(co_await runtime::sleep_for(limit, changed->token()),
                  "woken early or on time, the loop checks its state again");
    listening.reset();
    co_return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - began),
                       std::chrono::milliseconds(0));
}

}  // namespace orvi::dictation_flow
