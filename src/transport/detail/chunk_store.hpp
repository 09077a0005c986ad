// Per-chunk checkpoints of a resumable cloud transcription, kept in `transcription_chunks` of
// the history database, so that an interrupted or retried operation never uploads an answered
// chunk again and never switches a chunk's upload format behind an earlier attempt's back.
//
// A chunk row moves one way:
//
//   absent --pin--> pinned (upload_wav 0|1, result NULL) --mark WAV--> pinned (1)
//                         \----------------store result----------------> finished (never changes)
//
// The first pin decides the format, the first stored outcome wins; repeated or concurrent
// attempts for one chunk therefore converge. Rows go with their job (foreign key cascade).
// Every operation holds the connection lock for its whole statement sequence.
//
// Also here: the error mapping of a failed audio decode and the WAV-fallback check handed to
// one chunk upload.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "database/database.hpp"
#include "transport/detail/transcribe_records.hpp"

namespace orvi::transport {

// The final outcome of one chunk: the service's response or its failure.
using ChunkOutcome = TranscribeResult<TranscribeResponse>;

// The stored form: {"Ok":{response}} (`raw_response_json` left out when absent) or
// {"Err":{"code":..,"message":..,"retryable":..}}, compact.
std::string chunk_result_json(const ChunkOutcome& outcome);
// Reads the stored form strictly: exactly one key, "Ok" or "Err", repeated members refused.
Result<ChunkOutcome> read_chunk_result_json(std::string_view text);

// The stored outcome, nothing while the chunk has none; a stored text that no longer reads is
// a failure, never "no outcome".
Result<std::optional<ChunkOutcome>> load_chunk_result(database::DatabaseState& db, std::string_view operation_id,
                                                      std::string_view chunk_id);

enum class UploadFormat { Ogg, Wav };

// Records the chunk with the wanted format unless it is already recorded; answers the format
// the chunk carries now (the first pin's choice, or WAV after a fallback).
Result<UploadFormat> pin_chunk_upload_format(database::DatabaseState& db, std::string_view operation_id,
                                             std::string_view chunk_id, UploadFormat wanted);

// Stores the outcome unless the chunk already has one (storing again is not an error).
Status store_chunk_result(database::DatabaseState& db, std::string_view operation_id, std::string_view chunk_id,
                          const ChunkOutcome& outcome);

inline constexpr std::string_view kCheckpointMovedMessage =
    "The transcription checkpoint no longer belongs to this upload.";

// Switches an open chunk to WAV; refuses when no open row of this operation and chunk exists.
Status mark_chunk_upload_wav(database::DatabaseState& db, std::string_view operation_id, std::string_view chunk_id);

// The check a chunk upload asks before resending Ogg as WAV: none allows, a text refuses.
std::function<std::optional<std::string>()> chunk_wav_fallback_check(std::shared_ptr<database::DatabaseState> db,
                                                                     std::string operation_id, std::string chunk_id);

// Decoded samples pass; a decoding failure becomes {"internal", its text, not retryable}.
TranscribeResult<std::vector<float>> audio_error_to_transcribe_error(Result<std::vector<float>> decoded);

}  // namespace orvi::transport
