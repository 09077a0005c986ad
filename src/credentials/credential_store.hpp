// The credential store: every secret of the program (session record, pending sign-ins,
// provider, search and the older single API key) as one generic credential of the vault,
// found by the service name and a credential name "kind:id".
//
// Invariants:
//   - nothing is ever deleted from the vault: a removal writes the removal marker, and a stored
//     marker reads as absent;
//   - a read may write: a value found only under a legacy service or in the fallback file is
//     copied to the own service, read back and compared before it is answered;
//   - every read or write runs in a blocking task holding the credential lock for the whole
//     task; lock order: credential lock, then session lock, then any lock of other state;
//   - a slow keyring holds nobody up for long: a task waits for the credential lock and for the
//     keyring, taken together, no longer than the store's keyring limit from the moment it asks
//     for the lock (the keyring's calls end by that deadline, and so does the wait for the lock,
//     with the vault's no-answer text); reads answered from memory never wait for either;
//   - the fallback file only shrinks; its path is fixed at most once, by the set-up migration;
//     a fallback file that cannot be read or parsed is skipped with a log record (never its
//     content): reads go on without it and a vault write that succeeded stays a success;
//   - a session record the vault accepted leaves a note file (no content) beside the fallback
//     file, and its removal removes the note: when the vault cannot be reached at all, a profile
//     without the note and without a fallback session reads the session as absent, since nothing
//     can be stored; with either, the vault's error stands;
//   - the account epoch only grows (atomic increments);
//   - the session record and pending sign-ins never enter the credential cache.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/result.hpp"
#include "platform/platform.hpp"
#include "runtime/runtime.hpp"
#include "base/managed_state.hpp"

namespace orvi::credentials {

inline constexpr const char* kServiceName = "de.orvi.typing";
// Searched in this order when the own service has no entry.
inline constexpr std::array<const char*, 2> kLegacyServiceNames = {"de.kestin.varrowdesk", "de.orvi.ki"};
// A stored value equal to this text means "absent".
inline constexpr std::string_view kRemovalMarker = "{\"deleted\":true}";
inline constexpr const char* kFallbackFileName = "credentials.fallback.json";
// Beside the fallback file: present while the vault holds a session record written by us.
inline constexpr const char* kSessionNoteFileName = ".session-stored";

inline constexpr const char* kSessionId = "session";
inline constexpr const char* kApiKeyName = "api-key";

inline constexpr const char* kInvalidIdentifierText = "Invalid credential identifier.";
inline constexpr const char* kFallbackUnreadablePrefix = "Fallback credential file is unreadable: ";
inline constexpr const char* kVerificationFailedText = "Credential migration verification failed.";
inline constexpr const char* kLegacyEntryInvalidText = "Legacy credential entry is invalid.";
inline constexpr const char* kAccountChangedText = "Account changed during token refresh";
inline constexpr const char* kStoreMissingText = "credential store is not set up";

// Whether a session record is stored, for readers that must not touch the store.
enum class SessionPresence : std::uint8_t { Unknown = 0, Absent = 1, Present = 2 };

// Whether `error` is the keyring's own failure: locked, unavailable or not answering in time
// (as opposed to a damaged value, a changed account or a failed lock).
bool is_keyring_failure(std::string_view error);

// kind ":" id with the id trimmed of Unicode white space; "Invalid credential identifier." for
// an empty or blank id, or one containing "/", "\" or U+0000.
Result<std::string> credential_key(std::string_view kind, std::string_view id);

// The store, one per process (registered as managed state by set-up). Methods marked
// "caller holds the credential lock" do vault and file work and belong in blocking tasks.
class CredentialStore {
public:
    // `keyring_limit`: how long one task may wait for the credential lock and the keyring.
    explicit CredentialStore(platform::CredentialVault& vault,
                             std::chrono::milliseconds keyring_limit = platform::kVaultTimeLimit);

    // The held credential lock. Leaving its scope by an exception poisons the lock.
    class CredentialGuard {
    public:
        CredentialGuard(CredentialGuard&& other) noexcept;
        CredentialGuard& operator=(CredentialGuard&&) = delete;
        ~CredentialGuard();
        // Marks the lock as unusable, as a failure inside the holder would.
        void poison();

    private:
        friend class CredentialStore;
        CredentialGuard(CredentialStore* owner, std::unique_lock<std::timed_mutex> lock);
        CredentialStore* owner_;
        std::unique_lock<std::timed_mutex> lock_;
        int exceptions_at_entry_;
    };

    // The credential lock (no data). Poisoned: "poisoned lock: another task failed inside". Not
    // free within the keyring limit (its holder waits for a keyring that does not answer): the
    // vault's no-answer text. The holder's keyring calls end by the same deadline.
    Result<CredentialGuard> lock_credentials();
    // The session lock; taken only while holding the credential lock (or alone by the account
    // switch step).
    Result<PoisonableLock::Guard> lock_session();
    // Without waiting: an empty error text while another holder has it.
    Result<PoisonableLock::Guard> try_lock_session();

    // Caller holds the credential lock.
    Result<std::optional<std::string>> read_credential(std::string_view name);
    // Caller holds the credential lock. An empty value writes the removal marker.
    Status write_credential(std::string_view name, std::string_view value);
    // Caller holds the credential lock: read_credential(credential_key("auth", id)).
    Result<std::optional<std::string>> read_auth_credential(std::string_view id);
    // Caller holds the credential lock, not the session lock (taken here). For id "session" the
    // account epoch is raised and the presence set whatever the write's result.
    Status write_auth_credential(std::string_view id, std::string_view value);
    Status delete_auth_credential(std::string_view id);

    // Account epoch: 0 at start, raised by one on every write or removal of the session record.
    std::uint64_t account_epoch() const;
    void raise_account_epoch();
    // "Account changed during token refresh" when the epoch differs from `expected`.
    Status check_account_epoch(std::uint64_t expected) const;

    // Written under the session lock, read without one.
    SessionPresence session_presence() const;
    void set_session_presence(SessionPresence presence);

    // Fixes the fallback file path; a later call keeps the first path.
    void fix_fallback_path(std::filesystem::path path);
    std::optional<std::filesystem::path> fallback_path() const;

    // The set-up step, before the first command (takes the credential lock itself): fixes the fallback path below the roaming application folder and moves
    // its members into the vault, in name order; stops quietly at the first problem.
    void migrate_fallback_credentials(const platform::KnownFolders& folders);

private:
    Result<std::optional<std::string>> read_store_entry(std::string_view service, std::string_view name);
    Status write_store_entry(std::string_view service, std::string_view name, std::string_view value);
    // Keeps the session note in step with a session record the vault accepted.
    void note_session_written(std::string_view name, std::string_view value);
    // Whether a read that found the vault unreachable may answer "absent" for `name`.
    bool nothing_stored_for(std::string_view name);
    Result<Json> load_fallback_file();
    Result<std::optional<std::string>> read_fallback_entry(std::string_view name);
    Status remove_fallback_entry(std::string_view name);
    // Writes `value` to the own service, reads it back and compares, then drops the fallback
    // member; answers `value`, or absent for the removal marker.
    Result<std::optional<std::string>> carry_over(std::string_view name, const std::string& value);

    // The deadline of the keyring calls: the holder's, or the keyring limit from now.
    platform::VaultDeadline keyring_deadline() const;

    platform::CredentialVault& vault_;
    const std::chrono::milliseconds keyring_limit_;
    std::timed_mutex credential_mutex_;
    bool credential_poisoned_ = false;  // under credential_mutex_
    // The deadline of the credential lock's holder, 0 while nobody holds it.
    std::atomic<platform::VaultDeadline::rep> hold_deadline_{0};
    PoisonableLock session_lock_;
    std::atomic<std::uint64_t> account_epoch_{0};
    std::atomic<std::uint8_t> session_presence_{static_cast<std::uint8_t>(SessionPresence::Unknown)};
    mutable std::mutex path_mutex_;
    std::optional<std::filesystem::path> fallback_path_;
};

// The credential cache, managed state of its own: credential name -> value, or absent when known
// not to be stored. Keys only; never the session record or pending sign-ins.
struct CredentialState {
    Poisonable<std::map<std::string, std::optional<std::string>, std::less<>>> cache;

    // Empties the cache (all dictations deleted); a poisoned lock does nothing.
    void clear();
};

// Answered from the cache when `app` manages a `CredentialState` holding `name`; otherwise read
// in a blocking task under the credential lock and remembered in the cache.
runtime::Task<Result<std::optional<std::string>>> cached_credential(std::shared_ptr<CredentialStore> store,
                                                                      const ManagedState& app,
                                                                      runtime::Runtime& rt, std::string name);
// cached_credential of credential_key("provider", provider_id); the key error passes through.
runtime::Task<Result<std::optional<std::string>>> provider_credential(std::shared_ptr<CredentialStore> store,
                                                                        const ManagedState& app,
                                                                        runtime::Runtime& rt,
                                                                        std::string provider_id);
// Removes `name` from the cache; nothing when no cache is managed or its lock is poisoned.
void forget_cached_credential(const ManagedState& app, std::string_view name);

}  // namespace orvi::credentials
