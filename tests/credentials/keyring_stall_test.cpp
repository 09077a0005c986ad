// Keyrings that do not answer, over real D-Bus: a Secret Service that is activatable but never
// comes up, an owner of its name that never replies, and a real keyring daemon whose locked
// keyring waits on a prompt nobody answers. Every read, write and removal ends by the store's
// keyring limit with the keyring's error, and while one call is stuck the callers that need no
// keyring, or that come after it, are not held up by the stall.
//
// Each case runs in a child process on a bus of its own (see keyring_bus.hpp); the cases below
// named DISABLED_ are those bodies and do nothing outside such a child.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "account/detail/account.hpp"
#include "credentials/credential_store.hpp"
#include "keyring_bus.hpp"
#include "platform/detail/credential_vault.hpp"
#include "platform/detail/platform.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orvi::credentials {
namespace {

using namespace std::chrono_literals;
using orvi::testing::KeyringBus;
using orvi::testing::run_case_in_child;

bool in_keyring_child() { return std::getenv(orvi::testing::kKeyringBusVariable) != nullptr; }

// A read, a write and a removal through the store, each under the credential lock as the
// commands take it; each must answer the keyring's no-answer text.
void expect_each_call_gives_up(CredentialStore& store) {
    {
        auto held = store.lock_credentials();
        ASSERT_TRUE(held.ok()) << held.error();
        auto read = store.read_credential("provider:a");
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error(), platform::kVaultNoAnswerText);
    }
    {
        auto held = store.lock_credentials();
        ASSERT_TRUE(held.ok()) << held.error();
        auto written = store.write_credential("provider:a", "key");
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error(), platform::kVaultNoAnswerText);
    }
    {
        auto held = store.lock_credentials();
        ASSERT_TRUE(held.ok()) << held.error();
        const auto epoch = store.account_epoch();
        auto removed = store.delete_auth_credential(kSessionId);
        ASSERT_FALSE(removed.ok());
        EXPECT_EQ(removed.error(), platform::kVaultNoAnswerText);
        EXPECT_EQ(store.account_epoch(), epoch + 1);
        EXPECT_EQ(store.session_presence(), SessionPresence::Absent);
    }
}

// ---- child bodies ----------------------------------------------------------------------------

TEST(DISABLED_KeyringChild, ServiceThatNeverStarts) {
    if (!in_keyring_child()) GTEST_SKIP() << "runs in a child process on a private bus";
    platform::SecretServiceVault vault;
    CredentialStore store(vault, 1s);
    expect_each_call_gives_up(store);
}

TEST(DISABLED_KeyringChild, OwnerThatNeverReplies) {
    if (!in_keyring_child()) GTEST_SKIP() << "runs in a child process on a private bus";
    orvi::testing::SilentSecretsOwner owner(std::getenv(orvi::testing::kKeyringBusVariable));
    ASSERT_TRUE(owner.owns());
    platform::SecretServiceVault vault;
    CredentialStore store(vault, 1s);
    expect_each_call_gives_up(store);
}

// While the session read of one task waits for the keyring, the session lock stays free for a
// dispatch that only checks the account epoch, and a second store read ends by its own limit
// instead of waiting out the stall behind the first.
TEST(DISABLED_KeyringChild, StuckCallHoldsUpNobodyElse) {
    if (!in_keyring_child()) GTEST_SKIP() << "runs in a child process on a private bus";
    orvi::testing::SilentSecretsOwner owner(std::getenv(orvi::testing::kKeyringBusVariable));
    ASSERT_TRUE(owner.owns());
    platform::SecretServiceVault vault;
    auto store = std::make_shared<CredentialStore>(vault, 3s);
    orvi::testing::TempDir folder;
    platform::SimulatedPlatform platform(folder.path());
    auto account = std::make_shared<account::AccountState>(store, platform.get(), account::AccountOptions{});

    auto first = std::async(std::launch::async, [&] { return account::read_session_for_epoch(*account, 0); });
    ASSERT_TRUE(orvi::testing::eventually([&] { return owner.swallowed() > 0; }, 20s));
    // The first task now holds the credential lock and waits for the keyring.
    {
        auto session = store->try_lock_session();
        EXPECT_TRUE(session.ok()) << "the session lock is held while the keyring is asked";
    }
    EXPECT_EQ(store->account_epoch(), 0u);
    auto second = std::async(std::launch::async, [&]() -> Result<std::optional<std::string>> {
        ORVI_TRY(auto held, store->lock_credentials());
        return store->read_credential("provider:b");
    });

    auto first_answer = first.get();
    ASSERT_FALSE(first_answer.ok());
    EXPECT_EQ(first_answer.error(), platform::kVaultNoAnswerText);
    auto second_answer = second.get();
    ASSERT_FALSE(second_answer.ok());
    EXPECT_EQ(second_answer.error(), platform::kVaultNoAnswerText);
    // Nothing is left holding the locks.
    EXPECT_TRUE(store->lock_credentials().ok());
    EXPECT_TRUE(store->try_lock_session().ok());
}

// A real keyring daemon: values go in and come back; once its keyring is locked a read answers
// the locked text at once, and a write, which waits on an unlock prompt nobody answers, ends by
// the limit and dismisses the prompt.
TEST(DISABLED_KeyringChild, LockedKeyringWithAPromptNobodyAnswers) {
    if (!in_keyring_child()) GTEST_SKIP() << "runs in a child process on a private bus";
    platform::SecretServiceVault vault;
    // The calls the daemon answers get room for a loaded machine; the one that waits on the
    // prompt gets the short limit.
    CredentialStore patient(vault, 20s);
    CredentialStore quick(vault, 1s);
    {
        auto held = patient.lock_credentials();
        ASSERT_TRUE(held.ok());
        ASSERT_TRUE(patient.write_credential("provider:a", "key-a").ok());
        auto read = patient.read_credential("provider:a");
        ASSERT_TRUE(read.ok()) << read.error();
        EXPECT_EQ(read.value(), "key-a");
    }
    auto locked = orvi::testing::run_tool(
        "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets"
        " --method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\"");
    ASSERT_EQ(locked.exit_code, 0) << locked.output;
    {
        auto held = patient.lock_credentials();
        ASSERT_TRUE(held.ok());
        auto read = patient.read_credential("provider:a");
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error(), platform::kVaultLockedText);
    }
    {
        auto held = quick.lock_credentials();
        ASSERT_TRUE(held.ok());
        auto written = quick.write_credential("provider:b", "key-b");
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error(), platform::kVaultNoAnswerText);
    }
    // The keyring is asked again rather than left behind the dismissed prompt. (The daemon may
    // not survive the dismissal of a prompt whose prompter never came up; any error will do.)
    auto held = patient.lock_credentials();
    ASSERT_TRUE(held.ok()) << held.error();
    EXPECT_FALSE(patient.read_credential("provider:a").ok());
}

// ---- the cases, each in its child ---------------------------------------------------------------

class KeyringStallTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (in_keyring_child()) GTEST_SKIP() << "a child runs only its own case";
        if (!orvi::testing::have_tool("dbus-daemon") || !orvi::testing::have_tool("gdbus")) {
            GTEST_SKIP() << "dbus-daemon and gdbus are needed";
        }
    }
    void expect_passes(const std::string& child_case, const KeyringBus& bus) {
        ASSERT_TRUE(bus.up()) << bus.log();
        auto run = run_case_in_child("DISABLED_KeyringChild." + child_case, bus);
        EXPECT_TRUE(run.passed) << run.output;
    }
};

TEST_F(KeyringStallTest, ServiceThatNeverStarts) {
    KeyringBus bus(true);
    expect_passes("ServiceThatNeverStarts", bus);
}

TEST_F(KeyringStallTest, OwnerThatNeverReplies) {
    KeyringBus bus(false);
    expect_passes("OwnerThatNeverReplies", bus);
}

TEST_F(KeyringStallTest, StuckCallHoldsUpNobodyElse) {
    KeyringBus bus(false);
    expect_passes("StuckCallHoldsUpNobodyElse", bus);
}

TEST_F(KeyringStallTest, LockedKeyringWithAPromptNobodyAnswers) {
    if (!orvi::testing::have_tool("gnome-keyring-daemon")) GTEST_SKIP() << "gnome-keyring is not installed";
    KeyringBus bus(false);
    ASSERT_TRUE(bus.up()) << bus.log();
    const auto home = bus.dir() / "home";
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    auto env = orvi::testing::environment_without(
        {"DBUS_SESSION_BUS_ADDRESS=", "HOME=", "XDG_DATA_HOME=", "XDG_RUNTIME_DIR=", "DISPLAY=", "GNOME_KEYRING"});
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
    // The password on standard input creates the login keyring and leaves it unlocked.
    orvi::testing::Spawned daemon({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env,
                                  (bus.dir() / "keyring.log").string(), std::string("password"));
    ASSERT_TRUE(orvi::testing::eventually([&] { return bus.has_owner("org.freedesktop.secrets"); }, 20s))
        << orvi::testing::read_file(bus.dir() / "keyring.log");
    expect_passes("LockedKeyringWithAPromptNobodyAnswers", bus);
}

}  // namespace
}  // namespace orvi::credentials
