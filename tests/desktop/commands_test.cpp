#include <gtest/gtest.h>

#include <future>

#include "app/app_fixture.hpp"
#include "base/files.hpp"
#include "commands/detail/command_table.hpp"
#include "commands/detail/dispatcher.hpp"
#include "desktop/detail/integration.hpp"
#include "hotkey/detail/shortcut_capture.hpp"
#include "support/small_runtime.hpp"

namespace orvi::desktop {
namespace {

class DesktopCommandsTest : public ::testing::Test {
protected:
    DesktopCommandsTest() {
        DesktopBackends backends;
        backends.shortcuts = service;
        backends.registry = registry;
        backends.appearance = appearance;
        fx.app.set_runtime(&runtime);
        integration = std::make_shared<DesktopIntegration>(fx.app, backends);
        fx.shell.state().manage(integration);
    }

    // {"args": {`members`, "recording": a whole recording options record}}.
    static Json args_with_recording(const std::string& members, const std::string& accelerator, const std::string& mode) {
        return Json::parse(R"({"args":{)" + members + R"(,"recording":{"accelerator":")" + accelerator +
                           R"(","mode":")" + mode + R"(","prebufferMs":0,"cutSilence":true,"silenceSensitivity":50,
            "minimumPauseMs":1000,"soundEnabled":true,"soundStyle":"clean","soundVolume":60}}})");
    }

    // The answer of one invocation from `window`: {ok, compact JSON}.
    std::pair<bool, std::string> call(const std::string& command, Json args, const std::string& window = "chat-1") {
        auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        auto future = promise->get_future();
        shell::Invocation inv{command, std::move(args), window, shell::Reply([promise](bool ok, OrderedJson v) {
                                  promise->set_value({ok, json::compact(v)});
                              })};
        EXPECT_TRUE(dispatcher.dispatch(std::move(inv))) << command;
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {false, "no answer"};
        return future.get();
    }

    test::AppFixture fx;
    runtime::Runtime runtime{testing::small_runtime()};
    std::shared_ptr<platform::SimulatedGlobalShortcuts> service = std::make_shared<platform::SimulatedGlobalShortcuts>();
    std::shared_ptr<platform::SimulatedRegistry> registry = std::make_shared<platform::SimulatedRegistry>();
    std::shared_ptr<platform::SimulatedAppearance> appearance = std::make_shared<platform::SimulatedAppearance>();
    std::shared_ptr<DesktopIntegration> integration;
    commands::Dispatcher dispatcher{commands::command_table(),
                                    commands::CommandContext{fx.shell, fx.platform.get(), &runtime}};
};

TEST_F(DesktopCommandsTest, RegisterHotkeysStoresTheOptionsAndAnswersTheWarnings) {
    service->occupy("Ctrl+Space");
    auto answer = call("register_hotkeys", args_with_recording(R"("showWindowAccelerator":"Alt+5",
        "recordingAccelerator":"x","saveAudio":false)", "Ctrl+Space", "push-to-talk"));
    EXPECT_EQ(answer, std::make_pair(true, std::string(R"({"recording":"occupied"})")));
    EXPECT_EQ(service->registered(), (std::vector<std::string>{"Alt+5"}));
    EXPECT_EQ(test::get(fx.state->save_audio), std::optional<bool>(false));

    EXPECT_EQ(call("register_hotkeys", Json::parse(R"({"args":{}})")), std::make_pair(true, std::string("{}")));
    EXPECT_TRUE(service->registered().empty());
    EXPECT_EQ(call("register_hotkeys", Json::parse(R"({"args":{"showWindowAccelerator":"Space"}})")),
              std::make_pair(false, std::string(R"("Shortcut must include a modifier.")")));
}

TEST_F(DesktopCommandsTest, RegisterHotkeysStopsAtTheFirstFailureKeepingEarlierSteps) {
    ASSERT_TRUE(call("register_hotkeys", Json::parse(R"({"args":{"showWindowAccelerator":"Alt+5"}})")).first);
    std::optional<settings_state::TranscriptionRuntimeSettings> stored;
    integration->set_recording([](const audio::RecordingConfig&) -> Status { return fail("poisoned lock: another task failed inside"); },
                               [&](const settings_state::TranscriptionRuntimeSettings& s) -> Status {
                                   stored = s;
                                   return {};
                               },
                               nullptr);
    auto answer = call("register_hotkeys", args_with_recording(R"("saveAudio":true,"showWindowAccelerator":"Alt+6")",
                                                                "Ctrl+Space", "toggle"));
    EXPECT_EQ(answer.second, R"("poisoned lock: another task failed inside")");
    EXPECT_EQ(test::get(fx.state->save_audio), std::optional<bool>(true));
    EXPECT_EQ(service->registered(), (std::vector<std::string>{"Alt+5"}));  // shortcuts untouched

    integration->set_recording(nullptr, integration->transcription_sink(), nullptr);
    ASSERT_TRUE(call("register_hotkeys", Json::parse(R"({"args":{"transcription":{"mockTranscription":true,
        "mockDelayMs":60001,"artificialError":false,"keepTrimmedAudio":true}}})")).first);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->mockDelayMs, 60000u);
    // A record missing a member is an argument error, before anything is stored.
    answer = call("register_hotkeys", Json::parse(R"({"args":{"saveAudio":false,"transcription":{
        "mockTranscription":true,"mockDelayMs":5,"artificialError":false}}})"));
    EXPECT_FALSE(answer.first);
    EXPECT_NE(answer.second.find("`args`"), std::string::npos) << answer.second;
    EXPECT_EQ(test::get(fx.state->save_audio), std::optional<bool>(true));
}

TEST_F(DesktopCommandsTest, ShortcutCaptureChecksTheSessionAndTheWindow) {
    EXPECT_EQ(call("set_shortcut_capture", Json::parse(R"({"active":true,"sessionId":""})")).second,
              R"("Invalid shortcut recording session.")");
    // This build has no system-wide hook: capture answers its unavailable text once the hook
    // thread found that out.
    integration->start_keyboard_hook();
    ASSERT_TRUE(test::AppFixture::eventually([&] { return integration->hook().unavailable(); }));
    EXPECT_EQ(call("set_shortcut_capture", Json::parse(R"({"active":true,"sessionId":"s1"})")).second,
              R"("System-wide shortcut recording is unavailable in this session.")");
    EXPECT_FALSE(call("set_shortcut_capture", Json::parse(R"({"active":false,"sessionId":"s1"})"), "pill").first);
    EXPECT_EQ(call("set_shortcut_capture", Json::parse(R"({"active":false,"sessionId":"s1"})")).second, "null");
}

TEST_F(DesktopCommandsTest, LegacyCheckAnswersRefusedWindowsFalse) {
    EXPECT_EQ(call("legacy_app_installed", Json::object(), "pill"), std::make_pair(true, std::string("false")));
    registry->put(kRunKey, kLegacyAutostartValue, platform::RegistryValue::string("x"));
    EXPECT_EQ(call("legacy_app_installed", Json::object()), std::make_pair(true, std::string("true")));
}

TEST_F(DesktopCommandsTest, TaskbarPinRequestNeedsAVisibleWindow) {
    ASSERT_TRUE(fx.shell.create_window(fx.chat("chat-1", false)));
    EXPECT_EQ(call("request_taskbar_pin", Json::object()).second,
              R"("Orvi Daruza must be visible before requesting a taskbar pin.")");
    ASSERT_TRUE(fx.shell.show_window("chat-1"));
    EXPECT_EQ(call("request_taskbar_pin", Json::object()).second,
              R"("Windows taskbar pinning is unavailable on this system.")");
}

TEST_F(DesktopCommandsTest, StartupCommandsGoThroughTheAutostartEntry) {
    // The simulated executable lies below the test's folder in /tmp: a temporary path.
    EXPECT_EQ(call("startup_enabled", Json::object()), std::make_pair(true, std::string("false")));
    auto answer = call("set_startup_enabled", Json::parse(R"({"enabled":true})"));
    EXPECT_FALSE(answer.first);
    EXPECT_NE(answer.second.find("Autostart cannot be enabled from a temporary path: "), std::string::npos);
    EXPECT_EQ(call("set_startup_enabled", Json::parse(R"({"enabled":false})")), std::make_pair(true, std::string("null")));
    EXPECT_FALSE(call("set_startup_enabled", Json::object()).first);  // the argument is required
}

TEST_F(DesktopCommandsTest, TheFolderPickerOfThisBackendAnswersCancelled) {
    EXPECT_EQ(call("pick_folder", Json::object()).second, "null");
}

TEST_F(DesktopCommandsTest, SystemColoursAnswerTheCachedReading) {
    appearance->set({0xFFD77800u, std::nullopt, 1u, 0u, false});
    EXPECT_EQ(call("get_system_colors", Json::object()).second,
              R"({"accent":"#0078D7","colorPrevalence":true,"appsUseLightTheme":false,"highContrast":false})");
    // Without settings state there is no store to write to: the refresh says so.
    EXPECT_EQ(call("refresh_system_colors_cache", Json::object()).second, R"("settings store is unavailable")");
}

}  // namespace
}  // namespace orvi::desktop
