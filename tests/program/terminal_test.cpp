// The program's terminal lines: usage and version switches, the line of a later start, and the
// order of the window addresses at start.
#include <gtest/gtest.h>

#include <sstream>

#include "program/detail/terminal.hpp"

namespace orvi::program {
namespace {

// Each test calls one terminal function with fixed arguments, or lets WindowAddresses write into a
// string stream, and then compares the text. This helper cuts such text into lines without their
// line ends, so that order and count can be checked. WindowAddresses keeps state between calls:
// windows announced early are held back until an application window arrives or release is called,
// and the order of the calls decides what is printed.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The label is also the end of the address, so two windows never share an address unless they
// share a label, and a line that pairs a label with the wrong address fails.
shell::WindowInfo window(const std::string& label) {
    shell::WindowInfo info;
    info.label = label;
    info.address = "http://127.0.0.1:5/index.html#orvi-token=" + label;
    return info;
}

TEST(Terminal, InfoSwitches) {
    struct Case {
        std::vector<std::string> args;
        InfoSwitch expected;
    };
    // The first information switch in the arguments wins: with --settings, --version, --help the
    // answer is Version. An argument has to match as a whole and in its case, so --HELP and a link
    // that merely ends in --help give None.
    const Case cases[] = {
        {{}, InfoSwitch::None},
        {{"--show"}, InfoSwitch::None},
        {{"--help"}, InfoSwitch::Help},
        {{"-h"}, InfoSwitch::Help},
        {{"--version"}, InfoSwitch::Version},
        {{"-V"}, InfoSwitch::Version},
        {{"--settings", "--version", "--help"}, InfoSwitch::Version},
        {{"--HELP"}, InfoSwitch::None},
        {{"orvityping://x?--help"}, InfoSwitch::None},
    };
    for (const auto& c : cases) EXPECT_EQ(find_info_switch(c.args), c.expected) << ::testing::PrintToString(c.args);
}

TEST(Terminal, UsageNamesEverySwitchOnALineOfItsOwn) {
    const auto lines = lines_of(usage_text());
    for (const char* name : {"--show", "--settings", "--onboarding", "--hidden", "--quit", "orvityping://", "--crash-supervisor",
                             "--help", "--version"}) {
        int found = 0;
        // Counts the lines that start with two spaces and hold the name; the comparison adds 1 or
        // 0. A switch named again in the indented text of another line would give 2 and fail.
        for (const auto& line : lines) found += line.rfind("  ", 0) == 0 && line.find(name) != std::string::npos;
        EXPECT_EQ(found, 1) << name;
    }
    EXPECT_NE(version_text().find("orvi-daruza 2.1.0"), std::string::npos) << version_text();
}

TEST(Terminal, ALaterStartSaysWhatTheRunningProgramDoes) {
    struct Case {
        std::vector<std::string> args;
        std::string says;
        bool names_the_address;
    };
    // --quit decides even when it comes after --show. A link without a path acts like a start
    // without arguments, while one with a path is opened.
    const Case cases[] = {
        {{}, "shows its application window", true},
        {{"--show"}, "shows its application window", true},
        {{"orvityping://"}, "shows its application window", true},
        {{"--settings"}, "opens the settings in a new window", true},
        {{"--onboarding", "--settings"}, "opens the introduction in a new window", true},
        {{"--hidden", "--show"}, "opens no window", false},
        {{"--show", "--quit"}, "is ending", false},
        {{"orvityping://auth/callback?code=1"}, "opens the link", false},
    };
    for (const auto& c : cases) {
        const std::string line = handed_over_line(c.args);
        EXPECT_EQ(line.rfind("Orvi Daruza is already running; it took over this start and ", 0), 0u) << line;
        EXPECT_NE(line.find(c.says), std::string::npos) << line;
        // Checked in both directions: the hint must be there when a window is shown or opened, and
        // must be missing in the other cases.
        EXPECT_EQ(line.find("when it runs headless, at the address in its terminal") != std::string::npos, c.names_the_address)
            << line;
        // A desktop copy prints no address: the line never says it did.
        EXPECT_EQ(line.find("is printed in the running program's terminal"), std::string::npos) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }
}

TEST(Terminal, TheApplicationWindowComesFirstThenTheOthersThenTheHint) {
    std::ostringstream out;
    WindowAddresses addresses(&out, "2.1.0");
    addresses.announce(window("main"));
    addresses.announce(window("pill"));
    EXPECT_EQ(out.str(), "");  // held until the application window is there
    addresses.announce(window("chat-1"));
    auto lines = lines_of(out.str());
    // The third announcement lets out everything held: the application line, the three windows in
    // the order they were announced, and the closing hint, five lines in all.
    ASSERT_EQ(lines.size(), 5u) << out.str();
    EXPECT_EQ(lines[0], "application window: " + window("chat-1").address);
    EXPECT_EQ(lines[1], "window main " + window("main").address);
    EXPECT_EQ(lines[2], "window pill " + window("pill").address);
    EXPECT_EQ(lines[3], "window chat-1 " + window("chat-1").address);
    EXPECT_NE(lines[4].find("Ctrl+C ends the program"), std::string::npos);
    // Later windows are printed as they come; a late release changes nothing.
    addresses.release(true);
    addresses.announce(window("chat-2"));
    lines = lines_of(out.str());
    // Five earlier lines plus two for the new window; the hint is not repeated.
    ASSERT_EQ(lines.size(), 7u) << out.str();
    EXPECT_EQ(lines[5], "application window: " + window("chat-2").address);
    EXPECT_EQ(lines[6], "window chat-2 " + window("chat-2").address);
}

TEST(Terminal, AStartInTheBackgroundPrintsTheOthersAndHowToOpenAWindow) {
    std::ostringstream out;
    WindowAddresses addresses(&out, "2.1.0");
    addresses.announce(window("main"));
    // No application window has come, so this call is what lets the held line out, followed by a
    // hint that names --show.
    addresses.release(true);
    const auto lines = lines_of(out.str());
    ASSERT_EQ(lines.size(), 2u) << out.str();
    EXPECT_EQ(lines[0], "window main " + window("main").address);
    EXPECT_NE(lines[1].find("--show"), std::string::npos);
    EXPECT_NE(lines[1].find("Ctrl+C ends the program"), std::string::npos);
    EXPECT_EQ(out.str().find("application window:"), std::string::npos);
}

}  // namespace
}  // namespace orvi::program
