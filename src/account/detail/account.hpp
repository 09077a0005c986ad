// The account core: sign-in hand-off with PKCE and code exchange, the session record and its
// commands, the token refresh with the process-wide access-token cache, and account switching.
//
// `AccountState` is managed state (one per process) holding the account fields of the
// application state: the sign-in map, the pending account switch and the access-token cache.
// Invariants:
//   - lock order: credential lock, then session lock (or the sign-in map), then the pending
//     account switch; the token cache's async lock is never taken under any of them;
//   - every write or removal of the session record raises the account epoch; a session write
//     of the exchange, a switch or a refresh happens only while the epoch still equals the one
//     noted at the start;
//   - at most one `/auth/refresh` round trip runs at a time (the cache lock is held across it);
//   - the cache holds only `ok` outcomes, each tagged with the epoch it was obtained under.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/detail/account_protocol.hpp"
#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "credentials/credential_store.hpp"
#include "platform/platform.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "shell/shell.hpp"

namespace orvi::account {

inline constexpr const char* kAppStateMissingText = "AppState fehlt";
inline constexpr const char* kLoginStateUnknownText = "Login state ist unbekannt oder abgelaufen.";
inline constexpr const char* kExchangeFailedPrefix = "Einmalcode konnte nicht eingelöst werden: ";
inline constexpr const char* kReplyUnreadablePrefix = "Antwort unlesbar: ";
inline constexpr const char* kNoTokensText = "Server lieferte keine Tokens.";
inline constexpr const char* kSessionUnreadableText = "Session unlesbar";
inline constexpr const char* kAccountChangedDuringLoginText = "Account changed during login";
inline constexpr const char* kNoPendingSwitchText = "Kein bestätigungspflichtiger Konto-Wechsel vorhanden.";
inline constexpr const char* kSwitchExpiredText = "Konto-Wechsel ist abgelaufen.";
inline constexpr const char* kAuthSessionChangedEvent = "auth-session-changed";

inline constexpr std::chrono::seconds kPendingLoginLifetime{900};
inline constexpr std::chrono::seconds kAccountSwitchLifetime{600};
inline constexpr std::chrono::seconds kCacheMargin{30};
inline constexpr std::chrono::milliseconds kRotationRetryDelayMs{150};
inline constexpr int kRotationAttempts = 3;
inline constexpr std::size_t kReplyLimitBytes = 1024 * 1024;

struct PendingLogin {
    std::string verifier;
    MonoTime expires;
};

struct PendingAccountSwitch {
    std::string access_token;
    std::string refresh_token;
    std::string email;
    std::optional<std::string> sub;
    MonoTime deadline;
    std::uint64_t epoch = 0;
    std::int64_t expires_in_s = 3600;
};

struct RefreshOutcome {
    bool ok = false;
    bool expired = false;
    std::optional<std::string> access_token;
    std::optional<std::int64_t> expires_in_s;

    // {ok, accessToken, expiresIn, expired}
    OrderedJson to_json() const;
    bool operator==(const RefreshOutcome&) const = default;
};

struct CachedToken {
    MonoTime expires;
    std::uint64_t epoch = 0;
    RefreshOutcome outcome;
};

struct LoginChallenge {
    std::string challenge;
    std::string state;
};

struct ExchangeReply {
    bool ok = false;
    std::optional<std::string> access_token;
    std::optional<std::int64_t> expires_in_s;
    std::optional<std::string> email;
    std::optional<std::string> sub;
    bool account_switch = false;

    // {ok, accessToken, expiresIn, email, sub, accountSwitch}
    OrderedJson to_json() const;
};

struct AccountOptions {
    // The account service's API root; the built-in one unless a test points it elsewhere.
    std::string service_base_url = account::service_base_url();
    // Ends a running recording and resets the dictation to idle at sign-out; none: nothing to end.
    std::function<Status()> reset_dictation;
    // The windows told (`auth-session-changed` false) when a refresh ends the session because the
    // service no longer accepts it; none: no window to tell.
    shell::Shell* windows = nullptr;
};

class AccountState {
public:
    AccountState(std::shared_ptr<credentials::CredentialStore> store, platform::Platform& platform,
                 AccountOptions options = {});

    credentials::CredentialStore& store() { return *store_; }
    platform::Platform& platform() const { return platform_; }
    const AccountOptions& options() const { return options_; }
    MonoTime mono_now() const { return platform_.monotonic_clock.now(); }

    // State text -> pending login, behind its own mutex.
    Poisonable<std::map<std::string, PendingLogin, std::less<>>> sign_ins;
    // At most one switch waiting for the user's decision.
    Poisonable<std::optional<PendingAccountSwitch>> pending_switch;
    // The process-wide access-token slot.
    runtime::AsyncMutex<std::optional<CachedToken>> token_cache;
    // Set while a keyring watch runs (at most one does).
    std::atomic<bool> keyring_watch_running{false};

private:
    std::shared_ptr<credentials::CredentialStore> store_;
    platform::Platform& platform_;
    AccountOptions options_;
};

// --- Sign-in hand-off -------------------------------------------------------------------------

// SHA-256 of the verifier's bytes, URL-safe base64 without padding.
std::string pkce_challenge(std::string_view verifier);
// 32 random bytes, URL-safe base64 without padding (43 characters).
Result<std::string> random_login_value(platform::RandomSource& random);

runtime::Task<Result<LoginChallenge>> auth_login_challenge(std::shared_ptr<AccountState> account, runtime::Runtime& rt);

// Blocking: consumes the pending login of `state` (memory first, then the store) and answers its
// verifier.
Result<std::string> read_stored_pkce_entry(AccountState& account, std::string_view state);

// Blocking: writes the session record while the epoch is still `expected_epoch`, then raises it.
Status commit_session(AccountState& account, std::string_view record, std::uint64_t expected_epoch);

// `auth-session-changed` with `present` to every window but `caller_label`.
void emit_auth_session_changed(shell::Shell& shell, std::string_view caller_label, bool present);

runtime::Task<Result<ExchangeReply>> auth_exchange(std::shared_ptr<AccountState> account, runtime::Runtime& rt,
                                                   shell::Shell& shell, std::string caller_label, std::string code,
                                                   std::string state);

// --- Session record ---------------------------------------------------------------------------

// Blocking: the stored record under the credential and session locks, if the epoch is still
// `expected_epoch`; sets the session presence.
Result<std::optional<std::string>> read_session_for_epoch(AccountState& account, std::uint64_t expected_epoch);

// null, or {email, sub}.
runtime::Task<Result<OrderedJson>> get_auth_session(std::shared_ptr<AccountState> account, runtime::Runtime& rt);
runtime::Task<Status> set_auth_session(std::shared_ptr<AccountState> account, runtime::Runtime& rt, shell::Shell& shell,
                                       std::string caller_label, std::string value);
runtime::Task<Status> auth_logout(std::shared_ptr<AccountState> account, runtime::Runtime& rt, shell::Shell& shell,
                                  std::string caller_label);

// --- Keyring watch ----------------------------------------------------------------------------

// The waits of the keyring watch: the first, doubled after every attempt up to the longest.
inline constexpr std::chrono::milliseconds kKeyringRetryFirstMs{1000};
inline constexpr std::chrono::milliseconds kKeyringRetryLongestMs{30000};

// After a session read failed because the keyring is locked, missing or silent: reads the
// session again after each wait (every read ends by the store's keyring limit) until the
// keyring answers, then tells every window (`auth-session-changed` with whether a session is
// stored), so that a keyring unlocked later picks the session up by itself. Starts nothing while
// a watch runs or when `error` is not the keyring's failure. Another failure of a later read
// (a changed account, a runtime shutting down) ends the watch quietly.
void watch_keyring_after(std::shared_ptr<AccountState> account, runtime::Runtime& rt, std::string_view error);

// --- Token refresh ----------------------------------------------------------------------------

// One round trip to `/auth/refresh` under the expected epoch; does not touch the cache. A refresh
// that ends the session tells every window but `caller_label` (the window that asked, which
// learns it from the outcome; empty when the core itself asked).
runtime::Task<Result<RefreshOutcome>> refresh_access_token(std::shared_ptr<AccountState> account, runtime::Runtime& rt,
                                                           std::uint64_t expected_epoch, std::string caller_label = {});
// The cached token while it is fresh and of the current epoch; otherwise a refresh.
runtime::Task<Result<RefreshOutcome>> cached_access_token(std::shared_ptr<AccountState> account, runtime::Runtime& rt,
                                                          std::string caller_label = {});
// Always a refresh.
runtime::Task<Result<RefreshOutcome>> force_refresh_access_token(std::shared_ptr<AccountState> account,
                                                                 runtime::Runtime& rt, std::string caller_label = {});

// --- Account switching ------------------------------------------------------------------------

runtime::Task<Result<ExchangeReply>> auth_confirm_account_switch(std::shared_ptr<AccountState> account,
                                                                 runtime::Runtime& rt, shell::Shell& shell,
                                                                 std::string caller_label);
// Drops a waiting switch; a poisoned lock is skipped.
void auth_reject_account_switch(AccountState& account);
// The waiting switch's email; none when nothing waits or the lock is poisoned.
std::optional<std::string> pending_switch_email(AccountState& account);

}  // namespace orvi::account
