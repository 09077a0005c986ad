// The desktop's colour settings as the colour code reads them: the values of the Windows
// personalisation (accent colour 0xAABBGGRR, colorization colour 0xAARRGGBB, colour
// prevalence, light app mode) and the high-contrast switch, each absent when the desktop
// does not say. Two groups can be watched for changes: the window-manager group (accent,
// prevalence) and the personalisation group (light or dark mode, contrast).
// `PortalAppearance` reads the freedesktop desktop portal's appearance settings over D-Bus;
// `SimulatedAppearance` holds values set by tests.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace orvi::platform {

struct AppearanceValues {
    std::optional<std::uint32_t> accent_color;
    std::optional<std::uint32_t> colorization_color;
    std::optional<std::uint32_t> color_prevalence;
    std::optional<std::uint32_t> apps_use_light_theme;
    // Absent when the query fails.
    std::optional<bool> high_contrast;
};

enum class AppearanceGroup { WindowManager, Personalize };

class SystemAppearance {
public:
    virtual ~SystemAppearance() = default;
    virtual AppearanceValues read() const = 0;
    // Blocks until a value of the group changes; false when no wait can be made (the
    // watcher then ends).
    virtual bool wait_for_change(AppearanceGroup group) = 0;
};

class SimulatedAppearance final : public SystemAppearance {
public:
    AppearanceValues read() const override;
    bool wait_for_change(AppearanceGroup group) override;

    // Replaces the values and wakes the waiters of `group`.
    void change(AppearanceValues values, AppearanceGroup group);
    void set(AppearanceValues values);
    // Every wait, current and later, answers false.
    void end_waits();

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    AppearanceValues values_;
    std::uint64_t changes_[2] = {0, 0};
    bool ended_ = false;
};

// The session bus's desktop portal (namespace org.freedesktop.appearance: color-scheme,
// accent-color, contrast). Without a session bus or portal every value is absent and waits
// fail.
std::unique_ptr<SystemAppearance> open_portal_appearance();

}  // namespace orvi::platform
