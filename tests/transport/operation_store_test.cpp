// Operations of a cloud transcription: a new operation freezes its request, a resume after a
// restart (a killed process included) gets the same operation and its answered chunks back,
// and a stale, foreign, changed or damaged operation is refused without touching the row.
#include "transport/detail/operation_store.hpp"

#include <gmock/gmock.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "database/fixture.hpp"
#include "transport/detail/chunk_store.hpp"

namespace orvi::transport {
namespace {

using ::testing::HasSubstr;

// The dictation run's lock and superseded set, as the run keeps them.
class TestFlow final : public FlowRunGate {
public:
    std::set<std::string, std::less<>> superseded;
    bool poisoned = false;
    int held = 0;

    Result<bool> run_unless_superseded(std::string_view run_id, const std::function<void()>& work) override {
        std::lock_guard lock(mutex_);
        if (poisoned) return fail(std::string(kPoisonedLockText));
        if (superseded.contains(run_id)) return false;
        ++held;
        work();
        return true;
    }

private:
    std::mutex mutex_;
};

class FailingRandom final : public platform::RandomSource {
public:
    Status fill(std::span<std::uint8_t>) override { return fail("random source unavailable"); }
};

TranscribeRecordingRequest request_for(const std::string& dictation) {
    TranscribeRecordingRequest r;
    r.recording_id = dictation;
    r.run_id = "run-a";
    r.access_token = "token-a";
    r.slot = Slot::Transcription;
    r.language = "de";
    r.languages = std::vector<std::string>{"de", "en"};
    r.vocabulary = std::vector<std::string>{"Orvi"};
    r.style_note = "kurz";
    r.mock_delay_ms = 1200;
    return r;
}

ByokSnapshot snapshot() {
    ByokSnapshot s;
    s.provider_id = "mine";
    s.preset = "custom";
    s.provider_name = "Mein Server";
    s.endpoint = "https://asr.example.com/audio/transcriptions";
    s.model = "whisper-1";
    s.wire = provider_presets::ProviderWire::OpenAiAudio;
    s.fields.model_field = "model";
    s.limits.max_request_bytes = 25'000'000;
    return s;
}

class Operations : public test::OpenDatabase {
protected:
    platform::SeededRandom random{7};

    void SetUp() override {
        OpenDatabase::SetUp();
        auto d = test::record("d1", "");
        save(d);
        test::exec(db(), "UPDATE dictations SET work_revision=4 WHERE id='d1'");
    }
    TranscribeResult<PreparedOperation> start(TranscribeRecordingRequest r, const std::string& account = "sub:u1",
                                              const std::string& hash = "hash-1") {
        r.resume = false;
        return resume_or_start_operation(db(), r, account, hash, random);
    }
    TranscribeResult<PreparedOperation> resume(TranscribeRecordingRequest r, const std::string& account = "sub:u1",
                                               const std::string& hash = "hash-1") {
        r.resume = true;
        return resume_or_start_operation(db(), r, account, hash, random);
    }
    std::string stored_operation() { return test::text_of(db(), "SELECT operation_id FROM transcription_jobs WHERE dictation_id='d1'").value_or(""); }
};

TEST_F(Operations, ANewOperationFreezesItsRequestWithoutTokenOrRun) {
    auto first = start(request_for("d1"));
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(first->operation_id.size(), 32u);
    EXPECT_EQ(first->operation_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(first->request.operation_id, first->operation_id);
    EXPECT_EQ(first->request.access_token, std::optional<std::string>("token-a"));
    EXPECT_EQ(stored_operation(), first->operation_id);
    EXPECT_EQ(test::int_of(db(), "SELECT base_revision FROM transcription_jobs WHERE dictation_id='d1'"), 4);
    const std::string frozen = test::text_of(db(), "SELECT request_json FROM transcription_jobs").value_or("");
    EXPECT_EQ(frozen, write_frozen_request_json(request_for("d1")));
    EXPECT_THAT(frozen, ::testing::Not(HasSubstr("token-a")));
    EXPECT_THAT(frozen, ::testing::Not(HasSubstr("run-a")));

    // The next new operation replaces the row, and the old operation's chunks go with it.
    ASSERT_TRUE(store_chunk_result(db(), first->operation_id, "0", fail(TranscribeError::of("no_speech", "x", false))).ok());
    auto second = start(request_for("d1"));
    ASSERT_TRUE(second.ok());
    EXPECT_NE(second->operation_id, first->operation_id);
    EXPECT_EQ(test::int_of(db(), "SELECT count(*) FROM transcription_jobs"), 1);
    EXPECT_EQ(stored_operation(), second->operation_id);
    EXPECT_EQ(test::int_of(db(), "SELECT count(*) FROM transcription_chunks"), 0);

    EXPECT_EQ(hex_operation_id(std::vector<std::uint8_t>{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
}

TEST_F(Operations, AResumeAfterReopeningGetsTheOperationAndItsAnsweredChunks) {
    auto r = request_for("d1");
    r.byok_snapshot = snapshot();
    auto started = start(r);
    ASSERT_TRUE(started.ok()) << started.error().message;
    TranscribeResponse part;
    part.text = "erster Teil";
    part.slot = Slot::Transcription;
    ASSERT_TRUE(store_chunk_result(db(), started->operation_id, "0", part).ok());

    reopen();
    auto current = request_for("d1");
    current.run_id = "run-b";
    current.access_token = "token-b";
    current.artificial_error = true;
    current.run_has_local_model = true;
    current.style_note = "anders";  // not taken: the frozen request is sent as it was
    current.byok_snapshot = snapshot();
    current.byok_snapshot->provider_name = "Umbenannt";  // display name and limits may change
    current.byok_snapshot->limits.max_request_bytes = 1;
    auto resumed = resume(current);
    ASSERT_TRUE(resumed.ok()) << resumed.error().message;
    EXPECT_EQ(resumed->operation_id, started->operation_id);
    const TranscribeRecordingRequest& sent = resumed->request;
    EXPECT_EQ(sent.operation_id, started->operation_id);
    EXPECT_TRUE(sent.resume);
    EXPECT_EQ(sent.run_id, std::optional<std::string>("run-b"));
    EXPECT_EQ(sent.access_token, std::optional<std::string>("token-b"));
    EXPECT_TRUE(sent.artificial_error);
    EXPECT_TRUE(sent.run_has_local_model);
    EXPECT_EQ(sent.style_note, std::optional<std::string>("kurz"));
    EXPECT_EQ(sent.languages, (std::optional<std::vector<std::string>>{{"de", "en"}}));
    ASSERT_TRUE(sent.byok_snapshot.has_value());
    EXPECT_EQ(sent.byok_snapshot->provider_name, "Mein Server");

    auto chunk = load_chunk_result(db(), resumed->operation_id, "0");
    ASSERT_TRUE(chunk.ok() && chunk->has_value());
    EXPECT_EQ((**chunk)->text, "erster Teil");
    EXPECT_EQ(stored_operation(), started->operation_id);  // a resume writes nothing
}

TEST_F(Operations, AResumeOfAnOperationWhoseProcessWasKilled) {
    const std::filesystem::path path = folder.path();
    state.reset();
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The process that started the transcription: it freezes the operation, gets the first
        // part answered and dies before the second part.
        auto opened = database::open_dictation_database(path);
        if (!opened.ok()) ::_exit(3);
        platform::SeededRandom child_random(11);
        auto started = resume_or_start_operation(**opened, request_for("d1"), "sub:u1", "hash-1", child_random);
        if (!started.ok()) ::_exit(4);
        TranscribeResponse part;
        part.text = "vor dem Absturz";
        if (!store_chunk_result(**opened, started->operation_id, "0", part).ok()) ::_exit(5);
        if (!pin_chunk_upload_format(**opened, started->operation_id, "300000", UploadFormat::Wav).ok()) ::_exit(6);
        ::raise(SIGKILL);
        ::_exit(7);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

    reopen();
    auto resumed = resume(request_for("d1"));
    ASSERT_TRUE(resumed.ok()) << resumed.error().message;
    auto first = load_chunk_result(db(), resumed->operation_id, "0");
    ASSERT_TRUE(first.ok() && first->has_value());
    EXPECT_EQ((**first)->text, "vor dem Absturz");
    auto open_part = load_chunk_result(db(), resumed->operation_id, "300000");
    ASSERT_TRUE(open_part.ok());
    EXPECT_FALSE(open_part->has_value());
    auto format = pin_chunk_upload_format(db(), resumed->operation_id, "300000", UploadFormat::Ogg);
    ASSERT_TRUE(format.ok());
    EXPECT_EQ(*format, UploadFormat::Wav);
}

TEST_F(Operations, StaleForeignOrChangedOperationsAreRefusedAndKept) {
    auto plain = request_for("d1");
    ASSERT_TRUE(start(plain).ok());
    const std::string kept = stored_operation();

    auto with = [](auto change) {
        auto r = request_for("d1");
        r.byok_snapshot = snapshot();
        change(*r.byok_snapshot);
        return r;
    };
    struct Case {
        const char* name;
        TranscribeRecordingRequest request;
        std::string account;
        std::string hash;
        const char* message;
    };
    const Case cases[] = {
        {"another account", plain, "sub:u2", "hash-1", "Resume requires the original account and unchanged audio."},
        {"changed audio", plain, "sub:u1", "hash-2", "Resume requires the original account and unchanged audio."},
        {"own-key route now, cloud then", with([](ByokSnapshot&) {}), "sub:u1", "hash-1",
         "The saved transcription used another mode. Restore it or start a new transcription."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = resume(c.request, c.account, c.hash);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().code, "request_conflict");
        EXPECT_EQ(refused.error().message, c.message);
        EXPECT_FALSE(refused.error().retryable);
        EXPECT_EQ(stored_operation(), kept);
    }

    // No stored operation at all.
    save(test::record("d2", ""));
    auto none = resume(request_for("d2"));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().code, "request_conflict");
    EXPECT_EQ(none.error().message, "The original transcription checkpoint is unavailable. Choose a new transcription explicitly.");
}

TEST(FrozenSnapshots, Comparison) {
    using provider_presets::ProviderWire;
    struct Case {
        const char* name;
        std::optional<ByokSnapshot> frozen;
        std::optional<ByokSnapshot> current;
        const char* message;  // nullptr: passes
    };
    auto changed = [](auto change) {
        ByokSnapshot s = snapshot();
        change(s);
        return std::optional<ByokSnapshot>(s);
    };
    const Case cases[] = {
        {"both cloud", std::nullopt, std::nullopt, nullptr},
        {"same route", snapshot(), snapshot(), nullptr},
        {"other name, auth, policy and limits", snapshot(), changed([](ByokSnapshot& s) {
             s.provider_name = "x";
             s.auth_kind = provider_presets::ProviderAuthKind::Token;
             s.key_policy = provider_presets::ProviderKeyPolicy::Optional;
             s.limits.timeout_ms = 5;
             s.fields.model_field = "m";
         }),
         nullptr},
        {"cloud then, own key now", std::nullopt, snapshot(), "The saved transcription used another mode. Restore it or start a new transcription."},
        {"own key then, cloud now", snapshot(), std::nullopt, "The saved transcription used another mode. Restore it or start a new transcription."},
        {"another app version, all else equal", changed([](ByokSnapshot& s) { s.version = 2; }), changed([](ByokSnapshot& s) { s.version = 2; }),
         "The saved transcription was frozen by another app version. Start a new transcription."},
        {"frozen wire no longer sent", changed([](ByokSnapshot& s) { s.wire = ProviderWire::Deepgram; }), snapshot(),
         "This app version can no longer send the saved provider wire. Start a new transcription."},
        {"current wire differs", snapshot(), changed([](ByokSnapshot& s) { s.wire = ProviderWire::None; }),
         "The saved provider configuration differs. Restore it or start a new transcription."},
        {"other model", snapshot(), changed([](ByokSnapshot& s) { s.model = "whisper-2"; }),
         "The saved provider configuration differs. Restore it or start a new transcription."},
        {"other endpoint", snapshot(), changed([](ByokSnapshot& s) { s.endpoint += "/"; }),
         "The saved provider configuration differs. Restore it or start a new transcription."},
        {"other provider", snapshot(), changed([](ByokSnapshot& s) { s.provider_id = "theirs"; }),
         "The saved provider configuration differs. Restore it or start a new transcription."},
        {"other preset", snapshot(), changed([](ByokSnapshot& s) { s.preset = "openai"; }),
         "The saved provider configuration differs. Restore it or start a new transcription."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto compared = compare_frozen_byok_snapshot(c.frozen, c.current);
        if (c.message == nullptr) {
            EXPECT_TRUE(compared.ok()) << compared.error().message;
            continue;
        }
        ASSERT_FALSE(compared.ok());
        EXPECT_EQ(compared.error().code, "request_conflict");
        EXPECT_EQ(compared.error().message, c.message);
    }
}

TEST_F(Operations, ADamagedCheckpointIsRefusedAndLeftForInspection) {
    ASSERT_TRUE(start(request_for("d1")).ok());
    struct Case {
        const char* stored;
        const char* error;
    };
    for (const Case c : {Case{R"({"recordingId":"d1"})", "missing field `slot`"},
                         Case{R"({"recordingId":"d1","slot":"transcription","slot":"x"})", "duplicate field `slot`"},
                         Case{R"({"recordingId":"d1",)", "parse error"},
                         Case{R"({"recordingId":"d2","slot":"transcription","mockTranscription":false,"mockDelayMs":0})",
                              "The saved transcription checkpoint belongs to another dictation."}}) {
        SCOPED_TRACE(c.stored);
        {
            auto conn = database::lock_dictation_db(db());
            ASSERT_TRUE(conn.ok());
            auto stmt = (*conn)->prepare("UPDATE transcription_jobs SET request_json=?1");
            ASSERT_TRUE(stmt.ok());
            stmt->bind(1, c.stored);
            ASSERT_TRUE(stmt->run().ok());
        }
        auto refused = resume(request_for("d1"));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().code, "internal");
        EXPECT_THAT(refused.error().message, HasSubstr(c.error));
        EXPECT_EQ(test::text_of(db(), "SELECT request_json FROM transcription_jobs"), std::optional<std::string>(c.stored));
    }
}

TEST_F(Operations, AFailedNewOperationKeepsTheEarlierOne) {
    ASSERT_TRUE(start(request_for("d1")).ok());
    const std::string kept = stored_operation();

    FailingRandom broken;
    auto r = request_for("d1");
    auto no_random = resume_or_start_operation(db(), r, "sub:u1", "hash-1", broken);
    ASSERT_FALSE(no_random.ok());
    EXPECT_EQ(no_random.error().code, "internal");
    EXPECT_EQ(no_random.error().message, "random source unavailable");
    EXPECT_EQ(stored_operation(), kept);

    auto missing = start(request_for("gone"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, "internal");
    EXPECT_EQ(missing.error().message, "The dictation to transcribe no longer exists.");

    // A long id never reaches the database.
    test::exec(db(), "DROP TABLE transcription_chunks");
    test::exec(db(), "DROP TABLE transcription_jobs");
    auto invalid = start(request_for(std::string(201, 'a')));
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().code, "internal");
    EXPECT_EQ(invalid.error().message, "Invalid dictation id.");
    auto broken_table = start(request_for("d1"));
    ASSERT_FALSE(broken_table.ok());
    EXPECT_THAT(broken_table.error().message, HasSubstr("transcription_jobs"));
}

TEST_F(Operations, ARunSupersededBeforeThePreparationTouchesNothing) {
    TestFlow flow;
    flow.superseded.insert("run-a");
    auto cancelled = prepare_transcription_operation(flow, db(), request_for("d1"), "sub:u1", "hash-1", "run-a", random);
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error().code, "cancelled");
    EXPECT_EQ(cancelled.error().message, "Run superseded");
    EXPECT_EQ(test::int_of(db(), "SELECT count(*) FROM transcription_jobs"), 0);

    auto live = prepare_transcription_operation(flow, db(), request_for("d1"), "sub:u1", "hash-1", "run-b", random);
    ASSERT_TRUE(live.ok()) << live.error().message;
    EXPECT_EQ(flow.held, 1);
    EXPECT_EQ(stored_operation(), live->operation_id);

    // Without a run id the flow is not asked.
    auto unowned = prepare_transcription_operation(flow, db(), request_for("d1"), "sub:u1", "hash-1", std::nullopt, random);
    ASSERT_TRUE(unowned.ok());
    EXPECT_EQ(flow.held, 1);

    flow.poisoned = true;
    auto poisoned = prepare_transcription_operation(flow, db(), request_for("d1"), "sub:u1", "hash-1", "run-b", random);
    ASSERT_FALSE(poisoned.ok());
    EXPECT_EQ(poisoned.error().code, "internal");
    EXPECT_EQ(poisoned.error().message, "poisoned lock: another task failed inside");
    EXPECT_EQ(stored_operation(), unowned->operation_id);
}

}  // namespace
}  // namespace orvi::transport
