/*
 * Exercises the platform helpers with as little of the real machine as each test allows. The
 * argument and folder tests work on a simulated environment, the latter with a temporary home
 * folder, while the process and opener tests use the real process. The slow opener tests put a
 * script first on PATH, hold it back with a file, and receive failures through a callback that can
 * arrive while the test body waits, so promises carry the news back.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/detail/environment.hpp"
#include "platform/detail/known_folders.hpp"
#include "platform/detail/opener.hpp"
#include "platform/detail/platform.hpp"
#include "platform/detail/random.hpp"
#include "support/temp_dir.hpp"

namespace orvi::platform {
namespace {

namespace fs = std::filesystem;

TEST(WebEngineArguments, SwitchesAreAppendedOrReplaceUnusableValues) {
    const std::string switches = kBackgroundThrottlingSwitches;
    // The cases below are built from the constant and would follow any change to it, so its length
    // is pinned here.
    ASSERT_EQ(switches.size(), 111u);
    struct Case {
        std::optional<std::string> before;
        std::string after;
    };
    // A usable value is kept and followed by one space, so " " ends up as two spaces before the
    // switches. The byte 0xff cannot occur in UTF-8, and such a value is replaced as a whole.
    const Case cases[] = {
        {std::nullopt, switches},
        {std::string(), switches},
        {std::string("--lang=de"), "--lang=de " + switches},
        {std::string(" "), "  " + switches},
        {std::string("bad \xff utf8"), switches},
    };
    for (const auto& c : cases) {
        SimulatedEnvironment env;
        // Without a value the variable stays unset, which is a different case from an empty one.
        if (c.before) env.set(kWebEngineArgumentsVariable, *c.before);
        extend_web_engine_arguments(env);
        EXPECT_EQ(env.get(kWebEngineArgumentsVariable), c.after);
    }
}

class XdgFoldersTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home_ / ".config");
        env_.set("HOME", home_.string());
    }

    // A failed lookup is reported and becomes an empty path, because dereferencing a result
    // without a value is not allowed.
    fs::path resolve(KnownFolder f) {
        auto r = XdgKnownFolders(env_).resolve(f);
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? *r : fs::path();
    }

    // Must stay above home_, which is initialised from it: members are built in order of
    // declaration.
    orvi::testing::TempDir temp_;
    fs::path home_ = temp_.path();
    SimulatedEnvironment env_;
};

TEST_F(XdgFoldersTest, DefaultsBelowHome) {
    EXPECT_EQ(resolve(KnownFolder::RoamingAppData), home_ / ".local/share");
    EXPECT_EQ(resolve(KnownFolder::LocalAppData), home_ / ".local/state");
    EXPECT_EQ(resolve(KnownFolder::Downloads), home_ / "Downloads");
    auto app = app_folder(XdgKnownFolders(env_), KnownFolder::LocalAppData);
    ASSERT_TRUE(app.ok());
    EXPECT_EQ(*app, home_ / ".local/state/de.orvi.typing");
}

TEST_F(XdgFoldersTest, AbsoluteXdgVariablesWinRelativeOnesAreIgnored) {
    env_.set("XDG_DATA_HOME", "/srv/data");
    env_.set("XDG_STATE_HOME", "relative/state");
    EXPECT_EQ(resolve(KnownFolder::RoamingAppData), "/srv/data");
    EXPECT_EQ(resolve(KnownFolder::LocalAppData), home_ / ".local/state");
}

TEST_F(XdgFoldersTest, DownloadFolderComesFromUserDirs) {
    // The stream is a temporary and closes at the end of the statement, so the text is on disk
    // before resolve reads it. Opening the file again below empties it first, so each case sees
    // only its own lines.
    std::ofstream(home_ / ".config/user-dirs.dirs") << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                                      << "XDG_DOWNLOAD_DIR=\"$HOME/Herunterladen\"\n";
    EXPECT_EQ(resolve(KnownFolder::Downloads), home_ / "Herunterladen");

    std::ofstream(home_ / ".config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"/mnt/dl\"\n";
    EXPECT_EQ(resolve(KnownFolder::Downloads), "/mnt/dl");

    // The home folder itself is no download folder.
    std::ofstream(home_ / ".config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/\"\n";
    EXPECT_EQ(resolve(KnownFolder::Downloads), home_ / "Downloads");
}

TEST(XdgFolders, WithoutHomeTheFolderCannotBeFound) {
    SimulatedEnvironment env;
    auto r = XdgKnownFolders(env).resolve(KnownFolder::LocalAppData);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "The folder LocalAppData could not be found: HOME is not set.");
    // HOME is needed only for the default; an absolute XDG_STATE_HOME is enough by itself.
    env.set("XDG_STATE_HOME", "/state");
    EXPECT_TRUE(XdgKnownFolders(env).resolve(KnownFolder::LocalAppData).ok());
}

TEST(RandomSources, HexHasTwoDigitsPerByteAndSeededStreamsRepeat) {
    SeededRandom a(42), b(42), c(43);
    auto ha = random_hex(a, 16), hb = random_hex(b, 16), hc = random_hex(c, 16);
    ASSERT_TRUE(ha.ok() && hb.ok() && hc.ok());
    EXPECT_EQ(ha->size(), 32u);
    EXPECT_EQ(ha->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(*ha, *hb);
    EXPECT_NE(*ha, *hc);

    // The system source has no fixed value to compare with. Two equal draws of 16 bytes have a
    // chance of 1 in 2^128, so equality would mean that the source repeats itself.
    auto s1 = random_hex(system_random(), 16), s2 = random_hex(system_random(), 16);
    ASSERT_TRUE(s1.ok() && s2.ok());
    EXPECT_NE(*s1, *s2);
}

TEST(CurrentProcess, KnowsItsExecutable) {
    CurrentProcess self;
    auto exe = self.executable_path();
    ASSERT_TRUE(exe.ok()) << exe.error();
    // Tied to the name of the test binary: renaming the build target means changing this line too.
    EXPECT_EQ(exe->filename(), "test_platform");
    EXPECT_EQ(self.process_id(), static_cast<std::uint32_t>(::getpid()));
}

// A slow opener: a script named xdg-open on PATH that waits until the test lets it go (or
// 20 s pass), then fails with code 3.
class SlowOpener : public ::testing::Test {
protected:
    // The script stores its first argument in "seen", from which a test learns what target the
    // opener passed on.
    void SetUp() override {
        const fs::path script = bin.path() / "xdg-open";
        std::ofstream(script) << "#!/bin/sh\n"
                                 "echo \"$1\" > '" << (bin.path() / "seen").string() << "'\n"
                                 "i=0\n"
                                 // Ends once let go, or once the test has removed its folder.
                                 "while [ ! -e '" << (bin.path() / "go").string() << "' ] && [ -d '"
                              << bin.path().string() << "' ] && [ $i -lt 1000 ]; do\n"
                                 "  sleep 0.02; i=$((i+1))\n"
                                 "done\n"
                                 "exit 3\n";
        // The PATH search needs an executable file. The stream above is already closed, and it has
        // to be, as Linux refuses to run a file that is open for writing.
        fs::permissions(script, fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        // Copied into a string before setenv, which may invalidate what getenv points to.
        saved_path = path ? path : "";
        ::setenv("PATH", (bin.path().string() + ":" + saved_path).c_str(), 1);
    }
    // Also releases the script when a test ended early; letting go twice only rewrites the file.
    void TearDown() override {
        let_go();
        ::setenv("PATH", saved_path.c_str(), 1);
    }
    void let_go() { std::ofstream(bin.path() / "go") << "1"; }
    bool went() const { return fs::exists(bin.path() / "go"); }

    orvi::testing::TempDir bin;
    std::string saved_path;
};

TEST_F(SlowOpener, OpenAnswersWhileTheOpenerStillRunsAndItsFailureIsReportedLater) {
    std::promise<std::string> failure;
    // The limit of 60 s lies well above the 30 s waited below, so the report must come from the
    // exit code. The promise is declared before the opener and so outlives it, which keeps the
    // callback's reference valid.
    XdgOpener opener("xdg-open", std::chrono::seconds(60), [&](const std::string& f) { failure.set_value(f); });
    auto reported = failure.get_future();
    EXPECT_TRUE(opener.open("https://example.org/a").ok());
    // The opener cannot have finished: it waits for the file only this thread creates.
    EXPECT_FALSE(went());
    let_go();
    ASSERT_EQ(reported.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(reported.get(), "xdg-open failed with code 3");
    std::ifstream seen(bin.path() / "seen");
    std::string line;
    std::getline(seen, line);
    EXPECT_EQ(line, "https://example.org/a");
}

TEST_F(SlowOpener, AnOpenerPastTheLimitIsReportedOnce) {
    std::mutex mutex;
    std::vector<std::string> failures;
    std::promise<void> first;
    XdgOpener opener("xdg-open", std::chrono::milliseconds(100), [&](const std::string& f) {
        std::lock_guard<std::mutex> lk(mutex);
        failures.push_back(f);
        // A promise takes one value and throws on a second, so later reports are only added to the
        // list.
        if (failures.size() == 1) first.set_value();
    });
    EXPECT_TRUE(opener.open("/tmp").ok());
    ASSERT_EQ(first.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    let_go();
    std::lock_guard<std::mutex> lk(mutex);
    EXPECT_EQ(failures, (std::vector<std::string>{"xdg-open did not finish within 100 ms"}));
}

TEST(Opener, TargetsThatReadAsOptionsAndMissingProgramsFailAtOnce) {
    XdgOpener opener("orvi-no-such-opener-program");
    // The program does not exist, yet "-x" gets the refusal and not a start error: the target is
    // checked first.
    EXPECT_EQ(opener.open("-x").error(), "refusing to open a target that begins with \"-\"");
    EXPECT_NE(opener.open("https://example.org").error().find("could not be started"), std::string::npos);
}

}  // namespace
}  // namespace orvi::platform
