#include "dictation_flow/keep_warm.hpp"

#include <algorithm>

namespace orvi::dictation_flow {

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
            const auto slice = std::min(left, kKeepWarmCheck);
            auto nap = services.sleep(slice);
            co_await std::move(nap);
            left -= slice;
        }
        if (!services.still_recording()) co_return;
    }
}

}  // namespace orvi::dictation_flow
