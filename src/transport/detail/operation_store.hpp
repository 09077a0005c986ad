// The operation of a cloud transcription: every transcription of a dictation uploads under one
// operation id, and its request is frozen in `transcription_jobs` (one row a dictation) with
// the account, the audio hash and the dictation's work revision, so that a transcription cut
// off by a crash or a restart can be resumed with exactly what it sent before.
//
//   no row --new--> row(op A) --new--> row(op B)      (the old row and its chunks go)
//                      |
//                      +--resume (same account, same audio, same own-key route)--> op A again
//
// Invariants: a failed new operation leaves the earlier row as it was (one transaction); a
// resume never writes; the frozen request holds no access token and no run id. Lock order:
// the dictation flow's lock (when a run id is given), then the history database's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "database/database.hpp"
#include "platform/platform.hpp"
#include "transport/detail/transcribe_records.hpp"
#include "transport/detail/transcribe_request.hpp"

namespace orvi::transport {

// Bytes as lower-case hexadecimal, two digits a byte.
std::string hex_operation_id(std::span<const std::uint8_t> bytes);

// Whether a frozen own-key route may be resumed with the current one; "request_conflict"
// otherwise. Display name, auth, key policy, fields and limits are not compared.
TranscribeResult<void> compare_frozen_byok_snapshot(const std::optional<ByokSnapshot>& frozen,
                                                    const std::optional<ByokSnapshot>& current);

// "SELECT work_revision FROM dictations WHERE id=?1"; a missing row is an error.
Result<std::int64_t> read_dictation_work_revision(database::Connection& conn, std::string_view dictation_id);

struct PreparedOperation {
    std::string operation_id;
    TranscribeRecordingRequest request;  // carries `operation_id`
};

// The database part: a new operation, or the resume of the stored one.
TranscribeResult<PreparedOperation> resume_or_start_operation(database::DatabaseState& db,
                                                              const TranscribeRecordingRequest& request,
                                                              std::string_view account_key, std::string_view audio_hash,
                                                              platform::RandomSource& random = platform::system_random());

// The dictation run's side of the preparation: its state lock and its set of superseded runs.
// The dictation run provides it; the preparation only asks through it.
class FlowRunGate {
public:
    virtual ~FlowRunGate() = default;
    // Takes the flow lock (its poison text on failure); unless `run_id` was superseded, runs
    // `work` before releasing it. Answers whether `work` ran.
    virtual Result<bool> run_unless_superseded(std::string_view run_id, const std::function<void()>& work) = 0;
};

inline constexpr std::string_view kRunSupersededMessage = "Run superseded";

// The blocking task body: with a run id, a superseded run ends as "cancelled" without touching
// the database, and the database work happens under the same hold of the flow lock.
TranscribeResult<PreparedOperation> prepare_transcription_operation(
    FlowRunGate& flow, database::DatabaseState& db, const TranscribeRecordingRequest& request,
    std::string_view account_key, std::string_view audio_hash, const std::optional<std::string>& run_id,
    platform::RandomSource& random = platform::system_random());

}  // namespace orvi::transport
