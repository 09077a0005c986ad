/*
 * Fits a piece of text into the place where it is to be inserted, by adjusting edge spaces,
 * punctuation doubled at the seams and the case of the first letter. prepare_text_for_context
 * decodes its input to UTF-32, so indices count scalar values, and first looks for reasons to hand
 * the text back untouched. The edits then run in a fixed order: trim, drop punctuation, check the
 * seams again, and finally add spaces and set the case. context_fallback_text takes a failure code
 * instead of a context and at most trims. The helpers keep no state between calls.
 */
#include "insertion/detail/text_prepare.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "insertion/detail/common_words.hpp"
#include "insertion/detail/utf.hpp"

namespace orvi::insertion {

namespace {

using Text = std::u32string;

constexpr std::uint8_t kGerman = 0;
constexpr std::uint8_t kEnglish = 1;
constexpr std::uint8_t kTurkish = 8;
constexpr char32_t kEllipsis = U'…';

bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

// Alphabetic characters count here only if their script puts spaces between words. Han, kana and
// the line-break class for complex context (Thai, for example) are turned down, which keeps
// needs_space from putting spaces around them. is_word_char still accepts such a character if it
// has a numeric type.
bool is_letter(char32_t c) {
    if (is_ascii_letter(c)) return true;
    const auto u = static_cast<UChar32>(c);
    if (!u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return false;
    if (u_getIntPropertyValue(u, UCHAR_LINE_BREAK) == U_LB_COMPLEX_CONTEXT) return false;
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(u, &status);
    return !(script == USCRIPT_HAN || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA);
}

// Wider than is_letter: Han, kana and Thai letters count too. It measures the first word for the
// case rules, where spacing between words plays no part.
bool is_alphabetic(char32_t c) { return is_ascii_letter(c) || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_word_char(char32_t c) {
    if (c >= U'0' && c <= U'9') return true;
    return is_letter(c) || u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_numeric(char32_t c) {
    return (c >= U'0' && c <= U'9') || u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_seam_punctuation(char32_t c) {
    switch (c) {
        case U'!': case U',': case U'.': case U':': case U';': case U'?':
        case 0x060C: case 0x061B: case 0x061F: case 0x0964: case 0x0965: case 0x3001: case 0x3002:
        case 0xFF01: case 0xFF1F:
            return true;
        default:
            return false;
    }
}

bool is_sentence_end(char32_t c) {
    switch (c) {
        case U'!': case U'?': case 0xFF01: case 0xFF1F: case 0x061F: case 0x3002: case 0x0964: case 0x0965: case U'\n':
            return true;
        default:
            return false;
    }
}

bool is_clause_continuation(char32_t c) { return c == U',' || c == U';' || c == 0x060C || c == 0x061B; }

bool is_code_char(char32_t c) {
    switch (c) {
        case U'#': case U'*': case U'/': case U'<': case U'=': case U'>': case U'@': case U'\\': case U'_': case U'`':
        case U'{': case U'|': case U'}':
            return true;
        default:
            return false;
    }
}

// Tabs, no-break and thin spaces, zero-width characters and direction controls. One of these at a
// seam makes blocks() refuse, since the trimming below knows only U+0020.
bool is_special_space(char32_t c) {
    return c == U'\t' || c == 0x00A0 || c == 0x2009 || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202F) ||
           (c >= 0x2060 && c <= 0x206F);
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

// The bounds 0xAA and 0xC0 are the first non-ASCII code points with the lowercase and uppercase
// property, so smaller ones skip the ICU lookup.
bool is_lower_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= 0xAA && u_isULowercase(static_cast<UChar32>(c))); }
bool is_upper_letter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= 0xC0 && u_isUUppercase(static_cast<UChar32>(c))); }

bool seam_dot_or_punct(char32_t c) { return is_seam_punctuation(c) || c == kEllipsis; }

// These four return 0 when the position does not exist. The character predicates answer false for
// 0, so callers need no separate test for empty text.
char32_t first(const Text& t) { return t.empty() ? 0 : t.front(); }
char32_t last(const Text& t) { return t.empty() ? 0 : t.back(); }
char32_t second(const Text& t) { return t.size() < 2 ? 0 : t[1]; }
char32_t second_last(const Text& t) { return t.size() < 2 ? 0 : t[t.size() - 2]; }

// Grapheme cluster boundaries of a text, as offsets in scalar values.
std::vector<std::size_t> grapheme_starts(const Text& t) {
    std::vector<std::size_t> starts;
    if (t.empty()) return starts;
    icu::UnicodeString s = icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(t.data()), static_cast<int32_t>(t.size()));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without a break iterator each scalar counts as its own cluster, so callers still get usable
    // offsets.
    if (U_FAILURE(status) || !it) {
        for (std::size_t i = 0; i < t.size(); ++i) starts.push_back(i);
        return starts;
    }
    it->setText(s);
    for (int32_t b = it->first(); b != icu::BreakIterator::DONE && b < s.length(); b = it->next()) {
        // ICU reports boundaries in UTF-16 units, while Text is indexed by scalar. With an emoji
        // outside the BMP followed by "a", the boundary at unit 2 becomes offset 1.
        starts.push_back(static_cast<std::size_t>(s.countChar32(0, b)));
    }
    return starts;
}

// The first scalar of the text's last grapheme cluster.
char32_t last_cluster_start(const Text& t) {
    // For "e" followed by a combining acute accent the last scalar is the accent, which is no
    // letter. The start of the cluster gives "e", so the seam is still seen as the end of a word.
    auto starts = grapheme_starts(t);
    return starts.empty() ? 0 : t[starts.back()];
}

// Whether the seam between `left` and `right` falls inside a grapheme cluster of both joined.
bool seam_inside_cluster(const Text& left, const Text& right) {
    if (left.empty() || right.empty()) return false;
    const auto starts = grapheme_starts(left + right);
    // Joining "e" and a lone combining accent gives the single start 0. Offset 1, the seam, is
    // missing from the list, so the result is true.
    return std::find(starts.begin(), starts.end(), left.size()) == starts.end();
}

Text trim_spaces(const Text& t) {
    std::size_t b = 0;
    std::size_t e = t.size();
    while (b < e && t[b] == U' ') ++b;
    while (e > b && t[e - 1] == U' ') --e;
    return t.substr(b, e - b);
}

Text trim_trailing_spaces(const Text& t) {
    std::size_t e = t.size();
    while (e > 0 && t[e - 1] == U' ') --e;
    return t.substr(0, e);
}

Text trim_leading_spaces(const Text& t) {
    std::size_t b = 0;
    while (b < t.size() && t[b] == U' ') ++b;
    return t.substr(b);
}

std::vector<Text> words(const Text& t) {
    std::vector<Text> out;
    Text current;
    for (char32_t c : t) {
        if (is_white_space(c)) {
            if (!current.empty()) out.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it has to be cleared before the
            // next word is collected.
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

// Spots file names, identifiers and the like, where added spaces or changed case would do damage.
// Trailing punctuation is stripped first, so "main.cpp," still has an inner dot and counts, while
// "end." does not.
bool looks_like_token(const Text& word) {
    if (std::any_of(word.begin(), word.end(), is_code_char)) return true;
    Text stripped = word;
    while (!stripped.empty() && (stripped.back() == U'.' || stripped.back() == U',' || stripped.back() == U';' ||
                                 stripped.back() == U':' || stripped.back() == U'!' || stripped.back() == U'?')) {
        stripped.pop_back();
    }
    return stripped.find(U'.') != Text::npos;
}

Text lower_full(const Text& t) {
    Text out;
    for (char32_t c : t) out += static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    return out;
}

// The comparison is exact, so the caller must pass the word in the case the list uses. A language
// number beyond the table matches nothing. The list is decoded and split again on each call.
bool in_common_words(std::uint8_t language, const Text& word) {
    if (language >= std::size(kCommonWords)) return false;
    const Text list = utf32_of(reinterpret_cast<const char*>(kCommonWords[language]));
    for (const Text& w : words(list)) {
        if (w == word) return true;
    }
    return false;
}

// Judges the last word of the text after taking off its trailing dots. Words with a digit ("3."),
// with an inner dot ("z.B.") or of one character count as abbreviations, as do the listed ones in
// any case. A word made only of dots ends up empty and does not count.
bool abbreviation(const Text& text) {
    auto all = words(text);
    if (all.empty()) return false;
    Text word = all.back();
    while (!word.empty() && word.back() == U'.') word.pop_back();
    if (std::any_of(word.begin(), word.end(), is_numeric)) return true;
    if (word.find(U'.') != Text::npos) return true;
    if (word.size() == 1) return true;
    static const std::array<const char32_t*, 25> kAbbreviations{
        U"dr", U"mr", U"ms", U"sr", U"jr", U"st", U"vs", U"nr", U"ca", U"no", U"ud", U"mrs", U"etc",
        U"bzw", U"vgl", U"usw", U"mme", U"tel", U"sra", U"uds", U"prof", U"zzgl", U"inkl", U"mlle", U"srta"};
    const Text lower = lower_full(word);
    return std::any_of(kAbbreviations.begin(), kAbbreviations.end(), [&](const char32_t* a) { return lower == a; });
}

// True if the text must go in exactly as given. Code characters are searched for in the whole
// text, but in the surroundings only the word nearest to the seam is examined, even when spaces
// lie between it and the seam.
bool blocks(const Text& before, const Text& after, const Text& text) {
    if (std::any_of(text.begin(), text.end(), is_code_char)) return true;
    if (is_special_space(last(before)) || is_special_space(first(after)) || is_special_space(first(text)) ||
        is_special_space(last(text))) {
        return true;
    }
    const auto wb = words(before);
    const auto wa = words(after);
    const auto wt = words(text);
    if ((!wb.empty() && looks_like_token(wb.back())) || (!wa.empty() && looks_like_token(wa.front())) ||
        (!wt.empty() && (looks_like_token(wt.front()) || looks_like_token(wt.back())))) {
        return true;
    }
    const char32_t b = last(before);
    // After a hyphen, dash or apostrophe the text may continue a compound or an elision, where a
    // space or a new case would split the word.
    if (b == U'-' || b == 0x2013 || b == 0x2014 || b == U'\'' || b == 0x2019) return true;
    const char32_t a = first(after);
    if (a == U'-' || a == U'\'' || a == 0x2019) return true;
    return text.find(U'\r') != Text::npos || text.find(U'\n') != Text::npos;
}

// Only U+0020 is trimmed, so a newline before the caret survives and starts a sentence. A final
// dot needs more care: "Ende." starts a sentence, but "etc." and "Hm.." do not. With nothing
// before the caret, the document flag decides.
bool sentence_start(const Text& before, bool at_document_start) {
    const Text b = trim_trailing_spaces(before);
    if (b.empty()) return at_document_start;
    if (is_sentence_end(last(b))) return true;
    if (last(b) == U'.') return !abbreviation(b) && !seam_dot_or_punct(second_last(b));
    return false;
}

// Not the opposite of sentence_start. After a colon, a closing bracket or an abbreviation such as
// "Dr." both are false, and the caller then leaves the case alone.
bool clause_continuation(const Text& before, bool at_document_start) {
    if (sentence_start(before, at_document_start)) return false;
    const Text b = trim_trailing_spaces(before);
    return !b.empty() && (is_word_char(last(b)) || is_clause_continuation(last(b)));
}

// Turkish pairs i with İ and ı with I, which the locale-free ICU mapping does not do. The result
// is always one scalar, so "ß" stays "ß".
char32_t upper_of(char32_t c, std::uint8_t language) {
    if (language == kTurkish && c == U'i') return 0x0130;
    return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
}

char32_t lower_of(char32_t c, std::uint8_t language) {
    if (language == kTurkish && c == U'I') return 0x0131;
    if (language == kTurkish && c == 0x0130) return U'i';
    return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

// A capital is given up only for words on the common list, because other words may be names.
// English "I" and German "Sie" and "Ihr" keep theirs even if listed.
bool may_lower(std::uint8_t language, const Text& word) {
    if (language == 255) return false;
    if (language == kEnglish && word == U"I") return false;
    if (language == kGerman && (word == U"Sie" || word == U"Ihr")) return false;
    Text w = word;
    if (language == kTurkish) {
        for (char32_t& c : w) {
            if (c == 0x0130) c = U'i';
            if (c == U'I') c = 0x0131;
        }
    }
    return in_common_words(language, lower_full(w));
}

}  // namespace

// A space is due only in front of a word character: "," and "w" need one, "a" and "(" do not. A
// left side that already ends in a space gives false, so spaces are not doubled.
bool needs_space(char32_t left, char32_t right) {
    if (left == 0 || right == 0) return false;
    return (is_word_char(left) || is_seam_punctuation(left) || left == U')' || left == U']') && is_word_char(right);
}

bool is_abbreviation(std::string_view text) { return abbreviation(utf32_of(text)); }

bool context_blocks_adaptation(std::string_view before, std::string_view after, std::string_view text) {
    return blocks(utf32_of(before), utf32_of(after), utf32_of(text));
}

std::string_view context_failure_text(ContextFailure failure) {
    switch (failure) {
        case ContextFailure::ContextUnavailable: return "context_unavailable";
        case ContextFailure::TruncatedRange: return "truncated_range";
        case ContextFailure::SelectionUnavailable: return "selection_unavailable";
        case ContextFailure::FocusChanged: return "focus_changed";
        case ContextFailure::StructuredEditor: return "structured_editor";
        case ContextFailure::UnsupportedField: return "unsupported_field";
        case ContextFailure::ContextVisibilityUnknown: return "context_visibility_unknown";
        case ContextFailure::OffscreenContext: return "offscreen_context";
        case ContextFailure::IdentityUnavailable: return "identity_unavailable";
        case ContextFailure::ReadonlyOrUnknown: return "readonly_or_unknown";
        case ContextFailure::PrivacyUnknown: return "privacy_unknown";
        case ContextFailure::FieldChanged: return "field_changed";
        case ContextFailure::SelectionChanged: return "selection_changed";
        case ContextFailure::Expired: return "expired";
        case ContextFailure::NotReady: return "not_ready";
        case ContextFailure::Stopped: return "stopped";
        case ContextFailure::Busy: return "busy";
        case ContextFailure::Unavailable: return "unavailable";
        case ContextFailure::PreparationTimeout: return "preparation_timeout";
        case ContextFailure::ValidationTimeout: return "validation_timeout";
    }
    // Reached only for a value that matches no enumerator.
    return "unavailable";
}

// Inverts context_failure_text by trying each value from 0 up. This relies on the enumerators
// being contiguous with ValidationTimeout last; one added after it would not be found.
std::optional<ContextFailure> parse_context_failure(std::string_view text) {
    for (int i = 0; i <= static_cast<int>(ContextFailure::ValidationTimeout); ++i) {
        const auto failure = static_cast<ContextFailure>(i);
        if (context_failure_text(failure) == text) return failure;
    }
    return std::nullopt;
}

std::string context_fallback_text(std::string_view code, const std::string& text) {
    const auto failure = parse_context_failure(code);
    // An unknown code parses to an empty optional, which differs from all three values, so it also
    // returns the text unchanged.
    if (failure != ContextFailure::TruncatedRange && failure != ContextFailure::ContextUnavailable &&
        failure != ContextFailure::SelectionUnavailable) {
        return text;
    }
    if (context_blocks_adaptation("", "", text)) return text;
    // Two or more spaces at an edge are kept as they are, while a single one is trimmed: " hello "
    // becomes "hello", but "  hello" stays.
    if (text.size() >= 2 && (text.rfind("  ", 0) == 0 || text.compare(text.size() - 2, 2, "  ") == 0)) return text;
    const Text trimmed = trim_spaces(utf32_of(text));
    if (trimmed.empty()) return text;
    return utf8_of(trimmed);
}

std::string prepare_text_for_context(const std::string& text, const InsertionTextContext& context) {
    const Text before = utf32_of(context.before);
    const Text after = utf32_of(context.after);
    const Text selection = utf32_of(context.selection);
    const Text original = utf32_of(text);
    // An empty side counts as known only if the document really starts or ends there. Otherwise
    // the neighbouring characters are unknown and no rule can be applied.
    if ((before.empty() && !context.before_at_document_start) || (after.empty() && !context.after_at_document_end)) {
        return text;
    }
    if (blocks(before, after, original)) return text;
    const bool wb = is_word_char(last_cluster_start(before));
    const bool wa = is_word_char(first(after));
    if (selection.empty()) {
        // The caret stands inside a word, as in "wor|ld". With a selection, the next test asks the
        // same at both of its edges: does it cut through a word?
        if (wb && wa) return text;
    } else if ((wb && is_word_char(first(selection))) || (wa && is_word_char(last_cluster_start(selection)))) {
        return text;
    }
    if (seam_inside_cluster(before, original) || seam_inside_cluster(original, after)) return text;
    Text t = trim_spaces(original);
    if (t.empty()) return text;
    const Text b = trim_trailing_spaces(before);
    // Of two marks meeting at the seam, the one from the text goes: "Hello," plus ", world" leaves
    // " world". The tests on the second characters protect runs such as "..." or "?!".
    if (is_seam_punctuation(last(b)) && is_seam_punctuation(first(t)) && !seam_dot_or_punct(second_last(b)) &&
        !seam_dot_or_punct(second(t))) {
        t.erase(0, 1);
    }
    const Text a = trim_leading_spaces(after);
    if (!t.empty() && is_seam_punctuation(last(t)) && is_seam_punctuation(first(a)) && !seam_dot_or_punct(second_last(t)) &&
        !seam_dot_or_punct(second(a))) {
        t.pop_back();
    }
    // The text continues in lower case after the seam, so its closing dot would end the sentence
    // too early: "at home." before " and slept" loses it. "etc." keeps its dot.
    if (!t.empty() && last(t) == U'.' && !seam_dot_or_punct(second_last(t)) && is_lower_letter(first(a)) && !abbreviation(t)) {
        t.pop_back();
    }
    // Dropping a mark can expose a space or leave nothing, and it changes which characters touch
    // the seams. Hence the second trim and the second cluster check; on failure the caller's text
    // comes back whole.
    t = trim_spaces(t);
    if (t.empty() || seam_inside_cluster(before, t) || seam_inside_cluster(t, after)) return text;

    Text out;
    if (needs_space(last_cluster_start(before), first(t))) out += U' ';
    std::size_t word_end = 0;
    while (word_end < t.size() && is_alphabetic(t[word_end])) ++word_end;
    const Text first_word = t.substr(0, word_end);
    const char32_t c = first(t);
    // False for words with a capital after the first letter, such as "USB", whose case must not
    // change. The size test also keeps begin() + 1 valid when the text starts with no letter.
    const bool k = first_word.size() <= 1 || std::none_of(first_word.begin() + 1, first_word.end(), is_upper_letter);
    const std::uint8_t language = context.language;
    if (sentence_start(before, context.before_at_document_start) && is_lower_letter(c)) {
        // Raised only if the word is on the common list, since a lower-case start may be
        // deliberate. After "Done. ", "the end" becomes "The end" if "the" is listed for that
        // language.
        if (k && language != 255 && in_common_words(language, first_word)) {
            out += upper_of(c, language);
            out += t.substr(1);
        } else {
            out += t;
        }
    } else if (clause_continuation(before, context.before_at_document_start) && is_upper_letter(c) && k) {
        if (may_lower(language, first_word)) {
            out += lower_of(c, language);
            out += t.substr(1);
        } else {
            out += t;
        }
    } else {
        out += t;
    }
    if (needs_space(last(t), first(after))) out += U' ';
    return utf8_of(out);
}

}  // namespace orvi::insertion
