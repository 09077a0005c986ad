/*
 * Converts a run request to and from JSON and fills gaps in one request from another. Reading goes
 * through small typed lookups that treat a missing or mistyped member as absent, so a malformed
 * document yields a sparser request instead of an error from those lookups.
 */
#include "dictation_flow/detail/run_request.hpp"

#include <limits>

namespace orvi::dictation_flow {

namespace {

// The pointer refers into document and is valid only while that lives unchanged.
const Json* member(const Json& document, const char* key) {
    if (!document.is_object()) return nullptr;
    auto it = document.find(key);
    return it == document.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const Json& document, const char* key) {
    const Json* value = member(document, key);
    return value && value->is_string() ? std::optional<std::string>(value->get<std::string>()) : std::nullopt;
}

std::optional<bool> flag_of(const Json& document, const char* key) {
    const Json* value = member(document, key);
    return value && value->is_boolean() ? std::optional<bool>(value->get<bool>()) : std::nullopt;
}

std::optional<std::int64_t> integer_of(const Json& document, const char* key) {
    const Json* value = member(document, key);
    if (!value || !value->is_number_integer()) return std::nullopt;
    // Unsigned values above the int64 maximum would turn negative in the conversion below, so they
    // count as absent. Numbers stored as floating point, such as 1500.0, were already turned away
    // above.
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
    }
    return value->get<std::int64_t>();
}

template <class T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json();
}

template <class T>
void fill(std::optional<T>& mine, const std::optional<T>& theirs) {
    // Presence decides, not truth: a target_found already set to false is kept.
    if (!mine) mine = theirs;
}

}  // namespace

// Values already set here win over those in other. The resume and cloud_only flags are not merged
// and keep their current values.
void RunRequest::fill_from(const RunRequest& other) {
    if (dictation_id.empty()) dictation_id = other.dictation_id;
    fill(slot, other.slot);
    fill(recipe_id, other.recipe_id);
    fill(recipe_name, other.recipe_name);
    fill(language, other.language);
    fill(audio_ms, other.audio_ms);
    fill(target_app, other.target_app);
    fill(target_found, other.target_found);
    fill(style_note, other.style_note);
}

// The first seven keys are written even when empty, as null, while the later four appear only when
// set. Readers must therefore accept both null and a missing key, as run_request_from_json does.
Json run_request_to_json(const RunRequest& request) {
    // An empty id is written as null, and text_of reads null as absent, so it comes back as an
    // empty string.
    const Json id = request.dictation_id.empty() ? Json() : Json(request.dictation_id);
    Json out = {{"dictationId", id},
                {"slot", or_null(request.slot)},
                {"recipeId", or_null(request.recipe_id)},
                {"language", or_null(request.language)},
                {"audioMs", or_null(request.audio_ms)},
                {"targetApp", or_null(request.target_app)},
                {"targetFound", or_null(request.target_found)}};
    if (request.recipe_name) out["recipeName"] = *request.recipe_name;
    if (request.style_note) out["styleNote"] = *request.style_note;
    if (request.resume) out["resume"] = true;
    if (request.cloud_only) out["cloudOnly"] = true;
    return out;
}

RunRequest run_request_from_json(const Json& document) {
    RunRequest request;
    request.dictation_id = text_of(document, "dictationId").value_or("");
    if (auto slot = text_of(document, "slot")) request.slot = SlotName::parse(*slot);
    request.recipe_id = text_of(document, "recipeId");
    request.recipe_name = text_of(document, "recipeName");
    request.language = text_of(document, "language");
    request.audio_ms = integer_of(document, "audioMs");
    request.target_app = text_of(document, "targetApp");
    request.target_found = flag_of(document, "targetFound");
    request.style_note = text_of(document, "styleNote");
    // An absent flag reads as false, which matches the writer leaving out flags that are not set.
    request.resume = flag_of(document, "resume").value_or(false);
    request.cloud_only = flag_of(document, "cloudOnly").value_or(false);
    return request;
}

Json audio_ms_json(const RunRequest& request) { return or_null(request.audio_ms); }

}  // namespace orvi::dictation_flow
