// The keyboard hook on a real X server: xdotool presses keys as a user would, while a small X
// client holds the focus and writes down every key event that reaches it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_fixture.hpp"
#include "desktop/detail/integration.hpp"
#include "hotkey/detail/shortcuts.hpp"
#include "platform/detail/x11_global_shortcuts.hpp"
#include "platform/detail/x11_keyboard_hook.hpp"
#include "platform/detail/x11_keysyms.hpp"
#include "../hotkey/fakes.hpp"
#include "xvfb.hpp"

// Last: Xlib's macros (None, Status, True) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#undef Status

namespace orvi::platform {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::Xvfb;
using test::xdotool;

using test::AppFixture;

// A mapped window with the input focus; `seen` holds "press d", "release Super_L", ...
class FocusedClient {
public:
    explicit FocusedClient(const std::string& display_name) {
        display_ = XOpenDisplay(display_name.c_str());
        if (!display_) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 200, 0, 0, 0);
        XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        XMapWindow(display_, window_);
        for (XEvent event; XNextEvent(display_, &event) == 0 && event.type != MapNotify;) {
        }
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        XSync(display_, False);
        reader_ = std::thread([this] { read(); });
    }
    ~FocusedClient() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (display_) XCloseDisplay(display_);
    }
    bool ready() const { return display_ != nullptr; }

    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lk(mutex_);
        return seen_;
    }
    std::size_t count(const std::string& entry) {
        auto all = seen();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), entry));
    }
    // Everything pressed before `key` has reached the window (or never will) once `key` has.
    bool settle(const std::string& display, const std::string& key) {
        const std::size_t before = count("press " + key);
        if (xdotool(display, {"key", key}) != 0) return false;
        return AppFixture::eventually([&] { return count("press " + key) > before; });
    }

private:
    void read() {
        while (!stop_) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type != KeyPress && event.type != KeyRelease) continue;
                const char* name = XKeysymToString(XLookupKeysym(&event.xkey, 0));
                std::lock_guard<std::mutex> lk(mutex_);
                seen_.push_back(std::string(event.type == KeyPress ? "press " : "release ") + (name ? name : "?"));
            }
            std::this_thread::sleep_for(2ms);
        }
    }

    Display* display_ = nullptr;
    Window window_ = 0;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

class X11KeyboardHookTest : public test::XvfbServiceTest {
protected:
    void SetUp() override {
        XvfbServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        client = std::make_unique<FocusedClient>(xvfb.display);
        ASSERT_TRUE(client->ready());
        source = std::make_shared<X11KeyboardHook>(xvfb.display);
        hook = std::make_unique<hotkey::KeyboardHook>(*source);
        handler = std::make_shared<hotkey::ShortcutHandler>(hotkey::ShortcutBook::standalone(), recording,
                                                            [this] { ++shown; }, clock.monotonic(), clock);
        registrar = std::make_unique<hotkey::ShortcutRegistrar>(*service, *hook, handler);
    }
    void TearDown() override {
        if (handler) handler->join_workers();
    }
    void start(std::shared_ptr<hotkey::RecordingControl> escape_target = nullptr) {
        hook->start(source, std::move(escape_target));
        ASSERT_FALSE(hook->unavailable());
    }
    int press(const std::vector<std::string>& args) { return xdotool(xvfb.display, args); }
    // A capture callback that writes down the accelerators it gets.
    void start_capture() {
        ASSERT_TRUE(hook->install_shortcut_capture(std::make_shared<const std::function<void(const std::string&)>>(
            [this](const std::string& accelerator) {
                std::lock_guard<std::mutex> lk(captured_mutex_);
                captured_.push_back(accelerator);
            })));
    }
    std::vector<std::string> captured() {
        std::lock_guard<std::mutex> lk(captured_mutex_);
        return captured_;
    }

    std::unique_ptr<FocusedClient> client;
    std::shared_ptr<X11KeyboardHook> source;
    // Before the hook: its delivery thread may write here until the hook is gone.
    std::mutex captured_mutex_;
    std::vector<std::string> captured_;
    std::unique_ptr<hotkey::KeyboardHook> hook;
    std::shared_ptr<testing::FakeRecording> recording = std::make_shared<testing::FakeRecording>();
    ManualClock clock;
    std::atomic<int> shown{0};
    std::shared_ptr<hotkey::ShortcutHandler> handler;
    std::unique_ptr<hotkey::ShortcutRegistrar> registrar;
};

TEST_F(X11KeyboardHookTest, ASuperShortcutTogglesADictationAndItsKeyNeverReachesTheFocusedWindow) {
    start();
    auto warnings = registrar->register_shortcuts(std::nullopt, std::string("Super+Alt+D"), std::string("toggle"));
    ASSERT_TRUE(warnings);
    EXPECT_FALSE(warnings->any());

    ASSERT_EQ(press({"key", "super+alt+d"}), 0) << "xdotool is needed (scripts/setup.sh)";
    ASSERT_TRUE(AppFixture::eventually([&] { return recording->active == std::optional<std::string>("rec-1"); }));
    ASSERT_EQ(press({"key", "super+alt+d"}), 0);
    ASSERT_TRUE(AppFixture::eventually([&] { return !recording->active; }));
    // Another modifier set is not the binding: the key goes to the window.
    ASSERT_EQ(press({"key", "super+alt+shift+d"}), 0);
    ASSERT_TRUE(client->settle(xvfb.display, "z"));
    handler->join_workers();

    EXPECT_EQ(recording->taken_calls(), (std::vector<std::string>{"start", "stop:rec-1"}));
    EXPECT_EQ(client->count("press d"), 1u);  // the shifted one only
    EXPECT_EQ(client->count("release d"), 1u);
    EXPECT_EQ(client->count("press Super_L"), 3u);  // modifiers are never taken
    EXPECT_EQ(client->count("press Alt_L"), 3u);
}

TEST_F(X11KeyboardHookTest, ReRegisteringMovesTheGrabToTheNewCombination) {
    start();
    ASSERT_TRUE(registrar->register_shortcuts(std::nullopt, std::string("Super+Alt+D"), std::string("toggle")));
    ASSERT_TRUE(registrar->register_shortcuts(std::nullopt, std::string("Super+K"), std::string("push-to-talk")));
    ASSERT_EQ(press({"key", "super+alt+d"}), 0);
    ASSERT_EQ(press({"keydown", "super+k"}), 0);
    ASSERT_TRUE(AppFixture::eventually([&] { return recording->active.has_value(); }));
    ASSERT_EQ(press({"keyup", "k", "super"}), 0);
    ASSERT_TRUE(AppFixture::eventually([&] { return !recording->active; }));
    ASSERT_TRUE(client->settle(xvfb.display, "z"));
    handler->join_workers();
    EXPECT_EQ(recording->taken_calls(), (std::vector<std::string>{"start", "stop:rec-1"}));
    EXPECT_EQ(client->count("press d"), 1u);
    EXPECT_EQ(client->count("press k"), 0u);
    EXPECT_EQ(client->count("release k"), 0u);
}

TEST_F(X11KeyboardHookTest, EscapeCancelsTheRecordingAndOtherwiseReachesTheFocusedWindow) {
    recording->active = "rec-7";
    start(recording);
    ASSERT_EQ(press({"key", "Escape"}), 0);
    ASSERT_TRUE(client->settle(xvfb.display, "z"));
    hook->drain();
    EXPECT_EQ(recording->taken_calls(), (std::vector<std::string>{"cancel:rec-7"}));
    EXPECT_EQ(client->count("press Escape"), 0u);
    EXPECT_EQ(client->count("release Escape"), 0u);

    // A running dictation is cancelled by its sequence number.
    recording->active.reset();
    recording->marker = 5;
    ASSERT_EQ(press({"key", "Escape"}), 0);
    ASSERT_TRUE(client->settle(xvfb.display, "z"));
    hook->drain();
    EXPECT_EQ(recording->taken_calls(), (std::vector<std::string>{"cancel-run:4"}));

    // Nothing to cancel: the window gets its Escape.
    recording->marker = 0;
    ASSERT_EQ(press({"key", "Escape"}), 0);
    ASSERT_TRUE(client->settle(xvfb.display, "z"));
    hook->drain();
    EXPECT_EQ(client->count("press Escape"), 1u);
    EXPECT_EQ(client->count("release Escape"), 1u);
}

TEST_F(X11KeyboardHookTest, CaptureTakesCombinationsAndLeavesShiftedLettersToTheWindow) {
    start();
    // The program's own shortcuts are grabbed by another connection: capture gets their
    // combinations all the same (and they do nothing meanwhile), and the other states of Space.
    ASSERT_TRUE(registrar->register_shortcuts(std::string("Alt+5"), std::string("Ctrl+Space"), std::string("toggle")));
    start_capture();
    ASSERT_EQ(press({"key", "ctrl+shift+k"}), 0);
    ASSERT_EQ(press({"key", "shift+a"}), 0);
    ASSERT_EQ(press({"key", "F9"}), 0);
    ASSERT_EQ(press({"key", "super"}), 0);
    ASSERT_EQ(press({"key", "ctrl+alt+space"}), 0);
    ASSERT_EQ(press({"key", "alt+5"}), 0);
    ASSERT_EQ(press({"key", "ctrl+space"}), 0);
    ASSERT_TRUE(client->settle(xvfb.display, "z"));
    hook->drain();
    handler->join_workers();
    EXPECT_EQ(captured(), (std::vector<std::string>{"CmdOrCtrl+Shift+K", "F9", "CmdOrCtrl+Alt+Space", "Alt+5",
                                                    "CmdOrCtrl+Space"}));
    EXPECT_EQ(shown.load(), 0);
    EXPECT_TRUE(recording->taken_calls().empty());
    EXPECT_EQ(client->count("press space"), 0u);
    EXPECT_EQ(client->count("press k"), 0u);
    EXPECT_EQ(client->count("press F9"), 0u);
    EXPECT_EQ(client->count("press Super_L"), 0u);
    EXPECT_EQ(client->count("press Control_L"), 3u);  // modifiers are never taken
    EXPECT_EQ(client->count("press a"), 1u);

    // Typing while capture runs: every grabbed press is replayed to the window, in order.
    ASSERT_EQ(press({"type", "hello"}), 0);
    ASSERT_TRUE(client->settle(xvfb.display, "z"));
    std::string typed;
    for (const auto& entry : client->seen()) {
        if (entry.size() == 7 && entry.rfind("press ", 0) == 0 && std::string("helo").find(entry[6]) != std::string::npos) {
            typed += entry[6];
        }
    }
    EXPECT_EQ(typed, "hello");

    // Capture over: the same keys reach the window again, the shortcuts act again (once:
    // the press during capture was dropped, not late).
    ASSERT_TRUE(hook->install_shortcut_capture(nullptr));
    ASSERT_EQ(press({"key", "ctrl+shift+k"}), 0);
    ASSERT_TRUE(client->settle(xvfb.display, "z"));
    EXPECT_EQ(client->count("press k"), 1u);
    clock.advance(1s);
    ASSERT_EQ(press({"key", "alt+5"}), 0);
    ASSERT_TRUE(AppFixture::eventually([&] { return shown.load() > 0; }));
    ASSERT_TRUE(client->settle(xvfb.display, "z"));
    EXPECT_EQ(shown.load(), 1);
}

TEST_F(X11KeyboardHookTest, InjectedKeysAreNotTakenForTheShortcut) {
    start();
    ASSERT_TRUE(registrar->register_shortcuts(std::nullopt, std::string("Super+Alt+D"), std::string("toggle")));
    ASSERT_EQ(press({"keydown", "super+alt"}), 0);
    source->inject({hotkey::InjectedKey{'D', true}, hotkey::InjectedKey{'D', false}});
    ASSERT_TRUE(AppFixture::eventually([&] { return client->count("release d") == 1; }));
    EXPECT_FALSE(recording->active);
    // The user's own press of the same key is the shortcut.
    ASSERT_EQ(press({"key", "d"}), 0);
    ASSERT_TRUE(AppFixture::eventually([&] { return recording->active.has_value(); }));
    ASSERT_EQ(press({"keyup", "alt", "super"}), 0);
    ASSERT_TRUE(client->settle(xvfb.display, "z"));
    EXPECT_EQ(client->count("press d"), 1u);
}

// Keys sent and asked for on other threads are round trips on the hook's connection, which may
// read the hook's waiting events (here the grabbed press that froze the keyboard) into Xlib's
// queue: the hook still handles them, and the keyboard thaws every time.
TEST_F(X11KeyboardHookTest, InjectingFromAnotherThreadNeverLeavesTheKeyboardFrozen) {
    start();
    ASSERT_TRUE(registrar->register_shortcuts(std::nullopt, std::string("Super+Alt+D"), std::string("toggle")));
    ASSERT_EQ(press({"keydown", "super+alt"}), 0);
    constexpr std::size_t kRounds = 20;
    for (std::size_t round = 1; round <= kRounds; ++round) {
        source->inject({hotkey::InjectedKey{'D', true}, hotkey::InjectedKey{'D', false}});
        EXPECT_TRUE(source->key_down_now(keys::kLeftWin));
        ASSERT_TRUE(AppFixture::eventually([&] { return client->count("release d") == round; })) << "round " << round;
    }
    ASSERT_EQ(press({"keyup", "alt", "super"}), 0);
    ASSERT_TRUE(client->settle(xvfb.display, "z"));
    EXPECT_EQ(client->count("press d"), kRounds);
    EXPECT_FALSE(recording->active);
}

// A typing tool's keys come faster than the server's clock: the same key pressed twice in one
// millisecond is two presses, each captured and each kept from the window.
TEST_F(X11KeyboardHookTest, TwoPressesOfAKeyInOneMillisecondAreBothCaptured) {
    start();
    start_capture();
    Display* typist = XOpenDisplay(xvfb.display.c_str());
    ASSERT_NE(typist, nullptr);
    const KeyCode ctrl = XKeysymToKeycode(typist, XK_Control_L);
    const KeyCode k = XKeysymToKeycode(typist, XK_k);
    XTestFakeKeyEvent(typist, ctrl, True, CurrentTime);
    for (int i = 0; i < 2; ++i) {
        XTestFakeKeyEvent(typist, k, True, CurrentTime);
        XTestFakeKeyEvent(typist, k, False, CurrentTime);
    }
    XTestFakeKeyEvent(typist, ctrl, False, CurrentTime);
    XSync(typist, False);
    XCloseDisplay(typist);
    ASSERT_TRUE(client->settle(xvfb.display, "z"));
    hook->drain();
    EXPECT_EQ(captured(), (std::vector<std::string>{"CmdOrCtrl+K", "CmdOrCtrl+K"}));
    EXPECT_EQ(client->count("press k"), 0u);
}

// Whether a client other than the hook may grab `keycode` with `mask` (it may not while the hook
// holds it); a successful trial grab is given back at once. Errors of other connections (the
// hook's own) go on to the handler that was there.
bool grab_is_free(Display* display, KeyCode keycode, unsigned mask) {
    static bool refused = false;
    static Display* probing = nullptr;
    static XErrorHandler before = nullptr;
    refused = false;
    XSync(display, False);
    probing = display;
    before = XSetErrorHandler([](Display* from, XErrorEvent* error) {
        if (from != probing) return before ? before(from, error) : 0;
        refused = true;
        return 0;
    });
    XGrabKey(display, keycode, mask, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    XSetErrorHandler(before);
    if (!refused) XUngrabKey(display, keycode, mask, DefaultRootWindow(display));
    XSync(display, False);
    return !refused;
}

// A new layout puts the bound letter on another key: the grab and the key table follow it.
TEST_F(X11KeyboardHookTest, AChangedKeyboardMappingMovesTheGrabToTheKeyThatNowTypesTheLetter) {
    start();
    ASSERT_TRUE(registrar->register_shortcuts(std::nullopt, std::string("Super+Alt+D"), std::string("toggle")));
    Display* typist = XOpenDisplay(xvfb.display.c_str());
    ASSERT_NE(typist, nullptr);
    const KeyCode d = XKeysymToKeycode(typist, XK_d);
    const KeyCode x = XKeysymToKeycode(typist, XK_x);
    ASSERT_FALSE(grab_is_free(typist, d, Mod4Mask | Mod1Mask));
    KeySym as_d[2] = {XK_d, XK_D};
    KeySym as_x[2] = {XK_x, XK_X};
    XChangeKeyboardMapping(typist, x, 2, as_d, 1);
    XChangeKeyboardMapping(typist, d, 2, as_x, 1);
    XSync(typist, False);
    // A trial grab made while the hook takes the key refuses the hook's grab, which it tries
    // again at the next change of its keys: ask for one before each trial.
    EXPECT_TRUE(AppFixture::eventually([&] {
        source->keys_changed();
        return !grab_is_free(typist, x, Mod4Mask | Mod1Mask);
    }));
    EXPECT_TRUE(grab_is_free(typist, d, Mod4Mask | Mod1Mask));

    const KeyCode super = XKeysymToKeycode(typist, XK_Super_L);
    const KeyCode alt = XKeysymToKeycode(typist, XK_Alt_L);
    for (KeyCode code : {super, alt, x}) XTestFakeKeyEvent(typist, code, True, CurrentTime);
    for (KeyCode code : {x, alt, super}) XTestFakeKeyEvent(typist, code, False, CurrentTime);
    XSync(typist, False);
    XCloseDisplay(typist);
    ASSERT_TRUE(AppFixture::eventually([&] { return recording->active.has_value(); }));
    ASSERT_TRUE(client->settle(xvfb.display, "z"));
    EXPECT_EQ(client->count("press d"), 0u);
}

TEST(X11KeyboardHookKeys, KeySymbolsNameTheCodesTheyCameFrom) {
    for (unsigned code = 1; code < 0x100; ++code) {
        const auto key = static_cast<keys::VirtualKey>(code);
        if (unsigned long sym = keysym_of_virtual_key(key)) {
            EXPECT_EQ(virtual_key_of_keysym(sym), key) << code;
        }
    }
    EXPECT_EQ(virtual_key_of_keysym(XK_D), 'D');  // either case names the letter key
    EXPECT_EQ(virtual_key_of_keysym(XK_Super_R), keys::kRightWin);
    EXPECT_EQ(virtual_key_of_keysym(XK_Control_L), 0xA2);
    EXPECT_EQ(virtual_key_of_keysym(XK_KP_Enter), 0x0D);
    EXPECT_EQ(virtual_key_of_keysym(XK_Escape), keys::kEscape);
    EXPECT_EQ(virtual_key_of_keysym(XK_KP_Home), 0);
}

TEST(X11KeyboardHookSession, WithoutADisplayWindowsKeyShortcutsAnswerTheUnavailableWarning) {
    auto source = std::make_shared<X11KeyboardHook>(":797");
    hotkey::KeyboardHook hook(*source);
    hook.start(source, nullptr);
    // Known as soon as the hook has started, before any registration.
    EXPECT_TRUE(hook.unavailable());
    UnavailableGlobalShortcuts service("no display");
    ManualClock clock;
    auto handler = std::make_shared<hotkey::ShortcutHandler>(hotkey::ShortcutBook::standalone(), nullptr, [] {},
                                                             clock.monotonic(), clock);
    hotkey::ShortcutRegistrar registrar(service, hook, handler);
    auto warnings = registrar.register_shortcuts(std::nullopt, std::string("Super+Alt+D"), std::nullopt);
    ASSERT_TRUE(warnings);
    EXPECT_EQ(warnings->recording, std::optional<std::string>(hotkey::kWinKeyUnavailableWarning));
    EXPECT_EQ(hook.install_shortcut_capture(std::make_shared<const std::function<void(const std::string&)>>(
                                                [](const std::string&) {}))
                  .error(),
              hotkey::kCaptureUnavailableText);
    std::vector<hotkey::InjectedKey> nothing{hotkey::InjectedKey{'D', true}};
    source->inject(nothing);  // no display: dropped
    EXPECT_FALSE(source->key_down_now('D'));
}

TEST(X11KeyboardHookSession, AWaylandSessionHasNoHook) {
    SessionKeyboardHook session;
    {
        ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
        session = open_session_keyboard_hook();
    }
    hotkey::KeyboardHook hook(*session.input);
    hook.start(session.source, nullptr);
    EXPECT_TRUE(hook.unavailable());
    auto ran = session.source->run(hotkey::HookCallbacks{});
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), kWaylandHookText);
}

// The program's desktop integration on the session's hook and shortcut service, as set-up
// builds them for $DISPLAY.
TEST(X11KeyboardHookSession, TheDesktopIntegrationTakesSuperShortcutsOnAnXSession) {
    Xvfb xvfb;
    if (xvfb.display.empty()) GTEST_SKIP() << "Xvfb could not start on this machine";
    ScopedEnv display("DISPLAY", xvfb.display.c_str());
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    ScopedEnv session_type("XDG_SESSION_TYPE", nullptr);
    test::AppFixture fx;
    auto hook = open_session_keyboard_hook();
    desktop::DesktopBackends backends;
    backends.shortcuts = open_session_global_shortcuts();
    backends.key_input = hook.input;
    backends.hook_source = hook.source;
    auto integration = std::make_shared<desktop::DesktopIntegration>(fx.app, backends);
    auto recording = std::make_shared<testing::FakeRecording>();
    integration->set_recording(nullptr, nullptr, recording);
    integration->start_keyboard_hook();
    ASSERT_FALSE(integration->hook().unavailable());

    auto warnings = integration->registrar()->register_shortcuts(std::string("Alt+5"), std::string("Super+Alt+D"),
                                                                 std::string("toggle"));
    ASSERT_TRUE(warnings);
    EXPECT_FALSE(warnings->any());
    ASSERT_EQ(xdotool(xvfb.display, {"key", "super+alt+d"}), 0);
    ASSERT_TRUE(AppFixture::eventually([&] { return recording->active.has_value(); }));
    ASSERT_EQ(xdotool(xvfb.display, {"key", "super+alt+d"}), 0);
    ASSERT_TRUE(AppFixture::eventually([&] { return !recording->active; }));
    integration->handler().join_workers();
    EXPECT_EQ(recording->taken_calls(), (std::vector<std::string>{"start", "stop:rec-1"}));
}

}  // namespace
}  // namespace orvi::platform
