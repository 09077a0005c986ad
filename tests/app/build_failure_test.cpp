// A chat window that cannot be built: one retry, then a notice to the user, and the worker goes
// on with the next action.
#include <gtest/gtest.h>

#include "app/detail/window_requests.hpp"
#include "app_fixture.hpp"

namespace orvi::test {
namespace {

// The fake shell, except that creating a window fails while told to.
class RefusingShell final : public testing::ForwardingShell {
public:
    RefusingShell() : ForwardingShell(inner) {}

    testing::FakeShell inner;
    std::atomic<int> refusals{0};
    std::atomic<int> attempts{0};

    Status create_window(const shell::WindowSpec& spec) override {
        ++attempts;
        if (refusals.load() > 0) {
            --refusals;
            return fail("no display (" + std::to_string(attempts.load()) + ")");
        }
        return inner.create_window(spec);
    }
};

TEST(WindowBuild, RetriesOnceThenTellsTheUserAndGoesOn) {
    orvi::testing::TempDir folder;
    platform::SimulatedPlatform platform{folder.path()};
    RefusingShell shell;
    shell::SimulatedTray tray;
    shell::SimulatedUrlSchemeRegistrar schemes;
    platform::SimulatedNotifier notifier;
    platform::SimulatedOpener opener;
    platform::SimulatedForegroundWindows foreground;
    app::Application application{shell, platform.get(), app::DesktopServices{tray, schemes, notifier, opener, foreground},
                                 {"orvi-daruza"}};
    auto state = std::make_shared<app::AppState>();
    shell.state().manage(state);
    auto queue = std::make_shared<app::WindowLifecycleQueue>();
    ASSERT_TRUE(queue->start_worker(application));
    shell.state().manage(queue);

    // The first build fails, the retry works.
    shell.refusals = 1;
    ASSERT_TRUE(app::create_app_window(application, app::WindowMode::Normal));
    ASSERT_TRUE(AppFixture::eventually([&] { return shell.window("chat-1").has_value(); }));
    EXPECT_TRUE(notifier.shown().empty());

    // Both fail: the start-up text is dropped, the user is told once, later actions still run.
    shell.refusals = 2;
    ASSERT_TRUE(app::create_app_window(application, app::WindowMode::Normal, std::string("copied")));
    ASSERT_TRUE(AppFixture::eventually([&] { return notifier.shown().size() == 1; }));
    EXPECT_EQ(notifier.shown()[0].title, "Orvi Daruza");
    EXPECT_EQ(notifier.shown()[0].body, "Orvi Daruza could not open. Please press the shortcut again.");
    EXPECT_FALSE(shell.window("chat-2").has_value());
    ASSERT_TRUE(AppFixture::eventually([&] { return get(state->pending_startup).empty(); }));
    ASSERT_TRUE(app::create_app_window(application, app::WindowMode::Settings));
    ASSERT_TRUE(AppFixture::eventually([&] { return shell.window("chat-3").has_value(); }));
    EXPECT_EQ(shell.attempts.load(), 5);
    queue->close_and_join();
}

}  // namespace
}  // namespace orvi::test
