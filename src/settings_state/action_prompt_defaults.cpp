// The embedded text-action prompt document. Paragraphs inside a prompt are separated by one
// empty line ("\n\n").
#include "settings_state/action_prompt_defaults.hpp"

#include "base/unicode.hpp"

namespace orvi::settings_state {
namespace {

constexpr const char* kDocumentText = R"json({
  "improve": "Make the text clear, natural and easy to understand with the fewest useful changes. Fix awkward wording, grammar and sentence connections. Correct recognition or typing errors only when the intended wording is unambiguous. Merge redundancy, but keep every distinct point and meaningful nuance. Preserve wording and order where they work. Use paragraphs or plain-text lists only when they clearly help; do not add headings.",
  "fix": "Correct spelling, punctuation and unambiguous grammar errors with the smallest necessary edits. Keep wording and sentence order wherever no correction is required. Do not guess at ambiguous errors and do not rewrite for elegance.",
  "shorten": "Rewrite as a substantially shorter, ready-to-use version where the text allows it. Keep the main message, every distinct request or decision, and the reasons, deadlines and details needed to understand or act on them. Cut redundant phrasing, detours and dispensable side remarks. Keep the original perspective; do not turn the text into a summary about the source.",
  "professional": "Use clear, natural and polite wording suitable for a work context. Replace overly casual or unnecessarily abrasive phrasing without weakening requests, criticism, refusals or urgency. Preserve the original form of address, including du/Sie. Do not add greetings, sign-offs, pleasantries or apologies.",
  "joke": "Turn up the humor slightly: add one or more fitting witty remark, playful phrasing or light ironic aside where it fits naturally. Keep it subtle; Keep the main message. Do not add emojis.",
  "explain": "Explain what the text means, including terms and background a reader needs.",
  "summarize": "Summarize the main points of the text as an overview. Leave out side details; keep essential facts and limitations.",
  "legacy": {
    "improve": [
      "Rewrite this so it reads as written language. Remove filler words and repetition; keep the meaning and roughly the length.",
      "Improve the wording and style. Remove filler words, and remove repetition. Keep the meaning, technical terms, names. Add nothing new.",
      "Make this dictated text easier to read while keeping the speaker's personal tone and level of formality. Smooth awkward sentences, fix grammar and remove filler sounds, abandoned starts and clearly accidental repetition. Keep deliberate emphasis and meaningful uncertainty. Preserve all statements, qualifications, negations, names and technical terms. Do not summarise, add facts or complete unfinished thoughts.",
      "Make the text easier to read while keeping the speaker's personal tone and level of formality.\n\nFirst apply clear spoken self-corrections. Replace the earlier word or phrase in its original sentence and remove the correction remark, even when it appears in a later sentence. If the replacement or the passage it refers to is unclear, leave that wording unchanged. Do not treat additions, alternatives or descriptions of a change of mind as wording corrections.\n\nThen smooth awkward sentences, fix grammar and remove filler sounds, abandoned starts and accidental repetition.\n\nPreserve the corrected meaning and every distinct point. Keep meaningful qualifications, uncertainty, emphasis and negations. Preserve names and technical terms. Do not summarise, add facts or complete unfinished thoughts."
    ],
    "fix": [
      "Fix spelling, grammar, and punctuation. Keep word choice, sentence structure, and style unchanged.",
      "Fix spelling, grammar, and punctuation only. Keep word choice, sentence structure, style, and formatting unchanged. If nothing is wrong, say so briefly.",
      "Correct this dictated text with the smallest necessary edits: spelling, punctuation and unambiguous grammar errors, including articles, case endings and agreement. Remove stutters and clearly accidental repeated words; keep deliberate emphasis. Resolve explicit self-corrections only when the intended replacement is clear. Preserve wording, order, colloquial style, formatting, facts, names, numbers, negations and uncertainty. Do not guess at ambiguous recognition errors, rewrite for elegance, add stock phrases or complete unfinished thoughts. If no correction is needed, return the original text.",
      "Correct spelling, punctuation and unambiguous grammar errors with the smallest necessary edits. Preserve wording, sentence order, colloquial style and formatting wherever no correction is required. Do not guess at ambiguous errors and do not rewrite for elegance."
    ],
    "shorten": [
      "Shorten this to its essential statements. Drop everything that carries no information.",
      "Shorten this dictated text to its essential statements. Keep the language and the tone, drop everything that carries no information. Reply with the shortened text only.",
      "Shorten this dictated text to its essential statements. Keep the language and the tone, drop everything that carries no information.",
      "Make this dictated text more concise by removing redundant wording, filler sounds and repeated statements. Keep the speaker's voice and every distinct point needed to understand or act on the message, including conditions, exceptions, negations, uncertainty, names, numbers, deadlines and requests. Preserve meaningful emphasis. Shorten the wording, not the information. Leave it unchanged if it is already concise.",
      "Make the text more concise without removing information. Keep the speaker's personal tone and level of formality.\n\nFirst apply clear spoken self-corrections. Replace the earlier word or phrase in its original sentence and remove the correction remark, even when it appears in a later sentence. If the replacement or the passage it refers to is unclear, leave that wording unchanged. Do not treat additions, alternatives or descriptions of a change of mind as wording corrections.\n\nThen remove filler sounds, redundant wording and repeated statements. Use shorter phrasing where it preserves the meaning.\n\nKeep every distinct point, including meaningful qualifications, uncertainty, emphasis and negations. Preserve names and technical terms. Do not add facts or complete unfinished thoughts. If the corrected text is already concise, do not shorten it further.",
      "Rewrite as a substantially shorter, ready-to-use version. Keep the main message, every distinct request or decision, and the reasons, deadlines and details needed to understand or act on them. Remove filler, repetition, detours and dispensable side remarks. Keep the original perspective; do not turn the text into a summary about the source. Do not force a reduction when the text is already short and dense."
    ],
    "professional": [
      "Use clear, natural and polite wording suitable for a work context. Replace overly casual or unnecessarily abrasive phrasing without weakening requests, criticism, refusals or urgency. Preserve the original form of address, including du/Sie. Do not add greetings, sign-offs, pleasantries, apologies or promises."
    ]
  }
})json";

}  // namespace

const Json& text_action_prompt_defaults() {
    static const Json document = Json::parse(kDocumentText);
    return document;
}

std::string default_action_prompt(std::string_view id) {
    const Json& doc = text_action_prompt_defaults();
    if (id == "legacy") return {};
    auto it = doc.find(id);
    if (it == doc.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

bool is_legacy_action_prompt(std::string_view id, std::string_view prompt) {
    const Json& legacy = text_action_prompt_defaults()["legacy"];
    auto it = legacy.find(id);
    if (it == legacy.end() || !it->is_array()) return false;
    const std::string trimmed = unicode::trim_white_space(prompt);
    for (const auto& earlier : *it) {
        if (earlier.is_string() && unicode::trim_white_space(earlier.get_ref<const std::string&>()) == trimmed)
            return true;
    }
    return false;
}

}  // namespace orvi::settings_state
