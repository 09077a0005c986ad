// A keyring that is locked, or silent, while the program starts, and answers later: the session
// read fails with the keyring's own text, and once the keyring answers the session is picked up
// by itself: every window is told that a session is stored, and the next read answers it.
//
// The keyring is a Secret Service of our own on a private bus (keyring_bus.hpp); each case runs
// in a child process on a bus of its own, the cases named DISABLED_ being those bodies.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "account/detail/account.hpp"
#include "credentials/credential_store.hpp"
#include "keyring_bus.hpp"
#include "platform/detail/credential_vault.hpp"
#include "platform/detail/platform.hpp"
#include "support/eventually.hpp"
#include "support/fake_shell.hpp"
#include "support/small_runtime.hpp"
#include "support/temp_dir.hpp"

namespace orvi::credentials::keyring_recovery {
namespace {

using namespace std::chrono_literals;
using orvi::testing::SecretsPeer;

bool in_keyring_child() { return std::getenv(orvi::testing::kKeyringBusVariable) != nullptr; }

constexpr const char* kStoredSession = R"({"email":"ada@example.org","refresh_token":"r1","sub":"u1"})";

// The store keeps its values as UTF-16LE; the stored session is ASCII.
std::string utf16le(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

struct Program {
    explicit Program(std::chrono::milliseconds keyring_limit)
        : store(std::make_shared<CredentialStore>(vault, keyring_limit)) {
        for (const char* label : {"main", "chat-1"}) {
            shell::WindowSpec spec;
            spec.label = label;
            EXPECT_TRUE(shell.create_window(spec).ok());
        }
        account::AccountOptions options;
        options.windows = &shell;
        options.service_base_url = "http://127.0.0.1:9";
        account = std::make_shared<account::AccountState>(store, platform.get(), options);
    }

    // The windows told that a session is stored.
    std::vector<std::string> told_present() const {
        std::vector<std::string> out;
        for (const auto& sent : shell.events()) {
            if (sent.event == account::kAuthSessionChangedEvent && sent.payload == OrderedJson(true)) {
                out.push_back(sent.target.label);
            }
        }
        return out;
    }

    orvi::testing::TempDir folder;
    platform::SimulatedPlatform platform{folder.path()};
    orvi::testing::FakeShell shell;
    platform::SecretServiceVault vault;
    std::shared_ptr<CredentialStore> store;
    std::shared_ptr<account::AccountState> account;
    runtime::Runtime rt{orvi::testing::small_runtime()};
};

void expect_session_picked_up(Program& program) {
    ASSERT_TRUE(orvi::testing::eventually([&] { return program.told_present().size() == 2; }, 30s))
        << "the windows are told once the keyring answers";
    EXPECT_EQ(program.told_present(), (std::vector<std::string>{"chat-1", "main"}));
    EXPECT_EQ(program.store->session_presence(), SessionPresence::Present);
    auto session = program.rt.block_on(account::get_auth_session(program.account, program.rt));
    ASSERT_TRUE(session.ok()) << session.error();
    EXPECT_EQ(session.value().dump(), R"({"email":"ada@example.org","sub":"u1"})");
}

// ---- child bodies ----------------------------------------------------------------------------

// The window's first session read meets a locked keyring; the user unlocks it.
TEST(DISABLED_KeyringRecoveryChild, LockedAtStart) {
    if (!in_keyring_child()) GTEST_SKIP() << "runs in a child process on a private bus";
    SecretsPeer peer(std::getenv(orvi::testing::kKeyringBusVariable), SecretsPeer::Mode::Locked,
                     "auth:session.de.orvi.typing", "auth:session", utf16le(kStoredSession));
    ASSERT_TRUE(peer.owns());
    Program program(10s);
    auto first = program.rt.block_on(account::get_auth_session(program.account, program.rt));
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error(), platform::kVaultLockedText);
    EXPECT_TRUE(is_keyring_failure(first.error()));
    EXPECT_EQ(program.store->session_presence(), SessionPresence::Unknown);
    EXPECT_TRUE(program.told_present().empty());

    peer.set_mode(SecretsPeer::Mode::Unlocked);
    expect_session_picked_up(program);
}

// A dictation's token fetch meets a keyring that does not answer; later it answers.
TEST(DISABLED_KeyringRecoveryChild, SilentThenAnswering) {
    if (!in_keyring_child()) GTEST_SKIP() << "runs in a child process on a private bus";
    SecretsPeer peer(std::getenv(orvi::testing::kKeyringBusVariable), SecretsPeer::Mode::Silent,
                     "auth:session.de.orvi.typing", "auth:session", utf16le(kStoredSession));
    ASSERT_TRUE(peer.owns());
    Program program(1s);
    auto token = program.rt.block_on(account::cached_access_token(program.account, program.rt));
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error(), platform::kVaultNoAnswerText);
    EXPECT_TRUE(is_keyring_failure(token.error()));
    // Still silent: the watch's next read gives up by the limit and it waits on.
    const int asked = peer.calls();
    ASSERT_TRUE(orvi::testing::eventually([&] { return peer.calls() > asked; }, 20s));
    EXPECT_TRUE(program.told_present().empty());

    peer.set_mode(SecretsPeer::Mode::Unlocked);
    expect_session_picked_up(program);
}

constexpr const char* kKeyringPassword = "login-password";

// A signed-in user's session, written through the store while GNOME Keyring is unlocked.
TEST(DISABLED_KeyringRecoveryChild, SignInWithGnomeKeyring) {
    if (!in_keyring_child()) GTEST_SKIP() << "runs in a child process on a private bus";
    Program program(20s);
    auto written = program.rt.block_on(
        account::set_auth_session(program.account, program.rt, program.shell, "chat-1", kStoredSession));
    ASSERT_TRUE(written.ok()) << written.error();
}

// The next login leaves GNOME Keyring locked, which then lists no item of its login collection:
// the session read names the locked keyring rather than answering "signed out", and unlocking
// it brings the session back by itself.
TEST(DISABLED_KeyringRecoveryChild, GnomeKeyringLockedAtStart) {
    if (!in_keyring_child()) GTEST_SKIP() << "runs in a child process on a private bus";
    Program program(20s);
    auto first = program.rt.block_on(account::get_auth_session(program.account, program.rt));
    ASSERT_FALSE(first.ok()) << "read as " << first.value().dump();
    EXPECT_EQ(first.error(), platform::kVaultLockedText);
    EXPECT_EQ(program.store->session_presence(), SessionPresence::Unknown);

    const std::string unlocked =
        orvi::testing::unlock_gnome_keyring(std::getenv(orvi::testing::kKeyringBusVariable), kKeyringPassword);
    ASSERT_EQ(unlocked, "");
    expect_session_picked_up(program);
}

// ---- the cases, each in its child ---------------------------------------------------------------

class KeyringRecoveryTest : public ::testing::TestWithParam<const char*> {};

TEST_P(KeyringRecoveryTest, SessionIsPickedUpOnceTheKeyringAnswers) {
    if (in_keyring_child()) GTEST_SKIP() << "a child runs only its own case";
    if (!orvi::testing::have_tool("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is needed";
    orvi::testing::KeyringBus bus(false);
    ASSERT_TRUE(bus.up()) << bus.log();
    auto run = orvi::testing::run_case_in_child(std::string("DISABLED_KeyringRecoveryChild.") + GetParam(), bus);
    EXPECT_TRUE(run.passed) << run.output;
}

TEST(KeyringRecoveryGnome, ASessionInALockedGnomeKeyringComesBackOnceItIsUnlocked) {
    if (in_keyring_child()) GTEST_SKIP() << "a child runs only its own case";
    if (!orvi::testing::have_tool("dbus-daemon") || !orvi::testing::have_tool("gnome-keyring-daemon")) {
        GTEST_SKIP() << "dbus-daemon and gnome-keyring are needed (scripts/setup.sh installs them)";
    }
    orvi::testing::KeyringBus bus(false);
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
    const std::vector<std::string> daemon_argv{"gnome-keyring-daemon", "--foreground", "--components=secrets"};
    auto serving = [&] {
        return orvi::testing::eventually([&] { return bus.has_owner("org.freedesktop.secrets"); }, 20s);
    };
    {
        // A login with the password: the login keyring is made and unlocked.
        auto argv = daemon_argv;
        argv.push_back("--unlock");
        orvi::testing::Spawned daemon(argv, env, (bus.dir() / "keyring-1.log").string(), std::string(kKeyringPassword));
        ASSERT_TRUE(serving()) << orvi::testing::read_file(bus.dir() / "keyring-1.log");
        auto run = orvi::testing::run_case_in_child("DISABLED_KeyringRecoveryChild.SignInWithGnomeKeyring", bus);
        ASSERT_TRUE(run.passed) << run.output;
    }
    ASSERT_TRUE(orvi::testing::eventually([&] { return !bus.has_owner("org.freedesktop.secrets"); }, 20s));
    // A login without it: the keyring is loaded locked.
    orvi::testing::Spawned daemon(daemon_argv, env, (bus.dir() / "keyring-2.log").string());
    ASSERT_TRUE(serving()) << orvi::testing::read_file(bus.dir() / "keyring-2.log");
    auto run = orvi::testing::run_case_in_child("DISABLED_KeyringRecoveryChild.GnomeKeyringLockedAtStart", bus);
    EXPECT_TRUE(run.passed) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Keyrings, KeyringRecoveryTest, ::testing::Values("LockedAtStart", "SilentThenAnswering"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace orvi::credentials::keyring_recovery
