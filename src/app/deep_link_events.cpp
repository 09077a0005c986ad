#include "app/detail/deep_link_events.hpp"

#include "app/detail/app_state.hpp"
#include "app/detail/application.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "shell/shell.hpp"

namespace orvi::app {

bool is_auth_callback_url(std::string_view text) {
    // Scheme and host compare without case (RFC 3986 3.1, 3.2.2); the path with case.
    constexpr std::string_view kSchemeAndHost = "orvityping://auth";
    static_assert(kAuthCallbackPrefix.starts_with(kSchemeAndHost));
    if (text.size() < kAuthCallbackPrefix.size()) return false;
    if (unicode::ascii_lower(text.substr(0, kSchemeAndHost.size())) != kSchemeAndHost) return false;
    if (text.substr(kSchemeAndHost.size(), kAuthCallbackPrefix.size() - kSchemeAndHost.size()) !=
        kAuthCallbackPrefix.substr(kSchemeAndHost.size())) {
        return false;
    }
    if (text.size() == kAuthCallbackPrefix.size()) return true;
    const char next = text[kAuthCallbackPrefix.size()];
    return next == '#' || next == '?';
}

void emit_deep_link_urls(const Application& app, const std::vector<std::string>& links) {
    std::vector<std::string> kept;
    for (const auto& link : links) {
        if (is_auth_callback_url(link)) kept.push_back(link);
    }
    if (kept.empty()) return;
    if (auto state = app.try_state<AppState>()) {
        if (auto pending = state->pending_deep_links.lock()) {
            for (const auto& link : kept) (*pending)->push_back(link);
        }
    }
    OrderedJson payload = OrderedJson::array();
    for (const auto& link : kept) payload.push_back(link);
    app.shell().emit(shell::EventTarget::all(), "deep-link-opened", payload);
}

void handle_deep_link_event(const Application& app, std::string_view payload) {
    auto parsed = json::parse(payload);
    if (!parsed || !parsed->is_array()) return;
    std::vector<std::string> links;
    for (const auto& element : *parsed) {
        if (!element.is_string()) return;
        auto url = shell::parse_url(element.get<std::string>());
        if (!url) return;
        links.push_back(url->normalized);
    }
    emit_deep_link_urls(app, links);
}

Status register_url_scheme(const Application& app) {
    ORVI_TRY(auto exe, app.platform().process.executable_path());
    return app.desktop().url_schemes.register_scheme(shell::kProgramScheme, exe);
}

}  // namespace orvi::app
