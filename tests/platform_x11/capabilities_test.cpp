// The capability record as the running program answers it: the desktop integration set up on
// this machine's services for an X session on Xvfb, a Wayland session and no display at all;
// the insertion service on the session's X11 desktop with its context worker, and the cue player.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "app/app_fixture.hpp"
#include "audio/detail/signals.hpp"
#include "commands/detail/command_table.hpp"
#include "commands/detail/dispatcher.hpp"
#include "desktop/detail/integration.hpp"
#include "insertion/detail/insertion_context.hpp"
#include "insertion/detail/service.hpp"
#include "platform/detail/simulated_accessibility.hpp"
#include "platform/detail/sound_player.hpp"
#include "platform/detail/x11_desktop.hpp"
#include "support/small_runtime.hpp"
#include "xvfb.hpp"

namespace orvi::test {
namespace {

// Runs the real platform_capabilities command against a fixture's app. The dispatcher keeps a
// pointer to the runtime, so the runtime is declared first: members are destroyed in reverse
// order, and the dispatcher goes before the runtime it points to.
struct CapabilityFixture : AppFixture {
    runtime::Runtime runtime{testing::small_runtime()};
    commands::Dispatcher dispatcher{commands::command_table(),
                                    commands::CommandContext{shell, platform.get(), &runtime}};

    CapabilityFixture() {
        app.set_runtime(&runtime);
        platform.env().set("HOME", (folder / "home").string());
    }
    // Shutting down in the destructor body, before members and the AppFixture base are destroyed,
    // means the runtime is stopped while the app and shell it works with still exist.
    ~CapabilityFixture() { runtime.shutdown(); }

    // Set-up's integration on this machine's services, as the environment now describes them.
    // The session bus is pointed nowhere, so that no bus is started for the colour portal.
    void integrate() {
        ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvi-test-bus");
        auto integration =
            std::make_shared<desktop::DesktopIntegration>(app, desktop::system_desktop_backends(platform.folders()));
        // The shell state is where the command finds the integration. A fixture that skips
        // integrate() therefore answers with startup and systemColors false.
        shell.state().manage(integration);
    }

    // Sends the command as the given window would and waits up to 20 seconds for the reply. The
    // promise is shared with the reply callback, so a reply that comes after the timeout still has
    // a live promise to set. The callback ignores its success flag: an error reply is returned
    // like a record and shows up as a mismatch in the caller.
    OrderedJson capabilities(const std::string& window = "chat-1") {
        auto answer = std::make_shared<std::promise<OrderedJson>>();
        auto future = answer->get_future();
        shell::Invocation inv{"platform_capabilities", Json::object(), window,
                              shell::Reply([answer](bool, OrderedJson value) { answer->set_value(std::move(value)); })};
        // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a
        // refused dispatch the failure is recorded and the wait below still runs.
        EXPECT_TRUE(dispatcher.dispatch(std::move(inv)));
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "no answer";
        return future.get();
    }
};

// Folds the three fields set by the desktop integration into one line, so that a single comparison
// covers them and a failure prints them together. The shortcut state is dumped whole, which makes
// its key order part of the expectation.
std::string offered(const OrderedJson& record) {
    return "startup=" + record["startup"].dump() + " systemColors=" + record["systemColors"].dump() +
           " shortcuts=" + record["globalShortcutsState"].dump();
}

TEST(PlatformCapabilities, SayWhatTheRunningSessionOffers) {
    Xvfb xvfb;
    if (xvfb.display.empty()) GTEST_SKIP() << "Xvfb could not start on this machine";
    struct Case {
        const char* name;
        const char* display;  // "xvfb": the private server
        const char* session_type;
        std::string expected;
    };
    // The wayland case keeps a working X display, so the session type alone must turn the
    // shortcuts off. Startup and system colours stay true in all three cases, as neither needs a
    // display.
    const Case cases[] = {
        {"x11", "xvfb", "x11", R"(startup=true systemColors=true shortcuts={"state":"active"})"},
        {"wayland", "xvfb", "wayland",
         R"(startup=true systemColors=true shortcuts={"state":"unavailable","reason":"Global shortcuts are not available in a Wayland session.","blocked":false,"needsInstall":false})"},
        {"no display", nullptr, nullptr,
         R"(startup=true systemColors=true shortcuts={"state":"unavailable","reason":"Global shortcuts are not available in this session. X display (unset) could not be opened.","blocked":false,"needsInstall":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null value leaves the variable unset, which is where the "(unset)" in the expected
        // reason comes from. The guards come before the fixture, so the fixture is also destroyed
        // before they are.
        ScopedEnv display("DISPLAY", c.display ? xvfb.display.c_str() : nullptr);
        ScopedEnv session("XDG_SESSION_TYPE", c.session_type);
        ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
        CapabilityFixture f;
        f.integrate();
        const OrderedJson record = f.capabilities();
        EXPECT_EQ(offered(record), c.expected);
        // The record keeps insertion order, so this checks that "os" is written first, not merely
        // that it is present.
        EXPECT_EQ(record.begin().key(), "os");
        EXPECT_EQ(record["defaultShortcuts"].dump(), R"({"showWindow":"Alt+5","recording":"Ctrl+Space"})");
        // The status window still gets the record for capabilities not determined.
        EXPECT_EQ(offered(f.capabilities("pill")),
                  R"(startup=false systemColors=false shortcuts={"state":"unavailable","reason":"Plattform-Fähigkeiten wurden noch nicht ermittelt.","blocked":false,"needsInstall":false})");
    }
}

TEST(PlatformCapabilities, WithoutAnIntegrationOrAHomeNothingIsOffered) {
    ScopedEnv display("DISPLAY", nullptr);
    {
        // With no integration the reason stops after its first sentence; the detail about the X
        // display appears only once an integration has been set up. The block ends this fixture
        // before the next one is built.
        CapabilityFixture f;
        EXPECT_EQ(offered(f.capabilities()),
                  R"(startup=false systemColors=false shortcuts={"state":"unavailable","reason":"Global shortcuts are not available in this session.","blocked":false,"needsInstall":false})");
    }
    // No home folder for the desktop's autostart entry: the option is not offered.
    CapabilityFixture f;
    // Takes back the HOME set by the fixture's constructor, and has to do so before integrate()
    // builds the backends.
    f.platform.env().unset("HOME");
    f.integrate();
    EXPECT_EQ(f.capabilities()["startup"], false);
    // Colours stay on without a home folder or a display, so losing startup does not take the rest
    // of the integration with it.
    EXPECT_EQ(f.capabilities()["systemColors"], true);
}

std::string reading(const OrderedJson& record) {
    return "selectedText=" + record["selectedText"].dump() + " contextAdaptation=" + record["contextAdaptation"].dump() +
           " audioSignals=" + record["audioSignals"].dump();
}

// Checks the condition before the deadline, so one that already holds returns at once. The steady
// clock keeps the 20 seconds unaffected by changes to the system time.
bool wait_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Set-up's insertion service on the session's desktop, with a context worker whose
// accessibility client opens or finds no bus.
struct InsertionCapabilities : CapabilityFixture {
    // Opened while the fixture is being constructed, so DISPLAY and the session variables must be
    // set before the fixture is declared. It also comes ahead of the insertion service, which
    // takes its windows, clipboard and keys.
    platform::InsertionDesktop session = platform::open_insertion_desktop();
    std::shared_ptr<insertion::InsertionService> insertion = std::make_shared<insertion::InsertionService>(
        session.windows, session.clipboard, session.keys, std::make_shared<insertion::SystemInsertionClock>(), 4242);
    std::shared_ptr<platform::SimulatedSoundPlayer> player = std::make_shared<platform::SimulatedSoundPlayer>();

    InsertionCapabilities() {
        insertion->set_session({session.x11, session.wayland, session.unavailable_reason});
        shell.state().manage(insertion);
    }
    // Stops the worker before the service is released and before the base destructor shuts down
    // the runtime. A test may already have stopped it, so stopping twice has to be harmless.
    ~InsertionCapabilities() { insertion::stop_insertion_context_worker(shell.state()); }

    // Without a bus the factory fails, yet starting the worker must still succeed: the missing bus
    // shows in serving() and the record, not here.
    void start_worker(bool bus) {
        auto tree = std::make_shared<platform::SimulatedAccessibility>();
        platform::AccessibilityFactory open = [bus, tree]() -> Result<std::shared_ptr<platform::Accessibility>> {
            if (!bus) return fail(platform::kAccessibilityBusUnavailable);
            return std::shared_ptr<platform::Accessibility>(tree);
        };
        ASSERT_TRUE(insertion::ensure_insertion_context_worker(shell.state(), *insertion, std::move(open)));
    }
    // Separate from the constructor so that a case can run with no player at all. The fixture
    // keeps its own pointer to the same player, so set_can_play() still takes effect after
    // attaching.
    void attach_player() {
        shell.state().manage(std::make_shared<audio::SignalOutput>(audio::SignalOutput{player, nullptr}));
    }
};

TEST(PlatformCapabilities, TextReadingAdaptationAndSoundsFollowWhatIsReachableNow) {
    Xvfb xvfb;
    if (xvfb.display.empty()) GTEST_SKIP() << "Xvfb could not start on this machine";
    ScopedEnv session("XDG_SESSION_TYPE", "x11");
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    struct Case {
        const char* name;
        bool display;
        bool accessibility_bus;
        std::optional<bool> player_can_play;  // nothing: no cue player set up
        const char* expected;
    };
    // Adaptation needs both the desktop and the bus: with no display it is false although the bus
    // is there, while sounds, which need neither, stay true.
    const Case cases[] = {
        {"x11 with an accessibility bus and an output device", true, true, true,
         "selectedText=true contextAdaptation=true audioSignals=true"},
        {"x11 without an accessibility bus or an output device", true, false, false,
         "selectedText=true contextAdaptation=false audioSignals=false"},
        {"no display", false, true, true, "selectedText=false contextAdaptation=false audioSignals=true"},
        {"no cue player", true, true, std::nullopt, "selectedText=true contextAdaptation=true audioSignals=false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv display("DISPLAY", c.display ? xvfb.display.c_str() : nullptr);
        InsertionCapabilities f;
        f.start_worker(c.accessibility_bus);
        if (c.accessibility_bus) {
            // The worker may begin serving some time after it was started, so asking at once could
            // read false too early. The case without a display waits as well, which shows that its
            // false comes from the desktop and not from a late worker.
            ASSERT_TRUE(wait_until([&] { return f.insertion->context_worker()->serving(); }));
        }
        // Tests whether a value is present, not what it is: an optional holding false still
        // attaches a player, one that cannot play.
        if (c.player_can_play) {
            f.player->set_can_play(*c.player_can_play);
            f.attach_player();
        }
        EXPECT_EQ(reading(f.capabilities()), c.expected);
        EXPECT_EQ(reading(f.capabilities("pill")), "selectedText=false contextAdaptation=false audioSignals=false");
    }
}

TEST(PlatformCapabilities, AdaptationAndSoundsGoOffWhenTheirPiecesDoInTheRunningProgram) {
    Xvfb xvfb;
    if (xvfb.display.empty()) GTEST_SKIP() << "Xvfb could not start on this machine";
    ScopedEnv display("DISPLAY", xvfb.display.c_str());
    ScopedEnv session("XDG_SESSION_TYPE", "x11");
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    InsertionCapabilities f;
    f.start_worker(true);
    // No set_can_play() call comes first, so the all-true reading below relies on the simulated
    // player being able to play by default.
    f.attach_player();
    ASSERT_TRUE(wait_until([&] { return f.insertion->context_worker()->serving(); }));
    EXPECT_EQ(reading(f.capabilities()), "selectedText=true contextAdaptation=true audioSignals=true");
    // The exit path stops the worker; the output device goes away.
    insertion::stop_insertion_context_worker(f.shell.state());
    f.player->set_can_play(false);
    // Asks the same fixture again, so the record must be worked out per request and not kept from
    // the first answer. Selected text stays true because the desktop is still open.
    EXPECT_EQ(reading(f.capabilities()), "selectedText=true contextAdaptation=false audioSignals=false");
}

}  // namespace
}  // namespace orvi::test
