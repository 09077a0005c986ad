/*
 * Checks which entries of a web view's context menu survive the filter, first as a pure selection
 * and then on a whole menu. The table test turns short name lists into items, asks for one keep
 * flag per item and compares the surviving names. The second test hands an in-memory menu to
 * filter_webview_context_menu and reads the outcome from its public fields.
 */
#include "platform/detail/context_menu.hpp"

#include <gtest/gtest.h>

namespace orvi::platform {
namespace {

// "|" stands for a separator: {"copy", "|"} becomes {"copy", false} and {"", true}.
std::vector<ContextMenuItem> menu_of(std::initializer_list<const char*> names) {
    std::vector<ContextMenuItem> items;
    for (const char* name : names) {
        std::string n(name);
        items.push_back({n == "|" ? "" : n, n == "|"});
    }
    return items;
}

// Flags and items share one index. Separators turn back into "|", so that results read in the
// notation menu_of takes.
std::vector<std::string> kept(const std::vector<ContextMenuItem>& items, bool editable) {
    auto stay = select_context_menu_items(items, editable);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (stay[i]) out.push_back(items[i].is_separator ? "|" : items[i].name);
    }
    return out;
}

TEST(ContextMenuFilter, KeepsTheItemsThatFitTheTargetWithSingleSeparators) {
    struct Case {
        std::vector<ContextMenuItem> items;
        bool editable;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {menu_of({"spellCheck", "|", "undo", "redo", "|", "cut", "copy", "paste", "|", "selectAll", "|", "inspectElement"}),
         true,
         {"spellCheck", "|", "undo", "redo", "|", "cut", "copy", "paste", "|", "selectAll"}},
        {menu_of({"back", "forward", "reload", "|", "copy", "|", "print", "saveAs"}), false, {"copy"}},
        {menu_of({"copyImage", "saveImageAs", "|", "copyLinkLocation", "openLinkInNewWindow"}), false,
         {"copyImage", "|", "copyLinkLocation"}},
        {menu_of({"|", "copy", "|", "|", "paste", "|"}), true, {"copy", "|", "paste"}},
        {menu_of({"copy", "|", "reload", "|", "copyImage"}), false, {"copy", "|", "copyImage"}},
        {menu_of({"cut", "paste"}), false, {}},  // editing items stay only in editable targets
        {menu_of({"Copy"}), false, {}},           // names compare exactly
    };
    for (const auto& c : cases) EXPECT_EQ(kept(c.items, c.editable), c.kept);
}

class RecordingMenu final : public ContextMenu {
public:
    Result<bool> target_is_editable() override { return editable; }
    Result<std::vector<ContextMenuItem>> items() override {
        if (items_fail) return fail("no collection");
        return entries;
    }
    // Erasing moves later entries down, so an index counts for the menu as it stands at the call.
    // In {back, copy, |, print}, removing 3, 2, 0 leaves copy, while 0, 2, 3 would run past the
    // end.
    Status remove_item(std::size_t index) override {
        if (remove_fails) return fail("remove failed");
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(index));
        return {};
    }
    void mark_handled() override { handled = true; }

    Result<bool> editable = false;
    std::vector<ContextMenuItem> entries;
    bool items_fail = false;
    bool remove_fails = false;
    bool handled = false;
};

TEST(ContextMenuFilter, RemovesTheRestAndSuppressesEmptyOrBrokenMenus) {
    RecordingMenu plain;
    plain.entries = menu_of({"back", "copy", "|", "print"});
    filter_webview_context_menu(plain);
    EXPECT_FALSE(plain.handled);
    ASSERT_EQ(plain.entries.size(), 1u);
    EXPECT_EQ(plain.entries[0].name, "copy");

    // No name here stays for a target that is not editable, so the menu is suppressed.
    RecordingMenu empty_area;
    empty_area.entries = menu_of({"back", "reload", "|", "inspectElement"});
    filter_webview_context_menu(empty_area);
    EXPECT_TRUE(empty_area.handled);

    // "copy" would stay, so only the failed removal of "print" can account for the suppression.
    RecordingMenu broken;
    broken.entries = menu_of({"copy", "print"});
    broken.remove_fails = true;
    filter_webview_context_menu(broken);
    EXPECT_TRUE(broken.handled);

    // On a known target "copy" would stay, so the suppression comes from the failed target query.
    RecordingMenu no_target;
    no_target.editable = Result<bool>(fail("no target"));
    no_target.entries = menu_of({"copy"});
    filter_webview_context_menu(no_target);
    EXPECT_TRUE(no_target.handled);
}

}  // namespace
}  // namespace orvi::platform
