// An application on the fake shell with simulated desktop services, under a private folder.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "app/detail/app_state.hpp"
#include "app/detail/application.hpp"
#include "app/detail/window_lifecycle.hpp"
#include "support/temp_dir.hpp"
#include "support/fake_shell.hpp"

namespace orvi::test {

// A copy of the value behind a lock, and a write to it.
template <class P>
auto get(P& lockable) {
    auto guard = lockable.lock();
    return **guard;
}
template <class P, class V>
void put(P& lockable, V value) {
    auto guard = lockable.lock();
    **guard = std::move(value);
}

struct AppFixture {
    orvi::testing::TempDir folder;
    platform::SimulatedPlatform platform{folder.path()};
    testing::FakeShell shell;
    shell::SimulatedTray tray;
    shell::SimulatedUrlSchemeRegistrar schemes;
    platform::SimulatedNotifier notifier;
    platform::SimulatedOpener opener;
    platform::SimulatedForegroundWindows foreground;
    app::Application app{shell, platform.get(), app::DesktopServices{tray, schemes, notifier, opener, foreground},
                         {"/usr/bin/orvi-daruza"}};
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();

    AppFixture() { shell.state().manage(state); }
    ~AppFixture() {
        if (auto queue = app.try_state<app::WindowLifecycleQueue>()) queue->close_and_join();
    }

    void start_worker() {
        auto queue = std::make_shared<app::WindowLifecycleQueue>();
        (void)queue->start_worker(app);
        shell.state().manage(queue);
    }

    // Waits (at most 20 s: a loaded machine runs the X server slowly) until `done` holds;
    // answers whether it did.
    static bool eventually(const std::function<bool()>& done) {
        for (int i = 0; i < 2000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }

    shell::WindowSpec chat(std::string label, bool visible = true) {
        shell::WindowSpec spec;
        spec.label = std::move(label);
        spec.visible = visible;
        return spec;
    }
};

}  // namespace orvi::test
