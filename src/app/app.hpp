// The application state and window model: windows, switches, tray menu, links, start, restart and exit.
#pragma once

#include "app/detail/app_state.hpp"
#include "app/detail/application.hpp"
#include "app/detail/build.hpp"
#include "app/detail/exit_signals.hpp"
#include "app/detail/launch.hpp"
#include "app/detail/links.hpp"
#include "app/detail/pill_window.hpp"
#include "app/detail/practice_step.hpp"
#include "app/detail/restart.hpp"
#include "app/detail/shutdown.hpp"
#include "app/detail/switches.hpp"
#include "app/detail/tray_menu.hpp"
#include "app/detail/window_lifecycle.hpp"
#include "app/detail/window_requests.hpp"
