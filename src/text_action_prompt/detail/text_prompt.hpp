// Prompt assembly of the text actions: the system message of one action and the check every
// model answer passes before it may replace a text. All wording comes from two documents
// compiled into the program, parsed once on first use and never changed:
//   - the prompt material (rules, source descriptions, section prefixes),
//   - the action defaults (the built-in task prompt of each action and its earlier wordings,
//     also read by the settings upgrade and, from the same file, by the front end).
// Trimming and "blank" use the web platform's white-space set (web_text.hpp).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace orvi::text_action_prompt {

// --- the documents ----------------------------------------------------------------------------

const Json& prompt_material();
const Json& action_defaults();
// The current built-in prompt of `id`, or the empty text for an id without one ("legacy" too).
std::string default_action_prompt(std::string_view id);
// True when `prompt`, trimmed, equals one of the earlier built-in prompts of `id` (trimmed).
bool is_legacy_action_prompt(std::string_view id, std::string_view prompt);

// --- the system message -----------------------------------------------------------------------

enum class SourceGroup { Dictation, Written };

inline constexpr const char* kPromptLeak = "prompt_leak";
inline constexpr const char* kEmptyResult = "empty_result";

// Rules, Source, then Task, Spellings and Style when present, joined by blank lines.
// `style_note` is the validated note (none when there is none).
std::string build_text_action_system_prompt(std::string_view task_prompt, SourceGroup source,
                                            const std::vector<std::string>& spellings,
                                            const std::optional<std::string>& style_note);

// A chosen spelling cleaned for the prompt: control characters, "<", ">", U+2028 and U+2029 as
// spaces, white-space runs as one space. None when empty or already written (compared lower
// case); otherwise its lower-cased form joins `written`.
std::optional<std::string> clean_spelling_for_prompt(std::string_view spelling, std::set<std::string>& written);

// --- the answer ----------------------------------------------------------------------------

// The text without one wrapping code fence, backtick pair or quote pair; otherwise unchanged.
std::string unwrap_model_answer(std::string_view text);

// The accepted answer, or `prompt_leak` / `empty_result`.
Result<std::string> check_text_action_answer(std::string_view action_id, std::string_view task_prompt,
                                             std::string_view source_text, const std::optional<std::string>& style_note,
                                             std::string_view answer);

// Lower case (full mapping), white-space runs as single spaces, trimmed.
std::string normalise_for_leak_check(std::string_view text);

}  // namespace orvi::text_action_prompt
