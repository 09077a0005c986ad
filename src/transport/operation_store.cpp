/*
 * Decides which operation id and which request a transcription runs with, and keeps both in
 * transcription_jobs, one row per dictation. A new start replaces the row with a fresh random id
 * and the frozen request; a resume reads the row back and goes on only if account, audio and
 * own-key provider still match. Both happen under the dictation database lock and inside one
 * transaction, and when a run id is given the whole step goes through the flow gate, so a
 * superseded run does not replace the row.
 */
#include "transport/detail/operation_store.hpp"

#include <array>

#include "base/json.hpp"
#include "sqlite/sqlite.hpp"
#include "dictionary/dictionary.hpp"

namespace orvi::transport {

namespace {

// Every failure of the preparation is a local one: the database, or a resume refused because
// the saved operation no longer matches.
TranscribeError internal(std::string message) { return TranscribeError::local("internal", std::move(message)); }
// For a resume that cannot continue the saved operation; the messages tell the user what to
// restore or to start anew. Like internal(), it sets local_cause and is not retryable.
TranscribeError conflict(std::string message) { return TranscribeError::local("request_conflict", std::move(message)); }

struct FrozenOperation {
    std::string operation_id;
    std::string account_key;
    std::string audio_hash;
    std::string request_json;
};

// An absent row is a success with an empty optional, so the caller can tell "nothing saved" from a
// database failure.
Result<std::optional<FrozenOperation>> read_frozen_operation(database::Connection& conn, std::string_view dictation_id) {
    ORVI_TRY(auto stmt, conn.prepare("SELECT operation_id,account_key,audio_hash,request_json FROM transcription_jobs "
                                     "WHERE dictation_id=?1"));
    stmt.bind(1, dictation_id);
    ORVI_TRY(bool row, stmt.step());
    if (!row) return std::optional<FrozenOperation>();
    FrozenOperation frozen;
    ORVI_TRY(frozen.operation_id, stmt.text(0));
    ORVI_TRY(frozen.account_key, stmt.text(1));
    ORVI_TRY(frozen.audio_hash, stmt.text(2));
    ORVI_TRY(frozen.request_json, stmt.text(3));
    return std::optional<FrozenOperation>(std::move(frozen));
}

// Builds the request from the saved JSON, not from the current one, so that language, vocabulary,
// style note and the like stay as they were when the operation id was issued. The checks run from
// cheap to detailed: row present, account and audio equal, JSON readable, same dictation, same
// own-key provider.
TranscribeResult<PreparedOperation> resume_frozen(const std::optional<FrozenOperation>& frozen,
                                                  const TranscribeRecordingRequest& current, std::string_view account_key,
                                                  std::string_view audio_hash) {
    if (!frozen) {
        return fail(conflict("The original transcription checkpoint is unavailable. Choose a new transcription explicitly."));
    }
    if (frozen->account_key != account_key || frozen->audio_hash != audio_hash) {
        return fail(conflict("Resume requires the original account and unchanged audio."));
    }
    auto parsed = json::parse_strict(frozen->request_json);
    // A parse error is carried over as the read error, so the single check below covers both
    // malformed JSON and a wrong record.
    Result<TranscribeRecordingRequest> read =
        parsed.ok() ? read_json<TranscribeRecordingRequest>(*parsed) : Result<TranscribeRecordingRequest>(fail(parsed.error()));
    if (!read.ok()) return fail(internal(std::move(read).error()));
    TranscribeRecordingRequest request = std::move(read).value();
    // Everything after the preparation keys its rows by the request's dictation id.
    if (request.recording_id != current.recording_id) {
        return fail(internal("The saved transcription checkpoint belongs to another dictation."));
    }
    if (auto same = compare_frozen_byok_snapshot(request.byok_snapshot, current.byok_snapshot); !same.ok()) {
        return fail(std::move(same).error());
    }
    // These values belong to the present attempt and replace whatever the parsed request holds.
    // The token, run id and resume flag are never part of the frozen JSON, so without these lines
    // the resumed request would lack them.
    request.run_id = current.run_id;
    request.access_token = current.access_token;
    request.artificial_error = current.artificial_error;
    request.run_has_local_model = current.run_has_local_model;
    request.resume = true;
    request.operation_id = frozen->operation_id;
    return PreparedOperation{frozen->operation_id, std::move(request)};
}

// Replaces any saved operation of this dictation. Every early return before the commit leaves the
// transaction to roll back, so the previous row survives a failed start.
Result<PreparedOperation> start_new(database::Connection& conn, database::Transaction& tx,
                                    const TranscribeRecordingRequest& current, std::string_view account_key,
                                    std::string_view audio_hash, platform::RandomSource& random) {
    std::array<std::uint8_t, 16> bytes{};
    ORVI_CHECK(random.fill(bytes));
    const std::string operation_id = hex_operation_id(bytes);
    const std::string frozen = write_frozen_request_json(current);
    // Fails when the dictation row is gone, before anything is deleted. The revision is read in
    // the same transaction as the insert, so the stored base_revision is the one current at the
    // start.
    ORVI_TRY(const std::int64_t base_revision, read_dictation_work_revision(conn, current.recording_id));
    {
        // Deleting first leaves just one row per dictation, which read_frozen_operation relies on,
        // as it looks at the first row only.
        ORVI_TRY(auto stmt, conn.prepare("DELETE FROM transcription_jobs WHERE dictation_id=?1"));
        stmt.bind(1, current.recording_id);
        ORVI_CHECK(stmt.run());
    }
    {
        ORVI_TRY(auto stmt, conn.prepare("INSERT INTO transcription_jobs(dictation_id,operation_id,account_key,audio_hash,"
                                         "request_json,base_revision) VALUES(?1,?2,?3,?4,?5,?6)"));
        stmt.bind(1, current.recording_id).bind(2, operation_id).bind(3, account_key).bind(4, audio_hash).bind(5, frozen);
        stmt.bind(6, base_revision);
        ORVI_CHECK(stmt.run());
    }
    ORVI_CHECK(tx.commit());
    PreparedOperation prepared{operation_id, current};
    // The id is set on the returned copy only; in the database it has its own column, and a resume
    // fills it in from there.
    prepared.request.operation_id = operation_id;
    return prepared;
}

}  // namespace

// Two lower-case digits per byte, high half first and leading zeros kept: 0x0F gives "0f", so 16
// bytes always give 32 characters.
std::string hex_operation_id(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

// Two absent snapshots match, one absent is a change of mode. With both present, the frozen
// version and wire are checked first, so a snapshot that cannot be sent gets its own message
// instead of "configuration differs".
TranscribeResult<void> compare_frozen_byok_snapshot(const std::optional<ByokSnapshot>& frozen,
                                                    const std::optional<ByokSnapshot>& current) {
    if (!frozen && !current) return {};
    if (!frozen || !current) return fail(conflict("The saved transcription used another mode. Restore it or start a new transcription."));
    if (frozen->version != 1) {
        return fail(conflict("The saved transcription was frozen by another app version. Start a new transcription."));
    }
    using provider_presets::ProviderWire;
    if (frozen->wire != ProviderWire::OpenAiAudio) {
        return fail(conflict("This app version can no longer send the saved provider wire. Start a new transcription."));
    }
    // Only what determines where the audio goes and which model handles it is compared. A changed
    // provider name, field rules or limits do not block a resume; the request keeps the frozen
    // values.
    const bool same = frozen->provider_id == current->provider_id && frozen->preset == current->preset &&
                      frozen->model == current->model && frozen->endpoint == current->endpoint &&
                      current->wire == ProviderWire::OpenAiAudio;
    if (!same) return fail(conflict("The saved provider configuration differs. Restore it or start a new transcription."));
    return {};
}

Result<std::int64_t> read_dictation_work_revision(database::Connection& conn, std::string_view dictation_id) {
    ORVI_TRY(auto stmt, conn.prepare("SELECT work_revision FROM dictations WHERE id=?1"));
    stmt.bind(1, dictation_id);
    ORVI_TRY(bool row, stmt.step());
    if (!row) return fail(std::string("The dictation to transcribe no longer exists."));
    return stmt.int64(0);
}

TranscribeResult<PreparedOperation> resume_or_start_operation(database::DatabaseState& db,
                                                              const TranscribeRecordingRequest& request,
                                                              std::string_view account_key, std::string_view audio_hash,
                                                              platform::RandomSource& random) {
    // Checked before the lock is taken, so a malformed id never reaches the database.
    if (!dictionary::validate_dictation_id(request.recording_id).ok()) {
        return fail(internal(dictionary::kInvalidDictationIdText));
    }
    auto conn = database::lock_dictation_db(db);
    if (!conn.ok()) return fail(internal(std::move(conn).error()));
    // Declared after conn, so it is destroyed first: a rollback still runs while the connection is
    // locked.
    auto tx = database::Transaction::begin(**conn);
    if (!tx.ok()) return fail(internal(std::move(tx).error()));
    auto frozen = read_frozen_operation(**conn, request.recording_id);
    if (!frozen.ok()) return fail(internal(std::move(frozen).error()));
    // A resume only reads: the transaction is rolled back when it goes out of scope.
    if (request.resume) return resume_frozen(*frozen, request, account_key, audio_hash);
    auto started = start_new(**conn, *tx, request, account_key, audio_hash, random);
    if (!started.ok()) return fail(internal(std::move(started).error()));
    return std::move(started).value();
}

// Without a run id there is no run to supersede, and the gate is skipped.
TranscribeResult<PreparedOperation> prepare_transcription_operation(FlowRunGate& flow, database::DatabaseState& db,
                                                                    const TranscribeRecordingRequest& request,
                                                                    std::string_view account_key, std::string_view audio_hash,
                                                                    const std::optional<std::string>& run_id,
                                                                    platform::RandomSource& random) {
    if (!run_id) return resume_or_start_operation(db, request, account_key, audio_hash, random);
    // The callback hands its result out through this variable; it stays empty if the gate does not
    // run the callback.
    std::optional<TranscribeResult<PreparedOperation>> outcome;
    auto ran = flow.run_unless_superseded(*run_id, [&] {
        outcome.emplace(resume_or_start_operation(db, request, account_key, audio_hash, random));
    });
    if (!ran.ok()) return fail(internal(std::move(ran).error()));
    // A superseded run is reported as cancelled and, unlike the failures above, without
    // local_cause.
    if (!*ran || !outcome) return fail(TranscribeError::of("cancelled", std::string(kRunSupersededMessage), false));
    return std::move(*outcome);
}

}  // namespace orvi::transport
