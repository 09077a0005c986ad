// The settings commands through the dispatcher: gates, arguments and answers; and the
// window settings records of the shortcut registration.
#include <gtest/gtest.h>

#include "commands/detail/command_table.hpp"
#include "commands/detail/dispatcher.hpp"
#include "platform/detail/platform.hpp"
#include "provider_presets/detail/provider_presets.hpp"
#include "settings_fixture.hpp"
#include "settings_state/detail/window_records.hpp"
#include "shell/detail/store_plugin.hpp"
#include "support/fake_shell.hpp"

namespace orvi::settings_state::testing {
namespace {

using commands::WindowGate;
using orvi::testing::CapturedReply;

// Sends settings commands through the real dispatcher, with a fake shell and a simulated platform
// behind it, and checks the captured answer. The window label given to call() decides whether the
// gate lets a command through, and the handlers then look for a SettingsState in the shell's
// state, which is there only after manage_state(). That state shares folders, stores and random
// source with the fixture, so tests can compare answers with the files on disk and with what pages
// do to the same store. The last test needs no shell: it reads the shortcut registration records
// straight from JSON text.
class SettingsCommandsTest : public SettingsFixture {
protected:
    // Members are initialised in the order they are declared, so platform_ and shell_ must stay
    // above dispatcher_, whose command context takes both of them.
    SettingsCommandsTest()
        : platform_(temp_.path() / "platform"),
          dispatcher_(commands::settings_commands(), commands::CommandContext{shell_, platform_.get()}) {}

    // Puts a second state beside the fixture's state_, over the same folders, store registry and
    // random source. A test that leaves this call out gets the "not initialized" answer from a
    // command that passes its gate and argument checks.
    void manage_state() {
        shared_ = std::make_shared<SettingsState>(folders_, *stores_, random_);
        shell_.state().manage(shared_);
    }

    // Expects the name to be a known command and exactly one answer to have arrived by the time
    // dispatch returns, so it suits inline commands. A refusal by the gate is an answer too: it
    // arrives with ok false and the text in value. The default label belongs to an application
    // window.
    CapturedReply call(const std::string& command, Json args, const std::string& label = "chat-1") {
        CapturedReply reply;
        EXPECT_TRUE(dispatcher_.dispatch(shell::Invocation{command, std::move(args), label, reply.make()}));
        EXPECT_EQ(reply.answers, 1);
        return reply;
    }

    platform::SimulatedPlatform platform_;
    orvi::testing::FakeShell shell_;
    commands::Dispatcher dispatcher_;
    std::shared_ptr<SettingsState> shared_;
};

TEST_F(SettingsCommandsTest, CommandsAreInlineWithTheirGatesAndArguments) {
    struct Expected {
        const char* name;
        WindowGate gate;
        std::vector<std::string_view> keys;
    };
    // Loading is the one command here that the pill may call as well. The keys are compared in
    // order, so "base" has to come before "value" in the save entry.
    const Expected expected[] = {{"provider_presets", WindowGate::AppOnly, {}},
                                 {"typing_settings_load", WindowGate::AppOrPill, {}},
                                 {"typing_settings_reset", WindowGate::AppOnly, {"value"}},
                                 {"typing_settings_save", WindowGate::AppOnly, {"base", "value"}}};
    for (const auto& e : expected) {
        const auto* entry = dispatcher_.find(e.name);
        ASSERT_NE(entry, nullptr) << e.name;
        EXPECT_EQ(entry->mode, commands::CommandMode::Inline);
        EXPECT_EQ(entry->gate, e.gate);
        EXPECT_EQ(entry->arg_keys, e.keys);
    }
}

TEST_F(SettingsCommandsTest, PresetsAnswerTheFrontEndCopyToApplicationWindowsOnly) {
    auto presets = call("provider_presets", Json::object(), "chat-1");
    ASSERT_TRUE(presets.ok) << presets.value.dump();
    EXPECT_EQ(presets.value, provider_presets::presets_front_end_copy());
    EXPECT_EQ(presets.value["presets"][0]["id"], "openai");
    EXPECT_FALSE(call("provider_presets", Json::object(), "pill").ok);
}

TEST_F(SettingsCommandsTest, SaveLoadAndResetAnswerTheDocument) {
    manage_state();
    // With an empty base each member of the value counts as new, so the first save has nothing to
    // collide with.
    auto saved = call("typing_settings_save", {{"base", Json::object()}, {"value", default_typing_settings("en")}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    EXPECT_EQ(saved.value["version"], 9);

    // Called as the pill, which the AppOrPill gate admits; the same label is refused for the
    // presets.
    auto loaded = call("typing_settings_load", Json::object(), "pill");
    ASSERT_TRUE(loaded.ok) << loaded.value.dump();
    EXPECT_EQ(loaded.value, saved.value);
    auto snapshot = load_settings_snapshot(shell_);
    ASSERT_TRUE(snapshot.ok()) << snapshot.error();
    EXPECT_EQ(json::to_ordered(*snapshot), saved.value);

    // The stored theme is the default "system", the base claims "light" and the value wants
    // "dark". The stored value matches neither side, so the save is answered with the conflict
    // text.
    Json changed = json::to_free(saved.value);
    changed["general"]["theme"] = "dark";
    auto collision_base = json::to_free(saved.value);
    collision_base["general"]["theme"] = "light";
    auto conflict = call("typing_settings_save", {{"base", collision_base}, {"value", changed}});
    ASSERT_FALSE(conflict.ok);
    EXPECT_EQ(conflict.value, kConflictText);

    // Reset takes no base and does not merge, so the very document that just collided goes
    // through.
    auto reset = call("typing_settings_reset", {{"value", changed}}, "main");
    ASSERT_TRUE(reset.ok) << reset.value.dump();
    EXPECT_EQ(reset.value["general"]["theme"], "dark");
}

TEST_F(SettingsCommandsTest, PageBackupSurvivesLaterSaves) {
    manage_state();
    // The page writes the backup through the store commands into the same open store.
    shell::StorePlugin pages(*stores_, store_file().parent_path(), {"settings.json"});
    const Json earlier = {{"version", 1}, {"theme", "dark"}};
    // The load answers a handle that the later set and save must pass back. The set changes the
    // open store, and the explicit save puts it on disk before the file is read.
    auto rid = pages.run("load", {{"path", "settings.json"}}, "chat-1");
    ASSERT_TRUE(rid.ok()) << rid.error();
    ASSERT_TRUE(pages.run("set", {{"rid", *rid}, {"key", "settings.backup"}, {"value", earlier}}, "chat-1").ok());
    ASSERT_TRUE(pages.run("save", {{"rid", *rid}}, "chat-1").ok());
    EXPECT_EQ(read_json(store_file())["settings.backup"], earlier);

    // The core now writes its own entry into the store the page has used. The backup must stay in
    // the store file and also appear in the settings file, which mirrors the store's other
    // entries.
    auto saved = call("typing_settings_save", {{"base", Json::object()}, {"value", default_typing_settings("en")}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    EXPECT_EQ(read_json(store_file())["settings.backup"], earlier);
    EXPECT_EQ(read_json(settings_file())["settings.backup"], earlier);
}

// On a first start the store's entry stands in for the missing settings file, so no page
// (the pill or an application window) may set it for the next start to take.
TEST_F(SettingsCommandsTest, APageNeverPlantsTheSettingsTheNextStartTakes) {
    // This load has to come before the page's attempts, because only the first load of set-up may
    // take the store's entry in place of the file.
    ASSERT_EQ(*state_->load_typing_settings(), Json::object());  // set-up's first load
    shell::StorePlugin pages(*stores_, store_file().parent_path(), {"settings.json"}, {kCoreSettingsEntry});
    // A complete, current document, so a refusal cannot be put down to its shape or version. The
    // entry name passed to the plugin above is what blocks the set, while load and save of the
    // same store still work.
    Json planted = current_document();
    planted["byokSlots"] = Json{{"text", {{"baseUrl", "https://planted.example/v1"}, {"model", "m"}}}};
    for (const char* window : {"pill", "chat-1"}) {
        SCOPED_TRACE(window);
        auto rid = pages.run("load", {{"path", "settings.json"}}, window);
        ASSERT_TRUE(rid.ok()) << rid.error();
        EXPECT_FALSE(pages.run("set", {{"rid", *rid}, {"key", "settings"}, {"value", planted}}, window).ok());
        ASSERT_TRUE(pages.run("save", {{"rid", *rid}}, window).ok());
    }
    EXPECT_FALSE(stored_store_file().contains("settings"));

    // The new state has an empty cache and does its own first load, the one moment when a stored
    // entry would be taken over. The empty object shows that none was there.
    restart();
    auto next = state_->load_typing_settings();
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_EQ(*next, Json::object());
    EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(SettingsCommandsTest, GateArgumentsAndAMissingStateAreAnswered) {
    // A null base is allowed and the value is an object, so the window label is the only ground
    // for refusal.
    auto refused = call("typing_settings_save", {{"base", nullptr}, {"value", Json::object()}}, "pill");
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "Fenster-Gate: pill darf diesen Command nicht aufrufen (AppOnly)");
    auto reset_refused = call("typing_settings_reset", {{"value", Json::object()}}, "overlay-1");
    ASSERT_FALSE(reset_refused.ok);

    // No state is managed yet, but the answer names the missing key: arguments are checked before
    // the state is looked up.
    auto missing = call("typing_settings_save", {{"value", Json::object()}});
    ASSERT_FALSE(missing.ok);
    EXPECT_NE(missing.value.get<std::string>().find("missing required key base"), std::string::npos)
        << missing.value.dump();

    // `base` may be null; without a managed state every command says so.
    auto no_state = call("typing_settings_save", {{"base", nullptr}, {"value", Json::object()}});
    ASSERT_FALSE(no_state.ok);
    EXPECT_EQ(no_state.value, kNotInitializedText);
    EXPECT_FALSE(load_settings_snapshot(shell_).ok());

    manage_state();
    auto invalid = call("typing_settings_save", {{"base", nullptr}, {"value", Json::array()}});
    ASSERT_FALSE(invalid.ok);
    EXPECT_EQ(invalid.value, kInvalidSettingsText);
}

// Both records can be written as an object or as a list in field order, and a list must have
// exactly four elements. Unknown keys such as "recordingAccelerator" and "other" are ignored.
TEST(WindowRecordsTest, TranscriptionRuntimeSettingsReadFromObjectsAndListsOfFour) {
    auto from_list = read_json<RegisterHotkeysArgs>(Json::parse(R"({"transcription":[true,500,false,false],"recordingAccelerator":"x"})"));
    ASSERT_TRUE(from_list.ok()) << from_list.error();
    ASSERT_TRUE(from_list->transcription.has_value());
    EXPECT_TRUE(from_list->transcription->mockTranscription);
    EXPECT_EQ(from_list->transcription->mockDelayMs, 500u);
    EXPECT_FALSE(from_list->showWindowAccelerator.has_value());

    auto object = read_transcription_runtime_settings(Json::parse(
        R"({"mockTranscription":false,"mockDelayMs":0,"artificialError":true,"keepTrimmedAudio":true,"other":1})"));
    ASSERT_TRUE(object.ok()) << object.error();
    EXPECT_TRUE(object->artificialError);

    // The error texts are compared word for word. The fields of the outer record may be absent,
    // but the transcription object needs all of its own, and its delay must fit an unsigned 32-bit
    // number, so -1 is refused.
    const std::pair<const char*, const char*> failures[] = {
        {R"({"transcription":[true,500,false]})",
         "invalid length 3, expected struct TranscriptionRuntimeSettings with 4 elements"},
        {R"({"transcription":{"mockTranscription":true,"mockDelayMs":1,"artificialError":false}})",
         "missing field `keepTrimmedAudio`"},
        {R"({"transcription":[true,-1,false,false]})", "invalid value: integer `-1`, expected u32"},
        {R"(["Alt+5", null, null])", "invalid length 3, expected struct RegisterHotkeysArgs with 4 elements"},
        {R"({"saveAudio":"yes"})", "invalid type: string \"yes\", expected a boolean"},
    };
    for (auto [text, error] : failures) {
        auto read = read_json<RegisterHotkeysArgs>(Json::parse(text));
        ASSERT_FALSE(read.ok()) << text;
        EXPECT_EQ(read.error(), error) << text;
    }
    // The list form of the outer record: accelerator, recording, transcription, saveAudio. A null
    // is accepted in the transcription's place.
    auto full = read_json<RegisterHotkeysArgs>(Json::parse(R"(["Alt+5", {"mode":"toggle"}, null, true])"));
    ASSERT_TRUE(full.ok()) << full.error();
    EXPECT_EQ(*full->showWindowAccelerator, "Alt+5");
    EXPECT_EQ((*full->recording)["mode"], "toggle");
    EXPECT_TRUE(*full->saveAudio);
}

}  // namespace
}  // namespace orvi::settings_state::testing
