/*
 * Pins which window labels each gate admits and how a refusal is worded. A table lists labels with
 * their expected kind and one flag per gate, and a loop puts each label through the kind rule, the
 * chat label check, the shell's access table and the gates, so that these cannot drift apart. The
 * labels include near misses in case, blanks and missing hyphens, which must count as unknown.
 * Separate tests fix the refusal texts and the numeric values of the gates.
 */
#include "commands/detail/window_gate.hpp"

#include <gtest/gtest.h>

#include "app/detail/app_state.hpp"
#include "shell/detail/acl.hpp"
#include "shell/detail/window_kind.hpp"

namespace orvi::commands {
namespace {

using G = WindowGate;
using K = shell::WindowKind;

struct GateCase {
    const char* label;
    K kind;
    // The flags follow the numeric order of WindowGate, from ControllerOnly to
    // ApplicationWindowOnly. Keep this order, because the rows are filled by position.
    bool controller, app, overlay, pill, app_or_pill, app_or_overlay, app_window;
};

// The gate, the shell's access table and the application's window bookkeeping all read the
// label through the one kind rule.
TEST(WindowGate, AdmitsExactlyTheLabelsOfEachClass) {
    // clang-format off
    const GateCase cases[] = {
        // label            kind               ctrl   app    ovl    pill   a|p    a|o    win
        {"main",            K::Controller,     true,  true,  false, false, true,  true,  false},
        {"chat-1",          K::Application,    false, true,  false, false, true,  true,  true},
        {"chat-",           K::Application,    false, true,  false, false, true,  true,  true},
        {"chat",            K::Unknown,        false, false, false, false, false, false, false},
        {"pill",            K::Status,         false, false, false, true,  true,  false, false},
        {"Pill",            K::Unknown,        false, false, false, false, false, false, false},
        {"MAIN",            K::Unknown,        false, false, false, false, false, false, false},
        {"main ",           K::Unknown,        false, false, false, false, false, false, false},
        {"pill ",           K::Unknown,        false, false, false, false, false, false, false},
        {"overlay-",        K::Overlay,        false, false, true,  false, false, true,  false},
        {"overlay-x",       K::Overlay,        false, false, true,  false, false, true,  false},
        {"overlay",         K::Unknown,        false, false, false, false, false, false, false},
        {"",                K::Unknown,        false, false, false, false, false, false, false},
        {"Chat-1",          K::Unknown,        false, false, false, false, false, false, false},
    };
    // clang-format on
    for (const auto& c : cases) {
        // The checks below have the same source lines for every row, so the label is added to a
        // failure message to tell the rows apart.
        SCOPED_TRACE(c.label);
        EXPECT_EQ(shell::window_kind(c.label), c.kind);
        // The hyphen decides: "chat-" with nothing after it is already a chat label, "chat" is
        // not.
        EXPECT_EQ(app::is_chat_label(c.label), c.kind == K::Application);
        // Rows of the access table granted to all three, to application windows and the
        // status window, and to application windows only.
        EXPECT_EQ(shell::shell_command_allowed("plugin:event|emit", c.label),
                  c.kind == K::Controller || c.kind == K::Application || c.kind == K::Status);
        // The controller is left out here: "main" may emit events but may not hide its window
        // through this command.
        EXPECT_EQ(shell::shell_command_allowed("plugin:window|hide", c.label),
                  c.kind == K::Application || c.kind == K::Status);
        EXPECT_EQ(shell::shell_command_allowed("plugin:window|close", c.label), c.kind == K::Application);
        // From here the gates are compared with the row's own flags. For example, "chat-1" passes
        // AppOnly, AppOrPill, AppOrOverlay and ApplicationWindowOnly and fails the other three.
        EXPECT_EQ(gate_admits(c.label, G::ControllerOnly), c.controller);
        EXPECT_EQ(gate_admits(c.label, G::AppOnly), c.app);
        EXPECT_EQ(gate_admits(c.label, G::OverlayOnly), c.overlay);
        EXPECT_EQ(gate_admits(c.label, G::PillOnly), c.pill);
        EXPECT_EQ(gate_admits(c.label, G::AppOrPill), c.app_or_pill);
        EXPECT_EQ(gate_admits(c.label, G::AppOrOverlay), c.app_or_overlay);
        // This is where AppOnly and ApplicationWindowOnly differ: "main" passes the first but not
        // the second.
        EXPECT_EQ(gate_admits(c.label, G::ApplicationWindowOnly), c.app_window);
    }
}

TEST(WindowGate, RefusalNamesLabelAndClass) {
    auto refused = check_window_gate("pill", G::AppOnly);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Fenster-Gate: pill darf diesen Command nicht aufrufen (AppOnly)");

    // The trailing blank makes the label unknown. The message repeats it untrimmed, hence the two
    // blanks before "darf".
    auto verbatim = check_window_gate("chat-7 ", G::ControllerOnly);
    ASSERT_FALSE(verbatim.ok());
    EXPECT_EQ(verbatim.error(), "Fenster-Gate: chat-7  darf diesen Command nicht aufrufen (ControllerOnly)");

    EXPECT_TRUE(check_window_gate("pill", G::AppOrPill).ok());

    auto controller = check_window_gate("main", G::ApplicationWindowOnly);
    ASSERT_FALSE(controller.ok());
    EXPECT_EQ(controller.error(), "Fenster-Gate: main darf diesen Command nicht aufrufen (ApplicationWindowOnly)");
}

// Fixes the number behind each gate. Inserting or moving an enumerator would shift the ones after
// it and fail here.
TEST(WindowGate, ClassByteValuesAndNames) {
    EXPECT_EQ(static_cast<int>(G::ControllerOnly), 0);
    EXPECT_EQ(static_cast<int>(G::AppOnly), 1);
    EXPECT_EQ(static_cast<int>(G::OverlayOnly), 2);
    EXPECT_EQ(static_cast<int>(G::PillOnly), 3);
    EXPECT_EQ(static_cast<int>(G::AppOrPill), 4);
    EXPECT_EQ(static_cast<int>(G::AppOrOverlay), 5);
    EXPECT_EQ(static_cast<int>(G::ApplicationWindowOnly), 6);
    // The name is part of the refusal text, so renaming a gate changes what callers read.
    EXPECT_EQ(window_gate_name(G::AppOrOverlay), "AppOrOverlay");
}

}  // namespace
}  // namespace orvi::commands
