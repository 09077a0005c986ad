// The post-read observer on a real desktop: Xvfb with openbox, a private session bus with the
// AT-SPI2 accessibility bus it starts, and a GTK form with a text field, a password entry and a
// hidden entry exposed with the plain entry role. The inserted text is typed by xdotool, read
// back over AT-SPI2 and confirmed; a correction typed afterwards is recorded; a password field,
// known by its role or by its masked text, is never read; focus moves and a closed window end
// the watch without an error, and another program taking the accessibility focus without the
// keyboard leaves the field the target; a field focused while the accessibility registry was
// too busy to tell the form of our events is still found. Each watch here lasts at most a few
// seconds.
#include <gio/gio.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "insertion/detail/post_read.hpp"
#include "insertion/detail/service.hpp"
#include "insertion/detail/text_insert.hpp"
#include "platform/detail/accessibility.hpp"
#include "platform/detail/x11_desktop.hpp"
#include "support/eventually.hpp"
#include "insertion_x11/desktop_session.hpp"

namespace orvi::insertion {
namespace {

using namespace std::chrono_literals;
using test::Child;
using testing::eventually;

std::string here() {
    std::filesystem::path file(__FILE__);
    if (file.is_relative()) {
        std::error_code ec;
        const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
        file = (program.parent_path().parent_path() / file).lexically_normal();
    }
    return file.parent_path().string();
}

// The process owning the accessibility registry on the accessibility bus of this session.
std::optional<pid_t> registry_process() {
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!session) return std::nullopt;
    const auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    auto ask = [](GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* method,
                  GVariant* args, const char* type) -> GVariant* {
        return g_dbus_connection_call_sync(bus, name, path, interface, method, args, G_VARIANT_TYPE(type),
                                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    };
    std::optional<pid_t> out;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(session, flags, nullptr, nullptr, nullptr);
    if (!bus) return out;
    if (GVariant* address = ask(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, "(s)")) {
        const gchar* a11y_address = nullptr;
        g_variant_get(address, "(&s)", &a11y_address);
        if (GDBusConnection* a11y =
                g_dbus_connection_new_for_address_sync(a11y_address, flags, nullptr, nullptr, nullptr)) {
            if (GVariant* pid =
                    ask(a11y, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "GetConnectionUnixProcessID", g_variant_new("(s)", "org.a11y.atspi.Registry"), "(u)")) {
                guint32 value = 0;
                g_variant_get(pid, "(u)", &value);
                out = static_cast<pid_t>(value);
                g_variant_unref(pid);
            }
            g_dbus_connection_close_sync(a11y, nullptr, nullptr);
            g_object_unref(a11y);
        }
        g_variant_unref(address);
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return out;
}

// Holds a process stopped while it lives.
struct Stopped {
    explicit Stopped(pid_t p) : pid(p) { ::kill(pid, SIGSTOP); }
    ~Stopped() { ::kill(pid, SIGCONT); }
    pid_t pid;
};

struct Seen {
    std::string id;
    PostReadStatus status;
    std::optional<std::string> reason;
};

class AtspiObserverTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (xvfb.display.empty()) GTEST_SKIP() << "Xvfb could not start on this machine";
        if (!std::filesystem::exists("/usr/libexec/at-spi-bus-launcher")) GTEST_SKIP() << "at-spi2-core is not installed";
        wm = std::make_unique<Child>(std::vector<std::string>{"openbox", "--sm-disable"}, xvfb.display);
        bus = std::make_unique<Child>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
            xvfb.display);
        auto address = bus->line(10s);
        ASSERT_TRUE(address && !address->empty()) << "dbus-daemon gave no address";
        bus_env = std::make_unique<test::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address->c_str());
        display_env = std::make_unique<test::ScopedEnv>("DISPLAY", xvfb.display.c_str());
        auto windows = platform::open_x11_desktop_windows(xvfb.display);
        ASSERT_TRUE(windows) << windows.error();
        auto clipboard = platform::open_x11_clipboard(xvfb.display);
        ASSERT_TRUE(clipboard) << clipboard.error();
        auto keys = platform::open_x11_key_input(xvfb.display);
        ASSERT_TRUE(keys) << keys.error();
        desktop_windows = *windows;
        desktop_clipboard = *clipboard;
        desktop_keys = *keys;
        desktop = std::make_unique<Desktop>(Desktop{*desktop_windows, *desktop_clipboard, *desktop_keys, clock,
                                                    static_cast<std::uint32_t>(::getpid())});

        PostReadHost host;
        host.learning_enabled = [] { return true; };
        host.publish = [this](const std::string& id, PostReadStatus status, const std::optional<std::string>& reason) {
            std::lock_guard<std::mutex> lk(mutex);
            seen.push_back({id, status, reason});
        };
        host.record_correction = [this](const std::string&, const std::string& before, const std::string& after) -> Status {
            std::lock_guard<std::mutex> lk(mutex);
            correction = {before, after};
            return {};
        };
        PostReadTiming timing;
        timing.quiet = 300ms;
        timing.initial = 3s;
        timing.extension = 1s;
        timing.max_watch = 6s;
        timing.reply = 2s;
        auto started = PostReadObserver::start(platform::atspi_accessibility_factory(), *desktop, host, timing);
        ASSERT_TRUE(started) << started.error();
        observer = *started;
        ASSERT_TRUE(eventually([&] { return observer->state() != PostReadObserver::State::Starting; }, 20s));
        ASSERT_EQ(observer->state(), PostReadObserver::State::Running) << observer->sender_status().error();

        // The form's bridge asks the registry which events are wanted; until it hears, it sends none.
        std::unique_ptr<Stopped> registry;
        if (busy_registry) {
            auto pid = registry_process();
            ASSERT_TRUE(pid) << "the accessibility registry was not found on its bus";
            registry = std::make_unique<Stopped>(*pid);
        }
        form = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", here() + "/gtk_form.py"},
                                       xvfb.display, true);
        ASSERT_EQ(form->line(), "ready");
        registry.reset();
        ASSERT_TRUE(eventually(
            [&] {
                auto w = desktop_windows->foreground_window();
                if (w && desktop_windows->class_name(*w) == "OrviForm") window = *w;
                return window != 0;
            },
            20s));
    }
    void TearDown() override {
        if (observer) (void)observer->shutdown();
        observer.reset();
        form.reset();
    }

    std::optional<std::uint64_t> prepare() {
        std::optional<std::uint64_t> id;
        eventually(
            [&] {
                auto answer = observer->prepare_insert({std::nullopt, std::nullopt, window, true, false});
                if (answer && *answer) id = **answer;
                last_refusal = answer ? "not prepared" : answer.error();
                return id.has_value();
            },
            10s);
        return id;
    }

    // Types `text` into the text field through the observer and waits for its confirmation.
    ObserveVerdict insert(const std::string& text, const std::string& dictation) {
        auto id = prepare();
        EXPECT_TRUE(id) << "the text field was never prepared: " << last_refusal;
        if (!id) return ObserveVerdict::NotFound;
        RunInsertRequest run;
        run.prepared_id = *id;
        run.text = text;
        run.action = [&](const std::string& t) -> Status {
            if (test::xdotool(xvfb.display, {"type", "--delay", "15", t}) != 0) return fail("xdotool failed");
            return {};
        };
        auto ran = observer->run_insert(std::move(run));
        EXPECT_TRUE(ran) << ran.error();
        ObserveVerdict verdict = ObserveVerdict::Unchanged;
        eventually(
            [&] {
                auto v = observer->observe_insert(*id, text, DictationReference{dictation});
                if (v) verdict = *v;
                return v && *v != ObserveVerdict::Unchanged;
            },
            5s);
        return verdict;
    }

    std::optional<Seen> final_status(const std::string& id) {
        std::lock_guard<std::mutex> lk(mutex);
        for (const auto& s : seen) {
            if (s.id == id && s.status != PostReadStatus::Watching) return s;
        }
        return std::nullopt;
    }
    bool watching(const std::string& id) {
        std::lock_guard<std::mutex> lk(mutex);
        for (const auto& s : seen) {
            if (s.id == id && s.status == PostReadStatus::Watching) return true;
        }
        return false;
    }

    // The registry does not answer while the form starts and takes the focus.
    bool busy_registry = false;
    test::Xvfb xvfb;
    std::unique_ptr<Child> wm, bus, form;
    std::unique_ptr<test::ScopedEnv> bus_env, display_env;
    std::shared_ptr<platform::DesktopWindows> desktop_windows;
    std::shared_ptr<platform::Clipboard> desktop_clipboard;
    std::shared_ptr<platform::KeyInput> desktop_keys;
    SystemInsertionClock clock;
    std::unique_ptr<Desktop> desktop;
    std::shared_ptr<PostReadObserver> observer;
    NativeWindow window = 0;
    std::string last_refusal;
    std::mutex mutex;
    std::vector<Seen> seen;
    std::optional<std::pair<std::string, std::string>> correction;
};

TEST_F(AtspiObserverTest, InsertedTextIsConfirmedAndTheCorrectionTypedAfterItRecorded) {
    ASSERT_EQ(insert("Hallo Wlt heute", "d1"), ObserveVerdict::Found);
    form->say("text");
    EXPECT_EQ(form->line(), "\"Hallo Wlt heute\"");
    ASSERT_TRUE(eventually([&] { return watching("d1"); }));
    // The user fixes the word in the application itself.
    ASSERT_EQ(test::xdotool(xvfb.display, {"key", "--delay", "20", "Left", "Left", "Left", "Left", "Left", "Left",
                                           "BackSpace", "BackSpace"}),
              0);
    ASSERT_EQ(test::xdotool(xvfb.display, {"type", "--delay", "20", "elt"}), 0);
    form->say("text");
    EXPECT_EQ(form->line(), "\"Hallo Welt heute\"");
    ASSERT_TRUE(eventually([&] { return final_status("d1").has_value(); }, 10s));
    EXPECT_EQ(final_status("d1")->status, PostReadStatus::Recorded) << final_status("d1")->reason.value_or("");
    std::lock_guard<std::mutex> lk(mutex);
    ASSERT_TRUE(correction);
    EXPECT_EQ(correction->first, "Hallo Wlt heute");
    EXPECT_EQ(correction->second, "Hallo Welt heute");
}

// The inserted text is found again for its replacement after the user typed behind it.
TEST_F(AtspiObserverTest, AReplacementFindsTheInsertedTextAgain) {
    ASSERT_EQ(insert("ok ok", "d1"), ObserveVerdict::Found);
    ASSERT_EQ(test::xdotool(xvfb.display, {"type", "--delay", "15", " ok"}), 0);
    form->say("text");
    ASSERT_EQ(form->line(), "\"ok ok ok\"");
    std::string answer;
    EXPECT_TRUE(eventually(
        [&] {
            auto prepared = observer->prepare_insert({std::nullopt, DictationReference{"d1"}, window, false, true});
            answer = prepared ? (*prepared ? "prepared" : "not prepared") : prepared.error();
            return answer == "prepared";
        },
        10s))
        << answer;
}

// The text field keeps the keyboard while an element of another program takes the
// accessibility focus (a click on our status window): the insertion still goes to the field,
// prepared and confirmed.
TEST_F(AtspiObserverTest, AnotherProgramTakingTheAccessibilityFocusLeavesTheFieldTheTarget) {
    ASSERT_TRUE(prepare()) << "the text field first: " << last_refusal;
    auto access = platform::atspi_accessibility_factory()();
    ASSERT_TRUE(access) << access.error();
    auto field = (*access)->focused_element();
    ASSERT_TRUE(field && *field);
    Child stray({"/usr/bin/python3", here() + "/stray_focus.py"}, xvfb.display, true);
    ASSERT_EQ(stray.line(), "sent");
    ASSERT_TRUE(eventually([&] {
        auto now = (*access)->focused_element();
        return now && *now && (*now)->bus != (*field)->bus;
    }));
    EXPECT_EQ(desktop_windows->foreground_window(), window);
    EXPECT_EQ(insert("Hallo Welt", "d1"), ObserveVerdict::Found);
    form->say("text");
    EXPECT_EQ(form->line(), "\"Hallo Welt\"");
}

// The same sentence dictated again behind itself fits the field at more than one place; the
// read-back takes the one at the caret, where the keys put it.
TEST_F(AtspiObserverTest, TheSameSentenceDictatedAgainBehindItselfIsConfirmed) {
    ASSERT_EQ(insert("Hallo Welt.", "d1"), ObserveVerdict::Found);
    ASSERT_EQ(insert(" Hallo Welt.", "d2"), ObserveVerdict::Found);
    EXPECT_EQ(insert(" Hallo Welt.", "d3"), ObserveVerdict::Found);
    form->say("text");
    EXPECT_EQ(form->line(), "\"Hallo Welt. Hallo Welt. Hallo Welt.\"");
}

// A button of the target has the focus: the dictation is not sent to it (no key reaches the
// form, the button is not pressed) and stays on the clipboard, said as such.
TEST_F(AtspiObserverTest, AFocusedButtonGetsNoKeysAndTheTextStaysOnTheClipboard) {
    form->say("button");
    ASSERT_EQ(form->line(), "ok");
    // The focus has moved once the observer sees the button.
    std::string seen;
    ASSERT_TRUE(eventually(
        [&] {
            auto answer = observer->capture_field(window);
            seen = answer ? "captured" : answer.error();
            return seen == "focus_not_editable";
        },
        10s))
        << seen;
    InsertionService service(desktop_windows, desktop_clipboard, desktop_keys, std::make_shared<SystemInsertionClock>(),
                             static_cast<std::uint32_t>(::getpid()));
    service.set_observer(observer);
    ASSERT_TRUE(desktop_clipboard->write({{"UTF8_STRING", "vorher kopiert", {}, 8}}));
    for (InsertMethod method : {InsertMethod::Auto, InsertMethod::SendInput}) {
        SCOPED_TRACE(std::string(insert_method_name(method)));
        InsertOptions options;
        options.method = method;
        options.activate_target = true;
        const InsertOutcome outcome =
            insert_and_confirm(service, service.describe_target_window(window, std::nullopt), "Hallo Welt", options);
        EXPECT_EQ(outcome.result, InsertResult::ClipboardOnly) << outcome.message.value_or("");
        EXPECT_EQ(outcome.reason, InsertionStatus::NoEditableField);
        EXPECT_EQ(outcome.message, "The target has no editable field; the text is on the clipboard.");
        EXPECT_EQ(desktop_clipboard->read_text(), "Hallo Welt");
    }
    form->say("presses");
    EXPECT_EQ(form->line(), "0");
    form->say("text");
    EXPECT_EQ(form->line(), "\"\"") << "nothing reached the form";
}

class AtspiObserverBusyRegistryTest : public AtspiObserverTest {
protected:
    AtspiObserverBusyRegistryTest() { busy_registry = true; }
};

// The form took the focus before its bridge knew of our events, so no focus event came: the
// field is found in the form's own tree, prepared and confirmed.
TEST_F(AtspiObserverBusyRegistryTest, AFieldFocusedBeforeItsProgramSentEventsIsStillTheTarget) {
    EXPECT_EQ(insert("Hallo Welt", "d1"), ObserveVerdict::Found);
    form->say("text");
    EXPECT_EQ(form->line(), "\"Hallo Welt\"");
}

TEST_F(AtspiObserverTest, PasswordEntryIsRefusedBeforeAnythingIsRead) {
    ASSERT_TRUE(prepare()) << "the text field first";
    form->say("password");
    ASSERT_EQ(form->line(), "ok");
    std::string refusal;
    EXPECT_TRUE(eventually(
        [&] {
            auto answer = observer->capture_field(window);
            refusal = answer ? "captured" : answer.error();
            return refusal == "password_field";
        },
        10s))
        << refusal;
    EXPECT_EQ(observer->prepare_insert({std::nullopt, std::nullopt, window, true, false}).error(), "password_field");
}

// A hidden entry exposed with the plain entry role: empty, it cannot be told from a plain one and
// is prepared; once typed into, its text is the mask character repeated, and the observer refuses
// to read it back, to capture it or to prepare it again.
TEST_F(AtspiObserverTest, HiddenEntryWithThePlainEntryRoleIsRefusedOnceItShowsMaskCharacters) {
    form->say("masked");
    ASSERT_EQ(form->line(), "ok");
    auto id = prepare();
    ASSERT_TRUE(id) << "the empty hidden entry was never prepared: " << last_refusal;
    auto access = platform::atspi_accessibility_factory()();
    ASSERT_TRUE(access) << access.error();
    auto focused = (*access)->focused_element();
    ASSERT_TRUE(focused && *focused);
    EXPECT_EQ((*access)->role(**focused).value_or(platform::AccessibleRole::Other), platform::AccessibleRole::Edit);

    RunInsertRequest run;
    run.prepared_id = *id;
    run.text = "geheim";
    run.action = [&](const std::string& t) -> Status {
        if (test::xdotool(xvfb.display, {"type", "--delay", "15", t}) != 0) return fail("xdotool failed");
        return {};
    };
    auto ran = observer->run_insert(std::move(run));
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_TRUE(eventually([&] {
        form->say("secret");
        return form->line() == "\"geheim\"";
    }));

    auto verdict = observer->observe_insert(*id, "geheim", DictationReference{"d1"});
    EXPECT_EQ(verdict ? "read" : verdict.error(), "password_field");
    auto captured = observer->capture_field(window);
    EXPECT_EQ(captured ? "captured" : captured.error(), "password_field");
    auto again = observer->prepare_insert({std::nullopt, std::nullopt, window, true, false});
    EXPECT_EQ(again ? "prepared" : again.error(), "password_field");
    EXPECT_FALSE(watching("d1"));
}

TEST_F(AtspiObserverTest, FocusMovingAwayOrTheWindowClosingEndsTheWatchWithoutAnError) {
    ASSERT_EQ(insert("erste Zeile", "d1"), ObserveVerdict::Found);
    ASSERT_TRUE(eventually([&] { return watching("d1"); }));
    form->say("password");
    ASSERT_EQ(form->line(), "ok");
    ASSERT_TRUE(eventually([&] { return final_status("d1").has_value(); }, 10s));
    EXPECT_EQ(final_status("d1")->status, PostReadStatus::Unchanged);

    form->say("field");
    ASSERT_EQ(form->line(), "ok");
    ASSERT_EQ(insert(" zweite", "d2"), ObserveVerdict::Found);
    ASSERT_TRUE(eventually([&] { return watching("d2"); }));
    form->say("close");
    ASSERT_TRUE(eventually([&] { return final_status("d2").has_value(); }, 10s));
    const Seen end = *final_status("d2");
    EXPECT_NE(end.status, PostReadStatus::Failed) << end.reason.value_or("");
    EXPECT_NE(end.status, PostReadStatus::Recorded);
}

}  // namespace
}  // namespace orvi::insertion
