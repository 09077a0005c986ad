// Command-line switches of the first start and of later starts handed over by the single
// instance. Switches are exact, case-sensitive matches of a whole argument.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvi::app {

class Application;

inline constexpr std::string_view kCrashSupervisorSwitch = "--crash-supervisor";
inline constexpr std::string_view kBareSchemeLink = "orvityping://";

// The process id after the first "--crash-supervisor": an optional "+", then 1+ digits, at
// most 4294967295. Later occurrences are not looked at.
std::optional<std::uint32_t> find_crash_supervisor_arg(const std::vector<std::string>& args);
bool contains_hidden_switch(const std::vector<std::string>& args);
bool contains_quit_switch(const std::vector<std::string>& args);

// What a list of switches asks of the running program, in the order the switches are looked at.
enum class SecondStart { Nothing, ShowApp, Quit, Onboarding, Settings, Link };
SecondStart second_start_action(const std::vector<std::string>& args);

// Acts on the switches of a list (either form: with or without the program path, the program
// path never matches a switch). Failures below it are discarded.
void dispatch_second_instance_args(const Application& app, const std::vector<std::string>& args);

// A later start's whole list (program path first), on the event loop's thread: a supervisor
// switch ends this process at once with 0; otherwise the switches, then the deep links.
// `end_process` is what ends it (tests replace it).
void on_second_instance(const Application& app, const std::vector<std::string>& args, void (*end_process)(int) = nullptr);

}  // namespace orvi::app
