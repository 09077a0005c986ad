// The simulated tray and global-shortcut service behave as the real ones must.
#include <gtest/gtest.h>

#include "platform/detail/global_shortcuts.hpp"
#include "shell/detail/tray.hpp"

namespace orvi::shell {
namespace {

using platform::ShortcutState;
using platform::SimulatedGlobalShortcuts;

// Drives the simulated tray and shortcut service the way a user and other programs would, and
// checks return values, error texts and the calls that reach the handlers. For the tray, `choose`
// stands for a click and works only between a successful create and `remove`. For shortcuts,
// `press` and `release` stand for the keys, while `occupy` and `vacate` play another program that
// holds a combination. Refused calls must leave the earlier state as it was, which the tests
// confirm by reading it back.
TEST(SimulatedTray, ChoosingAnEnabledItemCallsTheHandlerAndFlipsCheckItems) {
    SimulatedTray tray;
    std::vector<std::string> chosen;
    EXPECT_FALSE(tray.choose("open"));
    ASSERT_TRUE(tray.create({"main", "Orvi Daruza", {},
                             {TrayMenuItem::action("open", "Open"), TrayMenuItem::separator(),
                              TrayMenuItem::check("mute", "Mute", false), TrayMenuItem::action("quit", "Quit")}},
                            [&](const std::string& id) { chosen.push_back(id); })
                    .ok());
    EXPECT_EQ(tray.create({"main", "again", {}, {}}, nullptr).error(), "tray icon already exists");

    EXPECT_TRUE(tray.choose("open"));
    EXPECT_TRUE(tray.choose("mute"));
    // Index 2 is `mute`, after `open` and the separator; choosing it turned the mark from false to
    // true.
    EXPECT_TRUE(tray.icon()->menu[2].checked);
    ASSERT_TRUE(tray.set_item_enabled("quit", false).ok());
    EXPECT_FALSE(tray.choose("quit"));
    EXPECT_FALSE(tray.choose("unknown"));
    EXPECT_FALSE(tray.choose(""));  // the separator has no id
    // The refused choices (before creation, disabled, unknown, empty id) left no entry: the
    // handler ran once for each successful choice.
    EXPECT_EQ(chosen, (std::vector<std::string>{"open", "mute"}));

    // The item exists but has no mark to set, which gives a different error from an unknown id.
    EXPECT_EQ(tray.set_item_checked("open", true).error(), "menu item `open` is not a check item");
    EXPECT_EQ(tray.set_item_text("nope", "x").error(), "unknown menu item `nope`");
    ASSERT_TRUE(tray.set_tooltip("Orvi Daruza (paused)").ok());
    EXPECT_EQ(tray.icon()->tooltip, "Orvi Daruza (paused)");

    ASSERT_TRUE(tray.remove().ok());
    EXPECT_FALSE(tray.choose("open"));
    EXPECT_EQ(tray.set_tooltip("x").error(), "tray icon does not exist");
}

TEST(SimulatedTray, MenusAreCheckedAndCreationCanBeMadeToFail) {
    SimulatedTray tray;
    auto duplicate = tray.create({"main", "", {}, {TrayMenuItem::action("a", "A"), TrayMenuItem::action("a", "B")}}, {});
    EXPECT_EQ(duplicate.error(), "duplicate menu item id `a`");
    EXPECT_EQ(tray.create({"main", "", {}, {TrayMenuItem::action("", "A")}}, {}).error(), "menu item without an id");
    // Both menus were refused before an icon came into being, so the next create does not meet an
    // existing one.
    EXPECT_FALSE(tray.exists());

    // Applies to one create only: the next call fails although its menu is valid, and the one
    // after it succeeds.
    tray.fail_next_create("tray icon could not be created");
    EXPECT_EQ(tray.create({"main", "", {}, {}}, {}).error(), "tray icon could not be created");
    // Separators carry no id, so two of them neither count as duplicates nor as items that lack
    // one.
    ASSERT_TRUE(tray.create({"main", "", {}, {TrayMenuItem::separator(), TrayMenuItem::separator()}}, {}).ok());
    // A replacement menu is checked like the first one, and ids must be unique across kinds: here
    // an action and a check item share `x`.
    EXPECT_FALSE(tray.set_menu({TrayMenuItem::action("x", "X"), TrayMenuItem::check("x", "Y", true)}).ok());
    EXPECT_EQ(tray.icon()->menu.size(), 2u);
}

TEST(SimulatedGlobalShortcuts, RegisteredShortcutsFireAndTakenOnesAreRefused) {
    SimulatedGlobalShortcuts shortcuts;
    std::vector<std::pair<std::string, ShortcutState>> events;
    auto handler = [&](const std::string& accelerator, ShortcutState state) { events.emplace_back(accelerator, state); };

    ASSERT_TRUE(shortcuts.register_shortcut("Ctrl+Space", handler).ok());
    // A second registration by the same program is told apart from a combination that another
    // program holds.
    EXPECT_EQ(shortcuts.register_shortcut("Ctrl+Space", handler).error(), "Ctrl+Space is already registered");
    shortcuts.occupy("Alt+5");
    EXPECT_EQ(shortcuts.register_shortcut("Alt+5", handler).error(), "Alt+5 is held by another program");
    EXPECT_EQ(shortcuts.register_shortcut("", handler).error(), "empty accelerator");

    EXPECT_TRUE(shortcuts.press("Ctrl+Space"));
    EXPECT_TRUE(shortcuts.release("Ctrl+Space"));
    // The refused registration left no handler behind, so the key reaches nobody.
    EXPECT_FALSE(shortcuts.press("Alt+5"));
    EXPECT_EQ(events, (std::vector<std::pair<std::string, ShortcutState>>{{"Ctrl+Space", ShortcutState::Pressed},
                                                                          {"Ctrl+Space", ShortcutState::Released}}));

    ASSERT_TRUE(shortcuts.unregister("Ctrl+Space").ok());
    EXPECT_FALSE(shortcuts.is_registered("Ctrl+Space"));
    EXPECT_FALSE(shortcuts.press("Ctrl+Space"));
    EXPECT_EQ(shortcuts.unregister("Ctrl+Space").error(), "Ctrl+Space is not registered");
    // Still the one press and the one release from before; the press after unregistering added
    // nothing.
    EXPECT_EQ(events.size(), 2u);

    // Once the other program lets go, the combination that was refused above can be registered.
    shortcuts.vacate("Alt+5");
    EXPECT_TRUE(shortcuts.register_shortcut("Alt+5", handler).ok());
}

TEST(SimulatedGlobalShortcuts, RegisterAllTakesAllOrNone) {
    SimulatedGlobalShortcuts shortcuts;
    shortcuts.occupy("Ctrl+Space");
    // The free shortcut comes first and the taken one second, so the refusal must also leave the
    // first unregistered.
    auto refused = shortcuts.register_all({"Alt+5", "Ctrl+Space"}, {});
    EXPECT_EQ(refused.error(), "Ctrl+Space is held by another program");
    EXPECT_TRUE(shortcuts.registered().empty());
    // A list that names a shortcut twice is refused as a whole, although `Alt+5` is free.
    EXPECT_FALSE(shortcuts.register_all({"Alt+5", "Alt+5"}, {}).ok());
    EXPECT_TRUE(shortcuts.registered().empty());

    ASSERT_TRUE(shortcuts.register_all({"Alt+5", "F9"}, {}).ok());
    EXPECT_EQ(shortcuts.registered(), (std::vector<std::string>{"Alt+5", "F9"}));
    ASSERT_TRUE(shortcuts.unregister_all().ok());
    EXPECT_TRUE(shortcuts.registered().empty());
}

}  // namespace
}  // namespace orvi::shell
