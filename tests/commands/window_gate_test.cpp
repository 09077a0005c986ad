#include "commands/window_gate.hpp"

#include <gtest/gtest.h>

namespace orvi::commands {
namespace {

using G = WindowGate;

struct GateCase {
    const char* label;
    bool controller, app, overlay, pill, app_or_pill, app_or_overlay;
};

TEST(WindowGate, AdmitsExactlyTheLabelsOfEachClass) {
    const GateCase cases[] = {
        // label            ctrl   app    ovl    pill   a|p    a|o
        {"main",            true,  true,  false, false, true,  true},
        {"chat-1",          false, true,  false, false, true,  true},
        {"chat-",           false, true,  false, false, true,  true},
        {"chat",            false, false, false, false, false, false},
        {"pill",            false, false, false, true,  true,  false},
        {"Pill",            false, false, false, false, false, false},
        {"MAIN",            false, false, false, false, false, false},
        {"main ",           false, false, false, false, false, false},
        {"pill ",           false, false, false, false, false, false},
        {"overlay-",        false, false, true,  false, false, true},
        {"overlay-x",       false, false, true,  false, false, true},
        {"overlay",         false, false, false, false, false, false},
        {"",                false, false, false, false, false, false},
        {"Chat-1",          false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(gate_admits(c.label, G::ControllerOnly), c.controller);
        EXPECT_EQ(gate_admits(c.label, G::AppOnly), c.app);
        EXPECT_EQ(gate_admits(c.label, G::OverlayOnly), c.overlay);
        EXPECT_EQ(gate_admits(c.label, G::PillOnly), c.pill);
        EXPECT_EQ(gate_admits(c.label, G::AppOrPill), c.app_or_pill);
        EXPECT_EQ(gate_admits(c.label, G::AppOrOverlay), c.app_or_overlay);
    }
}

TEST(WindowGate, RefusalNamesLabelAndClass) {
    auto refused = check_window_gate("pill", G::AppOnly);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Fenster-Gate: pill darf diesen Command nicht aufrufen (AppOnly)");

    auto verbatim = check_window_gate("chat-7 ", G::ControllerOnly);
    ASSERT_FALSE(verbatim.ok());
    EXPECT_EQ(verbatim.error(), "Fenster-Gate: chat-7  darf diesen Command nicht aufrufen (ControllerOnly)");

    EXPECT_TRUE(check_window_gate("pill", G::AppOrPill).ok());
}

TEST(WindowGate, ClassByteValuesAndNames) {
    EXPECT_EQ(static_cast<int>(G::ControllerOnly), 0);
    EXPECT_EQ(static_cast<int>(G::AppOnly), 1);
    EXPECT_EQ(static_cast<int>(G::OverlayOnly), 2);
    EXPECT_EQ(static_cast<int>(G::PillOnly), 3);
    EXPECT_EQ(static_cast<int>(G::AppOrPill), 4);
    EXPECT_EQ(static_cast<int>(G::AppOrOverlay), 5);
    EXPECT_EQ(window_gate_name(G::AppOrOverlay), "AppOrOverlay");
}

}  // namespace
}  // namespace orvi::commands
