// Text preparation for insertion: fits a dictated text to the text around the insertion point.
// A space goes in where the text would run into the word before or after it, a doubled
// punctuation mark at either seam is dropped, a closing full stop goes when the sentence visibly
// continues, and the first letter follows the sentence (upper case at a sentence start, lower case
// inside a clause, only for the language's common words). Anything that looks like code, a path,
// an address or a compound stays exactly as dictated. Pure computation; characters are Unicode
// scalar values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvi::insertion {

// Why no insertion context is at hand; the texts are logged and handed back to callers.
enum class ContextFailure {
    ContextUnavailable,        // "context_unavailable"
    TruncatedRange,            // "truncated_range"
    SelectionUnavailable,      // "selection_unavailable"
    FocusChanged,              // "focus_changed"
    StructuredEditor,          // "structured_editor"
    UnsupportedField,          // "unsupported_field"
    ContextVisibilityUnknown,  // "context_visibility_unknown"
    OffscreenContext,          // "offscreen_context"
    IdentityUnavailable,       // "identity_unavailable"
    ReadonlyOrUnknown,         // "readonly_or_unknown"
    PrivacyUnknown,            // "privacy_unknown"
    FieldChanged,              // "field_changed"
    SelectionChanged,          // "selection_changed"
    Expired,                   // "expired"
    NotReady,                  // "not_ready"
    Stopped,                   // "stopped"
    Busy,                      // "busy"
    Unavailable,               // "unavailable"
    PreparationTimeout,        // "preparation_timeout"
    ValidationTimeout,         // "validation_timeout"
};

std::string_view context_failure_text(ContextFailure failure);
std::optional<ContextFailure> parse_context_failure(std::string_view text);

struct InsertionTextContext {
    std::string before;
    std::string after;
    std::string selection;
    bool before_at_document_start = false;
    bool after_at_document_end = false;
    // 0 de, 1 en, 2 fr, 3 es, 4 it, 5 pt, 6 nl, 7 ru, 8 tr, 255 unknown.
    std::uint8_t language = 255;
};

std::string prepare_text_for_context(const std::string& text, const InsertionTextContext& context);
bool context_blocks_adaptation(std::string_view before, std::string_view after, std::string_view text);
// The text unchanged, or trimmed of its outer spaces when the context could not be read at all.
std::string context_fallback_text(std::string_view code, const std::string& text);
bool is_abbreviation(std::string_view text);
// Absent characters are 0.
bool needs_space(char32_t left, char32_t right);

}  // namespace orvi::insertion
