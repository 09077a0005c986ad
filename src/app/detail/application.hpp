// The running application as every part of the shell reaches it: the web-view shell with its
// managed states, the platform facilities, the platform stand-ins of the desktop (tray,
// notifications, link opening, the foreground window, the URL scheme), the deep-link service,
// the async runtime and the process's own argument list.
//
// Managed states are looked up by type; `state<T>()` of a type never added is a programming
// error that ends the process.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "platform/platform.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"

namespace orvi::app {

// The desktop facilities the shell runtime calls; each must outlive the application.
struct DesktopServices {
    shell::Tray& tray;
    shell::UrlSchemeRegistrar& url_schemes;
    platform::Notifier& notifier;
    platform::LinkOpener& opener;
    platform::ForegroundWindows& foreground;
};

class Application {
public:
    // `args` is the process's argument list, program path first.
    Application(shell::Shell& shell, platform::Platform& platform, DesktopServices desktop, std::vector<std::string> args)
        : shell_(shell), platform_(platform), desktop_(desktop), args_(std::move(args)) {}
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    shell::Shell& shell() const { return shell_; }
    platform::Platform& platform() const { return platform_; }
    const DesktopServices& desktop() const { return desktop_; }
    const std::vector<std::string>& args() const { return args_; }
    // The arguments without the program path.
    std::vector<std::string> own_arguments() const {
        return args_.empty() ? args_ : std::vector<std::string>(args_.begin() + 1, args_.end());
    }

    runtime::Runtime* runtime() const { return runtime_; }
    void set_runtime(runtime::Runtime* runtime) { runtime_ = runtime; }
    shell::DeepLinks* deep_links() const { return deep_links_; }
    void set_deep_links(shell::DeepLinks* links) { deep_links_ = links; }

    // Told about every window the program creates (headless: prints its address).
    using WindowAnnouncer = std::function<void(const shell::WindowInfo&)>;
    void set_window_announcer(WindowAnnouncer announcer) { announcer_ = std::move(announcer); }
    void announce_window(std::string_view label) const {
        if (!announcer_) return;
        if (auto info = shell_.window(label)) announcer_(*info);
    }

    template <class T>
    std::shared_ptr<T> try_state(Presence presence = Presence::Required) const {
        return shell_.state().try_get<T>(presence);
    }
    template <class T>
    T& state() const {
        auto found = shell_.state().try_get<T>();
        if (!found) {
            std::fprintf(stderr, "state not managed: %s\n", typeid(T).name());
            std::abort();
        }
        return *found;
    }
    // Adds a state that must not be present yet (a programming error otherwise).
    template <class T>
    void manage_new(std::shared_ptr<T> value) const {
        if (!shell_.state().manage(std::move(value))) {
            std::fprintf(stderr, "state for type '%s' is already being managed\n", typeid(T).name());
            std::abort();
        }
    }

    // Asks the application to exit with `code` (the shell then runs its exit path).
    void exit(int code) const { shell_.exit(code); }

private:
    shell::Shell& shell_;
    platform::Platform& platform_;
    DesktopServices desktop_;
    std::vector<std::string> args_;
    runtime::Runtime* runtime_ = nullptr;
    shell::DeepLinks* deep_links_ = nullptr;
    WindowAnnouncer announcer_;
};

}  // namespace orvi::app
