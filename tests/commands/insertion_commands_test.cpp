// The text insertion's commands through the dispatcher, over the simulated desktop.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/detail/app_state.hpp"
#include "commands/detail/command_table.hpp"
#include "commands/detail/dispatcher.hpp"
#include "insertion/detail/service.hpp"
#include "platform/detail/simulated_desktop.hpp"
#include "base/files.hpp"
#include "settings_state/detail/settings_document.hpp"
#include "settings_state/detail/settings_state.hpp"
#include "settings_state/detail/settings_upgrade.hpp"
#include "shell/detail/kv_store.hpp"
#include "support/async_reply.hpp"
#include "support/fake_shell.hpp"
#include "support/process.hpp"
#include "support/small_runtime.hpp"
#include "support/temp_dir.hpp"

namespace orvi::commands {
namespace {

namespace fs = std::filesystem;
using testing::AsyncReply;
using testing::small_runtime;

constexpr platform::NativeWindow kEditor = 11;

// Puts the insertion service, the settings and the application state into the shell's managed
// state, where the commands find them. dispatcher_ is initialised before the constructor body
// runs, so that lookup has to happen at call time and not while the table is built.
class InsertionCommandsTest : public ::testing::Test {
protected:
    InsertionCommandsTest() : platform_(folder_.path()), stores_(folder_.path() / "stores") {
        desktop_ = std::make_shared<platform::SimulatedDesktop>(100);
        platform::SimulatedWindow editor;
        editor.id = kEditor;
        editor.process_id = 200;
        editor.class_name = "Gedit";
        desktop_->add_window(editor);
        desktop_->focus(kEditor);
        // The one desktop object is passed for three parameters, so the focus, clipboard and field
        // text that the tests read back come from the same simulation.
        service_ = std::make_shared<insertion::InsertionService>(desktop_, desktop_, desktop_,
                                                                 std::make_shared<insertion::SteppingClock>(), 100);
        shell_.state().manage(service_);
        // A saved settings document with the default insertion method.
        auto document = settings_state::upgrade_typing_settings(settings_state::default_typing_settings("de"));
        // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used
        // in a constructor. That is also why the file written below falls back to an empty object.
        EXPECT_TRUE(document.ok());
        // The file is in place before SettingsState is created, so it is there whenever that
        // object first reads it.
        const fs::path roaming = folder_.path() / "RoamingAppData" / platform::kAppIdentifier;
        fs::create_directories(roaming);
        EXPECT_TRUE(files::write_file(roaming / "typing-settings.json",
                                      Json{{settings_state::kStoreSettingsKey, document.ok() ? *document : Json::object()}}.dump())
                        .ok());
        shell_.state().manage(
            std::make_shared<settings_state::SettingsState>(platform_.folders(), stores_, platform_.random()));
        app_state_ = std::make_shared<app::AppState>();
        shell_.state().manage(app_state_);
    }

    // Sends one command and blocks until its answer arrives as {ok, value}. The default caller is
    // an application window; tests pass "main" or "pill" to try the gate. The expectation on
    // dispatch() catches a misspelt command name.
    std::pair<bool, OrderedJson> call(const std::string& command, Json args, const std::string& window = "chat-1") {
        AsyncReply reply;
        EXPECT_TRUE(dispatcher_.dispatch(shell::Invocation{command, std::move(args), window, reply.make()}));
        return reply.wait();
    }

    orvi::testing::TempDir folder_;
    testing::FakeShell shell_;
    platform::SimulatedPlatform platform_;
    shell::StoreRegistry stores_;
    runtime::Runtime runtime_{small_runtime()};
    std::shared_ptr<platform::SimulatedDesktop> desktop_;
    std::shared_ptr<insertion::InsertionService> service_;
    std::shared_ptr<app::AppState> app_state_;
    // Declared last, because its context takes the shell, the platform and the address of
    // runtime_, which must be constructed before it and outlive it.
    Dispatcher dispatcher_{insertion_commands(), CommandContext{shell_, platform_.get(), &runtime_}};
};

TEST_F(InsertionCommandsTest, ApplyTextPastesFromAThreadOtherThanTheDeliveringOne) {
    // Tracking and the remembered window give the command a place to paste. The next test does
    // neither and gets "copied" instead of "inserted".
    ASSERT_TRUE(service_->start_foreground_tracking());
    service_->remember_external_foreground(kEditor);
    std::thread::id typed_on;
    // Runs on whichever thread sends the keys. typed_on is read only after call() has waited for
    // the answer.
    desktop_->set_after_send([&] { typed_on = std::this_thread::get_id(); });
    EXPECT_EQ(call("apply_text", Json{{"text", "Hallo"}, {"html", ""}}), std::make_pair(true, OrderedJson("inserted")));
    EXPECT_EQ(desktop_->field_text(kEditor), "Hallo");
    // A default id means that nothing was sent. Without this check the next one would pass even if
    // the callback had not run.
    EXPECT_NE(typed_on, std::thread::id());
    // This thread called dispatch(), so a different id shows that the delivering thread was not
    // held up by the paste.
    EXPECT_NE(typed_on, std::this_thread::get_id());
}

TEST_F(InsertionCommandsTest, ApplyTextWithoutATargetCopiesAndCopyWorksFromThePill) {
    // A single blank counts as text: it is copied untrimmed, and only "" is refused below. The
    // html argument may be left out.
    EXPECT_EQ(call("apply_text", Json{{"text", " "}}), std::make_pair(true, OrderedJson("copied")));
    EXPECT_EQ(desktop_->read_text(), " ");
    EXPECT_EQ(call("apply_text", Json{{"text", ""}}), std::make_pair(false, OrderedJson("Empty text cannot be applied.")));
    // The pill may copy but not apply, so the same label is refused here and accepted on the next
    // line.
    EXPECT_EQ(call("apply_text", Json{{"text", "x"}}, "pill").first, false);
    // A successful copy has no result and answers null.
    EXPECT_EQ(call("copy_text_to_clipboard", Json{{"text", "kopiert"}}, "pill"), std::make_pair(true, OrderedJson()));
    EXPECT_EQ(desktop_->read_text(), "kopiert");
    EXPECT_EQ(call("copy_text_to_clipboard", Json{{"text", ""}}),
              std::make_pair(false, OrderedJson("Empty text cannot be copied.")));
}

TEST_F(InsertionCommandsTest, ClipboardSequenceIsForTheControllerAndNeverZero) {
    auto answer = call("clipboard_sequence", Json::object(), "main");
    ASSERT_TRUE(answer.first);
    // Compared with the desktop's own number and not with a constant, so the test does not depend
    // on how many clipboard changes came before.
    EXPECT_EQ(answer.second, OrderedJson(desktop_->sequence_number()));
    EXPECT_FALSE(call("clipboard_sequence", Json::object(), "chat-1").first);
    // With no number to be had, the command answers an error instead of a value that a caller
    // could mistake for a real count.
    desktop_->set_sequence_unavailable(true);
    EXPECT_EQ(call("clipboard_sequence", Json::object(), "main"),
              std::make_pair(false, OrderedJson("Clipboard sequence number is unavailable.")));
}

TEST_F(InsertionCommandsTest, InsertionPermissionTellsTheSessionsState) {
    // The reason is expected as an explicit null, not as a missing member.
    OrderedJson not_required = OrderedJson::object();
    not_required["state"] = "notRequired";
    not_required["reason"] = nullptr;
    // In the fixture's default session, asking for and revoking the permission give the same
    // answer as reading it.
    for (const char* name : {"get_linux_insertion_permission", "request_linux_insertion_permission",
                             "revoke_linux_insertion_permission"}) {
        EXPECT_EQ(call(name, Json::object()), std::make_pair(true, not_required)) << name;
    }
    // The session's text must come out unchanged as the reason in the reply.
    service_->set_session({false, true, "text insertion through synthetic key input is unavailable in a Wayland session"});
    OrderedJson unavailable = OrderedJson::object();
    unavailable["state"] = "unavailable";
    unavailable["reason"] = "text insertion through synthetic key input is unavailable in a Wayland session";
    EXPECT_EQ(call("get_linux_insertion_permission", Json::object()), std::make_pair(true, unavailable));
    EXPECT_FALSE(call("get_linux_insertion_permission", Json::object(), "pill").first);
}

TEST_F(InsertionCommandsTest, HandoffNotesAreTrimmedAndReplaceEarlierOnes) {
    // Redirects the handoff folder into the test's temporary folder, which keeps the user's real
    // one out of reach.
    platform_.env().set("LOCALAPPDATA", (folder_.path() / "local").string());
    const fs::path folder = folder_.path() / "local" / "de.orvi" / "handoff";
    EXPECT_EQ(call("prepare_orviki_handoff", Json{{"text", "   "}}), std::make_pair(false, OrderedJson("Text is empty")));
    // The text is checked before the folder is created, so a refused call leaves nothing on disk.
    EXPECT_FALSE(fs::exists(folder));
    auto first = call("prepare_orviki_handoff", Json{{"text", "  eine Notiz \n"}}, "pill");
    // Stops here on failure; otherwise an error text would be used as an id below.
    ASSERT_TRUE(first.first) << first.second.dump();
    const std::string id = first.second.get<std::string>();
    // The id becomes a file name. With digits alone it cannot hold a path separator or dots.
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
    // Trimming takes blanks and the line break from both ends: "  eine Notiz \n" becomes "eine
    // Notiz", with the inner blank kept.
    EXPECT_EQ(testing::read_file(folder / (id + ".txt")), "eine Notiz");
    auto second = call("prepare_orviki_handoff", Json{{"text", "zweite"}});
    ASSERT_TRUE(second.first);
    // A new handoff deletes the earlier note, so at this point the first file is gone and the
    // second is there.
    EXPECT_FALSE(fs::exists(folder / (id + ".txt")));
    EXPECT_TRUE(fs::exists(folder / (second.second.get<std::string>() + ".txt")));
    // The mask drops special bits such as set-group-id. What remains must be exactly the owner's
    // rights, with nothing for group or others.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

// A link planted in place of the folder is refused: nothing is written or deleted where it
// points, and the permissions there stay.
TEST_F(InsertionCommandsTest, APlantedLinkIsNeverFollowed) {
    platform_.env().set("LOCALAPPDATA", (folder_.path() / "local").string());
    const fs::path elsewhere = folder_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    // The read right for others acts as a marker: if the command narrowed the folder's rights
    // through the link, the last check would find it gone.
    fs::permissions(elsewhere, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    std::ofstream(elsewhere / "keep.txt") << "precious";
    // The parent is a real folder, so the link is the last part of the path.
    fs::create_directories(folder_.path() / "local" / "de.orvi");
    fs::create_symlink(elsewhere, folder_.path() / "local" / "de.orvi" / "handoff");
    auto refused = call("prepare_orviki_handoff", Json{{"text", "geheim"}});
    EXPECT_FALSE(refused.first);
    EXPECT_NE(refused.second.get<std::string>().find("is not a folder"), std::string::npos) << refused.second.dump();
    EXPECT_EQ(testing::read_file(elsewhere / "keep.txt"), "precious");
    // One entry means that keep.txt is still alone and no note was written through the link.
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
    EXPECT_NE(fs::status(elsewhere).permissions() & fs::perms::others_read, fs::perms::none);
}

TEST_F(InsertionCommandsTest, RestoreFocusBringsTheRememberedWindowBack) {
    platform::SimulatedWindow other;
    other.id = 12;
    other.process_id = 201;
    desktop_->add_window(other);
    desktop_->focus(12);
    // Nothing is remembered for chat-1 yet. That counts as success, and the focus stays on window
    // 12.
    EXPECT_EQ(call("restore_focus", Json::object()), std::make_pair(true, OrderedJson()));
    EXPECT_EQ(desktop_->foreground_window(), 12u);
    {
        // The inner block releases the lock before the next call, because the command has to read
        // the same map to find its target.
        auto targets = app_state_->restore_targets.lock();
        ASSERT_TRUE(targets);
        (**targets)["chat-1"] = kEditor;
    }
    EXPECT_EQ(call("restore_focus", Json::object()), std::make_pair(true, OrderedJson()));
    EXPECT_EQ(desktop_->foreground_window(), kEditor);
    // The entry for chat-1 still names the editor. A remembered window that has since closed gives
    // an error, unlike having no entry.
    desktop_->close_window(kEditor);
    EXPECT_EQ(call("restore_focus", Json::object()),
              std::make_pair(false, OrderedJson("The target window is no longer visible or usable.")));
}

}  // namespace
}  // namespace orvi::commands
