// The parts of the desktop shell put together; each part is in its own file. The parts that
// use others are declared after them, the command channel (whose readers use the rest) last.
#pragma once

#include <filesystem>
#include <string>

#include "shell/desktop/detail/core_handlers.hpp"
#include "shell/desktop/desktop_shell.hpp"
#include "shell/desktop/detail/desktop_window.hpp"
#include "shell/desktop/detail/desktop_windows.hpp"
#include "shell/desktop/detail/main_loop.hpp"
#include "shell/desktop/detail/page_channel.hpp"
#include "shell/desktop/detail/page_keeper.hpp"
#include "shell/desktop/detail/page_protocols.hpp"

namespace orvi::shell {

struct DesktopShell::Impl {
    Impl(DesktopShell& owner, DesktopShellConfig config)
        : self(owner),
          app_id(std::move(config.app_id)),
          pages(std::move(config.web_root)),
          keeper(windows, config.page_open_limit, config.room_poll),
          window_host(*this),
          channel(owner, loop, windows, handlers) {}

    DesktopShell& self;
    ManagedState state;
    std::string app_id;
    std::filesystem::path icon_theme;  // the icons/ folder of the web root when it holds the program's icon
    bool started = false;

    desktop::MainLoop loop;
    desktop::CoreHandlers handlers;
    desktop::WindowTable windows;
    desktop::WebPages pages;
    desktop::PageKeeper keeper;
    desktop::DesktopWindows window_host;
    desktop::PageChannel channel;
};

}  // namespace orvi::shell
