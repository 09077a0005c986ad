// The run's local worker over the local models, on a tiny Whisper package: the preparation
// started ahead is handed to the job, the run's stop handle stops it, and the job's failures
// reach the run as their codes.
#include <future>

#include "../database/fixture.hpp"
#include "../local_models/fixture.hpp"
#include "audio/detail/pipeline/encode.hpp"
#include "database/detail/history.hpp"
#include "dictation_flow/detail/run_commit.hpp"
#include "recording_session/detail/local_route.hpp"
#include "support/espeak_speech.hpp"
#include "support/process.hpp"

namespace orvi::local_models::testing {
namespace {

using dictation_flow::LocalOutcome;
using dictation_flow::LocalRecognitionJob;

// A local run's response committed to a fresh history: its raw response row, and the record of
// it in the evaluation export's manifest.
std::pair<std::optional<std::string>, Json> committed_and_exported(const transport::TranscribeResponse& response) {
    // Declared before the database, so it is destroyed after it and the folder is not removed
    // under an open file. Each failure below comes back as text in the Json half, so the caller's
    // comparison prints the reason.
    orvi::testing::TempDir folder("orvi-local-export");
    auto opened = database::open_dictation_database(folder.path());
    if (!opened.ok()) return {std::nullopt, Json(opened.error())};
    database::DatabaseState& db = **opened;
    // The dictation has to be in the history before a run is committed to it. Its id is the one
    // that job() puts into each job.
    if (auto saved = database::save_dictation_record(db, test::record("d-7", "")); !saved.ok())
        return {std::nullopt, Json(saved.error())};
    dictation_flow::RunCommit commit;
    commit.dictation_id = "d-7";
    commit.response = response;
    commit.is_local = true;
    if (auto done = dictation_flow::commit_transcription_run(db, commit); !done.ok())
        return {std::nullopt, Json(done.error())};
    const auto run_id =
        test::text_of(db, "SELECT id FROM dictation_runs WHERE dictation_id='d-7' AND recognition_source='local'");
    if (!run_id) return {std::nullopt, Json("no local run")};
    const auto stored =
        test::text_of(db, "SELECT raw_response_json FROM lab_raw_responses WHERE run_id='" + *run_id + "'");
    const auto zip = folder.path() / "export.zip";
    if (auto exported = database::export_lab_archive(db, zip, std::nullopt, std::nullopt); !exported.ok()) {
        return {stored, Json(exported.error())};
    }
    // Takes stdout alone, since a warning from unzip mixed into the output would spoil the JSON.
    const auto manifest =
        orvi::testing::run_tool("unzip -p '" + zip.string() + "' manifest.json", orvi::testing::Streams::StdoutOnly);
    // With exceptions turned off, bad JSON gives a discarded value instead of a throw. No run is
    // then found, and the raw manifest text is returned at the end to show what was there.
    const Json parsed = Json::parse(manifest.output, nullptr, false);
    const Json* runs = json::pointer(parsed, "/dictations/0/runs");
    // Falls back to an empty array when the runs are missing, so the loop simply does not execute.
    // The run is matched by id, not by position.
    for (const Json& run : runs && runs->is_array() ? *runs : Json::array()) {
        if (run["run"].value("id", "") == *run_id) return {stored, run["raw_response"]};
    }
    return {stored, Json(manifest.output)};
}

class LocalWorkerTest : public ManagerFixture {
protected:
    void SetUp() override {
        ManagerFixture::SetUp();
        speech_ = orvi::testing::espeak_speech("Guten Morgen", "de", 16000);
        // Skipping inside SetUp keeps the test body from running, and it happens before a model is
        // installed or a manager made.
        if (speech_.empty()) GTEST_SKIP() << "espeak-ng and sox are needed for speech";
        install(kWhisper, tiny_whisper_bytes());
        // The persisted state names the selected model, which the first test reads back as a
        // catalogue index. The package is installed first, so the manager finds it when it starts.
        manager(PersistedState{true, "whisper-large-v3", {}});
        local_ = std::make_shared<LocalRecognition>(shared(), []() -> Result<Json> { return Json::object(); });
    }

    // A job as the run driver starts it, with its stop handle kept here.
    LocalRecognitionJob job(const std::vector<float>& samples) {
        auto archive = audio::encode_opus_archive(samples);
        EXPECT_TRUE(archive.ok());
        auto [sender, receiver] = runtime::make_watch<bool>(false);
        // A stop has two channels: a flag that running work can poll and a watch that can wake a
        // waiting task. The job gets the flag and the receiver, and the fixture keeps the sender.
        // A later call replaces stop_, so it belongs to the latest job.
        stop_ = dictation_flow::LocalStop{std::make_shared<std::atomic<bool>>(false),
                                          std::make_shared<runtime::WatchSender<bool>>(std::move(sender))};
        transport::PreparedAudio audio;
        audio.archive = archive->bytes;
        audio.samples = samples.size();
        return LocalRecognitionJob{"d-7",        static_cast<std::uint8_t>(kWhisper),
                                   audio,        std::string("de"),
                                   {"Orvi"},     false,
                                   stop_->flag,  std::move(receiver),
                                   std::nullopt, dictation_flow::PreparedSignal([this] { ++prepared_; })};
    }

    // Bridges the coroutine to the blocking test thread: the task fulfils a promise, and the
    // caller waits on its future.
    std::future<LocalOutcome> start(LocalRecognitionJob j) {
        auto done = std::make_shared<std::promise<LocalOutcome>>();
        auto future = done->get_future();
        // The lambda captures nothing on purpose of lifetime: parameters are moved into the
        // coroutine's frame, while captures would stay in the lambda object, which is gone once
        // start returns. The worker is a parameter too, so it lives until the recognition has
        // finished.
        auto task = [](std::shared_ptr<recording_session::LocalModelWorker> worker, LocalRecognitionJob j,
                       std::shared_ptr<std::promise<LocalOutcome>> done) -> runtime::Task<void> {
            auto recognition = worker->recognise(std::move(j));
            done->set_value(co_await std::move(recognition));
        };
        runtime_.spawn(task(std::make_shared<recording_session::LocalModelWorker>(local_), std::move(j), done));
        return future;
    }

    std::vector<float> speech_;
    std::shared_ptr<LocalRecognition> local_;
    std::optional<dictation_flow::LocalStop> stop_;
    // Atomic because the job may signal from the runtime's threads while the test reads the count.
    std::atomic<int> prepared_{0};
};

TEST_F(LocalWorkerTest, APreparationStartedAheadIsTheJobsModel) {
    auto pending = recording_session::prepare_local_model(*local_, static_cast<std::uint8_t>(kWhisper));
    ASSERT_TRUE(pending);
    ASSERT_TRUE(orvi::testing::eventually([&] { return state().loaded_id() == std::optional(kWhisper); }));
    // The finished preparation already counts as one active job. The job below takes that lease
    // over, and the count must be back at 0 once it has ended.
    EXPECT_EQ(state().active_jobs, 1u) << "the lease waits in the preparation";
    EXPECT_FALSE(recording_session::prepare_local_model(*local_, 4)) << "no such catalogue model";
    auto j = job(speech_);
    j.pending_preparation = std::move(pending);
    auto outcome = start(std::move(j)).get();
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    EXPECT_FALSE(outcome->text.empty());
    EXPECT_EQ(outcome->recipe_id, "local:whisper-large-v3");
    EXPECT_EQ(outcome->slot.text(), "transcription");
    // How the text was made goes with it, into the history and the evaluation export.
    ASSERT_TRUE(outcome->raw_response_json);
    const Json details = Json::parse(*outcome->raw_response_json, nullptr, false);
    EXPECT_EQ(details.value("source", ""), "local") << *outcome->raw_response_json;
    EXPECT_EQ(details.value("dictationId", ""), "d-7");
    EXPECT_EQ(details.value("mode", ""), "whisper-large-v3");
    EXPECT_TRUE(details.contains("capabilities"));
    // The stored row is compared as exact text, but the exported copy as parsed JSON, since it
    // sits inside a larger manifest where spacing may differ.
    const auto [stored, exported] = committed_and_exported(*outcome);
    EXPECT_EQ(stored, *outcome->raw_response_json);
    EXPECT_EQ(exported, details);
    EXPECT_EQ(prepared_.load(), 1);
    EXPECT_EQ(state().active_jobs, 0u);
    auto selected = recording_session::selected_local_model_index(*local_);
    ASSERT_TRUE(selected.ok());
    EXPECT_EQ(*selected, std::optional<std::uint8_t>(static_cast<std::uint8_t>(kWhisper)));
}

TEST_F(LocalWorkerTest, AnAbandonedPreparationLoadsNothing) {
    auto held = activate(kWhisper);  // another job holds the model, so the preparation waits
    ASSERT_TRUE(held.ok());
    const auto loads = state().generation;
    {
        auto pending = recording_session::prepare_local_model(*local_, static_cast<std::uint8_t>(kWhisper));
        // Waits until the preparation is queued for the lock, so that the end of this block
        // abandons it while it waits and not before it has begun.
        ASSERT_TRUE(orvi::testing::eventually([&] { return shared()->activation_lock().waiting() == 1; }));
    }
    // Resets the lease inside the result, which frees the model for whoever waits next.
    held->reset();
    // The next activation comes after the abandoned one has had the lock.
    auto next = activate(kWhisper);
    ASSERT_TRUE(next.ok());
    // If the generation was 1 while the lease was held, the release makes it 2 and the next lease
    // 3. An abandoned preparation that still took a lease would push it further.
    EXPECT_EQ(state().generation, loads + 2) << "the held lease's release and the next lease alone";
    next->reset();
    EXPECT_EQ(state().active_jobs, 0u);
}

TEST_F(LocalWorkerTest, TheRunsStopEndsAWaitingJobAsCancelled) {
    auto held = activate(kWhisper);
    ASSERT_TRUE(held.ok());
    auto outcome = start(job(speech_));
    // The job must be waiting behind the held lease before the stop is fired, or the stop would
    // hit it at some earlier point.
    ASSERT_TRUE(orvi::testing::eventually([&] { return shared()->activation_lock().waiting() == 1; }));
    stop_->fire();
    // The other lease is still held, so only the stop can end this job. The time limit turns a
    // stop without effect into a failed test instead of a hang.
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto stopped = outcome.get();
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().code, "cancelled");
    EXPECT_TRUE(stopped.error().local_cause);
    EXPECT_TRUE(orvi::testing::eventually([&] { return prepared_.load() == 1; }))
        << "a job that ends without a word counts as prepared";
    // Released only now; the active jobs must then fall to 0, which shows that the cancelled job
    // left no lease behind.
    held->reset();
    EXPECT_TRUE(orvi::testing::eventually([&] { return state().active_jobs == 0 && clock_.sleeping() == 2; }));
}

TEST_F(LocalWorkerTest, TheJobsFailuresAreTheRunsCodes) {
    // One second of zeros at 16 kHz is a valid recording with nothing to recognise, so it reaches
    // the run as its own code and not as a decoding error.
    auto silent = start(job(std::vector<float>(16000, 0.0f))).get();
    ASSERT_FALSE(silent.ok());
    EXPECT_EQ(silent.error().code, "no_speech");
    auto j = job(speech_);
    // Only the archive's bytes are replaced and the sample count stays, so the job fails on
    // reading the audio. Such a failure has no code of its own, and its message serves as the
    // code.
    j.audio.archive = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
    auto broken = start(std::move(j)).get();
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().code, broken.error().message) << "shown as the job wrote it";
    EXPECT_NE(broken.error().code, "cancelled");
    j = job(speech_);
    // An index without a catalogue model gets the flow's shared code for a missing local engine,
    // not a free text.
    j.model = 9;
    auto unknown = start(std::move(j)).get();
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().code, dictation_flow::kNoLocalEngineCode);
}

}  // namespace
}  // namespace orvi::local_models::testing
