/*
 * Keeps one SQLite row per transcription chunk, keyed by operation id and chunk id, with the
 * upload format chosen for it and its outcome as JSON text. A row comes into being when a format
 * is pinned or a result is stored, whichever happens first. Once a result is stored, the functions
 * here change neither the result nor the format. Each database operation takes the dictation
 * database lock for its own duration.
 */
#include "transport/detail/chunk_store.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "sqlite/sqlite.hpp"

namespace orvi::transport {

using database::DatabaseState;
using database::lock_dictation_db;

// Writes an object with exactly one key, Ok or Err, which is the shape read_chunk_result_json
// accepts.
std::string chunk_result_json(const ChunkOutcome& outcome) {
    OrderedJson out = OrderedJson::object();
    if (outcome.ok()) {
        OrderedJson response = to_json(outcome.value());
        if (!outcome->raw_response_json) response.erase("raw_response_json");
        out["Ok"] = std::move(response);
    } else {
        out["Err"] = to_json(outcome.error());
    }
    return json::compact(out);
}

// The two layers of result mean different things: the outer one fails when the text cannot be
// read, while a stored Err comes back as a successful read of a failed outcome.
Result<ChunkOutcome> read_chunk_result_json(std::string_view text) {
    ORVI_TRY(Json value, json::parse_strict(text));
    // Refuses an empty object as well as one with both keys, and makes the use of begin() below
    // valid.
    if (!value.is_object() || value.size() != 1) {
        return fail("invalid type: " + json::describe_unexpected(value) + ", expected a one-key object `Ok` or `Err`");
    }
    const auto only = value.begin();
    const std::string& variant = only.key();
    const Json& body = only.value();
    if (variant == "Ok") {
        ORVI_TRY(TranscribeResponse response, read_transcribe_response(body));
        return ChunkOutcome(std::move(response));
    }
    if (variant == "Err") {
        ORVI_TRY(TranscribeError error, read_transcribe_error(body));
        return ChunkOutcome(fail(std::move(error)));
    }
    return fail(fmt::format("unknown variant `{}`, expected `Ok` or `Err`", variant));
}

// An empty optional means that no result is known yet, either because there is no row or because a
// pinned row still has a NULL result. Damaged text is an error, so it cannot pass for a missing
// result.
Result<std::optional<ChunkOutcome>> load_chunk_result(DatabaseState& db, std::string_view operation_id,
                                                      std::string_view chunk_id) {
    ORVI_TRY(auto conn, lock_dictation_db(db));
    ORVI_TRY(auto stmt, conn->prepare("SELECT result_json FROM transcription_chunks WHERE operation_id=?1 AND chunk_id=?2"));
    stmt.bind(1, operation_id).bind(2, chunk_id);
    ORVI_TRY(bool row, stmt.step());
    if (!row) return std::optional<ChunkOutcome>();
    ORVI_TRY(auto stored, stmt.optional_text(0));
    if (!stored) return std::optional<ChunkOutcome>();
    auto outcome = read_chunk_result_json(*stored);
    if (!outcome.ok()) {
        return fail(fmt::format("The stored result of transcription chunk {} is damaged: {}", chunk_id, outcome.error()));
    }
    return std::optional<ChunkOutcome>(std::move(outcome).value());
}

// The first pin wins. If a chunk was pinned as Wav and a later call wants Ogg, the insert does
// nothing and the select returns Wav, so callers must use the returned format and not the one they
// asked for.
Result<UploadFormat> pin_chunk_upload_format(DatabaseState& db, std::string_view operation_id, std::string_view chunk_id,
                                             UploadFormat wanted) {
    ORVI_TRY(auto conn, lock_dictation_db(db));
    ORVI_TRY(auto tx, database::Transaction::begin(*conn));
    {
        ORVI_TRY(auto insert, conn->prepare("INSERT INTO transcription_chunks(operation_id,chunk_id,upload_wav) "
                                            "VALUES(?1,?2,?3) ON CONFLICT(operation_id,chunk_id) DO NOTHING"));
        insert.bind(1, operation_id).bind(2, chunk_id).bind(3, wanted == UploadFormat::Wav);
        ORVI_CHECK(insert.run());
    }
    std::int64_t upload_wav = 0;
    {
        ORVI_TRY(auto select, conn->prepare("SELECT upload_wav FROM transcription_chunks WHERE operation_id=?1 AND chunk_id=?2"));
        select.bind(1, operation_id).bind(2, chunk_id);
        ORVI_TRY(bool row, select.step());
        if (!row) return fail(fmt::format("The transcription chunk {} was not recorded.", chunk_id));
        ORVI_TRY(upload_wav, select.int64(0));
    }
    ORVI_CHECK(tx.commit());
    return upload_wav != 0 ? UploadFormat::Wav : UploadFormat::Ogg;
}

// The first stored result wins. When the row already has one, the WHERE clause makes the update a
// no-op and the call still succeeds, so success does not prove that this outcome was the one kept.
Status store_chunk_result(DatabaseState& db, std::string_view operation_id, std::string_view chunk_id,
                          const ChunkOutcome& outcome) {
    const std::string stored = chunk_result_json(outcome);
    ORVI_TRY(auto conn, lock_dictation_db(db));
    ORVI_TRY(auto stmt, conn->prepare("INSERT INTO transcription_chunks(operation_id,chunk_id,result_json) VALUES(?1,?2,?3) "
                                      "ON CONFLICT(operation_id,chunk_id) DO UPDATE SET result_json=excluded.result_json "
                                      "WHERE transcription_chunks.result_json IS NULL"));
    stmt.bind(1, operation_id).bind(2, chunk_id).bind(3, stored);
    return stmt.run();
}

Status mark_chunk_upload_wav(DatabaseState& db, std::string_view operation_id, std::string_view chunk_id) {
    ORVI_TRY(auto conn, lock_dictation_db(db));
    ORVI_TRY(auto stmt, conn->prepare("UPDATE transcription_chunks SET upload_wav=1 WHERE operation_id=?1 AND chunk_id=?2 "
                                      "AND result_json IS NULL"));
    stmt.bind(1, operation_id).bind(2, chunk_id);
    ORVI_CHECK(stmt.run());
    // The count is read under the same lock as the update. It is 0 when the row is missing or
    // already has a result; marking a chunk that is already set to WAV still counts as one change,
    // so a repeated call succeeds.
    if (conn->changes() != 1) return fail(std::string(kCheckpointMovedMessage));
    return {};
}

// The returned function owns all it needs and may be called after the caller has returned. An
// empty optional lets the switch to WAV go ahead; a string is the reason to refuse it.
std::function<std::optional<std::string>()> chunk_wav_fallback_check(std::shared_ptr<DatabaseState> db,
                                                                      std::string operation_id, std::string chunk_id) {
    return [db = std::move(db), operation_id = std::move(operation_id), chunk_id = std::move(chunk_id)]() -> std::optional<std::string> {
        auto marked = mark_chunk_upload_wav(*db, operation_id, chunk_id);
        if (!marked.ok()) return std::move(marked).error();
        return std::nullopt;
    };
}

TranscribeResult<std::vector<float>> audio_error_to_transcribe_error(Result<std::vector<float>> decoded) {
    if (!decoded.ok()) return fail(TranscribeError::of("internal", std::move(decoded).error(), false));
    return std::move(decoded).value();
}

}  // namespace orvi::transport
