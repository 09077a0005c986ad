// Stop-to-inserted time of a shortcut dictation on the local route, through the assembled
// program into the simulated desktop's field: with a scripted local worker that answers at once
// (all of the time is the program's own), and through the real engine with a tiny Whisper
// package and with a random-weight package of the catalogue's Parakeet geometry (the program's
// time is the total less the worker's). The reference in the same run is
// the plain insertion of the same text into the same kind of desktop.
//
// Each iteration records 150 ms of the simulated microphone (at four times real time), then
// times the stop until the text is in the field; p50 and p99 are the counters. The recording's
// stop tail (the microphone kept open after the stop while the speech goes on, at most 300 ms;
// the simulated microphone never falls silent) is counted apart, and "own" is the time from the
// stop to the inserted text less the tail and less the worker.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "app/application.hpp"
#include "base/digest.hpp"
#include "credentials/credential_store.hpp"
#include "dictation_flow/flow_state.hpp"
#include "dictation_flow/service_state.hpp"
#include "local_models/catalog.hpp"
#include "local_models/manager.hpp"
#include "local_models/recognition_job.hpp"
#include "platform/environment.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "platform/simulated_desktop.hpp"
#include "program/local_route.hpp"
#include "program/recording_control.hpp"
#include "program/run.hpp"
#include "settings_state/settings_document.hpp"
#include "settings_state/settings_state.hpp"
#include "../tests/local_models/tiny_packages.hpp"
#include "local_models/activation.hpp"
#include "parakeet_bench_model.hpp"
#include "route_bench.hpp"

namespace {

using namespace orvi;
using namespace std::chrono_literals;
using route_bench::Clock;
using route_bench::Program;
using route_bench::report;

constexpr const char* kScriptedText = "Hallo vom lokalen Modell";

// Answers at once with its text.
struct ScriptedWorker final : dictation_flow::LocalWorker {
    runtime::Task<dictation_flow::LocalOutcome> recognise(dictation_flow::LocalRecognitionJob job) override {
        job.prepared.fire();
        transport::TranscribeResponse response;
        response.text = kScriptedText;
        response.recipe_id = "local:parakeet-tdt-0.6b-v3";
        response.slot = "transcription";
        co_return response;
    }
};

// Another worker, with the time spent inside it kept for each run.
struct TimedWorker final : dictation_flow::LocalWorker {
    explicit TimedWorker(std::shared_ptr<dictation_flow::LocalWorker> inner) : inner(std::move(inner)) {}
    runtime::Task<dictation_flow::LocalOutcome> recognise(dictation_flow::LocalRecognitionJob job) override {
        const auto began = Clock::now();
        auto inside = inner->recognise(std::move(job));
        auto outcome = co_await std::move(inside);
        last_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - began).count();
        co_return outcome;
    }
    std::shared_ptr<dictation_flow::LocalWorker> inner;
    std::atomic<std::int64_t> last_ns{0};
};

void run_dictations(benchmark::State& state, Program& program, TimedWorker* timed) {
    std::vector<double> total, stored, tail, worker, own;
    for (auto _ : state) {
        auto took = program.dictate();
        if (!took) {
            state.SkipWithError(took.error().c_str());
            break;
        }
        state.SetIterationTime(took->inserted / 1000.0);
        const double inside = timed ? static_cast<double>(timed->last_ns.load()) / 1e6 : 0.0;
        total.push_back(took->inserted);
        stored.push_back(took->stored);
        tail.push_back(took->tail);
        worker.push_back(inside);
        own.push_back(took->inserted - took->tail - inside);
    }
    report(state, total, "stop_to_inserted");
    report(state, stored, "stop_to_stored");
    report(state, tail, "stop_tail");
    if (timed) report(state, worker, "worker");
    report(state, own, "own");
}

// No account: the cloud side refuses at once and the local side starts with the run.
void no_account(Program& program) {
    auto recordings = program.app->try_state<program::ProgramRecording>();
    recordings->flow_services().online = [] { return false; };
    recordings->flow_services().session_presence = [] { return credentials::SessionPresence::Absent; };
}

void BM_LocalRouteScriptedWorker(benchmark::State& state) {
    Program program;
    if (auto up = program.start(); !up) {
        state.SkipWithError(up.error().c_str());
        return;
    }
    no_account(program);
    auto recordings = program.app->try_state<program::ProgramRecording>();
    auto worker = std::make_shared<TimedWorker>(std::make_shared<ScriptedWorker>());
    recordings->local_worker = worker;
    recordings->flow_services().selected_local_model = [] { return Result<std::optional<std::uint8_t>>(std::uint8_t{2}); };
    // As after the model's selection: without an account the local result is the dictation's.
    auto credentials = program.app->try_state<credentials::CredentialStore>();
    (void)dictation_flow::publish_state_after_model_change(*program.app->try_state<program::ProgramFlowHost>(),
                                                           credentials->account_epoch());
    run_dictations(state, program, worker.get());
    program.stop();
}
BENCHMARK(BM_LocalRouteScriptedWorker)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

// Dictations through the real engine with the package `write` puts at the catalogue's place of
// `model` (its size and digest become the catalogue's), the model selected as a user would.
void run_installed_model(benchmark::State& state, local_models::LocalModelId model, const char* model_id,
                         const std::function<bool(const std::filesystem::path&)>& write) {
    local_models::override_catalog_file(model, "model.gguf", 0, "");
    Program program;
    auto local_folder = platform::app_folder(program.folders, platform::KnownFolder::LocalAppData);
    const auto package = local_models::package_file_path(*local_folder / "local-models", local_models::spec_of(model));
    std::filesystem::create_directories(package.parent_path());
    auto digest = write(package) ? local_models::hash_model_file(package) : Result<std::string>(fail("not written"));
    if (!digest) {
        state.SkipWithError(("the model package could not be written: " + digest.error()).c_str());
        local_models::restore_catalog();
        return;
    }
    local_models::override_catalog_file(model, "model.gguf", std::filesystem::file_size(package), *digest);
    if (auto up = program.start(); !up) {
        state.SkipWithError(up.error().c_str());
        local_models::restore_catalog();
        return;
    }
    no_account(program);
    auto manager = program.app->try_state<local_models::LocalModelManager>();
    if (auto selected = local_models::local_models_select(*manager, model_id); !selected) {
        state.SkipWithError(("the model could not be selected: " + selected.error()).c_str());
    } else {
        auto recordings = program.app->try_state<program::ProgramRecording>();
        auto worker = std::make_shared<TimedWorker>(recordings->local_worker);
        recordings->local_worker = worker;
        run_dictations(state, program, worker.get());
    }
    program.stop();
    local_models::restore_catalog();
}

void BM_LocalRouteTinyWhisper(benchmark::State& state) {
    const std::string& bytes = local_models::testing::tiny_whisper_bytes();
    run_installed_model(state, local_models::LocalModelId::WhisperLargeV3, "whisper-large-v3",
                        [&](const std::filesystem::path& path) { return !bytes.empty() && files::write_file(path, bytes).ok(); });
}
BENCHMARK(BM_LocalRouteTinyWhisper)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

// The catalogue's Parakeet at its full geometry (0.6B, half-precision weights), random weights.
void BM_LocalRouteParakeetGeometry(benchmark::State& state) {
    run_installed_model(state, local_models::LocalModelId::ParakeetTdt06bV3, "parakeet-tdt-0.6b-v3",
                        [](const std::filesystem::path& path) {
                            return bench_model::parakeet::write_model(bench_model::parakeet::Geometry{}, GGML_TYPE_F16,
                                                                      path.string());
                        });
}
BENCHMARK(BM_LocalRouteParakeetGeometry)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

// The reference: the same text pasted into the same kind of desktop and confirmed, alone.
void BM_InsertAloneReference(benchmark::State& state) { route_bench::insert_alone(state, kScriptedText); }
BENCHMARK(BM_InsertAloneReference)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
