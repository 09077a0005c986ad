// Account switching: confirming or rejecting a sign-in of another account that waits in the
// pending account switch.
#include <utility>

#include "account/detail/account.hpp"

namespace orvi::account {

std::optional<std::string> pending_switch_email(AccountState& account) {
    auto guard = account.pending_switch.lock();
    if (!guard || !**guard) return std::nullopt;
    return (**guard)->email;
}

void auth_reject_account_switch(AccountState& account) {
    if (auto guard = account.pending_switch.lock(); guard.ok()) guard.value()->reset();
}

runtime::Task<Result<ExchangeReply>> auth_confirm_account_switch(std::shared_ptr<AccountState> account,
                                                                 runtime::Runtime& rt, shell::Shell& shell,
                                                                 std::string caller_label) {
    const std::uint64_t epoch = account->store().account_epoch();
    std::optional<PendingAccountSwitch> pending;
    if (auto guard = account->pending_switch.lock(); guard.ok()) pending = std::exchange(**guard, std::nullopt);
    if (!pending) co_return fail(kNoPendingSwitchText);
    if (pending->epoch != epoch) co_return fail(kAccountChangedDuringLoginText);
    if (pending->deadline <= account->mono_now()) co_return fail(kSwitchExpiredText);

    auto commit = [account, epoch, record = session_record_json(pending->email, pending->refresh_token, pending->sub)] {
        return commit_session(*account, record, epoch);
    };
    Status committed = co_await rt.spawn_blocking(std::move(commit));
    if (!committed) co_return fail(std::move(committed).error());
    emit_auth_session_changed(shell, caller_label, true);

    ExchangeReply reply;
    reply.ok = true;
    reply.access_token = pending->access_token;
    reply.expires_in_s = pending->expires_in_s;
    reply.email = pending->email;
    reply.sub = pending->sub;
    co_return reply;
}

}  // namespace orvi::account
