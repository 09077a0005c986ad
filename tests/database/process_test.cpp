// The database across processes: a save killed with SIGKILL loses nothing it had committed,
// and a second process holding the write lock makes a writer wait (busy timeout) instead of
// failing at once.
#include <gmock/gmock.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "fixture.hpp"
#include "support/eventually.hpp"
#include "support/test_paths.hpp"

// Starts a helper program as a real second process on the same database folder, then checks what
// the database holds after that process is killed or while it holds the write lock. Child carries
// the two pipes: a line read from its output shows how far the helper has come, and closing its
// input lets it finish. A test therefore reads the expected line before it acts and ends with
// wait(), which also collects the process.
extern char** environ;

namespace orvi::test {
namespace {

// A child with pipes on its standard input and output.
struct Child {
    pid_t pid = -1;
    int in = -1;  // our end of its stdin
    FILE* out = nullptr;

    // Failures are reported with EXPECT because the ASSERT macros only compile in functions
    // returning void.
    static Child spawn(const std::string& mode, const std::filesystem::path& folder) {
        int to_child[2], from_child[2];
        EXPECT_EQ(::pipe(to_child), 0);
        EXPECT_EQ(::pipe(from_child), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        // The child must not keep our ends: holding the write end of its own stdin, it would never
        // see end of file there.
        posix_spawn_file_actions_addclose(&actions, to_child[1]);
        posix_spawn_file_actions_addclose(&actions, from_child[0]);
        std::string program = orvi::testing::paths::db_child, folder_text = folder.string();
        char* argv[] = {program.data(), const_cast<char*>(mode.c_str()), folder_text.data(), nullptr};
        Child c;
        EXPECT_EQ(::posix_spawn(&c.pid, program.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        c.in = to_child[1];
        c.out = ::fdopen(from_child[0], "r");
        return c;
    }
    // Blocks until a line is complete; end of file gives an empty string, as a blank line does.
    std::string line() {
        char buf[256];
        if (!std::fgets(buf, sizeof buf, out)) return "";
        std::string s(buf);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    int wait() {
        // Stdin is closed before waitpid, since a child reading until end of file would otherwise
        // never exit.
        if (in >= 0) ::close(in);
        in = -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (out) std::fclose(out);
        out = nullptr;
        return status;
    }
};

TEST(Processes, KillingASaveLosesNothingCommitted) {
    orvi::testing::TempDir folder;
    for (int trial = 0; trial < 3; ++trial) {
        Child child = Child::spawn("save", folder.path());
        int last = -1;
        // Reads 20, 35 and then 50 lines, so each trial kills the save at a different point.
        for (int i = 0; i < 20 + trial * 15; ++i) {
            std::string l = child.line();
            ASSERT_THAT(l, ::testing::StartsWith("saved ")) << l;
            // "saved 19" gives 19. The child may already be further on, so last is a lower bound
            // and later rows are not checked.
            last = std::stoi(l.substr(6));
        }
        ::kill(child.pid, SIGKILL);
        int status = child.wait();
        EXPECT_TRUE(WIFSIGNALED(status));
        auto opened = database::open_dictation_database(folder.path());
        ASSERT_TRUE(opened.ok()) << opened.error();
        auto& state = **opened;
        EXPECT_EQ(text_of(state, "PRAGMA integrity_check"), "ok");
        for (int i = 0; i <= last; ++i) {
            auto detail = database::load_dictation_detail(state, "k" + std::to_string(i));
            ASSERT_TRUE(detail.ok() && *detail) << i;
            EXPECT_EQ((*detail)->runs.size(), 1u);
        }
        exec(state, "INSERT INTO dictation_search(dictation_search) VALUES('integrity-check')");
    }
}

TEST(Processes, AWriterWaitsForAnotherProcessHoldingTheLock) {
    orvi::testing::TempDir folder;
    auto opened = database::open_dictation_database(folder.path());
    ASSERT_TRUE(opened.ok());
    auto& state = **opened;
    // Spawned after the open, so that the open itself does not meet the lock.
    Child holder = Child::spawn("hold", folder.path());
    ASSERT_EQ(holder.line(), "locked");
    Status saved;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // saved is not atomic: it is written before done is set and read only after join().
        saved = database::save_dictation_record(state, record("d1", "waits"));
        done = true;
    });
    // The save waits as long as the other process holds the lock.
    EXPECT_FALSE(orvi::testing::eventually([&] { return done.load(); }, std::chrono::milliseconds(300)));
    EXPECT_EQ(holder.wait(), 0);  // releases the lock: the waiting save goes through
    writer.join();
    EXPECT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(int_of(state, "SELECT COUNT(*) FROM dictations"), 1);
    // The holder's own row is there too, so it committed its transaction instead of rolling back.
    EXPECT_EQ(int_of(state, "SELECT COUNT(*) FROM lab_state WHERE key='held'"), 1);
}

TEST(Processes, AWriterGivesUpAfterTheBusyTimeout) {
    orvi::testing::TempDir folder;
    auto opened = database::open_dictation_database(folder.path());
    ASSERT_TRUE(opened.ok());
    Child holder = Child::spawn("hold", folder.path());
    ASSERT_EQ(holder.line(), "locked");
    // The holder is released further down on this same thread, so the save can only end by giving
    // up.
    auto saved = database::save_dictation_record(**opened, record("d1", "gives up"));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "database is locked");
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_EQ(int_of(**opened, "SELECT COUNT(*) FROM dictations"), 0);
}

}  // namespace
}  // namespace orvi::test
