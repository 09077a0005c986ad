// The simulated tray icon and the menu check shared by the backends; see tray.hpp.
#include "shell/detail/tray.hpp"

#include <set>

#include <fmt/core.h>

namespace orvi::shell {

Status validate_tray_menu(const std::vector<TrayMenuItem>& menu) {
    std::set<std::string, std::less<>> ids;
    for (const auto& item : menu) {
        if (item.kind == TrayMenuItem::Kind::Separator) continue;
        if (item.id.empty()) return fail("menu item without an id");
        if (!ids.insert(item.id).second) return fail(fmt::format("duplicate menu item id `{}`", item.id));
    }
    return {};
}

Status SimulatedTray::create(const TrayIconSpec& spec, TrayMenuHandler on_menu_click) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (create_error_) {
        std::string error = std::move(*create_error_);
        create_error_.reset();
        return fail(std::move(error));
    }
    if (icon_) return fail("tray icon already exists");
    ORVI_CHECK(validate_tray_menu(spec.menu));
    icon_ = spec;
    handler_ = std::move(on_menu_click);
    return {};
}

Status SimulatedTray::set_menu(std::vector<TrayMenuItem> menu) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (!icon_) return fail("tray icon does not exist");
    ORVI_CHECK(validate_tray_menu(menu));
    icon_->menu = std::move(menu);
    return {};
}

TrayMenuItem* SimulatedTray::find_locked(std::string_view item_id) {
    if (!icon_) return nullptr;
    for (auto& item : icon_->menu)
        if (item.kind != TrayMenuItem::Kind::Separator && item.id == item_id) return &item;
    return nullptr;
}

Status SimulatedTray::set_item_enabled(std::string_view item_id, bool enabled) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (!icon_) return fail("tray icon does not exist");
    TrayMenuItem* item = find_locked(item_id);
    if (!item) return fail(fmt::format("unknown menu item `{}`", item_id));
    item->enabled = enabled;
    return {};
}

Status SimulatedTray::set_item_checked(std::string_view item_id, bool checked) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (!icon_) return fail("tray icon does not exist");
    TrayMenuItem* item = find_locked(item_id);
    if (!item) return fail(fmt::format("unknown menu item `{}`", item_id));
    if (item->kind != TrayMenuItem::Kind::Check) return fail(fmt::format("menu item `{}` is not a check item", item_id));
    item->checked = checked;
    return {};
}

Status SimulatedTray::set_item_text(std::string_view item_id, std::string text) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (!icon_) return fail("tray icon does not exist");
    TrayMenuItem* item = find_locked(item_id);
    if (!item) return fail(fmt::format("unknown menu item `{}`", item_id));
    item->text = std::move(text);
    return {};
}

Status SimulatedTray::set_tooltip(std::string tooltip) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (!icon_) return fail("tray icon does not exist");
    icon_->tooltip = std::move(tooltip);
    return {};
}

Status SimulatedTray::remove() {
    std::lock_guard<std::mutex> lk(mutex_);
    if (!icon_) return fail("tray icon does not exist");
    icon_.reset();
    handler_ = nullptr;
    return {};
}

bool SimulatedTray::exists() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return icon_.has_value();
}

void SimulatedTray::fail_next_create(std::string error) {
    std::lock_guard<std::mutex> lk(mutex_);
    create_error_ = std::move(error);
}

std::optional<TrayIconSpec> SimulatedTray::icon() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return icon_;
}

bool SimulatedTray::choose(std::string_view item_id) {
    TrayMenuHandler handler;
    std::string id;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        TrayMenuItem* item = find_locked(item_id);
        if (!item || !item->enabled) return false;
        if (item->kind == TrayMenuItem::Kind::Check) item->checked = !item->checked;
        handler = handler_;
        id = item->id;
    }
    if (handler) handler(id);
    return true;
}

}  // namespace orvi::shell
