// The tray icon: one icon in the desktop's notification area with a tooltip and a menu of
// items (actions, check items, separators). Choosing an enabled item calls the menu handler
// with the item's id; a check item flips its mark first, as native menus do.
// `SimulatedTray` keeps the icon in memory and lets tests choose items.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace orvi::shell {

struct TrayMenuItem {
    enum class Kind { Action, Check, Separator };
    Kind kind = Kind::Action;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;  // check items only

    static TrayMenuItem action(std::string id, std::string text) {
        return {Kind::Action, std::move(id), std::move(text), true, false};
    }
    static TrayMenuItem check(std::string id, std::string text, bool checked) {
        return {Kind::Check, std::move(id), std::move(text), true, checked};
    }
    static TrayMenuItem separator() { return {Kind::Separator, {}, {}, true, false}; }

    bool operator==(const TrayMenuItem&) const = default;
};

struct TrayIconSpec {
    std::string id;
    std::string tooltip;
    // Icon image file; empty means the program's default window icon.
    std::filesystem::path icon;
    std::vector<TrayMenuItem> menu;
};

using TrayMenuHandler = std::function<void(const std::string& item_id)>;

// Errors are texts: "tray icon already exists", "tray icon does not exist",
// "duplicate menu item id `x`", "menu item without an id", "unknown menu item `x`",
// "menu item `x` is not a check item".
class Tray {
public:
    virtual ~Tray() = default;
    virtual Status create(const TrayIconSpec& spec, TrayMenuHandler on_menu_click) = 0;
    virtual Status set_menu(std::vector<TrayMenuItem> menu) = 0;
    virtual Status set_item_enabled(std::string_view item_id, bool enabled) = 0;
    virtual Status set_item_checked(std::string_view item_id, bool checked) = 0;
    virtual Status set_item_text(std::string_view item_id, std::string text) = 0;
    virtual Status set_tooltip(std::string tooltip) = 0;
    virtual Status remove() = 0;
    virtual bool exists() const = 0;
    // Whether the desktop really shows the icon (a model or an icon no panel hosts: false).
    virtual bool shown_on_desktop() const { return false; }
    // Opens the icon's menu at the pointer, as a click on the icon does.
    virtual Status popup_menu() { return fail("this tray has no menu to show"); }
};

// Checks a menu: every item but a separator has a non-empty id, and ids are unique.
Status validate_tray_menu(const std::vector<TrayMenuItem>& menu);

class SimulatedTray final : public Tray {
public:
    Status create(const TrayIconSpec& spec, TrayMenuHandler on_menu_click) override;
    Status set_menu(std::vector<TrayMenuItem> menu) override;
    Status set_item_enabled(std::string_view item_id, bool enabled) override;
    Status set_item_checked(std::string_view item_id, bool checked) override;
    Status set_item_text(std::string_view item_id, std::string text) override;
    Status set_tooltip(std::string tooltip) override;
    Status remove() override;
    bool exists() const override;

    // The next `create` fails with this text (once).
    void fail_next_create(std::string error);
    // The icon as it is now; nothing when there is none.
    std::optional<TrayIconSpec> icon() const;
    // The user chooses an item: answers whether the handler was called (the icon exists and
    // the item is an enabled action or check item).
    bool choose(std::string_view item_id);

private:
    TrayMenuItem* find_locked(std::string_view item_id);

    mutable std::mutex mutex_;
    std::optional<TrayIconSpec> icon_;
    TrayMenuHandler handler_;
    std::optional<std::string> create_error_;
};

}  // namespace orvi::shell
