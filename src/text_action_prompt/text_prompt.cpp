/*
 * Assembles the system message of a text action and decides whether a model's answer is accepted,
 * both from two JSON documents embedded as text. Each document is parsed on first use into a
 * function-local static, and the line lists drawn from it are cached the same way, so later calls
 * only read them. A document of the wrong shape throws std::logic_error, whereas a rejected answer
 * comes back as a failed Result. The answer check first looks for long material lines repeated in
 * the answer, then may strip a wrapper, and last tests for an empty result.
 */
#include "text_action_prompt/detail/text_prompt.hpp"

#include <stdexcept>

#include "base/unicode.hpp"
#include "text_action_prompt/detail/web_text.hpp"

namespace orvi::text_action_prompt {
namespace {

// The included file supplies the initialiser itself, which the lone semicolon after it ends.
constexpr const char* kDefaultsText =
#include "text_action_prompt/action_defaults.inc"
    ;
constexpr const char* kMaterialText =
#include "text_action_prompt/prompt_material.inc"
    ;

// A stored document that does not have the shape the code reads is a build fault.
[[noreturn]] void fault(const char* what) { throw std::logic_error(what); }

// Returns a reference into `object`, so it is valid only as long as that is; the callers here pass
// the static documents. `what` becomes the text of the exception.
const Json& member_of(const Json& object, const char* key, const char* what) {
    if (!object.is_object()) fault(what);
    auto it = object.find(key);
    if (it == object.end()) fault(what);
    return *it;
}

// One entry that is not a string faults the whole list; nothing is skipped.
std::vector<std::string> lines_of(const Json& list) {
    if (!list.is_array()) fault("prompt material lines");
    std::vector<std::string> out;
    for (const Json& line : list) {
        if (!line.is_string()) fault("prompt material lines");
        out.push_back(line.get<std::string>());
    }
    return out;
}

std::string string_of(const Json& value) {
    if (!value.is_string()) fault("prompt material string");
    return value.get<std::string>();
}

std::string join(const std::vector<std::string>& lines, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += separator;
        out += lines[i];
    }
    return out;
}

// Both groups are read on the first call, whichever is asked for, so a malformed one shows at
// once.
const std::vector<std::string>& source_lines(SourceGroup group) {
    static const std::vector<std::string> dictation =
        lines_of(member_of(member_of(prompt_material(), "sources", "prompt material sources"), "dictation",
                           "prompt material sources"));
    static const std::vector<std::string> written =
        lines_of(member_of(member_of(prompt_material(), "sources", "prompt material sources"), "written",
                           "prompt material sources"));
    return group == SourceGroup::Written ? written : dictation;
}

const std::vector<std::string>& edit_rules() {
    static const std::vector<std::string> lines =
        lines_of(member_of(member_of(prompt_material(), "rules", "action material"), "edit", "action material"));
    return lines;
}

// Every line of the material a leaked answer could repeat, normalised.
const std::vector<std::string>& leak_candidates() {
    // Takes the rules of both groups, "answer" as well as "edit", and both source descriptions, so
    // a line counts even when the prompt in question did not contain it.
    static const std::vector<std::string> candidates = [] {
        std::vector<std::string> all;
        const Json& material = prompt_material();
        const Json& rules = member_of(material, "rules", "action material");
        for (const char* group : {"edit", "answer"}) {
            for (auto& line : lines_of(member_of(rules, group, "action material"))) all.push_back(line);
        }
        for (const char* group : {"dictation", "written"}) {
            for (auto& line : lines_of(member_of(member_of(material, "sources", "prompt material sources"), group,
                                                 "prompt material sources"))) {
                all.push_back(line);
            }
        }
        for (const char* prefix : {"notePrefix", "spellingPrefix", "stylePrefix"}) {
            all.push_back(string_of(member_of(material, prefix, "prompt material string")));
        }
        // The answer is normalised by the same function before the search; without this, a
        // difference in case or spacing would hide a repeated line.
        for (auto& line : all) line = normalise_for_leak_check(line);
        return all;
    }();
    return candidates;
}

// substr cuts at the end of `s`, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
    // The size test must come first: the subtraction is unsigned and would wrap for a shorter
    // text.
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace

const Json& prompt_material() {
    static const Json document = [] {
        try {
            return Json::parse(kMaterialText);
        } catch (const Json::exception&) {
            fault("action material");
        }
    }();
    return document;
}

const Json& action_defaults() {
    static const Json document = [] {
        try {
            Json parsed = Json::parse(kDefaultsText);
            // This fault passes the handler below, because std::logic_error is not a
            // Json::exception; only parser errors are translated there.
            if (!parsed.is_object()) fault("action defaults");
            return parsed;
        } catch (const Json::exception&) {
            fault("action defaults");
        }
    }();
    return document;
}

std::string default_action_prompt(std::string_view id) {
    // In the defaults document this key holds the earlier prompts by action id, not the prompt of
    // an action.
    if (id == "legacy") return {};
    const Json& doc = action_defaults();
    auto it = doc.find(id);
    if (it == doc.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// A missing "legacy" member is a fault of the document, while an id without earlier prompts just
// gives false. Only the ends are trimmed: "Fix it.\n" matches "Fix it.", but a different case or
// inner spacing does not.
bool is_legacy_action_prompt(std::string_view id, std::string_view prompt) {
    const Json& legacy = member_of(action_defaults(), "legacy", "action defaults");
    auto it = legacy.find(id);
    if (it == legacy.end() || !it->is_array()) return false;
    const std::string trimmed = web_trim(prompt);
    for (const auto& earlier : *it) {
        if (earlier.is_string() && web_trim(earlier.get_ref<const std::string&>()) == trimmed) return true;
    }
    return false;
}

// For example "Foo<Bar>" becomes "Foo Bar " and then "Foo Bar", with "foo bar" added to `written`;
// a later "FOO  bar" reduces to the same key and gives none. The first form met is thus the one
// kept, provided the caller passes the same set for the whole list.
std::optional<std::string> clean_spelling_for_prompt(std::string_view spelling, std::set<std::string>& written) {
    std::string spaced;
    for (const Scalar& c : decode_scalars(spelling)) {
        const char32_t v = c.value;
        if (v <= 0x1F || (v >= 0x7F && v <= 0x9F) || v == '<' || v == '>' || v == 0x2028 || v == 0x2029) {
            // A space rather than nothing, so that the words on both sides stay apart.
            spaced += ' ';
        } else {
            // Copies the original bytes, not the decoded value, so an invalid byte is not replaced
            // at this point.
            spaced.append(spelling.substr(c.offset, c.length));
        }
    }
    std::string cleaned = collapse_web_space(spaced);
    if (cleaned.empty()) return std::nullopt;
    std::string lower = unicode::to_lower(cleaned);
    if (!written.insert(lower).second) return std::nullopt;
    return cleaned;
}

std::string build_text_action_system_prompt(std::string_view task_prompt, SourceGroup source,
                                            const std::vector<std::string>& spellings,
                                            const std::optional<std::string>& style_note) {
    const Json& material = prompt_material();
    std::vector<std::string> sections;
    sections.push_back("## Rules\n" + join(edit_rules(), "\n"));
    sections.push_back("## Source\n" + join(source_lines(source), "\n"));
    const std::string task = web_trim(task_prompt);
    // A blank task leaves out the heading as well.
    if (!task.empty()) sections.push_back("## Task\n" + task);
    if (!spellings.empty()) {
        Json list = Json::array();
        std::set<std::string> written;
        for (const std::string& spelling : spellings) {
            if (auto cleaned = clean_spelling_for_prompt(spelling, written)) list.push_back(*cleaned);
        }
        // The spellings are written as a compact JSON array on one line, so quotes and backslashes
        // inside them are escaped. The `replace` handler turns invalid UTF-8 into U+FFFD where the
        // default one would throw.
        sections.push_back("## Spellings\n" + string_of(member_of(material, "spellingPrefix", "prompt material string")) +
                           "\n" + list.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    if (style_note && !style_note->empty()) {
        sections.push_back("## Style\n" + string_of(member_of(material, "stylePrefix", "prompt material string")) + "\n" +
                           *style_note);
    }
    return join(sections, "\n\n");
}

std::string normalise_for_leak_check(std::string_view text) { return collapse_web_space(unicode::to_lower(text)); }

// Tries fence, backticks and quotes in that order and removes at most one layer. When none fits,
// the text comes back exactly as given, untrimmed; check_text_action_answer relies on this to tell
// whether a text is wrapped.
std::string unwrap_model_answer(std::string_view text) {
    const std::string t = web_trim(text);
    // Six bytes are needed so that the two fences do not overlap: five backticks also start and
    // end with three.
    if (t.size() >= 6 && starts_with(t, "```") && ends_with(t, "```")) {
        const std::string_view inner = std::string_view(t).substr(3, t.size() - 6);
        const std::size_t feed = inner.find('\n');
        // The rest of the opening line is dropped as the fence's language tag: "```json\n{}\n```"
        // gives "{}". A fence without a line feed falls through, and "```a```" then stays as it
        // is, because its inner part still holds backticks.
        if (feed != std::string_view::npos) return web_trim(inner.substr(feed + 1));
    }
    if (t.size() >= 2 && t.front() == '`' && t.back() == '`') {
        const std::string_view inner = std::string_view(t).substr(1, t.size() - 2);
        // A backtick inside means several pairs rather than one wrapper: "`a` and `b`" is left
        // alone.
        if (inner.find('`') == std::string_view::npos) return web_trim(inner);
    }
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
        const std::string_view inner = std::string_view(t).substr(1, t.size() - 2);
        // Unlike the backtick case, an empty pair of quotes is kept, since nothing would remain of
        // it.
        if (!web_trim(inner).empty() && inner.find('"') == std::string_view::npos) return web_trim(inner);
    }
    return std::string(text);
}

Result<std::string> check_text_action_answer(std::string_view action_id, std::string_view task_prompt,
                                             std::string_view source_text, const std::optional<std::string>& style_note,
                                             std::string_view answer) {
    const std::string normal_answer = normalise_for_leak_check(answer);
    const std::string normal_source = normalise_for_leak_check(source_text);
    const std::string normal_task = normalise_for_leak_check(task_prompt);
    const std::string normal_style = normalise_for_leak_check(style_note.value_or(std::string()));
    int leaked = 0;
    for (const std::string& candidate : leak_candidates()) {
        // The length is in bytes of the normalised line. Short lines are passed over because
        // ordinary text could contain them by chance.
        if (candidate.size() < 80) continue;
        if (normal_answer.find(candidate) == std::string::npos) continue;
        // A line that the source, the task or the style note already contains may rightly turn up
        // in the answer, so it is no sign of a leak.
        if (normal_source.find(candidate) != std::string::npos || normal_task.find(candidate) != std::string::npos ||
            normal_style.find(candidate) != std::string::npos) {
            continue;
        }
        ++leaked;
    }
    // A single repeated line is tolerated. With three long lines in the answer, one of them also
    // in the source, leaked is 2 and the answer is refused; with two and one, it is 1 and passes.
    if (leaked >= 2) return fail(kPromptLeak);

    std::string result(answer);
    const Json& defaults = action_defaults();
    // "legacy" is mapped to end() because its entry is not a prompt; such an action never has its
    // answer unwrapped.
    auto built_in = action_id == "legacy" ? defaults.end() : defaults.find(action_id);
    // The wrapper is removed only when the task is still the built-in prompt and the source has no
    // wrapper of its own. A source of "hi" in quotes therefore keeps the quotes of its answer, and
    // a customised task gets the answer unchanged, as it may have asked for a fence.
    if (built_in != defaults.end() && built_in->is_string() &&
        web_trim(task_prompt) == web_trim(built_in->get_ref<const std::string&>()) &&
        unwrap_model_answer(source_text) == source_text) {
        result = unwrap_model_answer(answer);
    }
    // Tested after unwrapping, since an answer of two fences with only a line feed between them
    // becomes empty there. A blank source may have a blank answer.
    if (!web_trim(source_text).empty() && web_trim(result).empty()) return fail(kEmptyResult);
    return result;
}

}  // namespace orvi::text_action_prompt
