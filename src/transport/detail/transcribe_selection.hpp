// What a transcription takes from the typing settings before it starts: the language (one code
// or a list), the style note, the own-key provider frozen into a `ByokSnapshot`, and the lab
// switch that tries the local model first. Pure functions over the documents they are given;
// the presets table is the process-wide one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/run_names.hpp"
#include "http/http.hpp"
#include "transport/detail/transcribe_records.hpp"
#include "transport/detail/transcribe_request.hpp"

namespace orvi::transport {

// The text at a JSON pointer, or the fallback when nothing is there or it is not a text.
std::string json_str_member_or(const Json& document, std::string_view json_pointer, std::string_view fallback);

// The request's "/language", unless it is exactly "auto"; then the settings' "/models/language"
// (default "auto"). Never trimmed or lower-cased.
std::string resolve_dictation_language(const Json& request, const Json& settings);
// The same for a request's language text (none: the settings' language).
std::string resolve_dictation_language(const std::optional<std::string>& language, const Json& settings);

struct LanguageSelection {
    std::optional<std::string> first;
    std::vector<std::string> codes;  // input order, repeats kept
};
// Lower-cased, split at commas, trimmed; blank and "auto" pieces dropped.
LanguageSelection parse_language_list(std::string_view language);

inline constexpr std::size_t kStyleNoteMaxChars = 500;

struct StyleNoteRefusal {
    std::string code;  // "style_note_control_characters" or "style_note_too_long"
    std::size_t length_chars = 0;
};
// Exactly one of: nothing (no note), a refusal, or the note.
struct StyleNoteOutcome {
    std::optional<std::string> note;
    std::optional<StyleNoteRefusal> refusal;
};
// Line ends become "\n", outer white space goes; control characters other than tab and line
// feed are refused before the length (more than 500 characters).
StyleNoteOutcome validate_style_note(std::string_view text);

// Own-key mode: an integer "version" of at least 8 and "modelSource" "byok".
bool uses_byok_model_source(const Json& settings);

// The first object of "/providers" whose "id" is this text.
const Json* find_settings_provider(const Json& settings, std::string_view provider_id);
// {"byok_incomplete", message, not retryable}
TranscribeError byok_incomplete_error(std::string message);
// {"byok_endpoint_invalid", the refusal's message, not retryable}
TranscribeError endpoint_invalid_error(http::EndpointRefusal refusal);

// Whether the selection serves a new transcription or the resume of a stored one. A resume
// never fails here: the stored operation keeps the route it was frozen with.
enum class SelectionFor { NewTranscription, Resume };

// No snapshot when own-key mode is off; otherwise the selected provider and model frozen with
// the preset's wire, field rules and limits, or the reason it cannot be used.
TranscribeResult<std::optional<ByokSnapshot>> resolve_byok_transcription_provider(const Json& settings,
                                                                                  SelectionFor purpose);

// The lab option "/lab/forceLocalFirst"; never for mock runs or practice recordings.
bool lab_force_local_first(const Json& settings, const RunOrigin& origin, bool mock_transcription);

}  // namespace orvi::transport
