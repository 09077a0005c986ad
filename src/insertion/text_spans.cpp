/*
 * Keeps track of where a piece of text sits in a field while the field's content changes. Ranges
 * are half-open and count scalar values, not bytes, so the functions decode to UTF-32 or convert
 * before returning. Positions are derived by comparing an old and a new snapshot through their
 * common prefix and suffix. If the evidence allows more than one place, the functions that search
 * report failure instead of choosing one.
 */
#include "insertion/detail/text_spans.hpp"

#include <algorithm>

#include "base/unicode.hpp"
#include "insertion/detail/utf.hpp"

namespace orvi::insertion {

namespace {

std::size_t common_prefix(std::u32string_view a, std::u32string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// Common suffix of at most `limit` characters.
std::size_t common_suffix(std::u32string_view a, std::u32string_view b, std::size_t limit) {
    // The limit must not exceed the length of either text, or the index below would wrap around.
    std::size_t g = 0;
    while (g < limit && a[a.size() - 1 - g] == b[b.size() - 1 - g]) ++g;
    return g;
}

// Treats the change from o to n as one edit that replaces o[i, h) with n[i, l). A range after the
// edit is shifted, one before it stays, one enclosing it grows or shrinks, and one the edit cuts
// into at an edge is lost.
std::optional<CharRange> map_range(std::u32string_view o, std::u32string_view n, CharRange range) {
    const auto [c, d] = range;
    // The range comes back unchecked here, even if it ends past the text, so callers that slice
    // with it must test the bounds.
    if (o == n || d > o.size()) return range;
    const std::size_t i = common_prefix(o, n);
    // Leaving the prefix out of the limit keeps prefix and suffix from claiming the same
    // characters when text repeats.
    const std::size_t g = common_suffix(o, n, std::min(o.size(), n.size()) - i);
    const auto h = static_cast<long long>(o.size() - g);
    const auto l = static_cast<long long>(n.size() - g);
    const long long delta = l - h;
    const auto cc = static_cast<long long>(c);
    const auto dd = static_cast<long long>(d);
    // From "ab cd" to "ab X cd", i is 3, h is 3 and l is 5, so the range [3, 5) over "cd" moves to
    // [5, 7).
    if (h <= cc) {
        if (cc + delta < 0 || dd + delta < 0) return std::nullopt;
        return CharRange{static_cast<std::size_t>(cc + delta), static_cast<std::size_t>(dd + delta)};
    }
    if (static_cast<long long>(i) >= dd) return range;
    // From "ab cd" to "ab cxd" the edit lies inside [3, 5), and only the end moves, giving [3, 6).
    if (cc <= static_cast<long long>(i) && h <= dd) {
        const long long end = std::min(static_cast<long long>(n.size()), std::max(cc, dd + delta));
        return CharRange{c, static_cast<std::size_t>(end)};
    }
    return std::nullopt;
}

// The one occurrence of `needle` in `hay`, or nothing when it occurs never or more than once.
std::optional<std::size_t> single_occurrence(std::u32string_view hay, std::u32string_view needle) {
    const std::size_t first = hay.find(needle);
    if (first == std::u32string_view::npos) return std::nullopt;
    // Searching on from first + 1 also catches overlapping hits, so "aa" in "aaa" is not unique.
    if (hay.find(needle, first + 1) != std::u32string_view::npos) return std::nullopt;
    return first;
}

}  // namespace

// Turns CRLF and a lone CR into one LF each: "a\r\nb\rc" becomes "a\nb\nc". Offsets taken before
// and after this step do not agree.
std::string normalize_field_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
            continue;
        }
        out += '\n';
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
    return out;
}

Result<std::string> field_text(std::string_view raw) {
    std::string text = normalize_field_text(raw);
    if (unicode::scalar_count(text) > kFieldTextLimitChars) return fail(kFieldTooLarge);
    return text;
}

// A reversed range or one past the end gives nothing, while start equal to end gives an empty
// string.
std::optional<std::string> range_text(std::string_view text, std::size_t start, std::size_t end) {
    const std::u32string chars = utf32_of(text);
    if (end < start || end > chars.size()) return std::nullopt;
    return utf8_of(std::u32string_view(chars).substr(start, end - start));
}

LocatedInsert locate_inserted_text(std::string_view baseline, std::string_view now, std::string_view inserted,
                                   const std::optional<CharRange>& replacement,
                                   const std::optional<CharRange>& insertion_point) {
    const std::u32string b = utf32_of(baseline);
    const std::u32string a = utf32_of(now);
    const std::u32string text = utf32_of(inserted);
    // Replacing a selection with identical text leaves the field as it was. That case must be
    // caught before the equality test below reports Unchanged.
    if (replacement && a == b && !text.empty() && replacement->end >= replacement->start &&
        replacement->end <= a.size() &&
        std::u32string_view(a).substr(replacement->start, replacement->end - replacement->start) == text) {
        return {ObserveVerdict::Found, *replacement};
    }
    if (a == b) return {ObserveVerdict::Unchanged, {}};
    if (text.empty() || a.size() < text.size()) return {ObserveVerdict::NotFound, {}};
    const std::size_t p = common_prefix(b, a);
    // Unlike in map_range, the suffix may overlap the prefix here. Repeated text needs this, so
    // that all positions that fit are considered.
    const std::size_t s = common_suffix(b, a, std::min(a.size(), b.size()));
    const std::size_t last = a.size() - text.size();
    // a <= p and r = last - a <= s bound the positions worth looking at.
    const std::size_t from = last > s ? last - s : 0;
    const std::size_t to = std::min(p, last);
    // The same sentence dictated again next to itself fits at several positions; the one where
    // the keys went is known from the baseline's selection.
    const bool point_known =
        insertion_point && insertion_point->start <= insertion_point->end && insertion_point->end <= b.size();
    std::optional<std::size_t> found;
    bool several = false;
    for (std::size_t pos = from; pos <= to; ++pos) {
        const std::size_t r = last - pos;
        // The pos characters kept in front and the r kept behind must both fit into the baseline
        // without overlapping. Whatever lies between them was replaced.
        if (b.size() < r || b.size() - r < pos) continue;
        if (std::u32string_view(a).substr(pos, text.size()) != text) continue;
        // From "ab" to "abab" with "ab" inserted, positions 0 and 2 both fit. A caret at 2 in the
        // baseline settles it as [2, 4); without one the result is NotFound.
        if (point_known && pos == insertion_point->start && r == b.size() - insertion_point->end) {
            return {ObserveVerdict::Found, {pos, pos + text.size()}};
        }
        if (found) several = true;
        found = pos;
    }
    if (!found || several) return {ObserveVerdict::NotFound, {}};
    return {ObserveVerdict::Found, {*found, *found + text.size()}};
}

std::optional<CharRange> map_tracked_range(std::string_view old_text, std::string_view new_text, CharRange range) {
    return map_range(utf32_of(old_text), utf32_of(new_text), range);
}

// The mapped range is accepted only if it still holds the same text; if not, there is no further
// search. When mapping yields nothing, the text is looked up directly, but it must occur exactly
// once in both versions.
std::optional<CharRange> locate_tracked_text(std::string_view old_text, CharRange range, std::string_view new_text) {
    const std::u32string o = utf32_of(old_text);
    const std::u32string n = utf32_of(new_text);
    if (range.start >= range.end || range.end > o.size()) return std::nullopt;
    const std::u32string_view tracked = std::u32string_view(o).substr(range.start, range.end - range.start);
    if (auto mapped = map_range(o, n, range)) {
        if (mapped->end < mapped->start || mapped->end > n.size()) return std::nullopt;
        if (std::u32string_view(n).substr(mapped->start, mapped->end - mapped->start) != tracked) return std::nullopt;
        return mapped;
    }
    if (!single_occurrence(o, tracked)) return std::nullopt;
    auto at = single_occurrence(n, tracked);
    if (!at) return std::nullopt;
    return CharRange{*at, *at + tracked.size()};
}

// Blank text means the insertion was removed, which does not count as correcting it.
bool is_correction(std::string_view inserted, std::string_view tracked) {
    return tracked != inserted && !unicode::is_blank(tracked);
}

// Only the document is normalized here, so expected must already use plain LF. The search works on
// bytes, and the result is converted to scalar offsets.
Result<CharRange> find_replacement_range(std::string_view document, std::string_view expected, CharRange range) {
    const auto tracked = range_text(expected, range.start, range.end);
    const auto prefix = range_text(expected, 0, range.start);
    if (!tracked || !prefix || tracked->empty()) return fail("replacement_range_invalid");
    const std::string text = normalize_field_text(document);
    std::size_t from = 0;
    for (std::size_t searched = 0; searched < kReplacementSearchLimit; ++searched) {
        const std::size_t at = text.find(*tracked, from);
        if (at == std::string::npos) return fail(searched == 0 ? "replacement_range_unavailable" : "replacement_range_ambiguous");
        // A hit counts only if everything before it equals the expected prefix. For "x x" and
        // range [2, 3) the hit at 0 is passed over and the one at 2 is taken.
        if (std::string_view(text).substr(0, at) == *prefix) {
            const std::size_t start = unicode::scalar_count(std::string_view(text).substr(0, at));
            return CharRange{start, start + unicode::scalar_count(*tracked)};
        }
        from = at + tracked->size();
    }
    return fail("replacement_range_ambiguous");
}

}  // namespace orvi::insertion
