// The capability record as the running program answers it: the desktop integration set up on
// this machine's services for an X session on Xvfb, a Wayland session and no display at all.
#include <gtest/gtest.h>

#include <future>

#include "app/app_fixture.hpp"
#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "desktop/integration.hpp"
#include "support/small_runtime.hpp"
#include "xvfb.hpp"

namespace orvi::test {
namespace {

struct CapabilityFixture : AppFixture {
    runtime::Runtime runtime{testing::small_runtime()};
    commands::Dispatcher dispatcher{commands::command_table(),
                                    commands::CommandContext{shell, platform.get(), &runtime}};

    CapabilityFixture() {
        app.set_runtime(&runtime);
        platform.env().set("HOME", (folder / "home").string());
    }
    ~CapabilityFixture() { runtime.shutdown(); }

    // Set-up's integration on this machine's services, as the environment now describes them.
    // The session bus is pointed nowhere, so that no bus is started for the colour portal.
    void integrate() {
        ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvi-test-bus");
        auto integration =
            std::make_shared<desktop::DesktopIntegration>(app, desktop::system_desktop_backends(platform.folders()));
        shell.state().manage(integration);
    }

    OrderedJson capabilities(const std::string& window = "chat-1") {
        auto answer = std::make_shared<std::promise<OrderedJson>>();
        auto future = answer->get_future();
        shell::Invocation inv{"platform_capabilities", Json::object(), window,
                              shell::Reply([answer](bool, OrderedJson value) { answer->set_value(std::move(value)); })};
        EXPECT_TRUE(dispatcher.dispatch(std::move(inv)));
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "no answer";
        return future.get();
    }
};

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
    const Case cases[] = {
        {"x11", "xvfb", "x11", R"(startup=true systemColors=true shortcuts={"state":"active"})"},
        {"wayland", "xvfb", "wayland",
         R"(startup=true systemColors=true shortcuts={"state":"unavailable","reason":"Global shortcuts are not available in a Wayland session.","blocked":false,"needsInstall":false})"},
        {"no display", nullptr, nullptr,
         R"(startup=true systemColors=true shortcuts={"state":"unavailable","reason":"Global shortcuts are not available in this session. X display (unset) could not be opened.","blocked":false,"needsInstall":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv display("DISPLAY", c.display ? xvfb.display.c_str() : nullptr);
        ScopedEnv session("XDG_SESSION_TYPE", c.session_type);
        ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
        CapabilityFixture f;
        f.integrate();
        const OrderedJson record = f.capabilities();
        EXPECT_EQ(offered(record), c.expected);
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
        CapabilityFixture f;
        EXPECT_EQ(offered(f.capabilities()),
                  R"(startup=false systemColors=false shortcuts={"state":"unavailable","reason":"Global shortcuts are not available in this session.","blocked":false,"needsInstall":false})");
    }
    // No home folder for the desktop's autostart entry: the option is not offered.
    CapabilityFixture f;
    f.platform.env().unset("HOME");
    f.integrate();
    EXPECT_EQ(f.capabilities()["startup"], false);
    EXPECT_EQ(f.capabilities()["systemColors"], true);
}

}  // namespace
}  // namespace orvi::test
