// Dictionary state values, the review claim, correction and observation records, term keys
// and the term listing.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>

#include "base/digest.hpp"
#include "base/json_read.hpp"
#include "base/unicode.hpp"
#include "dictionary/detail/dictionary.hpp"
#include "dictionary/detail/review_apply.hpp"

namespace orvi::dictionary {

Status validate_dictation_id(std::string_view id) {
    if (id.empty() || id.size() > 200) return fail(kInvalidDictationIdText);
    // The bytes of a multi-byte UTF-8 character are 0x80 or higher and fall outside all the ranges
    // tested here, so an id with "ä" in it is refused as a whole.
    for (unsigned char c : id) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                  c == '.' || c == '_';
        if (!ok) return fail(kInvalidDictationIdText);
    }
    return {};
}

std::optional<std::string> get_dict_state_value(Connection& conn, std::string_view key) {
    auto stmt = conn.prepare("SELECT value FROM dict_state WHERE key=?1");
    if (!stmt) return std::nullopt;
    stmt->bind(1, key);
    auto row = stmt->step();
    // `!row` is a step that failed and `!*row` a step that found no row. Both end as nothing, so a
    // caller that has to tell them apart uses `read_dict_state_value`.
    if (!row || !*row) return std::nullopt;
    auto value = stmt->text(0);
    if (!value) return std::nullopt;
    return std::move(value).value();
}

Result<std::optional<std::string>> read_dict_state_value(Connection& conn, std::string_view key) {
    ORVI_TRY(auto stmt, conn.prepare("SELECT value FROM dict_state WHERE key=?1"));
    stmt.bind(1, key);
    ORVI_TRY(bool row, stmt.step());
    // A missing key is a success holding nothing. Failures have already left through ORVI_TRY with
    // their message.
    if (!row) return std::optional<std::string>();
    ORVI_TRY(auto value, stmt.text(0));
    return std::optional<std::string>(std::move(value));
}

Status set_dict_state_value(Connection& conn, std::string_view key, std::string_view value) {
    // The upsert keeps one row per key, and its conflict target needs a primary key or unique
    // index on `dict_state.key`; without one SQLite refuses the statement.
    ORVI_TRY(auto stmt, conn.prepare("INSERT INTO dict_state(key,value) VALUES(?1,?2)\n"
                                     "ON CONFLICT(key) DO UPDATE SET value=excluded.value"));
    stmt.bind(1, key).bind(2, value);
    return stmt.run();
}

namespace {

// Unsigned decimal with one optional leading "+", as the stored review sequence is read.
Result<std::uint64_t> parse_sequence(std::string_view text) {
    // "+7" and "7" both give 7. A lone "+" counts as an invalid digit, while an empty text has its
    // own message; a minus sign or a blank is refused.
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return fail(text.empty() ? "cannot parse integer from empty string" : "invalid digit found in string");
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication so that the value cannot wrap. With 1844674407370955161
        // read so far, a next digit 5 still fits and gives UINT64_MAX, while a 6 is refused.
        if (value > (UINT64_MAX - d) / 10) return fail("number too large to fit in target type");
        value = value * 10 + d;
    }
    return value;
}

}  // namespace

Result<std::string> claim_active_review(Connection& conn, std::string_view at, std::string_view kind,
                                        const Json& work) {
    // A lock that cannot be read is never taken over.
    ORVI_TRY(auto active, read_dict_state_value(conn, "active_review"));
    // Any stored value counts as a held lock, an empty one included, so the row has to be gone
    // before the next claim can succeed.
    if (active) return fail("Eine Wörterbuchprüfung läuft bereits.");
    std::uint64_t number = 1;
    if (auto stored = get_dict_state_value(conn, "review_sequence")) {
        // A stored sequence that is not a number fails the claim before anything is written. A
        // stored "41" makes this review number 42, and its id ends in "/42".
        ORVI_TRY(auto previous, parse_sequence(*stored));
        number = previous + 1;
    }
    std::string id = std::string(at) + "/" + std::to_string(number);
    // The number and the lock are two separate writes. If the second one fails, the caller's
    // rollback is what takes the number back.
    ORVI_CHECK(set_dict_state_value(conn, "review_sequence", std::to_string(number)));
    // `work` is stored inside the lock row because `apply_review_results` later reads the reserved
    // observations from there, through `find_work_entry`.
    OrderedJson review = {{"id", id}, {"kind", std::string(kind)}, {"work", json::to_ordered(work)}};
    ORVI_CHECK(set_dict_state_value(conn, "active_review", json::compact(review)));
    return id;
}

namespace {

// Relies on the JsonReader specialisation declared in review_apply.hpp, so this file has to keep
// including that header.
Result<DictObservationDto> read_observation(const Json& value) { return read_json<DictObservationDto>(value); }

}  // namespace

Result<DictCorrectionDto> parse_dict_correction(std::string_view text) {
    ORVI_TRY(auto value, json::parse_strict(text));
    return read_record<DictCorrectionDto>(value, "DictCorrectionDto", field("original", &DictCorrectionDto::original),
                                          field("corrected", &DictCorrectionDto::corrected),
                                          field("source", &DictCorrectionDto::source));
}

Result<DictObservationDto> parse_observation_json(std::string_view text) {
    ORVI_TRY(auto value, json::parse_strict(text));
    return read_observation(value);
}

Result<std::vector<DictObservationDto>> parse_observations_json(std::string_view text) {
    ORVI_TRY(auto value, json::parse_strict(text));
    // Checked before the loop because iterating a JSON object would walk through its member values
    // as if they were list elements.
    if (!value.is_array()) return fail("invalid type: " + json::describe_unexpected(value) + ", expected a sequence");
    std::vector<DictObservationDto> out;
    for (const auto& element : value) {
        // One unreadable element fails the whole list, so a caller does not get a shortened one.
        // An empty array is valid and gives an empty list.
        ORVI_TRY(auto observation, read_observation(element));
        out.push_back(std::move(observation));
    }
    return out;
}


// "Teh" corrected to "The" without an instruction has size 6. A character outside the basic plane,
// such as most emoji, counts as 2.
std::size_t observation_size(const DictObservationDto& o) {
    return unicode::utf16_count(o.before) + unicode::utf16_count(o.after) +
           (o.instruction ? unicode::utf16_count(*o.instruction) : 0);
}

std::size_t observation_size(const std::vector<DictObservationDto>& observations) {
    std::size_t total = 0;
    for (const auto& o : observations) total += observation_size(o);
    return total;
}

std::string observation_pair_key(const DictObservationDto& o) {
    // Id, source and instruction stay out of the key, so the same text pair keeps its key when it
    // is observed again. The JSON quoting keeps ("ab", "c") apart from ("a", "bc"). Stored rows
    // are found by this hash, so a change in the compact form would cut them off from their
    // observations.
    return digest::sha256_hex(json::compact(Json::array({o.before, o.after})));
}

Result<ReviewAttempt> load_review_attempt(Connection& conn, std::string_view dictation_id,
                                          const DictObservationDto& observation) {
    ORVI_TRY(auto stmt,
             conn.prepare("SELECT attempts,reviewed_source FROM dict_review_attempts WHERE dictation_id=?1 AND pair_key=?2"));
    stmt.bind(1, dictation_id).bind(2, observation_pair_key(observation));
    ORVI_TRY(bool row, stmt.step());
    // A pair without a row has had no attempts and counts as not reviewed.
    if (!row) return ReviewAttempt{};
    ORVI_TRY(auto attempts, stmt.int64(0));
    ORVI_TRY(auto source, stmt.optional_text(1));
    // A NULL `reviewed_source` gives false. So does a pair reviewed as "chip" that is now observed
    // as "postread": it needs a review of its own.
    return ReviewAttempt{attempts, source && *source == observation.source};
}

namespace {

bool is_alphanumeric(UChar32 c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    auto category = u_charType(c);
    // The alphabetic property leaves out digits and numbers such as "²", so the number categories
    // are tested as well.
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

}  // namespace

// The offsets are bytes and have to lie on character boundaries. For "Haus", the span 0 to 4 is
// refused in "Hausboot" because "b" follows, and accepted in "Haus-Boot". An edge of the text
// counts as a word boundary.
bool is_whole_word_span(std::string_view text, std::size_t start, std::size_t end) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    if (start > 0 && start <= text.size()) {
        int32_t i = static_cast<int32_t>(start);
        UChar32 c = 0;
        // Steps back over a whole code point, since the last byte alone would not show that "ü" is
        // a letter. Ill-formed bytes give a negative value and count as a boundary.
        U8_PREV(s, 0, i, c);
        if (c >= 0 && is_alphanumeric(c)) return false;
    }
    if (end < text.size()) {
        int32_t i = static_cast<int32_t>(end);
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c >= 0 && is_alphanumeric(c)) return false;
    }
    return true;
}

void write_json_string_array(const std::vector<std::string>& texts, std::string& out) {
    // Appends to `out` without clearing it, so the caller can build a longer text around the
    // array.
    out += json::compact(Json(texts));
}

Result<std::vector<std::string>> parse_string_list_json(std::string_view text) {
    ORVI_TRY(auto value, json::parse(text));
    return read_json<std::vector<std::string>>(value);
}

std::optional<std::string> make_term_key(std::string_view text) {
    // White space inside the text is kept, so "New York" written with one blank and with two gives
    // two different keys.
    std::string trimmed = unicode::trim_white_space(text);
    if (trimmed.empty()) return std::nullopt;
    return unicode::to_lower(trimmed);
}

OrderedJson term_entry_json(const DictTermEntry& e) {
    OrderedJson out;
    out["termKey"] = e.term_key;
    out["term"] = e.term;
    out["origin"] = e.origin;
    out["createdAt"] = e.created_at;
    // Absent times are written as null, so every entry carries the same seven keys, in this order.
    out["lastUsedAt"] = e.last_used_at ? OrderedJson(*e.last_used_at) : OrderedJson();
    out["useCount"] = e.use_count;
    out["archivedAt"] = e.archived_at ? OrderedJson(*e.archived_at) : OrderedJson();
    return out;
}

Result<std::vector<DictTermEntry>> list_dict_terms(Connection& conn, bool include_archived) {
    std::string sql = "SELECT term_key,term,origin,created_at,last_used_at,use_count,archived_at FROM dict_terms";
    if (!include_archived) sql += " WHERE archived_at IS NULL";
    // NOCASE folds ASCII letters and no others. "apfel" and "Apfel" sort as equal, but "Ärger"
    // comes after "Zoo".
    sql += " ORDER BY term COLLATE NOCASE";
    ORVI_TRY(auto stmt, conn.prepare(sql));
    std::vector<DictTermEntry> out;
    while (true) {
        ORVI_TRY(bool row, stmt.step());
        if (!row) break;
        DictTermEntry e;
        ORVI_TRY(e.term_key, stmt.text(0));
        ORVI_TRY(e.term, stmt.text(1));
        ORVI_TRY(e.origin, stmt.text(2));
        ORVI_TRY(e.created_at, stmt.text(3));
        ORVI_TRY(e.last_used_at, stmt.optional_text(4));
        ORVI_TRY(e.use_count, stmt.int64(5));
        ORVI_TRY(e.archived_at, stmt.optional_text(6));
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace orvi::dictionary
