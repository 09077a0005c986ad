/*
 * Works out which text an action or an undo yields, records it with the run, and writes it to the
 * dictation only if that still stands as the request saw it. Keeping a result and applying it are
 * separate: one that comes too late is still saved with its run. A generated text waits in the
 * live results until the commit, so a failed step does not cost another model call.
 */
#include "text_actions/detail/apply.hpp"

#include "base/unicode.hpp"
#include "dictionary/dictionary.hpp"

namespace orvi::text_actions {
namespace {

using database::Connection;

OrderedJson action_observation(const std::string& action_id, const std::string& before, const std::string& after,
                               const std::optional<std::string>& instruction) {
    OrderedJson o;
    o["id"] = "action-" + action_id;
    o["source"] = "chip";
    o["before"] = before;
    o["after"] = after;
    if (instruction && !instruction->empty()) o["instruction"] = *instruction;
    return o;
}

}  // namespace

// `base_revision` covers the whole set of results: when it is 5, a request for revision 6 finds
// nothing, whatever the action. A changed prompt refuses only that one action's result.
std::optional<std::string> stored_action_result(const database::DictationActions& actions, std::int64_t revision,
                                                std::string_view action_id, std::string_view prompt) {
    if (actions.base_revision != revision) return std::nullopt;
    auto stored_prompt = actions.prompts.find(std::string(action_id));
    const std::string_view p = stored_prompt == actions.prompts.end() ? std::string_view() : stored_prompt->second;
    if (p != prompt) return std::nullopt;
    auto result = actions.results.find(std::string(action_id));
    if (result == actions.results.end()) return std::nullopt;
    return result->second;
}

Result<ApplyOutcome> apply_text_action_result(dictation_edits::State& edits, dictation_flow::State& flow,
                                              database::DatabaseState& database, const ApplyRequest& request) {
    ORVI_TRY(auto pending, edits.pending.lock());
    ORVI_TRY(auto live, edits.live_actions.lock());

    std::optional<dictation_edits::LiveActionKey> key;
    std::optional<std::string> candidate;
    if (request.action_id) {
        key = dictation_edits::LiveActionKey{request.dictation_id, request.run_id, *request.action_id,
                                             request.expected_revision, request.prompt};
        // `try_emplace` keeps a text already waiting under the same key, so one left by an earlier
        // failed step wins over a newly generated one. An undo has no key and therefore no
        // candidate.
        if (request.generated) live->try_emplace(*key, *request.generated);
        if (auto found = live->find(*key); found != live->end()) candidate = found->second;
    }

    ApplyOutcome outcome;
    {
        ORVI_TRY(auto inner, dictation_flow::lock_flow(flow));
        // False does not end the step: the run's actions are still written below, and only the
        // dictation's text is left alone.
        const bool deliverable =
            !pending->contains(request.dictation_id) &&
            dictation_flow::delivery_owner_is_current(*inner, request.dictation_id, request.owner_run, request.action_generation);
        ORVI_CHECK(dictionary::validate_dictation_id(request.dictation_id));
        ORVI_CHECK(dictionary::validate_dictation_id(request.run_id));
        if (request.action_id) {
            // The id is limited in bytes, the result in Unicode characters.
            if (request.action_id->empty() || request.action_id->size() > 128 ||
                (candidate && unicode::scalar_count(*candidate) > kMaxResultChars)) {
                return fail(kInvalidResultText);
            }
        }
        ORVI_TRY(auto conn, database::lock_dictation_db(database));
        ORVI_TRY(auto tx, database::Transaction::begin(*conn));

        std::string original;
        database::DictationActions actions;
        {
            // Both ids must match, so a run of another dictation counts as unavailable.
            ORVI_TRY(auto stmt, conn->prepare("SELECT text_original,actions_json FROM dictation_runs WHERE dictation_id=?1 AND id=?2"));
            stmt.bind(1, request.dictation_id).bind(2, request.run_id);
            ORVI_TRY(bool row, stmt.step());
            if (!row) return fail(std::string(kDictationUnavailableText));
            ORVI_TRY(original, stmt.text(0));
            ORVI_TRY(std::string actions_text, stmt.text(1));
            ORVI_TRY(actions, database::parse_dictation_actions(actions_text));
        }
        std::optional<std::string> selected;
        std::string text;
        std::int64_t revision = 0;
        {
            ORVI_TRY(auto stmt, conn->prepare("SELECT selected_run_id,text,work_revision FROM dictations WHERE id=?1"));
            stmt.bind(1, request.dictation_id);
            ORVI_TRY(bool row, stmt.step());
            if (!row) return fail(std::string(kDictationUnavailableText));
            ORVI_TRY(selected, stmt.optional_text(0));
            ORVI_TRY(text, stmt.text(1));
            ORVI_TRY(revision, stmt.int64(2));
        }
        const auto expected = static_cast<std::int64_t>(request.expected_revision);
        const std::string prompt = request.prompt.value_or(std::string());

        std::string new_text;
        if (!request.action_id) {
            // An undo returns to the text from before the first action, or to the run's original
            // text when no base is kept.
            new_text = actions.base_text.value_or(original);
        } else if (auto stored = stored_action_result(actions, expected, *request.action_id, prompt)) {
            new_text = *stored;
        } else {
            if (!candidate) return fail(kResultUnavailableText);
            if (!unicode::is_blank(original) && unicode::is_blank(*candidate)) return fail(kEmptyResultText);
            // Set only when absent, so that actions on top of each other keep the earliest text
            // for the undo: with "a" turned into "b" and then "c", the base stays "a".
            if (!actions.base_text) actions.base_text = text;
            actions.results[*request.action_id] = *candidate;
            actions.prompts[*request.action_id] = prompt;
            actions.base_revision = expected;
            new_text = *candidate;
        }

        outcome.applied = deliverable && selected && *selected == request.run_id && text == request.expected_text &&
                          revision == expected;
        if (outcome.applied) {
            std::string before = text;
            // Learning gets the change from the base, not from the previous action's output: in
            // the chain "a", "b", "c" the last observation runs from "a" to "c".
            if (request.action_id && actions.base_revision == expected && actions.base_text) before = *actions.base_text;
            ORVI_CHECK(database::save_edited_dictation_text(*conn, request.dictation_id, text, new_text, "ai", true,
                                                  std::nullopt));
            actions.applied = request.action_id;
            // Has to equal the dictation's revision after the save, or the next press would find
            // no stored result: from 5 it goes to 6 for a changed text and stays 5 for the same
            // text.
            actions.base_revision = new_text != text ? expected + 1 : expected;
            if (!request.action_id) {
                actions.base_text.reset();
            } else if (!actions.base_text) {
                // Needed when a stored result is applied after an undo, which cleared the base;
                // without it the next undo would fall back to the run's original text.
                actions.base_text = before;
            }
            ORVI_TRY(auto stmt, conn->prepare("UPDATE dict_learning_work SET action_json=?2 WHERE dictation_id=?1"));
            stmt.bind(1, request.dictation_id);
            if (request.action_id) {
                auto prompt_entry = actions.prompts.find(*request.action_id);
                std::optional<std::string> instruction;
                if (prompt_entry != actions.prompts.end()) instruction = prompt_entry->second;
                stmt.bind(2, json::compact(action_observation(*request.action_id, before, new_text, instruction)));
            } else {
                // An undo clears the observation, so the undone change is not left for learning.
                stmt.bind(2, nullptr);
            }
            ORVI_CHECK(stmt.run());
        }
        {
            ORVI_TRY(auto stmt, conn->prepare("UPDATE dictation_runs SET actions_json=?1 WHERE id=?2"));
            stmt.bind(1, json::compact(database::serialize_dictation_actions(actions))).bind(2, request.run_id);
            ORVI_CHECK(stmt.run());
        }
        // Read on the same connection before the commit, so it shows the rows just written; if it
        // fails, none of them is kept.
        ORVI_TRY(auto detail, database::query_dictation_detail(*conn, request.dictation_id, true));
        if (!detail) return fail(std::string(kDictationUnavailableText));
        ORVI_CHECK(tx.commit());
        outcome.detail = std::move(*detail);
    }
    // Comes after the commit because every failure return above must leave the live result in
    // place. By now the run's row holds a result for this action, applied or not.
    if (key) live->erase(*key);
    return outcome;
}

}  // namespace orvi::text_actions
