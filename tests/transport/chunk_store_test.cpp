// Chunk checkpoints in the history database: outcomes survive a reopen, the first pin and the
// first outcome win, the WAV switch only applies to an open chunk of this operation, damaged
// rows are refused; the split search and the decode error mapping.
#include "transport/detail/chunk_store.hpp"

#include <gmock/gmock.h>

#include <cmath>

#include "audio/detail/audio_split.hpp"
#include "audio/detail/pipeline/encode.hpp"
#include "database/fixture.hpp"

namespace orvi::transport {
namespace {

using ::testing::HasSubstr;

// Checks how transcription chunk outcomes are kept in SQLite and how long audio is split. The
// fixture gives each store test a dictation with one job, "op-1", and its helpers send every load,
// store and pin to that job, so a test names just the chunk. Results are checked twice: through
// the loading function and by reading the row with plain SQL, which also fixes the stored JSON
// text. A chunk row may be pinned first and finished later, and the tests follow that order. The
// split tests at the end use no database and feed synthetic samples to the audio functions.
TranscribeResponse response(std::string text, std::optional<std::string> raw = std::nullopt) {
    TranscribeResponse r;
    r.text = std::move(text);
    r.recipe_id = "direct";
    r.slot = Slot::Transcription;
    r.credits_used = 0.25;
    r.total_ms = 812;
    r.stages.push_back(TranscribeStage{"Transcribing", "asr", "m1", "server", 700, std::nullopt, std::string("hallo")});
    r.raw_response_json = std::move(raw);
    return r;
}

// A stored dictation with its transcription job "op-1".
class ChunkStore : public test::OpenDatabase {
protected:
    // The job row names the dictation, so the dictation is saved before the job is added.
    void SetUp() override {
        OpenDatabase::SetUp();
        save(test::record("d1", ""));
        add_job("d1", "op-1");
    }
    void add_job(const std::string& dictation, const std::string& operation) {
        test::exec(db(), "INSERT INTO transcription_jobs(dictation_id,operation_id,account_key,audio_hash,request_json) "
                         "VALUES('" + dictation + "','" + operation + "','sub:u','h','{}')");
    }
    // A load has three endings: a failure, no outcome yet, or an outcome that is itself a success
    // or an error. The helper records a failure and then returns nullopt, so a test that expects
    // no outcome still fails when the row could not be read.
    std::optional<ChunkOutcome> load(const std::string& chunk) {
        auto loaded = load_chunk_result(db(), "op-1", chunk);
        EXPECT_TRUE(loaded.ok()) << loaded.error();
        return loaded.ok() ? *loaded : std::nullopt;
    }
    // ASSERT leaves only this helper, not the calling test, so the test runs on after a failed
    // store with the failure recorded.
    void store(const std::string& chunk, const ChunkOutcome& outcome) {
        auto stored = store_chunk_result(db(), "op-1", chunk, outcome);
        ASSERT_TRUE(stored.ok()) << stored.error();
    }
    // Returns the format that is in force for the chunk, which may differ from the wanted one when
    // an earlier pin exists.
    UploadFormat pin(const std::string& chunk, UploadFormat wanted) {
        auto pinned = pin_chunk_upload_format(db(), "op-1", chunk, wanted);
        EXPECT_TRUE(pinned.ok()) << pinned.error();
        return pinned.ok() ? *pinned : UploadFormat::Ogg;
    }
};

TEST_F(ChunkStore, OutcomesRoundTripThroughAReopenedDatabase) {
    EXPECT_FALSE(load("0").has_value());
    store("0", response("erster Teil", std::string(R"({"x":1})")));
    store("300000", response("zweiter Teil"));
    store("600000", fail(TranscribeError::of("no_speech", "Keine Sprache erkannt.", false)));
    // The comparison is on the exact text, so member order counts. An absent stage error is
    // written as null, while an absent raw response leaves no member at all.
    EXPECT_EQ(*test::text_of(db(), "SELECT result_json FROM transcription_chunks WHERE chunk_id='300000'"),
              R"({"Ok":{"text":"zweiter Teil","recipe_id":"direct","slot":"transcription","credits_used":0.25,"total_ms":812,)"
              R"("stages":[{"name":"Transcribing","kind":"asr","model":"m1","provider":"server","ms":700,"error":null,"text":"hallo"}]}})");
    EXPECT_EQ(*test::text_of(db(), "SELECT result_json FROM transcription_chunks WHERE chunk_id='600000'"),
              R"({"Err":{"code":"no_speech","message":"Keine Sprache erkannt.","retryable":false}})");

    reopen();
    auto first = load("0");
    // Two levels are checked: the optional says whether an outcome is stored, and ok() says
    // whether that outcome is a response. Both must hold before (*first)->text may be read.
    ASSERT_TRUE(first && first->ok());
    EXPECT_EQ((*first)->text, "erster Teil");
    EXPECT_EQ((*first)->raw_response_json, std::optional<std::string>(R"({"x":1})"));
    ASSERT_EQ((*first)->stages.size(), 1u);
    EXPECT_EQ((*first)->stages[0].text, std::optional<std::string>("hallo"));
    auto second = load("300000");
    ASSERT_TRUE(second && second->ok());
    // The member missing from the JSON comes back as nullopt, not as an empty string.
    EXPECT_FALSE((*second)->raw_response_json.has_value());
    auto third = load("600000");
    ASSERT_TRUE(third && !third->ok());
    EXPECT_EQ(third->error().code, "no_speech");
    EXPECT_EQ(third->error().message, "Keine Sprache erkannt.");
    EXPECT_FALSE(third->error().retryable);
}

TEST_F(ChunkStore, TheFirstOutcomeWins) {
    store("0", fail(TranscribeError::of("audio_too_long", "too long", false)));
    // The second store reports success although it changes nothing; the helper would record a
    // failure otherwise.
    store("0", response("später"));
    auto kept = load("0");
    ASSERT_TRUE(kept.has_value());
    ASSERT_FALSE(kept->ok());
    EXPECT_EQ(kept->error().code, "audio_too_long");
}

TEST_F(ChunkStore, TheFirstPinDecidesTheFormatAndOnlyAnOpenChunkSwitchesToWav) {
    EXPECT_EQ(pin("0", UploadFormat::Wav), UploadFormat::Wav);
    // The chunk is already pinned to WAV, so asking for Ogg returns WAV.
    EXPECT_EQ(pin("0", UploadFormat::Ogg), UploadFormat::Wav);
    EXPECT_EQ(pin("1", UploadFormat::Ogg), UploadFormat::Ogg);

    auto check = chunk_wav_fallback_check(state, "op-1", "1");
    // nullopt means the switch is allowed. The call also rewrites the pin: the next request for
    // Ogg gets WAV back.
    EXPECT_EQ(check(), std::nullopt);
    EXPECT_EQ(pin("1", UploadFormat::Ogg), UploadFormat::Wav);

    // A pinned chunk keeps its format when its outcome is stored.
    store("1", response("fertig"));
    EXPECT_EQ(test::int_of(db(), "SELECT upload_wav FROM transcription_chunks WHERE chunk_id='1'"), 1);

    // This chunk is pinned to Ogg and then finished, which closes it for the switch.
    pin("2", UploadFormat::Ogg);
    store("2", response("fertig"));
    struct Case {
        const char* operation;
        const char* chunk;
    };
    // Three reasons for a refusal: the chunk has its outcome, the chunk has no row, and the chunk
    // "0" exists but under op-1, not op-other.
    for (const Case c : {Case{"op-1", "2"}, Case{"op-1", "never-pinned"}, Case{"op-other", "0"}}) {
        SCOPED_TRACE(std::string(c.operation) + "/" + c.chunk);
        auto refused = chunk_wav_fallback_check(state, c.operation, c.chunk)();
        EXPECT_EQ(refused, std::optional<std::string>(std::string(kCheckpointMovedMessage)));
    }
    // The refused switch left the pin at Ogg, stored as 0.
    EXPECT_EQ(test::int_of(db(), "SELECT upload_wav FROM transcription_chunks WHERE chunk_id='2'"), 0);
}

TEST_F(ChunkStore, DamagedRowsAreFailuresNotMissingOutcomes) {
    pin("open", UploadFormat::Ogg);
    EXPECT_FALSE(load("open").has_value());  // pinned, no outcome yet

    // `stored` goes into the row as it stands; `error` need only occur somewhere in the reported
    // message.
    struct Case {
        const char* name;
        const char* stored;
        const char* error;
    };
    const Case cases[] = {
        {"unknown variant", R"({"Maybe":{}})", "unknown variant `Maybe`"},
        {"two variants", R"({"Ok":{},"Err":{}})", "one-key object"},
        {"not an object", R"("Ok")", "one-key object"},
        {"cut off", R"({"Ok":{"text":"a")", "parse error"},
        {"response without stages", R"({"Ok":{"text":"t","recipe_id":"r","slot":"s","credits_used":1,"total_ms":2}})",
         "missing field `stages`"},
        {"error without retryable", R"({"Err":{"code":"c","message":"m"}})", "missing field `retryable`"},
        {"repeated member", R"({"Err":{"code":"c","code":"d","message":"m","retryable":true}})", "duplicate field `code`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share the chunk id, so the row of the previous case has to go before the next
        // one is inserted.
        test::exec(db(), "DELETE FROM transcription_chunks WHERE chunk_id='bad'");
        {
            // The inner scope ends the statement and gives the connection back before the loading
            // function asks for the database.
            auto conn = database::lock_dictation_db(db());
            ASSERT_TRUE(conn.ok());
            // The row is written directly because the damaged text must bypass the store
            // function's own serialisation. Binding keeps the quotes in the JSON out of the SQL
            // text.
            auto stmt = (*conn)->prepare("INSERT INTO transcription_chunks(operation_id,chunk_id,result_json) VALUES('op-1','bad',?1)");
            ASSERT_TRUE(stmt.ok());
            stmt->bind(1, c.stored);
            ASSERT_TRUE(stmt->run().ok());
        }

        auto loaded = load_chunk_result(db(), "op-1", "bad");
        ASSERT_FALSE(loaded.ok());
        EXPECT_THAT(loaded.error(), HasSubstr("The stored result of transcription chunk bad is damaged: "));
        EXPECT_THAT(loaded.error(), HasSubstr(c.error));
        // A damaged row is finished: a new outcome does not paper over it.
        ASSERT_TRUE(store_chunk_result(db(), "op-1", "bad", response("neu")).ok());
        EXPECT_FALSE(load_chunk_result(db(), "op-1", "bad").ok());
    }
    // Rows of a chunk of an unknown operation cannot exist; chunks go with their job.
    EXPECT_FALSE(store_chunk_result(db(), "op-missing", "0", response("x")).ok());
    // The rows "open" and "bad" still exist here, so the count of zero shows that deleting the job
    // removed them.
    test::exec(db(), "DELETE FROM transcription_jobs WHERE operation_id='op-1'");
    EXPECT_EQ(test::int_of(db(), "SELECT count(*) FROM transcription_chunks"), 0);
}

TEST(AudioSplit, QuietestWindowNearTheMiddle) {
    // 320,000 samples is the shortest input that gets a split point. There the answer is the exact
    // middle, 160,000, and not 2 s before it.
    EXPECT_EQ(audio::find_split_point(std::vector<float>(319'999, 0.5f)), std::nullopt);
    EXPECT_EQ(audio::find_split_point(std::vector<float>(320'000, 0.5f)), std::optional<std::uint64_t>(160'000));

    // Even loudness everywhere: the first candidate (mid - 2 s) wins.
    EXPECT_EQ(audio::find_split_point(std::vector<float>(400'000, 0.5f)), std::optional<std::uint64_t>(168'000));

    // A silent 200 ms window centred on a candidate is found; an equally silent later one loses.
    std::vector<float> samples(400'000, 0.5f);
    // At 16 kHz, 200 ms is 3,200 samples, so the silence covers 1,600 on each side of 210,400.
    for (std::size_t i = 210'400 - 1600; i < 210'400 + 1600; ++i) samples[i] = 0.0f;
    EXPECT_EQ(audio::find_split_point(samples), std::optional<std::uint64_t>(210'400));
    for (std::size_t i = 220'000 - 1600; i < 220'000 + 1600; ++i) samples[i] = 0.0f;
    EXPECT_EQ(audio::find_split_point(samples), std::optional<std::uint64_t>(210'400));
    // The last candidate (mid + 2 s) is evaluated too.
    std::vector<float> tail(400'000, 0.5f);
    // The window is only quieter, not silent: 0.1 against 0.5 is enough to win. It is centred on
    // 200,000 + 32,000.
    for (std::size_t i = 232'000 - 1600; i < 232'000 + 1600; ++i) tail[i] = 0.1f;
    EXPECT_EQ(audio::find_split_point(tail), std::optional<std::uint64_t>(232'000));
}

TEST(AudioSplit, HalvesReencodeAndDecodeFailuresBecomeInternalErrors) {
    std::vector<float> half(48'000);
    for (std::size_t i = 0; i < half.size(); ++i) half[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
    auto encoded = audio::encode_opus_archive(half);
    ASSERT_TRUE(encoded.ok()) << encoded.error();
    auto decoded = audio_error_to_transcribe_error(audio::decode_opus_archive(*encoded->bytes));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    // Opus is lossy, so the sample values are not compared, but the count must come back exactly.
    EXPECT_EQ(decoded->size(), half.size());

    // The bytes start with the Ogg capture pattern but stop after 7, short of a page header's 27.
    const std::vector<std::uint8_t> garbage = {'O', 'g', 'g', 'S', 0, 1, 2};
    auto refused = audio_error_to_transcribe_error(audio::decode_opus_archive(garbage));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, "internal");
    EXPECT_FALSE(refused.error().retryable);
    EXPECT_FALSE(refused.error().message.empty());
}

}  // namespace
}  // namespace orvi::transport
