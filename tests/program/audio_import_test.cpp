// The audio import run: the preview's checks (window, id, age, file, account, model source,
// confirmation, slot, path) and a confirmed import stored as a dictation in the real history.
#include "commands/detail/audio_import.hpp"

#include <gtest/gtest.h>

#include "../database/fixture.hpp"
#include "../dictation_flow/flow_host.hpp"
#include "audio/detail/import_preview.hpp"
#include "audio/detail/signals.hpp"
#include "support/small_runtime.hpp"
#include "support/speech_like_audio.hpp"

namespace orvi::test {
namespace {

using namespace std::chrono_literals;
using commands::ImportAudioFileRequest;

// Runs one confirmed audio import against a real database, with a simulated clock and a recording
// manager that has no microphone. Each test puts a preview into the shared app state with
// `preview`, builds the matching `request`, and hands both to `run`, which wires the fixture's
// members into the import's services and blocks until it ends. Settings, account epoch and clock
// belong to the fixture, so a test can change them between preview and run to make the stored
// preview stale. `still_stored` then tells whether the run took the preview or left it for another
// try.
struct Import : OpenDatabase {
    runtime::Runtime rt{orvi::testing::small_runtime(2, 2)};
    dictation_flow::testing::TestHost host;
    std::shared_ptr<app::AppState> app_state = std::make_shared<app::AppState>();
    std::uint64_t epoch = 3;
    Json settings = Json{{"version", 9}, {"modelSource", "orviki"}};
    std::shared_ptr<audio::RecordingManager> recordings = [] {
        audio::ManagerOptions options;
        options.host = std::make_shared<platform::SimulatedCaptureHost>(std::vector<platform::SimulatedMicrophone>{});
        return audio::RecordingManager::create(std::move(options), audio::default_recording_options());
    }();

    void preview(const std::string& window, const std::string& id, std::size_t seconds, const std::string& path = "/tmp/a.wav") {
        audio::ImportPreview p;
        // One second is 16000 samples, so a two-second preview holds 32000 and the stored
        // dictation must come out at 2000 ms.
        p.samples = orvi::testing::speech_like_audio(static_cast<int>(seconds * 16000));
        p.sample_rate = 16000;
        p.id = id;
        p.path = path;
        // The stamp comes from the same simulated clock that `run` passes on, so advancing
        // `host.clock` between the two is what ages a preview.
        p.created = host.clock.mono_now();
        p.account_epoch = epoch;
        auto store = app_state->audio_previews.lock();
        (*store)->pending[window] = id;
        ASSERT_TRUE(audio::store_import_preview(**store, window, std::move(p)).ok());
    }

    ImportAudioFileRequest request(std::optional<std::string> id, std::string path = "/tmp/a.wav") {
        ImportAudioFileRequest r;
        r.path = std::move(path);
        r.slot = Slot::Transcription;
        r.preview_id = std::move(id);
        return r;
    }

    // The outer result says whether the task finished on the runtime, and the inner one, returned
    // here, is the import's own answer or error.
    Result<dictation_flow::StoppedRecording, audio::ImportError> run(const std::string& window, ImportAudioFileRequest r) {
        commands::AudioImportServices s;
        s.app_state = app_state;
        // This and the epoch callback read the fixture when they are called, so a change made
        // after the preview is what the run sees.
        s.load_settings = [this]() -> Result<Json> { return settings; };
        s.account_epoch = [this] { return epoch; };
        s.database = state;
        s.recordings = recordings;
        s.host = &host;
        s.runtime = &rt;
        // The process id becomes part of the new dictation's id, which is why the first test
        // expects the prefix `file-77-`.
        s.process_id = 77;
        s.monotonic = &host.clock.monotonic();
        s.wall = &host.clock;
        auto done = rt.block_on(commands::run_audio_import(std::move(s), window, std::move(r)));
        EXPECT_TRUE(done.ok());
        return std::move(done).value();
    }
    bool still_stored(const std::string& window) {
        auto store = app_state->audio_previews.lock();
        return (*store)->previews.contains(window);
    }
};

const audio::ImportError kExpired{"import_preview_expired", "Select the file again to review this import."};

TEST_F(Import, WithoutTheWindowsCurrentPreviewNothingIsTaken) {
    preview("chat-1", "file-1", 2);
    preview("chat-2", "file-2", 2);
    EXPECT_EQ(run("chat-1", request(std::nullopt)).error(), kExpired);
    EXPECT_EQ(run("chat-1", request("file-2")).error(), kExpired) << "previews are per window";
    // Checked after two refusals: a missing id and another window's id must both fail before the
    // preview is taken, or the valid request below would find nothing.
    EXPECT_TRUE(still_stored("chat-1"));
    EXPECT_EQ(run("pill", request("file-1")).error().code, "internal");
    auto done = run("chat-1", request("file-1"));
    ASSERT_TRUE(done.ok()) << done.error().message;
    EXPECT_FALSE(still_stored("chat-1"));
    EXPECT_TRUE(done->id.starts_with("file-77-"));
    EXPECT_EQ(done->duration_ms_raw, 2000);
    // The refused runs above share this host, so a count of one also shows that they sent no stage
    // event.
    const auto events = host.named("transcribe:stage");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "main");
    EXPECT_EQ(json::to_free(events[0].payload),
              (Json{{"dictationId", done->id}, {"name", "Preparing"}, {"kind", "prepare"}, {"model", "client-prepare"},
                    {"provider", "client"}, {"ms", 0}, {"text", nullptr}, {"error", nullptr}}));
    auto detail = database::load_dictation_detail(db(), done->id);
    ASSERT_TRUE(detail.ok() && detail->has_value());
    EXPECT_EQ((*detail)->dictation.source_file, "a.wav");
    EXPECT_EQ(recordings->finished_duration_ms(done->id), 2000u) << "the run finds the prepared audio";
}

// A request with the right window and id takes the preview before the remaining checks, so every
// row must end with its error and an empty slot, and the user has to select the file again.
TEST_F(Import, ATakenPreviewIsSpentWhateverFails) {
    struct Case {
        const char* name;
        std::chrono::seconds age;
        std::function<void(Import&, ImportAudioFileRequest&)> change;
        audio::ImportError error;
    };
    const std::vector<Case> cases = {
        {"900 s old", 900s, [](Import&, ImportAudioFileRequest&) {}, kExpired},
        {"another file", 0s, [](Import&, ImportAudioFileRequest& r) { r.path = "/tmp/b.wav"; }, kExpired},
        {"another account", 0s, [](Import& t, ImportAudioFileRequest&) { ++t.epoch; }, kExpired},
        {"model source now own key", 0s, [](Import& t, ImportAudioFileRequest&) { t.settings["modelSource"] = "byok"; },
         kExpired},
        {"slot text", 0s, [](Import&, ImportAudioFileRequest& r) { r.slot = SlotName::parse("text"); },
         audio::ImportError{"internal", "Transcription slot must be transcription, got \"text\"."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        preview("chat-1", "file-9", 1);
        // The advances add up over the rows, but each preview is stamped afresh at the top of the
        // loop, so its age is just this row's value.
        host.clock.advance(c.age);
        ImportAudioFileRequest r = request("file-9");
        c.change(*this, r);
        EXPECT_EQ(run("chat-1", r).error(), c.error);
        EXPECT_FALSE(still_stored("chat-1"));
        // The epoch and the model source live in the fixture and would spoil later rows. The path
        // and slot changes touch only the local request and need no reset.
        epoch = 3;
        settings["modelSource"] = "orviki";
    }
    preview("chat-1", "file-10", 1);
    host.clock.advance(899s);
    EXPECT_TRUE(run("chat-1", request("file-10")).ok()) << "899 s old still counts";
}

TEST_F(Import, LongAudioNeedsConfirmationAndABlankPathIsRefused) {
    // A blank path is refused after the confirmation check: the second answer shows that the
    // confirmed 300 s preview passed it.
    preview("chat-1", "file-long", 300, "   ");
    // Preview and request carry the same blank path, so the path comparison passes and the missing
    // confirmation at 300 s is what refuses the run.
    EXPECT_EQ(run("chat-1", request("file-long", "   ")).error(), kExpired);
    // Stored again so that the confirmed attempt has a preview whatever the refused one did with
    // the first.
    preview("chat-1", "file-long", 300, "   ");
    ImportAudioFileRequest confirmed = request("file-long", "   ");
    confirmed.confirmed = true;
    EXPECT_EQ(run("chat-1", confirmed).error(), (audio::ImportError{"file_unreadable", "The file path is empty."}));
    // Just under 300 s needs no confirmation.
    preview("chat-1", "file-short", 299, "   ");
    // Reaching the path error without `confirmed` proves that 299 s passed the confirmation check,
    // which puts the limit at 300 s inclusive.
    EXPECT_EQ(run("chat-1", request("file-short", "   ")).error().code, "file_unreadable");
}

}  // namespace
}  // namespace orvi::test
