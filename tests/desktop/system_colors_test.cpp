/*
 * Checks how raw desktop appearance values become the colours handed to the front end, and how a
 * service caches, stores and announces them. Simulated appearance values go through
 * read_system_colors, whose result is compared as compact JSON. The service tests share a fixture
 * that counts store writes and background jobs, and the watcher test runs the blocking watch on a
 * thread of its own. The last test opens the portal-based source without a reachable session bus.
 */
#include "desktop/detail/system_colors.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <mutex>
#include <thread>

#include "support/eventually.hpp"

namespace orvi::desktop {
namespace {

using platform::AppearanceGroup;
using platform::AppearanceValues;

TEST(ReadSystemColors, FollowsTheAccentPrevalenceAndModeRules) {
    struct Case {
        AppearanceValues values;
        const char* json;
    };
    // The first value holds red in its lowest byte, so 0xFFD77800 gives 00, 78, D7 and thus
    // #0078D7. The second holds blue there, so 0xC40078D7 gives the same colour. The top byte is
    // ignored in both. With neither present the accent is #1A73E8, and a light-theme value of 5
    // counts as true like any other non-zero number.
    const Case cases[] = {
        {{0xFFD77800u, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
         R"({"accent":"#0078D7","colorPrevalence":false,"appsUseLightTheme":true,"highContrast":false})"},
        {{std::nullopt, 0xC40078D7u, 1u, 0u, true},
         R"({"accent":"#0078D7","colorPrevalence":true,"appsUseLightTheme":false,"highContrast":true})"},
        {{std::nullopt, std::nullopt, 0u, 5u, false},
         R"({"accent":"#1A73E8","colorPrevalence":false,"appsUseLightTheme":true,"highContrast":false})"},
        // AccentColor wins over ColorizationColor; small bytes keep their leading zero.
        {{0x00030201u, 0xFFFFFFFFu, std::nullopt, std::nullopt, std::nullopt},
         R"({"accent":"#010203","colorPrevalence":false,"appsUseLightTheme":true,"highContrast":false})"},
    };
    for (const auto& c : cases) {
        platform::SimulatedAppearance appearance;
        appearance.set(c.values);
        EXPECT_EQ(json::compact(read_system_colors(appearance).to_json()), c.json);
    }
}

class ColorsServiceTest : public ::testing::Test {
protected:
    // The callbacks capture the fixture, so a test can change store_error after the service is
    // made and the next write sees it.
    SystemColorsService make() {
        return SystemColorsService(
            appearance,
            [this](const OrderedJson& colors) -> Status {
                // Counted before the failure check, so failed writes show up in the count too.
                ++writes;
                last_written = json::compact(colors);
                if (store_error) return fail(*store_error);
                return {};
            },
            [this](std::function<void()> job) {
                ++background_jobs;
                // Runs the job inline, so its write has happened by the time get_cached() returns
                // and the counts can be checked without waiting.
                job();
            });
    }
    platform::SimulatedAppearance appearance;
    int writes = 0;
    int background_jobs = 0;
    std::string last_written;
    // When set, the store callback fails with this text.
    std::optional<std::string> store_error;
};

TEST_F(ColorsServiceTest, CachedReadsStartAStoreWriteWhoseFailureIsIgnored) {
    auto service = make();
    appearance.set({0xFFD77800u, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    store_error = "disk full";
    EXPECT_EQ(service.get_cached().accent, "#0078D7");
    // The cache answers even after the desktop changed.
    appearance.set({0xFF0000FFu, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(service.get_cached().accent, "#0078D7");
    // Both reads start a job, the one answered from the cache included, and both failing writes
    // leave the returned colours untouched.
    EXPECT_EQ(background_jobs, 2);
    EXPECT_EQ(writes, 2);
}

TEST_F(ColorsServiceTest, RefreshWritesTheFreshReadingAndReportsTheStoreError) {
    auto service = make();
    appearance.set({0xFF0000FFu, std::nullopt, std::nullopt, 0u, std::nullopt});
    ASSERT_TRUE(service.refresh());
    EXPECT_EQ(last_written, R"({"accent":"#FF0000","colorPrevalence":false,"appsUseLightTheme":false,"highContrast":false})");
    // The new reading is in the cache as well as in the store.
    EXPECT_EQ(service.cached()->accent, "#FF0000");
    store_error = "settings.json could not be written";
    // Unlike get_cached(), refresh() hands the store's error to its caller.
    EXPECT_EQ(service.refresh().error(), "settings.json could not be written");
    EXPECT_EQ(writes, 2);
}

TEST_F(ColorsServiceTest, WatcherAnnouncesOnlyRealChanges) {
    auto service = make();
    // The callback runs on the watcher thread while the test thread polls the count, so the list
    // needs a lock.
    std::mutex mutex;
    std::vector<std::string> announced;
    auto announced_count = [&] {
        std::lock_guard<std::mutex> lk(mutex);
        return announced.size();
    };
    std::thread watcher([&] {
        service.watch(AppearanceGroup::WindowManager, [&](const SystemColors& colors) {
            std::lock_guard<std::mutex> lk(mutex);
            announced.push_back(colors.accent);
        });
    });
    // An unrelated value under the key changes: a wake-up, nothing to announce.
    appearance.change({}, AppearanceGroup::WindowManager);
    // Proves an absence: the condition has to stay false for the whole 50 ms.
    EXPECT_FALSE(orvi::testing::eventually([&] { return announced_count() != 0; }, std::chrono::milliseconds(50)));
    appearance.change({0xFFD77800u, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                      AppearanceGroup::WindowManager);
    EXPECT_TRUE(orvi::testing::eventually([&] { return announced_count() == 1; }));
    // A change of the other group does not wake this watcher.
    appearance.change({0xFF0000FFu, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                      AppearanceGroup::Personalize);
    EXPECT_FALSE(orvi::testing::eventually([&] { return announced_count() != 1; }, std::chrono::milliseconds(50)));
    // Ends the blocking wait so that watch() returns; join() would hang without it.
    appearance.end_waits();
    watcher.join();
    // No lock is needed here, because the writing thread has been joined.
    EXPECT_EQ(announced, (std::vector<std::string>{"#0078D7"}));
}

}  // namespace
}  // namespace orvi::desktop

namespace orvi::desktop {
namespace {

TEST(PortalAppearance, WithoutASessionBusEveryValueIsAbsentAndWaitsEnd) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvi-test-bus", 1);
    // Opened after the variable is set, so the connection attempt meets a socket path that does
    // not exist.
    auto appearance = platform::open_portal_appearance();
    auto values = appearance->read();
    EXPECT_FALSE(values.accent_color);
    EXPECT_FALSE(values.apps_use_light_theme);
    // Has to answer false rather than block, or a watcher thread on such a system could never
    // finish.
    EXPECT_FALSE(appearance->wait_for_change(AppearanceGroup::Personalize));
    EXPECT_EQ(read_system_colors(*appearance), SystemColors{});
}

}  // namespace
}  // namespace orvi::desktop
