// Text-action result persistence. Every result of a run is kept in the run's `DictationActions`
// (valid for one work revision and prompt), so that pressing the same chip again costs nothing;
// the apply step decides under its locks whether the dictation may take the new text, writes
// it, hands the change to dictionary learning and answers the dictation as it now stands.
//
// Lock order: pending edits, live results, flow state, database; all four are held during the
// transaction, so a job cannot be replaced between the currency check and the commit. A failure
// rolls the transaction back; a generated result then stays in the live results and is used by
// the next apply step with the same key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "database/database.hpp"
#include "dictation_edits/dictation_edits.hpp"
#include "dictation_flow/dictation_flow.hpp"
#include "text_actions/detail/host.hpp"

namespace orvi::text_actions {

inline constexpr const char* kInvalidResultText = "Invalid text action result.";
inline constexpr const char* kResultUnavailableText = "Text action result is unavailable.";
inline constexpr const char* kEmptyResultText = "Empty text action result for a non-empty text.";
inline constexpr const char* kDictationUnavailableText = "Dictation unavailable";
inline constexpr std::size_t kMaxResultChars = 200'000;

// The result stored for `revision`, `action_id` and `prompt` (an absent prompt entry counts as
// the empty text), if there is one.
std::optional<std::string> stored_action_result(const database::DictationActions& actions, std::int64_t revision,
                                                std::string_view action_id, std::string_view prompt);

// Blocking: the apply step.
Result<ApplyOutcome> apply_text_action_result(dictation_edits::State& edits, dictation_flow::State& flow,
                                              database::DatabaseState& database, const ApplyRequest& request);

}  // namespace orvi::text_actions
