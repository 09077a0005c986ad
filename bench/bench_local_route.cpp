// Stop-to-inserted time of a shortcut dictation on the local route, through the assembled
// program into the simulated desktop's field: with a scripted local worker that answers at once
// (all of the time is the program's own), and through the real engine with a tiny Whisper
// package and with random-weight packages of the catalogue's geometries: Parakeet (0.6B),
// whisper-small and whisper-large-v3 (in the catalogue packages' quantisation; large-v3 on
// request only, see there). The reference in the same run is the plain insertion of the same
// text into the same kind of desktop.
//
// Each iteration records 150 ms of the simulated microphone (at four times real time), then
// times the stop until the text is in the field; p50 and p99 are the counters. The recording's
// stop tail (the microphone kept open after the stop while the speech goes on, at most 300 ms;
// the simulated microphone never falls silent) is counted apart. "worker" is the time inside the
// run's local worker (audio decoding, the lease, the engine, correction), "engine" the engine's
// transcription step as the program logs it (session and runs, whole milliseconds), "own" the
// time from the stop to the inserted text less the tail and the worker, and "own_beside_engine"
// the same less the engine only (our job's own steps counted in).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include "app/detail/application.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "credentials/credential_store.hpp"
#include "diagnostics/detail/diagnostics_log.hpp"
#include "dictation_flow/detail/flow_state.hpp"
#include "dictation_flow/detail/service_state.hpp"
#include "local_models/detail/catalog.hpp"
#include "local_models/detail/manager.hpp"
#include "local_models/detail/recognition_job.hpp"
#include "platform/detail/environment.hpp"
#include "platform/detail/known_folders.hpp"
#include "platform/detail/process.hpp"
#include "platform/detail/random.hpp"
#include "platform/detail/simulated_desktop.hpp"
#include "program/detail/flow_host.hpp"
#include "recording_session/detail/local_route.hpp"
#include "commands/detail/recording_commands.hpp"
#include "program/detail/run.hpp"
#include "settings_state/detail/settings_document.hpp"
#include "settings_state/detail/settings_state.hpp"
#include "../tests/local_models/tiny_packages.hpp"
#include "local_models/detail/activation.hpp"
#include "parakeet_bench_model.hpp"
#include "whisper_bench_model.hpp"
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
        response.slot = Slot::Transcription;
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

// The engine's transcription steps as the diagnostics log reports them.
class EngineSteps {
public:
    // Steps logged from now on.
    EngineSteps() : seen_(read().size()) {}
    // The duration of the step after the last one read, in milliseconds; waits a little for the
    // log's writer, none when no further step is logged.
    std::optional<double> next() {
        const auto deadline = Clock::now() + 5s;
        do {
            const auto steps = read();
            if (steps.size() > seen_) return steps[seen_++];
            std::this_thread::sleep_for(5ms);
        } while (Clock::now() < deadline);
        return std::nullopt;
    }

private:
    static std::vector<double> read() {
        std::vector<double> out;
        auto* log = route_bench::process_log();
        if (!log) return out;
        diagnostics::flush_diagnostics_log(*log);
        for (const auto& line : diagnostics::read_log_lines(log->log_path()).value_or(std::vector<std::string>{})) {
            if (line.find("\"local_transcribe\"") == std::string::npos) continue;
            auto record = json::parse_strict(line);
            if (!record) continue;
            const Json* ms = json::pointer(*record, "/fields/durationMs");
            if (ms && ms->is_number()) out.push_back(ms->get<double>());
        }
        return out;
    }
    std::size_t seen_ = 0;
};

void run_dictations(benchmark::State& state, Program& program, TimedWorker* timed, EngineSteps* engine_steps = nullptr) {
    std::vector<double> total, stored, tail, worker, engine, own, own_beside_engine;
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
        if (engine_steps) {
            const auto step = engine_steps->next();
            if (!step) {
                state.SkipWithError("the engine's transcription step is not in the log");
                break;
            }
            engine.push_back(*step);
            own_beside_engine.push_back(took->inserted - took->tail - *step);
        }
    }
    report(state, total, "stop_to_inserted");
    report(state, stored, "stop_to_stored");
    report(state, tail, "stop_tail");
    if (timed) report(state, worker, "worker");
    report(state, own, "own");
    if (engine_steps) {
        report(state, engine, "engine");
        report(state, own_beside_engine, "own_beside_engine");
    }
}

// No account: the cloud side refuses at once and the local side starts with the run.
void no_account(Program& program) {
    auto recordings = program.app->try_state<recording_session::RecordingSession>();
    recordings->flow_services().account = std::make_shared<route_bench::FixedAccount>(
        recordings->flow_services().account, false, credentials::SessionPresence::Absent);
}

void BM_LocalRouteScriptedWorker(benchmark::State& state) {
    Program program;
    if (auto up = program.start(); !up) {
        state.SkipWithError(up.error().c_str());
        return;
    }
    no_account(program);
    auto recordings = program.app->try_state<recording_session::RecordingSession>();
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

// How the installed package comes to be the local route's model.
enum class Choice {
    Selected,       // selected in the settings, as a user does with an offered model
    KeptInState,    // named by the state file an earlier version left (a model known by id only)
};

// Dictations through the real engine with the package `write` puts at the catalogue's place of
// `model` (its size and digest become the catalogue's).
void run_installed_model(benchmark::State& state, local_models::LocalModelId model, Choice choice,
                         const std::function<bool(const std::filesystem::path&)>& write) {
    local_models::override_catalog_file(model, "model.gguf", 0, "");
    Program program;
    auto local_folder = platform::app_folder(program.folders, platform::KnownFolder::LocalAppData);
    const auto models_root = *local_folder / local_models::kModelsFolderName;
    const auto package = local_models::package_file_path(models_root, local_models::spec_of(model));
    std::filesystem::create_directories(package.parent_path());
    auto digest = write(package) ? local_models::hash_model_file(package) : Result<std::string>(fail("not written"));
    if (!digest) {
        state.SkipWithError(("the model package could not be written: " + digest.error()).c_str());
        local_models::restore_catalog();
        return;
    }
    local_models::override_catalog_file(model, "model.gguf", std::filesystem::file_size(package), *digest);
    const std::string model_id(local_models::model_id_text(model));
    if (choice == Choice::KeptInState) {
        local_models::PersistedState kept;
        kept.enabled = true;
        kept.selected_model_id = model_id;
        if (auto saved = local_models::save_local_models_state(models_root / local_models::kStateFileName, kept); !saved) {
            state.SkipWithError(("the state file could not be written: " + saved.error()).c_str());
            local_models::restore_catalog();
            return;
        }
    }
    if (auto up = program.start(); !up) {
        state.SkipWithError(up.error().c_str());
        local_models::restore_catalog();
        return;
    }
    no_account(program);
    auto manager = program.app->try_state<local_models::LocalModelManager>();
    Status chosen;
    if (choice == Choice::Selected) {
        auto selected = local_models::local_models_select(*manager, model_id);
        if (!selected) chosen = fail("the model could not be selected: " + selected.error());
    } else {
        auto usable = local_models::selected_local_model(*manager);
        if (!usable || *usable != model) chosen = fail("the kept selection is not the local route's model");
        // Without an account the cloud's refusal opens the cloud-block window, and a blocked cloud
        // drops a local model that was not selected or downloaded under this account (the
        // model-ready mark): the mark is set as a selection sets it, so that every run takes the
        // local route as with the selected geometries.
        auto credentials = program.app->try_state<credentials::CredentialStore>();
        if (chosen) chosen = manager->publish_state_after_model_change(credentials->account_epoch());
    }
    if (!chosen) {
        state.SkipWithError(chosen.error().c_str());
    } else {
        auto recordings = program.app->try_state<recording_session::RecordingSession>();
        auto worker = std::make_shared<TimedWorker>(recordings->local_worker);
        recordings->local_worker = worker;
        EngineSteps engine_steps;
        run_dictations(state, program, worker.get(), &engine_steps);
    }
    program.stop();
    local_models::restore_catalog();
}

void BM_LocalRouteTinyWhisper(benchmark::State& state) {
    const std::string& bytes = local_models::testing::tiny_whisper_bytes();
    run_installed_model(state, local_models::LocalModelId::WhisperLargeV3, Choice::Selected,
                        [&](const std::filesystem::path& path) { return !bytes.empty() && files::write_file(path, bytes).ok(); });
}
BENCHMARK(BM_LocalRouteTinyWhisper)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

// The catalogue's Parakeet at its full geometry (0.6B, Q8_0 matrices as its catalogue package),
// random weights.
void BM_LocalRouteParakeetGeometry(benchmark::State& state) {
    run_installed_model(state, local_models::LocalModelId::ParakeetTdt06bV3, Choice::Selected,
                        [](const std::filesystem::path& path) {
                            return bench_model::parakeet::write_model(bench_model::parakeet::Geometry{}, GGML_TYPE_Q8_0,
                                                                      path.string());
                        });
}
BENCHMARK(BM_LocalRouteParakeetGeometry)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

// whisper-small at its geometry (Q4_K, as its catalogue package). The catalogue knows it by id
// only (it is not offered, so it cannot be selected or downloaded): it reaches the local route
// as a selection kept in the state file.
void BM_LocalRouteWhisperSmallGeometry(benchmark::State& state) {
    const auto model = local_models::LocalModelId::WhisperSmall;
    run_installed_model(state, model, Choice::KeptInState, [model](const std::filesystem::path& path) {
        return bench_model::whisper::write_model(bench_model::whisper::small_geometry(),
                                                 local_models::spec_of(model).languages, path.string());
    });
}
BENCHMARK(BM_LocalRouteWhisperSmallGeometry)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

// whisper-large-v3 at its geometry (Q5_K, as its catalogue package, 1.1 GB), selected as a user
// would. Run only when ORVI_BENCH_WHISPER_LARGE=1: its encoder over one 30 s window is about
// seven times whisper-small's, so on the two processors of a benchmark run the engine needs
// longer than the run's local limit (30 s and half the audio), the run stops the local side and
// no text reaches the field.
void BM_LocalRouteWhisperLargeV3Geometry(benchmark::State& state) {
    const char* wanted = std::getenv("ORVI_BENCH_WHISPER_LARGE");
    if (!wanted || std::string_view(wanted) != "1") {
        state.SkipWithError("whisper-large-v3 runs with ORVI_BENCH_WHISPER_LARGE=1 only (longer than the local limit on two processors)");
        return;
    }
    const auto model = local_models::LocalModelId::WhisperLargeV3;
    run_installed_model(state, model, Choice::Selected, [model](const std::filesystem::path& path) {
        return bench_model::whisper::write_model(bench_model::whisper::large_v3_geometry(),
                                                 local_models::spec_of(model).languages, path.string());
    });
}
BENCHMARK(BM_LocalRouteWhisperLargeV3Geometry)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

// The reference: the same text pasted into the same kind of desktop and confirmed, alone.
void BM_InsertAloneReference(benchmark::State& state) { route_bench::insert_alone(state, kScriptedText); }
BENCHMARK(BM_InsertAloneReference)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
