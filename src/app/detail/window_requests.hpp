// The operations through which every part asks for an application window or for the exit.
// None touches a window: each builds a request for the window lifecycle worker. Any thread may
// call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/platform.hpp"

namespace orvi::app {

class Application;

enum class WindowMode { Normal, Settings, Onboarding };

// "index.html", "index.html?mode=settings", "index.html?mode=onboarding", then "?" or "&" and
// "startup_ms=" with the milliseconds since the Unix epoch (0 before it).
std::string window_address(WindowMode mode, std::int64_t now_unix_ms);

// The system's foreground window, when there is one.
std::optional<platform::NativeWindow> remember_foreground_window(const Application& app);

// Queues a new chat-{n} window; answers its label or the queue's error text. The restore
// target and start-up text stay recorded under the label even when queueing fails.
Result<std::string> create_app_window(const Application& app, WindowMode mode,
                                      std::optional<std::string> startup_request = std::nullopt);
// Shows the last focused chat window, else the first one by label, else creates one; answers the
// label of the window shown (none when one was created: its page is not there yet).
std::optional<std::string> show_app_window(const Application& app);
// The new window's label, or "" when it could not be queued.
std::string request_settings_window(const Application& app);
std::string request_onboarding_window(const Application& app);
Status queue_app_exit(const Application& app);

}  // namespace orvi::app
