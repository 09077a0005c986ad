// Stop-to-inserted time of a shortcut dictation on the local route, through the assembled
// program into the simulated desktop's field: with a scripted local worker that answers at once
// (all of the time is the program's own), and with a tiny Whisper package through the real
// engine (the program's time is the total less the worker's). The reference in the same run is
// the plain insertion of the same text into the same kind of desktop.
//
// Each iteration records 150 ms of the simulated microphone (at four times real time), then
// times the stop until the text is in the field; p50 and p99 are the counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/application.hpp"
#include "base/digest.hpp"
#include "credentials/credential_store.hpp"
#include "dictation_flow/flow_state.hpp"
#include "dictation_flow/service_state.hpp"
#include "insertion/service.hpp"
#include "insertion/text_insert.hpp"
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
#include "../tests/support/speech_like_audio.hpp"
#include "../tests/support/temp_dir.hpp"

namespace {

using namespace orvi;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kScriptedText = "Hallo vom lokalen Modell";
constexpr std::uint64_t kEditorId = 77;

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

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

void report(benchmark::State& state, const std::vector<double>& ms, const char* name) {
    state.counters[std::string(name) + "_p50_ms"] = percentile(ms, 0.50);
    state.counters[std::string(name) + "_p99_ms"] = percentile(ms, 0.99);
}

std::shared_ptr<platform::SimulatedDesktop> editor_desktop() {
    auto desktop = std::make_shared<platform::SimulatedDesktop>(4545);
    platform::SimulatedWindow editor;
    editor.id = kEditorId;
    editor.process_id = 9001;
    desktop->add_window(editor);
    desktop->focus(kEditorId);
    return desktop;
}

// The program on a thread of its own, with a simulated microphone and desktop.
struct Program {
    testing::TempDir folder;
    platform::SimulatedKnownFolders folders{folder.path()};
    platform::SeededRandom random{5};
    platform::SimulatedEnvironment env;
    platform::SimulatedProcess process{4545, folder / "bin" / "orvi-daruza"};
    platform::Platform platform{folders, random, env, process, system_wall_clock(), system_monotonic_clock()};
    std::shared_ptr<platform::SimulatedDesktop> desktop = editor_desktop();
    std::thread thread;
    app::Application* app = nullptr;
    int code = -1;

    void start() {
        std::filesystem::create_directories(folder / "web");
        std::ofstream(folder / "web" / "index.html") << "<!doctype html><title>app</title>";
        std::ofstream(folder / "web" / "pill.html") << "<!doctype html><title>pill</title>";
        platform::SimulatedMicrophone mic;
        mic.audio = testing::speech_like_audio(48000 * 600);
        mic.speed = 4.0;
        std::promise<app::Application*> ready;
        auto up = ready.get_future();
        program::RunOptions options;
        options.args = {"/usr/bin/orvi-daruza", "--hidden"};
        options.web_root = (folder / "web").string();
        options.capture_host = std::make_shared<platform::SimulatedCaptureHost>(std::vector<platform::SimulatedMicrophone>{mic});
        options.insertion_desktop = platform::InsertionDesktop{desktop, desktop, desktop, true, false, ""};
        options.on_ready = [&ready](app::Application& a) { ready.set_value(&a); };
        thread = std::thread([this, options] { code = program::run(platform, options); });
        app = up.get();
        // No account: the cloud side refuses at once and the local side starts with the run.
        Json document = settings_state::default_typing_settings("de");
        document.merge_patch(Json{{"insert", {{"alwaysCopyToClipboard", false}}}});
        (void)app->try_state<settings_state::SettingsState>()->reset_typing_settings(document);
        auto recordings = app->try_state<program::ProgramRecording>();
        recordings->flow_services().online = [] { return false; };
        recordings->flow_services().session_presence = [] { return credentials::SessionPresence::Absent; };
    }
    void stop() {
        app->shell().post_to_main_thread([a = app] { a->exit(0); });
        thread.join();
    }
    bool settled() {
        auto guard = dictation_flow::lock_flow(app->state<dictation_flow::State>());
        if (!guard) return false;
        const Json& s = (*guard)->current.state;
        return s.value("phase", "") == "ready" && s.contains("delivery") && s["delivery"].is_object();
    }

    // One dictation: the stop to the text in the field, and the stop to the stored dictation.
    std::optional<std::pair<double, double>> dictate() {
        auto recordings = app->try_state<program::ProgramRecording>();
        const std::size_t before = desktop->field_text(kEditorId).size();
        auto started = recordings->start_recording_session(hotkey::ShortcutStartRequest{});
        if (!started) return std::nullopt;
        std::this_thread::sleep_for(150ms);
        const auto t0 = Clock::now();
        auto stopped = app->runtime()->block_on(recordings->stop_session(*started, app->platform().monotonic_clock.now()));
        const auto t1 = Clock::now();
        if (!stopped) return std::nullopt;
        const auto deadline = t0 + 30s;
        while (desktop->field_text(kEditorId).size() == before) {
            if (Clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(100us);
        }
        const auto t2 = Clock::now();
        // Untimed: the run settles and the clipboard comes back before the next one.
        while (!settled() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(20ms);
        auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
        return std::make_pair(ms(t2 - t0), ms(t1 - t0));
    }
};

void run_dictations(benchmark::State& state, Program& program, TimedWorker* timed) {
    std::vector<double> total, stored, above_worker;
    for (auto _ : state) {
        auto took = program.dictate();
        if (!took) {
            state.SkipWithError("a dictation did not reach the field");
            break;
        }
        state.SetIterationTime(took->first / 1000.0);
        total.push_back(took->first);
        stored.push_back(took->second);
        if (timed) above_worker.push_back(took->first - static_cast<double>(timed->last_ns.load()) / 1e6);
    }
    report(state, total, "stop_to_inserted");
    report(state, stored, "stop_to_stored");
    if (timed) report(state, above_worker, "above_worker");
}

void BM_LocalRouteScriptedWorker(benchmark::State& state) {
    Program program;
    program.start();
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

void BM_LocalRouteTinyWhisper(benchmark::State& state) {
    constexpr auto kModel = local_models::LocalModelId::WhisperLargeV3;
    const std::string& bytes = local_models::testing::tiny_whisper_bytes();
    if (bytes.empty()) {
        state.SkipWithError("the tiny model could not be written");
        return;
    }
    local_models::override_catalog_file(kModel, "model.gguf", bytes.size(), digest::sha256_hex(bytes));
    Program program;
    auto local_folder = platform::app_folder(program.folders, platform::KnownFolder::LocalAppData);
    const auto package = local_models::package_file_path(*local_folder / "local-models", local_models::spec_of(kModel));
    std::filesystem::create_directories(package.parent_path());
    (void)files::write_file(package, bytes);
    program.start();
    auto manager = program.app->try_state<local_models::LocalModelManager>();
    (void)local_models::local_models_select(*manager, "whisper-large-v3");
    auto recordings = program.app->try_state<program::ProgramRecording>();
    auto worker = std::make_shared<TimedWorker>(recordings->local_worker);
    recordings->local_worker = worker;
    run_dictations(state, program, worker.get());
    program.stop();
    local_models::restore_catalog();
}
BENCHMARK(BM_LocalRouteTinyWhisper)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

// The reference: the same text pasted into the same kind of desktop and confirmed, alone.
void BM_InsertAloneReference(benchmark::State& state) {
    auto desktop = editor_desktop();
    insertion::InsertionService service(desktop, desktop, desktop, std::make_shared<insertion::SystemInsertionClock>(), 4545);
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const auto target = insertion::resolve_insert_target(service, service.capture_insert_target());
        insertion::InsertOptions options;
        (void)insertion::insert_and_confirm(service, target, kScriptedText, options);
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        state.SetIterationTime(took / 1000.0);
        ms.push_back(took);
    }
    report(state, ms, "insert");
}
BENCHMARK(BM_InsertAloneReference)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
