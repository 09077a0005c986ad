// The session record's commands: the epoch-guarded read, get, set and sign-out.
#include <utility>

#include "account/detail/account.hpp"
#include "base/unicode.hpp"

namespace orvi::account {

using credentials::SessionPresence;

Result<std::optional<std::string>> read_session_for_epoch(AccountState& account, std::uint64_t expected_epoch) {
    auto& store = account.store();
    ORVI_TRY(auto credential_guard, store.lock_credentials());
    {
        ORVI_TRY(auto session_guard, store.lock_session());
        ORVI_CHECK(store.check_account_epoch(expected_epoch));
    }
    // The record and the epoch change only under the credential lock, held here throughout, so
    // the record read belongs to the epoch just checked. The session lock is not held while the
    // keyring is asked: a dispatch that only checks the epoch under it never waits for the keyring.
    ORVI_TRY(auto stored, store.read_auth_credential(credentials::kSessionId));
    ORVI_TRY(auto session_guard, store.lock_session());
    store.set_session_presence(stored ? SessionPresence::Present : SessionPresence::Absent);
    return stored;
}

runtime::Task<Result<OrderedJson>> get_auth_session(std::shared_ptr<AccountState> account, runtime::Runtime& rt) {
    const std::uint64_t epoch = account->store().account_epoch();
    auto read = [account, epoch] { return read_session_for_epoch(*account, epoch); };
    auto stored = co_await rt.spawn_blocking(std::move(read));
    if (!stored) {
        watch_keyring_after(account, rt, stored.error());
        co_return fail(std::move(stored).error());
    }
    if (!stored.value()) co_return OrderedJson();
    auto parsed = json::parse(*stored.value());
    if (!parsed) co_return fail(kSessionUnreadableText);
    const Json& record = parsed.value();
    if (!record.is_object()) co_return OrderedJson();
    auto email = record.find("email");
    if (email == record.end() || !email->is_string()) co_return OrderedJson();
    std::string trimmed = unicode::trim_white_space(email->get<std::string>());
    if (trimmed.empty()) co_return OrderedJson();
    OrderedJson reply = OrderedJson::object();
    reply["email"] = std::move(trimmed);
    auto sub = record.find("sub");
    reply["sub"] = sub != record.end() && sub->is_string() ? OrderedJson(sub->get<std::string>()) : OrderedJson();
    co_return reply;
}

runtime::Task<Status> set_auth_session(std::shared_ptr<AccountState> account, runtime::Runtime& rt,
                                       shell::Shell& shell, std::string caller_label, std::string value) {
    const bool present = !unicode::trim_white_space(value).empty();
    auto write = [account, value = std::move(value)]() -> Status {
        ORVI_TRY(auto credential_guard, account->store().lock_credentials());
        return account->store().write_auth_credential(credentials::kSessionId, value);
    };
    Status written = co_await rt.spawn_blocking(std::move(write));
    if (!written) co_return written;
    emit_auth_session_changed(shell, caller_label, present);
    co_return Status{};
}

runtime::Task<Status> auth_logout(std::shared_ptr<AccountState> account, runtime::Runtime& rt, shell::Shell& shell,
                                  std::string caller_label) {
    {
        auto pending = account->pending_switch.lock();
        if (!pending) co_return fail(std::move(pending).error());
        pending.value()->reset();
    }
    auto remove = [account]() -> Status {
        ORVI_TRY(auto credential_guard, account->store().lock_credentials());
        return account->store().delete_auth_credential(credentials::kSessionId);
    };
    Status removed = co_await rt.spawn_blocking(std::move(remove));
    if (!removed) co_return removed;
    Status reset;
    if (account->options().reset_dictation) {
        auto run_reset = [account] { return account->options().reset_dictation(); };
        reset = co_await rt.spawn_blocking(std::move(run_reset));
    }
    emit_auth_session_changed(shell, caller_label, false);
    co_return reset;
}

}  // namespace orvi::account
