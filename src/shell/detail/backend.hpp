// A window backend as the program assembles it: the shell with the services that belong to
// the same desktop (tray icon, notifications, file dialogs). Two exist: the headless one
// (loopback server, simulated tray, no notifications, no dialogs) and the desktop one (GTK
// windows with web views, indicator, libnotify, GTK's file chooser).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/platform.hpp"
#include "shell/detail/invocation.hpp"
#include "shell/detail/shell.hpp"
#include "shell/detail/tray.hpp"

namespace orvi::shell {

struct BackendConfig {
    // The built front end (e.g. web/dist).
    std::filesystem::path web_root;
    // Must outlive the backend.
    platform::RandomSource& random;
    // The program's identifier, for the notification service and the indicator.
    std::string app_id;
};

class Backend {
public:
    virtual ~Backend() = default;
    // "headless" or "desktop".
    virtual std::string_view name() const = 0;
    virtual Shell& shell() = 0;
    // Makes the pages reachable (binds the server, registers the page protocols).
    virtual Status start() = 0;
    // The handler of the shell's own commands ("plugin:…") that the backend does not answer
    // itself; it sees only what the access table grants the calling window.
    virtual void set_shell_command_handler(InvokeHandler handler) = 0;
    virtual Tray& tray() = 0;
    virtual platform::Notifier& notifier() = 0;
    virtual std::shared_ptr<platform::FileDialog> file_dialog() = 0;
    // Whether the tray icon is really shown by the desktop (false: only modelled).
    virtual bool tray_shown() const = 0;
};

// Makes the desktop backend; the program gets it from its entry, so that only the program
// links the desktop's libraries. Fails when there is no display to open.
using DesktopBackendFactory = std::function<Result<std::unique_ptr<Backend>>(const BackendConfig&)>;

std::unique_ptr<Backend> make_headless_backend(const BackendConfig& config);

}  // namespace orvi::shell
