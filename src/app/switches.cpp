#include "app/detail/switches.hpp"

#include <algorithm>
#include <cstdlib>

#include "app/detail/application.hpp"
#include "app/detail/window_requests.hpp"
#include "base/ignore_result.hpp"
#include "base/unicode.hpp"

namespace orvi::app {
namespace {

bool contains(const std::vector<std::string>& args, std::string_view name) {
    return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a == name; });
}

std::optional<std::uint32_t> parse_process_id(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<std::uint32_t> find_crash_supervisor_arg(const std::vector<std::string>& args) {
    auto it = std::find(args.begin(), args.end(), kCrashSupervisorSwitch);
    if (it == args.end() || it + 1 == args.end()) return std::nullopt;
    return parse_process_id(*(it + 1));
}

bool contains_hidden_switch(const std::vector<std::string>& args) { return contains(args, "--hidden"); }
bool contains_quit_switch(const std::vector<std::string>& args) { return contains(args, "--quit"); }

SecondStart second_start_action(const std::vector<std::string>& args) {
    if (contains_hidden_switch(args)) return SecondStart::Nothing;
    if (args.empty()) return SecondStart::ShowApp;
    if (contains_quit_switch(args)) return SecondStart::Quit;
    for (const auto& arg : args) {
        // The scheme compares without case, as the desktop may hand it over in any.
        const bool scheme_link = arg.size() >= kBareSchemeLink.size() &&
                                 unicode::ascii_lower(std::string_view(arg).substr(0, kBareSchemeLink.size())) ==
                                     kBareSchemeLink;
        if (scheme_link && arg.size() == kBareSchemeLink.size()) return SecondStart::ShowApp;
        if (scheme_link) return SecondStart::Link;
        if (arg == "--onboarding") return SecondStart::Onboarding;
        if (arg == "--settings") return SecondStart::Settings;
        if (arg == "--show") return SecondStart::ShowApp;
    }
    return SecondStart::ShowApp;
}

void dispatch_second_instance_args(const Application& app, const std::vector<std::string>& args) {
    switch (second_start_action(args)) {
        case SecondStart::Nothing:
        case SecondStart::Link: return;
        case SecondStart::Quit:
            ignore_result(queue_app_exit(app), "the window queue refuses only once the program is ending");
            return;
        case SecondStart::Onboarding:
            ignore_result(request_onboarding_window(app), "the window queue refuses only once the program is ending");
            return;
        case SecondStart::Settings:
            ignore_result(request_settings_window(app), "the window queue refuses only once the program is ending");
            return;
        case SecondStart::ShowApp: show_app_window(app); return;
    }
}

void on_second_instance(const Application& app, const std::vector<std::string>& args, void (*end_process)(int)) {
    std::vector<std::string> copy = args;
    if (find_crash_supervisor_arg(copy)) {
        (end_process ? end_process : std::_Exit)(0);
        return;
    }
    dispatch_second_instance_args(app, copy);
    if (auto* links = app.deep_links()) links->handle_arguments(copy);
}

}  // namespace orvi::app
