// The credential store over the vault: names, reads with carry-over from legacy services and
// the fallback file, writes, the session-record writers, the set-up migration and the cache.
#include "credentials/credential_store.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "base/files.hpp"
#include "base/ignore_result.hpp"
#include "base/unicode.hpp"
#include "diagnostics/diagnostics.hpp"

namespace orvi::credentials {

namespace {

// Stores credentials as UTF-16LE secrets in the vault and answers reads from the own service, the
// legacy services or a JSON fallback file. Callers take lock_credentials first, which fixes one
// deadline that the vault calls made under the guard share. A read looks at the own entry, then
// the fallback member, then the legacy services, and carry_over copies what it finds elsewhere
// into the own service. Removal is a stored marker, so an own entry, even a removed one, ends the
// search. cached_credential puts an in-memory map in front of this and runs the read as a blocking
// job.
constexpr const char* kModule = "credentials";
constexpr const char* kNotUtf8Text = "The credential value is not valid UTF-8.";
constexpr const char* kNotUtf16Text = "The credential secret is not valid UTF-16.";
// Must equal what credential_key("auth", kSessionId) builds, since the session note is kept only
// for this exact name.
constexpr std::string_view kSessionCredentialName = "auth:session";

// UTF-8 text -> UTF-16LE bytes.
Result<std::string> to_utf16le(std::string_view text) {
    std::string out;
    // Two output bytes per input byte is the upper bound: ASCII doubles, while a four-byte
    // sequence becomes one surrogate pair of four bytes.
    out.reserve(text.size() * 2);
    auto put_unit = [&out](std::uint32_t unit) {
        out.push_back(static_cast<char>(unit & 0xFF));
        out.push_back(static_cast<char>((unit >> 8) & 0xFF));
    };
    std::size_t i = 0;
    while (i < text.size()) {
        auto b0 = static_cast<unsigned char>(text[i]);
        std::uint32_t cp = 0;
        std::size_t extra = 0;
        // The lead byte gives the number of continuation bytes and the top bits of the code point.
        // For E2 82 AC, cp starts at 2, becomes 0x82 and then 0x20AC, and is written as AC 20.
        if (b0 < 0x80) {
            cp = b0;
        } else if ((b0 & 0xE0) == 0xC0) {
            cp = b0 & 0x1F;
            extra = 1;
        } else if ((b0 & 0xF0) == 0xE0) {
            cp = b0 & 0x0F;
            extra = 2;
        } else if ((b0 & 0xF8) == 0xF0) {
            cp = b0 & 0x07;
            extra = 3;
        } else {
            return fail(kNotUtf8Text);
        }
        // Checked before the loop so that text[i + k] stays inside the view; a lead byte at the
        // very end is refused here.
        if (i + extra >= text.size()) return fail(kNotUtf8Text);
        for (std::size_t k = 1; k <= extra; ++k) {
            auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) return fail(kNotUtf8Text);
            cp = (cp << 6) | (b & 0x3F);
        }
        // The smallest code point that needs each length, indexed by the number of continuation
        // bytes. C0 80 decodes to 0, which is below 0x80, and is refused as overlong.
        static constexpr std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail(kNotUtf8Text);
        // Code points above the 16-bit range become a surrogate pair. U+1F600 minus 0x10000 is
        // 0xF600, giving D83D (0xD800 + 0x3D) and DE00 (0xDC00 + 0x200).
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put_unit(0xD800 + (cp >> 10));
            put_unit(0xDC00 + (cp & 0x3FF));
        } else {
            put_unit(cp);
        }
        i += extra + 1;
    }
    return out;
}

// UTF-16LE bytes -> UTF-8 text; odd lengths and unpaired surrogates are refused.
Result<std::string> from_utf16le(std::string_view bytes) {
    if (bytes.size() % 2 != 0) return fail(kNotUtf16Text);
    std::string out;
    // Only a starting size: one two-byte unit can grow to three UTF-8 bytes, and the string then
    // reallocates.
    out.reserve(bytes.size() / 2);
    auto unit_at = [&bytes](std::size_t i) {
        // The step through unsigned char prevents sign extension where char is signed; a byte such
        // as 0xAC would otherwise set all the higher bits of the unit.
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) |
               (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
    };
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        std::uint32_t cp = unit_at(i);
        // The low half of a valid pair is consumed together with its high half below, so a low
        // surrogate met here has no partner.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(kNotUtf16Text);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // The low half occupies bytes i + 2 and i + 3, and both must exist before unit_at
            // reads them.
            if (i + 3 >= bytes.size()) return fail(kNotUtf16Text);
            std::uint32_t low = unit_at(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return fail(kNotUtf16Text);
            // Reverses the split in to_utf16le: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            // Skips the low half; the loop's own step then moves past the high half.
            i += 2;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// The comparison is byte for byte, so the same JSON with other spacing counts as an ordinary
// value.
bool is_marker(const std::optional<std::string>& value) { return value && *value == kRemovalMarker; }

std::optional<std::string> unless_marker(std::optional<std::string> value) {
    if (is_marker(value)) return std::nullopt;
    return value;
}

// A log record about the fallback file. Its texts never carry file content: a parse failure is
// logged without the parser's description, which may quote the file.
void log_fallback_problem(const char* operation, const std::string& error) {
    // Recognises a parse failure by the prefix that load_fallback_file puts in front of the
    // parser's text. Any other error is logged unchanged, so a new error that could quote the file
    // needs this prefix too.
    std::string logged = error.rfind(kFallbackUnreadablePrefix, 0) == 0 ? "Fallback credential file is unreadable"
                                                                          : error;
    diagnostics::PlatformCallFields fields;
    fields.name = operation;
    fields.status = diagnostics::OperationStatus::failed(logged);
    diagnostics::log_event(diagnostics::LogCategory::PlatformCall, diagnostics::LogLevel::Warn, kModule,
                           "credential fallback file skipped", std::move(fields));
}

}  // namespace

// The locked text must match in full, while the unavailable text is only a prefix and may be
// followed by details.
bool is_keyring_failure(std::string_view error) {
    return error == platform::kVaultLockedText || error.starts_with(platform::kVaultUnavailableText);
}

// Only the id is checked; kind is taken as given. Kind "provider" with id " abc " gives
// "provider:abc", while "a/b" fails. White space inside the id stays.
Result<std::string> credential_key(std::string_view kind, std::string_view id) {
    std::string trimmed = unicode::trim_white_space(id);
    if (trimmed.empty() || trimmed.find('/') != std::string::npos || trimmed.find('\\') != std::string::npos ||
        trimmed.find('\0') != std::string::npos) {
        return fail(kInvalidIdentifierText);
    }
    std::string name(kind);
    name += ':';
    name += trimmed;
    return name;
}

// The vault is held by reference and must outlive the store.
CredentialStore::CredentialStore(platform::CredentialVault& vault, std::chrono::milliseconds keyring_limit)
    : vault_(vault), keyring_limit_(keyring_limit) {}

// Records how many exceptions are already in flight, so that a guard created during unwinding does
// not mistake an older exception for one raised in its own scope.
CredentialStore::CredentialGuard::CredentialGuard(CredentialStore* owner, std::unique_lock<std::timed_mutex> lock)
    : owner_(owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

// Clearing the source's owner makes its destructor do nothing. Otherwise, moving the guard into
// the Result of lock_credentials would reset the deadline while the lock is still held.
CredentialStore::CredentialGuard::CredentialGuard(CredentialGuard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      lock_(std::move(other.lock_)),
      exceptions_at_entry_(other.exceptions_at_entry_) {}

// The body runs before the member lock_ is destroyed, so both writes happen with the mutex held.
// Resetting the deadline after the release could wipe the one set by the next holder.
CredentialStore::CredentialGuard::~CredentialGuard() {
    if (owner_ == nullptr) return;
    if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->credential_poisoned_ = true;
    owner_->hold_deadline_.store(0);
}

// Later lock_credentials calls fail, since nothing sets the flag back; the present holder keeps
// its lock until the guard goes.
void CredentialStore::CredentialGuard::poison() {
    if (owner_ != nullptr) owner_->credential_poisoned_ = true;
}

Result<CredentialStore::CredentialGuard> CredentialStore::lock_credentials() {
    // Taken before the wait, so time spent queuing shortens what is left for the keyring. With a
    // limit of 10 s and a wait of 4 s, the vault calls have 6 s left.
    const platform::VaultDeadline deadline = std::chrono::steady_clock::now() + keyring_limit_;
    std::unique_lock<std::timed_mutex> lock(credential_mutex_, deadline);
    if (!lock.owns_lock()) return fail(platform::kVaultNoAnswerText);
    // May be read only now that the mutex is owned. Returning here releases it again through the
    // local unique_lock.
    if (credential_poisoned_) return fail(kPoisonedLockText);
    hold_deadline_.store(deadline.time_since_epoch().count());
    return CredentialGuard(this, std::move(lock));
}

// Zero means that there is no holder, and each call then gets a full limit of its own. The stored
// number is a steady_clock tick count, so changes to the system clock do not move it.
platform::VaultDeadline CredentialStore::keyring_deadline() const {
    const auto held = hold_deadline_.load();
    if (held != 0) return platform::VaultDeadline(platform::VaultDeadline::duration(held));
    return std::chrono::steady_clock::now() + keyring_limit_;
}

Result<PoisonableLock::Guard> CredentialStore::lock_session() { return session_lock_.lock(); }
Result<PoisonableLock::Guard> CredentialStore::try_lock_session() { return session_lock_.try_lock(); }

std::uint64_t CredentialStore::account_epoch() const { return account_epoch_.load(); }
void CredentialStore::raise_account_epoch() { account_epoch_.fetch_add(1); }

// For work that spans a wait: take account_epoch() first and pass it here before using the result.
// Any session write or removal in between makes the numbers differ.
Status CredentialStore::check_account_epoch(std::uint64_t expected) const {
    if (account_epoch_.load() != expected) return fail(kAccountChangedText);
    return {};
}

SessionPresence CredentialStore::session_presence() const {
    return static_cast<SessionPresence>(session_presence_.load());
}
void CredentialStore::set_session_presence(SessionPresence presence) {
    session_presence_.store(static_cast<std::uint8_t>(presence));
}

void CredentialStore::fix_fallback_path(std::filesystem::path path) {
    std::lock_guard<std::mutex> lk(path_mutex_);
    // An already fixed path wins, so the fallback file and the note beside it cannot move while
    // the store is in use.
    if (!fallback_path_) fallback_path_ = std::move(path);
}

// Returns a copy, which stays valid after the mutex is released.
std::optional<std::filesystem::path> CredentialStore::fallback_path() const {
    std::lock_guard<std::mutex> lk(path_mutex_);
    return fallback_path_;
}

// ---- vault entries -----------------------------------------------------------------------------

Result<std::optional<std::string>> CredentialStore::read_store_entry(std::string_view service, std::string_view name) {
    // The target name is the credential name, a dot and the service, so the same name under two
    // services gives two separate entries.
    std::string target = std::string(name) + "." + std::string(service);
    ORVI_TRY(auto credential, vault_.read(target, keyring_deadline()));
    // A missing entry is a success without a value. Only a failed vault call or a secret that is
    // not valid UTF-16 is an error, and read_credential relies on this difference.
    if (!credential) return std::optional<std::string>();
    ORVI_TRY(auto text, from_utf16le(credential->secret));
    return std::optional<std::string>(std::move(text));
}

Status CredentialStore::write_store_entry(std::string_view service, std::string_view name, std::string_view value) {
    ORVI_TRY(auto secret, to_utf16le(value));
    platform::GenericCredential credential;
    credential.target_name = std::string(name) + "." + std::string(service);
    credential.user_name = std::string(name);
    credential.secret = std::move(secret);
    ORVI_CHECK(platform::check_credential_limits(credential));
    ORVI_CHECK(vault_.write(credential, keyring_deadline()));
    // Reached only after the vault accepted the write, so a failed write leaves the note as it
    // was. Entries of other services do not count.
    if (service == kServiceName) note_session_written(name, value);
    return {};
}

// ---- session note ------------------------------------------------------------------------------

void CredentialStore::note_session_written(std::string_view name, std::string_view value) {
    if (name != kSessionCredentialName) return;
    auto path = fallback_path();
    // Before the set-up migration has fixed the path there is no place for a note, and none is
    // written.
    if (!path) return;
    const auto note = path->parent_path() / kSessionNoteFileName;
    std::error_code ec;
    if (value == kRemovalMarker) {
        std::filesystem::remove(note, ec);
    } else if (!std::filesystem::exists(note, ec)) {
        ignore_result(files::create_folders(note.parent_path()),
                      "the note is a hint for the next start, not the credential");
        ignore_result(files::write_atomic(note, ""), "the note is a hint for the next start, not the credential");
    }
}

// Answers true only on full evidence: the session name, a known path, no note and a readable
// fallback file without that member. Any doubt gives false, so the caller reports the vault's
// error instead of a missing session.
bool CredentialStore::nothing_stored_for(std::string_view name) {
    if (name != kSessionCredentialName) return false;
    auto path = fallback_path();
    if (!path) return false;
    std::error_code ec;
    // An existence check that itself fails counts as if the note were there.
    if (std::filesystem::exists(path->parent_path() / kSessionNoteFileName, ec) || ec) return false;
    auto fallback = load_fallback_file();
    // Tests for the member, not its type, so a session member that is not a string also prevents
    // the answer "absent".
    return fallback && !fallback.value().contains(name);
}

// ---- fallback file -----------------------------------------------------------------------------

Result<Json> CredentialStore::load_fallback_file() {
    auto path = fallback_path();
    if (!path) return Json::object();
    std::error_code ec;
    auto metadata = std::filesystem::status(*path, ec);
    if (ec || metadata.type() == std::filesystem::file_type::not_found) return Json::object();
    ORVI_TRY(auto text, files::read_file(*path));
    auto parsed = json::parse(text);
    if (!parsed) return fail(std::string(kFallbackUnreadablePrefix) + parsed.error());
    if (!parsed.value().is_object()) return Json::object();
    return std::move(parsed).value();
}

Result<std::optional<std::string>> CredentialStore::read_fallback_entry(std::string_view name) {
    ORVI_TRY(auto document, load_fallback_file());
    auto it = document.find(name);
    // A member that is not a string reads as absent here, whereas the set-up migration stops at
    // it.
    if (it == document.end() || !it->is_string()) return std::optional<std::string>();
    return std::optional<std::string>(it->get<std::string>());
}

// Loads the file afresh, drops one member and writes the rest back. This read-modify-write is not
// atomic as a whole and relies on the credential lock to keep two updates from losing each other's
// change.
Status CredentialStore::remove_fallback_entry(std::string_view name) {
    ORVI_TRY(auto document, load_fallback_file());
    auto it = document.find(name);
    // Nothing to remove leaves the file untouched, so the call is cheap after every write.
    if (it == document.end()) return {};
    document.erase(it);
    auto path = fallback_path();
    if (!path) return {};
    // Removing the last member deletes the file instead of leaving an empty object behind.
    if (document.empty()) {
        std::error_code ec;
        std::filesystem::remove(*path, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) return fail(files::os_error_text(ec));
        return {};
    }
    ORVI_CHECK(files::create_folders(path->parent_path()));
    return files::write_atomic(*path, json::pretty(document));
}

// ---- reads and writes ----------------------------------------------------------------------------

Result<std::optional<std::string>> CredentialStore::carry_over(std::string_view name, const std::string& value) {
    ORVI_CHECK(write_store_entry(kServiceName, name, value));
    ORVI_TRY(auto back, read_store_entry(kServiceName, name));
    if (!back || *back != value) return fail(kVerificationFailedText);
    if (Status removed = remove_fallback_entry(name); !removed) log_fallback_problem("remove_fallback_entry", removed.error());
    if (value == kRemovalMarker) return std::optional<std::string>();
    return std::optional<std::string>(value);
}

Status CredentialStore::write_credential(std::string_view name, std::string_view value) {
    // An empty value is stored as the marker, so writing "" and removing the credential come to
    // the same thing.
    std::string_view stored = value.empty() ? kRemovalMarker : value;
    ORVI_CHECK(write_store_entry(kServiceName, name, stored));
    // The write itself succeeded: a fallback file that cannot be updated does not undo it.
    if (Status removed = remove_fallback_entry(name); !removed) log_fallback_problem("remove_fallback_entry", removed.error());
    return {};
}

Result<std::optional<std::string>> CredentialStore::read_credential(std::string_view name) {
    auto read_own = read_store_entry(kServiceName, name);
    if (!read_own) {
        // A locked vault, a timeout with another text or a damaged secret does not qualify; those
        // errors go straight to the caller.
        const bool unreachable = read_own.error().rfind(platform::kVaultUnavailableText, 0) == 0;
        if (unreachable && nothing_stored_for(name)) return std::optional<std::string>();
        return fail(std::move(read_own).error());
    }
    std::optional<std::string> own = std::move(read_own).value();

    // A damaged fallback file is skipped (with a record), never a reason to fail the read.
    std::optional<std::string> fallback;
    // Read even when the own entry exists, because a removal marker in the fallback file overrides
    // that entry.
    if (auto entry = read_fallback_entry(name); entry) {
        fallback = std::move(entry).value();
    } else {
        log_fallback_problem("read_fallback_entry", entry.error());
    }

    if (own) {
        // The removal recorded in the file wins: with own "abc" and a marker in the file, the
        // marker is written over "abc" and the answer is absent.
        if (is_marker(fallback) && !is_marker(own)) return carry_over(name, std::string(kRemovalMarker));
        // Otherwise the own value wins and the file's copy is dropped without being compared.
        if (fallback) {
            if (Status removed = remove_fallback_entry(name); !removed) {
                log_fallback_problem("remove_fallback_entry", removed.error());
            }
        }
        // An own marker is answered as absent without a look at the legacy services, which keeps a
        // value still stored there from coming back.
        return unless_marker(std::move(own));
    }

    std::optional<std::string> legacy;
    for (const char* service : kLegacyServiceNames) {
        auto entry = read_store_entry(service, name);
        // A legacy service that cannot be read is passed over like one without an entry. The first
        // value found ends the search, even if it is a marker.
        if (entry && entry.value()) {
            legacy = std::move(entry).value();
            break;
        }
    }
    // The order sets the precedence: a removal in the file, then a legacy value, then the file's
    // value. Legacy entries stay where they are; the own copy hides them from later reads.
    if (is_marker(fallback)) return carry_over(name, std::string(kRemovalMarker));
    if (legacy) return carry_over(name, *legacy);
    if (fallback) return carry_over(name, *fallback);
    return std::optional<std::string>();
}

Result<std::optional<std::string>> CredentialStore::read_auth_credential(std::string_view id) {
    ORVI_TRY(auto name, credential_key("auth", id));
    return read_credential(name);
}

Status CredentialStore::write_auth_credential(std::string_view id, std::string_view value) {
    // Held until return, so the vault write, the epoch and the presence change as one step for
    // others that take the session lock. Calling this with the session lock already held breaks
    // the stated precondition.
    ORVI_TRY(auto session_guard, lock_session());
    ORVI_TRY(auto name, credential_key("auth", id));
    Status written = write_credential(name, value);
    if (id == kSessionId) {
        // Raised after a failed write too, so a token refresh that noted the earlier epoch fails
        // check_account_epoch.
        raise_account_epoch();
        // Present needs both a successful write and a value that is not empty; a failed write
        // therefore gives Absent.
        set_session_presence(written && !value.empty() ? SessionPresence::Present : SessionPresence::Absent);
    }
    return written;
}

Status CredentialStore::delete_auth_credential(std::string_view id) {
    ORVI_TRY(auto session_guard, lock_session());
    ORVI_TRY(auto name, credential_key("auth", id));
    // The marker is written even if no entry exists, which also hides a value under a legacy
    // service.
    Status written = write_credential(name, kRemovalMarker);
    if (id == kSessionId) {
        raise_account_epoch();
        set_session_presence(SessionPresence::Absent);
    }
    return written;
}

// ---- set-up migration ----------------------------------------------------------------------------

void CredentialStore::migrate_fallback_credentials(const platform::KnownFolders& folders) {
    auto folder = platform::app_folder(folders, platform::KnownFolder::RoamingAppData);
    if (!folder) return;
    auto held = lock_credentials();
    if (!held) return;
    // Must come before the load, which takes its path from here. It is fixed even when no file
    // exists, because the session note needs the folder.
    fix_fallback_path(folder.value() / kFallbackFileName);

    auto document = load_fallback_file();
    if (!document) {
        log_fallback_problem("migrate_fallback_credentials", document.error());
        return;
    }
    // Json keeps its members in ascending byte order of their names.
    auto migrate = [this](const std::string& name, const Json& member) -> Status {
        if (!member.is_string()) return fail(kLegacyEntryInvalidText);
        const std::string value = member.get<std::string>();
        ORVI_TRY(auto own, read_store_entry(kServiceName, name));
        if (!own || value == kRemovalMarker) {
            ORVI_CHECK(write_store_entry(kServiceName, name, value));
            ORVI_TRY(auto back, read_store_entry(kServiceName, name));
            if (!back || *back != value) return fail(kVerificationFailedText);
        }
        return remove_fallback_entry(name);
    };
    // Walks the copy loaded above, while remove_fallback_entry reloads and rewrites the file, so
    // the removals do not disturb the loop. With members a = "x" and b = 5, a is moved, b stops
    // the loop and stays in the file.
    for (const auto& [name, member] : document.value().items()) {
        // A stop keeps the remaining members for the next start; its text is not shown.
        if (!migrate(name, member)) return;
    }
}

// ---- cache -----------------------------------------------------------------------------------------

void CredentialState::clear() {
    if (auto guard = cache.lock(); guard) guard.value()->clear();
}

namespace {

// The session record and pending sign-ins never enter the cache.
bool cacheable(std::string_view name) { return name.rfind("auth:", 0) != 0; }

}  // namespace

runtime::Task<Result<std::optional<std::string>>> cached_credential(std::shared_ptr<CredentialStore> store,
                                                                      const ManagedState& app,
                                                                      runtime::Runtime& rt, std::string name) {
    // Without a state, for an "auth:" name or when no cache is managed, both the lookup and the
    // later store are skipped.
    auto state = cacheable(name) ? app.try_get<CredentialState>() : nullptr;
    if (state) {
        auto guard = state->cache.lock();
        if (guard) {
            auto it = guard.value()->find(name);
            // A cached absent value is a hit as well, so a credential known to be missing does not
            // reach the vault again.
            if (it != guard.value()->end()) co_return it->second;
        }
    }
    // The job captures the shared_ptr by value, which keeps the store alive while it runs on
    // another thread.
    auto job = [store, state, name]() -> Result<std::optional<std::string>> {
        ORVI_TRY(auto held, store->lock_credentials());
        ORVI_TRY(auto value, store->read_credential(name));
        if (state) {
            // Reached only after a successful read, so errors are not remembered and the next call
            // tries the vault again. The cache lock is taken inside the credential lock; taking
            // them the other way round elsewhere could deadlock.
            if (auto guard = state->cache.lock(); guard) (*guard.value())[name] = value;
        }
        return value;
    };
    auto result = co_await rt.spawn_blocking(std::move(job));
    co_return result;
}

runtime::Task<Result<std::optional<std::string>>> provider_credential(std::shared_ptr<CredentialStore> store,
                                                                        const ManagedState& app,
                                                                        runtime::Runtime& rt,
                                                                        std::string provider_id) {
    auto name = credential_key("provider", provider_id);
    // A bad provider id ends here, before the cache or the vault is touched.
    if (!name) co_return fail(name.error());
    auto pending = cached_credential(std::move(store), app, rt, std::move(name).value());
    auto result = co_await std::move(pending);
    co_return result;
}

// Needed after a write or removal of a cacheable name: write_credential does not touch the cache,
// which would go on answering the old value.
void forget_cached_credential(const ManagedState& app, std::string_view name) {
    auto state = app.try_get<CredentialState>();
    if (!state) return;
    if (auto guard = state->cache.lock(); guard) {
        // The map's transparent comparator lets find take the string_view without building a
        // string; the erase then goes by iterator.
        auto it = guard.value()->find(name);
        if (it != guard.value()->end()) guard.value()->erase(it);
    }
}

}  // namespace orvi::credentials
