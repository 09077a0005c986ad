// The web-view shell layer, the application configuration, the tray, the shell fetch and deep links.
#pragma once

#include "shell/detail/app_config.hpp"
#include "shell/detail/backend.hpp"
#include "shell/detail/deep_links.hpp"
#include "shell/detail/disk_room.hpp"
#include "shell/detail/invocation.hpp"
#include "shell/detail/kv_store.hpp"
#include "shell/detail/shell.hpp"
#include "shell/detail/shell_fetch.hpp"
#include "shell/detail/single_instance.hpp"
#include "shell/detail/store_plugin.hpp"
#include "shell/detail/tray.hpp"
#include "shell/detail/window_kind.hpp"
