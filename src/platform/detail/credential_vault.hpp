// The credential vault: generic credentials kept by the user's keyring, looked up by target
// name, read and written but never deleted. Limits: user name at most 513 characters, target
// name at most 32,767 characters, secret at most 2,560 bytes; a longer one is refused and
// nothing is written. A missing credential is not an error but "absent"; an unreachable or
// locked keyring is always an error, never an empty answer. Every call ends by its deadline: a
// keyring that has not answered by then (a service that never starts, a daemon that never
// replies, a prompt nobody answers) is an error too.
//
// Implementations: `SimulatedCredentialVault` (in memory, with injectable failures) for tests,
// `SecretServiceVault` (the desktop Secret Service through libsecret) on this machine.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace orvi::platform {

inline constexpr std::size_t kCredentialUserNameLimit = 513;
inline constexpr std::size_t kCredentialTargetNameLimit = 32767;
inline constexpr std::size_t kCredentialSecretLimitBytes = 2560;

inline constexpr const char* kSecretTooLongText = "The credential secret is longer than 2560 bytes.";
inline constexpr const char* kTargetNameTooLongText = "The credential target name is too long.";
inline constexpr const char* kUserNameTooLongText = "The credential user name is too long.";
inline constexpr const char* kVaultLockedText = "The keyring holding the credential is locked.";
inline constexpr const char* kVaultUnavailableText = "The credential store is not available.";
inline constexpr const char* kVaultWriteFailedText = "The credential could not be written.";
// A keyring that did not answer by the deadline; it begins with kVaultUnavailableText.
inline constexpr const char* kVaultNoAnswerText =
    "The credential store is not available. (The keyring did not answer in time.)";

// How long one call may wait for the keyring when the caller names no deadline.
inline constexpr std::chrono::milliseconds kVaultTimeLimit{5000};
using VaultDeadline = std::chrono::steady_clock::time_point;

struct GenericCredential {
    std::string target_name;
    std::string user_name;
    // Raw secret bytes (the store keeps UTF-16LE text here).
    std::string secret;
};

// Checks the three size limits; the error is the matching text above.
Status check_credential_limits(const GenericCredential& credential);

class CredentialVault {
public:
    virtual ~CredentialVault() = default;
    // The credential of `target_name`, absent when none exists, or the keyring's error text.
    virtual Result<std::optional<GenericCredential>> read(std::string_view target_name, VaultDeadline deadline) = 0;
    // Creates or replaces the credential of its target name.
    virtual Status write(const GenericCredential& credential, VaultDeadline deadline) = 0;

    // The same, within kVaultTimeLimit from now.
    Result<std::optional<GenericCredential>> read(std::string_view target_name) {
        return read(target_name, std::chrono::steady_clock::now() + kVaultTimeLimit);
    }
    Status write(const GenericCredential& credential) {
        return write(credential, std::chrono::steady_clock::now() + kVaultTimeLimit);
    }
};

// An in-memory vault. Failures are switched on and off by tests; while one is on, every call
// of the kind it affects answers its text.
class SimulatedCredentialVault final : public CredentialVault {
public:
    enum class Failure { None, Locked, ServiceMissing, WriteFails };

    using CredentialVault::read;
    using CredentialVault::write;
    // The deadline is not needed: the simulated vault answers at once.
    Result<std::optional<GenericCredential>> read(std::string_view target_name, VaultDeadline deadline) override;
    Status write(const GenericCredential& credential, VaultDeadline deadline) override;

    void set_failure(Failure failure);
    // Puts a credential in place without checks or counting (an earlier product's entry, a
    // damaged secret).
    void put(GenericCredential credential);
    std::optional<GenericCredential> peek(std::string_view target_name) const;
    std::size_t read_count() const;
    std::size_t write_count() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, GenericCredential, std::less<>> entries_;
    Failure failure_ = Failure::None;
    std::size_t reads_ = 0;
    std::size_t writes_ = 0;
};

// The Secret Service (org.freedesktop.secrets) through libsecret: one item per target name in
// the default collection, schema "de.orvi.typing.GenericCredential" with the attributes
// "target" and "user", the secret stored as binary. Calls block until the keyring answers or
// the deadline passes; run them in blocking tasks.
//
// libsecret and its D-Bus connection are used by one thread of the process only, the keyring
// thread, which runs their asynchronous calls on a main context of its own; callers hand their
// call over and wait for its answer until the deadline. At the deadline the keyring thread
// cancels the call (a prompt still open is dismissed); a caller that stopped waiting leaves the
// call's data with the keyring thread, which drops it when libsecret is done with it. A write
// that timed out may still reach a keyring that answers late.
class SecretServiceVault final : public CredentialVault {
public:
    using CredentialVault::read;
    using CredentialVault::write;
    Result<std::optional<GenericCredential>> read(std::string_view target_name, VaultDeadline deadline) override;
    Status write(const GenericCredential& credential, VaultDeadline deadline) override;
};

}  // namespace orvi::platform
