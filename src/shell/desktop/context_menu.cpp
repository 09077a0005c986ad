/*
 * Lets the platform's context menu filter work on a WebKitGTK menu. filter_webkit_context_menu()
 * wraps the menu and the hit-test result in a WebKitMenu for the length of one call; the filter
 * reads and removes entries through it and may mark the menu handled. That mark is the function's
 * return value.
 */
#include "shell/desktop/detail/context_menu.hpp"

#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace orvi::shell {
namespace {

// WebKit's menu and the click's hit-test facts as the filter reads and changes them.
class WebKitMenu final : public platform::ContextMenu {
public:
    // Both pointers are borrowed: the adapter takes no reference, so it must not outlive the call
    // that supplied them.
    WebKitMenu(WebKitContextMenu* menu, WebKitHitTestResult* hit) : menu_(menu), hit_(hit) {}

    Result<bool> target_is_editable() override {
        if (hit_ == nullptr) return fail("no hit-test result");
        return webkit_hit_test_result_context_is_editable(hit_) != FALSE;
    }
    Result<std::vector<platform::ContextMenuItem>> items() override {
        if (menu_ == nullptr) return fail("no menu");
        std::vector<platform::ContextMenuItem> out;
        // Each WebKit entry yields exactly one element, separators and unknown items included, so
        // an index in this list is the position that remove_item() expects.
        for (GList* it = webkit_context_menu_get_items(menu_); it; it = it->next) {
            auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
            if (webkit_context_menu_item_is_separator(item)) {
                out.push_back({"", true});
            } else {
                out.push_back({std::string(webkit_context_menu_item_name(webkit_context_menu_item_get_stock_action(item))), false});
            }
        }
        return out;
    }
    Status remove_item(std::size_t index) override {
        WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu_, static_cast<guint>(index));
        if (item == nullptr) return fail("no menu item at " + std::to_string(index));
        // Later items move up by one after a removal. Indexes from an earlier items() call stay
        // right only for entries before the removed one, so several removals have to run from the
        // highest index down.
        webkit_context_menu_remove(menu_, item);
        return {};
    }
    void mark_handled() override { handled_ = true; }
    bool handled() const { return handled_; }

private:
    WebKitContextMenu* menu_;
    WebKitHitTestResult* hit_;
    bool handled_ = false;
};

}  // namespace

std::string_view webkit_context_menu_item_name(int stock_action) {
    switch (static_cast<WebKitContextMenuAction>(stock_action)) {
        // WebKit lists the spelling suggestions and their commands one by one; together they
        // are the spelling item.
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
            return "spellCheck";
        case WEBKIT_CONTEXT_MENU_ACTION_CUT: return "cut";
        case WEBKIT_CONTEXT_MENU_ACTION_COPY: return "copy";
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE: return "paste";
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: return "selectAll";
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD: return "copyLinkLocation";
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD: return "copyImage";
        // Other actions get an empty name. items() still lists them, with the separator flag
        // false, which tells them from separators.
        default: return {};
    }
}

bool filter_webkit_context_menu(WebKitContextMenu* menu, WebKitHitTestResult* hit) {
    WebKitMenu adapted(menu, hit);
    platform::filter_webview_context_menu(adapted);
    return adapted.handled();
}

}  // namespace orvi::shell
