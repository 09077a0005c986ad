// The credential store over a simulated vault: names, markers, carry-over from legacy services
// and the fallback file, the set-up migration, session writers, limits and the cache.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "credentials/credential_store.hpp"
#include "platform/detail/platform.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/utf16.hpp"

namespace orvi::credentials {
namespace {

namespace fs = std::filesystem;
using platform::SimulatedCredentialVault;

using orvi::testing::utf16;

// Gives each test a private temporary folder, an empty simulated vault and a store over both.
// `put` and `own_secret` go to the vault directly, past the store, so a test can plant entries and
// check the raw result of a store call. `read` goes through the store under the credential lock.
// The fallback helpers do the same for the JSON file that the store drains as it reads.
class CredentialStoreTest : public ::testing::Test {
protected:
    // The path is fixed before any test body runs. A store keeps the first path it is given, so
    // tests that need another path build their own store.
    CredentialStoreTest() {
        fallback_ = root_ / kFallbackFileName;
        store_.fix_fallback_path(fallback_);
    }

    // Builds the vault target as name, dot, service: service "de.orvi.ki" with name "api-key"
    // gives "api-key.de.orvi.ki". The value is stored as UTF-16 bytes, the form the store itself
    // writes.
    void put(const std::string& service, const std::string& name, std::string_view value) {
        vault_.put({name + "." + service, name, utf16(value)});
    }
    // Returns the stored bytes undecoded, so expectations compare against utf16(...). Empty means
    // there is no entry at all; a removed credential still has one, holding the marker.
    std::optional<std::string> own_secret(const std::string& name) const {
        auto c = vault_.peek(name + "." + kServiceName);
        if (!c) return std::nullopt;
        return c->secret;
    }
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the next store call. Earlier content is replaced.
    void write_fallback(const std::string& text) { std::ofstream(fallback_, std::ios::binary) << text; }
    // A missing file yields an empty text, just like an empty file, so tests for deletion use
    // fs::exists instead.
    std::string read_fallback() const {
        std::ifstream in(fallback_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The guard lives until the return, so do not call this while the test itself holds the
    // credential lock. EXPECT is used because ASSERT needs a function that returns void.
    Result<std::optional<std::string>> read(const std::string& name) {
        auto held = store_.lock_credentials();
        EXPECT_TRUE(held.ok());
        return store_.read_credential(name);
    }

    // Declaration order matters: the vault is constructed before the store that refers to it and
    // destroyed after it, and the folder outlives both.
    orvi::testing::TempDir root_;
    fs::path fallback_;
    SimulatedCredentialVault vault_;
    CredentialStore store_{vault_};
};

TEST(CredentialKey, TrimsAndRefusesBadIds) {
    EXPECT_EQ(credential_key("provider", "  openai\t").value(), "provider:openai");
    // U+00A0 before and U+2003 after the id are trimmed as well as ASCII blanks. The literal is
    // split because the "e" of "exa" is a hex digit and would be read as part of the escape \xA0.
    EXPECT_EQ(credential_key("search", "\xC2\xA0" "exa\xE2\x80\x83").value(), "search:exa");
    // The part before the colon is not checked against a list of known kinds.
    EXPECT_EQ(credential_key("anything", "x").value(), "anything:x");
    // The last id is built with an explicit length of 3; without it the string would end at the
    // NUL and become the valid id "a".
    for (std::string bad : {std::string(""), std::string("   "), std::string("a/b"), std::string("a\\b"),
                            std::string("a\0b", 3)}) {
        auto key = credential_key("provider", bad);
        ASSERT_FALSE(key.ok()) << bad;
        EXPECT_EQ(key.error(), kInvalidIdentifierText);
    }
}

TEST_F(CredentialStoreTest, WritesUtf16SecretsAndEmptyValueIsRemoval) {
    ASSERT_TRUE(store_.write_credential("provider:a", "ab").ok());
    auto stored = vault_.peek("provider:a.de.orvi.typing");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->user_name, "provider:a");
    EXPECT_EQ(stored->secret, utf16("ab"));

    // Covers a two-byte character and a four-byte one, which takes a surrogate pair in UTF-16, so
    // the round trip exercises both conversions.
    const std::string wide = "schl\xC3\xBCssel \xF0\x9F\x94\x91";
    ASSERT_TRUE(store_.write_credential("provider:b", wide).ok());
    EXPECT_EQ(read("provider:b").value(), wide);

    // An empty value does not delete the entry but overwrites it with the removal marker. Reads
    // then report the name as absent, the same answer as for a name never written; only the raw
    // entry tells them apart.
    ASSERT_TRUE(store_.write_credential("provider:a", "").ok());
    EXPECT_EQ(own_secret("provider:a"), utf16(kRemovalMarker));
    EXPECT_EQ(read("provider:a").value(), std::nullopt);
    EXPECT_EQ(read("provider:never").value(), std::nullopt);
}

TEST_F(CredentialStoreTest, SecretLimitIs1280Utf16Units) {
    // The limit itself is still allowed: 1,280 ASCII characters are 1,280 units, or 2,560 bytes in
    // the vault.
    ASSERT_TRUE(store_.write_credential("provider:edge", std::string(1280, 'k')).ok());
    EXPECT_EQ(read("provider:edge").value(), std::string(1280, 'k'));

    auto refused = store_.write_credential("provider:long", std::string(1281, 'k'));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), platform::kSecretTooLongText);
    // A refused value leaves no entry behind, not even a shortened one.
    EXPECT_FALSE(own_secret("provider:long"));
    // 640 four-byte scalars are 1,280 units; one more is too long.
    std::string emoji;
    // Each scalar is one surrogate pair, so 641 of them make 1,282 units. Cutting four bytes below
    // removes exactly one scalar and leaves 640 × 2 = 1,280.
    for (int i = 0; i < 641; ++i) emoji += "\xF0\x9F\x94\x91";
    EXPECT_FALSE(store_.write_credential("provider:emoji", emoji).ok());
    EXPECT_TRUE(store_.write_credential("provider:emoji", emoji.substr(4)).ok());
}

TEST_F(CredentialStoreTest, VaultFailuresAreErrorsNeverAbsent) {
    // The bytes 00 D8 form the little-endian unit 0xD800, a high surrogate with no partner. The
    // explicit length keeps the leading NUL from ending the string.
    vault_.put({"provider:bad.de.orvi.typing", "provider:bad", std::string("\x00\xD8", 2)});  // lone surrogate
    auto bad = read("provider:bad");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "The credential secret is not valid UTF-16.");

    // Both states must fail reads and writes alike. Were a failed read reported as "no value", a
    // caller could take a stored credential for a missing one.
    for (auto failure : {SimulatedCredentialVault::Failure::Locked, SimulatedCredentialVault::Failure::ServiceMissing}) {
        vault_.set_failure(failure);
        auto r = read("provider:x");
        EXPECT_FALSE(r.ok());
        EXPECT_FALSE(store_.write_credential("provider:x", "v").ok());
    }
    vault_.set_failure(SimulatedCredentialVault::Failure::WriteFails);
    auto w = store_.write_credential("provider:x", "v");
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), platform::kVaultWriteFailedText);
}

TEST_F(CredentialStoreTest, LegacyValueIsCarriedOverAndLegacyEntryStays) {
    // Both legacy services hold the name, and the entry planted second is the one returned:
    // precedence goes by service, not by the order of writing.
    put("de.orvi.ki", "api-key", "second");
    put("de.kestin.varrowdesk", "api-key", "first");
    EXPECT_EQ(read("api-key").value(), "first");
    EXPECT_EQ(own_secret("api-key"), utf16("first"));
    EXPECT_TRUE(vault_.peek("api-key.de.kestin.varrowdesk"));
    // The next read finds the own entry, whatever the legacy services hold now.
    put("de.kestin.varrowdesk", "api-key", "changed");
    EXPECT_EQ(read("api-key").value(), "first");

    // A marker in a legacy service is carried over like a value, so the name reads as absent and
    // the own entry records the removal.
    put("de.orvi.ki", "provider:gone", kRemovalMarker);
    EXPECT_EQ(read("provider:gone").value(), std::nullopt);
    EXPECT_EQ(own_secret("provider:gone"), utf16(kRemovalMarker));
}

// Answers success for every write but keeps nothing, so a carry-over cannot verify.
class ForgetfulVault final : public platform::CredentialVault {
public:
    // Only one legacy target has a value. The own entry stays absent even after a successful
    // write, which is what the check after a carry-over must notice.
    Result<std::optional<platform::GenericCredential>> read(std::string_view target, platform::VaultDeadline) override {
        if (target == "api-key.de.kestin.varrowdesk") return std::optional<platform::GenericCredential>({{}, {}, utf16("k")});
        return std::optional<platform::GenericCredential>();
    }
    Status write(const platform::GenericCredential&, platform::VaultDeadline) override { return {}; }
};

TEST_F(CredentialStoreTest, CarryOverThatDoesNotReadBackFailsAndKeepsTheFile) {
    ForgetfulVault vault;
    CredentialStore store(vault);
    store.fix_fallback_path(fallback_);
    write_fallback(R"({"provider:p": "from-file"})");
    // The two names take different routes to the same check: "api-key" comes from the legacy
    // service, "provider:p" from the fallback file.
    for (const char* name : {"api-key", "provider:p"}) {
        auto r = store.read_credential(name);
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error(), kVerificationFailedText);
    }
    // The member must stay in the file, since the vault kept nothing and this is the only copy
    // left.
    EXPECT_EQ(read_fallback(), R"({"provider:p": "from-file"})");
}

TEST_F(CredentialStoreTest, FallbackMembersMoveAndTheFileShrinks) {
    // The session member is a JSON text inside a JSON string; reading must undo the escapes once
    // and pass the inner text on unparsed.
    write_fallback(R"({"auth:session": "{\"refresh_token\":\"r\"}", "provider:b": "pb", "search:a": "sa"})");
    EXPECT_EQ(read("auth:session").value(), R"({"refresh_token":"r"})");
    EXPECT_EQ(own_secret("auth:session"), utf16(R"({"refresh_token":"r"})"));
    // The moved member is gone and the rest is rewritten with two-space indentation and no final
    // newline.
    EXPECT_EQ(read_fallback(), "{\n  \"provider:b\": \"pb\",\n  \"search:a\": \"sa\"\n}");

    // An own value wins over a different fallback value; the member is dropped.
    put(kServiceName, "provider:b", "own");
    EXPECT_EQ(read("provider:b").value(), "own");
    EXPECT_EQ(read_fallback(), "{\n  \"search:a\": \"sa\"\n}");

    EXPECT_EQ(read("search:a").value(), "sa");
    // Taking out the last member deletes the file instead of leaving an empty object.
    EXPECT_FALSE(fs::exists(fallback_));
}

TEST_F(CredentialStoreTest, FallbackMarkerOverridesOwnValueAndLegacy) {
    put(kServiceName, "provider:a", "own");
    put("de.orvi.ki", "provider:b", "legacy");
    // A plain fallback value loses to an own entry, but a marker wins over it. Otherwise a removal
    // recorded only in the file would be undone by the older value in the vault.
    write_fallback(R"({"provider:a": "{\"deleted\":true}", "provider:b": "{\"deleted\":true}", "search:n": 5})");
    EXPECT_EQ(read("provider:a").value(), std::nullopt);
    EXPECT_EQ(own_secret("provider:a"), utf16(kRemovalMarker));
    EXPECT_EQ(read("provider:b").value(), std::nullopt);
    EXPECT_EQ(own_secret("provider:b"), utf16(kRemovalMarker));
    // A member that is not a text is invisible to reads.
    EXPECT_EQ(read("search:n").value(), std::nullopt);
    // The number was neither moved nor dropped, so the file survives with that one member.
    EXPECT_EQ(read_fallback(), "{\n  \"search:n\": 5\n}");
}

TEST_F(CredentialStoreTest, FallbackFileThatIsNoObjectCountsAsEmpty) {
    // These texts are valid JSON but have no members to look up. The file must stay exactly as it
    // was, even after reads that find nothing elsewhere.
    for (const char* text : {"[]", "5", "\"text\""}) {
        write_fallback(text);
        put(kServiceName, "provider:a", "own");
        EXPECT_EQ(read("provider:a").value(), "own") << text;
        EXPECT_EQ(read("provider:none").value(), std::nullopt) << text;
        EXPECT_EQ(read_fallback(), text);
    }
}

// A damaged fallback file is skipped: reads and writes go on, the file stays untouched.
TEST_F(CredentialStoreTest, CorruptFallbackFileDoesNotBlockReadsOrWrites) {
    write_fallback("{");
    put(kServiceName, "provider:a", "own");
    put("de.kestin.varrowdesk", "provider:l", "legacy");
    EXPECT_EQ(read("provider:a").value(), "own");
    EXPECT_EQ(read("provider:l").value(), "legacy");
    EXPECT_EQ(read("provider:none").value(), std::nullopt);
    EXPECT_TRUE(store_.write_credential("provider:w", "new").ok());
    EXPECT_EQ(own_secret("provider:w"), utf16("new"));
    EXPECT_EQ(read_fallback(), "{");
}

TEST_F(CredentialStoreTest, MigrationMovesMembersInNameOrderAndStopsAtInvalidOne) {
    // The migration finds the file through the platform's roaming folder, so this test uses
    // simulated folders and not the fixture's path.
    platform::SimulatedPlatform sim(root_ / "sim");
    auto folder = platform::app_folder(sim.folders(), platform::KnownFolder::RoamingAppData);
    ASSERT_TRUE(folder.ok());
    fs::create_directories(folder.value());
    fs::path file = folder.value() / kFallbackFileName;
    // The members are written out of order on purpose. Handled by name they run a:new, b:kept,
    // b:marker, then c:bad, whose number stops the run before d:later.
    std::ofstream(file) << R"({"c:bad": 7, "a:new": "va", "b:kept": "fallback", "b:marker": "{\"deleted\":true}", "d:later": "vd"})";
    put(kServiceName, "b:kept", "own");
    put(kServiceName, "b:marker", "own");

    // A new store is needed because the fixture's store already has its path fixed, while here the
    // migration must set it.
    CredentialStore store(vault_);
    store.migrate_fallback_credentials(sim.folders());
    EXPECT_EQ(store.fallback_path(), file);
    EXPECT_EQ(own_secret("a:new"), utf16("va"));
    EXPECT_EQ(own_secret("b:kept"), utf16("own"));  // a fallback value never overrides
    EXPECT_EQ(own_secret("b:marker"), utf16(kRemovalMarker));
    EXPECT_FALSE(own_secret("d:later"));
    std::ifstream in(file);
    std::stringstream rest;
    rest << in.rdbuf();
    // The members handled before the stop have left the file, b:kept included although its value
    // was not used. The invalid one and everything after it remain for later.
    EXPECT_EQ(rest.str(), "{\n  \"c:bad\": 7,\n  \"d:later\": \"vd\"\n}");

    // The first fixed path stays.
    store.fix_fallback_path(root_ / "other.json");
    EXPECT_EQ(store.fallback_path(), file);
}

TEST_F(CredentialStoreTest, SessionWritersRaiseEpochAndSetPresence) {
    // Held for the whole test, which is why it calls read_auth_credential directly and not the
    // fixture's `read`, which would ask for this lock again.
    auto held = store_.lock_credentials();
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(store_.session_presence(), SessionPresence::Unknown);
    ASSERT_TRUE(store_.write_auth_credential("session", "{}").ok());
    EXPECT_EQ(store_.account_epoch(), 1u);
    EXPECT_EQ(store_.session_presence(), SessionPresence::Present);
    EXPECT_EQ(store_.read_auth_credential("session").value(), "{}");

    // Writing an empty session counts as signing out: the epoch rises again and the presence turns
    // to Absent.
    ASSERT_TRUE(store_.write_auth_credential("session", "").ok());
    EXPECT_EQ(store_.account_epoch(), 2u);
    EXPECT_EQ(store_.session_presence(), SessionPresence::Absent);

    // Only the name "session" touches epoch and presence. Other auth names are simply stored under
    // the "auth:" prefix.
    ASSERT_TRUE(store_.write_auth_credential("pkce-s1", "entry").ok());
    EXPECT_EQ(store_.account_epoch(), 2u);
    EXPECT_EQ(own_secret("auth:pkce-s1"), utf16("entry"));

    ASSERT_TRUE(store_.write_auth_credential("session", "{}").ok());
    vault_.set_failure(SimulatedCredentialVault::Failure::WriteFails);
    // The epoch rises even when the vault refuses the change, so work begun under the old epoch is
    // still rejected. After a failed removal the session counts as absent.
    EXPECT_FALSE(store_.delete_auth_credential("session").ok());
    EXPECT_EQ(store_.account_epoch(), 4u);
    EXPECT_EQ(store_.session_presence(), SessionPresence::Absent);
    EXPECT_FALSE(store_.write_auth_credential("session", "{}").ok());
    EXPECT_EQ(store_.session_presence(), SessionPresence::Absent);

    // The count so far: write 1, empty write 2, write 3, failed delete 4, failed write 5. Epoch 5
    // is therefore current and 4 is stale.
    EXPECT_TRUE(store_.check_account_epoch(5).ok());
    auto changed = store_.check_account_epoch(4);
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error(), kAccountChangedText);
}

TEST_F(CredentialStoreTest, UnreachableVaultReadsNoSessionOnlyWhenNoneCanBeStored) {
    using F = SimulatedCredentialVault::Failure;
    // Applies the failure to a single read and then restores the vault, so the steps in between
    // run against a working one.
    auto read_session_without = [&](F failure) {
        vault_.set_failure(failure);
        auto r = read("auth:session");
        vault_.set_failure(F::None);
        return r;
    };
    // A fresh profile: nothing was ever stored, so there is no session to miss.
    auto fresh = read_session_without(F::ServiceMissing);
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    EXPECT_FALSE(fresh.value());
    // A locked keyring may hold one, and other names keep the vault's error.
    EXPECT_EQ(read_session_without(F::Locked).error(), platform::kVaultLockedText);
    vault_.set_failure(F::ServiceMissing);
    EXPECT_EQ(read("provider:x").error(), platform::kVaultUnavailableText);
    vault_.set_failure(F::None);

    // A session waiting in the fallback file cannot be moved: that is a failure to report.
    write_fallback(R"({"auth:session":"{\"email\":\"a@b.c\"}"})");
    // The error must win over "no session" here: the file shows that one exists, even though it
    // cannot be moved yet.
    EXPECT_EQ(read_session_without(F::ServiceMissing).error(), platform::kVaultUnavailableText);
    // Once carried over into the vault it is noted, and stays a read failure while the vault is gone ...
    EXPECT_EQ(read("auth:session").value(), R"({"email":"a@b.c"})");
    // The note is a file beside the fallback file, so it can be consulted when the vault cannot.
    EXPECT_TRUE(fs::exists(root_ / kSessionNoteFileName));
    EXPECT_EQ(read_session_without(F::ServiceMissing).error(), platform::kVaultUnavailableText);
    // ... until it is removed; a session written directly is noted again.
    {
        // The inner block releases the lock before the next `read`, which takes it itself.
        auto held = store_.lock_credentials();
        ASSERT_TRUE(store_.delete_auth_credential("session").ok());
    }
    EXPECT_FALSE(fs::exists(root_ / kSessionNoteFileName));
    EXPECT_TRUE(read_session_without(F::ServiceMissing).ok());
    {
        auto held = store_.lock_credentials();
        ASSERT_TRUE(store_.write_auth_credential("session", R"({"email":"a@b.c"})").ok());
    }
    EXPECT_EQ(read_session_without(F::ServiceMissing).error(), platform::kVaultUnavailableText);
}

TEST_F(CredentialStoreTest, PoisonedLocksAreReportedAndNothingIsWritten) {
    {
        // The poison outlives the guard: the block ends and unlocks, yet later users of the
        // session lock still get the error.
        auto session = store_.lock_session();
        ASSERT_TRUE(session.ok());
        session.value().poison();
    }
    auto w = store_.write_auth_credential("session", "{}");
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), kPoisonedLockText);
    // The lock is checked before anything changes, so neither the vault nor the epoch has moved.
    EXPECT_EQ(vault_.write_count(), 0u);
    EXPECT_EQ(store_.account_epoch(), 0u);
    {
        auto cred = store_.lock_credentials();
        ASSERT_TRUE(cred.ok());
        cred.value().poison();
    }
    EXPECT_EQ(store_.lock_credentials().error(), kPoisonedLockText);
}

// A holder stuck with the keyring holds the others up no longer than the keyring limit: the wait
// for the credential lock ends with the keyring's error, and the lock is taken again once free.
TEST(CredentialLock, WaitEndsByTheKeyringLimit) {
    SimulatedCredentialVault vault;
    // The second argument shortens the wait limit to 200 ms so that the test ends quickly.
    CredentialStore store(vault, std::chrono::milliseconds(200));
    // An optional lets the test choose when to release the lock; the guard is moved out of the
    // result, which dies with the inner block.
    std::optional<CredentialStore::CredentialGuard> held;
    {
        auto first = store.lock_credentials();
        ASSERT_TRUE(first.ok());
        held.emplace(std::move(first).value());
    }
    // The second attempt needs a thread of its own, because the test thread keeps the lock during
    // the wait.
    auto waiting = std::async(std::launch::async, [&store] {
        auto second = store.lock_credentials();
        return second.ok() ? std::string("taken while held") : second.error();
    });
    // The 30 seconds only catch a wait that never ends. This is an EXPECT so that the release
    // below still runs and lets a stuck thread finish; otherwise get() would block.
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the wait did not end";
    held.reset();
    EXPECT_EQ(waiting.get(), platform::kVaultNoAnswerText);
    EXPECT_TRUE(store.lock_credentials().ok());
}

// Adds a second store over the same vault, together with the managed state and runtime that the
// cached lookups need. This store has no fallback path fixed by the fixture.
class CredentialCacheTest : public CredentialStoreTest {
protected:
    // Waits for the asynchronous lookup, so tests can treat it as a plain call.
    Result<std::optional<std::string>> cached(const std::string& name) {
        return runtime_.block_on(cached_credential(store_ptr_, app_, runtime_, name));
    }
    static runtime::RuntimeOptions small() {
        runtime::RuntimeOptions o;
        o.worker_threads = 2;
        o.blocking_threads = 1;
        return o;
    }
    std::shared_ptr<CredentialStore> store_ptr_ = std::make_shared<CredentialStore>(vault_);
    ManagedState app_;
    // Declared last so that it is destroyed first, while the store and the managed state used by
    // its work still exist.
    runtime::Runtime runtime_{small()};
};

TEST_F(CredentialCacheTest, RepeatedReadsAreServedFromTheCacheUntilForgotten) {
    // Without a managed cache every read goes to the store.
    EXPECT_EQ(cached("provider:a").value(), std::nullopt);
    EXPECT_EQ(cached("provider:a").value(), std::nullopt);
    // One uncached miss asks for three entries, so two lookups make 3 × 2 = 6 reads.
    EXPECT_EQ(vault_.read_count(), 6u);  // own + two legacy services, twice

    ASSERT_TRUE(app_.manage(std::make_shared<CredentialState>()));
    EXPECT_EQ(cached("provider:a").value(), std::nullopt);
    // Planted past the store, so nothing tells the cache. The unchanged read count below shows
    // that the lookup never reached the vault.
    put(kServiceName, "provider:a", "late");
    std::size_t reads = vault_.read_count();
    EXPECT_EQ(cached("provider:a").value(), std::nullopt);  // the absent entry is cached
    EXPECT_EQ(vault_.read_count(), reads);

    forget_cached_credential(app_, "provider:a");
    EXPECT_EQ(cached("provider:a").value(), "late");
    // The id is trimmed and turned into "provider:a", the same key as above, while a blank id is
    // refused.
    auto via_provider = runtime_.block_on(provider_credential(store_ptr_, app_, runtime_, " a "));
    EXPECT_EQ(via_provider.value(), "late");
    EXPECT_EQ(runtime_.block_on(provider_credential(store_ptr_, app_, runtime_, " ")).error(), kInvalidIdentifierText);

    // Clearing drops every entry at once, so the value planted next is seen without forgetting its
    // name.
    app_.try_get<CredentialState>()->clear();
    put(kServiceName, "provider:a", "after-clear");
    EXPECT_EQ(cached("provider:a").value(), "after-clear");
}

TEST_F(CredentialCacheTest, SessionRecordNeverEntersTheCacheAndErrorsAreNotCached) {
    auto state = std::make_shared<CredentialState>();
    ASSERT_TRUE(app_.manage(state));
    put(kServiceName, "auth:session", "one");
    EXPECT_EQ(cached("auth:session").value(), "one");
    // Changed behind the cache's back: a cached session would still read "one".
    put(kServiceName, "auth:session", "two");
    EXPECT_EQ(cached("auth:session").value(), "two");

    vault_.set_failure(SimulatedCredentialVault::Failure::Locked);
    EXPECT_FALSE(cached("provider:x").ok());
    vault_.set_failure(SimulatedCredentialVault::Failure::None);
    put(kServiceName, "provider:x", "x");
    EXPECT_EQ(cached("provider:x").value(), "x");
    // The single entry is provider:x from the successful read. Neither the session nor the failed
    // lookup left one.
    EXPECT_EQ(state->cache.lock().value()->size(), 1u);
}

}  // namespace
}  // namespace orvi::credentials
