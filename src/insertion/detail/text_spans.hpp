// Text spans of the field observer: how field texts are normalised and limited, where an inserted
// text sits after an insertion, how a tracked range follows later edits, how the previously
// inserted text is found again for a replacement, and when a watched text counts as a correction.
// Pure computation. Characters are Unicode scalar values; every range is half-open [start, end)
// in characters of the text it belongs to; field texts use LF line endings only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "insertion/detail/target.hpp"

namespace orvi::insertion {

inline constexpr std::size_t kFieldTextLimitChars = 32768;
// What a text read asks for at most, and the longest property value converted at all (UTF-16).
inline constexpr std::size_t kFieldReadLimitChars = 65537;
inline constexpr std::size_t kCorrectionLimitChars = 200000;
inline constexpr const char* kFieldTooLarge = "field_too_large";
inline constexpr const char* kCorrectionTooLarge = "Dictionary correction exceeds 200000 characters.";

struct CharRange {
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const CharRange&) const = default;
};

// CR LF pairs become LF, then every remaining CR becomes LF.
std::string normalize_field_text(std::string_view text);
// Normalised, or "field_too_large" beyond 32,768 characters.
Result<std::string> field_text(std::string_view raw);

std::optional<std::string> range_text(std::string_view text, std::size_t start, std::size_t end);

struct LocatedInsert {
    ObserveVerdict verdict = ObserveVerdict::NotFound;
    CharRange range;  // when found
};
// `insertion_point`: the baseline's range the keys replaced (its selection, or the caret), when
// known; of several positions that explain the edit, that one is the insertion.
LocatedInsert locate_inserted_text(std::string_view baseline, std::string_view now, std::string_view inserted,
                                   const std::optional<CharRange>& replacement,
                                   const std::optional<CharRange>& insertion_point = std::nullopt);

// The range [c, d) of `old_text` in `new_text`; nothing when the edit straddles a bound.
std::optional<CharRange> map_tracked_range(std::string_view old_text, std::string_view new_text, CharRange range);

// The previously inserted text [c, d) of `old_text` found again in `new_text`.
std::optional<CharRange> locate_tracked_text(std::string_view old_text, CharRange range, std::string_view new_text);

inline constexpr std::size_t kReplacementSearchLimit = 32;

// The range [c, h) of the expected field text `expected` in the field's document text: the
// first of at most 32 occurrences of its text, searched forward, whose preceding text is the
// expected one. "replacement_range_invalid" for a range outside `expected`,
// "replacement_range_unavailable" when the text does not occur, "replacement_range_ambiguous"
// when no occurrence among the first 32 fits.
Result<CharRange> find_replacement_range(std::string_view document, std::string_view expected, CharRange range);

// Not equal to the inserted text and not blank.
bool is_correction(std::string_view inserted, std::string_view tracked);

}  // namespace orvi::insertion
