// The engine binding, the local transcription run and the local recognition job, through the
// real engine on tiny models and espeak-ng speech.
#include <cmath>
#include <future>
#include <limits>

#include "audio/detail/wav.hpp"
#include "base/unicode.hpp"
#include "fixture.hpp"
#include "local_models/detail/recognition_job.hpp"
#include "local_models/detail/transcription.hpp"
#include "support/espeak_speech.hpp"
#include "support/logged_records.hpp"
#include "transcribe.h"

namespace orvi::local_models::testing {
namespace {

using orvi::testing::logged_records;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// "Guten Morgen, wie geht es dir?" spoken by espeak-ng at 16 kHz, once per program.
const std::vector<float>& speech() {
    static const std::vector<float> samples = orvi::testing::espeak_speech("Guten Morgen, wie geht es dir?", "de", 16000);
    return samples;
}

TEST(EngineBinding, EveryEngineStatusBecomesItsKindAndText) {
    struct Case {
        std::int32_t status;
        EngineErrorKind kind;
        const char* prefix;
    };
    const Case cases[] = {
        {1, EngineErrorKind::InvalidArgument, "invalid argument: "},
        {2, EngineErrorKind::NotImplemented, "not implemented by this model: "},
        {3, EngineErrorKind::ModelFileNotFound, "model file not found: "},
        {4, EngineErrorKind::ModelLoadFailed, "model load failed: "},
        {5, EngineErrorKind::ModelLoadFailed, "model load failed: "},
        {6, EngineErrorKind::ModelLoadFailed, "model load failed: "},
        {7, EngineErrorKind::OutOfMemory, "out of memory: "},
        {8, EngineErrorKind::BackendFailure, "backend error: "},
        {9, EngineErrorKind::InvalidArgument, "invalid argument: "},
        {10, EngineErrorKind::UnsupportedRequest, "unsupported request: "},
        {11, EngineErrorKind::UnsupportedRequest, "unsupported request: "},
        {12, EngineErrorKind::UnsupportedRequest, "unsupported request: "},
        {13, EngineErrorKind::Aborted, "operation aborted: "},
        {14, EngineErrorKind::StructSizeMismatch, "ABI struct-size mismatch: "},
        {15, EngineErrorKind::UnsupportedRequest, "unsupported request: "},
        {16, EngineErrorKind::UnsupportedRequest, "unsupported request: "},
        {17, EngineErrorKind::InputTooLong, "input too long: "},
        {18, EngineErrorKind::OutputTruncated, "output truncated before end-of-stream: "},
        {42, EngineErrorKind::OtherStatus, ""},
    };
    for (const auto& c : cases) {
        const EngineError e = error_from_status(c.status, "run");
        const std::string engine_text = from_engine_text(transcribe_status_str(c.status));
        EXPECT_EQ(e.kind, c.kind) << c.status;
        const std::string status_text = engine_text.empty() ? "status " + std::to_string(c.status) : engine_text;
        EXPECT_EQ(e.text(), std::string(c.prefix) + "run: " + status_text + " (status " + std::to_string(c.status) + ")");
    }
    EXPECT_EQ(error_from_status(7, "").message, from_engine_text(transcribe_status_str(7)) + " (status 7)");
}

TEST(EngineBinding, VersionAndTextRules) {
    for (const char* ok : {"0.1.3", "0.1.3-rc1", "0.1.3.", "0.1.3-dev"}) EXPECT_TRUE(check_version_text(ok).ok()) << ok;
    for (const char* bad : {"0.1.4", "0.1", "0.2.0"}) {
        auto refused = check_version_text(bad);
        ASSERT_FALSE(refused.ok()) << bad;
        EXPECT_EQ(refused.error().text(), std::string("native library version mismatch: loaded transcribe library is ") + bad +
                                              ", but these bindings were generated for 0.1.3 (base versions must match pre-1.0)");
    }
    EXPECT_TRUE(check_engine_version().ok());
    auto not_utf8 = load_model("/tmp/bad\xff.gguf");
    ASSERT_FALSE(not_utf8.ok());
    EXPECT_EQ(not_utf8.error().text(), "invalid argument: non-UTF-8 path: /tmp/bad\xEF\xBF\xBD.gguf");
    auto nul = load_model(std::string("/tmp/a\0b", 8));
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error().text(), "string contains an interior NUL byte: nul byte found in provided data at position: 6");
    EXPECT_EQ(from_engine_text(nullptr), "");
    EXPECT_EQ(from_engine_text("ok\xfe"), "ok\xEF\xBF\xBD");
}

TEST(Segments, CutAtTheQuietestFrameOfTheLastTwoSeconds) {
    std::vector<float> samples(35 * 16000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
    const std::size_t quiet = 29 * 16000 + 7 * 320 + 100;  // a frame inside [28 s, 30 s), not on a frame edge
    const std::size_t search_start = 30 * 16000 - 32000;
    const std::size_t frame = (quiet - search_start) / 320;
    for (std::size_t i = 0; i < 320; ++i) samples[search_start + frame * 320 + i] = 0.0f;
    auto segments = plan_segments(samples, 30'000);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0], std::make_pair(std::size_t{0}, search_start + (frame + 1) * 320));
    EXPECT_EQ(segments[1].second, samples.size());
    EXPECT_EQ(plan_segments(samples, 90'000).size(), 1u);
    // Long audio keeps every segment within the limit and covers it without gaps.
    std::vector<float> hour(16000 * 200, 0.1f);
    auto many = plan_segments(hour, 30'000);
    std::size_t at = 0;
    for (const auto& [b, e] : many) {
        EXPECT_EQ(b, at);
        EXPECT_LE(e - b, 30'000u * 16);
        at = e;
    }
    EXPECT_EQ(at, hour.size());
}

TEST(TermPrompt, TrimsDeduplicatesAndKeepsTheBudget) {
    EXPECT_EQ(build_term_prompt({"Anna", "  anna  ", "ANNA", "Bob"}), "Anna, Bob");
    std::vector<std::string> thirty;
    for (int i = 0; i < 30; ++i) thirty.push_back("t" + std::to_string(i));
    const auto prompt = build_term_prompt(thirty);
    ASSERT_TRUE(prompt);
    EXPECT_EQ(std::count(prompt->begin(), prompt->end(), ','), 23);
    const std::string long_a(120, 'a'), long_b(120, 'b'), long_c(120, 'c'), long_d(120, 'd'), long_e(120, 'e');
    const auto budget = build_term_prompt({long_a, long_b, long_c, long_d, long_e, "short", std::string(121, 'x')});
    EXPECT_EQ(budget, long_a + ", " + long_b + ", " + long_c + ", " + long_d + ", short");
    EXPECT_EQ(build_term_prompt({"  ", ""}), std::nullopt);
}

TEST(LocalTranscription, RefusesOrShortCutsAudioWithoutTheEngine) {
    auto cancel = std::make_shared<std::atomic<std::uint8_t>>(0);
    std::vector<float> zeros(16000, 0.0f);
    LocalTranscriptionRequest silent{zeros, {}, std::nullopt, nullptr, cancel};
    auto quiet = run_local_transcription(silent);  // no model at all: the engine is never reached
    ASSERT_TRUE(quiet.ok()) << quiet.error();
    EXPECT_EQ(quiet->text, "");
    EXPECT_EQ(quiet->language, std::nullopt);
    std::vector<float> nan = zeros;
    nan[500] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(run_local_transcription({nan, {}, std::nullopt, nullptr, cancel}).error(), "Lokales Audio enthaelt ungueltige Samples");
    EXPECT_EQ(run_local_transcription({{}, {}, std::nullopt, nullptr, cancel}).error(), "Lokale Transkription braucht Audio");
    cancel->store(1);
    EXPECT_EQ(run_local_transcription(silent).error(), "Lokale Transkription wurde abgebrochen");
    EXPECT_EQ(decode_prepared_audio(PreparedAudio{}, cancel, kWhisper).error(), "cancelled");
    cancel->store(0);
    EXPECT_EQ(decode_prepared_audio(PreparedAudio{nullptr, 44100}, cancel, kWhisper).error(),
              "Prepared transcription audio must be 16 kHz.");
}

TEST(LocalCorrection, WholeWordsLongestFirstAndNeverInsideAddresses) {
    const CorrectionMap cat{{"cat", "dog"}};
    struct Case {
        const char* in;
        const char* out;
        std::uint64_t count;
    };
    const Case cases[] = {
        {"cat sat", "dog sat", 1},
        {"concat and cat5", "concat and cat5", 0},
        {"see http://cat.example", "see http://cat.example", 0},
        {"www.cat.de", "www.cat.de", 0},
        {"mail cat@home.de", "mail cat@home.de", 0},
        {"(cat) \"cat\"", "(dog) \"dog\"", 2},
        {"Straße cat", "Straße dog", 1},
    };
    for (const auto& c : cases) {
        const auto corrected = apply_local_correction(c.in, cat);
        EXPECT_EQ(corrected.text, c.out) << c.in;
        EXPECT_EQ(corrected.replacements, c.count) << c.in;
    }
    const CorrectionMap cities{{"New York", "NYC"}, {"York", "Y"}};
    EXPECT_EQ(apply_local_correction("I love New York and York", cities).text, "I love NYC and Y");
}

TEST(LocalCorrection, PairsBuildTheMapWithoutEmptyOrConflictingSources) {
    EXPECT_EQ(read_replace_pair(Json{{"from", "a"}, {"to", 5}}), std::nullopt);
    EXPECT_EQ(read_replace_pair(Json::array()), std::nullopt);
    EXPECT_EQ(read_replace_pair(Json{{"from", "a"}, {"to", "b"}}), std::make_pair(std::string("a"), std::string("b")));
    const auto map = build_correction_map({{"", "x"}, {"  ", "y"}, {"teh", "the"}, {"teh", "the"}, {"recieve", "receive"},
                                           {"recieve", "recive"}});
    EXPECT_EQ(map.count(""), 0u);
    EXPECT_EQ(map.count("  "), 0u);
    EXPECT_EQ(map.at("teh"), "the");
    EXPECT_EQ(map.at("recieve"), std::nullopt);  // ambiguous: skipped
    // An empty source that reached the map anyway is passed over instead of matching forever.
    const auto corrected = apply_local_correction("teh recieve", CorrectionMap{{"", "x"}, {"teh", "the"}, {"recieve", std::nullopt}});
    EXPECT_EQ(corrected.text, "the recieve");
}

class LocalRun : public ManagerFixture {
protected:
    void SetUp() override {
        ManagerFixture::SetUp();
        if (speech().empty()) GTEST_SKIP() << "espeak-ng and sox are needed for speech";
        install(kWhisper, tiny_whisper_bytes());
        manager(PersistedState{true, "whisper-large-v3", {}});
    }
    LocalJobInput job_input(LocalModelId model = kWhisper) {
        LocalJobInput input;
        input.manager = shared();
        input.load_settings = [this]() -> Result<Json> { return settings_; };
        input.dictation_id = "d-1";
        input.model = model;
        auto archive = audio::encode_opus_archive(speech());
        EXPECT_TRUE(archive.ok());
        input.audio = PreparedAudio{archive->bytes, 16000};
        input.terms = {"Orvi", "Daruza"};
        return input;
    }
    Result<LocalRecognitionOutcome> run_job(LocalJobInput input) {
        return runtime_.block_on(local_recognition_worker(std::move(input)));
    }
    Json settings_ = Json{{"text", {{"replacePairs", Json::array()}}}};
};

TEST_F(LocalRun, WhisperTranscribesSpeechWithTheTermPrompt) {
    auto lease = activate(kWhisper);
    ASSERT_TRUE(lease.ok()) << lease.error();
    auto cancel = std::make_shared<std::atomic<std::uint8_t>>(0);
    LocalTranscriptionRequest request{speech(), {"Orvi"}, std::string("de"), (*lease)->model(), cancel};
    const std::size_t logged_before = logged_records().size();
    auto transcript = run_local_transcription(request);
    ASSERT_TRUE(transcript.ok()) << transcript.error();
    EXPECT_FALSE(transcript->text.empty()) << transcript->language.value_or("-");
    EXPECT_EQ(transcript->text, unicode::trim_white_space(transcript->text));
    // The diagnostics line names the threads the run computed on, not the session's ceiling.
    const auto records = logged_records();
    std::vector<std::string> runs;
    for (std::size_t i = logged_before; i < records.size(); ++i) {
        const std::string message = records[i].value("message", "");
        if (message.find(": transcribe") != std::string::npos) runs.push_back(message);
    }
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_THAT(runs[0], MatchesRegex(".*: transcribe on [1-9][0-9]* threads, decoder steps on [1-9][0-9]*"));
    // A language the model does not know is the engine's status, in the run's text.
    request.language = "xx";
    auto refused = run_local_transcription(request);
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error(), StartsWith("Lokale Transkription fehlgeschlagen: "));
    EXPECT_THAT(refused.error(), HasSubstr("(status "));
}

TEST_F(LocalRun, AnAbortedEngineRunKeepsItsPartialResult) {
    auto lease = activate(kWhisper);
    ASSERT_TRUE(lease.ok());
    auto session = create_session((*lease)->model()->engine);
    ASSERT_TRUE(session.ok());
    auto flag = std::make_shared<std::atomic<std::uint8_t>>(1);
    set_abort_flag(**session, flag);
    auto aborted = run(**session, speech(), RunOptions{});
    ASSERT_FALSE(aborted.ok());
    EXPECT_EQ(aborted.error().kind, EngineErrorKind::Aborted);
    EXPECT_THAT(aborted.error().text(), StartsWith("operation aborted: run: "));
    EXPECT_TRUE(aborted.error().partial.has_value());
    const float dummy = 0.0f;
    auto too_long = run(**session, std::span<const float>(&dummy, std::size_t{2147483648}), RunOptions{});
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error().text(), "invalid argument: length 2147483648 exceeds i32::MAX");
}

TEST_F(LocalRun, TheJobTranscribesCorrectsAndDescribesItsRun) {
    // The tiny model says one word of "a"s whose length varies with its sampling fallback; of
    // these pairs of the user's only the one for the whole word applies.
    Json pairs = Json::array({Json{{"from", "x"}, {"to", 3}}});
    for (int n = 1; n <= 64; ++n) pairs.push_back(Json{{"from", std::string(n, 'a')}, {"to", "Hallo"}});
    settings_["text"]["replacePairs"] = pairs;
    auto input = job_input();
    input.own_instructions = true;
    bool started = false;
    input.on_start = [&started] { started = true; };
    auto corrected = run_job(std::move(input));
    ASSERT_TRUE(corrected.ok()) << corrected.error();
    EXPECT_TRUE(started);
    EXPECT_EQ(corrected->model, "local:whisper-large-v3");
    EXPECT_EQ(corrected->kind, "transcription");
    EXPECT_EQ(corrected->text, "Hallo");
    EXPECT_EQ(corrected->details,
              R"({"capabilities":{"own_instructions":true,"preferred_spellings":true,"spelling_corrections":1},"dictationId":"d-1","mode":"whisper-large-v3","source":"local"})");
    EXPECT_EQ(state().active_jobs, 0u);
}

TEST_F(LocalRun, ParakeetTakesNoTermsAndAWrongArchiveIsTheDecodersError) {
    install(LocalModelId::ParakeetTdt06bV3, tiny_parakeet_bytes());
    auto outcome = run_job(job_input(LocalModelId::ParakeetTdt06bV3));
    if (outcome.ok()) {
        EXPECT_THAT(outcome->details, HasSubstr(R"("preferred_spellings":false)"));
    } else {
        EXPECT_EQ(outcome.error(), "no_speech");  // random weights may say nothing
    }
    auto input = job_input();
    input.audio.archive = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
    auto broken = run_job(std::move(input));
    ASSERT_FALSE(broken.ok());
    EXPECT_NE(broken.error(), "cancelled");
    EXPECT_EQ(state().active_jobs, 0u);
}

// Canary through the whole job: its package verified and loaded as the canary family, the
// speech decoded from the archive and recognised in the requested language, no term prompt.
TEST_F(LocalRun, CanaryRecognisesTheArchivedSpeechWithoutATermPrompt) {
    install(LocalModelId::Canary180mFlash, tiny_canary_bytes());
    for (const std::optional<std::string>& language : {std::optional<std::string>("de"), std::optional<std::string>()}) {
        auto input = job_input(LocalModelId::Canary180mFlash);
        input.language = language;
        auto outcome = run_job(std::move(input));
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        EXPECT_EQ(outcome->model, "local:canary-180m-flash");
        EXPECT_FALSE(outcome->text.empty());
        EXPECT_EQ(outcome->text, unicode::trim_white_space(outcome->text));
        EXPECT_THAT(outcome->details, HasSubstr(R"("preferred_spellings":false)"));
        EXPECT_THAT(outcome->details, HasSubstr(R"("mode":"canary-180m-flash")"));
    }
    EXPECT_EQ(state().active_jobs, 0u);
    EXPECT_EQ(state().loaded_id(), std::optional<LocalModelId>(LocalModelId::Canary180mFlash));
}

TEST_F(LocalRun, ACancelWhileTheModelWaitsEndsTheJobAtOnce) {
    auto held = activate(kWhisper);  // another job holds the model
    ASSERT_TRUE(held.ok());
    runtime::CancelSource cancel;
    auto input = job_input();
    input.cancellation = cancel.token();
    std::promise<Result<LocalRecognitionOutcome>> done;
    auto finished = done.get_future();
    auto task = [](LocalJobInput in, std::promise<Result<LocalRecognitionOutcome>> p) -> runtime::Task<void> {
        p.set_value(co_await local_recognition_worker(std::move(in)));
    };
    runtime_.spawn(task(std::move(input), std::move(done)));
    ASSERT_TRUE(orvi::testing::eventually([&] { return shared()->activation_lock().waiting() == 1; }));
    cancel.cancel();
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(finished.get().error(), "cancelled");
    held->reset();
    // The late lease is released as soon as it comes: the held lease's release and its own each
    // start an idle wait.
    EXPECT_TRUE(orvi::testing::eventually([&] { return clock_.sleeping() == 2; }));
    EXPECT_EQ(state().active_jobs, 0u);
}

}  // namespace
}  // namespace orvi::local_models::testing
