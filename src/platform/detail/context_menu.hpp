// The web views' right-click menu: only the editing and copying items that fit the place the
// user clicked stay; everything else goes, and a menu with nothing left is not shown. Any
// failure while filtering suppresses the menu rather than show the unfiltered one.
// The desktop backend hands each WebKit menu in as a `ContextMenu`; the headless backend has none.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace orvi::platform {

struct ContextMenuItem {
    std::string name;
    bool is_separator = false;
};

// One stay flag per item.
std::vector<bool> select_context_menu_items(const std::vector<ContextMenuItem>& items, bool editable);

// A menu about to be shown.
class ContextMenu {
public:
    virtual ~ContextMenu() = default;
    virtual Result<bool> target_is_editable() = 0;
    virtual Result<std::vector<ContextMenuItem>> items() = 0;
    virtual Status remove_item(std::size_t index) = 0;
    // No menu is shown.
    virtual void mark_handled() = 0;
};

void filter_webview_context_menu(ContextMenu& menu);

}  // namespace orvi::platform
