// The desktop's services beside the windows: GTK's file chooser driven with the keyboard, the
// indicator's menu, and notifications against a notification service on our own session bus
// that speaks the desktop's notification protocol.
#include "desktop_fixture.hpp"

#include <atomic>
#include <future>

// After the project's headers: Xlib defines Status, None and Bool as macros.
#include <gdk/gdkx.h>
#include <gio/gio.h>

namespace orvi::shell::test {
namespace {

using orvi::test::xdotool;

// org.freedesktop.Notifications on the session bus: keeps what it was asked to show and can
// report a click on a notification's default action.
class NotificationService {
public:
    struct Shown {
        std::string app_name, summary, body;
        std::vector<std::string> actions;
    };

    explicit NotificationService(const std::string& address) {
        std::promise<bool> owned;
        auto done = owned.get_future();
        thread_ = std::thread([this, address, &owned] { run(address, owned); });
        ok_ = done.wait_for(20s) == std::future_status::ready && done.get();
    }
    ~NotificationService() {
        if (loop_) g_main_loop_quit(loop_);
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return ok_; }
    std::vector<Shown> shown() {
        std::lock_guard<std::mutex> lk(mutex_);
        return shown_;
    }
    void click(std::uint32_t id) {
        g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "ActionInvoked",
                                      g_variant_new("(us)", id, "default"), nullptr);
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    }

private:
    static constexpr const char* kInterface = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
</interface></node>)";

    static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                        GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<NotificationService*>(data);
        const std::string name(method);
        if (name == "Notify") {
            const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
            guint32 replaces = 0;
            gint32 timeout = 0;
            GVariantIter* actions = nullptr;
            GVariant* hints = nullptr;
            g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
            Shown shown{app, summary, body, {}};
            const char* action = nullptr;
            while (g_variant_iter_next(actions, "&s", &action)) shown.actions.emplace_back(action);
            g_variant_iter_free(actions);
            g_variant_unref(hints);
            std::lock_guard<std::mutex> lk(self->mutex_);
            self->shown_.push_back(std::move(shown));
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", static_cast<guint32>(self->shown_.size())));
        } else if (name == "GetCapabilities") {
            const char* caps[] = {"actions", "body", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "orvi", "1", "1.2"));
        } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    void run(const std::string& address, std::promise<bool>& owned) {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
        static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
        bool ok = connection_ && node &&
                  g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications", node->interfaces[0],
                                                    &vtable, this, nullptr, nullptr) > 0;
        if (ok) {
            GVariant* reply = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            guint32 result = 0;
            if (reply) {
                g_variant_get(reply, "(u)", &result);
                g_variant_unref(reply);
            }
            ok = result == 1;
        }
        loop_ = g_main_loop_new(context, FALSE);
        owned.set_value(ok);
        if (ok) g_main_loop_run(loop_);
        g_main_loop_unref(loop_);
        if (node) g_dbus_node_info_unref(node);
        if (connection_) g_object_unref(connection_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    bool ok_ = false;
    std::mutex mutex_;
    std::vector<Shown> shown_;
};

class Services : public DesktopFixture {
protected:
    // The window that holds the focus, by its title ("" when none could be read).
    // Closes a dialog that a failed step left open, so the test fails instead of waiting on it.
    template <class T>
    struct DialogCloser {
        std::future<T>& answer;
        ~DialogCloser() {
            for (int i = 0; i < 40 && answer.valid() && answer.wait_for(0ms) != std::future_status::ready; ++i) {
                xdotool(DesktopEnvironment::get().display(), {"key", "Escape"});
                answer.wait_for(500ms);
            }
        }
    };

    static std::string wait_for_window(const std::string& title) {
        // Activating a window that is found but not yet viewable fails at once; try again.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        bool found = false;
        while (!found && std::chrono::steady_clock::now() < deadline) {
            found = xdotool(DesktopEnvironment::get().display(),
                            {"search", "--sync", "--name", "^" + title + "$", "windowactivate", "--sync"}, 20s) == 0;
            if (!found) std::this_thread::sleep_for(200ms);
        }
        std::this_thread::sleep_for(300ms);  // the chooser takes the keyboard once it is mapped
        return found ? title : std::string();
    }

    // Types a path into the chooser's name entry and accepts it. On a loaded machine a key can
    // reach the chooser before it is ready, or its completion popup can take the Return, so the
    // entry is made again until the dialog answers.
    template <class T>
    static bool enter_path(const std::vector<std::string>& focus_keys, const fs::path& path, std::future<T>& answer) {
        const std::string& display = DesktopEnvironment::get().display();
        for (int attempt = 0; attempt < 3; ++attempt) {
            for (const auto& key : focus_keys)
                if (xdotool(display, {"key", key}) != 0) return false;
            if (xdotool(display, {"type", "--delay", "5", path.string()}) != 0) return false;
            std::this_thread::sleep_for(300ms);  // the entry's completion settles
            if (attempt == 0) screenshot(display, "desktop-file-chooser");
            if (xdotool(display, {"key", "Return"}) != 0) return false;
            if (answer.wait_for(10s) == std::future_status::ready) return true;
            screenshot(display, "desktop-file-chooser-unanswered-" + std::to_string(attempt));
        }
        return false;
    }
};

TEST_F(Services, NotificationsReachTheServiceAndTheirClickComesBack) {
    auto notifier = make_libnotify_notifier(*shell, "de.orvi.typing");
    std::atomic<int> clicks{0};
    // No notification service on the bus: the failure is the bus's own text.
    auto refused = notifier->show({"", "Orvi Daruza", "Copied text", [&] { ++clicks; }});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("org.freedesktop.Notifications"), std::string::npos) << refused.error();

    NotificationService service(DesktopEnvironment::get().bus_address());
    ASSERT_TRUE(service.ok());
    ASSERT_TRUE(notifier->show({"", "Orvi Daruza", "Copied text is ready", [&] { ++clicks; }}));
    ASSERT_TRUE(notifier->show({"", "Without a click", "", nullptr}));
    const auto shown = service.shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].app_name, "de.orvi.typing");
    EXPECT_EQ(shown[0].summary, "Orvi Daruza");
    EXPECT_EQ(shown[0].body, "Copied text is ready");
    EXPECT_EQ(shown[0].actions, (std::vector<std::string>{"default", "Open"}));
    EXPECT_TRUE(shown[1].actions.empty());
    service.click(1);
    EXPECT_TRUE(eventually([&] { return clicks.load() == 1; }));
}

TEST_F(Services, TheFileChooserAnswersThePickedFileOrNothing) {
    auto dialogs = make_gtk_file_dialog(*shell);
    const fs::path take = dir.path() / "recordings" / "take one.wav";
    write_text(take, "RIFF");
    platform::FileDialogRequest request;
    platform::new_file_dialog_filter(request, "Audio", {"wav", "mp3"});
    const std::string& display = DesktopEnvironment::get().display();

    auto picked = std::async(std::launch::async, [&] { return dialogs->pick_file(request); });
    DialogCloser<std::optional<std::string>> close_picked{picked};
    ASSERT_FALSE(wait_for_window("Open").empty());
    ASSERT_TRUE(enter_path({"ctrl+l", "ctrl+a"}, take, picked));
    EXPECT_EQ(picked.get(), take.string());

    auto cancelled = std::async(std::launch::async, [&] { return dialogs->pick_file(request); });
    DialogCloser<std::optional<std::string>> close_cancelled{cancelled};
    ASSERT_FALSE(wait_for_window("Open").empty());
    ASSERT_EQ(xdotool(display, {"key", "Escape"}), 0);
    ASSERT_EQ(cancelled.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(cancelled.get(), std::nullopt);

    // Saving proposes the name; the chosen folder and that name come back.
    platform::FileDialogRequest save;
    save.suggested_name = "export.ndjson";
    auto saved = std::async(std::launch::async, [&] { return dialogs->save_file(save); });
    DialogCloser<std::optional<std::string>> close_saved{saved};
    ASSERT_FALSE(wait_for_window("Save").empty());
    ASSERT_TRUE(enter_path({"ctrl+a"}, dir.path() / "export.ndjson", saved));
    EXPECT_EQ(saved.get(), (dir.path() / "export.ndjson").string());
}

TEST_F(Services, TheIndicatorsMenuCallsTheHandlerWithTheChosenItem) {
    auto tray = make_indicator_tray(*shell);
    std::mutex chosen_mutex;
    std::vector<std::string> chosen;
    const TrayIconSpec spec{"orvi-daruza", "Orvi Daruza", {},
                            {TrayMenuItem::action("open", "Open"), TrayMenuItem::action("settings", "Settings"),
                             TrayMenuItem::action("quit", "Quit")}};
    ASSERT_TRUE(tray->create(spec, [&](const std::string& id) {
        std::lock_guard<std::mutex> lk(chosen_mutex);
        chosen.push_back(id);
    }));
    EXPECT_TRUE(tray->exists());
    EXPECT_EQ(tray->create(spec, nullptr).error(), "tray icon already exists");
    EXPECT_EQ(tray->set_item_checked("open", true).error(), "menu item `open` is not a check item");
    EXPECT_EQ(tray->set_item_text("nope", "x").error(), "unknown menu item `nope`");
    ASSERT_TRUE(tray->set_item_enabled("settings", false));

    const std::string& display = DesktopEnvironment::get().display();
    ASSERT_EQ(xdotool(display, {"mousemove", "300", "200"}), 0);
    // A loaded machine may map the menu after the keys went out ("no trigger event for menu
    // popup"): the menu is opened again until it takes them.
    bool taken = false;
    for (int attempt = 0; attempt < 3 && !taken; ++attempt) {
        ASSERT_TRUE(tray->popup_menu());
        std::this_thread::sleep_for(500ms);
        screenshot(display, "desktop-tray-menu");
        // Down to "Open", past the disabled "Settings" to "Quit".
        ASSERT_EQ(xdotool(display, {"key", "Down", "Down", "Return"}), 0);
        taken = eventually(
            [&] {
                std::lock_guard<std::mutex> lk(chosen_mutex);
                return !chosen.empty();
            },
            5s);
    }
    EXPECT_TRUE(taken);
    {
        std::lock_guard<std::mutex> lk(chosen_mutex);
        EXPECT_EQ(chosen, (std::vector<std::string>{"quit"}));
    }
    ASSERT_TRUE(tray->remove());
    EXPECT_FALSE(tray->exists());
    EXPECT_EQ(tray->remove().error(), "tray icon does not exist");
}

// Another client may take a window away between two of the toolkit's requests (a notification
// area or a panel that restarts), and GTK does not trap all of them. Such an error ends nothing;
// the toolkit's own traps still get theirs.
TEST_F(Services, AnXErrorOnTheToolkitsConnectionEndsNothing) {
    const std::string& display = DesktopEnvironment::get().display();
    Display* other = XOpenDisplay(display.c_str());
    ASSERT_NE(other, nullptr);
    const Window gone = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(other, gone);
    XSync(other, False);
    XCloseDisplay(other);

    int trapped = -1;
    ASSERT_TRUE(shell->run_on_main_thread(
        [&] {
            GdkDisplay* gdk = gdk_display_get_default();
            Display* x = gdk_x11_display_get_xdisplay(gdk);
            int at_x = 0, at_y = 0;
            Window child = 0;
            XTranslateCoordinates(x, gone, DefaultRootWindow(x), 0, 0, &at_x, &at_y, &child);
            gdk_x11_display_error_trap_push(gdk);
            XTranslateCoordinates(x, gone, DefaultRootWindow(x), 0, 0, &at_x, &at_y, &child);
            trapped = gdk_x11_display_error_trap_pop(gdk);
        },
        5s));
    EXPECT_EQ(trapped, BadWindow);
    // The shell goes on serving.
    EXPECT_TRUE(shell->run_on_main_thread([] {}, 5s));
}

// A desktop with a notification area (XEmbed) but no indicator host: the icon sits in the
// area, and a click on it opens the menu.
TEST_F(Services, WithoutAnIndicatorHostTheIconSitsInTheNotificationArea) {
    const std::string& display = DesktopEnvironment::get().display();
    orvi::test::Child area({"setpriv", "--pdeathsig", "TERM", "trayer", "--edge", "top", "--align", "right", "--widthtype",
                            "pixel", "--width", "120", "--heighttype", "pixel", "--height", "28", "--transparent", "false",
                            "--SetDockType", "true"},
                           display);
    ASSERT_TRUE(area.started());
    // The area is a grey bar at the screen's top right; the program's icon a blue disc.
    ASSERT_TRUE(eventually([&] { return screen_pixel(display, 600, 3) != 0; })) << "no notification area";
    auto tray = make_indicator_tray(*shell);
    std::mutex chosen_mutex;
    std::vector<std::string> chosen;
    const TrayIconSpec spec{"orvi-daruza", "Orvi Daruza", {}, {TrayMenuItem::action("open", "Open"), TrayMenuItem::action("quit", "Quit")}};
    ASSERT_TRUE(tray->create(spec, [&](const std::string& id) {
        std::lock_guard<std::mutex> lk(chosen_mutex);
        chosen.push_back(id);
    }));
    EXPECT_TRUE(eventually([&] { return screen_pixel(display, 627, 13) == 0x1a73e8UL; }, 20s))
        << "the area shows 0x" << std::hex << screen_pixel(display, 627, 13) << " where the icon belongs";
    std::this_thread::sleep_for(300ms);
    screenshot(display, "desktop-tray-in-notification-area");

    // The icon is the area's rightmost: a click on it opens the menu.
    ASSERT_EQ(xdotool(display, {"mousemove", "627", "13", "click", "1"}), 0);
    std::this_thread::sleep_for(500ms);
    screenshot(display, "desktop-tray-area-menu");
    ASSERT_EQ(xdotool(display, {"key", "Down", "Return"}), 0);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lk(chosen_mutex);
        return !chosen.empty();
    }));
    {
        std::lock_guard<std::mutex> lk(chosen_mutex);
        EXPECT_EQ(chosen, (std::vector<std::string>{"open"}));
    }
    ASSERT_TRUE(tray->remove());
}

}  // namespace
}  // namespace orvi::shell::test
