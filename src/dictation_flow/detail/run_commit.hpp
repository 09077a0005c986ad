// The commit of a recognition result: the one place where a transcription becomes history. The
// result is stored as a new run of the dictation; a *primary* result also becomes the
// dictation's text (and raises its `work_revision`), a *secondary* one is kept beside it and may
// become the preferred run.
//
// Revision rule: a guarded commit (a cloud job with an operation id, or a local run) is
// secondary when the dictation already had text or its `work_revision` moved since the work
// began (the job's `base_revision`, or the revision read before the transaction for local
// runs). An unguarded commit is always primary. A job whose `committed_run_id` is set was
// committed before: nothing is written.
//
// Everything the commit writes is built from the dictation as read inside its transaction, so
// a rename or an insert-result write made meanwhile is kept. The dictionary term use counts of a
// first text run in a savepoint of their own: their failure is logged and never rolls the
// result back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "database/database.hpp"
#include "transport/transport.hpp"

namespace orvi::dictation_flow {

inline constexpr const char* kDictationNotFoundText = "Dictation was not found.";
inline constexpr const char* kDictationDeletedText = "Dictation was deleted before the result was confirmed.";

// Compact array of {name, kind, model, provider, ms, text, error}.
std::string write_stages_json(const std::vector<transport::TranscribeStage>& stages);

struct RunCommit {
    std::string dictation_id;
    transport::TranscribeResponse response;
    std::int64_t duration_ms_sent = 0;
    std::optional<std::string> language;     // used when present and not blank
    std::optional<std::string> recipe_name;  // used when present and not blank
    std::optional<std::string> operation_id;
    bool is_local = false;
};

// Runs on a blocking worker: takes the database lock itself.
Result<database::Dictation> commit_transcription_run(database::DatabaseState& database, const RunCommit& commit);

// --- dictionary term use counts ----------------------------------------------------------

// Split on white space, joined by single blanks, lower-cased.
std::string match_form(std::string_view text);
// `match_text` already in match form; the phrase matches at whole-word boundaries.
bool text_contains_phrase(std::string_view match_text, std::string_view phrase);
// Inside the caller's transaction: "dictation_seq" + 1, use counts of the terms found in the
// text (archived ones restored), last sight of the candidates found.
Status count_dictionary_term_uses(database::Connection& conn, std::string_view text);

}  // namespace orvi::dictation_flow
