// Audio import preview and preparation: the offer a window must hold, the preview kept per
// window with its pending id, discard and expiry, and the preparation of kept audio into a
// stored dictation and a finished result.
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "app/app_fixture.hpp"
#include "audio/audio_fixture.hpp"
#include "audio/detail/import_preview.hpp"
#include "audio/detail/signals.hpp"
#include "base/files.hpp"
#include "commands/detail/command_table.hpp"
#include "commands/detail/dispatcher.hpp"
#include "commands/detail/import_preview.hpp"
#include "commands/detail/window_gate.hpp"
#include "database/detail/database.hpp"
#include "diagnostics/detail/diagnostics_log.hpp"
#include "settings_state/detail/settings_document.hpp"
#include "settings_state/detail/settings_state.hpp"
#include "settings_state/detail/settings_upgrade.hpp"
#include "shell/detail/kv_store.hpp"
#include "support/logged_records.hpp"
#include "support/async_reply.hpp"
#include "support/small_runtime.hpp"

namespace orvi::commands {
namespace {

namespace fs = std::filesystem;
using audio::ImportError;

// Builds a full settings document: German defaults, upgraded, then changed by a JSON merge patch.
// Nested objects are merged key by key, and a null in the changes removes its key. If the upgrade
// fails, the test is marked failed and the patch is applied to an empty object.
Json settings_document(const Json& changes) {
    auto upgraded = settings_state::upgrade_typing_settings(settings_state::default_typing_settings("de"));
    EXPECT_TRUE(upgraded.ok());
    Json document = upgraded.ok() ? *upgraded : Json::object();
    document.merge_patch(changes);
    return document;
}

// Runs previews in two ways: call goes through the command table with its gate and argument
// checks, while preview calls the function directly with replaceable services. Both work on the
// same application state. Member order matters: the dispatcher is built last from fx and the
// runtime, and the runtime is destroyed while fx still exists.
class ImportPreviewTest : public ::testing::Test {
protected:
    ImportPreviewTest() { fx.app.set_runtime(&runtime); }

    // The typing settings the preview reads, as a saved document.
    void use_settings(const Json& changes) {
        const fs::path folder = fx.folder.path() / "RoamingAppData" / platform::kAppIdentifier;
        fs::create_directories(folder);
        ASSERT_TRUE(files::write_file(folder / "typing-settings.json", Json{{settings_state::kStoreSettingsKey, settings_document(changes)}}.dump()).ok());
        // Created after the document is written, so it cannot read the folder before the file is
        // there. Managing it in the shell state lets commands run by the dispatcher find it.
        settings = std::make_shared<settings_state::SettingsState>(fx.platform.folders(), stores, fx.platform.random());
        fx.shell.state().manage(settings);
    }

    // A WAV of `samples` at `rate` Hz made by sox.
    fs::path wav(const std::string& name, std::uint32_t rate, std::uint64_t samples) {
        const fs::path path = fx.folder.path() / name;
        const std::string r = std::to_string(rate);
        // The length is given to synth in samples, and input and output have the same rate. No
        // resampling takes place, so the file holds exactly the requested count.
        const auto run = audio::testing::run_tool("sox -r " + r + " -n -r " + r + " -b 16 -c 1 '" + path.string() +
                                                  "' synth " + std::to_string(samples) + "s sine 440 vol 0.5");
        EXPECT_EQ(run.exit_code, 0) << run.output;
        return path;
    }

    // The offer is stamped with the simulated clock, so a test can age it by advancing that clock
    // instead of waiting.
    void offer(const std::string& window, const fs::path& path) {
        app::register_audio_file_offer(*fx.state, window, path.string(), fx.platform.clock().mono_now());
    }

    // {ok, compact reply} of one invocation through the command table.
    std::pair<bool, std::string> call(const std::string& command, Json args, const std::string& window = "chat-1") {
        testing::AsyncReply reply;
        // True is expected even for a refused command. The refusal by the gate or for a missing
        // argument arrives in the reply, as ok = false.
        EXPECT_TRUE(dispatcher.dispatch(shell::Invocation{command, std::move(args), window, reply.make()})) << command;
        auto [ok, value] = reply.wait(std::chrono::seconds(20));
        return {ok, json::compact(value)};
    }

    // Two results are nested here. The outer one fails when the task itself could not finish, and
    // that text becomes an internal import error. The inner one is the preview's own answer and
    // passes through unchanged. The window gate is not involved, but the file must still have been
    // offered.
    Result<OrderedJson, ImportError> preview(const PreviewServices& services, const std::string& window,
                                             const fs::path& path) {
        auto done = runtime.block_on(preview_audio_file(runtime, fx.state, services, window, path.string()));
        if (!done) return fail(audio::internal_import_error(done.error()));
        return std::move(done).value();
    }

    // Services with a fixed settings document, a settable account epoch and the real decoder.
    PreviewServices services(Json settings_changes = Json::object()) {
        PreviewServices s;
        Json document = settings_document(settings_changes);
        // The document is captured by value, so the services stay usable after this function
        // returns. The epoch is read through this at the time of the call, which lets a test
        // change it midway.
        s.load_settings = [document]() -> Result<Json> { return document; };
        s.account_epoch = [this] { return epoch.load(); };
        s.read_file = [](const std::string& path) { return audio::read_import_audio_file(path); };
        s.clock = &fx.platform.clock().monotonic();
        return s;
    }

    // Returns a copy of the store as it is now. Later changes do not show in it, so tests call
    // this again after a step they want to check.
    audio::ImportPreviewStore store() { return test::get(fx.state->audio_previews); }

    test::AppFixture fx;
    runtime::Runtime runtime{testing::small_runtime(2, 4)};
    shell::StoreRegistry stores;
    std::shared_ptr<settings_state::SettingsState> settings;
    // Atomic because a test's read_file changes it while decoding, which can happen on a thread of
    // the runtime.
    std::atomic<std::uint64_t> epoch{0};
    Dispatcher dispatcher{command_table(), CommandContext{fx.shell, fx.platform.get(), &runtime}};
};

// The error as the command replies with it, in the same compact form as call returns, so that
// whole strings can be compared.
std::string error_json(const std::string& code, const std::string& message) {
    return json::compact(audio::import_error_json(audio::new_import_error(code, message)));
}

// Previewing runs as a task because it reads and decodes a file; discarding is answered
// synchronously. Both are closed to windows the AppOnly gate refuses, such as the pill window in
// the tests below.
TEST_F(ImportPreviewTest, CommandsAreRegisteredWithTheirGatesAndArguments) {
    const auto* preview_entry = dispatcher.find("preview_audio_file");
    ASSERT_NE(preview_entry, nullptr);
    EXPECT_EQ(preview_entry->mode, CommandMode::Task);
    EXPECT_EQ(preview_entry->gate, WindowGate::AppOnly);
    EXPECT_EQ(preview_entry->arg_keys, (std::vector<std::string_view>{"path"}));
    const auto* discard_entry = dispatcher.find("discard_audio_preview");
    ASSERT_NE(discard_entry, nullptr);
    EXPECT_EQ(discard_entry->mode, CommandMode::Sync);
    EXPECT_EQ(discard_entry->gate, WindowGate::AppOnly);
    EXPECT_EQ(discard_entry->arg_keys, (std::vector<std::string_view>{"id"}));
}

TEST_F(ImportPreviewTest, AnOfferedFileIsPreviewedOnceForItsWindow) {
    if (!audio::testing::have_tool("sox")) GTEST_SKIP() << "sox missing";
    use_settings(Json::parse(R"({"modelSource":"byok","recording":{"speedFactor":1.25}})"));
    // One sample short of a second: 44099 * 1000 / 44100 is 999.98, so the expected 999 shows that
    // the duration is cut off and not rounded.
    const fs::path file = wav("talk.wav", 44100, 44099);

    // Not offered, or offered to another window: refused without touching the file.
    const std::string not_selected = error_json("file_unreadable", "The path was not selected in this window.");
    EXPECT_EQ(call("preview_audio_file", Json{{"path", file.string()}}), std::make_pair(false, not_selected));
    offer("chat-2", file);
    // An offer belongs to its window as well as to its path, so the one made to chat-2 does not
    // help chat-1. This failed attempt does not use it up either.
    EXPECT_EQ(call("preview_audio_file", Json{{"path", file.string()}}), std::make_pair(false, not_selected));
    // The status window is refused by the gate, with the error record.
    EXPECT_EQ(call("preview_audio_file", Json{{"path", file.string()}}, "pill"),
              std::make_pair(false, error_json("internal", gate_refusal_text("pill", WindowGate::AppOnly))));

    offer("chat-1", file);
    auto answer = call("preview_audio_file", Json{{"path", file.string()}});
    ASSERT_TRUE(answer.first) << answer.second;
    auto stored = store();
    ASSERT_EQ(stored.previews.count("chat-1"), 1u);
    // Refers into the local copy, so it stays valid while the calls below change the real store.
    const audio::ImportPreview& kept = stored.previews.at("chat-1");
    // The text comparison also fixes the key order of the reply. The speed factor and byok come
    // from the settings document written at the start.
    EXPECT_EQ(answer.second, R"({"id":")" + kept.id +
                                 R"(","durationMs":999,"requiresConfirmation":false,"speedFactor":1.25,"byok":true})");
    EXPECT_EQ(stored.pending.at("chat-1"), kept.id);
    EXPECT_EQ(kept.samples.size(), 44099u);
    EXPECT_EQ(kept.sample_rate, 44100u);
    EXPECT_EQ(kept.path, file.string());
    EXPECT_TRUE(kept.byok);

    // The offer was used up.
    EXPECT_EQ(call("preview_audio_file", Json{{"path", file.string()}}), std::make_pair(false, not_selected));
    // The other window's offer lasts 60 seconds.
    fx.platform.clock().advance(std::chrono::seconds(60));
    // This offer was still unused, so its age is what refuses it. Exactly 60 seconds is already
    // too old.
    EXPECT_EQ(call("preview_audio_file", Json{{"path", file.string()}}, "chat-2"), std::make_pair(false, not_selected));
}

TEST_F(ImportPreviewTest, DiscardRemovesOnlyTheWindowsPreviewWithThatId) {
    if (!audio::testing::have_tool("sox")) GTEST_SKIP() << "sox missing";
    const fs::path file = wav("a.wav", 16000, 1600);
    for (const char* window : {"chat-1", "chat-2"}) {
        // A successful preview uses up its offer, so each window needs its own even though the
        // file is the same.
        offer(window, file);
        ASSERT_TRUE(preview(services(), window, file).ok());
    }
    const std::string id = store().previews.at("chat-1").id;
    // An id that matches nothing is a success with null, so a window may discard late or twice
    // without handling an error.
    EXPECT_EQ(call("discard_audio_preview", Json{{"id", "stale"}}), std::make_pair(true, std::string("null")));
    EXPECT_EQ(store().previews.count("chat-1"), 1u);
    // Another window's preview stays even when named by its id.
    const std::string other = store().previews.at("chat-2").id;
    EXPECT_EQ(call("discard_audio_preview", Json{{"id", other}}), std::make_pair(true, std::string("null")));
    EXPECT_EQ(store().previews.count("chat-2"), 1u);

    EXPECT_EQ(call("discard_audio_preview", Json{{"id", id}}), std::make_pair(true, std::string("null")));
    EXPECT_EQ(store().previews.count("chat-1"), 0u);
    EXPECT_EQ(store().pending.count("chat-1"), 0u);
    // Since an unknown id succeeds, the failure here must come from the gate, and the one below
    // from the missing argument.
    EXPECT_FALSE(call("discard_audio_preview", Json{{"id", id}}, "pill").first);
    EXPECT_FALSE(call("discard_audio_preview", Json::object()).first);
}

// Holds the first request inside its decoder, lets a second one finish, then releases the first.
// The late result must be dropped because the window's pending id now belongs to the second
// request.
TEST_F(ImportPreviewTest, ANewerRequestOfTheWindowWinsOverAnOlderOneStillDecoding) {
    if (!audio::testing::have_tool("sox")) GTEST_SKIP() << "sox missing";
    const fs::path first = wav("first.wav", 16000, 1600);
    const fs::path second = wav("second.wav", 16000, 3200);
    offer("chat-1", first);
    // A window can hold offers for several files at once; this one does not replace the first.
    offer("chat-1", second);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    PreviewServices slow = services();
    // The shared future is captured by value, the promise by reference. The promise can be
    // fulfilled once, so this reader serves a single request.
    slow.read_file = [released, &entered](const std::string& path) {
        entered.set_value();
        released.wait();
        return audio::read_import_audio_file(path);
    };
    // Needs a thread of its own, because preview blocks until the decoder is released further
    // down.
    auto older = std::async(std::launch::async, [&] { return preview(slow, "chat-1", first); });
    // Waits until the older request is decoding and so has already taken its pending id. Without
    // this the second call could start first, and the roles would be swapped.
    entered.get_future().wait();
    auto newer = preview(services(), "chat-1", second);
    ASSERT_TRUE(newer.ok()) << newer.error().message;
    release.set_value();
    auto late = older.get();
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), audio::import_preview_expired_error());
    auto stored = store();
    // 3200 samples identify the second file; 1600 would mean that the late result had overwritten
    // it.
    EXPECT_EQ(stored.previews.at("chat-1").samples.size(), 3200u);
    EXPECT_EQ(stored.pending.at("chat-1"), newer.value()["id"].get<std::string>());
}

TEST_F(ImportPreviewTest, FailuresEndThePreviewWithoutKeepingAudio) {
    if (!audio::testing::have_tool("sox")) GTEST_SKIP() << "sox missing";
    const fs::path file = wav("a.wav", 16000, 1600);

    // An account change while the file decodes.
    PreviewServices signing_out = services();
    signing_out.read_file = [this](const std::string& path) {
        // Raises the epoch between the start of the preview and the storing of its result. The
        // file decodes well, yet the audio must not be kept for a different account state.
        epoch.store(epoch.load() + 1);
        return audio::read_import_audio_file(path);
    };
    offer("chat-1", file);
    auto changed = preview(signing_out, "chat-1", file);
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error(), audio::import_preview_expired_error());
    EXPECT_TRUE(store().previews.empty());

    // The decoder's own error, unchanged.
    const fs::path junk = fx.folder.path() / "notes.wav";
    ASSERT_TRUE(files::write_file(junk, "not audio at all").ok());
    offer("chat-1", junk);
    auto undecodable = preview(services(), "chat-1", junk);
    ASSERT_FALSE(undecodable.ok());
    // The expected error is taken from the decoder directly, so the test checks that it is passed
    // on unchanged without repeating its text.
    EXPECT_EQ(undecodable.error(), audio::read_import_audio_file(junk).error());

    // Unreadable settings.
    PreviewServices no_settings = services();
    no_settings.load_settings = []() -> Result<Json> { return fail("settings are broken"); };
    offer("chat-1", file);
    auto unreadable = preview(no_settings, "chat-1", file);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error(), audio::internal_import_error("settings are broken"));
    EXPECT_TRUE(store().previews.empty());

    // A poisoned store lock.
    {
        // The guard lives in its own block, so the lock is free again, though poisoned, when the
        // preview asks for it. The window is told that its preview expired, not that a lock
        // failed.
        auto guard = fx.state->audio_previews.lock();
        guard->poison();
    }
    offer("chat-1", file);
    auto poisoned = preview(services(), "chat-1", file);
    ASSERT_FALSE(poisoned.ok());
    EXPECT_EQ(poisoned.error(), audio::import_preview_expired_error());
}

TEST_F(ImportPreviewTest, ANewRequestDropsTheStoredPreviewBeforeDecoding) {
    if (!audio::testing::have_tool("sox")) GTEST_SKIP() << "sox missing";
    const fs::path file = wav("a.wav", 16000, 1600);
    offer("chat-1", file);
    ASSERT_TRUE(preview(services(), "chat-1", file).ok());
    const std::string older = store().pending.at("chat-1");

    // The decoding task itself fails: "internal" with the runtime's text, and the window keeps
    // neither its older preview nor the older pending id.
    PreviewServices crashing = services();
    // An exception in the reader is caught by the runtime and returned as an error with a prefix,
    // so it does not end the process.
    crashing.read_file = [](const std::string&) -> audio::ImportResult<audio::DecodedAudio> {
        throw std::runtime_error("disk gone");
    };
    offer("chat-1", file);
    auto crashed = preview(crashing, "chat-1", file);
    ASSERT_FALSE(crashed.ok());
    EXPECT_EQ(crashed.error(), audio::internal_import_error("blocking task failed: disk gone"));
    auto after = store();
    EXPECT_EQ(after.previews.count("chat-1"), 0u);
    // The failed request leaves its own pending id behind. It differs from the older one, which
    // shows that the id is replaced before decoding starts.
    ASSERT_EQ(after.pending.count("chat-1"), 1u);
    EXPECT_NE(after.pending.at("chat-1"), older);

    // A poisoned offers lock: "import_preview_expired" before anything else is touched.
    {
        auto guard = fx.state->audio_file_offers.lock();
        guard->poison();
    }
    auto poisoned = preview(services(), "chat-1", file);
    ASSERT_FALSE(poisoned.ok());
    EXPECT_EQ(poisoned.error(), audio::import_preview_expired_error());
    // The offers are checked before a new pending id is set, so a failure there leaves the
    // previews store as it was.
    EXPECT_EQ(store().pending.at("chat-1"), after.pending.at("chat-1"));

    // Discarding through a poisoned store lock is the lock's error, not a silent null.
    {
        auto guard = fx.state->audio_previews.lock();
        guard->poison();
    }
    // This reply is a plain JSON string, unlike the code and message record that the preview
    // command returns for its errors.
    EXPECT_EQ(call("discard_audio_preview", Json{{"id", older}}),
              std::make_pair(false, std::string(R"("poisoned lock: another task failed inside")")));
}

TEST_F(ImportPreviewTest, APreviewExpiresUnlessANewerOneReplacedIt) {
    if (!audio::testing::have_tool("sox")) GTEST_SKIP() << "sox missing";
    const fs::path file = wav("a.wav", 16000, 1600);
    PreviewServices short_lived = services();
    short_lived.lifetime = std::chrono::milliseconds(100);
    offer("chat-1", file);
    ASSERT_TRUE(preview(short_lived, "chat-1", file).ok());
    // A second window's preview that lives long is not touched by the first one's expiry.
    offer("chat-2", file);
    ASSERT_TRUE(preview(services(), "chat-2", file).ok());
    // The removal happens on its own some time after the reply, so the test polls for it.
    EXPECT_TRUE(test::AppFixture::eventually([&] { return store().previews.count("chat-1") == 0; }));
    // Checked without further waiting: expiry must remove the preview and its pending id together.
    EXPECT_EQ(store().pending.count("chat-1"), 0u);
    EXPECT_EQ(store().previews.count("chat-2"), 1u);
}

// Exercises the store functions without a runtime or a window. The pending id decides what may be
// stored, and the id of the stored preview decides what may be removed.
TEST(ImportPreviewStore, StoresOnlyThePendingRequestAndRemovesOnlyMatchingIds) {
    audio::ImportPreviewStore store;
    audio::ImportPreview preview;
    preview.id = "1-10";
    EXPECT_FALSE(audio::store_import_preview(store, "chat-1", preview).ok());  // no pending id
    store.pending["chat-1"] = "1-11";
    EXPECT_FALSE(audio::store_import_preview(store, "chat-1", preview).ok());  // a newer request
    store.pending["chat-1"] = "1-10";
    ASSERT_TRUE(audio::store_import_preview(store, "chat-1", preview).ok());
    // Storing leaves the pending id in place, so it continues to name the window's current
    // request.
    EXPECT_EQ(store.pending.at("chat-1"), "1-10");

    audio::remove_import_preview(store, "chat-1", "1-11");
    EXPECT_EQ(store.previews.count("chat-1"), 1u);
    store.pending["chat-1"] = "1-12";  // a newer request began; the stored preview is still 1-10
    // The preview goes because its own id matches. The pending id stays because it names a newer
    // request, which could not store its result without it.
    audio::remove_import_preview(store, "chat-1", "1-10");
    EXPECT_EQ(store.previews.count("chat-1"), 0u);
    EXPECT_EQ(store.pending.at("chat-1"), "1-12");
    // Taking from a window that has no preview gives an empty result.
    EXPECT_FALSE(audio::take_import_preview(store, "chat-1"));
}

TEST(ImportPreviewFacts, DurationConfirmationAndSpeedFactor) {
    EXPECT_EQ(audio::import_duration_ms(44099, 44100), 999u);
    // A rate of zero gives a duration of zero instead of a division by zero.
    EXPECT_EQ(audio::import_duration_ms(10, 0), 0u);
    // At 1000 Hz one sample is one millisecond, so 299900 samples stay just below five minutes.
    // Exactly five minutes already needs confirmation.
    EXPECT_FALSE(audio::import_requires_confirmation(299900, 1000));
    EXPECT_TRUE(audio::import_requires_confirmation(300000, 1000));

    // Of the numbers tried here, 1, 1.25 and 1.4 are taken as they are. The number 1.3, a string,
    // a recording entry that is no object and a missing entry fall back to 1.0 without an error.
    const std::pair<const char*, double> speeds[] = {
        {R"({})", 1.0},
        {R"({"recording":{"speedFactor":1.25}})", 1.25},
        {R"({"recording":{"speedFactor":1}})", 1.0},
        {R"({"recording":{"speedFactor":1.4}})", 1.4},
        {R"({"recording":{"speedFactor":1.3}})", 1.0},
        {R"({"recording":{"speedFactor":"1.25"}})", 1.0},
        {R"({"recording":1.25})", 1.0},
    };
    for (const auto& [settings, want] : speeds) {
        EXPECT_EQ(audio::import_speed_factor(Json::parse(settings)), want) << settings;
    }
}

// The messages logged so far.
std::vector<std::string> logged_messages() {
    // A record without a message adds an empty string, so the list keeps one entry per record.
    std::vector<std::string> messages;
    for (const Json& record : orvi::testing::logged_records()) messages.push_back(record.value("message", ""));
    return messages;
}

// Prepares imports against a database in a temporary folder and a recording manager whose capture
// host has no microphones, since imported audio needs none.
class ImportPreparationTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = database::open_dictation_database(folder.path() / "data");
        ASSERT_TRUE(opened.ok()) << opened.error();
        database = *opened;
        audio::ManagerOptions options;
        options.host = std::make_shared<platform::SimulatedCaptureHost>(std::vector<platform::SimulatedMicrophone>{});
        recordings = audio::RecordingManager::create(options, audio::default_recording_options());
    }

    // A request with the fields a test does not care about filled in. The samples are generated at
    // the given rate: 1.5 s at 44100 Hz makes 66150. Recipe, language and saving keep their
    // defaults unless the test sets them.
    ImportPreparation request(std::string id, std::uint32_t rate, double seconds) {
        ImportPreparation r;
        r.samples = audio::testing::sine(440, rate, static_cast<std::size_t>(rate * seconds));
        r.sample_rate = rate;
        r.recording_id = std::move(id);
        r.slot = Slot::Transcription;
        r.options = audio::normalize_recording_config(audio::default_recording_options());
        // The audio is already in the request, so the path matters for its last part, which
        // becomes the source file name of the dictation.
        r.path = "/home/me/Aufnahmen/talk.wav";
        r.database = database;
        r.recordings = recordings;
        r.began = std::chrono::steady_clock::now();
        return r;
    }

    orvi::testing::TempDir folder;
    std::shared_ptr<database::DatabaseState> database;
    std::shared_ptr<audio::RecordingManager> recordings;
};

TEST_F(ImportPreparationTest, KeptAudioBecomesAStoredDictationAndAFinishedResult) {
    auto prepared = prepare_audio_import(request("4242-1", 44100, 1.5));
    ASSERT_TRUE(prepared.ok()) << prepared.error().message;
    const database::Dictation& d = prepared.value();
    EXPECT_EQ(d.id, "4242-1");
    // No recipe was set, so this id and its display name are the defaults, and the language is
    // left to detection.
    EXPECT_EQ(d.recipe_id, "offline-transcription");
    EXPECT_EQ(d.recipe_name, "Transkription");
    EXPECT_EQ(d.language, "auto");
    // The duration follows from the input, 66150 samples at 44100 Hz, while the stored rate below
    // is that of the converted audio.
    EXPECT_EQ(d.duration_ms_raw, 1500);
    EXPECT_EQ(d.audio_sample_rate, 16000u);
    EXPECT_EQ(d.source_file, std::optional<std::string>("talk.wav"));
    EXPECT_EQ(d.insert_result, "none");
    EXPECT_TRUE(d.text.empty());
    EXPECT_EQ(d.created_at, d.updated_at);
    // The row holds a path relative to the data folder, whereas the file itself is looked up
    // through the database's audio folder.
    ASSERT_EQ(d.audio_path, std::optional<std::string>("audio/4242-1.ogg"));
    const auto bytes = audio::testing::read_bytes(database->audio_folder / "4242-1.ogg");
    ASSERT_GT(bytes.size(), 4u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "OggS");
    EXPECT_EQ(recordings->finished_duration_ms("4242-1"), std::optional<std::uint64_t>(1500));

    // Two layers again: ok says that the query ran, and the optional inside says whether a row
    // with this id exists.
    auto detail = database::load_dictation_detail(*database, "4242-1");
    ASSERT_TRUE(detail.ok()) << detail.error();
    EXPECT_TRUE(detail.value().has_value());
}

TEST_F(ImportPreparationTest, WithoutSavingAudioOnlyTheRowIsStored) {
    (void)logged_messages();
    auto r = request("4242-2", 16000, 0.5);
    r.save_audio = false;
    r.recipe_id = "byok-whisper";
    r.language = "de";
    auto prepared = prepare_audio_import(std::move(r));
    ASSERT_TRUE(prepared.ok()) << prepared.error().message;
    EXPECT_FALSE(prepared.value().audio_path);
    EXPECT_EQ(prepared.value().recipe_id, "byok-whisper");
    // For this recipe id the name is the id itself.
    EXPECT_EQ(prepared.value().recipe_name, "byok-whisper");
    EXPECT_EQ(prepared.value().language, "de");
    EXPECT_FALSE(fs::exists(database->audio_folder / "4242-2.ogg"));
    auto detail = database::load_dictation_detail(*database, "4242-2");
    ASSERT_TRUE(detail.ok()) << detail.error();
    EXPECT_TRUE(detail.value().has_value());
    EXPECT_EQ(recordings->finished_duration_ms("4242-2"), std::optional<std::uint64_t>(500));
    std::size_t opus_bytes = 0;
    {
        // The audio is encoded and kept in memory even when no file is saved. The block releases
        // the manager's lock once the size is copied.
        auto inner = recordings->inner().lock();
        ASSERT_TRUE(inner.ok());
        opus_bytes = (*inner)->finished_results.at("4242-2").archive.bytes->size();
    }
    EXPECT_GT(opus_bytes, 0u);
    const auto messages = logged_messages();
    ASSERT_FALSE(messages.empty());
    // The elapsed time varies from run to run, so just the text before and after it is compared.
    // The size in the log must equal that of the archive kept in memory.
    EXPECT_TRUE(messages.back().starts_with("file import prepared in ")) << messages.back();
    EXPECT_TRUE(messages.back().ends_with(" ms (audio: 500 ms, " + std::to_string(opus_bytes) +
                                          " opus bytes, saved: false)"))
        << messages.back();
}

// The conversion fails before anything is stored, so neither a finished result nor a row may exist
// under this id afterwards.
TEST_F(ImportPreparationTest, ARateTheChainRefusesStoresNothing) {
    auto prepared = prepare_audio_import(request("4242-3", 6000, 0.5));
    ASSERT_FALSE(prepared.ok());
    // Imported audio goes through the same processing as a recording, so its refusal speaks of a
    // microphone even though the samples came from a file.
    EXPECT_EQ(prepared.error(), audio::internal_import_error("The microphone reported an unsupported sample rate."));
    EXPECT_FALSE(recordings->finished_duration_ms("4242-3"));
    auto detail = database::load_dictation_detail(*database, "4242-3");
    ASSERT_TRUE(detail.ok()) << detail.error();
    // A missing row is a successful query with an empty value, which is why ok is checked first.
    EXPECT_FALSE(detail.value().has_value());
}

}  // namespace
}  // namespace orvi::commands
