// The keyring watch: the session read tried again with growing waits until a keyring that was
// locked or silent answers, then the windows are told.
//
// States: idle -> watching (`keyring_watch_running` set; one wait and one read at a time) ->
// idle once a read answers (windows told) or fails for another reason (nobody told).
#include <algorithm>
#include <utility>

#include "account/detail/account.hpp"
#include "diagnostics/diagnostics.hpp"
#include "runtime/timer.hpp"

namespace orvi::account {
namespace {

runtime::Task<void> keyring_watch(std::shared_ptr<AccountState> account, runtime::Runtime* rt) {
    std::chrono::milliseconds wait = kKeyringRetryFirstMs;
    for (;;) {
        co_await runtime::sleep_for(wait);
        const std::uint64_t epoch = account->store().account_epoch();
        auto read = [account, epoch] { return read_session_for_epoch(*account, epoch); };
        auto stored = co_await rt->spawn_blocking(std::move(read));
        if (!stored && credentials::is_keyring_failure(stored.error())) {
            wait = std::min(wait * 2, kKeyringRetryLongestMs);
            continue;
        }
        account->keyring_watch_running.store(false);
        if (!stored) co_return;
        diagnostics::log_event(diagnostics::LogCategory::PlatformCall, diagnostics::LogLevel::Info, "account",
                               "keyring answers again",
                               diagnostics::PlatformCallFields{0, "keyring_watch", diagnostics::OperationStatus::ok()});
        if (shell::Shell* windows = account->options().windows) {
            emit_auth_session_changed(*windows, "", stored.value().has_value());
        }
        co_return;
    }
}

}  // namespace

void watch_keyring_after(std::shared_ptr<AccountState> account, runtime::Runtime& rt, std::string_view error) {
    if (!credentials::is_keyring_failure(error)) return;
    if (account->keyring_watch_running.exchange(true)) return;
    diagnostics::log_event(diagnostics::LogCategory::PlatformCall, diagnostics::LogLevel::Warn, "account",
                           "keyring unavailable; watching for it",
                           diagnostics::PlatformCallFields{0, "keyring_watch",
                                                           diagnostics::OperationStatus::failed(std::string(error))});
    rt.spawn(keyring_watch(std::move(account), &rt));
}

}  // namespace orvi::account
