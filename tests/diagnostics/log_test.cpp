// The logger: record line, filter, writer and fallback, switching, settings operations, the
// buffer view, export, front-end records, flush limits, the panic record and installation.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "fixture.hpp"
#include "base/managed_state.hpp"
#include "support/eventually.hpp"

namespace orvi::diagnostics {
namespace {

using namespace std::chrono_literals;
using testing::append_text;
using testing::LogFixture;
using testing::read_text;
using testing::write_text;

std::string expected_session_id(std::uint64_t seed) {
    // A second generator with the same seed repeats the first draw. This matches only while the
    // session id is the first thing the logger takes from its random source.
    platform::SeededRandom same(seed);
    return platform::random_hex(same, 16).value();
}

class DiagnosticsLogTest : public LogFixture {};

TEST_F(DiagnosticsLogTest, AppStartedRecordIsTheGoldenLine) {
    env.set("LANG", "de_DE.UTF-8");
    env.set("XDG_SESSION_TYPE", "wayland");
    auto log = make();
    ASSERT_TRUE(log);
    EXPECT_TRUE(log->has_writer());
    log_app_started(*log, config());
    flush_diagnostics_log(*log);

    // Compared byte for byte, so key order counts: the record's own keys stand in a fixed order,
    // while those inside fields and platformFacts are sorted by name. The session id and the
    // architecture are filled in, as one comes from the seed and the other from the build.
    const std::string expected =
        R"({"timestamp":"2026-10-04T06:08:12.373Z","level":"info","category":"startup","module":"diagnostics",)"
        R"("app_version":"2.1.0","platform":"linux","session_id":")" +
        expected_session_id(42) +
        R"(","message":"app started","fields":{"appVersion":"2.1.0","arch":")" + std::string(build_architecture()) +
        R"(","buildDate":"2026-10-04T06:08:12.373Z","language":"de_DE.UTF-8","os":"linux",)"
        R"("platformFacts":{"appIdentifier":"de.orvi.typing","diagnosticsUpload":false,"distributionChannel":"direct"},)"
        R"("screens":[],"sessionType":"wayland"}})"
        "\n";
    EXPECT_EQ(read_text(log_path()), expected);
    // The counter includes the line's final newline.
    EXPECT_EQ(log->size_bytes(), expected.size());
    EXPECT_EQ(log->log_path(), log_path());
}

TEST_F(DiagnosticsLogTest, UnsetEnvironmentLeavesOptionalStartupKeysOut) {
    auto log = make();
    log_app_started(*log, config());
    auto recs = records(*log);
    ASSERT_EQ(recs.size(), 1u);
    // The simulated environment starts without these variables, and the keys are left out rather
    // than written as null or empty.
    EXPECT_FALSE(recs[0]["fields"].contains("language"));
    EXPECT_FALSE(recs[0]["fields"].contains("sessionType"));
}

TEST_F(DiagnosticsLogTest, FilterKeepsPassingRecordsInOrder) {
    auto log = make();
    // A new logger lets debug through but not trace.
    note(*log, LogLevel::Trace, "dropped");
    note(*log, LogLevel::Debug, "kept debug");
    // The level is judged when a record is submitted: "kept debug" has to survive this raise to
    // warn even if the writer has not reached it yet.
    ASSERT_TRUE(set_diagnostics_log_level(*log, "warn").ok());
    note(*log, LogLevel::Info, "dropped info");
    note(*log, LogLevel::Warn, "kept warn");
    ASSERT_TRUE(set_diagnostics_log_level(*log, "error").ok());
    note(*log, LogLevel::Warn, "dropped warn");
    note(*log, LogLevel::Error, "kept error");
    ASSERT_TRUE(set_diagnostics_log_level(*log, "trace").ok());
    note(*log, LogLevel::Trace, "kept trace");
    std::vector<std::string> messages;
    for (const auto& r : records(*log)) messages.push_back(r["message"]);
    EXPECT_EQ(messages, (std::vector<std::string>{"kept debug", "kept warn", "kept error", "kept trace"}));
}

TEST_F(DiagnosticsLogTest, WriterWritesEveryRecordBeforeFlushAnswers) {
    auto log = make();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Messages look like "2:17", thread 2 and its record 17, so the order can be checked
            // per thread afterwards. 4 threads with 50 records each make the 200 expected below.
            for (int i = 0; i < 50; ++i) note(*log, LogLevel::Info, std::to_string(t) + ":" + std::to_string(i));
        });
    }
    for (auto& th : threads) th.join();
    auto recs = records(*log);
    ASSERT_EQ(recs.size(), 200u);
    // Each thread's records keep their order.
    std::vector<int> next(4, 0);
    for (const auto& r : recs) {
        std::string m = r["message"];
        // Reading one digit is enough while there are fewer than ten threads. For "2:17" it gives
        // 2, and substr(2) gives "17", which must equal next[2].
        int t = m[0] - '0';
        EXPECT_EQ(std::stoi(m.substr(2)), next[t]++);
    }
    EXPECT_EQ(log->size_bytes(), std::filesystem::file_size(log_path()));
}

TEST_F(DiagnosticsLogTest, WriterThreadCarriesItsName) {
    auto thread_names = [] {
        std::vector<std::string> names;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::string name = read_text(task.path() / "comm");
            // The kernel ends the comm file with a newline, which would defeat the comparison with
            // the plain name.
            if (!name.empty() && name.back() == '\n') name.pop_back();
            names.push_back(name);
        }
        return names;
    };
    auto count = [&] {
        auto names = thread_names();
        return std::count(names.begin(), names.end(), "diagnostics-wri");  // 15 bytes kept by Linux
    };
    // Counted relative to the start, since other loggers in the process, such as an installed one,
    // may have writer threads of their own.
    const auto before = count();
    auto log = make();
    // An answered flush shows that the new thread is running, and it must have taken its name by
    // then.
    flush_diagnostics_log(*log);
    EXPECT_EQ(count(), before + 1);
}

TEST_F(DiagnosticsLogTest, WithoutWriterRecordsAreAppendedDirectly) {
    auto log = make(WriterStart::None);
    EXPECT_FALSE(log->has_writer());
    note(*log, LogLevel::Info, "one");
    // No flush needed: the line is on disk when the call returns.
    auto text = read_text(log_path());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(Json::parse(text)["message"], "one");
    note(*log, LogLevel::Info, "two");
    EXPECT_EQ(log->size_bytes(), std::filesystem::file_size(log_path()));
    flush_diagnostics_log(*log);  // returns at once without a writer
}

TEST_F(DiagnosticsLogTest, CounterStartsAtExistingFileLength) {
    write_text(log_path(), "kept line without time stamp\n");
    auto log = make(WriterStart::None);
    // 28 characters and the newline. Without this start value the counter would lag behind the
    // real file size from the first append on.
    EXPECT_EQ(log->size_bytes(), 29u);
}

TEST_F(DiagnosticsLogTest, SwitchingOffRemovesFileAndOnStartsNewOne) {
    auto log = make();
    note(*log, LogLevel::Info, "before");
    // The file must exist first, or its removal below would prove nothing.
    flush_diagnostics_log(*log);
    ASSERT_TRUE(std::filesystem::exists(log_path()));

    set_diagnostics_enabled(*log, false);
    EXPECT_FALSE(log->enabled());
    EXPECT_FALSE(std::filesystem::exists(log_path()));
    EXPECT_EQ(log->size_bytes(), 0u);
    // An error record passes the level filter, so the switch alone can be what stops it.
    note(*log, LogLevel::Error, "while off");
    flush_diagnostics_log(*log);
    EXPECT_FALSE(std::filesystem::exists(log_path()));

    set_diagnostics_enabled(*log, true);
    // Switching on creates no file by itself; the first record after it does.
    EXPECT_FALSE(std::filesystem::exists(log_path()));
    note(*log, LogLevel::Info, "new file");
    auto recs = records(*log);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["message"], "new file");
    EXPECT_EQ(log->size_bytes(), std::filesystem::file_size(log_path()));
}

TEST_F(DiagnosticsLogTest, SettingsSwitchAtCreationOnlyActsOnBooleans) {
    write_text(log_path(), "old\n");
    auto cfg = config();
    // A string that spells false is not a boolean, so it is ignored: logging stays on and the
    // existing file is kept.
    cfg.enabled_setting = Json("false");
    {
        // The inner scope ends this logger before a second one is created on the same file.
        auto log = DiagnosticsLog::create(cfg).value();
        EXPECT_TRUE(log->enabled());
        EXPECT_TRUE(std::filesystem::exists(log_path()));
    }
    cfg.enabled_setting = Json(false);
    auto log = DiagnosticsLog::create(cfg).value();
    EXPECT_FALSE(log->enabled());
    // A real false removes the file left by earlier runs during creation, before any record is
    // submitted.
    EXPECT_FALSE(std::filesystem::exists(log_path()));
    log_app_started(*log, cfg);
    flush_diagnostics_log(*log);
    EXPECT_FALSE(std::filesystem::exists(log_path()));
}

TEST_F(DiagnosticsLogTest, CreationFailsWithoutLocalFolder) {
    folders.fail(platform::KnownFolder::LocalAppData);
    // Without a folder for the file, creation reports an error instead of returning a logger that
    // cannot write.
    EXPECT_FALSE(DiagnosticsLog::create(config()).ok());
}

TEST_F(DiagnosticsLogTest, WriterPrunesAtStartAndHourly) {
    // About 33 days older than the fixture's clock, while the fresh line below is about 8 minutes
    // older. The first is past the age limit and the second is not.
    const std::string old = R"({"timestamp":"2026-09-01T00:00:00.000Z","message":"old"})";
    const std::string fresh = R"({"timestamp":"2026-10-04T06:00:00.000Z","message":"fresh"})";
    write_text(log_path(), old + "\n" + fresh + "\n");
    auto log = make();
    // The answer comes after the prune at the writer's start, so the file can be checked without
    // polling.
    flush_diagnostics_log(*log);
    EXPECT_EQ(read_text(log_path()), fresh + "\n");

    // Added behind the writer's back; it goes at the next hourly prune, not before.
    append_text(log_path(), old + "\n");
    clock.advance(std::chrono::seconds(3599));
    // One second short of the hour. The 100 ms of watching span several of the writer's idle
    // waits, so a prune that came too early would be seen.
    EXPECT_FALSE(orvi::testing::eventually([&] { return read_text(log_path()) != fresh + "\n" + old + "\n"; }, 100ms));
    EXPECT_EQ(read_text(log_path()), fresh + "\n" + old + "\n");

    // Completes the 3600 s. No record is submitted, so the writer has to wake and prune by itself.
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(orvi::testing::eventually([&] { return read_text(log_path()) == fresh + "\n"; }));
    EXPECT_EQ(read_text(log_path()), fresh + "\n");
    // Pruning sets the counter from what is left, although the line appended by the test was never
    // counted.
    EXPECT_EQ(log->size_bytes(), fresh.size() + 1);
}

TEST_F(DiagnosticsLogTest, FlushReturnsWhileWriterIsStuck) {
    auto log = make();
    // Work at the writer's start needs the file too. With that done, the lock below holds up
    // nothing but the new record.
    flush_diagnostics_log(*log);  // the writer's start is behind us
    {
        // Holding the file lock stops the writer at its next write, while submitting a record
        // still returns at once.
        auto guard = log->file_lock().lock();
        ASSERT_TRUE(guard.ok());
        note(*log, LogLevel::Info, "stuck");
        const auto started = std::chrono::steady_clock::now();
        flush_diagnostics_log(*log);
        // A generous bound, for slow machines: it shows that the flush ends, not how long its
        // limit is.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        // Returned by its limit, not by an answer: the record is not written yet.
        EXPECT_FALSE(std::filesystem::exists(log_path()));
    }
    // With the lock released the writer goes on, and the record that missed the first flush is
    // still written.
    auto recs = records(*log);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["message"], "stuck");
}

TEST_F(DiagnosticsLogTest, LevelTextRules) {
    auto log = make(WriterStart::None);
    struct Case {
        const char* text;
        const char* error;  // nullptr: accepted
        // The cases share one logger, so after a rejected text this is the level of the last
        // accepted one: "verbose" follows "Trace" and leaves Trace in place.
        LogLevel after;
    };
    // Letter case is ignored but spaces are not trimmed, so "WARN" is accepted and " warn" is not.
    // The error repeats the input unchanged, which explains the double space in its message.
    const std::vector<Case> cases = {
        {"WARN", nullptr, LogLevel::Warn},
        {" warn", "Unbekannte Log-Stufe:  warn", LogLevel::Warn},
        {"Trace", nullptr, LogLevel::Trace},
        {"verbose", "Unbekannte Log-Stufe: verbose", LogLevel::Trace},
        {"info ", "Unbekannte Log-Stufe: info ", LogLevel::Trace},
        {"ERROR", nullptr, LogLevel::Error},
        {"", "Unbekannte Log-Stufe: ", LogLevel::Error},
    };
    for (const auto& c : cases) {
        Status status = set_diagnostics_log_level(*log, c.text);
        if (c.error) {
            ASSERT_FALSE(status.ok()) << c.text;
            EXPECT_EQ(status.error(), c.error);
        } else {
            EXPECT_TRUE(status.ok()) << c.text;
        }
        EXPECT_EQ(log->max_level(), c.after) << c.text;
    }
}

TEST_F(DiagnosticsLogTest, EndpointIsTrimmedAndBlankClears) {
    auto log = make(WriterStart::None);
    EXPECT_EQ(log->endpoint(), std::nullopt);
    // Trimming removes spaces and tabs at both ends and also Unicode blanks: the next inputs use
    // U+00A0, U+2003 and U+3000.
    ASSERT_TRUE(set_diagnostics_endpoint(*log, "  https://logs.example/in \t").ok());
    EXPECT_EQ(log->endpoint(), "https://logs.example/in");
    ASSERT_TRUE(set_diagnostics_endpoint(*log, "\u00a0https://x\u2003").ok());
    EXPECT_EQ(log->endpoint(), "https://x");
    // Nothing is left after trimming, so the stored endpoint is removed rather than kept as an
    // empty string.
    ASSERT_TRUE(set_diagnostics_endpoint(*log, " \u3000\n").ok());
    EXPECT_EQ(log->endpoint(), std::nullopt);

    // Trace is on in a new logger.
    EXPECT_TRUE(log->trace());
    set_diagnostics_trace(*log, false);
    EXPECT_FALSE(log->trace());
}

TEST_F(DiagnosticsLogTest, FrontendLevelByExactSource) {
    auto log = make();
    ASSERT_TRUE(set_diagnostics_log_level(*log, "trace").ok());
    // Sources are matched with their letter case: "Error" is none of the known ones and falls back
    // to debug, while "error" below maps to the error level.
    diagnostics_log_frontend(*log, "Error", "capital");
    diagnostics_log_frontend(*log, "error", "small");
    diagnostics_log_frontend(*log, "warn", "w");
    diagnostics_log_frontend(*log, "info", "i");
    diagnostics_log_frontend(*log, "debug", "d");
    auto recs = records(*log);
    ASSERT_EQ(recs.size(), 5u);
    EXPECT_EQ(recs[0]["level"], "debug");
    EXPECT_EQ(recs[0]["category"], "frontend");
    EXPECT_EQ(recs[0]["module"], "frontend");
    EXPECT_EQ(recs[0]["message"], "capital");
    // The source text is kept as sent, so a fallback to debug can still be traced.
    EXPECT_EQ(recs[0]["fields"], Json({{"source", "Error"}}));
    EXPECT_EQ(recs[1]["level"], "error");
    EXPECT_EQ(recs[2]["level"], "warn");
    EXPECT_EQ(recs[3]["level"], "info");
    EXPECT_EQ(recs[4]["level"], "debug");

    ASSERT_TRUE(set_diagnostics_log_level(*log, "warn").ok());
    diagnostics_log_frontend(*log, "info", "filtered");
    // Still the five from before: front-end records go through the same level filter as the
    // others.
    EXPECT_EQ(records(*log).size(), 5u);
}

TEST_F(DiagnosticsLogTest, BufferViewFormatsLines) {
    auto log = make(WriterStart::None);
    // No log file exists yet, and that counts as an empty buffer, not as an error.
    auto empty = diagnostics_get_buffer(*log);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, "");

    // Four lines for four treatments: JSON is indented with its keys sorted, text that does not
    // parse is passed through, the blank line vanishes, and the last entry gets no separator after
    // it.
    write_text(log_path(), "{\"z\":1,\"a\":{\"y\":[true],\"b\":null}}\nnot json {\n\n{\"k\":\"v\"}\n");
    auto buffer = diagnostics_get_buffer(*log);
    ASSERT_TRUE(buffer.ok());
    EXPECT_EQ(*buffer,
              "{\n  \"a\": {\n    \"b\": null,\n    \"y\": [\n      true\n    ]\n  },\n  \"z\": 1\n}"
              "\n---\n"
              "not json {"
              "\n---\n"
              "{\n  \"k\": \"v\"\n}");
}

TEST_F(DiagnosticsLogTest, BufferAndExportReportPoisonedFileLock) {
    auto log = make(WriterStart::None);
    {
        auto guard = log->file_lock().lock();
        ASSERT_TRUE(guard.ok());
        // The mark stays after the guard is released, so later attempts to take this lock fail.
        guard.value().poison();
    }
    auto buffer = diagnostics_get_buffer(*log);
    ASSERT_FALSE(buffer.ok());
    EXPECT_EQ(buffer.error(), "poisoned lock: another task failed inside");
    auto exported = diagnostics_export(*log);
    ASSERT_FALSE(exported.ok());
    EXPECT_EQ(exported.error(), "poisoned lock: another task failed inside");
    // Submissions on a poisoned lock are lost quietly.
    note(*log, LogLevel::Error, "lost");
    EXPECT_FALSE(std::filesystem::exists(log_path()));
}

TEST_F(DiagnosticsLogTest, ExportWritesRawLinesUnderUtcName) {
    // A local time zone far from UTC must not show in the name.
    const char* old_tz = std::getenv("TZ");
    // Copied because a later setenv() may invalidate the pointer that getenv() returned.
    std::string saved = old_tz ? old_tz : "";
    ::setenv("TZ", "Pacific/Kiritimati", 1);
    ::tzset();

    auto log = make();
    const auto downloads = dir.path() / "Downloads";
    // With nothing logged yet the export still succeeds and creates an empty file.
    auto empty = diagnostics_export(*log);
    ASSERT_TRUE(empty.ok()) << empty.error();
    // The clock's 06:08:12 in UTC. The zone set above is 14 hours ahead, so local time would have
    // given 200812.
    EXPECT_EQ(*empty, (downloads / "orvi-typing-diagnostik-20261004-060812.ndjson").string());
    EXPECT_EQ(read_text(*empty), "");

    note(*log, LogLevel::Info, "one");
    note(*log, LogLevel::Info, "two");
    append_text(log_path(), "raw text\n");
    // The test does not flush, so the export has to see to it that both queued records are in the
    // file.
    auto second = diagnostics_export(*log);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, *empty);  // same second, same file, replaced
    auto lines = read_log_lines(log_path()).value();
    ASSERT_EQ(lines.size(), 3u);
    // Lines are joined by newlines with none at the end, and the raw text is copied as it is.
    // Comparing with lines read back leaves open where the raw line landed among the records.
    EXPECT_EQ(read_text(*second), lines[0] + "\n" + lines[1] + "\n" + lines[2]);

    clock.advance(std::chrono::hours(20));
    auto later = diagnostics_export(*log);
    ASSERT_TRUE(later.ok());
    // 06:08:12 plus 20 hours is 02:08:12 on the next day, so both the date and the time in the
    // name change.
    EXPECT_EQ(std::filesystem::path(*later).filename(), "orvi-typing-diagnostik-20261005-020812.ndjson");

    // A variable that was not set has to be removed again, since an empty TZ means UTC and not the
    // system's zone.
    if (old_tz) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST_F(DiagnosticsLogTest, ExportFailsWithoutDownloads) {
    auto log = make(WriterStart::None);
    folders.fail(platform::KnownFolder::Downloads);
    auto exported = diagnostics_export(*log);
    ASSERT_FALSE(exported.ok());
    // The folder's own error reaches the caller unchanged.
    EXPECT_EQ(exported.error(), folders.resolve(platform::KnownFolder::Downloads).error());

    const auto blocker = dir.path() / "blocker";  // a file where the folder should be
    write_text(blocker, "x");
    // Resolving the folder now succeeds, so the failure has to come from using a path that is a
    // plain file.
    folders.set(platform::KnownFolder::Downloads, blocker);
    EXPECT_FALSE(diagnostics_export(*log).ok());
}

TEST_F(DiagnosticsLogTest, PanicRecordIsWrittenEvenWhenOff) {
    auto log = make();
    // Both the switch and the file's removal come before the panics, so the file read below was
    // created by the first of them.
    set_diagnostics_enabled(*log, false);
    ASSERT_TRUE(set_diagnostics_log_level(*log, "error").ok());
    log_panic(*log, PanicInfo{"src/x.cpp", 12, 5, std::string_view("boom")});
    // Without a payload the message ends after the column, with neither the colon nor a second
    // line.
    log_panic(*log, PanicInfo{"src/y.cpp", 1, 2, std::nullopt});

    // Read without a flush: a process about to end cannot rely on the writer thread, so the record
    // is in the file when log_panic() returns.
    auto lines = read_log_lines(log_path()).value();
    ASSERT_EQ(lines.size(), 2u);
    Json first = Json::parse(lines[0]);
    EXPECT_EQ(first["level"], "error");
    EXPECT_EQ(first["category"], "panic");
    EXPECT_EQ(first["module"], "panic");
    EXPECT_EQ(first["message"], "panicked at src/x.cpp:12:5:\nboom");
    EXPECT_EQ(first["session_id"], log->session_id());
    ASSERT_TRUE(first["fields"]["backtrace"].is_string());
    EXPECT_FALSE(first["fields"]["backtrace"].get<std::string>().empty());
    EXPECT_EQ(Json::parse(lines[1])["message"], "panicked at src/y.cpp:1:2");
    // Panic records are counted like the others, even while logging is off.
    EXPECT_EQ(log->size_bytes(), std::filesystem::file_size(log_path()));
}

TEST_F(DiagnosticsLogTest, PanicHookLogsThenCallsPreviousHook) {
    auto log = make();
    std::vector<std::string> seen;
    // Set before the log hook is installed, so that it becomes the earlier hook which the log hook
    // calls afterwards.
    PanicHook original = replace_panic_hook([&](const PanicInfo& info) {
        // The record is on disk before the earlier hook runs.
        seen.push_back(std::string(info.payload.value_or("")) + " lines=" +
                       std::to_string(read_log_lines(log->log_path()).value().size()));
    });
    install_log_panic_hook(log);
    // Takes the combined hook out again and keeps it for a direct call, so nothing has to panic.
    // It also leaves no process-wide hook behind that refers to this test's locals.
    PanicHook chained = replace_panic_hook(original);  // restore the process's hook

    chained(PanicInfo{"f.cpp", 3, 4, std::string_view("first")});
    // One line already in the file when the earlier hook ran proves the order, and the payload was
    // passed on to it.
    EXPECT_EQ(seen, (std::vector<std::string>{"first lines=1"}));
    EXPECT_EQ(Json::parse(read_log_lines(log_path()).value()[0])["message"], "panicked at f.cpp:3:4:\nfirst");
}

// The process-wide slot can be set once per process, so this is the only test that installs.
TEST(InstallTest, PublishesOnceAndWritesAppStarted) {
    // Services outlive the test: the installed logger stays for the process lifetime.
    static testing::TempDir* dir = new testing::TempDir();
    // Allocated and never deleted, so no destructor at process exit can take these away from a
    // logger that still uses them.
    static auto* folders = new platform::SimulatedKnownFolders(dir->path());
    static auto* random = new platform::SeededRandom(7);
    static auto* clock = new ManualClock(testing::fixed_time());
    static auto* env = new platform::SimulatedEnvironment();

    // There is no logger to take this record, so it is dropped rather than kept for later; the
    // count of two lines below would otherwise be three.
    log_event(LogCategory::Command, LogLevel::Error, "test", "before install",
              CommandFields{.duration_ms = 0, .name = "n", .status = OperationStatus::ok()});
    EXPECT_EQ(installed_diagnostics_log(), nullptr);
    flush_diagnostics_log();  // nothing installed: returns at once

    // The writer mode, idle wait and flush limit are left at their defaults.
    DiagnosticsConfig cfg{.folders = *folders,
                          .random = *random,
                          .wall_clock = *clock,
                          .monotonic_clock = clock->monotonic(),
                          .environment = *env,
                          .version = "2.1.0",
                          .build_date = "2026-10-04T06:08:12.373Z",
                          .distribution_channel = "direct",
                          .enabled_setting = Json(true)};
    ManagedState state;
    auto log = install_diagnostics_log(cfg, state);
    ASSERT_TRUE(log);
    EXPECT_EQ(installed_diagnostics_log(), log);
    // The managed state and the process-wide slot share one logger, so both ways of reaching it
    // write to the same file.
    EXPECT_EQ(state.try_get<DiagnosticsLog>(), log);

    log_event(LogCategory::Window, LogLevel::Info, "window_lifecycle", "after install",
              WindowFields{.event = "show", .label = "chat-1"});
    flush_diagnostics_log();
    auto lines = read_log_lines(log->log_path()).value();
    ASSERT_EQ(lines.size(), 2u);
    // The install writes this record itself, ahead of anything logged through the slot.
    EXPECT_EQ(Json::parse(lines[0])["message"], "app started");
    EXPECT_EQ(Json::parse(lines[0])["category"], "startup");
    EXPECT_EQ(Json::parse(lines[1])["message"], "after install");

    ManagedState other;
    // A second install changes nothing: it returns the logger already in place and writes no
    // second start record, so the file stays at two lines.
    EXPECT_EQ(install_diagnostics_log(cfg, other), log);
    EXPECT_EQ(read_log_lines(log->log_path()).value().size(), 2u);
}

}  // namespace
}  // namespace orvi::diagnostics
