// The context and status-window commands through the dispatcher, over the simulated desktop.
#include <gtest/gtest.h>

#include <thread>

#include "app/detail/app_state.hpp"
#include "audio/detail/signals.hpp"
#include "commands/detail/command_table.hpp"
#include "commands/detail/dispatcher.hpp"
#include "insertion/detail/service.hpp"
#include "platform/detail/simulated_desktop.hpp"
#include "platform/detail/sound_player.hpp"
#include "support/async_reply.hpp"
#include "support/eventually.hpp"
#include "support/fake_shell.hpp"
#include "support/small_runtime.hpp"
#include "support/temp_dir.hpp"

namespace orvi::commands {
namespace {

using namespace std::chrono_literals;
using testing::AsyncReply;

constexpr platform::NativeWindow kFront = 12;

// The desktop has one foreign window in front, of process 200, while 100 is this process, as the
// insertion service is told too. The commands find the service, the application state and the
// sound output in the shell's managed state; the fixture keeps its own pointers to the same
// objects to set them up and to see what a command did.
class ContextCommands : public ::testing::Test {
protected:
    ContextCommands() : platform_(folder_.path()) {
        desktop_ = std::make_shared<platform::SimulatedDesktop>(100);
        platform::SimulatedWindow editor;
        editor.id = kFront;
        editor.process_id = 200;
        // Only spaces, so that a selection which exists but is blank is the starting case.
        editor.selection = "   ";
        desktop_->add_window(editor);
        desktop_->focus(kFront);
        // The one simulated desktop fills three roles of the service, so a change made through
        // desktop_ is seen by all of them.
        service_ = std::make_shared<insertion::InsertionService>(desktop_, desktop_, desktop_,
                                                                 std::make_shared<insertion::SteppingClock>(), 100);
        shell_.state().manage(service_);
        shell_.state().manage(app_state_);
        shell_.state().manage(std::make_shared<audio::SignalOutput>(audio::SignalOutput{sounds_, nullptr}));
        shell::WindowSpec pill;
        pill.label = "pill";
        // Created hidden, so the first pill_ready meets a status window that is not shown.
        pill.visible = false;
        EXPECT_TRUE(shell_.create_window(pill).ok());
    }

    // Sends one command as the given window and blocks until it is answered. The flag tells
    // success from failure, and on failure the value is the error text. The default window,
    // chat-1, passes the AppOnly gate but not ControllerOnly.
    std::pair<bool, Json> call(const std::string& command, Json args = Json::object(), const std::string& window = "chat-1") {
        AsyncReply reply;
        EXPECT_TRUE(dispatcher_.dispatch(shell::Invocation{command, std::move(args), window, reply.make()}));
        auto [ok, value] = reply.wait();
        return {ok, json::to_free(value)};
    }
    // One text for each event so far, oldest first: the name, a space and the compact payload,
    // with null written out, as in "pill:hidden null".
    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (const auto& e : shell_.events()) out.push_back(e.event + " " + json::compact(e.payload));
        return out;
    }

    // Members are built in this order and destroyed in reverse. The folder comes first because the
    // platform works in its path, and the dispatcher last because its context refers to the shell,
    // the platform and the runtime.
    orvi::testing::TempDir folder_;
    testing::FakeShell shell_;
    platform::SimulatedPlatform platform_;
    runtime::Runtime runtime_{testing::small_runtime()};
    std::shared_ptr<platform::SimulatedDesktop> desktop_;
    std::shared_ptr<insertion::InsertionService> service_;
    std::shared_ptr<app::AppState> app_state_ = std::make_shared<app::AppState>();
    std::shared_ptr<platform::SimulatedSoundPlayer> sounds_ = std::make_shared<platform::SimulatedSoundPlayer>();
    Dispatcher dispatcher_{context_commands(), CommandContext{shell_, platform_.get(), &runtime_}};
};

TEST_F(ContextCommands, DetectContextReadsTheSelectionUnlessTold) {
    EXPECT_EQ(call("detect_context"), std::make_pair(true, Json{{"kind", "none"}})) << "a blank selection is none";
    desktop_->update_window(kFront, [](platform::SimulatedWindow& w) { w.selection = " Absatz"; });
    // A null argument counts as one left out, so the selection is read. The blank check does not
    // trim what is returned: the leading space stays.
    EXPECT_EQ(call("detect_context", {{"useSelectedText", nullptr}}), std::make_pair(true, Json{{"kind", "text"}, {"text", " Absatz"}}));
    // Reading a selection sends a copy chord to the window, so an unchanged key count shows that
    // nothing was read.
    const auto sent = desktop_->key_log().size();
    EXPECT_EQ(call("detect_context", {{"useSelectedText", false}}), std::make_pair(true, Json{{"kind", "none"}}));
    EXPECT_EQ(desktop_->key_log().size(), sent) << "no copy chord without the selection asked for";
    // A text in place of the boolean fails the call; it is not taken as true.
    EXPECT_FALSE(call("detect_context", {{"useSelectedText", "yes"}}).first);
    desktop_->update_window(kFront, [](platform::SimulatedWindow& w) { w.elevation = platform::Elevation::Elevated; });
    // A window that may not be read is a successful answer with its own kind and the reason, not
    // an error.
    EXPECT_EQ(call("detect_context"), std::make_pair(true, Json{{"kind", "targetblocked"}, {"issue", "elevated"}}));
    EXPECT_EQ(call("detect_context", Json::object(), "pill").second, "Fenster-Gate: pill darf diesen Command nicht aufrufen (AppOnly)");
}

// Spaces next to the text survive: "\n  Wort  \r\n" becomes "  Wort  ". If only blanks are left,
// as the single space in "\n \n", the answer is null and not a blank text.
TEST_F(ContextCommands, ClipboardTextLosesOnlyLineBreaksAndNulsAtItsEnds) {
    desktop_->set_clipboard({{platform::kUtf8TextFormat, "\n  Wort  \r\n", {}, 8}}, 200);
    EXPECT_EQ(call("read_clipboard_text", Json::object(), "main"), std::make_pair(true, Json("  Wort  ")));
    desktop_->set_clipboard({{platform::kUtf8TextFormat, "\n \n", {}, 4}}, 200);
    EXPECT_EQ(call("read_clipboard_text", Json::object(), "main"), std::make_pair(true, Json()));
    EXPECT_EQ(call("read_clipboard_text", Json::object(), "chat-1").second,
              "Fenster-Gate: chat-1 darf diesen Command nicht aufrufen (ControllerOnly)");
}

TEST_F(ContextCommands, TheStatusWindowsStateAppearanceAndReadiness) {
    EXPECT_EQ(call("get_pill_state", Json::object(), "pill"), std::make_pair(true, Json()));
    {
        // The inner scope gives the lock back before the next call, which has to read the same
        // value.
        auto latest = app_state_->latest_pill_state.lock();
        **latest = Json{{"phase", "recording"}};
    }
    EXPECT_EQ(call("get_pill_state", Json::object(), "pill"), std::make_pair(true, Json{{"phase", "recording"}}));
    EXPECT_FALSE(call("get_pill_state", Json::object(), "main").first);

    EXPECT_EQ(call("pill_ready", Json::object(), "pill"), std::make_pair(true, Json()));
    EXPECT_TRUE(app_state_->pill_ready());
    EXPECT_EQ(events(), std::vector<std::string>{"pill:hidden null"}) << "no appearance stored yet; the pill is hidden";
    {
        auto appearance = app_state_->pill_appearance.lock();
        **appearance = Json{{"style", "compact"}};
    }
    ASSERT_TRUE(shell_.show_window("pill").ok());
    // A window may report ready again and gets the stored appearance each time. Earlier events
    // stay in the list, so only the last one is looked at.
    call("pill_ready", Json::object(), "pill");
    EXPECT_EQ(events().back(), R"(pill:appearance {"style":"compact"})");
    EXPECT_EQ(call("get_pill_appearance", Json::object(), "pill"), std::make_pair(true, Json{{"style", "compact"}}));
}

TEST_F(ContextCommands, SoundPreviewAndTheOwnTextField) {
    EXPECT_EQ(call("preview_sound_style", {{"style", "ui"}, {"volume", 250}}), std::make_pair(true, Json()));
    // The sound is started apart from the answer, so the test polls for it instead of checking at
    // once.
    EXPECT_TRUE(orvi::testing::eventually([&] { return sounds_->played().size() == 1; }, 5s));
    EXPECT_EQ(call("preview_sound_style", {{"style", "clean"}, {"volume", 0}}), std::make_pair(true, Json()));
    EXPECT_FALSE(call("preview_sound_style", {{"style", "clean"}, {"volume", 256}}).first);
    // Silence can only be seen by waiting: the pause gives a sound started by mistake time to
    // arrive. The refused volume of 256 must not play either.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sounds_->played().size(), 1u) << "volume 0 stays silent";

    // The slot is filled directly here, without the command, so that the call below has something
    // to clear.
    service_->set_own_text_field_window(kFront);
    EXPECT_EQ(call("set_own_text_field_focus", {{"focused", false}}), std::make_pair(true, Json()));
    EXPECT_FALSE(service_->is_own_app_window(kFront));
    EXPECT_FALSE(call("set_own_text_field_focus", Json::object()).first);
}

// A focused field of an application window makes that window a target of this process: the
// window's native handle is stored, and the window is offered while it is in front.
TEST_F(ContextCommands, AFocusedTextFieldMakesItsWindowATarget) {
    constexpr platform::NativeWindow kOwn = 30;
    platform::SimulatedWindow own;
    own.id = kOwn;
    // The same process number the fixture gave the service, which is what makes this window one of
    // ours.
    own.process_id = 100;
    desktop_->add_window(own);
    desktop_->focus(kOwn);
    shell_.set_native_handle("chat-1", kOwn);
    EXPECT_FALSE(service_->foreground_target_window()) << "our window without a focused field";

    // The command looks up the native handle of the calling window, chat-1, and stores it in the
    // service's slot; from then on this window counts as a target although it belongs to this
    // process.
    EXPECT_EQ(call("set_own_text_field_focus", {{"focused", true}}), std::make_pair(true, Json()));
    EXPECT_TRUE(service_->is_own_app_window(kOwn));
    EXPECT_EQ(service_->foreground_target_window(), kOwn);
    // Capturing must follow the same rule as the foreground query above, or text would have no
    // place to go.
    const auto captured = service_->capture_insert_target();
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->window, kOwn);

    // A window whose handle cannot be had says why and leaves the slot as it was.
    EXPECT_EQ(call("set_own_text_field_focus", {{"focused", true}}, "chat-2"),
              std::make_pair(false, Json(std::string(shell::kNoNativeHandleText))));
    EXPECT_TRUE(service_->is_own_app_window(kOwn));
    EXPECT_EQ(call("set_own_text_field_focus", {{"focused", true}}, "pill").second,
              "Fenster-Gate: pill darf diesen Command nicht aufrufen (AppOnly)");
    EXPECT_TRUE(service_->is_own_app_window(kOwn));

    // The focus leaving a field clears the slot, whichever window reports it.
    EXPECT_EQ(call("set_own_text_field_focus", {{"focused", false}}, "chat-2"), std::make_pair(true, Json()));
    EXPECT_FALSE(service_->is_own_app_window(kOwn));
    // The window is still in front; only the cleared slot stops it from being a target.
    EXPECT_FALSE(service_->foreground_target_window());
}

}  // namespace
}  // namespace orvi::commands
