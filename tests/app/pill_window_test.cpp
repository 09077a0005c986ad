// The status window on the headless shell's simulated desktop: its geometry from the
// appearance, the resize that keeps a bottom-anchored pill's bottom edge, the placement on the
// monitor under the pointer, the show sequence with the page's ready call, and a hide that wins
// over a show still queued for the main thread.
#include <gtest/gtest.h>

#include <future>

#include "../shell_headless/support.hpp"
#include "app/detail/app_state.hpp"
#include "app/detail/application.hpp"
#include "app/detail/pill_window.hpp"
#include "platform/detail/platform.hpp"
#include "shell/detail/tray.hpp"

namespace orvi::test {
namespace {

using app::PillGeometry;
using shell::MonitorInfo;
using shell::PhysicalRect;

// The expected sizes contain a part that does not scale. In the full style it is 18: 34 · s + 18
// collapsed and 76 · s + 18 expanded, so a scale of 4 gives 154 and 322. In the compact style it
// is 20: the width is 192 · s + 20 and the collapsed height 32 · s + 20. The chip row counts one
// row more than there are chips, up to six, so 2 chips at 1.5 give (3 · 28 + 36) · 1.5 + 20 = 200.
TEST(PillGeometry, ScaleStyleAndChipCountGiveTheWindowSize) {
    struct Case {
        const char* name;
        std::optional<Json> appearance;
        std::optional<std::size_t> chips;
        PillGeometry want;
    };
    // A scale that is zero, negative or text counts as 100 percent, while a positive one out of
    // range is clamped to 0.25 or 4. An appearance that is not an object counts as none, even the
    // text "mini". With no chips the expanded height equals the collapsed one.
    const Case cases[] = {
        {"no appearance", std::nullopt, std::nullopt, {340, 52, 94, 8, false, false}},
        {"not an object", Json("mini"), 3, {340, 52, 94, 8, false, false}},
        {"scale 1000 is capped at 4", Json{{"scale", 1000}}, std::nullopt, {1360, 154, 322, 8, false, false}},
        {"scale 10 is raised to 0.25", Json{{"scale", 10}, {"position", "bottom"}}, std::nullopt, {85, 26.5, 37, 8, true, false}},
        {"scale 0", Json{{"scale", 0}}, std::nullopt, {340, 52, 94, 8, false, false}},
        {"negative scale", Json{{"scale", -50}}, std::nullopt, {340, 52, 94, 8, false, false}},
        {"scale as text", Json{{"scale", "150"}}, std::nullopt, {340, 52, 94, 8, false, false}},
        {"compact, 2 chips", Json{{"style", "mini"}, {"scale", 150}}, 2, {308, 68, (3 * 28 + 36) * 1.5 + 20, 10, false, true}},
        {"compact, 9 chips capped at 6", Json{{"style", "mini"}}, 9, {212, 52, 6 * 28 + 36 + 20, 10, false, true}},
        {"compact, no chips", Json{{"style", "mini"}, {"position", "bottom"}}, 0, {212, 52, 52, 10, true, true}},
        {"compact, no actions array", Json{{"style", "mini"}}, std::nullopt, {212, 52, 52, 10, false, true}},
    };
    for (const Case& c : cases) {
        const PillGeometry g = app::pill_geometry_of(c.appearance, c.chips);
        EXPECT_DOUBLE_EQ(g.width, c.want.width) << c.name;
        EXPECT_DOUBLE_EQ(g.collapsed_height, c.want.collapsed_height) << c.name;
        EXPECT_DOUBLE_EQ(g.expanded_height, c.want.expanded_height) << c.name;
        EXPECT_EQ(g.margin, c.want.margin) << c.name;
        EXPECT_EQ(g.bottom, c.want.bottom) << c.name;
        EXPECT_EQ(g.compact, c.want.compact) << c.name;
    }
    // Just the boolean false disables the pill; a missing record or a value of another type leaves
    // it enabled.
    EXPECT_TRUE(app::pill_appearance_enabled(Json{{"enabled", "no"}}));
    EXPECT_TRUE(app::pill_appearance_enabled(std::nullopt));
    EXPECT_FALSE(app::pill_appearance_enabled(Json{{"enabled", false}}));
}

TEST(PillGeometry, PhysicalLengthsAndTheBottomSnap) {
    // 340 * 1.1 comes out a hair above 374 in floating point, so a plain round-up would give 375.
    // Real fractions still round up: 52.5 · 1.5 = 78.75 becomes 79.
    EXPECT_EQ(app::physical_length(340 * 1.1, 1.0), 374u) << "rounding noise adds no pixel";
    EXPECT_EQ(app::physical_length(52, 1.25), 65u);
    EXPECT_EQ(app::physical_length(52.5, 1.5), 79u);
    // Lengths outside the unsigned 32-bit range saturate, a negative one at 0 and a huge one at
    // the maximum. Converting such a double directly would be undefined behaviour.
    EXPECT_EQ(app::physical_length(-3, 1), 0u);
    EXPECT_EQ(app::physical_length(1e12, 1), 4294967295u);
    // 79 px at 1.5 is 52.67 logical; 81 is the first whole one (54).
    EXPECT_EQ(app::snap_physical_height(79, 1.5), 81u);
    // At scale 1.0 a whole pixel height is already a whole logical length, so nothing is added.
    EXPECT_EQ(app::snap_physical_height(80, 1.0), 80u);
    // No whole logical length within 12 pixels: unchanged.
    EXPECT_EQ(app::snap_physical_height(100, 13.7), 100u);
}

// An application over a started headless shell with the controller window.
class PillWindow : public shell::test::ShellFixture {
protected:
    // The base has to start the shell first, since the controller window and the application are
    // both made on it.
    void SetUp() override {
        ShellFixture::SetUp();
        create("main");
        application = std::make_unique<app::Application>(
            *shell, platform.get(), app::DesktopServices{tray, schemes, notifier, opener, foreground},
            std::vector<std::string>{"/usr/bin/orvi-daruza"});
    }
    // The application is reset after the base teardown, so it still exists while the shell is
    // being taken down.
    void TearDown() override {
        ShellFixture::TearDown();
        application.reset();
    }
    // Runs f on the main thread and hands its result to the test thread. Capturing f and the
    // promise by reference works because get() blocks until the task has delivered its value. f
    // must return something, as set_value(f()) does not compile for a void function.
    template <class F>
    auto on_main(F f) {
        std::promise<decltype(f())> done;
        shell->post_to_main_thread([&] { done.set_value(f()); });
        return done.get_future().get();
    }
    // Stores the value and nothing more: an existing window keeps its size and place until a test
    // calls resize, place or show.
    void appear(Json appearance) {
        auto guard = state.pill_appearance.lock();
        **guard = std::move(appearance);
    }
    void latest(Json payload) {
        auto guard = state.latest_pill_state.lock();
        **guard = std::move(payload);
    }
    // Dereferences without a check, so the pill window must exist.
    shell::WindowFrame frame() { return *shell->window_frame("pill"); }
    // A failed ASSERT in here returns from this helper alone; the calling test carries on.
    void create_pill() { ASSERT_TRUE(on_main([&] { return app::get_or_create_pill_window(*application, state, nullptr); }).ok()); }

    // The declaration order matters: the platform needs the folder's path, and the application,
    // declared after the services it is given, would be destroyed before them.
    testing::TempDir folder;
    platform::SimulatedPlatform platform{folder.path()};
    shell::SimulatedTray tray;
    shell::SimulatedUrlSchemeRegistrar schemes;
    platform::SimulatedNotifier notifier;
    platform::SimulatedOpener opener;
    platform::SimulatedForegroundWindows foreground;
    std::unique_ptr<app::Application> application;
    app::AppState state;
};

// The width is 340 · 1.25 = 425. The height at creation comes from the latest state's expanded
// flag, so that state has to be stored before create_pill.
TEST_F(PillWindow, CreatedHiddenAtItsSizeAndResizedForTheChipRow) {
    appear(Json{{"scale", 125}});
    latest(Json{{"expanded", true}});
    create_pill();
    const auto info = shell->window("pill");
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->visible);
    EXPECT_EQ(frame().inner_width, 425u);
    EXPECT_EQ(frame().inner_height, 113u) << "76 · 1.25 + 18, expanded";
    EXPECT_FALSE(state.pill_ready()) << "a new window waits for its page";

    // The flag passed here replaces the stored expanded state: 34 · 1.25 + 18 = 60.5, rounded up
    // to 61 pixels.
    ASSERT_TRUE(app::resize_pill_window(*shell, state, false));
    EXPECT_EQ(frame().inner_height, 61u);
    // A second creation finds the window.
    EXPECT_TRUE(*on_main([&] { return app::get_or_create_pill_window(*application, state, nullptr); }));
}

TEST_F(PillWindow, BottomAnchoredResizeKeepsTheBottomEdge) {
    // At 1.5 both heights used below, 78 and 210 pixels, are whole logical lengths (52 and 140),
    // so the bottom snap adds nothing to either.
    shell->set_desktop({MonitorInfo{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.5}}, {10, 10});
    appear(Json{{"position", "bottom"}, {"style", "mini"}});
    latest(Json{{"actions", Json::array({Json::object(), Json::object()})}});
    create_pill();
    // Moves the pill away from its usual place, which shows that the resize works from the
    // window's current bottom edge and not from the work area.
    ASSERT_TRUE(shell->set_window_position("pill", {100, 900}));
    const shell::WindowFrame before = frame();
    EXPECT_EQ(before.inner_height, 78u) << "52 · 1.5";
    // The compact pill follows its chip row, not the payload's flag.
    ASSERT_TRUE(app::set_mini_chips_open(*shell, state, true));
    // The 210 - 78 = 132 pixels gained go upwards: y moves from 900 to 768, while x and the bottom
    // edge stay.
    const shell::WindowFrame after = frame();
    EXPECT_EQ(after.inner_height, 210u) << "(3 · 28 + 36 + 20) · 1.5";
    EXPECT_EQ(after.outer.y + after.outer.height, before.outer.y + before.outer.height);
    EXPECT_EQ(after.outer.x, 100);
    // A hide closes the row; the next resize brings the window back down.
    app::hide_pill_window(*shell, state);
    EXPECT_FALSE(state.mini_chips_open.load());
    // True asks for the expanded size, yet the compact pill stays collapsed because its chip row
    // is closed.
    ASSERT_TRUE(app::resize_pill_window(*shell, state, true));
    EXPECT_EQ(frame().inner_height, 78u);
    EXPECT_EQ(frame().outer.y + frame().outer.height, before.outer.y + before.outer.height);
}

TEST_F(PillWindow, PlacedOnTheMonitorUnderThePointer) {
    // The work areas differ from the monitor bounds, by 40 pixels at the bottom here and 30 at the
    // top of the right one, so a placement by full bounds would miss the expected y.
    const MonitorInfo left{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0};
    const MonitorInfo right{{1920, 0, 2560, 1440}, {1920, 30, 2560, 1410}, 1.0};
    struct Case {
        const char* name;
        Json appearance;
        shell::PhysicalPoint pointer;
        shell::PhysicalPoint want;
    };
    // x centres the pill in the work area; y is 22 below its top or 12 above its bottom. The right
    // monitor gives x = 1920 + 1110 = 3030 and y = 52. The compact pill's 2 pixels equal the
    // difference between the two margins, 10 and 8. A pointer on no monitor falls back to the left
    // one, which is also first in the list.
    const Case cases[] = {
        {"full, top, right monitor", Json::object(), {2000, 100}, {1920 + (2560 - 340) / 2, 30 + 22}},
        {"full, bottom", Json{{"position", "bottom"}}, {5, 5}, {(1920 - 340) / 2, 1040 - 52 - 12}},
        {"compact, top: 2 px nearer the edge", Json{{"style", "mini"}}, {5, 5}, {(1920 - 212) / 2, 22 - 2}},
        {"compact, bottom: 2 px nearer the edge", Json{{"style", "mini"}, {"position", "bottom"}}, {5, 5}, {(1920 - 212) / 2, 1040 - 52 - 12 + 2}},
        {"pointer outside every monitor", Json::object(), {-500, -500}, {(1920 - 340) / 2, 22}},
    };
    create_pill();
    for (const Case& c : cases) {
        shell->set_desktop({left, right}, c.pointer);
        appear(c.appearance);
        // The one window is reused for all cases, so it must take the new style's size before it
        // is placed: the centring needs its width and the bottom position its height.
        ASSERT_TRUE(app::resize_pill_window(*shell, state, false)) << c.name;
        ASSERT_TRUE(on_main([&] { return app::place_pill_window(*shell, state); })) << c.name;
        EXPECT_EQ(frame().outer.x, c.want.x) << c.name;
        EXPECT_EQ(frame().outer.y, c.want.y) << c.name;
    }
    shell->set_desktop({}, {0, 0});
    EXPECT_EQ(on_main([&] { return app::place_pill_window(*shell, state); }).error(), "No monitor is available.");
    // The desktop is still empty here, so this error also shows that the missing controller window
    // is noticed before the missing monitor.
    ASSERT_TRUE(shell->destroy_window("main"));
    EXPECT_EQ(on_main([&] { return app::place_pill_window(*shell, state); }).error(), "Controller window is unavailable.");
}

TEST_F(PillWindow, ShowWaitsForAnOpenPageAndSendsItTheLatestState) {
    latest(Json{{"phase", "recording"}, {"revision", 4}});
    create_pill();
    auto page = open("pill");
    // Starts as a failure, so a show that returns too early can be told from one still waiting.
    Status shown = fail("not yet");
    // The show blocks until the page is ready, so it needs its own thread; on the test thread
    // set_pill_ready would never be reached.
    std::thread show([&] { shown = app::show_pill(*application, state); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(shown) << "answered before the page was ready";
    state.set_pill_ready();
    show.join();
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_TRUE(shell->window("pill")->visible);
    EXPECT_EQ(frame().outer.y, 22);
    const nlohmann::json sent = page->read();
    EXPECT_EQ(sent.value("event", ""), "pill:state");
    EXPECT_EQ(sent["payload"].value("revision", 0), 4);

    // Disabled: the show hides the pill and tells its page.
    appear(Json{{"enabled", false}});
    // Disabled is not a failure: the call answers with success although it hides the window.
    ASSERT_TRUE(app::show_pill(*application, state));
    EXPECT_FALSE(shell->window("pill")->visible);
    EXPECT_EQ(page->read().value("event", ""), "pill:hidden");
}

// Headless, a browser may show the application window alone: a pill whose page nobody opened
// (new, or made before) is shown as a record at once, and its updates go nowhere.
TEST_F(PillWindow, ShowDoesNotWaitForAPageNobodyOpened) {
    // In the first pass show_pill has to create the window itself; in the second it finds one
    // whose page never reported ready.
    for (const bool made_before : {false, true}) {
        SCOPED_TRACE(made_before ? "made before" : "new");
        if (made_before) create_pill();
        // The promise is shared with a detached thread, so it outlives this pass if the ASSERT
        // below returns early. Joining the thread instead would hang the test when the show hangs.
        auto done = std::make_shared<std::promise<Status>>();
        auto answer = done->get_future();
        std::thread([this, done] { done->set_value(app::show_pill(*application, state)); }).detach();
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(4)), std::future_status::ready) << "waited for the page";
        const Status shown = answer.get();
        EXPECT_TRUE(shown) << shown.error();
        EXPECT_FALSE(state.pill_ready());
        ASSERT_TRUE(shell->window("pill"));
        EXPECT_TRUE(shell->window("pill")->visible);
        app::hide_pill_window(*shell, state);
        // Destroying the window makes the next pass start without a pill.
        ASSERT_TRUE(shell->destroy_window("pill"));
    }
}

TEST_F(PillWindow, AHideWhileTheShowWaitsForTheMainThreadLeavesThePillHidden) {
    create_pill();
    // With the page ready, the main thread is the one thing left for the show to wait for.
    state.set_pill_ready();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> blocking;
    // Occupies the main thread until release is set, so whatever the show posts stays queued
    // behind it.
    shell->post_to_main_thread([&, released] {
        blocking.set_value();
        released.wait();
    });
    // Without this wait the show's task could get ahead of the blocker.
    blocking.get_future().wait();
    Status shown = fail("not yet");
    std::thread show([&] { shown = app::show_pill(*application, state); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The hide must come while the show is still queued, thus before the release. It runs here
    // with the main thread blocked, so it must not wait for that thread.
    app::hide_pill_window(*shell, state);
    release.set_value();
    show.join();
    // A show overtaken by a hide still reports success; it merely leaves the window hidden.
    EXPECT_TRUE(shown) << shown.error();
    EXPECT_FALSE(shell->window("pill")->visible);
}

}  // namespace
}  // namespace orvi::test
