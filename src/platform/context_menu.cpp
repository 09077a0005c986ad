#include "platform/detail/context_menu.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace orvi::platform {

namespace {

constexpr std::array<std::string_view, 7> kEditableItems{"spellCheck", "undo", "redo", "cut",
                                                         "copy",       "paste", "selectAll"};
constexpr std::array<std::string_view, 3> kPageItems{"copy", "copyLinkLocation", "copyImage"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::vector<bool> select_context_menu_items(const std::vector<ContextMenuItem>& items, bool editable) {
    std::vector<bool> stay(items.size(), false);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!items[i].is_separator) stay[i] = editable ? listed(kEditableItems, items[i].name) : listed(kPageItems, items[i].name);
    }
    // A separator stays between two remaining items, the first of a run only.
    bool item_before = false;
    bool separator_pending = false;
    std::size_t pending_index = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].is_separator) {
            if (item_before && !separator_pending) {
                separator_pending = true;
                pending_index = i;
            }
        } else if (stay[i]) {
            if (separator_pending) stay[pending_index] = true;
            separator_pending = false;
            item_before = true;
        }
    }
    return stay;
}

void filter_webview_context_menu(ContextMenu& menu) {
    auto editable = menu.target_is_editable();
    auto items = menu.items();
    if (!editable || !items) return menu.mark_handled();
    std::vector<bool> stay = select_context_menu_items(items.value(), editable.value());
    // From the end, so lower indexes stay valid.
    for (std::size_t i = stay.size(); i-- > 0;) {
        if (!stay[i] && !menu.remove_item(i)) return menu.mark_handled();
    }
    if (std::none_of(stay.begin(), stay.end(), [](bool s) { return s; })) menu.mark_handled();
}

}  // namespace orvi::platform
