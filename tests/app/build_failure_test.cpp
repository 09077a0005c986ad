// A chat window that cannot be built: one retry, then a notice to the user, and the worker goes
// on with the next action.
#include <gtest/gtest.h>

#include "app/window_requests.hpp"
#include "app_fixture.hpp"

namespace orvi::test {
namespace {

// The fake shell, except that creating a window fails while told to.
class RefusingShell final : public shell::Shell {
public:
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
    std::optional<shell::WindowInfo> window(std::string_view l) const override { return inner.window(l); }
    std::vector<shell::WindowInfo> windows() const override { return inner.windows(); }
    Status show_window(std::string_view l) override { return inner.show_window(l); }
    Status hide_window(std::string_view l) override { return inner.hide_window(l); }
    Status focus_window(std::string_view l) override { return inner.focus_window(l); }
    Status minimize_window(std::string_view l) override { return inner.minimize_window(l); }
    Status unminimize_window(std::string_view l) override { return inner.unminimize_window(l); }
    Status set_window_size(std::string_view l, double w, double h) override { return inner.set_window_size(l, w, h); }
    Status set_always_on_top(std::string_view l, bool v) override { return inner.set_always_on_top(l, v); }
    Status destroy_window(std::string_view l) override { return inner.destroy_window(l); }
    void emit(const shell::EventTarget& t, std::string_view e, const OrderedJson& p) override { inner.emit(t, e, p); }
    void set_invoke_handler(shell::InvokeHandler h) override { inner.set_invoke_handler(std::move(h)); }
    Status run_on_main_thread(std::function<void()> task, std::chrono::milliseconds limit) override {
        return inner.run_on_main_thread(std::move(task), limit);
    }
    void post_to_main_thread(std::function<void()> task) override { inner.post_to_main_thread(std::move(task)); }
    bool on_main_thread() const override { return inner.on_main_thread(); }
    void allow_asset_folder(const std::string& f) override { inner.allow_asset_folder(f); }
    ManagedState& state() override { return inner.state(); }
    int run() override { return inner.run(); }
    void exit(int code) override { inner.exit(code); }
};

TEST(WindowBuild, RetriesOnceThenTellsTheUserAndGoesOn) {
    TempFolder folder;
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
