// A save killed at any moment leaves a whole document: the old one or the new one. The save
// runs in a child program (the real save path) that is killed with SIGKILL mid-work: the
// parent watches the configuration folder and kills the child as soon as it starts to write
// a file there (a temporary file appearing or a file being truncated or written), which is
// exactly when a non-atomic save would leave a torn file.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include "settings_fixture.hpp"
#include "support/eventually.hpp"
#include "support/test_paths.hpp"

extern char** environ;

namespace orvi::settings_state::testing {
namespace {

using SettingsKillTest = SettingsFixture;

// Checks that the settings file holds one whole document as the child writes them and
// answers its round.
std::uint64_t check_whole_document(const Json& file) {
    EXPECT_TRUE(file.is_object());
    const Json& settings = file["settings"];
    EXPECT_TRUE(is_unsigned_integer(settings["version"], kSchemaVersion));
    const std::uint64_t round = settings["general"]["round"].get<std::uint64_t>();
    EXPECT_EQ(settings["text"]["vocabulary"],
              std::string(100000 + (round % 7) * 10000, static_cast<char>('a' + round % 26)));
    EXPECT_EQ(file["settings.backup"], std::string(1024 * 1024, 'b'));
    return round;
}

TEST_F(SettingsKillTest, KillingASaveLeavesTheOldOrTheNewDocument) {
    std::mt19937 pick(12345);
    std::uint64_t last_round = 0;
    for (int trial = 0; trial < 8; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        std::string child = orvi::testing::paths::settings_save_child;
        std::string root = temp_.path().string();
        char* argv[] = {child.data(), root.data(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, child.c_str(), nullptr, nullptr, argv, environ), 0);

        // Let it get going (the first trial waits for the first file), then kill it at the
        // first, second or third write it starts in the folder.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        (void)orvi::testing::eventually([&] { return fs::exists(settings_file()); }, std::chrono::seconds(60));
        int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, folder().c_str(), IN_CREATE | IN_MODIFY), 0);
        int writes_to_skip = std::uniform_int_distribution<int>(0, 2)(pick);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{watch, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            alignas(inotify_event) char events[4096];
            if (::read(watch, events, sizeof events) <= 0) continue;
            if (writes_to_skip-- == 0) break;
        }
        ::close(watch);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own with status " << status;

        const std::uint64_t round = check_whole_document(read_json(settings_file()));
        EXPECT_GE(round, last_round);  // never an older document than a finished earlier save
        last_round = round;
        // The store file is replaced atomically too: whole, whichever round it holds.
        if (fs::exists(store_file())) {
            EXPECT_TRUE(read_json(store_file()).is_object());
        }

        // A new process loads exactly what the file holds.
        restart();
        auto loaded = state_->load_typing_settings();
        ASSERT_TRUE(loaded.ok()) << loaded.error();
        EXPECT_EQ((*loaded)["general"]["round"], round);
    }
    EXPECT_GT(last_round, 0u);
}

}  // namespace
}  // namespace orvi::settings_state::testing
