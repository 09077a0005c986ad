// Text insertion on a real X server: openbox manages the windows, the text goes by every method
// into our GTK field, xterm and a VTE terminal, and is read back from them; the user's clipboard
// (text, HTML and an image, offered by another client) and PRIMARY selection are read back with
// xclip afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "insertion/detail/clipboard_ops.hpp"
#include "insertion/detail/service.hpp"
#include "insertion/detail/text_insert.hpp"
#include "platform/detail/x11_desktop.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "desktop_session.hpp"

// Last: Xlib's macros (None, Status, True) would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

namespace orvi::insertion {
namespace {

using namespace std::chrono_literals;
using test::Child;
using testing::eventually;

// Umlauts, an emoji outside the BMP, a tab-free text with newlines; `length` characters.
std::string sample_text(std::size_t length) {
    // The literal is UTF-32, so `length` counts code points and a cut never splits a character.
    // The pattern has 47 of them: a length of 100 gives two full passes (94) and then "Grüße ",
    // while a length of 1 gives just "G".
    static const std::u32string pattern = U"Grüße aus Köln 😀 straße\nÄrger über Öl; 1234 !? ";
    std::u32string out;
    for (std::size_t i = 0; out.size() < length; ++i) out += pattern[i % pattern.size()];
    std::string utf8;
    for (char32_t c : out) {
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else if (c < 0x800) {
            // Two bytes carry 5 and 6 bits. For ü (U+00FC) the upper part is 3 and the lower 0x3C,
            // which gives C3 BC.
            utf8 += static_cast<char>(0xC0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            utf8 += static_cast<char>(0xE0 | (c >> 12));
            utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // The emoji U+1F600 takes this branch and becomes F0 9F 98 80. In UTF-16 it would be a
            // surrogate pair, which is what makes it a hard case for methods that type character
            // by character.
            utf8 += static_cast<char>(0xF0 | (c >> 18));
            utf8 += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return utf8;
}

// A small PNG-like blob: what matters is that the bytes come back unchanged.
std::string image_bytes() {
    std::string out("\x89PNG\r\n\x1a\n", 8);
    // 37 is odd, so every run of 256 steps produces each byte value once, zero and line ends
    // included. Code that treats the image as text or stops at a zero byte would therefore change
    // it and fail the comparison. The result has 3008 bytes.
    for (int i = 0; i < 3000; ++i) out += static_cast<char>((i * 37) & 0xFF);
    return out;
}

// gtest builds a new fixture for each test, so no clipboard owner, window or pending restore
// carries over from one test to the next. Tests usually start a target program, wait until its
// window is in front, insert through the service, and then read the result from the target itself
// and from xclip.
class InsertionX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        // Without Xvfb the test is skipped, body included. Without openbox it fails, since the
        // assertion below is fatal and a fatal failure in SetUp also keeps the body from running.
        if (xvfb.display.empty()) GTEST_SKIP() << "Xvfb could not start on this machine";
        wm = std::make_unique<Child>(std::vector<std::string>{"openbox", "--sm-disable"}, xvfb.display);
        ASSERT_TRUE(wm->started()) << "openbox could not start";
        auto windows = platform::open_x11_desktop_windows(xvfb.display);
        ASSERT_TRUE(windows) << windows.error();
        auto clipboard = platform::open_x11_clipboard(xvfb.display);
        ASSERT_TRUE(clipboard) << clipboard.error();
        auto keys = platform::open_x11_key_input(xvfb.display);
        ASSERT_TRUE(keys) << keys.error();
        // The fixture and the service share this object, so a test judges the front window by the
        // same means as the code under test.
        desktop_windows = *windows;
        // The last argument is the test's own process id. The GTK field and the terminals run as
        // child processes with other ids, so their windows belong to other programs.
        service = std::make_unique<InsertionService>(*windows, *clipboard, *keys,
                                                     std::make_shared<SystemInsertionClock>(),
                                                     static_cast<std::uint32_t>(::getpid()));
        // The window manager is up once it names itself on the root window.
        ASSERT_TRUE(eventually([&] { return wm_running(); }, 10s)) << "openbox did not take the display";
    }

    bool wm_running() {
        Display* d = XOpenDisplay(xvfb.display.c_str());
        if (!d) return false;
        Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
        Atom type = None;
        int bits = 0;
        unsigned long count = 0, after = 0;
        unsigned char* raw = nullptr;
        // A missing property also returns Success, with a type of None and no items. The check on
        // `count` is what tells a running window manager from a bare root window.
        bool found = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &bits, &count,
                                        &after, &raw) == Success &&
                     count == 1;
        if (raw) XFree(raw);
        XCloseDisplay(d);
        return found;
    }

    // The window in front once it has the class.
    std::optional<NativeWindow> front_window_of_class(const std::string& name) {
        std::optional<NativeWindow> found;
        // The result of the wait is dropped on purpose: after 20 seconds without a match `found`
        // is still empty, and callers have to check it. Waiting for the front window, and not
        // merely for its existence, matters because simulated keys go to the window with the
        // focus.
        eventually(
            [&] {
                auto w = desktop_windows->foreground_window();
                if (w && desktop_windows->class_name(*w) == name) found = w;
                return found.has_value();
            },
            20s);
        return found;
    }

    // Returns null both when the process cannot start and when its first line is anything but
    // "ready". After that the field is driven by single-line commands, each answered with one
    // line, so a command's answer has to be read before the next one is sent.
    std::unique_ptr<Child> start_field() {
        auto field = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/python3", test::source_dir() + "/gtk_field.py"}, xvfb.display);
        if (!field->started() || field->line() != "ready") return nullptr;
        return field;
    }

    std::unique_ptr<Child> start_terminal(const std::filesystem::path& sink) {
        // Creates the file empty, so that reading it before the first key arrives gives an empty
        // text.
        std::ofstream(sink).close();
        // The first resource makes xterm's default paste keys use the clipboard in place of
        // PRIMARY, and the second adds Ctrl+Shift+V, which xterm does not have by itself. Both
        // clipboard shortcuts therefore work here; the tests further down run terminals without
        // these settings.
        auto child = std::make_unique<Child>(
            std::vector<std::string>{"xterm", "-u8", "-xrm", "XTerm*selectToClipboard: true", "-xrm",
                                     "XTerm*VT100.translations: #override Ctrl Shift <Key>V: insert-selection(CLIPBOARD)",
                                     "-e", "/usr/bin/python3", test::source_dir() + "/tty_sink.py", sink.string()},
            xvfb.display);
        // Keys sent before the sink has its terminal in raw mode would be dropped by the switch.
        const auto ready = std::filesystem::path(sink.string() + ".ready");
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns one. The child is returned either way.
        EXPECT_TRUE(eventually([&] { return std::filesystem::exists(ready); }, 60s)) << "the terminal's sink did not start";
        return child;
    }

    static std::string field_text(Child& field) {
        field.say("text");
        auto line = field.line();
        if (!line) return "<no answer>";
        // The answer is a JSON string, which keeps a text with line ends on one line of the pipe.
        return Json::parse(*line).get<std::string>();
    }

    // The user's clipboard, offered by another client: text, HTML and an image.
    std::shared_ptr<platform::Clipboard> offer_user_clipboard() {
        // This is a second connection to the display, apart from the service's, so the service
        // meets a foreign owner. On X11 the content stays with the owner and is handed out on
        // request, so callers must hold the returned pointer until the service has read the
        // formats.
        auto user = platform::open_x11_clipboard(xvfb.display);
        EXPECT_TRUE(user) << user.error();
        if (!user) return nullptr;
        EXPECT_TRUE((*user)->write({{"UTF8_STRING", user_text, {}, 8},
                                    {"text/html", user_html, {}, 8},
                                    {"image/png", image_bytes(), {}, 8}}));
        return *user;
    }

    std::string xclip_out(const std::string& target, const std::string& selection = "clipboard") {
        // A separate process asks the X server, so what it prints is what any other program would
        // get, not what the service believes it has written. The timeout ends the wait for an
        // owner that does not answer, and taking stdout alone keeps xclip's error messages out of
        // the content.
        return testing::run_tool("DISPLAY=" + xvfb.display + " timeout 10 xclip -selection " + selection + " -o -t " + target,
                                 testing::Streams::StdoutOnly)
            .output;
    }

    InsertOutcome insert(NativeWindow window, const std::string& text, InsertMethod method) {
        InsertOptions options;
        options.method = method;
        // The target is described right before the insertion, so it matches the window as it is
        // now. Tests about a pinned target describe it earlier themselves and do not use this
        // helper.
        return insert_and_confirm(*service, service->describe_target_window(window, std::nullopt), text, options);
    }

    // Declared first and so destroyed last: the service, the window access and openbox all go
    // while the display still exists. Keep this order when adding members that talk to the
    // display.
    test::Xvfb xvfb;
    std::unique_ptr<Child> wm;
    std::shared_ptr<platform::DesktopWindows> desktop_windows;
    std::unique_ptr<InsertionService> service;
    const std::string user_text = "the user's own clipboard";
    const std::string user_html = "<b>the user's</b> own clipboard";
};

TEST_F(InsertionX11Test, EveryMethodReachesTheGtkFieldAndTheClipboardComesBack) {
    auto field = start_field();
    ASSERT_TRUE(field) << "the GTK field did not start";
    auto window = front_window_of_class("OrviField");
    ASSERT_TRUE(window);
    for (InsertMethod method : {InsertMethod::Auto, InsertMethod::PasteCtrlV, InsertMethod::SendInput}) {
        for (std::size_t length : {1u, 100u, 10000u}) {
            SCOPED_TRACE(std::string(insert_method_name(method)) + " " + std::to_string(length));
            // The field is emptied before each round and the "ok" is read before going on. Without
            // that the next `field_text` would get the "ok" as its answer.
            field->say("clear");
            ASSERT_EQ(field->line(), "ok");
            // Offered anew in each round, because after a restore the earlier owner has lost the
            // clipboard. This way every round starts with content that belongs to another client.
            auto user = offer_user_clipboard();
            const std::string text = sample_text(length);
            const InsertOutcome outcome = insert(*window, text, method);
            EXPECT_EQ(outcome.result, InsertResult::Dispatched) << outcome.message.value_or("");
            // Dispatched together with Uncertain means the service does not claim that the text
            // arrived. The proof is the field's own text, read below.
            EXPECT_EQ(outcome.reason, InsertionStatus::Uncertain);
            EXPECT_TRUE(eventually([&] { return field_text(*field) == text; }, 60s))
                << "field holds " << field_text(*field).size() << " bytes";
            // The restore runs after the insertion has returned. Reading the clipboard before it
            // is done could still find the dictated text, and the next round's offer would run
            // into a restore that is still pending.
            service->deferred_restores().wait_idle();
            EXPECT_EQ(xclip_out("UTF8_STRING"), user_text);
            EXPECT_EQ(xclip_out("text/html"), user_html);
            EXPECT_EQ(xclip_out("image/png"), image_bytes());
        }
    }
}

TEST_F(InsertionX11Test, EveryMethodReachesXterm) {
    testing::TempDir dir;
    const auto sink = dir.path() / "received";
    auto terminal = start_terminal(sink);
    auto window = front_window_of_class("XTerm");
    ASSERT_TRUE(window) << "xterm did not come up";
    // The sink's file grows over all rounds and is never emptied, so each round skips what earlier
    // ones left. The first round delivers the single byte "G", and the second reads from offset 1.
    std::size_t offset = 0;
    for (InsertMethod method : {InsertMethod::Auto, InsertMethod::PasteCtrlShiftV, InsertMethod::SendInput}) {
        for (std::size_t length : {1u, 100u, 10000u}) {
            SCOPED_TRACE(std::string(insert_method_name(method)) + " " + std::to_string(length));
            auto user = offer_user_clipboard();
            const std::string text = sample_text(length);
            const InsertOutcome outcome = insert(*window, text, method);
            EXPECT_EQ(outcome.result, InsertResult::Dispatched) << outcome.message.value_or("");
            // A terminal gets a carriage return for every line end.
            std::string expected = text;
            std::replace(expected.begin(), expected.end(), '\n', '\r');
            std::string got;
            EXPECT_TRUE(eventually(
                [&] {
                    // The wait goes by size and the comparison follows outside, so a text of the
                    // right length but with wrong bytes fails at once with both versions shown,
                    // not after 60 seconds.
                    got = testing::read_file(sink).substr(offset);
                    return got.size() >= expected.size();
                },
                60s));
            EXPECT_EQ(got, expected);
            // Moves on by what was really received, so a round with surplus bytes does not shift
            // the comparison of the rounds after it.
            offset += got.size();
            service->deferred_restores().wait_idle();
            EXPECT_EQ(xclip_out("UTF8_STRING"), user_text);
        }
    }
}

// Terminals as Debian ships them, no resources of ours: xterm and uxterm paste the PRIMARY
// selection with Shift+Insert and have no key for the clipboard; a VTE terminal pastes the
// clipboard with Ctrl+Shift+V, asking first when the text has several lines, and PRIMARY with
// Shift+Insert.
enum class Lines { One, Two };
// Off asks for the user's clipboard to be put back after the paste, On leaves the dictated text
// there; `insert_into` turns this into `restore_clipboard`.
enum class CopySetting { Off, On };

// One row of the table below: which terminal to start, how its window is recognised, what to
// insert and how. `window_class` has to match the class reported for the window exactly, capitals
// included.
struct StockTerminal {
    const char* label;
    std::vector<std::string> command;  // the sink's command line follows
    const char* window_class;
    InsertMethod method;
    Lines lines;
    CopySetting copy;  // "Copy to clipboard": the text stays on the clipboard
};

// `StockTerminalTest::start` relies on the positions here: element 0 tells it that a session bus
// is used, element 2 is the terminal whose installation it checks. `-x` must stay last, since the
// terminal takes everything after it as the command to run. `--disable-server` keeps the terminal
// in the process started here.
const std::vector<std::string> kVte{"dbus-run-session", "--", "xfce4-terminal", "--disable-server", "-x"};

// Pasted into a shell, a selected line with its line end would run.
const std::string kStalePrimary = "STALE-PRIMARY-SELECTION \xc3\xa4\n";

// The literals are split after \x9f and \xbc because a hex escape swallows every hex digit that
// follows. The "e" of "Grüße" and the "b" of "über" would otherwise become part of the escape.
std::string dictated(Lines lines) {
    if (lines == Lines::One)
        return "Gr\xc3\xbc\xc3\x9f"
               "e aus K\xc3\xb6ln \xf0\x9f\x98\x80 in einer Zeile";
    return "Erste Zeile \xc3\xbc"
           "ber \xc3\x96l\nzweite Zeile \xf0\x9f\x98\x80";
}

// A terminal gets a carriage return for every line end.
std::string as_typed(std::string text) {
    // One byte replaces one byte, so the length stays the same and tests can wait for
    // `text.size()` bytes before they compare.
    std::replace(text.begin(), text.end(), '\n', '\r');
    return text;
}

// Keeps the terminal, its sink and the user's clipboard as members, because `start` may run
// several times in one test and each run replaces them.
class StockTerminalTest : public InsertionX11Test {
protected:
    // Starts the terminal with the sink and gives the user a selection and a clipboard of their own.
    std::optional<NativeWindow> start(const std::vector<std::string>& command, const char* window_class) {
        const bool own_session_bus = command[0] == "dbus-run-session";
        EXPECT_TRUE(testing::have_tool(own_session_bus ? command[2] : command[0]))
            << command[0] << " is not installed (scripts/setup.sh installs it)";
        sink = dir.path() / "received";
        std::ofstream(sink).close();
        // The directory is shared by all runs in a test. A ready file left by the previous
        // terminal would end the wait below before the new sink has its terminal in raw mode, and
        // the first keys could be lost.
        std::filesystem::remove(sink.string() + ".ready");
        std::vector<std::string> argv = command;
        argv.insert(argv.end(), {"/usr/bin/python3", test::source_dir() + "/tty_sink.py", sink.string()});
        // Under dbus-run-session the terminal has a session bus, through which GTK's bridge
        // starts the accessibility bus as on a user's desktop; the X terminals have no GTK.
        terminal = std::make_unique<Child>(argv, xvfb.display, own_session_bus);
        if (!terminal->started()) return std::nullopt;
        if (!eventually([&] { return std::filesystem::exists(sink.string() + ".ready"); }, 60s)) return std::nullopt;
        auto window = front_window_of_class(window_class);
        if (!window) return std::nullopt;
        { std::ofstream(dir.path() / "stale", std::ios::binary) << kStalePrimary; }
        // The stream above is closed at the end of its own statement, so xclip finds the complete
        // file. Its output is discarded because the xclip that stays behind to serve the selection
        // would otherwise keep the command's output open.
        EXPECT_EQ(testing::run_tool("DISPLAY=" + xvfb.display + " timeout 10 xclip -selection primary -t UTF8_STRING -i " +
                                    (dir.path() / "stale").string() + " >/dev/null 2>&1")
                      .exit_code,
                  0);
        // The command may return before the selection has changed hands, so its content is polled.
        // Only then is it certain that a wrong paste from PRIMARY would show up as the stale line.
        EXPECT_TRUE(eventually([&] { return xclip_out("UTF8_STRING", "primary") == kStalePrimary; }, 10s));
        user = offer_user_clipboard();
        return window;
    }

    InsertOutcome insert_into(NativeWindow window, const std::string& text, InsertMethod method, CopySetting copy) {
        InsertOptions options;
        options.method = method;
        // The one difference from the fixture's `insert`, which leaves this option at its default.
        options.restore_clipboard = copy == CopySetting::Off;
        return insert_and_confirm(*service, service->describe_target_window(window, std::nullopt), text, options);
    }

    std::string received() { return testing::read_file(sink); }

    testing::TempDir dir;
    std::filesystem::path sink;
    std::unique_ptr<Child> terminal;
    std::shared_ptr<platform::Clipboard> user;
};

TEST_F(StockTerminalTest, TheDictatedTextArrivesAloneAndTheUserSelectionComesBack) {
    // The rows cover both ways a stock terminal can paste. Auto has to pick one that works for the
    // window without being told, for one line as well as for two, and the last row asks for
    // Shift+Insert explicitly.
    const StockTerminal terminals[] = {
        {"xterm", {"xterm", "-e"}, "XTerm", InsertMethod::Auto, Lines::One, CopySetting::Off},
        {"uxterm", {"uxterm", "-e"}, "UXTerm", InsertMethod::Auto, Lines::One, CopySetting::Off},
        {"xterm, two lines, copy on", {"xterm", "-e"}, "XTerm", InsertMethod::Auto, Lines::Two, CopySetting::On},
        {"xfce4-terminal", kVte, "Xfce4-terminal", InsertMethod::Auto, Lines::One, CopySetting::Off},
        {"xfce4-terminal, two lines", kVte, "Xfce4-terminal", InsertMethod::Auto, Lines::Two, CopySetting::Off},
        {"xfce4-terminal, two lines, copy on", kVte, "Xfce4-terminal", InsertMethod::Auto, Lines::Two, CopySetting::On},
        {"xfce4-terminal, shift+insert", kVte, "Xfce4-terminal", InsertMethod::PasteShiftInsert, Lines::Two,
         CopySetting::Off},
    };
    for (const auto& row : terminals) {
        SCOPED_TRACE(row.label);
        auto window = start(row.command, row.window_class);
        ASSERT_TRUE(window) << row.label << " did not come up";
        const std::string text = dictated(row.lines);
        const InsertOutcome outcome = insert_into(*window, text, row.method, row.copy);
        EXPECT_EQ(outcome.result, InsertResult::Dispatched) << outcome.message.value_or("");
        // Waits for the byte count alone. The exact comparison comes after the restore, so that
        // text arriving late, such as the stale selection, is caught as well.
        EXPECT_TRUE(eventually([&] { return received().size() >= text.size(); }, 15s))
            << "the terminal got " << received();
        // No dialog of the terminal's took the focus.
        EXPECT_EQ(desktop_windows->foreground_window(), window);
        // The restore comes two seconds later: time enough for anything else to arrive.
        service->deferred_restores().wait_idle();
        EXPECT_EQ(received(), as_typed(text));
        // Holds for both copy settings: even when the text is meant to stay on the clipboard, the
        // PRIMARY selection goes back to the user.
        EXPECT_EQ(xclip_out("UTF8_STRING", "primary"), kStalePrimary);
        if (row.copy == CopySetting::On) {
            EXPECT_EQ(xclip_out("UTF8_STRING"), text);
        } else {
            EXPECT_EQ(xclip_out("UTF8_STRING"), user_text);
            EXPECT_EQ(xclip_out("text/html"), user_html);
            EXPECT_EQ(xclip_out("image/png"), image_bytes());
        }
        // Ends this terminal before the next row starts. Neighbouring rows share a window class,
        // so `front_window_of_class` could otherwise find the old window.
        terminal.reset();
    }
}

// Ctrl+Shift+V with several lines: xfce4-terminal reads the clipboard to show it in its dialog,
// and once more when the user agrees, however late that is.
TEST_F(StockTerminalTest, ATerminalThatAsksBeforePastingGetsTheDictatedTextWhenTheUserAgreesLate) {
    auto window = start(kVte, "Xfce4-terminal");
    ASSERT_TRUE(window) << "xfce4-terminal did not come up";
    const std::string text = dictated(Lines::Two);
    // Used for both answers, agreeing and declining. An ASSERT in here leaves the lambda and not
    // the test, so the checks after the call still run.
    auto answer_dialog = [&](const std::string& key) {
        // The dialog has the focus; the restore would have come by now.
        ASSERT_TRUE(eventually([&] { return desktop_windows->foreground_window() != window; }, 10s))
            << "the terminal did not ask";
        // Three seconds is more than the two after which a restore normally comes. Finding the
        // dictated text after that shows that the restore is held back while the dialog is open.
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(xclip_out("UTF8_STRING"), text);
        ASSERT_EQ(testing::run_tool("DISPLAY=" + xvfb.display + " timeout 10 xdotool key " + key).exit_code, 0);
        // The terminal being in front again shows that the dialog has closed and the key was
        // taken.
        ASSERT_TRUE(eventually([&] { return desktop_windows->foreground_window() == window; }, 10s));
    };

    EXPECT_EQ(insert_into(*window, text, InsertMethod::PasteCtrlShiftV, CopySetting::Off).result,
              InsertResult::Dispatched);
    // While the dialog waits, another program's window comes to the front for a moment and the
    // clipboard is read by someone else: neither is the terminal agreeing.
    ASSERT_TRUE(eventually([&] { return desktop_windows->foreground_window() != window; }, 10s));
    std::this_thread::sleep_for(2500ms);  // the restore's watch starts 2 s after the paste
    {
        // The field lives only in this block; leaving it closes its window, so the dialog can have
        // the focus again before it is answered.
        auto field = start_field();
        ASSERT_TRUE(field) << "the GTK field did not come up";
        ASSERT_TRUE(eventually(
            [&] {
                auto front = desktop_windows->foreground_window();
                return front && desktop_windows->class_name(*front) == "OrviField";
            },
            5s))
            << "the GTK field did not get the focus";
        // This read is itself the foreign request for the clipboard. It also shows that the change
        // of the front window has not set off the restore.
        EXPECT_EQ(xclip_out("UTF8_STRING"), text);
        // Leaves the restore's watch some time to notice the other window while it is still in
        // front.
        std::this_thread::sleep_for(300ms);
    }
    answer_dialog("Return");
    EXPECT_TRUE(eventually([&] { return received().size() >= text.size(); }, 10s)) << "the terminal got " << received();
    service->deferred_restores().wait_idle();
    EXPECT_EQ(received(), as_typed(text));
    EXPECT_EQ(xclip_out("UTF8_STRING"), user_text);
    // Compared inside EXPECT_TRUE, so a failure does not print 3008 binary bytes.
    EXPECT_TRUE(xclip_out("image/png") == image_bytes());

    // Declined: nothing arrives, and the user's clipboard comes back once the dialog is gone.
    EXPECT_EQ(insert_into(*window, text, InsertMethod::PasteCtrlShiftV, CopySetting::Off).result,
              InsertResult::Dispatched);
    answer_dialog("Escape");
    service->deferred_restores().wait_idle();
    // The sink still holds the text from the first, accepted paste. Equality therefore means that
    // the declined one added nothing.
    EXPECT_EQ(received(), as_typed(text));
    EXPECT_EQ(xclip_out("UTF8_STRING"), user_text);
    EXPECT_EQ(xclip_out("UTF8_STRING", "primary"), kStalePrimary);
}

TEST_F(InsertionX11Test, ThePrimarySelectionComesBackInEveryFormatAndANewerOneStays) {
    testing::TempDir dir;
    const auto sink = dir.path() / "received";
    std::ofstream(sink).close();
    // Started without the resources that `start_terminal` sets, so this xterm pastes from PRIMARY
    // and the service has to borrow the user's selection.
    Child child({"xterm", "-e", "/usr/bin/python3", test::source_dir() + "/tty_sink.py", sink.string()}, xvfb.display);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(sink.string() + ".ready"); }, 60s));
    auto window = front_window_of_class("XTerm");
    ASSERT_TRUE(window);
    auto user = platform::open_x11_clipboard(xvfb.display);
    ASSERT_TRUE(user) << user.error();
    // The pointer belongs to the clipboard object in `user`, which has to stay alive as long as
    // `selection` is used.
    platform::Clipboard* selection = (*user)->primary_selection();
    ASSERT_NE(selection, nullptr);
    ASSERT_TRUE(selection->write({{"UTF8_STRING", "selected line\n", {}, 8},
                                  {"text/html", "<i>selected</i> line", {}, 8},
                                  {"image/png", image_bytes(), {}, 8}}));

    EXPECT_EQ(insert(*window, "first", InsertMethod::Auto).result, InsertResult::Dispatched);
    EXPECT_TRUE(eventually([&] { return testing::read_file(sink) == "first"; }, 30s)) << testing::read_file(sink);
    service->deferred_restores().wait_idle();
    EXPECT_EQ(xclip_out("UTF8_STRING", "primary"), "selected line\n");
    EXPECT_EQ(xclip_out("text/html", "primary"), "<i>selected</i> line");
    EXPECT_EQ(xclip_out("image/png", "primary"), image_bytes());

    // The user selects something once the text is in and before the restore comes: the restore
    // waits for the lock.
    EXPECT_EQ(insert(*window, "second", InsertMethod::Auto).result, InsertResult::Dispatched);
    {
        // Taken after the insertion has returned and released before `wait_idle`. Were it still
        // held there, the test would wait for a restore that is itself waiting for the lock.
        auto guard = clipboard_operation_lock();
        ASSERT_TRUE(guard);
        EXPECT_TRUE(eventually([&] { return testing::read_file(sink) == "firstsecond"; }, 30s)) << testing::read_file(sink);
        ASSERT_EQ(testing::run_tool("printf 'newer selection' | DISPLAY=" + xvfb.display +
                                    " timeout 10 xclip -selection primary -i >/dev/null 2>&1")
                      .exit_code,
                  0);
        // The new owner must be in place before the lock is released, or the restore could run
        // first and the check below would prove nothing about newer selections.
        ASSERT_TRUE(eventually([&] { return xclip_out("UTF8_STRING", "primary") == "newer selection"; }, 10s));
    }
    service->deferred_restores().wait_idle();
    EXPECT_EQ(xclip_out("UTF8_STRING", "primary"), "newer selection");
}

TEST_F(InsertionX11Test, ThePinnedTargetReceivesTheTextAfterAnotherWindowTookTheFocus) {
    auto field = start_field();
    ASSERT_TRUE(field);
    auto target = front_window_of_class("OrviField");
    ASSERT_TRUE(target);
    // Described while the field is in front. From here on the insertion depends on this identity
    // and not on whichever window has the focus.
    const TargetIdentity pinned = service->describe_target_window(*target, std::nullopt);
    testing::TempDir dir;
    auto terminal = start_terminal(dir.path() / "received");
    // Waits until xterm is really in front; otherwise the field might still have the focus and
    // would get the text without any switch back.
    ASSERT_TRUE(front_window_of_class("XTerm"));
    InsertOptions options;
    const InsertOutcome outcome = insert_and_confirm(*service, pinned, "pinned text", options);
    EXPECT_EQ(outcome.result, InsertResult::Dispatched) << outcome.message.value_or("");
    EXPECT_TRUE(eventually([&] { return field_text(*field) == "pinned text"; }, 20s));
    // The text must not reach the window that had the focus when the insertion began.
    EXPECT_EQ(testing::read_file(dir.path() / "received"), "");
}

TEST_F(InsertionX11Test, AClosedTargetLeavesTheTextOnTheClipboardAndTypesNothingElsewhere) {
    auto field = start_field();
    ASSERT_TRUE(field);
    auto target = front_window_of_class("OrviField");
    ASSERT_TRUE(target);
    const TargetIdentity pinned = service->describe_target_window(*target, std::nullopt);
    testing::TempDir dir;
    auto terminal = start_terminal(dir.path() / "received");
    ASSERT_TRUE(front_window_of_class("XTerm"));
    field.reset();
    // The window disappears some time after its process has been ended. Inserting earlier could
    // still find a valid target.
    ASSERT_TRUE(eventually([&] { return !desktop_windows->exists(*target); }, 10s));
    const InsertOutcome outcome = insert_and_confirm(*service, pinned, "lost text", InsertOptions{});
    EXPECT_EQ(outcome.result, InsertResult::ClipboardOnly);
    EXPECT_EQ(outcome.reason, InsertionStatus::FrozenInvalid);
    EXPECT_EQ(outcome.message, "The target identity changed; the text is on the clipboard.");
    // No restore is expected in this case: the clipboard holds the only copy the user can still
    // paste.
    EXPECT_EQ(xclip_out("UTF8_STRING"), "lost text");
    // Absence cannot be polled for, so stray keys get a moment to reach xterm's sink before it is
    // checked to be empty.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(testing::read_file(dir.path() / "received"), "");
}

// A program that sets no `_NET_WM_PID` on its window (xmessage, some toolkits): the X server
// names its process, and the window is a target like any other program's.
TEST_F(InsertionX11Test, AWindowWithoutItsProcessPropertyIsAnotherProgramsTarget) {
    testing::TempDir dir;
    const auto sink = dir.path() / "received";
    auto terminal = start_terminal(sink);
    auto window = front_window_of_class("XTerm");
    ASSERT_TRUE(window) << "xterm did not come up";
    Display* d = XOpenDisplay(xvfb.display.c_str());
    ASSERT_NE(d, nullptr);
    const Atom pid = XInternAtom(d, "_NET_WM_PID", False);
    XDeleteProperty(d, static_cast<Window>(*window), pid);
    Atom type = None;
    int bits = 0;
    unsigned long count = 0, after = 0;
    unsigned char* raw = nullptr;
    // Reading the property back makes the server handle the deletion first, since requests on one
    // connection are processed in order. For a property that does not exist it reports the type
    // None, which is checked below.
    XGetWindowProperty(d, static_cast<Window>(*window), pid, 0, 1, False, AnyPropertyType, &type, &bits, &count, &after,
                       &raw);
    if (raw) XFree(raw);
    XCloseDisplay(d);
    ASSERT_EQ(type, static_cast<Atom>(None)) << "the property is gone";

    // With the property gone, the process id has to come from the X server's own knowledge of the
    // client, and it must be that of the xterm started here.
    EXPECT_EQ(desktop_windows->owner_of(*window).process_id, static_cast<std::uint32_t>(terminal->pid()));
    const auto captured = service->capture_insert_target(false);
    ASSERT_TRUE(captured) << "the window in front is taken for the program's own";
    EXPECT_EQ(captured->window, *window);
    EXPECT_EQ(captured->process_name, "xterm");
    const auto resolved = resolve_insert_target(*service, captured);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->window, *window);

    const InsertOutcome outcome = insert_and_confirm(*service, resolved, "ohne Kennung", InsertOptions{});
    EXPECT_EQ(outcome.result, InsertResult::Dispatched) << outcome.message.value_or("");
    std::string got;
    EXPECT_TRUE(eventually(
        [&] {
            got = testing::read_file(sink);
            // "ohne Kennung" is 12 bytes long, all ASCII.
            return got.size() >= 12;
        },
        20s));
    EXPECT_EQ(got, "ohne Kennung");
}

// A client that takes the clipboard and never answers a request for it.
class SilentOwner {
public:
    // Takes the selection and then never reads an event. Requests for the content pile up unread
    // on this connection, so whoever asks gets neither data nor a refusal.
    explicit SilentOwner(const std::string& display) {
        display_ = XOpenDisplay(display.c_str());
        if (!display_) return;
        // A selection needs a window as its owner. This one is never mapped, so it takes no focus
        // from the target.
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(display_, XInternAtom(display_, "CLIPBOARD", False), window_, CurrentTime);
        // Waits until the server has handled the requests. Without it they could stay in Xlib's
        // output buffer, as nothing later on this connection would send them.
        XSync(display_, False);
    }
    ~SilentOwner() {
        // Closing the connection destroys the window, and the server then drops the selection it
        // owned.
        if (display_) XCloseDisplay(display_);
    }
    // Tells whether the connection was opened; it does not ask the server who holds the selection.
    bool owns() const { return display_ != nullptr; }

private:
    Display* display_ = nullptr;
    Window window_ = 0;
};

TEST_F(InsertionX11Test, AClipboardOwnerThatNeverAnswersFailsThePasteWithinItsLimit) {
    auto field = start_field();
    ASSERT_TRUE(field);
    auto window = front_window_of_class("OrviField");
    ASSERT_TRUE(window);
    // Taken once the field is in front, so the clipboard turns silent just before the insertion
    // that is being timed.
    SilentOwner silent(xvfb.display);
    ASSERT_TRUE(silent.owns());
    const auto started = std::chrono::steady_clock::now();
    const InsertOutcome outcome = insert(*window, "never pasted", InsertMethod::Auto);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(outcome.result, InsertResult::Failed);
    EXPECT_EQ(outcome.reason, InsertionStatus::OperationFailed);
    // The old content is read before anything is pasted, and that is the step that fails here. The
    // text after the colon is the cause and is left open by the check.
    EXPECT_NE(outcome.message.value_or("").find("The previous clipboard could not be preserved: "), std::string::npos)
        << outcome.message.value_or("");
    // The limit is generous; it separates a bounded wait from a hang and does not measure speed.
    EXPECT_LT(took, 8s);
    EXPECT_EQ(field_text(*field), "");
}

TEST_F(InsertionX11Test, LargeContentTravelsIncrementallyBothWays) {
    // The pattern takes 57 bytes for its 47 characters, so this comes to 727660 bytes, well above
    // the 524288 required below. Content of this size has to be sent in pieces by X11's
    // incremental transfer.
    const std::string big = sample_text(600000);
    ASSERT_GT(big.size(), 1u << 19);
    ASSERT_TRUE(service->desktop().clipboard.write(platform::text_clipboard_formats(big, std::nullopt)));
    // First direction: our side is the owner and xclip collects the pieces.
    EXPECT_EQ(xclip_out("UTF8_STRING"), big);
    testing::TempDir dir;
    {
        std::ofstream(dir.path() / "big.bin", std::ios::binary) << big;
    }
    // Noted before xclip runs, so that the wait below can tell xclip's ownership from our own.
    // Reading too early would return the text written above.
    const std::uint32_t ours = service->desktop().clipboard.sequence_number();
    ASSERT_EQ(testing::run_tool("DISPLAY=" + xvfb.display + " xclip -selection clipboard -t image/x-test -i " +
                                (dir.path() / "big.bin").string() + " >/dev/null 2>&1")
                  .exit_code,
              0);
    // xclip takes the selection in the child it leaves behind, after the command returns.
    ASSERT_TRUE(eventually([&] { return service->desktop().clipboard.sequence_number() != ours; }, 5s));
    // Second direction: xclip is the owner and the service puts the pieces together under the
    // default limits, which must leave room for this size.
    auto read = service->desktop().clipboard.read_all(platform::ClipboardReadLimits{});
    ASSERT_TRUE(read) << read.error();
    // One format, the one xclip was given. Targets that merely describe the selection, such as
    // TARGETS, do not count as content.
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ((*read)[0].name, "image/x-test");
    EXPECT_EQ((*read)[0].data, big);
}

TEST_F(InsertionX11Test, TheSequenceNumberMovesWithEveryNewOwnerAndIsNeverZero) {
    auto& clipboard = service->desktop().clipboard;
    const std::uint32_t first = clipboard.sequence_number();
    EXPECT_NE(first, 0u);
    ASSERT_EQ(testing::run_tool("printf x | DISPLAY=" + xvfb.display + " xclip -selection clipboard -i >/dev/null 2>&1").exit_code, 0);
    EXPECT_TRUE(eventually([&] { return clipboard.sequence_number() != first; }, 5s));
    const std::uint32_t second = clipboard.sequence_number();
    auto written = clipboard.write(platform::text_clipboard_formats("ours", std::nullopt));
    ASSERT_TRUE(written);
    EXPECT_NE(*written, second);
    // `write` returns the number that belongs to its own change. Reading it again gives the same
    // value, so a caller can later compare the two to see whether someone else has taken the
    // clipboard.
    EXPECT_EQ(clipboard.sequence_number(), *written);
}

// A selection the user makes must not count as a clipboard change, or no clipboard restore
// would follow it.
TEST_F(InsertionX11Test, ClipboardAndPrimaryKeepTheirOwnContentAndSequenceNumbers) {
    auto& clipboard = service->desktop().clipboard;
    platform::Clipboard* primary = clipboard.primary_selection();
    ASSERT_NE(primary, nullptr);
    ASSERT_TRUE(clipboard.write(platform::text_clipboard_formats("on the clipboard", std::nullopt)));
    const std::uint32_t clipboard_number = clipboard.sequence_number();
    const std::uint32_t primary_number = primary->sequence_number();
    EXPECT_NE(primary_number, 0u);
    ASSERT_EQ(testing::run_tool("printf selected | DISPLAY=" + xvfb.display + " xclip -selection primary -i >/dev/null 2>&1").exit_code, 0);
    // The change of PRIMARY is awaited first. Without that, the clipboard's number could look
    // unchanged simply because the selection had not been made yet.
    EXPECT_TRUE(eventually([&] { return primary->sequence_number() != primary_number; }, 5s));
    EXPECT_EQ(clipboard.sequence_number(), clipboard_number);
    EXPECT_EQ(primary->read_text(), "selected");
    EXPECT_EQ(clipboard.read_text(), "on the clipboard");
    ASSERT_TRUE(primary->write(platform::text_clipboard_formats("ours", std::nullopt)));
    EXPECT_EQ(xclip_out("UTF8_STRING", "primary"), "ours");
    EXPECT_EQ(xclip_out("UTF8_STRING"), "on the clipboard");
    // Writing to PRIMARY ourselves must leave the clipboard's number alone too, just as the
    // selection made by xclip did.
    EXPECT_EQ(clipboard.sequence_number(), clipboard_number);
}

}  // namespace
}  // namespace orvi::insertion
