/*
 * Builds the texts the program prints on its terminal and controls when window addresses appear
 * there. The text functions return strings and write nothing; output goes through print_line.
 * WindowAddresses queues address lines until an application window is announced or release is
 * called, prints the queue once, and prints later announcements at once. Both entry points take
 * the same mutex, so a block of lines from one call is not mixed with another's.
 */
#include "program/detail/terminal.hpp"

#include "app/app.hpp"
#include "shell/shell.hpp"

namespace orvi::program {

// The first match in argument order decides: "--version --help" gives Version. Spelling and case
// must match exactly.
InfoSwitch find_info_switch(const std::vector<std::string>& own_args) {
    for (const auto& arg : own_args) {
        if (arg == "--help" || arg == "-h") return InfoSwitch::Help;
        if (arg == "--version" || arg == "-V") return InfoSwitch::Version;
    }
    return InfoSwitch::None;
}

std::string usage_text() {
    return "Usage: orvi-daruza [SWITCH] [orvityping://LINK]\n"
           "\n"
           "Starts Orvi Daruza, or hands the switches to the copy that already runs.\n"
           "\n"
           "  --show                  show the application window (also what a start without switches does)\n"
           "  --settings              open a window on the settings\n"
           "  --onboarding            open a window on the introduction for new users\n"
           "  --hidden                start in the background without a window\n"
           "  --headless              no desktop windows although a display is there (see below)\n"
           "  --quit                  end the running copy\n"
           "  orvityping://LINK       open a link of the program (sign-in links and the like)\n"
           "  --crash-supervisor PID  used by the program itself: watch process PID and restart it after a crash\n"
           "  -h, --help              print this help and exit\n"
           "  -V, --version           print the version and exit\n"
           "\n"
           "With a display it opens its windows on the desktop. Without one (or with --headless) the program\n"
           "runs headless: it prints the address of its application window,\n"
           "which opens in a browser on this computer. Ctrl+C ends the program.\n";
}

// Ends with its own newline, as usage_text does; print_line would add a second one.
std::string version_text() {
    return "orvi-daruza " + std::string(app::app_version()) + " (" + std::string(app::distribution_channel()) + ", " +
           std::string(app::os_name()) + ")\n";
}

std::string handed_over_line(const std::vector<std::string>& own_args) {
    const std::string lead = "Orvi Daruza is already running; it took over this start";
    // The running copy may be on the desktop or headless; only a headless one prints addresses.
    const std::string where = " (on its desktop, or, when it runs headless, at the address in its terminal).";
    // ShowApp breaks out to the return below the switch, which also gives the function a result
    // for a value outside the listed cases.
    switch (app::second_start_action(own_args)) {
        case app::SecondStart::Nothing: return lead + " and opens no window.";
        case app::SecondStart::Quit: return lead + " and is ending.";
        case app::SecondStart::Link: return lead + " and opens the link.";
        case app::SecondStart::Onboarding: return lead + " and opens the introduction in a new window" + where;
        case app::SecondStart::Settings: return lead + " and opens the settings in a new window" + where;
        case app::SecondStart::ShowApp: break;
    }
    return lead + " and shows its application window" + where;
}

std::string restarted_copy_line(const std::string& output_file) {
    return "It was started again after a crash; what it prints, a headless copy's window addresses among it, is at "
           "the end of " +
           output_file + ".";
}

// A null stream means no output, so callers need not test for one.
void print_line(std::ostream* out, const std::string& line) {
    if (out == nullptr) return;
    *out << line << '\n';
    // Flushed per line so that a reader sees it at once even when the output is a pipe or a file.
    out->flush();
}

void WindowAddresses::announce(const shell::WindowInfo& info) {
    std::lock_guard lock(mutex_);
    const std::string line = "window " + info.label + " " + info.address;
    const bool application = shell::window_kind(info.label) == shell::WindowKind::Application;
    // After the release nothing is queued: an application window prints two lines, its address
    // under "application window:" and the general "window" line.
    if (released_) {
        if (application) print_line(out_, "application window: " + info.address);
        print_line(out_, line);
        return;
    }
    // Queued before the release below, so the application window's own line is printed too, after
    // those announced earlier.
    held_.push_back(line);
    if (application) {
        application_ = info.address;
        // The variant without locking, because this call already holds mutex_.
        release_locked(false);
    }
}

void WindowAddresses::release(bool background) {
    std::lock_guard lock(mutex_);
    release_locked(background);
}

// The caller must hold mutex_. Takes effect once; later calls return without printing.
void WindowAddresses::release_locked(bool background) {
    if (released_) return;
    released_ = true;
    if (application_) print_line(out_, "application window: " + *application_);
    for (const auto& line : held_) print_line(out_, line);
    held_.clear();
    const std::string name = "Orvi Daruza " + version_ + " (headless)";
    if (application_) {
        print_line(out_, name +
                             " is running. Open the application window's address above in a browser on this computer; "
                             "Ctrl+C ends the program.");
    } else if (background) {
        // Reached only when no application window was announced. With background false as well,
        // the held lines are printed without a closing sentence.
        print_line(out_, name +
                             " is running in the background; \"orvi-daruza --show\" opens its window. "
                             "Ctrl+C ends the program.");
    }
}

}  // namespace orvi::program
