// The assembled program for the stop-to-inserted benchmarks: run on a thread of its own over a
// simulated microphone and desktop, with the controller's and the status window's pages
// connected as a started desktop has them. One dictation records the microphone for a while,
// then times its stop until the text is in the editor's field; the recording's stop tail (the
// microphone kept open after the stop until the speech has ended, at most 300 ms) is read from
// the run's stage trace and reported apart.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/detail/application.hpp"
#include "base/managed_state.hpp"
#include "diagnostics/detail/diagnostics_log.hpp"
#include "dictation_flow/detail/account_access.hpp"
#include "dictation_flow/detail/flow_state.hpp"
#include "dictation_flow/detail/stage_trace.hpp"
#include "insertion/detail/service.hpp"
#include "insertion/detail/text_insert.hpp"
#include "platform/detail/environment.hpp"
#include "platform/detail/known_folders.hpp"
#include "platform/detail/platform.hpp"
#include "platform/detail/process.hpp"
#include "platform/detail/random.hpp"
#include "platform/detail/simulated_desktop.hpp"
#include "commands/detail/recording_commands.hpp"
#include "recording_session/detail/session.hpp"
#include "program/detail/run.hpp"
#include "program/assembly.hpp"
#include "settings_state/detail/settings_document.hpp"
#include "settings_state/detail/settings_state.hpp"
#include "support/speech_like_audio.hpp"
#include "support/temp_dir.hpp"

namespace route_bench {

// The program's account with the connection and the sign-in fixed.
struct FixedAccount final : orvi::dictation_flow::AccountAccess {
    FixedAccount(std::shared_ptr<orvi::dictation_flow::AccountAccess> account, bool online,
                 orvi::credentials::SessionPresence presence)
        : account(std::move(account)), connected(online), presence(presence) {}
    std::uint64_t account_epoch() const override { return account->account_epoch(); }
    bool online() const override { return connected; }
    orvi::credentials::SessionPresence session_presence() const override { return presence; }
    std::shared_ptr<orvi::dictation_flow::AccountAccess> account;
    bool connected;
    orvi::credentials::SessionPresence presence;
};

using namespace orvi;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kEditorId = 77;

inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

inline void report(benchmark::State& state, const std::vector<double>& ms, const std::string& name) {
    state.counters[name + "_p50_ms"] = percentile(ms, 0.50);
    state.counters[name + "_p99_ms"] = percentile(ms, 0.99);
}

inline std::shared_ptr<platform::SimulatedDesktop> editor_desktop() {
    auto desktop = std::make_shared<platform::SimulatedDesktop>(4545);
    platform::SimulatedWindow editor;
    editor.id = kEditorId;
    editor.process_id = 9001;
    desktop->add_window(editor);
    desktop->focus(kEditorId);
    return desktop;
}

inline double ms_of(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The diagnostics log of the benchmark process. A process has one log (the first program to
// start installs it, the later ones use it), so it is installed here, before any program, in a
// folder of its own that stays with what it refers to until the process ends: the programs of
// the benchmarks come and go with their folders.
inline diagnostics::DiagnosticsLog* process_log() {
    static auto* folder = new orvi::testing::TempDir("orvi-bench-log");
    static auto* platform = new platform::SimulatedPlatform(folder->path());
    static auto* managed = new ManagedState();
    static const auto log = diagnostics::install_diagnostics_log(
        diagnostics::DiagnosticsConfig{.folders = platform->folders(),
                                       .random = platform->random(),
                                       .wall_clock = system_wall_clock(),
                                       .monotonic_clock = system_monotonic_clock(),
                                       .environment = platform->env(),
                                       .version = "bench",
                                       .build_date = "",
                                       .distribution_channel = "direct",
                                       .enabled_setting = Json(true)},
        *managed);
    return log.get();
}

// One dictation's figures, in milliseconds from the stop.
struct Dictated {
    double inserted = 0;  // the text is in the field
    double stored = 0;    // the stop command has returned (the dictation is stored)
    double tail = 0;      // the recording's stop tail: from the stop request to the finished audio
};

struct Program {
    orvi::testing::TempDir folder;
    platform::SimulatedKnownFolders folders{folder.path()};
    platform::SeededRandom random{5};
    platform::SimulatedEnvironment env;
    platform::SimulatedProcess process{4545, folder / "bin" / "orvi-daruza"};
    platform::Platform platform{folders, random, env, process, system_wall_clock(), system_monotonic_clock()};
    std::shared_ptr<platform::SimulatedDesktop> desktop = editor_desktop();
    std::optional<orvi::test::StartedPill> pill;
    std::thread thread;
    app::Application* app = nullptr;
    int code = -1;

    std::ostringstream output;

    Status start() {
        if (!process_log()) return fail("the benchmark's diagnostics log could not be installed");
        std::filesystem::create_directories(folder / "web");
        std::ofstream(folder / "web" / "index.html") << "<!doctype html><title>app</title>";
        std::ofstream(folder / "web" / "pill.html") << "<!doctype html><title>pill</title>";
        platform::SimulatedMicrophone mic;
        mic.audio = orvi::testing::speech_like_audio(48000 * 600);
        mic.speed = 4.0;
        std::promise<app::Application*> ready;
        auto up = ready.get_future();
        program::RunOptions options;
        options.args = {"/usr/bin/orvi-daruza", "--hidden"};
        options.web_root = (folder / "web").string();
        options.capture_host = std::make_shared<platform::SimulatedCaptureHost>(std::vector<platform::SimulatedMicrophone>{mic});
        options.insertion_desktop = platform::InsertionDesktop{desktop, desktop, desktop, true, false, ""};
        options.out = &output;
        auto told = std::make_shared<std::atomic<bool>>(false);
        options.on_ready = [&ready, told](app::Application& a) {
            told->store(true);
            ready.set_value(&a);
        };
        // A program that ends before it is ready ends the wait too.
        thread = std::thread([this, options, &ready, told] {
            code = program::run(platform, options);
            if (!told->exchange(true)) ready.set_value(nullptr);
        });
        app = up.get();
        if (!app) {
            thread.join();
            return fail("the program ended before it was ready (" + std::to_string(code) + "): " + output.str());
        }
        // The status window's page reports ready, as on a started desktop; a recording start waits for it.
        pill.emplace();
        pill->start(*app);
        Json document = settings_state::default_typing_settings("de");
        document.merge_patch(Json{{"insert", {{"alwaysCopyToClipboard", false}}}});
        (void)app->try_state<settings_state::SettingsState>()->reset_typing_settings(document);
        return {};
    }
    void stop() {
        app->shell().post_to_main_thread([a = app] { a->exit(0); });
        thread.join();
        pill.reset();
    }
    bool settled() {
        auto guard = dictation_flow::lock_flow(app->state<dictation_flow::State>());
        if (!guard) return false;
        const Json& s = (*guard)->current.state;
        return s.value("phase", "") == "ready" && s.contains("delivery") && s["delivery"].is_object();
    }
    std::string flow_state() {
        auto guard = dictation_flow::lock_flow(app->state<dictation_flow::State>());
        return guard ? (*guard)->current.state.dump() : "poisoned";
    }

    // One dictation of `recorded` wall time; an error text when it did not reach the field.
    Result<Dictated> dictate(std::chrono::milliseconds recorded = 150ms) {
        auto recordings = app->try_state<recording_session::RecordingSession>();
        const std::size_t before = desktop->field_text(kEditorId).size();
        auto started = recordings->start_recording_session(hotkey::ShortcutStartRequest{});
        if (!started) return fail("start: " + started.error());
        std::this_thread::sleep_for(recorded);
        const auto t0 = Clock::now();
        auto stopped = app->runtime()->block_on(recordings->stop_session(*started, app->platform().monotonic_clock.now()));
        const auto t1 = Clock::now();
        if (!stopped) return fail("stop: " + stopped.error());
        const auto deadline = t0 + 30s;
        while (desktop->field_text(kEditorId).size() == before) {
            if (Clock::now() > deadline) return fail("not inserted: " + flow_state() + "\n" + output.str());
            std::this_thread::sleep_for(100us);
        }
        const auto t2 = Clock::now();
        Dictated out{ms_of(t2 - t0), ms_of(t1 - t0), 0};
        if (auto trace = dictation_flow::stage_trace_registry().peek(*started)) {
            std::optional<MonoTime> requested, ready;
            for (const auto& [name, at] : trace->marks) {
                if (name == "audioStopRequested") requested = at;
                if (name == "audioReady") ready = at;
            }
            if (requested && ready) out.tail = ms_of(*ready - *requested);
        }
        // Untimed: the run settles and the clipboard comes back before the next one.
        while (!settled() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(20ms);
        return out;
    }
};

// The reference of the route benchmarks: `text` pasted into the same kind of desktop and
// confirmed, alone.
inline void insert_alone(benchmark::State& state, const std::string& text) {
    auto desktop = editor_desktop();
    insertion::InsertionService service(desktop, desktop, desktop, std::make_shared<insertion::SystemInsertionClock>(), 4545);
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const auto target = insertion::resolve_insert_target(service, service.capture_insert_target());
        insertion::InsertOptions options;
        (void)insertion::insert_and_confirm(service, target, text, options);
        const double took = ms_of(Clock::now() - t0);
        state.SetIterationTime(took / 1000.0);
        ms.push_back(took);
    }
    report(state, ms, "insert");
}

}  // namespace route_bench
