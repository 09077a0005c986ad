// The diagnostics log of a test program: installed into the process-wide slot by the first call,
// where it stays (so what it refers to is never freed); a program whose code installed one keeps
// that. Answers the records written so far, in order.
#pragma once

#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/managed_state.hpp"
#include "diagnostics/detail/diagnostics_log.hpp"
#include "platform/detail/platform.hpp"
#include "support/temp_dir.hpp"

namespace orvi::testing {

inline std::vector<Json> logged_records() {
    static auto* folder = new TempDir("orvi-test-log");
    static auto* platform = new platform::SimulatedPlatform(folder->path());
    static auto* managed = new ManagedState();
    static const auto log = diagnostics::install_diagnostics_log(
        diagnostics::DiagnosticsConfig{.folders = platform->folders(),
                                       .random = platform->random(),
                                       .wall_clock = platform->clock(),
                                       .monotonic_clock = platform->clock().monotonic(),
                                       .environment = platform->env(),
                                       .version = "1.0.0",
                                       .build_date = "2026-12-01T00:00:00.000Z",
                                       .distribution_channel = "direct",
                                       .enabled_setting = Json(true)},
        *managed);
    std::vector<Json> records;
    if (!log) return records;
    diagnostics::flush_diagnostics_log();
    for (const auto& line : diagnostics::read_log_lines(log->log_path()).value_or(std::vector<std::string>{})) {
        records.push_back(Json::parse(line, nullptr, false));
    }
    return records;
}

// The records whose message starts with `prefix`.
inline std::vector<Json> logged_records_starting(std::string_view prefix) {
    std::vector<Json> out;
    for (Json& record : logged_records()) {
        if (record.value("message", "").starts_with(prefix)) out.push_back(std::move(record));
    }
    return out;
}

}  // namespace orvi::testing
