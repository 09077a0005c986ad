// The status window on the desktop backend as the pill code drives it: created at the size of
// its appearance, told when its page has loaded, placed bottom-anchored on the work area of the
// monitor under the pointer, and grown upwards with its bottom edge kept.
// Xlib's macros (from the fixture, or from an earlier test of the same unity batch) would
// replace names of the core's own types.
#pragma push_macro("None")
#pragma push_macro("Status")
#pragma push_macro("Bool")
#undef None
#undef Status
#undef Bool
#include "app/detail/app_state.hpp"
#include "app/detail/application.hpp"
#include "app/detail/pill_window.hpp"
#include "platform/detail/platform.hpp"
#include "shell/detail/tray.hpp"
#pragma pop_macro("Bool")
#pragma pop_macro("Status")
#pragma pop_macro("None")

#include "desktop_fixture.hpp"

namespace orvi::shell::test {
namespace {

using DesktopPill = DesktopFixture;

TEST_F(DesktopPill, ThePillCodePlacesTheStatusWindowAtItsSizeOnThePointersMonitor) {
    fs::copy_file(web() / "index.html", web() / "pill.html");
    open_window("main");
    platform::SimulatedPlatform platform{dir.path() / "platform"};
    SimulatedTray tray;
    SimulatedUrlSchemeRegistrar schemes;
    platform::SimulatedNotifier notifier;
    platform::SimulatedOpener opener;
    platform::SimulatedForegroundWindows foreground;
    app::Application application(*shell, platform.get(), app::DesktopServices{tray, schemes, notifier, opener, foreground},
                                 std::vector<std::string>{"/usr/bin/orvi-daruza"});
    app::AppState state;
    {
        auto appearance = state.pill_appearance.lock();
        **appearance = Json{{"position", "bottom"}, {"scale", 125}};
    }

    const std::string& display = DesktopEnvironment::get().display();
    ASSERT_EQ(orvi::test::xdotool(display, {"mousemove", "300", "200"}), 0);
    auto loaded = std::make_shared<app::PageLoadSignal>();
    orvi::Status placed = fail("not run");
    ASSERT_TRUE(shell->run_on_main_thread(
        [&] {
            auto created = app::get_or_create_pill_window(application, state, loaded);
            placed = created ? app::place_pill_window(*shell, state) : fail(created.error());
            if (placed) placed = shell->show_window(kStatusLabel);
        },
        5s));
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_TRUE(loaded->wait(5000ms)) << "the web view's finished load reaches the pill code";

    auto monitors = shell->monitors();
    ASSERT_TRUE(monitors) << monitors.error();
    ASSERT_FALSE(monitors->empty());
    const MonitorInfo* under = nullptr;
    for (const auto& m : *monitors)
        if (m.rect.contains({300, 200})) under = &m;
    ASSERT_NE(under, nullptr);
    const PhysicalRect work = under->work_area;
    EXPECT_GT(work.width, 0u);

    // 340 × 1.25 wide, 34 × 1.25 + 18 high; 12 pixels above the work area's bottom edge.
    const unsigned long id = shell->native_id(kStatusLabel);
    ASSERT_NE(id, 0u);
    const int want_x = static_cast<int>(work.x + (static_cast<std::int64_t>(work.width) - 425) / 2);
    const int want_bottom = static_cast<int>(work.y + work.height - 12);
    XWindowFacts facts;
    EXPECT_TRUE(eventually([&] {
        facts = x_facts(display, id);
        return facts.width == 425 && facts.height == 61 && facts.x == want_x && facts.y + facts.height == want_bottom;
    })) << facts.x << "," << facts.y << " " << facts.width << "x" << facts.height;
    EXPECT_FALSE(facts.accepts_input);
    EXPECT_TRUE(facts.above);
    auto frame = shell->window_frame(kStatusLabel);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->inner_width, 425u);
    EXPECT_EQ(frame->inner_height, 61u);

    // Expanded, it grows upwards: 76 × 1.25 + 18, the bottom edge where it was.
    ASSERT_TRUE(app::resize_pill_window(*shell, state, true));
    EXPECT_TRUE(eventually([&] {
        facts = x_facts(display, id);
        return facts.height == 113 && facts.x == want_x && facts.y + facts.height == want_bottom;
    })) << facts.x << "," << facts.y << " " << facts.width << "x" << facts.height;
    // The size limits hold the window: a larger request stops at the expanded height.
    ASSERT_TRUE(shell->set_window_inner_size(kStatusLabel, {425, 400}));
    EXPECT_EQ(shell->window_frame(kStatusLabel)->inner_height, 113u);
    screenshot(display, "desktop-pill-by-pill-code");
    ASSERT_TRUE(shell->destroy_window(kStatusLabel));
}

}  // namespace
}  // namespace orvi::shell::test
