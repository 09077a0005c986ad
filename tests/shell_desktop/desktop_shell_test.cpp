// The desktop shell on a real X server with a window manager: pages over the page protocol
// calling commands through the message handler, the label taken from the web view, the grants
// table, events, the asset scope, the window chrome and the status window's placement.
#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <future>
#include <map>

// Xlib's macros (from the fixture of an earlier test of the same unity batch) would replace
// names of the core's own types.
#pragma push_macro("None")
#pragma push_macro("Status")
#pragma push_macro("Bool")
#undef None
#undef Status
#undef Bool
#include "diagnostics/detail/diagnostics_log.hpp"
#include "platform/detail/platform.hpp"
#pragma pop_macro("Bool")
#pragma pop_macro("Status")
#pragma pop_macro("None")

#include "desktop_fixture.hpp"

#include <cstdio>

#include "shell/detail/channel_shares.hpp"
#include "shell/detail/page_frame.hpp"
#include "support/logged_records.hpp"
#include "support/loopback_server.hpp"
#include "support/shell_grant_cases.hpp"

// Xlib's Status macro, undone by the fixture, for the shape extension's declarations.
#define Status int
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#undef Status

namespace orvi::shell::test {
namespace {

using Desktop = DesktopFixture;

TEST_F(Desktop, APageOverThePageProtocolCallsACommandAndGetsItsAnswer) {
    const json hello = open_window("chat-1");
    EXPECT_EQ(hello["label"], "chat-1");
    // The policy travels with the page: inline script is blocked, inline style applies.
    EXPECT_EQ(hello["inlineRan"], false);
    EXPECT_EQ(hello["inlineStyle"], "rgb(1, 2, 3)");

    const json reply = probe("chat-1", "echo", {{"value", 42}});
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["value"], (json{{"value", 42}}));
    const json unknown = probe("chat-1", "no_such_command");
    EXPECT_EQ(unknown["ok"], false);
    EXPECT_EQ(unknown["value"], "command no_such_command not found");
    screenshot(DesktopEnvironment::get().display(), "desktop-probe-window");
}

// A call nested 100,000 deep, or with 300,000 members, is refused with an answer to it; the window
// and the program go on.
TEST_F(Desktop, ACallOverTheChannelsLimitsIsRefusedAndThePageGoesOn) {
    open_window("pill");
    const json deep = hostile_probe("pill", 100'000, 0);
    EXPECT_EQ(deep["ok"], false);
    EXPECT_EQ(deep["value"], "frame refused: the frame is nested deeper than 64 levels");
    const json wide = hostile_probe("pill", 0, 300'000);
    EXPECT_EQ(wide["ok"], false);
    EXPECT_EQ(wide["value"], "frame refused: an object has more than 10000 members");
    // Longer than a frame may be: answered as the headless channel's limit is not.
    const json large = hostile_probe("pill", 0, 0, OrderedJson{{"bytes", 4 * 1024 * 1024 + 1}});
    EXPECT_EQ(large["ok"], false);
    EXPECT_EQ(large["value"], "frame refused: the frame is larger than 4194304 bytes");
    EXPECT_EQ(probe("pill", "echo", {{"value", 1}})["value"], (json{{"value", 1}}));
}

// The pill's costliest frame within the limits is read off the main loop: the application
// window's call is answered while it is still being read.
TEST_F(Desktop, APagesCostlyFrameHoldsNoOtherWindowsCall) {
    open_window("main");
    open_window("pill");
    const std::string costly = start_hostile("pill", 0, 10'000, OrderedJson{{"copies", 40}, {"cmd", "no_such_command"}});
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(probe("main", "echo", {{"value", 1}})["value"], (json{{"value", 1}}));
    std::printf(
        "[ frame ] the application window's call was answered after %lld ms\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()));
    auto match = [&](const json& x) { return x["kind"] == "probe" && x["tag"] == costly; };
    EXPECT_FALSE(reports.take(match, 0ms)) << "the application window waited for the pill's frame";
    auto answer = reports.take(match);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["value"], "command no_such_command not found");
}

// A burst of the pill's costliest frames: past its share of frames waiting to be read they are
// refused unread, each call with its answer, while the application window's call is answered.
TEST_F(Desktop, ABurstOfCostlyFramesIsRefusedPastThePagesShare) {
    open_window("main");
    open_window("pill");
    constexpr int kFrames = 24;
    const std::string tag = "pill#burst";
    shell->emit(
        EventTarget::one("pill"), "burst",
        OrderedJson{{"tag", tag}, {"count", kFrames}, {"members", 10'000}, {"copies", 40}, {"cmd", "no_such_command"}});
    EXPECT_EQ(probe("main", "echo", {{"value", 1}})["value"], (json{{"value", 1}}));
    int refused = 0;
    int read = 0;
    for (int n = 0; n < kFrames; ++n) {
        auto answer = reports.take([&](const json& x) { return x["kind"] == "burst" && x["tag"] == tag; });
        ASSERT_TRUE(answer) << "the burst's frames were not all answered, " << n << " were";
        EXPECT_EQ((*answer)["ok"], false);
        if ((*answer)["value"] == "frame refused: " + std::string(kFramesWaitingReason)) ++refused;
        else if ((*answer)["value"] == "command no_such_command not found") ++read;
        else ADD_FAILURE() << (*answer).dump();
    }
    std::printf("[ burst ] %d of %d frames read, %d refused unread\n", read, kFrames, refused);
    // Four such frames fill the share; the first is always read.
    EXPECT_GE(read, 1);
    EXPECT_GE(refused, 1);
    EXPECT_EQ(probe("pill", "echo", {{"value", 2}})["value"], (json{{"value", 2}}));
}

// The pill's emits wait at the application window while the page's process is held (its pages run
// nothing): two of the largest fill the pill's share there, and an emit to every window past it is
// refused and reaches no window at all.
TEST_F(Desktop, AnEmitOverTheSendersShareReachesNoWindow) {
    using orvi::http::testing::Gate;
    using orvi::http::testing::LoopbackServer;
    using orvi::http::testing::ServerConnection;
    for (const char* label : {"main", "chat-1", "pill"}) open_window(label);
    Gate held;
    Gate release;
    LoopbackServer hold([&](ServerConnection& c) {
        if (!c.read_request()) return;
        held.open();
        release.wait(kPageLimit);
        c.send(
            "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    const std::string tag = "pill#emits";
    shell->emit(EventTarget::one("pill"), "emits",
                OrderedJson{{"tag", tag},
                            {"bytes", kMaxMessageBytes - 200},
                            {"targets", {"main", "main", ""}},
                            {"hold", "http://localhost:" + std::to_string(hold.port()) + "/hold"}});
    // Every emit has been acted on once the page's mark is; the pages run nothing meanwhile.
    ASSERT_TRUE(reports.take([&](const json& x) { return x["kind"] == "mark" && x["tag"] == tag; }));
    ASSERT_TRUE(held.wait(kPageLimit)) << "the page's process was not held";
    release.open();
    std::map<int, json> answers;
    for (int n = 0; n < 3; ++n) {
        auto answer = reports.take([&](const json& x) { return x["kind"] == "emitted" && x["tag"] == tag; });
        ASSERT_TRUE(answer) << "emit answers: " << n;
        answers[(*answer)["n"].get<int>()] = *answer;
    }
    EXPECT_EQ(answers[0]["ok"], true);
    EXPECT_EQ(answers[1]["ok"], true);
    EXPECT_EQ(answers[2]["ok"], false);
    EXPECT_EQ(answers[2]["value"], emit_refused_text("main"));
    // The application window got the two it took; nobody got the refused one.
    for (int n = 0; n < 2; ++n) {
        auto got = reports.take([](const json& r) { return r["event"] == "from-page" && r["window"] == "main"; });
        ASSERT_TRUE(got) << n;
        EXPECT_EQ((*got)["payload"], (json{{"length", kMaxMessageBytes - 200}}));
    }
    for (const char* label : {"main", "chat-1", "pill"}) {
        // A page's reports come in order: its event would have come before this answer.
        EXPECT_EQ(probe(label, "echo", {{"value", label}})["ok"], true);
        EXPECT_FALSE(reports.take([&](const json& r) { return r["event"] == "from-page" && r["window"] == label; }, 0ms))
            << label << " got the refused emit";
    }
    // Once run, the share is free again.
    shell->emit(EventTarget::one("pill"), "emit", OrderedJson{{"payload", 1}, {"target", "main"}, {"tag", "emit#again"}});
    auto again = reports.take([](const json& r) { return r["kind"] == "probe" && r["tag"] == "emit#again"; });
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["ok"], true);
}

TEST_F(Desktop, APageCannotClaimAnotherWindowsLabel) {
    open_window("chat-1");
    open_window("pill");
    // Whatever the page writes into the message, the label is the web view's.
    const json claims{{"label", "main"}, {"window_label", "main"}, {"windowLabel", "main"}, {"sender", "main"}};
    EXPECT_EQ(probe("pill", "echo", {{"label", "main"}}, claims)["ok"], true);
    EXPECT_EQ(probe("chat-1", "echo", json::object(), claims)["ok"], true);
    // A shell command granted only to application windows stays refused to the pill.
    const json refused = probe("pill", "plugin:window|minimize", {{"label", "chat-1"}}, claims);
    EXPECT_EQ(refused["value"], acl_refusal_text("plugin:window|minimize"));
    EXPECT_FALSE(shell->window("chat-1")->minimized);
    std::lock_guard<std::mutex> lk(seen_mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"pill", "chat-1"}));
}

TEST_F(Desktop, TheGrantsTableRefusesWhatTheHeadlessShellRefuses) {
    for (const char* label : {"main", "chat-1", "pill", "settings-probe"}) open_window(label);
    for (const auto& c : grant_cases()) {
        const json reply = probe(c.label, c.command);
        const bool refused = reply["ok"] == false && reply["value"] == acl_refusal_text(c.command);
        EXPECT_EQ(refused, !c.granted) << c.command << " from " << c.label << ": " << reply.dump();
    }
}

TEST_F(Desktop, EventsReachTheTargetedWindowsWithTheirSender) {
    for (const char* label : {"main", "chat-1", "pill"}) open_window(label);
    shell->emit(EventTarget::app_windows(), "tick", OrderedJson{{"n", 1}});
    for (const char* label : {"main", "chat-1"}) {
        auto got = reports.take([&](const json& r) { return r["kind"] == "event" && r["window"] == label; });
        ASSERT_TRUE(got) << label;
        EXPECT_EQ((*got)["event"], "tick");
        EXPECT_EQ((*got)["payload"], (json{{"n", 1}}));
        EXPECT_EQ((*got)["sender"], nullptr);
    }
    // A page's own emit carries its window as the sender; the core's target rules hold.
    shell->emit(EventTarget::one("chat-1"), "emit", OrderedJson{{"payload", {{"hi", true}}}, {"target", "pill"}});
    auto from_page = reports.take([](const json& r) { return r["kind"] == "event" && r["event"] == "from-page"; });
    ASSERT_TRUE(from_page);
    EXPECT_EQ((*from_page)["window"], "pill");
    EXPECT_EQ((*from_page)["sender"], "chat-1");
    // An emit that asks for an answer gets one.
    const std::string tag = "emit#answered";
    shell->emit(EventTarget::one("chat-1"), "emit", OrderedJson{{"payload", 2}, {"target", "main"}, {"tag", tag}});
    auto answered = reports.take([&](const json& r) { return r["kind"] == "probe" && r["tag"] == tag; });
    ASSERT_TRUE(answered);
    EXPECT_EQ((*answered)["ok"], true);
    // The pill got nothing of the application windows' broadcast.
    EXPECT_FALSE(reports.take([](const json& r) { return r["event"] == "tick"; }, 300ms));
}

TEST_F(Desktop, TheAssetProtocolServesOnlyTheScope) {
    open_window("chat-1");
    struct Case {
        fs::path file;
        bool loads;
    };
    const std::vector<Case> cases{
        {audio() / "sub" / "dot.png", true},
        {dir.path() / "outside" / "dot.png", false},
        {audio() / "sub" / ".." / ".." / ".." / "outside" / "dot.png", false},
        {audio() / "missing.png", false},
    };
    for (const auto& c : cases) {
        std::string encoded;
        for (unsigned char ch : c.file.string()) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", ch);
            encoded += std::isalnum(ch) ? std::string(1, static_cast<char>(ch)) : std::string(buf);
        }
        const std::string tag = c.file.string();
        shell->emit(EventTarget::one("chat-1"), "img", OrderedJson{{"tag", tag}, {"src", "asset://localhost/" + encoded}});
        auto r = reports.take([&](const json& x) { return x["kind"] == "img" && x["tag"] == tag; });
        ASSERT_TRUE(r) << tag;
        EXPECT_EQ((*r)["ok"], c.loads) << tag;
    }
}

TEST_F(Desktop, TheChromeDragsMinimisesAndReadsTheMonitors) {
    WindowSpec spec;
    spec.label = "chat-1";
    spec.visible = true;
    spec.decorations = false;
    spec.width = 300;
    spec.height = 200;
    spec.center = false;
    open_window(spec);
    const std::string& display = DesktopEnvironment::get().display();
    ASSERT_TRUE(shell->set_window_position("chat-1", {40, 50}));
    ASSERT_TRUE(eventually([&] { return shell->window_frame("chat-1")->outer.x == 40; }));

    const json monitors = probe("chat-1", "plugin:window|available_monitors")["value"];
    ASSERT_EQ(monitors.size(), 1u) << monitors.dump();
    EXPECT_EQ(monitors[0]["size"], (json{{"width", 640.0}, {"height", 480.0}}));
    EXPECT_EQ(monitors[0]["position"], (json{{"x", 0.0}, {"y", 0.0}}));
    EXPECT_EQ(probe("chat-1", "plugin:window|monitor_from_point", {{"x", 900}, {"y", 10}})["value"], nullptr);
    EXPECT_EQ(probe("chat-1", "plugin:window|outer_position")["value"], (json{{"x", 40.0}, {"y", 50.0}}));
    ASSERT_EQ(orvi::test::xdotool(display, {"mousemove", "123", "77"}), 0);
    EXPECT_EQ(probe("chat-1", "plugin:window|cursor_position")["value"], (json{{"x", 123.0}, {"y", 77.0}}));

    // A press on the page hands the window to the window manager's move.
    shell->emit(EventTarget::one("chat-1"), "drag", OrderedJson::object());
    ASSERT_TRUE(reports.take([](const json& r) { return r["kind"] == "drag-armed"; }));
    ASSERT_EQ(orvi::test::xdotool(display, {"mousemove", "100", "100", "mousedown", "1"}), 0);
    auto held = reports.take([](const json& r) { return r["kind"] == "drag-reply"; });
    ASSERT_TRUE(held);
    EXPECT_EQ((*held)["ok"], true) << held->dump();
    std::this_thread::sleep_for(300ms);  // the window manager takes the move
    ASSERT_EQ(orvi::test::xdotool(display, {"mousemove", "200", "180", "sleep", "0.2", "mousemove", "250", "230",
                                            "sleep", "0.2", "mouseup", "1"}),
              0);
    EXPECT_TRUE(eventually([&] { return shell->window_frame("chat-1")->outer.x > 100; }))
        << "the window stayed at x " << shell->window_frame("chat-1")->outer.x;
    screenshot(display, "desktop-after-drag");

    EXPECT_EQ(probe("chat-1", "plugin:window|set_size", {{"value", {{"width", 500}, {"height", 300}}}})["ok"], true);
    EXPECT_TRUE(eventually([&] { return shell->window_frame("chat-1")->inner_width == 500; }));
    EXPECT_EQ(probe("chat-1", "plugin:window|start_resize_dragging", {{"value", "Up"}})["value"],
              "unknown resize direction `Up`");
    EXPECT_EQ(probe("chat-1", "plugin:window|minimize")["ok"], true);
    EXPECT_TRUE(eventually([&] { return shell->window("chat-1")->minimized; }));
}

// The page asks for the move after its press reached it: a quick click is over by then and
// must not leave the window following the pointer.
TEST_F(Desktop, AClickThatIsOverStartsNoWindowMove) {
    WindowSpec spec;
    spec.label = "chat-1";
    spec.visible = true;
    spec.decorations = false;
    spec.width = 300;
    spec.height = 200;
    spec.center = false;
    open_window(spec);
    const std::string& display = DesktopEnvironment::get().display();
    ASSERT_TRUE(shell->set_window_position("chat-1", {40, 50}));
    ASSERT_TRUE(eventually([&] { return shell->window_frame("chat-1")->outer.x == 40; }));
    shell->emit(EventTarget::one("chat-1"), "drag", OrderedJson::object());
    ASSERT_TRUE(reports.take([](const json& r) { return r["kind"] == "drag-armed"; }));

    // The press and its release reach the server together, so the page's call comes after the
    // button is up however slowly it reacts (xdotool's click leaves the button down for a while,
    // and a loaded machine may run the page's call meanwhile, a press that is still held).
    ASSERT_EQ(orvi::test::xdotool(display, {"mousemove", "100", "100"}), 0);
    {
        Display* d = XOpenDisplay(display.c_str());
        ASSERT_NE(d, nullptr);
        XTestFakeButtonEvent(d, 1, True, CurrentTime);
        XTestFakeButtonEvent(d, 1, False, CurrentTime);
        XSync(d, False);
        XCloseDisplay(d);
    }
    auto reply = reports.take([](const json& r) { return r["kind"] == "drag-reply"; });
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ok"], false) << reply->dump();
    // Nobody holds the pointer, and moving it leaves the window where it was.
    ASSERT_EQ(orvi::test::xdotool(display, {"mousemove", "200", "180", "sleep", "0.2", "mousemove", "250", "230"}), 0);
    Display* d = XOpenDisplay(display.c_str());
    ASSERT_NE(d, nullptr);
    const int grab = XGrabPointer(d, DefaultRootWindow(d), False, ButtonPressMask, GrabModeAsync, GrabModeAsync, 0, 0,
                                  CurrentTime);
    XUngrabPointer(d, CurrentTime);
    XCloseDisplay(d);
    EXPECT_EQ(grab, GrabSuccess) << "the window manager still holds the pointer for a move";
    EXPECT_FALSE(eventually([&] { return shell->window_frame("chat-1")->outer.x != 40; }, 1s))
        << "the window followed the pointer to x " << shell->window_frame("chat-1")->outer.x;
    // A press from the shell itself, not from the page, is refused the same way.
    EXPECT_FALSE(shell->begin_move_drag("chat-1"));
    EXPECT_FALSE(shell->begin_resize_drag("chat-1", "East"));
    // A click beside the window ends a move the window manager may have begun.
    ASSERT_EQ(orvi::test::xdotool(display, {"mousemove", "600", "450", "click", "1"}), 0);
}

TEST_F(Desktop, TheStatusWindowFloatsWithoutFocusWhereItIsPlaced) {
    open_window("chat-1");
    WindowSpec pill;
    pill.label = "pill";
    pill.visible = true;
    pill.decorations = false;
    pill.always_on_top = true;
    pill.focusable = false;
    pill.focus = false;
    pill.resizable = false;
    pill.skip_taskbar = true;
    pill.transparent = true;
    pill.width = 340;
    pill.height = 52;
    pill.center = false;
    open_window(pill);
    ASSERT_TRUE(shell->set_window_position("pill", {150, 8}));
    const std::string& display = DesktopEnvironment::get().display();
    const unsigned long id = shell->native_id("pill");
    ASSERT_NE(id, 0u);
    XWindowFacts facts;
    EXPECT_TRUE(eventually([&] {
        facts = x_facts(display, id);
        return facts.x == 150 && facts.y == 8;
    })) << facts.x << "," << facts.y;
    EXPECT_TRUE(facts.above);
    EXPECT_TRUE(facts.skip_taskbar);
    EXPECT_FALSE(facts.accepts_input);
    EXPECT_FALSE(facts.decorated);
    EXPECT_EQ(facts.width, 340);
    EXPECT_EQ(facts.height, 52);
    // Showing it takes no focus from the window the user works in.
    ASSERT_TRUE(shell->focus_window("chat-1"));
    ASSERT_TRUE(eventually([&] { return shell->window("chat-1")->focused; }));
    ASSERT_TRUE(shell->hide_window("pill"));
    ASSERT_TRUE(shell->show_window("pill"));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(shell->window("chat-1")->focused);
    EXPECT_FALSE(shell->window("pill")->focused);
    ASSERT_TRUE(shell->set_window_size("pill", 340, 94));
    EXPECT_TRUE(eventually([&] { return x_facts(display, id).height == 94; }));
    // Bottom-anchored growth: moved up and made taller in one step, the bottom edge kept.
    ASSERT_TRUE(shell->set_window_outer_rect("pill", PhysicalRect{150, 300, 340, 120}));
    EXPECT_TRUE(eventually([&] {
        facts = x_facts(display, id);
        return facts.y == 300 && facts.height == 120;
    })) << facts.y << " " << facts.height;
    EXPECT_FALSE(shell->window("pill")->focused);
    screenshot(display, "desktop-pill-placed");
}

TEST_F(Desktop, CloseRequestsGoThroughTheWindowEventHandler) {
    std::atomic<bool> keep{true};
    std::mutex events_mutex;
    std::vector<std::string> events;
    shell->set_window_event_handler([&](const std::string& label, WindowEvent& e) {
        if (e.kind == WindowEvent::Kind::CloseRequested) {
            e.prevent_close = keep.load();
            std::lock_guard<std::mutex> lk(events_mutex);
            events.push_back("close " + label);
        } else if (e.kind == WindowEvent::Kind::Destroyed) {
            std::lock_guard<std::mutex> lk(events_mutex);
            events.push_back("destroyed " + label);
        }
    });
    open_window("chat-1");
    EXPECT_EQ(probe("chat-1", "plugin:window|close")["ok"], true);
    EXPECT_TRUE(shell->window("chat-1"));
    keep = false;
    // The window manager's close button (WM_DELETE_WINDOW) takes the same way.
    ASSERT_TRUE(wm_close(DesktopEnvironment::get().display(), shell->native_id("chat-1")));
    EXPECT_TRUE(eventually([&] { return !shell->window("chat-1"); }));
    EXPECT_FALSE(shell->destroy_window("chat-1"));
    std::lock_guard<std::mutex> lk(events_mutex);
    EXPECT_EQ(events, (std::vector<std::string>{"close chat-1", "close chat-1", "destroyed chat-1"}));
}

// Files dropped on a page reach the core as the window's drop; a malformed frame is dropped.
// The bounding shape of an X window as rectangles; none when it has no shape of its own.
std::vector<XRectangle> bounding_shape(const std::string& display, unsigned long id) {
    std::vector<XRectangle> out;
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return out;
    Bool shaped = False, clip_shaped = False;
    int bx = 0, by = 0, cx = 0, cy = 0;
    unsigned bw = 0, bh = 0, cw = 0, ch = 0;
    if (XShapeQueryExtents(d, id, &shaped, &bx, &by, &bw, &bh, &clip_shaped, &cx, &cy, &cw, &ch) && shaped) {
        int count = 0, order = 0;
        if (XRectangle* rects = XShapeGetRectangles(d, id, ShapeBounding, &count, &order)) {
            out.assign(rects, rects + count);
            XFree(rects);
        }
    }
    XCloseDisplay(d);
    return out;
}

// The program's icon from the web root's icon folder: every window carries it.
TEST_F(Desktop, WindowsCarryTheProgramsIcon) {
    EXPECT_EQ(shell->icon_theme_path(), fs::canonical(web()) / "icons");
    open_window("chat-1");
    const std::string& display = DesktopEnvironment::get().display();
    Display* d = XOpenDisplay(display.c_str());
    ASSERT_NE(d, nullptr);
    Atom type = 0;
    int bits = 0;
    unsigned long count = 0, after = 0;
    unsigned char* raw = nullptr;
    const int read = XGetWindowProperty(d, shell->native_id("chat-1"), XInternAtom(d, "_NET_WM_ICON", False), 0, 1 << 16,
                                        False, XA_CARDINAL, &type, &bits, &count, &after, &raw);
    ASSERT_EQ(read, Success);
    ASSERT_NE(raw, nullptr) << "no _NET_WM_ICON";
    const auto* values = reinterpret_cast<const unsigned long*>(raw);
    ASSERT_GE(count, 2u);
    const unsigned long width = values[0], height = values[1];
    ASSERT_GE(count, 2 + width * height);
    // The middle pixel of the first image is the icon's blue.
    const unsigned long middle = values[2 + (height / 2) * width + width / 2];
    EXPECT_EQ(middle & 0xffffffUL, 0x1a73e8UL) << std::hex << middle;
    XFree(raw);
    XCloseDisplay(d);
}

// No compositing manager runs here: a transparent window takes the shape of its page's marked
// element instead of showing an opaque box around it.
TEST_F(Desktop, WithoutCompositingATransparentWindowTakesItsPagesShape) {
    WindowSpec spec;
    spec.label = "pill";
    spec.url = "shape.html";
    spec.visible = true;
    spec.decorations = false;
    spec.resizable = false;
    spec.transparent = true;
    spec.width = 340;
    spec.height = 94;
    open_window(spec);
    const std::string& display = DesktopEnvironment::get().display();
    const unsigned long id = shell->native_id("pill");
    std::vector<XRectangle> shape;
    ASSERT_TRUE(eventually([&] {
        shape = bounding_shape(display, id);
        return !shape.empty();
    })) << "the window has no shape";
    int left = 1 << 20, top = 1 << 20, right = 0, bottom = 0;
    bool corner_cut = true;
    for (const XRectangle& r : shape) {
        left = std::min<int>(left, r.x);
        top = std::min<int>(top, r.y);
        right = std::max<int>(right, r.x + r.width);
        bottom = std::max<int>(bottom, r.y + r.height);
        if (r.x <= 4 && r.y <= 9) corner_cut = false;  // the bar's top left corner is rounded off
    }
    EXPECT_EQ(left, 4);
    EXPECT_EQ(top, 9);
    EXPECT_EQ(right, 304);
    EXPECT_EQ(bottom, 45);
    EXPECT_TRUE(corner_cut);
    screenshot(display, "desktop-shaped-window");
}

// The depth of an X window's visual: 32 where it has an alpha channel.
int window_depth(const std::string& display, unsigned long id) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return 0;
    XWindowAttributes attrs{};
    const int depth = XGetWindowAttributes(d, id, &attrs) ? attrs.depth : 0;
    XCloseDisplay(d);
    return depth;
}

// The status window's kind of page (a white rounded bar in a larger transparent window) must
// show its bar on a desktop without a compositor or GPU (where WebKit's own compositing drew
// nothing but the window's grey), and still with a compositor.
TEST_F(Desktop, AShapedTransparentWindowDrawsItsPageWithAndWithoutACompositor) {
    const std::string& display = DesktopEnvironment::get().display();
    auto show = [&](const std::string& label) {
        WindowSpec spec;
        spec.label = label;
        spec.url = "shape.html";
        spec.visible = true;
        spec.decorations = false;
        spec.resizable = false;
        spec.transparent = true;
        spec.focusable = false;
        spec.focus = false;
        spec.width = 340;
        spec.height = 94;
        spec.center = false;
        open_window(spec);
        EXPECT_TRUE(shell->set_window_position(label, {100, 100}));
        return shell->native_id(label);
    };
    // The bar is 300 × 36 at (4, 9) of the window; its margins show the screen behind, as the
    // screen shows beside the window.
    auto drawn = [&] {
        return eventually([&] { return screen_pixel(display, 100 + 154, 100 + 27) == 0xffffffUL; }, 30s);
    };
    auto margins_clear = [&] {
        return eventually([&] {
            const unsigned long behind = screen_pixel(display, 95, 95);
            return screen_pixel(display, 100 + 1, 100 + 1) == behind && screen_pixel(display, 100 + 320, 100 + 80) == behind;
        });
    };

    show("pill");
    EXPECT_TRUE(drawn()) << "the bar shows 0x" << std::hex << screen_pixel(display, 254, 127);
    EXPECT_TRUE(margins_clear());
    screenshot(display, "desktop-shaped-window-drawn-flat");
    ASSERT_TRUE(shell->destroy_window("pill"));

    orvi::test::Child compositor({"setpriv", "--pdeathsig", "TERM", "xcompmgr"}, display);
    ASSERT_TRUE(compositor.started());
    // GTK learns of the compositor from the X server: a window made after that gets an alpha channel.
    int round = 0;
    std::string label;
    ASSERT_TRUE(eventually(
        [&] {
            if (!label.empty()) {
                EXPECT_TRUE(shell->destroy_window(label));
            }
            label = "pill-" + std::to_string(++round);
            return window_depth(display, show(label)) == 32;
        },
        20s))
        << "no window with an alpha channel under the compositor";
    EXPECT_TRUE(drawn()) << "the bar shows 0x" << std::hex << screen_pixel(display, 254, 127);
    EXPECT_TRUE(margins_clear());
    screenshot(display, "desktop-shaped-window-drawn-composited");
    ASSERT_TRUE(shell->destroy_window(label));
}

std::vector<json> logged_lines() { return orvi::testing::logged_records(); }

// Kills this program's web processes as a crash would; answers how many there were.
int kill_web_processes() {
    int killed = 0;
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    const std::string self = std::to_string(::getpid());
    while (dirent* entry = readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string name = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        std::string state, parent;
        rest >> state >> parent;
        if (parent == self && name.starts_with("WebKitWebProces") && ::kill(std::stoi(pid), SIGKILL) == 0) ++killed;
    }
    closedir(proc);
    return killed;
}

// A web process that dies takes the user nowhere: the window's page comes back at its route,
// and the log tells which window it was and why. A page in a window the user has seen is told
// so (it must not reveal its window again); in a window never shown it starts as it did.
TEST_F(Desktop, AWindowWhoseWebProcessDiesComesBackWhereItWas) {
    logged_lines();  // the log is installed before the shell logs
    open_window("chat-1");
    WindowSpec unseen;
    unseen.label = "main";
    unseen.visible = false;
    open_window(unseen);
    shell->emit(EventTarget::one("chat-1"), "route", OrderedJson{{"hash", "#view=settings&page=Advanced"}});
    auto routed = reports.take([](const json& r) { return r["kind"] == "routed"; });
    ASSERT_TRUE(routed);
    EXPECT_EQ((*routed)["hash"], "#view=settings&page=Advanced");

    for (int round = 0; round < 2; ++round) {
        ASSERT_GE(kill_web_processes(), 1);
        std::map<std::string, json> back;
        for (int i = 0; i < 2; ++i) {
            auto hello =
                reports.take([&](const json& r) { return r["kind"] == "hello" && !back.contains(r["window"]); });
            if (hello) back[(*hello)["window"]] = *hello;
        }
        ASSERT_TRUE(back.contains("chat-1") && back.contains("main")) << "a page did not come back in round " << round;
        EXPECT_EQ(back["chat-1"]["hash"], "#view=settings&page=Advanced");
        EXPECT_EQ(back["chat-1"]["search"], "?restored=1") << "round " << round;
        EXPECT_EQ(back["main"]["search"], "") << "round " << round;
        EXPECT_EQ(probe("chat-1", "echo", {{"value", 1}})["ok"], true);
        EXPECT_FALSE(shell->window("main")->visible);
    }

    bool logged = false;
    for (const json& line : logged_lines()) {
        if (!line.is_object() || line.value("category", "") != "window") continue;
        const std::string message = line.value("message", "");
        if (message.find("web process of the window crashed") == std::string::npos) continue;
        if (line.dump().find("\"chat-1\"") == std::string::npos) continue;
        logged = true;
        EXPECT_NE(message.find("index.html"), std::string::npos) << message;
        EXPECT_NE(message.find("#view=settings&page=Advanced"), std::string::npos) << message;
    }
    EXPECT_TRUE(logged) << "no log line names the window and the reason";
}

// The web engine's data on a small disk of its own (a tmpfs at the shell's data folder), which
// the test fills and empties.
class DesktopFullDisk : public Desktop {
protected:
    void SetUp() override {
        app_id = "de.orvi.typing.disk";
        room_poll = 200ms;
        if (!DesktopEnvironment::get().ok()) GTEST_SKIP() << "no Xvfb with openbox on this machine";
        disk = DesktopEnvironment::get().home() / "data" / app_id;
        fs::create_directories(disk);
        if (::mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m") != 0) {
            GTEST_SKIP() << "a tmpfs cannot be mounted here (" << std::strerror(errno)
                         << "): the full-disk case needs root or a mount namespace";
        }
        mounted = true;
        Desktop::SetUp();
    }
    void TearDown() override {
        Desktop::TearDown();
        if (mounted) ::umount2(disk.c_str(), MNT_DETACH);
    }
    // Takes the disk's last free byte.
    void fill() {
        std::ofstream out(disk / "filler", std::ios::binary);
        const std::string block(64 * 1024, 'x');
        while (out.write(block.data(), block.size())) {}
        out.close();
        std::ofstream tail(disk / "filler-tail", std::ios::binary);
        while (tail.put('x') && tail.flush()) {}
    }
    void empty() {
        fs::remove(disk / "filler");
        fs::remove(disk / "filler-tail");
    }
    fs::path disk;
    bool mounted = false;
};

// A web process that ends on a full disk would end again at the next load: the page is not
// loaded into it, and it does not use up the window's rounds (a window left blank for the
// session); once the disk has room again the page comes back by itself where it was.
TEST_F(DesktopFullDisk, AWindowWhoseWebProcessDiesOnAFullDiskComesBackOnceThereIsRoom) {
    logged_lines();
    open_window("chat-1");
    shell->emit(EventTarget::one("chat-1"), "route", OrderedJson{{"hash", "#view=history"}});
    ASSERT_TRUE(reports.take([](const json& r) { return r["kind"] == "routed"; }));
    fill();
    for (int round = 0; round < 3; ++round) {
        if (kill_web_processes() == 0) break;
        auto hello = reports.take([](const json& r) { return r["kind"] == "hello"; }, 3s);
        EXPECT_FALSE(hello) << "the page was loaded again while the disk was full (round " << round << ")";
    }
    EXPECT_FALSE(shell->page_ready("chat-1"));
    empty();
    auto back = reports.take([](const json& r) { return r["kind"] == "hello" && r["window"] == "chat-1"; }, 20s);
    ASSERT_TRUE(back) << "the page did not come back once there was room";
    EXPECT_EQ((*back)["hash"], "#view=history");
    EXPECT_EQ(probe("chat-1", "echo", {{"value", 3}})["ok"], true);

    bool waited = false;
    for (const json& line : logged_lines()) {
        if (!line.is_object() || line.value("category", "") != "window") continue;
        if (line.value("message", "").find("crashed on a full disk; its page is loaded again once there is room") !=
            std::string::npos)
            waited = true;
    }
    EXPECT_TRUE(waited) << "no log line says that the page waits for room";
}

// A page whose first document never opens its channel; once it has loaded, the file holds
// the probe page.
class DesktopSlowPage : public Desktop {
protected:
    void SetUp() override {
        page_open_limit = 2s;
        Desktop::SetUp();
        write_text(web() / "late.html", "<!doctype html><html><head><meta charset=utf-8></head><body></body></html>");
    }
};

TEST_F(DesktopSlowPage, APageThatDoesNotOpenItsChannelIsLoadedAgain) {
    logged_lines();
    WindowSpec spec;
    spec.label = "main";
    spec.url = "late.html";
    spec.visible = false;
    int loads = 0;
    spec.on_page_load = [this, &loads] {
        if (++loads == 1) {
            write_text(web() / "late.html",
                       "<!doctype html><html><head><meta charset=utf-8><script src=\"probe.js\"></script></head>"
                       "<body></body></html>");
        }
    };
    ASSERT_TRUE(shell->create_window(spec));
    auto hello = reports.take([](const json& r) { return r["kind"] == "hello" && r["window"] == "main"; });
    ASSERT_TRUE(hello) << "the page was not loaded again (loads " << loads << ")";
    EXPECT_EQ(probe("main", "echo", {{"value", 2}})["ok"], true);

    bool logged = false;
    for (const json& line : logged_lines()) {
        if (!line.is_object() || line.value("category", "") != "window") continue;
        const std::string message = line.value("message", "");
        if (message.find("did not open its channel within 2 s; it is loaded again") != std::string::npos) logged = true;
    }
    EXPECT_TRUE(logged) << "no log line says why the page was loaded again";
    EXPECT_TRUE(shell->destroy_window("main"));
}

TEST_F(Desktop, APagesFileDropBecomesTheWindowsDrop) {
    std::mutex drops_mutex;
    std::vector<std::pair<std::string, std::vector<std::string>>> drops;
    shell->set_window_event_handler([&](const std::string& label, WindowEvent& e) {
        if (e.kind != WindowEvent::Kind::Drop) return;
        std::lock_guard<std::mutex> lk(drops_mutex);
        drops.emplace_back(label, e.paths);
    });
    open_window("chat-1");
    shell->emit(EventTarget::one("chat-1"), "drop", OrderedJson{{"frame", {{"type", "drop"}, {"paths", {1, "/tmp/x.wav"}}}}});
    shell->emit(EventTarget::one("chat-1"), "drop", OrderedJson{{"frame", {{"type", "drop"}, {"paths", "/tmp/x.wav"}}}});
    shell->emit(EventTarget::one("chat-1"), "drop",
                OrderedJson{{"frame", {{"type", "drop"}, {"paths", {"/home/ada/Notiz.m4a", "/tmp/b c.wav"}}}}});
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lk(drops_mutex);
        return !drops.empty();
    }));
    std::lock_guard<std::mutex> lk(drops_mutex);
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].first, "chat-1");
    EXPECT_EQ(drops[0].second, (std::vector<std::string>{"/home/ada/Notiz.m4a", "/tmp/b c.wav"}));
}

}  // namespace
}  // namespace orvi::shell::test
