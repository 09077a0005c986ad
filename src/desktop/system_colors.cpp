/*
 * Turns raw appearance values into colours, caches them and brings them to the settings store and
 * to an announcer. Watchers and refresh both go through read_and_cache, which marks the store as
 * stale; refresh then writes. The cache and the store state have separate mutexes that are never
 * held together.
 */
#include "desktop/detail/system_colors.hpp"

#include <fmt/core.h>

#include "base/ignore_result.hpp"

namespace orvi::desktop {

OrderedJson SystemColors::to_json() const {
    OrderedJson out = OrderedJson::object();
    // The same object goes into the settings store and to the windows, so renaming a key affects
    // both.
    out["accent"] = accent;
    out["colorPrevalence"] = color_prevalence;
    out["appsUseLightTheme"] = apps_use_light_theme;
    out["highContrast"] = high_contrast;
    return out;
}

SystemColors read_system_colors(const platform::SystemAppearance& appearance) {
    const platform::AppearanceValues values = appearance.read();
    SystemColors colors;
    auto hex = [](std::uint32_t r, std::uint32_t g, std::uint32_t b) {
        // The mask keeps the low byte of each argument, so callers only shift.
        return fmt::format("#{:02X}{:02X}{:02X}", r & 0xFF, g & 0xFF, b & 0xFF);
    };
    if (values.accent_color) {
        const std::uint32_t v = *values.accent_color;  // 0xAABBGGRR
        // Red is the lowest byte here: 0xFFE8731A gives 1A, 73 and E8, hence "#1A73E8".
        colors.accent = hex(v, v >> 8, v >> 16);
    } else if (values.colorization_color) {
        const std::uint32_t v = *values.colorization_color;  // 0xAARRGGBB
        // Red sits above green and blue here: 0xC41A73E8 also gives "#1A73E8", and the alpha byte
        // is masked away.
        colors.accent = hex(v >> 16, v >> 8, v);
    }
    colors.color_prevalence = values.color_prevalence && *values.color_prevalence != 0;
    // Only an explicit 0 means dark; an absent value counts as light.
    colors.apps_use_light_theme = !(values.apps_use_light_theme && *values.apps_use_light_theme == 0);
    colors.high_contrast = values.high_contrast.value_or(false);
    return colors;
}

SystemColorsService::SystemColorsService(platform::SystemAppearance& appearance, StoreWriter write_store,
                                         Background background)
    : appearance_(appearance), write_store_(std::move(write_store)), background_(std::move(background)) {}

std::optional<SystemColors> SystemColorsService::cached() const {
    std::lock_guard<std::mutex> lk(cache_mutex_);
    return cache_;
}

SystemColors SystemColorsService::read_and_cache() {
    SystemColors colors = read_system_colors(appearance_);
    {
        std::lock_guard<std::mutex> lk(cache_mutex_);
        cache_ = colors;
    }
    std::lock_guard<std::mutex> lk(store_mutex_);
    store_state_ = StoreState::Stale;
    return colors;
}

SystemColors SystemColorsService::get_cached() {
    std::optional<SystemColors> colors = cached();
    if (!colors) {
        colors = read_system_colors(appearance_);
        std::lock_guard<std::mutex> lk(cache_mutex_);
        cache_ = colors;
    }
    if (background_ && write_store_) {
        // The job owns copies of the writer and the JSON, so it does not touch the service when it
        // runs later.
        background_([write = write_store_, json = colors->to_json()] {
            ignore_result(write(json), "the colors are read from the system again at the next start");
        });
    }
    return *colors;
}

Status SystemColorsService::refresh() {
    SystemColors colors = read_and_cache();
    std::lock_guard<std::mutex> lk(store_mutex_);
    switch (store_state_) {
        case StoreState::Stale: {
            Status written = write_store_ ? write_store_(colors.to_json()) : Status(fail("settings store is unavailable"));
            if (written) {
                store_state_ = StoreState::Saved;
                return {};
            }
            store_state_ = StoreState::Failed;
            store_error_ = written.error();
            return written;
        }
        // Reached when another refresh wrote between the reading above and this lock; its outcome
        // is returned without a second write.
        case StoreState::Saved:
            return {};
        case StoreState::Failed:
            return fail(store_error_);
    }
    return {};
}

void SystemColorsService::watch(platform::AppearanceGroup group, const Announcer& announce) {
    // The first reading is the baseline and is not announced. Each watcher compares with its own
    // last reading, so a change that wakes both groups is announced by both.
    SystemColors last = read_and_cache();
    while (appearance_.wait_for_change(group)) {
        SystemColors current = read_and_cache();
        if (current == last) continue;
        if (announce) announce(current);
        last = current;
    }
}

}  // namespace orvi::desktop
