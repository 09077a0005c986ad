// Sign-in callbacks that reach the program through its URL scheme: queued in `AppState` until
// the front end takes them, and announced to all windows as `deep-link-opened`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace orvi::app {

class Application;

inline constexpr std::string_view kAuthCallbackPrefix = "orvityping://auth/callback";

// Exactly the callback address, or it followed by "#" or "?".
bool is_auth_callback_url(std::string_view text);
// Queues and announces the callbacks among `links`; other links are dropped.
void emit_deep_link_urls(const Application& app, const std::vector<std::string>& links);
// The deep-link service's notification: a JSON array of absolute URLs; anything else is
// ignored. Each is passed on in its normalised form.
void handle_deep_link_event(const Application& app, std::string_view payload);
// Registers the program's scheme for the current user, pointing at the running executable.
Status register_url_scheme(const Application& app);

}  // namespace orvi::app
