// The core's handlers the desktop shell calls: the pages' commands, the shell commands
// ("plugin:…") and the window events. Set and called from any thread; a handler is called
// outside the lock, so it may set handlers itself.
#pragma once

#include <mutex>
#include <string>
#include <utility>

#include "shell/detail/shell.hpp"

namespace orvi::shell::desktop {

class CoreHandlers {
public:
    void set_invoke(InvokeHandler handler) {
        std::lock_guard<std::mutex> lk(mutex_);
        invoke_ = std::move(handler);
    }
    void set_shell_command(InvokeHandler handler) {
        std::lock_guard<std::mutex> lk(mutex_);
        shell_command_ = std::move(handler);
    }
    void set_window_events(WindowEventHandler handler) {
        std::lock_guard<std::mutex> lk(mutex_);
        window_events_ = std::move(handler);
    }

    // The handler of shell commands or of the pages' own commands.
    InvokeHandler invoke(bool shell_command) const {
        std::lock_guard<std::mutex> lk(mutex_);
        return shell_command ? shell_command_ : invoke_;
    }
    // The handler may change the event (a close request's `prevent_close`).
    void fire(const std::string& label, WindowEvent& event) const {
        WindowEventHandler h;
        {
            std::lock_guard<std::mutex> lk(mutex_);
            h = window_events_;
        }
        if (h) h(label, event);
    }

private:
    mutable std::mutex mutex_;
    InvokeHandler invoke_;
    InvokeHandler shell_command_;
    WindowEventHandler window_events_;
};

}  // namespace orvi::shell::desktop
