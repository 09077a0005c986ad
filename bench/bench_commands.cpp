// Cost of finding and running a command on the delivering thread, and of writing log records.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "commands/detail/command_table.hpp"
#include "commands/detail/dispatcher.hpp"
#include "diagnostics/detail/log_record.hpp"
#include "platform/detail/platform.hpp"
#include "../tests/support/fake_shell.hpp"

namespace {

using namespace orvi;

void BM_DispatchLookup(benchmark::State& state) {
    testing::FakeShell shell;
    platform::SimulatedPlatform platform(std::filesystem::temp_directory_path() / "orvi-bench");
    commands::Dispatcher dispatcher(commands::command_table(), commands::CommandContext{shell, platform.get()});
    const std::string_view names[] = {"diagnostics_set_trace", "app_metadata", "no_such_command", "diagnostics_export"};
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(dispatcher.find(names[i++ & 3]));
    }
}
BENCHMARK(BM_DispatchLookup);

void BM_SyncCommandRoundTrip(benchmark::State& state) {
    testing::FakeShell shell;
    platform::SimulatedPlatform platform(std::filesystem::temp_directory_path() / "orvi-bench");
    commands::Dispatcher dispatcher(commands::command_table(), commands::CommandContext{shell, platform.get()});
    for (auto _ : state) {
        testing::CapturedReply reply;
        dispatcher.dispatch(shell::Invocation{"app_metadata", Json::object(), "main", reply.make()});
        benchmark::DoNotOptimize(reply.value);
    }
}
BENCHMARK(BM_SyncCommandRoundTrip);

void BM_SerializeLogRecord(benchmark::State& state) {
    diagnostics::LogRecord record;
    record.timestamp = "2026-10-04T06:08:12.373Z";
    record.level = diagnostics::LogLevel::Info;
    record.category = diagnostics::LogCategory::Network;
    record.module = "audio.transcribe";
    record.app_version = "2.1.0";
    record.platform = "linux";
    record.session_id = "0123456789abcdef0123456789abcdef";
    record.message = "transcription request finished";
    record.fields = diagnostics::NetworkFields{412, "api.example", "POST", "/v1/transcribe", 200};
    for (auto _ : state) {
        benchmark::DoNotOptimize(diagnostics::serialize_log_record(record));
    }
}
BENCHMARK(BM_SerializeLogRecord);

}  // namespace
