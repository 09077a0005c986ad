// The embedded text-action prompt document (action_prompt_defaults.json, also read by the front
// end). Paragraphs inside a prompt are separated by one empty line ("\n\n").
#include "settings_state/action_prompt_defaults.hpp"

#include "base/unicode.hpp"

namespace orvi::settings_state {
namespace {

constexpr const char* kDocumentText = 
#include "settings_state/action_prompts_document.inc"
    ;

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
