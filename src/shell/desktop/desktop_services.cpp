// The desktop's services beside the windows: the indicator icon with its GTK menu, libnotify
// notifications and GTK's file chooser. All GTK work runs on the shell's main thread.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "shell/desktop/desktop_shell.hpp"

#include "base/ignore_result.hpp"

namespace orvi::shell {
namespace {

// How long a tray or notification call waits for the main thread.
constexpr auto kServiceCallLimit = std::chrono::seconds(5);
constexpr const char* kFallbackIcon = "audio-input-microphone";

// --- tray ------------------------------------------------------------------------------------

// The indicator, with its own stand-in for a desktop without an indicator host: an icon in the
// notification area (XEmbed). AppIndicator's stand-in names its icon after making it, and GTK
// then takes the new icon out of the tray and puts it back while the tray embeds it, which
// leaves GDK one freeze short for the icon's window ("gdk_window_thaw_toplevel_updates:
// assertion failed" on every start on such a desktop). This one leaves the icon unnamed (the
// name only orders icons in some trays) and shows it once.
struct OrviIndicator {
    AppIndicator parent;
};
// GObject reads instance and class structs through their parent types, so `parent` and
// `parent_class` have to stay the first members.
struct OrviIndicatorClass {
    AppIndicatorClass parent_class;
};

// Generates orvi_indicator_get_type() and registers the init functions below by their names;
// renaming one of them breaks the link.
G_DEFINE_TYPE(OrviIndicator, orvi_indicator, APP_INDICATOR_TYPE)

// GTK 3 offers the notification area's icon only as the deprecated GtkStatusIcon.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

void status_icon_show_menu(AppIndicator* indicator) {
    // The menu is fetched at each click, so a menu replaced by build_menu() is picked up without
    // reconnecting anything.
    GtkMenu* menu = app_indicator_get_menu(indicator);
    if (!menu) return;
    // Returns a copy of the event being handled, or null if there is none; the copy has to be
    // freed here.
    GdkEvent* event = gtk_get_current_event();
    gtk_menu_popup_at_pointer(menu, event);
    if (event) gdk_event_free(event);
}

void status_icon_activated(GtkStatusIcon*, gpointer indicator) { status_icon_show_menu(APP_INDICATOR(indicator)); }
void status_icon_popup(GtkStatusIcon*, guint, guint, gpointer indicator) { status_icon_show_menu(APP_INDICATOR(indicator)); }

// Serves directly as the handler for "new-icon" and "new-attention-icon", whose arguments are just
// the indicator and the user data. A missing or empty name leaves the icon as it was, while the
// tooltip is brought up to date either way.
void status_icon_follow_icon(AppIndicator* indicator, gpointer icon) {
    const gchar* name = app_indicator_get_status(indicator) == APP_INDICATOR_STATUS_ATTENTION
                            ? app_indicator_get_attention_icon(indicator)
                            : app_indicator_get_icon(indicator);
    if (name && *name) gtk_status_icon_set_from_icon_name(GTK_STATUS_ICON(icon), name);
    const gchar* title = app_indicator_get_title(indicator);
    gtk_status_icon_set_tooltip_text(GTK_STATUS_ICON(icon), title ? title : "");
}

void status_icon_follow_status(AppIndicator* indicator, const gchar*, gpointer icon) {
    status_icon_follow_icon(indicator, icon);
    const gboolean visible = app_indicator_get_status(indicator) != APP_INDICATOR_STATUS_PASSIVE;
    // Visibility is touched only when it really changes. Setting it again would disturb an icon
    // that the tray may just be embedding.
    if (gtk_status_icon_get_visible(GTK_STATUS_ICON(icon)) != visible) gtk_status_icon_set_visible(GTK_STATUS_ICON(icon), visible);
}

void status_icon_follow_title(GObject* indicator, GParamSpec*, gpointer icon) {
    status_icon_follow_icon(APP_INDICATOR(indicator), icon);
}

GtkStatusIcon* orvi_indicator_fallback(AppIndicator* indicator) {
    GtkStatusIcon* icon = gtk_status_icon_new();
    if (const gchar* title = app_indicator_get_title(indicator)) gtk_status_icon_set_title(icon, title);
    status_icon_follow_status(indicator, nullptr, icon);
    g_signal_connect(icon, "activate", G_CALLBACK(status_icon_activated), indicator);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(status_icon_popup), indicator);
    g_signal_connect(indicator, "new-icon", G_CALLBACK(status_icon_follow_icon), icon);
    g_signal_connect(indicator, "new-attention-icon", G_CALLBACK(status_icon_follow_icon), icon);
    g_signal_connect(indicator, "new-status", G_CALLBACK(status_icon_follow_status), icon);
    g_signal_connect(indicator, "notify::title", G_CALLBACK(status_icon_follow_title), icon);
    return icon;
}

void orvi_indicator_unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
    // The connections run both ways: handlers on the indicator carry the icon as data, and
    // handlers on the icon carry the indicator. Both sets have to go before the icon is released,
    // or a later signal would reach a freed object.
    g_signal_handlers_disconnect_by_data(indicator, icon);
    g_signal_handlers_disconnect_by_data(icon, indicator);
    gtk_status_icon_set_visible(icon, FALSE);
    g_object_unref(icon);
}

G_GNUC_END_IGNORE_DEPRECATIONS

void orvi_indicator_class_init(OrviIndicatorClass* klass) {
    klass->parent_class.fallback = orvi_indicator_fallback;
    klass->parent_class.unfallback = orvi_indicator_unfallback;
}

void orvi_indicator_init(OrviIndicator*) {}

AppIndicator* make_indicator(const std::string& id, const char* icon, const char* theme_path) {
    // Created through g_object_new with our own type, since app_indicator_new() would make a plain
    // AppIndicator without the overrides above. The properties are name and value pairs, ended by
    // the null pointer.
    return APP_INDICATOR(g_object_new(orvi_indicator_get_type(), "id", id.c_str(), "category", "ApplicationStatus",
                                      "icon-name", icon, "icon-theme-path", theme_path, nullptr));
}

// Keeps three views of the menu in step: spec_ is the model, menu_ the GTK widgets, and items_
// leads from an item's id to its widget. Changes pass through on_main(), which runs them on the
// main thread under mutex_. Clicks travel the other way: GTK calls on_activate(), which updates
// the model and then calls handler_.
class IndicatorTray final : public Tray {
public:
    explicit IndicatorTray(DesktopShell& shell) : shell_(shell) {}
    ~IndicatorTray() override { ignore_result(remove(), "a destructor has nowhere to report a tray that is gone"); }

    Status create(const TrayIconSpec& spec, TrayMenuHandler on_menu_click) override {
        ORVI_CHECK(validate_tray_menu(spec.menu));
        return on_main([&]() -> Status {
            if (indicator_) return fail("tray icon already exists");
            // No icon of its own: the program's icon from our theme folder, else the theme's microphone.
            const std::string id = spec.id.empty() ? "orvi-daruza" : spec.id;
            const std::filesystem::path theme = shell_.icon_theme_path();
            if (!spec.icon.empty()) {
                indicator_ = make_indicator(id, spec.icon.c_str(), nullptr);
            } else if (!theme.empty()) {
                indicator_ = make_indicator(id, kAppIconName, theme.c_str());
            } else {
                indicator_ = make_indicator(id, kFallbackIcon, nullptr);
            }
            if (!indicator_) return fail("the indicator could not be created");
            // Connected before the indicator becomes active, so that the first report about a host
            // is not missed.
            g_signal_connect(indicator_, "connection-changed", G_CALLBACK(on_connection), this);
            app_indicator_set_title(indicator_, spec.tooltip.c_str());
            // build_menu() reads spec_, so the spec has to be stored first. The status turns
            // active last, when the menu is in place.
            spec_ = spec;
            handler_ = std::move(on_menu_click);
            build_menu();
            app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
            return {};
        });
    }

    Status set_menu(std::vector<TrayMenuItem> menu) override {
        // Checked on the caller's thread before anything is changed: a menu that is refused leaves
        // the present one standing.
        ORVI_CHECK(validate_tray_menu(menu));
        return on_main([&]() -> Status {
            if (!indicator_) return fail("tray icon does not exist");
            spec_.menu = std::move(menu);
            build_menu();
            return {};
        });
    }

    Status set_item_enabled(std::string_view item_id, bool enabled) override {
        return change_item(item_id, [&](TrayMenuItem& item, GtkWidget* widget) -> Status {
            item.enabled = enabled;
            gtk_widget_set_sensitive(widget, enabled);
            return {};
        });
    }

    Status set_item_checked(std::string_view item_id, bool checked) override {
        return change_item(item_id, [&](TrayMenuItem& item, GtkWidget* widget) -> Status {
            if (item.kind != TrayMenuItem::Kind::Check) return fail("menu item `" + item.id + "` is not a check item");
            item.checked = checked;
            // Changing the mark makes GTK emit "activate", just as a click does. quiet_ makes
            // on_activate() return at once, so the program's own change is not reported as the
            // user's. It would also run under mutex_ here, where a handler that asked exists()
            // would wait for itself.
            quiet_ = true;
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked);
            quiet_ = false;
            return {};
        });
    }

    Status set_item_text(std::string_view item_id, std::string text) override {
        return change_item(item_id, [&](TrayMenuItem& item, GtkWidget* widget) -> Status {
            item.text = text;
            gtk_menu_item_set_label(GTK_MENU_ITEM(widget), text.c_str());
            return {};
        });
    }

    Status set_tooltip(std::string tooltip) override {
        return on_main([&]() -> Status {
            if (!indicator_) return fail("tray icon does not exist");
            spec_.tooltip = tooltip;
            app_indicator_set_title(indicator_, tooltip.c_str());
            return {};
        });
    }

    Status remove() override {
        // Spares the trip to the main thread when there is no icon, as for a destructor after an
        // explicit remove(). exists() gives the lock back before on_main() takes it; the mutex is
        // not recursive. The state is tested again inside, because it may have changed in between.
        if (!exists()) return fail("tray icon does not exist");
        return on_main([&]() -> Status {
            if (!indicator_) return fail("tray icon does not exist");
            app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
            // The handlers carry `this`, and the indicator may live on if others hold a reference,
            // so they are disconnected before our reference is dropped.
            g_signal_handlers_disconnect_by_data(indicator_, this);
            // The indicator holds the menu: the menu goes first, then the indicator's hold.
            if (menu_) gtk_widget_destroy(menu_);
            menu_ = nullptr;
            g_object_unref(indicator_);
            indicator_ = nullptr;
            items_.clear();
            return {};
        });
    }

    bool exists() const override {
        std::lock_guard<std::mutex> lk(mutex_);
        return indicator_ != nullptr;
    }

    bool shown_on_desktop() const override { return connected_.load(); }

    // The menu as a popup at the pointer (what a click on the icon opens), for screenshots.
    Status popup_menu() override {
        return on_main([&]() -> Status {
            if (!menu_) return fail("tray icon does not exist");
            GdkDisplay* display = gdk_display_get_default();
            GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
            GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
            if (!pointer) return fail("no pointer to open the menu at");
            // A rectangle of one pixel at the pointer's position in root window coordinates; the
            // menu's top left corner is placed at its bottom right.
            GdkRectangle at{0, 0, 1, 1};
            gdk_device_get_position(pointer, nullptr, &at.x, &at.y);
            gtk_menu_popup_at_rect(GTK_MENU(menu_), gdk_get_default_root_window(), &at, GDK_GRAVITY_SOUTH_EAST,
                                   GDK_GRAVITY_NORTH_WEST, nullptr);
            return {};
        });
    }

private:
    // Runs `work` on the main thread and passes on its status; if the work could not be run there,
    // that error is returned instead. The lock is taken inside the closure, not by the caller: a
    // caller that held mutex_ while waiting would block the main thread as soon as that needed the
    // lock.
    Status on_main(const std::function<Status()>& work) {
        Status outcome = fail("the tray did not answer");
        ORVI_CHECK(shell_.run_on_main_thread(
            [&] {
                std::lock_guard<std::mutex> lk(mutex_);
                outcome = work();
            },
            kServiceCallLimit));
        return outcome;
    }

    // Hands `change` both the model entry and its widget, so that one call updates the two
    // together. The model has to follow, because build_menu() creates widgets from spec_ alone. An
    // unknown id is an error and changes nothing. Separators are not in items_ and so cannot be
    // addressed.
    template <class Change>
    Status change_item(std::string_view item_id, Change&& change) {
        return on_main([&]() -> Status {
            if (!indicator_) return fail("tray icon does not exist");
            auto it = items_.find(std::string(item_id));
            if (it == items_.end()) return fail("unknown menu item `" + std::string(item_id) + "`");
            for (auto& item : spec_.menu)
                if (item.id == item_id) return change(item, it->second);
            return fail("unknown menu item `" + std::string(item_id) + "`");
        });
    }

    // Under the lock, on the main thread.
    void build_menu() {
        if (menu_) gtk_widget_destroy(menu_);
        // The stored widget pointers belonged to the menu just destroyed.
        items_.clear();
        menu_ = gtk_menu_new();
        for (const auto& item : spec_.menu) {
            GtkWidget* widget = nullptr;
            switch (item.kind) {
                case TrayMenuItem::Kind::Separator: widget = gtk_separator_menu_item_new(); break;
                case TrayMenuItem::Kind::Check:
                    widget = gtk_check_menu_item_new_with_label(item.text.c_str());
                    // The mark is set before "activate" is connected further down, so building the
                    // menu does not look like a click.
                    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
                    break;
                case TrayMenuItem::Kind::Action: widget = gtk_menu_item_new_with_label(item.text.c_str()); break;
            }
            if (item.kind != TrayMenuItem::Kind::Separator) {
                gtk_widget_set_sensitive(widget, item.enabled);
                // The widget owns its copy of the id and frees it with g_free. on_activate() can
                // therefore read the id without depending on the strings in spec_.
                g_object_set_data_full(G_OBJECT(widget), "orvi-item", g_strdup(item.id.c_str()), g_free);
                g_signal_connect(widget, "activate", G_CALLBACK(on_activate), this);
                items_.emplace(item.id, widget);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
        }
        gtk_widget_show_all(menu_);
        // The indicator has to be given the new menu on each rebuild, as the one it had was
        // destroyed above.
        app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    }

    static void on_activate(GtkMenuItem* widget, gpointer data) {
        auto* self = static_cast<IndicatorTray*>(data);
        if (self->quiet_) return;
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "orvi-item"));
        if (!id) return;
        // The mark flips as the native menu does; the model follows it. (The model is only
        // changed on the main thread, where this runs.)
        for (auto& item : self->spec_.menu)
            if (item.id == id && item.kind == TrayMenuItem::Kind::Check)
                item.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
        // Works on a copy, so the function being run stays alive even if the handler leads to
        // handler_ being replaced. mutex_ is not held here, which leaves the handler free to use
        // methods that take it.
        const TrayMenuHandler handler = self->handler_;
        if (handler) handler(id);
    }

    static void on_connection(AppIndicator*, gboolean connected, gpointer data) {
        static_cast<IndicatorTray*>(data)->connected_.store(connected != FALSE);
    }

    DesktopShell& shell_;
    mutable std::mutex mutex_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    std::map<std::string, GtkWidget*> items_;
    TrayIconSpec spec_;
    TrayMenuHandler handler_;
    bool quiet_ = false;
    // Written by the signal handler without mutex_ and read by shown_on_desktop() from other
    // threads, hence atomic.
    std::atomic<bool> connected_{false};
};

// --- notifications ---------------------------------------------------------------------------

class LibnotifyNotifier final : public platform::Notifier {
public:
    LibnotifyNotifier(DesktopShell& shell, std::string app_id) : shell_(shell), app_id_(std::move(app_id)) {}

    Status show(platform::Notification notification) override {
        Status outcome = fail("the notification was not shown");
        ORVI_CHECK(shell_.run_on_main_thread(
            [&] {
                // libnotify is initialised at the first notification, not when the object is made.
                // If that fails, the next call tries again.
                if (!notify_is_initted() && !notify_init(app_id_.c_str())) {
                    outcome = fail("the notification service could not be reached");
                    return;
                }
                // The program's icon file when the pages carry it; notification servers take a path.
                const std::filesystem::path theme = shell_.icon_theme_path();
                const std::string icon = theme.empty() ? std::string(kFallbackIcon)
                                                       : (theme / "hicolor" / "scalable" / "apps" /
                                                          (std::string(kAppIconName) + ".svg")).string();
                NotifyNotification* n = notify_notification_new(notification.title.c_str(), notification.body.c_str(), icon.c_str());
                notify_notification_set_app_name(n, notification.app_id.empty() ? app_id_.c_str() : notification.app_id.c_str());
                if (notification.on_activated) {
                    // The callback can come long after this call, so the function moves to the
                    // heap. libnotify gets a matching delete function and frees it together with
                    // the notification, also when showing fails below. "default" is the action
                    // that a click on the notification itself triggers.
                    auto* handler = new std::function<void()>(std::move(notification.on_activated));
                    notify_notification_add_action(
                        n, "default", "Open",
                        [](NotifyNotification*, char*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); },
                        handler, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
                }
                GError* error = nullptr;
                if (!notify_notification_show(n, &error)) {
                    outcome = fail(error ? std::string(error->message) : std::string("the notification was not shown"));
                    if (error) g_error_free(error);
                    // No "closed" signal will follow a notification that was never shown, so the
                    // reference is dropped here.
                    g_object_unref(n);
                    return;
                }
                // Kept until the service closes it, so that a click still reaches its handler.
                g_signal_connect(n, "closed", G_CALLBACK(+[](NotifyNotification* gone, gpointer) { g_object_unref(gone); }), nullptr);
                outcome = {};
            },
            kServiceCallLimit));
        return outcome;
    }

private:
    DesktopShell& shell_;
    std::string app_id_;
};

// --- file dialogs ----------------------------------------------------------------------------

class GtkFileDialog final : public platform::FileDialog {
public:
    explicit GtkFileDialog(DesktopShell& shell) : shell_(shell) {}

    std::optional<std::string> pick_file(const platform::FileDialogRequest& request) override { return run(request, false); }
    std::optional<std::string> save_file(const platform::FileDialogRequest& request) override { return run(request, true); }

private:
    std::optional<std::string> run(const platform::FileDialogRequest& request, bool save) {
        std::optional<std::string> chosen;
        // The user may take their time; the caller waits on a worker thread.
        ignore_result(shell_.run_on_main_thread([&] { chosen = show(request, save); }, std::chrono::hours(24)),
                      "a dialog that could not be shown answers with no choice");
        return chosen;
    }

    static std::optional<std::string> show(const platform::FileDialogRequest& request, bool save) {
        GtkWidget* dialog = gtk_file_chooser_dialog_new(save ? "Save" : "Open", nullptr,
                                                        save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
                                                        "_Cancel", GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open",
                                                        GTK_RESPONSE_ACCEPT, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        // Restricts the choice to local files, since the result is handed back as a plain path.
        gtk_file_chooser_set_local_only(chooser, TRUE);
        if (save) {
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
            if (!request.suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
        }
        for (const auto& f : request.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.label.c_str());
            for (const auto& ext : f.extensions) {
                // Either case of the extension: "*.[wW][aA][vV]".
                std::string pattern = "*.";
                for (char c : ext) {
                    const char lo = static_cast<char>(g_ascii_tolower(c));
                    const char up = static_cast<char>(g_ascii_toupper(c));
                    // Digits and other characters without case stay as they are: "mp3" becomes
                    // "*.[mM][pP]3".
                    if (lo == up) {
                        pattern += c;
                    } else {
                        pattern += std::string("[") + lo + up + "]";
                    }
                }
                gtk_file_filter_add_pattern(filter, pattern.c_str());
            }
            // The chooser takes ownership of the filter, so it is not released here.
            gtk_file_chooser_add_filter(chooser, filter);
        }
        std::optional<std::string> chosen;
        // Runs a nested main loop until the dialog is answered. Other main thread work, such as
        // tray calls, can still be served meanwhile.
        if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            if (char* file = gtk_file_chooser_get_filename(chooser)) {
                chosen = file;
                // GTK returns a newly allocated string, which is ours to free once it is copied.
                g_free(file);
            }
        }
        gtk_widget_destroy(dialog);
        return chosen;
    }

    DesktopShell& shell_;
};

// --- the backend -----------------------------------------------------------------------------

class DesktopBackend final : public Backend {
public:
    // Ties the services to one DesktopShell. Members are initialised in the order of their
    // declaration, so shell_ has to stay first: the other three are built with a reference to it.
    // They are destroyed in reverse, which lets the shell go last.
    explicit DesktopBackend(const BackendConfig& config)
        : shell_(DesktopShellConfig{config.web_root, config.app_id.empty() ? "de.orvi.typing" : config.app_id}),
          tray_(make_indicator_tray(shell_)),
          notifier_(make_libnotify_notifier(shell_, config.app_id)),
          dialogs_(make_gtk_file_dialog(shell_)) {}
    ~DesktopBackend() override {
        // The services use the shell's main thread; they go before it.
        tray_.reset();
        if (notify_is_initted()) notify_uninit();
    }

    std::string_view name() const override { return "desktop"; }
    Shell& shell() override { return shell_; }
    Status start() override { return shell_.start(); }
    void set_shell_command_handler(InvokeHandler handler) override { shell_.set_shell_command_handler(std::move(handler)); }
    Tray& tray() override { return *tray_; }
    platform::Notifier& notifier() override { return *notifier_; }
    // The dialog refers to the backend's shell, so a shared pointer kept by a caller must not be
    // used after the backend is gone.
    std::shared_ptr<platform::FileDialog> file_dialog() override { return dialogs_; }
    bool tray_shown() const override { return tray_->shown_on_desktop(); }

private:
    DesktopShell shell_;
    std::unique_ptr<Tray> tray_;
    std::unique_ptr<platform::Notifier> notifier_;
    std::shared_ptr<platform::FileDialog> dialogs_;
};

}  // namespace

std::unique_ptr<Tray> make_indicator_tray(DesktopShell& shell) { return std::make_unique<IndicatorTray>(shell); }

std::unique_ptr<platform::Notifier> make_libnotify_notifier(DesktopShell& shell, const std::string& app_id) {
    // An empty id falls back to the same default that DesktopBackend gives its shell, so both go
    // by one id.
    return std::make_unique<LibnotifyNotifier>(shell, app_id.empty() ? "de.orvi.typing" : app_id);
}

std::shared_ptr<platform::FileDialog> make_gtk_file_dialog(DesktopShell& shell) {
    return std::make_shared<GtkFileDialog>(shell);
}

Result<std::unique_ptr<Backend>> make_desktop_backend(const BackendConfig& config) {
    // Tested before anything is built: without a display the caller gets an error and no shell is
    // constructed.
    if (!desktop_display_available()) return fail("no display to open windows on");
    return std::unique_ptr<Backend>(std::make_unique<DesktopBackend>(config));
}

}  // namespace orvi::shell
