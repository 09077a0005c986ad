// The recording manager as a managed state: `register_hotkeys` applies the recording options
// and the developer transcription switches of the settings to it, without opening the
// microphone; a bad options record changes nothing.
#include <gtest/gtest.h>

#include "app/app_fixture.hpp"
#include "audio/detail/recording_manager.hpp"
#include "commands/detail/command_table.hpp"
#include "commands/detail/dispatcher.hpp"
#include "desktop/detail/integration.hpp"
#include "support/async_reply.hpp"
#include "support/small_runtime.hpp"

namespace orvi::app {
namespace {

class RecordingOptionsTest : public ::testing::Test {
protected:
    // The integration and the manager are built and managed separately, and the last call links
    // them; without it the options would not reach this manager. The simulated shortcuts and
    // capture host stay in the fixture, so the tests can inspect what the calls did to them.
    RecordingOptionsTest() {
        fx.app.set_runtime(&runtime);
        desktop::DesktopBackends backends;
        backends.shortcuts = shortcuts;
        backends.registry = std::make_shared<platform::SimulatedRegistry>();
        backends.appearance = std::make_shared<platform::SimulatedAppearance>();
        integration = std::make_shared<desktop::DesktopIntegration>(fx.app, backends);
        fx.shell.state().manage(integration);
        recordings = audio::new_shell_recording_manager(fx.shell, host);
        fx.shell.state().manage(recordings);
        desktop::connect_recording_options(*integration, recordings);
    }

    // The dispatcher's return value tells that the command was taken; the outcome comes later
    // through the reply, which wait() blocks for. The value is returned as JSON text, so an error
    // message keeps its quotation marks.
    std::pair<bool, std::string> register_hotkeys(const Json& args) {
        orvi::testing::AsyncReply reply;
        EXPECT_TRUE(dispatcher.dispatch(shell::Invocation{"register_hotkeys", Json{{"args", args}}, "main", reply.make()}));
        auto [ok, value] = reply.wait();
        return {ok, json::compact(value)};
    }

    // The recording group as the controller window sends it.
    static Json recording(const std::string& accelerator, const std::string& mode) {
        // The accelerator and mode are left to each test. Some values are out of range on purpose,
        // such as a minimum pause of 50, and the microphone name has spaces around it, to show
        // what is changed and what is kept.
        return Json{{"accelerator", accelerator}, {"mode", mode},          {"microphone", " USB Mic "},
                    {"prebufferMs", 1000},        {"cutSilence", false},   {"speedFactor", 1.25},
                    {"silenceSensitivity", 70},   {"minimumPauseMs", 50},  {"adaptiveStopTail", false},
                    {"soundEnabled", false},      {"soundStyle", "water"}, {"soundVolume", 30},
                    {"audioWhileRecording", "mute"}};
    }

    // Members are built in declaration order and before the constructor body. The dispatcher
    // therefore comes last, since its context takes the shell, the platform and the runtime's
    // address.
    test::AppFixture fx;
    runtime::Runtime runtime{orvi::testing::small_runtime()};
    std::shared_ptr<platform::SimulatedGlobalShortcuts> shortcuts = std::make_shared<platform::SimulatedGlobalShortcuts>();
    // The host has no microphones, but it counts the streams built, which shows whether a settings
    // change tried to record.
    std::shared_ptr<platform::SimulatedCaptureHost> host =
        std::make_shared<platform::SimulatedCaptureHost>(std::vector<platform::SimulatedMicrophone>{});
    std::shared_ptr<desktop::DesktopIntegration> integration;
    std::shared_ptr<audio::RecordingManager> recordings;
    commands::Dispatcher dispatcher{commands::command_table(),
                                    commands::CommandContext{fx.shell, fx.platform.get(), &runtime}};
};

// These defaults are the baseline for the other tests: the mode, volume and audio handling sent by
// the next test all differ from them, so a changed value must have come from the command.
TEST_F(RecordingOptionsTest, TheManagerStartsWithTheDefaultOptions) {
    const audio::RecordingConfig config = recordings->config();
    EXPECT_EQ(config.accelerator, "CmdOrCtrl+Space");
    EXPECT_EQ(config.mode, "toggle");
    EXPECT_EQ(config.soundVolume, 60);
    EXPECT_EQ(config.audioWhileRecording, audio::AudioWhileRecording::Pause);
}

TEST_F(RecordingOptionsTest, ASettingsChangeReachesTheManagerWithoutOpeningTheMicrophone) {
    // One request carries three independent groups: the window shortcut, the recording options and
    // the transcription switches.
    auto answer = register_hotkeys(Json{{"showWindowAccelerator", "Alt+5"},
                                        {"recording", recording("Ctrl+Shift+Space", "push-to-talk")},
                                        {"transcription",
                                         {{"mockTranscription", true},
                                          {"mockDelayMs", 90000},
                                          {"artificialError", false},
                                          {"keepTrimmedAudio", true}}}});
    ASSERT_TRUE(answer.first) << answer.second;
    // This is a copy of the configuration at this moment; later commands do not alter it, so the
    // test has to ask the manager again.
    const audio::RecordingConfig config = recordings->config();
    EXPECT_EQ(config.accelerator, "Ctrl+Shift+Space");
    EXPECT_EQ(config.mode, "push-to-talk");
    // The device name is kept exactly as sent, spaces included.
    EXPECT_EQ(config.microphone, std::optional<std::string>(" USB Mic "));
    EXPECT_EQ(config.speedFactor, 1.25);
    EXPECT_EQ(config.minimumPauseMs, 100u);  // normalised
    // The request sent 1000, but the manager holds 0, so a caller cannot expect to read back the
    // value it sent.
    EXPECT_EQ(config.prebufferMs, 0u);
    EXPECT_FALSE(config.adaptiveStopTail);
    EXPECT_EQ(config.soundStyle, "water");
    EXPECT_EQ(config.audioWhileRecording, audio::AudioWhileRecording::Mute);
    // Applying options must start neither a worker nor an audio stream; both are left for a
    // recording.
    EXPECT_FALSE(recordings->has_worker());
    EXPECT_EQ(host->streams_built(), 0u);
    auto transcription = recordings->transcription_settings();
    ASSERT_TRUE(transcription.ok());
    EXPECT_TRUE(transcription->mockTranscription);
    // The delay of 90000 ms is capped at 60000 rather than refused.
    EXPECT_EQ(transcription->mockDelayMs, 60000u);
    EXPECT_TRUE(transcription->keepTrimmedAudio);
    // The registered shortcut follows the same record.
    EXPECT_EQ(shortcuts->registered(), (std::vector<std::string>{"Alt+5", "Ctrl+Shift+Space"}));

    // Back to toggle mode.
    ASSERT_TRUE(register_hotkeys(Json{{"recording", recording("Ctrl+Shift+Space", "toggle")}}).first);
    // The mode follows the latest record, so push-to-talk does not stick. This second request
    // leaves out the other two groups and is still accepted.
    EXPECT_EQ(recordings->config().mode, "toggle");
}

TEST_F(RecordingOptionsTest, AnIncompleteRecordIsAnArgumentErrorThatChangesNothing) {
    Json partial = recording("Ctrl+Space", "push-to-talk");
    // One missing field is enough to refuse the request; it is not filled in from the default
    // volume of 60.
    partial.erase("soundVolume");
    // saveAudio is valid by itself. It is sent along to show that the arguments are read as a
    // whole before any of them is applied.
    auto answer = register_hotkeys(Json{{"recording", partial}, {"saveAudio", true}});
    EXPECT_FALSE(answer.first);
    // The message names both the argument and the missing field, so the sender can find the gap.
    EXPECT_NE(answer.second.find("`args`"), std::string::npos) << answer.second;
    EXPECT_NE(answer.second.find("soundVolume"), std::string::npos) << answer.second;
    // The partial record asked for push-to-talk, so toggle proves that none of it got through.
    EXPECT_EQ(recordings->config().mode, "toggle");
    EXPECT_EQ(test::get(fx.state->save_audio), std::nullopt);
}

TEST_F(RecordingOptionsTest, AManagerThatIsGoneIsReportedNotIgnored) {
    // Replaces the link made in the constructor with an empty weak pointer, which behaves like a
    // manager already destroyed. The real manager is still alive in the fixture, so the error
    // comes from the link alone.
    desktop::connect_recording_options(*integration, std::weak_ptr<audio::RecordingManager>());
    auto answer = register_hotkeys(Json{{"recording", recording("Ctrl+Space", "toggle")}});
    // The inner quotation marks belong to the expected text, because the helper returns the error
    // as JSON.
    EXPECT_EQ(answer, std::make_pair(false, std::string(R"("the recording manager is not set up")")));
}

}  // namespace
}  // namespace orvi::app
