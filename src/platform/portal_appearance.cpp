// The desktop portal's appearance settings as the colour code's values.
#include <gio/gio.h>

#include <atomic>
#include <cmath>
#include <string>

#include "platform/detail/system_appearance.hpp"

namespace orvi::platform {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";

// Unwraps nested variants ("Read" answers a variant inside a variant).
GVariant* unwrap(GVariant* value) {
    while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    return value;
}

bool in_group(const char* key, AppearanceGroup group) {
    const std::string k(key ? key : "");
    if (group == AppearanceGroup::WindowManager) return k == "accent-color";
    return k == "color-scheme" || k == "contrast";
}

class PortalAppearance final : public SystemAppearance {
public:
    explicit PortalAppearance(GDBusConnection* bus) : bus_(bus) {}
    ~PortalAppearance() override {
        if (bus_) g_object_unref(bus_);
    }

    AppearanceValues read() const override {
        AppearanceValues values;
        if (!bus_) return values;
        if (GVariant* scheme = read_setting("color-scheme"); scheme) {
            if (g_variant_is_of_type(scheme, G_VARIANT_TYPE_UINT32)) {
                const guint32 v = g_variant_get_uint32(scheme);
                if (v == 1) values.apps_use_light_theme = 0;
                if (v == 2) values.apps_use_light_theme = 1;
            }
            g_variant_unref(scheme);
        }
        if (GVariant* accent = read_setting("accent-color"); accent) {
            if (g_variant_is_of_type(accent, G_VARIANT_TYPE("(ddd)"))) {
                double r = 0, g = 0, b = 0;
                g_variant_get(accent, "(ddd)", &r, &g, &b);
                auto byte = [](double c) { return static_cast<std::uint32_t>(std::lround(c * 255.0)); };
                if (r >= 0 && r <= 1 && g >= 0 && g <= 1 && b >= 0 && b <= 1) {
                    values.accent_color = 0xFF000000u | (byte(b) << 16) | (byte(g) << 8) | byte(r);
                }
            }
            g_variant_unref(accent);
        }
        if (GVariant* contrast = read_setting("contrast"); contrast) {
            if (g_variant_is_of_type(contrast, G_VARIANT_TYPE_UINT32)) values.high_contrast = g_variant_get_uint32(contrast) == 1;
            g_variant_unref(contrast);
        } else {
            values.high_contrast = false;
        }
        return values;
    }

    bool wait_for_change(AppearanceGroup group) override {
        if (!bus_ || g_dbus_connection_is_closed(bus_)) return false;
        struct Wait {
            AppearanceGroup group;
            bool changed = false;
        } wait{group};
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        const guint subscription = g_dbus_connection_signal_subscribe(
            bus_, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, kAppearance, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer data) {
                auto* w = static_cast<Wait*>(data);
                const gchar* ns = nullptr;
                const gchar* key = nullptr;
                GVariant* value = nullptr;
                g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
                if (value) g_variant_unref(value);
                if (in_group(key, w->group)) w->changed = true;
            },
            &wait, nullptr);
        // Wakes the loop now and then so that a closed bus ends the wait.
        GSource* tick = g_timeout_source_new_seconds(1);
        g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
        g_source_attach(tick, context);
        bool alive = true;
        while (!wait.changed && (alive = !g_dbus_connection_is_closed(bus_))) g_main_context_iteration(context, TRUE);
        g_source_destroy(tick);
        g_source_unref(tick);
        g_dbus_connection_signal_unsubscribe(bus_, subscription);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
        return alive && wait.changed;
    }

private:
    GVariant* read_setting(const char* key) const {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus_, kPortalName, kPortalPath, kSettingsInterface, "Read",
                                                      g_variant_new("(ss)", kAppearance, key), G_VARIANT_TYPE("(v)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
        if (!reply) {
            g_clear_error(&error);
            return nullptr;
        }
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        return unwrap(value);
    }

    GDBusConnection* bus_;
};

}  // namespace

std::unique_ptr<SystemAppearance> open_portal_appearance() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    return std::make_unique<PortalAppearance>(bus);
}

}  // namespace orvi::platform
