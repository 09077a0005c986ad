#include "app/detail/links.hpp"

#include <chrono>

#include "app/detail/application.hpp"
#include "app/detail/window_requests.hpp"
#include "base/ignore_result.hpp"
#include "base/unicode.hpp"
#include "diagnostics/diagnostics.hpp"

namespace orvi::app {

Status shell_open(const Application& app, std::string_view target) {
    if (target.empty() || target.find('\0') != std::string_view::npos) {
        return fail(std::string("The target is empty or contains a NUL character."));
    }
    return app.desktop().opener.open(std::string(target));
}

Status open_external_link(const Application& app, std::string_view url) {
    if (auto opened = shell_open(app, url); !opened) return fail("The link could not be opened: " + opened.error());
    return {};
}

Status open_folder_in_shell(const Application& app, std::string_view path) {
    if (auto opened = shell_open(app, path); !opened) return fail("The folder could not be opened: " + opened.error());
    return {};
}

std::string link_scheme(std::string_view url) {
    std::string scheme(url.substr(0, url.find(':')));
    for (auto& c : scheme) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return scheme;
}

bool is_allowed_external_link(std::string_view url) {
    if (url.find('\0') != std::string_view::npos) return false;
    for (std::string_view prefix : {"https://", "http://", "orviki://", "mailto:"}) {
        if (url.starts_with(prefix)) return true;
    }
    return false;
}

Status open_external_url(const Application& app, std::string_view raw_url) {
    using diagnostics::LogLevel;
    using diagnostics::OperationStatus;
    const MonotonicClock& clock = app.platform().monotonic_clock;
    const MonoTime started = clock.now();
    const std::string url = unicode::trim_white_space(raw_url);
    const std::string scheme = link_scheme(url);
    auto record = [&](LogLevel level, std::string message, OperationStatus status) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started);
        diagnostics::log_event(diagnostics::LogCategory::PlatformCall, level, "system", std::move(message),
                               diagnostics::PlatformCallFields{static_cast<std::uint64_t>(ms.count()), "open_url",
                                                               std::move(status)});
    };
    if (!is_allowed_external_link(url)) {
        record(LogLevel::Warn, "rejected external url (scheme '" + scheme + "')", OperationStatus::failed(kLinkSchemesText));
        return fail(std::string(kLinkSchemesText));
    }
    if (auto opened = open_external_link(app, url); !opened) {
        record(LogLevel::Error, "external url could not be opened (scheme '" + scheme + "')",
               OperationStatus::failed(opened.error()));
        return opened;
    }
    record(LogLevel::Info, "opened external url (scheme '" + scheme + "')", OperationStatus::ok());
    return {};
}

Status show_retention_nudge(const Application& app, std::string_view language, std::string text) {
    const std::size_t chars = unicode::scalar_count(text);
    if (chars < 1 || chars > 20000) {
        return fail(std::string("Retention context must contain between 1 and 20000 characters."));
    }
    const bool german = language.size() == 2 && (language[0] | 0x20) == 'd' && (language[1] | 0x20) == 'e';
    std::string body = german ? "Längeren Text kopiert? Orvi Daruza kann ihn übernehmen."
                              : "Copied a longer text? Orvi Daruza can take it from here.";
    const Application* handle = &app;
    platform::Notification toast{platform::kAppIdentifier, "Orvi Daruza", std::move(body),
                                 [handle, text = std::move(text)] { on_retention_nudge_activated(*handle, text); }};
    if (auto shown = app.desktop().notifier.show(std::move(toast)); !shown) {
        return fail("Windows notification could not be shown: " + shown.error());
    }
    return {};
}

void on_retention_nudge_activated(const Application& app, const std::string& text) {
    ignore_result(create_app_window(app, WindowMode::Normal, text),
                  "the window queue refuses only once the program is ending");
    app.shell().emit(shell::EventTarget::all(), "retention-nudge-opened", OrderedJson());
}

}  // namespace orvi::app
