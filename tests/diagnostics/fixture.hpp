// A logger in a temporary folder with a hand-moved clock and a seeded random source.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "diagnostics/detail/diagnostics_log.hpp"
#include "platform/detail/environment.hpp"
#include "platform/detail/known_folders.hpp"
#include "platform/detail/random.hpp"
#include "support/temp_dir.hpp"

namespace orvi::diagnostics::testing {

namespace fs = std::filesystem;

// 2026-10-04T06:08:12.373Z
inline WallTime fixed_time() {
    // 1791094092 s is 20730 whole days plus 22092 s, which is 6 h 8 min 12 s. The extra 373 ms
    // make the fraction in the expected time stamps non-zero.
    return WallTime(std::chrono::seconds(1791094092) + std::chrono::milliseconds(373));
}

using orvi::testing::TempDir;

// A missing file reads as an empty string, so tests that care about the difference check for
// existence as well. Binary mode keeps the length equal to the size on disk.
inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Bypasses the logger, its file lock and its size counter, which lets tests change the file behind
// its back.
inline void append_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
}

class LogFixture : public ::testing::Test {
protected:
    // Declared first because folders is built from its path, and destroyed last for the same
    // reason.
    TempDir dir;
    platform::SimulatedKnownFolders folders{dir.path()};
    // The session id is drawn from this source, so tests can work it out again from the seed 42.
    platform::SeededRandom random{42};
    // Loggers go on using this clock and the folders after creation: advance() and fail() act on a
    // running logger, which must therefore not outlive the fixture.
    ManualClock clock{fixed_time()};
    platform::SimulatedEnvironment env;

    // The 10 ms idle wait lets an idle writer notice a moved clock quickly, so tests can wait for
    // timed work in real milliseconds.
    DiagnosticsConfig config(WriterStart writer = WriterStart::Thread) {
        return DiagnosticsConfig{
            .folders = folders,
            .random = random,
            .wall_clock = clock,
            .monotonic_clock = clock.monotonic(),
            .environment = env,
            .version = "2.1.0",
            .build_date = "2026-10-04T06:08:12.373Z",
            .distribution_channel = "direct",
            .enabled_setting = std::nullopt,
            .writer = writer,
            .writer_idle_wait = std::chrono::milliseconds(10),
            .flush_limit = kDefaultFlushLimit,
        };
    }

    std::shared_ptr<DiagnosticsLog> make(WriterStart writer = WriterStart::Thread) {
        // A failed creation is recorded as a test failure and gives a null pointer.
        auto made = DiagnosticsLog::create(config(writer));
        EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
        return made.ok() ? std::move(made).value() : nullptr;
    }

    // Built here from its parts, so that it can serve as an independent check on the logger's own
    // log_path().
    fs::path log_path() const { return dir.path() / "LocalAppData" / platform::kAppIdentifier / kLogFileName; }

    // The file's lines after a flush.
    std::vector<std::string> lines(DiagnosticsLog& log) {
        // Records may still be queued for the writer thread, and reading without the flush could
        // miss them.
        flush_diagnostics_log(log);
        auto read = read_log_lines(log.log_path());
        EXPECT_TRUE(read.ok());
        return read.ok() ? *read : std::vector<std::string>{};
    }

    std::vector<Json> records(DiagnosticsLog& log) {
        std::vector<Json> out;
        // Expects JSON on each line; tests that put raw text into the file read it by other means.
        for (const auto& line : lines(log)) out.push_back(Json::parse(line));
        return out;
    }

    static void note(DiagnosticsLog& log, LogLevel level, std::string message) {
        submit_log_record(log, LogCategory::Command, level, "test", std::move(message),
                          CommandFields{.duration_ms = 1, .name = "n", .status = OperationStatus::ok()});
    }
};

}  // namespace orvi::diagnostics::testing
