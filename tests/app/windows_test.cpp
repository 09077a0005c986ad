// Window requests, the lifecycle worker's scheduling and actions, and the window events.
#include <gtest/gtest.h>

#include "desktop/detail/window_events.hpp"
#include "app/detail/practice_step.hpp"
#include "app/detail/window_requests.hpp"
#include "app_fixture.hpp"

namespace orvi::test {
namespace {

using app::LabelState;
using app::WindowAction;
using app::WindowScheduler;

// Checks requests, scheduling, worker actions and event handling through what they leave in an
// `AppFixture`: its shell's windows, events and exit code, and the shared state in `f.state`. A
// request only queues an action and the worker started by `start_worker()` carries it out later,
// so such results are polled with `AppFixture::eventually`, while state written by the call itself
// is read at once. Tests that never start the worker cover a refused queue or code that finishes
// within the call. Each fixture test builds its own fixture, so labels and state do not carry
// over.
TEST(WindowAddress, ModesAndStartupTime) {
    EXPECT_EQ(app::window_address(app::WindowMode::Normal, 1700), "index.html?startup_ms=1700");
    EXPECT_EQ(app::window_address(app::WindowMode::Settings, 5), "index.html?mode=settings&startup_ms=5");
    // A negative start-up time is clamped, so -3 goes into the address as 0.
    EXPECT_EQ(app::window_address(app::WindowMode::Onboarding, -3), "index.html?mode=onboarding&startup_ms=0");
}

TEST(WindowRequests, LabelsAdvanceEvenWhenQueueingFails) {
    AppFixture f;
    // No worker runs yet, so queueing fails, but the label chat-1 is already used up.
    auto first = app::create_app_window(f.app, app::WindowMode::Normal, std::string("copied"));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "Window lifecycle worker is not initialized.");
    // This function reports failure as an empty label instead of an error. It uses up chat-2,
    // which is why the first request that succeeds below is chat-3.
    EXPECT_EQ(app::request_settings_window(f.app), "");
    // The start-up text stays recorded under the label that failed.
    EXPECT_EQ(get(f.state->pending_startup).at("chat-1"), "copied");
    f.start_worker();
    // Set before the request, because the foreground window of that moment is what gets recorded
    // as the restore target for the new label.
    f.foreground.set_foreground(77);
    auto third = app::create_app_window(f.app, app::WindowMode::Settings);
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, "chat-3");
    EXPECT_EQ(get(f.state->restore_targets).at("chat-3"), 77u);
    ASSERT_TRUE(AppFixture::eventually([&] { return f.shell.window("chat-3").has_value(); }));
    auto w = *f.shell.window("chat-3");
    EXPECT_TRUE(w.url.starts_with("index.html?mode=settings&startup_ms=")) << w.url;
    EXPECT_EQ(w.width, 420);
    EXPECT_EQ(w.height, 640);
}

TEST(WindowRequests, ShowAppWindowPicksTheTarget) {
    AppFixture f;
    f.start_worker();
    ASSERT_TRUE(f.shell.create_window(f.chat("chat-2", false)));
    ASSERT_TRUE(f.shell.create_window(f.chat("chat-10", false)));
    // Sorted as text, chat-10 comes first.
    app::show_app_window(f.app);
    ASSERT_TRUE(AppFixture::eventually([&] { return f.shell.window("chat-10")->visible; }));
    // Both windows start hidden, so this shows that only the chosen one was brought up.
    EXPECT_FALSE(f.shell.window("chat-2")->visible);
    // A last focused window that is gone falls back to the first open one.
    put(f.state->last_focused_chat_window, std::string("chat-3"));
    // Hidden again first; otherwise the wait below would pass on the earlier show without the
    // second request doing anything.
    ASSERT_TRUE(f.shell.hide_window("chat-10"));
    app::show_app_window(f.app);
    ASSERT_TRUE(AppFixture::eventually([&] { return f.shell.window("chat-10")->visible; }));
}

TEST(WindowRequests, ShowWithoutChatWindowCreatesChatOne) {
    AppFixture f;
    f.start_worker();
    app::show_app_window(f.app);
    ASSERT_TRUE(AppFixture::eventually([&] { return f.shell.window("chat-1").has_value(); }));
    // With no mode in the address, the created window is a normal one.
    EXPECT_TRUE(f.shell.window("chat-1")->url.starts_with("index.html?startup_ms="));
}

TEST(WindowScheduling, CoalescesPerLabel) {
    struct Case {
        const char* name;
        std::vector<WindowAction> actions;
        std::vector<std::string> expected;  // words of the pending actions
    };
    // Coalescing works per label, apart from exit. In "destroy cancels all", the destroy of chat-1
    // removes chat-1's show but leaves chat-2's, giving show, destroy. In "exit empties and
    // closes", exit drops the show already pending and the two later actions are refused, leaving
    // exit alone.
    const std::vector<Case> cases{
        {"second show dropped", {WindowAction::show("chat-1"), WindowAction::show("chat-1")}, {"show"}},
        {"show cancels hide", {WindowAction::hide("chat-1", true), WindowAction::show("chat-1")}, {"show"}},
        {"hide cancels show", {WindowAction::show("chat-1"), WindowAction::hide("chat-1", true)}, {"hide"}},
        {"minimize after hide dropped", {WindowAction::hide("chat-1", true), WindowAction::minimize("chat-1")}, {"hide"}},
        {"destroy cancels all", {WindowAction::show("chat-1"), WindowAction::show("chat-2"), WindowAction::destroy("chat-1")},
         {"show", "destroy"}},
        {"nothing after destroy", {WindowAction::destroy("chat-1"), WindowAction::show("chat-1"), WindowAction::hide("chat-1", true)},
         {"destroy"}},
        {"exit empties and closes",
         {WindowAction::show("chat-1"), WindowAction::exit(), WindowAction::show("chat-2"), WindowAction::destroy("chat-1")},
         {"exit"}},
    };
    for (const auto& c : cases) {
        // A fresh scheduler for each case, since one that has taken an exit accepts nothing more.
        // No worker drains it, so the pending list is exactly what the rules left.
        WindowScheduler s;
        for (const auto& a : c.actions) s.schedule(a);
        std::vector<std::string> words;
        for (const auto& a : s.pending()) words.emplace_back(app::action_word(a.kind));
        EXPECT_EQ(words, c.expected) << c.name;
    }
}

TEST(WindowLifecycle, HiddenWindowComesBackAtDefaultSizeAndOnlyOneStaysHidden) {
    AppFixture f;
    f.start_worker();
    ASSERT_TRUE(f.shell.create_window(f.chat("chat-1")));
    ASSERT_TRUE(f.shell.create_window(f.chat("chat-2")));
    // Differs from the default 420 by 640, so the checks below can tell a kept size from a reset
    // one.
    ASSERT_TRUE(f.shell.set_window_size("chat-2", 800, 900));
    ASSERT_TRUE(app::queue_window_action(f.app, WindowAction::hide("chat-1", true)));
    // The worker hides first and then notes the pending activation: wait for both.
    ASSERT_TRUE(AppFixture::eventually([&] {
        return !f.shell.window("chat-1")->visible &&
               get(f.state->pending_activation_window) == std::optional<std::string>("chat-1");
    }));
    // A visible window keeps its size when shown.
    ASSERT_TRUE(app::queue_window_action_for(f.app, "chat-2"));
    // chat-2 is visible already, so visibility would not show that the action ran; the recorded
    // focus does.
    ASSERT_TRUE(AppFixture::eventually([&] { return get(f.state->last_focused_chat_window) == std::optional<std::string>("chat-2"); }));
    EXPECT_EQ(f.shell.window("chat-2")->width, 800);
    // Hiding chat-2 destroys the older hidden chat-1.
    ASSERT_TRUE(app::queue_window_action(f.app, WindowAction::hide("chat-2", true)));
    ASSERT_TRUE(AppFixture::eventually([&] { return !f.shell.window("chat-1").has_value(); }));
    // Read without a wait, so it relies on the worker noting chat-2 before it destroys chat-1.
    EXPECT_EQ(get(f.state->pending_activation_window), std::optional<std::string>("chat-2"));
    ASSERT_TRUE(app::queue_window_action_for(f.app, "chat-2"));
    ASSERT_TRUE(AppFixture::eventually([&] { return f.shell.window("chat-2")->visible; }));
    // The 800 by 900 set earlier is gone: coming back from hidden resets the size, unlike the show
    // of the visible window above.
    EXPECT_EQ(f.shell.window("chat-2")->width, 420);
    EXPECT_EQ(f.shell.window("chat-2")->height, 640);
    EXPECT_EQ(get(f.state->pending_activation_window), std::nullopt);
}

TEST(WindowLifecycle, DestroyOfMissingWindowIsDoneAndExitStopsEverything) {
    AppFixture f;
    f.start_worker();
    ASSERT_TRUE(f.shell.create_window(f.chat("chat-4")));
    { auto g = f.state->pending_startup.lock(); (**g)["chat-4"] = "x"; }
    // chat-9 was never created. The worker must treat this as done and go on, or the destroy of
    // chat-4 queued behind it would not happen.
    ASSERT_TRUE(app::queue_window_action(f.app, WindowAction::destroy("chat-9")));
    ASSERT_TRUE(app::queue_window_action(f.app, WindowAction::destroy("chat-4")));
    ASSERT_TRUE(AppFixture::eventually([&] { return !f.shell.window("chat-4").has_value(); }));
    // Destroying chat-4 also drops the start-up text still waiting under its label.
    EXPECT_TRUE(get(f.state->pending_startup).empty());
    // Sets a different exit code first, so a 0 from `run()` can only come from the queued exit.
    f.shell.exit(7);
    ASSERT_TRUE(app::queue_app_exit(f.app));
    ASSERT_TRUE(AppFixture::eventually([&] { return f.shell.run() == 0; }));
}

TEST(WindowLifecycle, QueueOfAnEndedWorkerRefuses) {
    AppFixture f;
    f.start_worker();
    // The queue object stays in the application's state after its worker has ended, hence a
    // different error from the one for a worker that was never started.
    f.app.state<app::WindowLifecycleQueue>().close_and_join();
    auto sent = app::queue_window_action_for(f.app, "chat-1");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "Window lifecycle worker is no longer available.");
}

TEST(WindowEvents, CloseDecisions) {
    AppFixture f;
    f.start_worker();
    ASSERT_TRUE(f.shell.create_window(f.chat("main")));
    ASSERT_TRUE(f.shell.create_window(f.chat("chat-1")));
    ASSERT_TRUE(f.shell.create_window(f.chat("chat-2")));
    shell::WindowEvent close{shell::WindowEvent::Kind::CloseRequested, {}, false};

    // The handler answers through `prevent_close` in the event itself: true keeps the window,
    // which is then hidden by the worker.
    desktop::on_window_event(f.app, "main", close);
    EXPECT_TRUE(close.prevent_close);
    ASSERT_TRUE(AppFixture::eventually([&] { return !f.shell.window("main")->visible; }));

    // The flag set and another chat window visible: only hides.
    f.state->quit_on_last_chat_close = true;
    // The event is reused, so the answer of the previous call has to be cleared before each new
    // one.
    close.prevent_close = false;
    desktop::on_window_event(f.app, "chat-1", close);
    EXPECT_TRUE(close.prevent_close);
    ASSERT_TRUE(AppFixture::eventually([&] { return !f.shell.window("chat-1")->visible; }));

    // The last visible chat window closes and the program exits with 0.
    f.shell.exit(5);
    close.prevent_close = false;
    // main and chat-1 still exist but are hidden, and hidden windows do not count, so chat-2 is
    // the last one.
    desktop::on_window_event(f.app, "chat-2", close);
    EXPECT_FALSE(close.prevent_close);
    ASSERT_TRUE(AppFixture::eventually([&] { return f.shell.run() == 0; }));
}

TEST(WindowEvents, CloseWithFlagClearOnlyHidesAndCaptureEnds) {
    AppFixture f;
    f.start_worker();
    ASSERT_TRUE(f.shell.create_window(f.chat("chat-1")));
    // The capture belongs to chat-1, so closing that window must end it even though the window is
    // only hidden.
    put(f.state->shortcut_capture, app::ShortcutCapture{"chat-1", {}});
    shell::WindowEvent close{shell::WindowEvent::Kind::CloseRequested, {}, false};
    desktop::on_window_event(f.app, "chat-1", close);
    EXPECT_TRUE(close.prevent_close);
    EXPECT_FALSE(get(f.state->shortcut_capture).has_value());
    ASSERT_TRUE(AppFixture::eventually([&] { return !f.shell.window("chat-1")->visible; }));

    shell::WindowEvent focus{shell::WindowEvent::Kind::Focused, {}, false};
    put(f.state->pending_activation_window, std::string("chat-1"));
    desktop::on_window_event(f.app, "chat-1", focus);
    EXPECT_EQ(get(f.state->last_focused_chat_window), std::optional<std::string>("chat-1"));
    EXPECT_EQ(get(f.state->pending_activation_window), std::nullopt);
    // pill is no chat window, so its focus must not replace the remembered one.
    desktop::on_window_event(f.app, "pill", focus);
    EXPECT_EQ(get(f.state->last_focused_chat_window), std::optional<std::string>("chat-1"));
}

// The practice card asks for the shortcut: while a window shows it on the screen, the
// shortcut's recording is the practice's run; hidden, minimised, ended or closed, it is not.
TEST(PracticeStep, TheShortcutsRecordingIsThePracticesWhileItsCardIsOnTheScreen) {
    AppFixture f;
    ASSERT_TRUE(f.shell.create_window(f.chat("chat-1")));
    ASSERT_TRUE(f.shell.create_window(f.chat("chat-2")));
    ASSERT_TRUE(f.shell.create_window(f.chat("pill")));
    // Asks afresh on each call, because the answer depends on the window's present visibility as
    // well as on the mark.
    const auto origin = [&] { return app::shortcut_run_origin(*f.state, f.shell); };
    EXPECT_EQ(origin(), Origin::Shortcut);
    // Only an application window's page holds the card.
    app::set_practice_step_showing(*f.state, "pill", true);
    app::set_practice_step_showing(*f.state, "main", true);
    EXPECT_EQ(origin(), Origin::Shortcut);

    app::set_practice_step_showing(*f.state, "chat-1", true);
    EXPECT_EQ(origin(), Origin::Practice);
    ASSERT_TRUE(f.shell.hide_window("chat-1"));
    EXPECT_EQ(origin(), Origin::Shortcut) << "hidden";
    // Hiding left the mark in place, so showing the window is enough and the page need not report
    // the card again.
    ASSERT_TRUE(f.shell.show_window("chat-1"));
    EXPECT_EQ(origin(), Origin::Practice) << "shown again, the card is back";
    ASSERT_TRUE(f.shell.minimize_window("chat-1"));
    EXPECT_EQ(origin(), Origin::Shortcut) << "minimised";
    ASSERT_TRUE(f.shell.unminimize_window("chat-1"));
    app::set_practice_step_showing(*f.state, "chat-1", false);
    EXPECT_EQ(origin(), Origin::Shortcut) << "the step ended";

    // A closed window's mark goes with it.
    app::set_practice_step_showing(*f.state, "chat-2", true);
    EXPECT_EQ(origin(), Origin::Practice);
    ASSERT_TRUE(f.shell.destroy_window("chat-2"));
    shell::WindowEvent destroyed{shell::WindowEvent::Kind::Destroyed, {}, false};
    // The handler for the destroyed event is what removes the mark, so the test passes the event
    // in by hand.
    desktop::on_window_event(f.app, "chat-2", destroyed);
    EXPECT_EQ(origin(), Origin::Shortcut);
    // Nothing may linger: chat-1's mark was cleared, chat-2's went with its window, and those for
    // pill and main were not kept.
    EXPECT_TRUE(get(f.state->practice_step_windows).empty());
}

TEST(WindowEvents, DropOffersSixteenFilesAndEnterListsAll) {
    AppFixture f;
    std::vector<std::string> paths;
    for (int i = 0; i < 20; ++i) paths.push_back("/tmp/a" + std::to_string(i) + ".wav");
    // The byte 0xff cannot occur in UTF-8, so the path must be repaired before it goes into the
    // event; it comes out as U+FFFD, the bytes EF BF BD.
    paths[0] = std::string("/tmp/\xff.wav");
    shell::WindowEvent enter{shell::WindowEvent::Kind::DragEnter, paths, false};
    desktop::on_window_event(f.app, "chat-1", enter);
    shell::WindowEvent drop{shell::WindowEvent::Kind::Drop, paths, false};
    desktop::on_window_event(f.app, "chat-1", drop);

    auto events = f.shell.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, "native-drop");
    EXPECT_EQ(events[0].target.label, "chat-1");
    EXPECT_EQ(events[0].payload["type"], "enter");
    EXPECT_EQ(events[0].payload["paths"].size(), 20u);
    EXPECT_EQ(events[1].payload["type"], "drop");
    EXPECT_EQ(events[1].payload["paths"].size(), 16u);
    EXPECT_EQ(events[1].payload["paths"][0], "/tmp/\xEF\xBF\xBD.wav");
    // In the dumped text `{` is at 0 and the quote at 1, so the first key's name starts at 2.
    EXPECT_EQ(events[1].payload.dump().find("paths"), 2u);  // "paths" before "type"
    auto offers = get(f.state->audio_file_offers);
    // Only the drop makes offers; had the enter event made them too, its 20 paths would show here.
    EXPECT_EQ(offers.size(), 16u);
    // An offer is keyed by window label and repaired path, the same text the page received.
    EXPECT_TRUE(offers.count({"chat-1", "/tmp/\xEF\xBF\xBD.wav"}));
    // The first sixteen paths are indices 0 to 15, so a16 is the first one left out.
    EXPECT_FALSE(offers.count({"chat-1", "/tmp/a16.wav"}));
}

}  // namespace
}  // namespace orvi::test
