// The background maintenance command, and the audio sweeps of the maintenance and of a deletion
// beside a database that is younger than the recordings in its folder.
#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>

#include <fstream>

#include "app/detail/app_state.hpp"
#include "commands/detail/command_table.hpp"
#include "commands/detail/dispatcher.hpp"
#include "fixture.hpp"
#include "dictation_edits/detail/edits_state.hpp"
#include "support/async_reply.hpp"
#include "support/eventually.hpp"
#include "support/fake_shell.hpp"
#include "support/small_runtime.hpp"

namespace orvi::test {
namespace {

using testing::AsyncReply;

class MaintenanceCommand : public OpenDatabase {
protected:
    testing::FakeShell shell;
    platform::SimulatedPlatform platform{folder / "platform"};
    runtime::Runtime rt{testing::small_runtime()};
    commands::Dispatcher dispatcher{commands::history_commands(), commands::CommandContext{shell, platform.get(), &rt}};

    std::pair<bool, OrderedJson> call(Json args, const std::string& window = "main") {
        AsyncReply reply;
        dispatcher.dispatch(shell::Invocation{"start_background_maintenance", std::move(args), window, reply.make()});
        return reply.wait(std::chrono::seconds(30));
    }
    std::vector<std::string> event_names() {
        std::vector<std::string> out;
        for (const auto& e : shell.events()) out.push_back(e.event);
        return out;
    }
};

TEST_F(MaintenanceCommand, WithoutDatabaseStateItFails) {
    auto [ok, value] = call(Json::object());
    EXPECT_FALSE(ok);
    EXPECT_EQ(value, "DatabaseState is not registered.");
}

TEST_F(MaintenanceCommand, ChangesAreAnnouncedAndNothingElse) {
    shell.state().manage(state);
    save(record("old", "x"));
    exec(db(), "UPDATE dictations SET last_activity_at=1");
    auto [quiet_ok, quiet] = call(Json{{"retentionDays", nullptr}});
    EXPECT_TRUE(quiet_ok) << quiet;
    EXPECT_TRUE(event_names().empty());
    auto [ok, value] = call(Json{{"retentionDays", 0}, {"protectUnexportedLab", false}});
    EXPECT_TRUE(ok) << value;
    EXPECT_EQ(value, nullptr);
    EXPECT_THAT(event_names(), ::testing::ElementsAre("dictations-changed", "dictionary-changed"));
    EXPECT_EQ(json::compact(shell.events()[0].payload), R"({"kind":"content","id":null})");
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dictations"), 0);
}

TEST_F(MaintenanceCommand, TheDictionaryExpiryRunsWithTheMaintenance) {
    shell.state().manage(state);
    exec(db(), "INSERT INTO dict_candidates(term_key,display_term,first_seen_at,last_seen_at) VALUES"
               "('stale','Stale','2020-01-01T00:00:00+00:00','2020-01-01T00:00:00+00:00'),"
               "('fresh','Fresh','2020-01-01T00:00:00+00:00','2999-01-01T00:00:00+00:00');"
               "INSERT INTO dict_terms(term_key,term,origin,created_at) VALUES"
               "('learned','Learned','learned','2020-01-01T00:00:00+00:00'),"
               "('manual','Manual','manual','2020-01-01T00:00:00+00:00')");
    auto [ok, value] = call(Json{{"retentionDays", nullptr}});
    EXPECT_TRUE(ok) << value;
    EXPECT_EQ(text_of(db(), "SELECT group_concat(term_key) FROM dict_candidates"), "fresh");
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dict_terms WHERE archived_at IS NOT NULL"), 1);
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dict_terms WHERE term_key='learned' AND archived_at IS NOT NULL"), 1);
    EXPECT_THAT(event_names(), ::testing::Contains("dictionary-changed"));
}

TEST_F(MaintenanceCommand, ArgumentsAndGateAreChecked) {
    shell.state().manage(state);
    EXPECT_FALSE(call(Json{{"retentionDays", -1}}).first);
    EXPECT_FALSE(call(Json{{"retentionDays", 1.5}}).first);
    EXPECT_FALSE(call(Json{{"protectUnexportedLab", "yes"}}).first);
    auto [ok, value] = call(Json::object(), "pill");
    EXPECT_FALSE(ok);
    EXPECT_THAT(value.get<std::string>(), ::testing::HasSubstr("pill"));
}

// --- sweeps beside a younger database ------------------------------------------------------

std::int64_t birth_ns_of(const std::filesystem::path& file) {
    struct statx info {};
    if (::statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info) != 0 ||
        (info.stx_mask & STATX_BTIME) == 0) {
        return -1;
    }
    return info.stx_btime.tv_sec * 1'000'000'000LL + info.stx_btime.tv_nsec;
}

void set_mtime_ns(const std::filesystem::path& file, std::int64_t ns) {
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

std::int64_t now_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

// One start of the program over an application data folder: the database opened as the set-up
// opens it, and the history commands of the command table.
struct ProgramStart {
    explicit ProgramStart(const std::filesystem::path& folder) : platform(folder / "platform") {
        auto opened = database::open_dictation_database(folder);
        EXPECT_TRUE(opened.ok()) << opened.error();
        if (!opened) return;
        state = *opened;
        shell.state().manage(state);
        shell.state().manage(std::make_shared<dictation_edits::State>());
        shell.state().manage(std::make_shared<app::AppState>());
    }
    std::pair<bool, OrderedJson> call(const std::string& command, Json args) {
        AsyncReply reply;
        dispatcher.dispatch(shell::Invocation{command, std::move(args), "main", reply.make()});
        return reply.wait(std::chrono::seconds(30));
    }
    void maintain() {
        auto [ok, value] = call("start_background_maintenance", Json{{"retentionDays", nullptr}});
        EXPECT_TRUE(ok) << value;
    }
    void remove(const std::string& id) {
        auto [ok, value] = call("delete_dictation", Json{{"id", id}});
        EXPECT_TRUE(ok) << value;
        EXPECT_EQ(value, true);
    }
    // A dictation stored with its recording, as the stop of a recording stores it.
    void store(const std::string& id, const std::string& bytes) {
        auto stored = database::store_audio_file(*state, record(id, "text " + id), bytes);
        ASSERT_TRUE(stored.ok()) << stored.error();
    }

    testing::FakeShell shell;
    platform::SimulatedPlatform platform;
    runtime::Runtime rt{testing::small_runtime()};
    commands::Dispatcher dispatcher{commands::history_commands(), commands::CommandContext{shell, platform.get(), &rt}};
    std::shared_ptr<database::DatabaseState> state;
};

class SweepBesideRecordings : public ::testing::Test {
protected:
    orvi::testing::TempDir root;
    const std::filesystem::path folder = root / "de.orvi.typing";
    const std::filesystem::path audio = folder / "audio";
    const std::vector<std::string> older = {"a.ogg", "b.ogg", "c.wav"};

    void put(const std::string& name, std::int64_t mtime_ns) {
        std::ofstream(audio / name) << "OggS recording " << name;
        set_mtime_ns(audio / name, mtime_ns);
    }
    std::vector<std::string> older_left() {
        std::vector<std::string> out;
        for (const auto& name : older) {
            if (std::filesystem::exists(audio / name)) out.push_back(name);
        }
        return out;
    }
    // Waits until files made now are stamped later than `ns`.
    void let_the_clock_pass(std::int64_t ns) {
        const auto probe = root / "probe";
        EXPECT_TRUE(orvi::testing::eventually([&] {
            std::filesystem::remove(probe);
            std::ofstream(probe) << "p";
            return birth_ns_of(probe) > ns;
        }));
        std::filesystem::remove(probe);
    }
};

// The history file went missing, or was emptied, after these recordings were made: the index
// was lost, not the recordings. No sweep of this start or the next removes them, while the
// recording of a dictation the new database stored and deleted goes as usual.
TEST_F(SweepBesideRecordings, ANewDatabaseKeepsTheOlderRecordingsThroughEverySweep) {
    for (const bool emptied : {false, true}) {
        SCOPED_TRACE(emptied ? "emptied database file" : "no database file");
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(audio);
        std::int64_t made = now_ns() - 3'600'000'000'000LL;
        if (emptied) {
            // The file is older than the recordings beside it; it lost its content after them.
            std::ofstream(folder / database::kDatabaseFileName);
            const std::int64_t born = birth_ns_of(folder / database::kDatabaseFileName);
            if (born < 0) GTEST_SKIP() << "the file system keeps no creation times";
            made = born + 1'000'000;
        }
        for (const auto& name : older) put(name, made);
        let_the_clock_pass(made);
        {
            ProgramStart start(folder);
            ASSERT_TRUE(start.state);
            EXPECT_EQ(older_left(), older);
            start.maintain();
            EXPECT_EQ(older_left(), older);
            start.store("d1", "OggS new one");
            start.store("d2", "OggS new two");
            start.remove("d1");
            EXPECT_FALSE(std::filesystem::exists(audio / "d1.ogg"));
            EXPECT_TRUE(std::filesystem::exists(audio / "d2.ogg"));
            EXPECT_EQ(older_left(), older);
        }
        ProgramStart next(folder);
        ASSERT_TRUE(next.state);
        next.maintain();
        next.remove("d2");
        EXPECT_FALSE(std::filesystem::exists(audio / "d2.ogg"));
        EXPECT_EQ(older_left(), older);
    }
}

// A database older than the recordings still sweeps what it knew and lost, and what was made
// after it without ever reaching it (a store that died before its row); a recording it knew
// goes whatever its file's time says.
TEST_F(SweepBesideRecordings, AnOlderDatabaseSweepsWhatItKnewAndLost) {
    ProgramStart start(folder);
    ASSERT_TRUE(start.state);
    const std::int64_t born = birth_ns_of(folder / database::kDatabaseFileName);
    start.store("deleted", "OggS deleted");
    start.store("stale", "OggS stale");
    start.store("copied", "OggS copied");
    start.store("kept", "OggS kept");
    set_mtime_ns(audio / "copied.ogg", now_ns() - 3'600'000'000'000LL);
    put("left.ogg", (born < 0 ? now_ns() : born) + 1'000'000'000LL);
    put(".left.ogg.tmp", (born < 0 ? now_ns() : born) + 1'000'000'000LL);

    start.remove("deleted");
    EXPECT_FALSE(std::filesystem::exists(audio / "deleted.ogg"));
    EXPECT_FALSE(std::filesystem::exists(audio / "left.ogg"));
    EXPECT_FALSE(std::filesystem::exists(audio / ".left.ogg.tmp"));
    start.remove("copied");
    EXPECT_FALSE(std::filesystem::exists(audio / "copied.ogg"));

    // Audio past the thirty days of its retention is detached and then swept.
    exec(*start.state, "UPDATE audio_files SET created_at=" + std::to_string(database::unix_now_secs() - 31 * 86400) +
                           " WHERE relative_path='audio/stale.ogg'");
    start.maintain();
    EXPECT_FALSE(std::filesystem::exists(audio / "stale.ogg"));
    EXPECT_TRUE(std::filesystem::exists(audio / "kept.ogg"));
    EXPECT_EQ(int_of(*start.state, "SELECT COUNT(*) FROM audio_files"), 1);
}

}  // namespace
}  // namespace orvi::test
