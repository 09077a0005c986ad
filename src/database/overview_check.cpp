// Overview answers: reading a model's raw suggestion values into entries, and checking entries
// against the run's stored batch and the current database (quotes, whole-word variants,
// changed sources, known targets, conflicts between entries, the three kept proposals).
#include <algorithm>
#include <set>

#include "base/json_read.hpp"
#include "base/unicode.hpp"
#include "database/detail/overview.hpp"

namespace orvi {

using database::DictOverviewEntryDto;
using database::DictOverviewEvidenceDto;
using database::DictOverviewSuggestionDto;

namespace check_detail {
struct EvidenceWire {
    std::optional<std::string> reference, dictation_id, version_id, revision;
    std::string quote, variant;
    std::optional<std::string> passage;
};
}  // namespace check_detail

template <>
struct JsonReader<DictOverviewEvidenceDto> {
    static Result<DictOverviewEvidenceDto> read(const Json& v) {
        using W = check_detail::EvidenceWire;
        ORVI_TRY(auto w, read_record<W>(v, "DictOverviewEvidenceDto", field("reference", &W::reference),
                                        field("dictationId", &W::dictation_id), field("versionId", &W::version_id),
                                        field("revision", &W::revision), field("quote", &W::quote),
                                        field("variant", &W::variant), field("passage", &W::passage)));
        return DictOverviewEvidenceDto{std::move(w.reference), w.dictation_id.value_or(""), w.version_id.value_or(""),
                                       w.revision.value_or(""), std::move(w.quote), std::move(w.variant),
                                       std::move(w.passage)};
    }
};

template <>
struct JsonReader<DictOverviewSuggestionDto> {
    static Result<DictOverviewSuggestionDto> read(const Json& v) {
        using D = DictOverviewSuggestionDto;
        return read_record<D>(v, "DictOverviewSuggestionDto", field("term", &D::term), field("variants", &D::variants),
                              field("evidence", &D::evidence), field("reason", &D::reason));
    }
};

Result<DictOverviewEntryDto> JsonReader<DictOverviewEntryDto>::read(const Json& v) {
    using D = DictOverviewEntryDto;
    return read_record<D>(v, "DictOverviewEntryDto", field("entryId", &D::entry_id), field("suggestion", &D::suggestion));
}

}  // namespace orvi

namespace orvi::database {

namespace check_detail {

constexpr std::size_t kMaxEntries = 64;
constexpr std::size_t kMaxKept = 3;

// Bytes of the UTF-8 character that begins at `i`.
std::size_t char_length(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    return std::min(n, s.size() - i);
}

// Every character replaced by its own composition, never composed with a neighbour; `map`
// (when given) takes each output byte back to the offset of the character that produced it.
std::string charwise_nfc(std::string_view text, std::vector<std::size_t>* map = nullptr) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = char_length(text, i);
        std::string one = unicode::nfc(text.substr(i, n));
        out += one;
        if (map) map->insert(map->end(), one.size(), i);
        i += n;
    }
    if (map) map->push_back(text.size());
    return out;
}

std::string entry_key(std::string_view text) { return unicode::to_lower(charwise_nfc(text)); }
std::string lower_trimmed(std::string_view text) { return unicode::to_lower(unicode::trim_white_space(text)); }

std::vector<std::size_t> find_occurrences(std::string_view text, std::string_view needle) {
    std::vector<std::size_t> out;
    if (needle.empty()) return out;
    for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) {
        out.push_back(pos);
    }
    return out;
}

// Tab, line feed, carriage return, space and no-break space: the bytes of one such character at `i`, or 0.
std::size_t quote_space_at(std::string_view s, std::size_t i) {
    char c = s[i];
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') return 1;
    if (c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') return 2;
    return 0;
}

bool has_quote_space(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (quote_space_at(s, i)) return true;
    }
    return false;
}

std::string collapse_whitespace_with_map(std::string_view text, std::vector<std::size_t>& map) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (std::size_t n = quote_space_at(text, i)) {
            out += ' ';
            map.push_back(i);
            i += n;
            while (i < text.size() && (n = quote_space_at(text, i))) i += n;
            continue;
        }
        out += text[i];
        map.push_back(i);
        ++i;
    }
    map.push_back(text.size());
    return out;
}

std::string strip_whitespace(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (std::size_t n = quote_space_at(text, i)) {
            i += n;
            continue;
        }
        out += text[i++];
    }
    return out;
}

struct QuoteMatch {
    std::string passage, spelling;
    bool operator==(const QuoteMatch&) const = default;
};

// The accepted passage of `quote` in `text` with the variant's spelling in it, or the code.
Result<QuoteMatch> search_quote(std::string_view text, std::string_view quote, std::string_view variant) {
    if (quote.empty() || unicode::trim_white_space(quote) != quote) return fail("quote_not_found");
    std::vector<QuoteMatch> pairs;
    auto try_slice = [&](std::string_view slice) {
        auto located = locate_variant_in_quote(slice, variant);
        if (located) pairs.push_back({std::string(slice), std::move(located).value()});
    };
    for (auto pos : find_occurrences(text, quote)) try_slice(text.substr(pos, quote.size()));
    if (pairs.empty() && has_quote_space(quote)) {
        std::vector<std::size_t> text_map, quote_map;
        std::string collapsed_text = collapse_whitespace_with_map(text, text_map);
        std::string collapsed_quote = collapse_whitespace_with_map(quote, quote_map);
        for (auto pos : find_occurrences(collapsed_text, collapsed_quote)) {
            std::size_t begin = text_map[pos], end = text_map[pos + collapsed_quote.size()];
            try_slice(text.substr(begin, end - begin));
        }
    }
    if (!pairs.empty()) {
        for (const auto& p : pairs) {
            if (!(p == pairs.front())) return fail("ambiguous_quote");
        }
        return pairs.front();
    }
    if (!find_occurrences(text, quote).empty() ||
        !find_occurrences(strip_whitespace(text), strip_whitespace(quote)).empty()) {
        return fail("variant_not_in_quote");
    }
    return fail("quote_not_found");
}

Result<bool> find_confirming_hit(Connection& conn, std::string_view term, const std::vector<std::string>& variants) {
    std::set<std::string> wanted;
    for (const auto& v : variants) wanted.insert(lower_trimmed(v));
    ORVI_TRY(auto stmt, conn.prepare("SELECT dictation_id,observed,variants_json FROM dict_candidate_hits WHERE "
                                     "term_key=?1 AND signal IN ('inapp','edit')"));
    stmt.bind(1, lower_trimmed(term));
    while (true) {
        ORVI_TRY(bool row, stmt.step());
        if (!row) return false;
        ORVI_TRY(auto dictation_id, stmt.optional_text(0));
        if (!dictation_id || dictation_id->empty()) continue;
        ORVI_TRY(auto observed, stmt.optional_text(1));
        if (observed && wanted.count(lower_trimmed(*observed))) return true;
        ORVI_TRY(auto variants_json, stmt.optional_text(2));
        if (!variants_json) continue;
        auto listed = dictionary::parse_string_list_json(*variants_json);
        if (!listed) continue;
        for (const auto& v : *listed) {
            if (wanted.count(lower_trimmed(v))) return true;
        }
    }
}

Result<bool> target_known(Connection& conn, std::string_view term) {
    ORVI_TRY(auto stmt, conn.prepare("SELECT EXISTS(SELECT 1 FROM dict_terms WHERE term_key=?1) OR EXISTS(SELECT 1 FROM "
                                     "dict_rejected WHERE term_key=?1) OR EXISTS(SELECT 1 FROM dict_candidates WHERE "
                                     "term_key=?1 AND state IN ('proposed','accepted','rejected'))"));
    stmt.bind(1, lower_trimmed(term));
    ORVI_TRY(bool row, stmt.step());
    if (!row) return false;
    ORVI_TRY(auto known, stmt.int64(0));
    return known != 0;
}

bool same_versions(const DictOverviewDictationDto& stored, const DictOverviewDictationDto& current) {
    if (stored.id != current.id || stored.revision != current.revision || stored.versions.size() != current.versions.size())
        return false;
    for (std::size_t i = 0; i < stored.versions.size(); ++i) {
        const auto& a = stored.versions[i];
        const auto& b = current.versions[i];
        if (a.id != b.id || a.revision != b.revision || a.text != b.text) return false;
    }
    return true;
}

bool in_some_version(const std::vector<DictOverviewDictationDto>& dictations, std::string_view term) {
    std::string needle = unicode::nfc(term);
    for (const auto& d : dictations) {
        for (const auto& v : d.versions) {
            std::string text = unicode::nfc(v.text);
            for (auto pos : find_occurrences(text, needle)) {
                if (dictionary::is_whole_word_span(text, pos, pos + needle.size())) return true;
            }
        }
    }
    return false;
}

struct Located {
    const DictOverviewDictationDto* dictation = nullptr;
    const DictOverviewVersionDto* version = nullptr;
};

Located locate_version(const std::vector<DictOverviewDictationDto>& dictations, const DictOverviewEvidenceDto& ev) {
    std::string reference = ev.reference ? unicode::trim_white_space(*ev.reference) : std::string();
    for (const auto& d : dictations) {
        for (const auto& v : d.versions) {
            if (!reference.empty()) {
                if (v.reference && *v.reference == reference) return {&d, &v};
                continue;
            }
            if ((ev.dictation_id.empty() || ev.dictation_id == d.id) && (ev.version_id.empty() || ev.version_id == v.id) &&
                (ev.revision.empty() || ev.revision == v.revision)) {
                return {&d, &v};
            }
        }
    }
    return {};
}

constexpr const char* kOriginWords[] = {"confirmed", "in_version", "inferred"};

}  // namespace check_detail

Result<std::string> locate_variant_in_quote(std::string_view passage, std::string_view variant) {
    using namespace check_detail;
    std::vector<std::size_t> map;
    std::string normal = charwise_nfc(passage, &map);
    std::string needle = charwise_nfc(variant);
    auto found = find_occurrences(normal, needle);
    if (found.empty()) return fail("variant_not_in_quote");
    std::optional<std::string> kept;
    for (auto pos : found) {
        if (!dictionary::is_whole_word_span(normal, pos, pos + needle.size())) continue;
        std::size_t begin = map[pos], end = map[pos + needle.size()];
        std::string spelling(passage.substr(begin, end - begin));
        if (!kept) {
            kept = std::move(spelling);
        } else if (*kept != spelling) {
            return fail("ambiguous_quote");
        }
    }
    if (!kept) return fail("variant_not_in_quote");
    return std::move(*kept);
}

OrderedJson overview_evidence_json(const DictOverviewEvidenceDto& e) {
    OrderedJson o;
    if (e.reference) o["reference"] = *e.reference;
    o["dictationId"] = e.dictation_id;
    o["versionId"] = e.version_id;
    o["revision"] = e.revision;
    o["quote"] = e.quote;
    o["variant"] = e.variant;
    if (e.passage) o["passage"] = *e.passage;
    return o;
}

OrderedJson overview_entry_json(const DictOverviewEntryDto& entry) {
    OrderedJson evidence = OrderedJson::array();
    for (const auto& e : entry.suggestion.evidence) evidence.push_back(overview_evidence_json(e));
    OrderedJson suggestion;
    suggestion["term"] = entry.suggestion.term;
    suggestion["variants"] = entry.suggestion.variants;
    suggestion["evidence"] = std::move(evidence);
    suggestion["reason"] = entry.suggestion.reason;
    return OrderedJson{{"entryId", entry.entry_id}, {"suggestion", std::move(suggestion)}};
}

namespace check_detail {

// A member of a raw value: absent (missing or null), or a text; anything else fails.
Result<std::optional<std::string>> raw_text(const Json* member) {
    if (member == nullptr || member->is_null()) return std::optional<std::string>();
    if (!member->is_string()) return fail("invalid_shape");
    return std::optional<std::string>(member->get<std::string>());
}

const Json* raw_member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool within(const std::string& text, std::size_t low, std::size_t high) {
    std::size_t n = unicode::scalar_count(text);
    return n >= low && n <= high;
}

bool has_white_space(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = char_length(text, i);
        if (unicode::is_blank(text.substr(i, n))) return true;
        i += n;
    }
    return false;
}

Result<DictOverviewEvidenceDto> read_raw_evidence(const Json& item) {
    static constexpr const char* kKeys[] = {"reference", "dictationId", "versionId", "revision", "quote", "variant"};
    std::optional<std::string> values[6];
    if (item.is_object()) {
        for (int i = 0; i < 6; ++i) { ORVI_TRY(values[i], raw_text(raw_member(item, kKeys[i]))); }
    } else if (item.is_array()) {
        if (item.size() > 6) return fail("invalid_shape");
        for (std::size_t i = 0; i < item.size(); ++i) { ORVI_TRY(values[i], raw_text(&item[i])); }
    } else {
        return fail("invalid_shape");
    }
    auto& [reference, dictation_id, version_id, revision, quote, variant] = values;
    DictOverviewEvidenceDto out;
    if (reference) {
        if (!within(*reference, 1, 64) || has_white_space(*reference)) return fail("invalid_shape");
        out.reference = *reference;
    } else if (!dictation_id || !within(*dictation_id, 1, 128) || !version_id || !within(*version_id, 1, 256) ||
               !revision || !within(*revision, 1, 128)) {
        return fail("invalid_shape");
    }
    if (dictation_id && within(*dictation_id, 1, 128)) out.dictation_id = *dictation_id;
    if (version_id && within(*version_id, 1, 256)) out.version_id = *version_id;
    if (revision && within(*revision, 1, 128)) out.revision = *revision;
    if (!quote || unicode::scalar_count(*quote) > 1500) return fail("invalid_shape");
    if (!variant || !within(*variant, 1, 120)) return fail("invalid_shape");
    out.quote = *quote;
    out.variant = *variant;
    return out;
}

Result<DictOverviewSuggestionDto> read_raw_suggestion(const Json& value) {
    if (!value.is_object()) return fail("invalid_shape");
    const Json* suggestion = &value;
    if (const Json* inner = raw_member(value, "suggestion")) {
        if (!inner->is_object()) return fail("invalid_shape");
        suggestion = inner;
    }
    DictOverviewSuggestionDto out;
    ORVI_TRY(auto term, raw_text(raw_member(*suggestion, "term")));
    ORVI_TRY(auto reason, raw_text(raw_member(*suggestion, "reason")));
    if (!term || !within(*term, 1, 120) || unicode::trim_white_space(*term) != *term) return fail("invalid_shape");
    if (!reason || !within(*reason, 1, 1000) || unicode::is_blank(*reason)) return fail("invalid_shape");
    out.term = *term;
    out.reason = *reason;
    const Json* variants = raw_member(*suggestion, "variants");
    if (variants == nullptr || variants->is_null() || !variants->is_array() || variants->size() > 16)
        return fail("invalid_shape");
    for (const auto& v : *variants) {
        if (!v.is_string()) return fail("invalid_shape");
        auto text = v.get<std::string>();
        if (!within(text, 1, 120) || unicode::trim_white_space(text) != text ||
            std::find(out.variants.begin(), out.variants.end(), text) != out.variants.end()) {
            return fail("invalid_shape");
        }
        out.variants.push_back(std::move(text));
    }
    const Json* evidence = raw_member(*suggestion, "evidence");
    if (evidence == nullptr || evidence->is_null() || !evidence->is_array() || evidence->empty() || evidence->size() > 16)
        return fail("invalid_shape");
    for (const auto& item : *evidence) {
        ORVI_TRY(auto e, read_raw_evidence(item));
        out.evidence.push_back(std::move(e));
    }
    return out;
}

}  // namespace check_detail

OrderedJson read_overview_entry_values(const std::vector<Json>& values) {
    OrderedJson out = OrderedJson::array();
    std::size_t count = std::min(values.size(), check_detail::kMaxEntries);
    for (std::size_t i = 0; i < count; ++i) {
        DictOverviewEntryDto entry;
        entry.entry_id = std::to_string(i + 1);
        entry.entry_id.insert(entry.entry_id.begin(), 'e');
        auto read = check_detail::read_raw_suggestion(values[i]);
        OrderedJson item;
        item["entryId"] = entry.entry_id;
        item["valid"] = read.ok();
        if (read) {
            entry.suggestion = std::move(read).value();
        } else {
            item["code"] = "invalid_shape";
        }
        item["entry"] = overview_entry_json(entry);
        out.push_back(std::move(item));
    }
    return out;
}

OrderedJson overview_validation_json(const OverviewCheckResult& r) {
    OrderedJson verdicts = OrderedJson::array();
    for (const auto& v : r.verdicts) {
        verdicts.push_back(OrderedJson{{"entryId", v.entry_id}, {"state", v.state}, {"codes", v.codes},
                                       {"targetOrigin", v.target_origin}});
    }
    OrderedJson o;
    o["usable"] = r.usable;
    o["planError"] = r.plan_error ? OrderedJson(*r.plan_error) : OrderedJson();
    o["entries"] = std::move(verdicts);
    o["proposed"] = r.proposed;
    o["filtered"] = r.filtered;
    o["deferred"] = r.deferred;
    o["invalid"] = r.invalid;
    o["capped"] = r.capped;
    return o;
}

Result<OverviewCheckResult> check_overview_entries(Connection& conn,
                                                   const std::vector<DictOverviewDictationDto>& dictations,
                                                   const std::vector<DictOverviewEntryDto>& entries) {
    using namespace check_detail;
    OverviewCheckResult result;
    if (entries.size() > kMaxEntries) {
        result.usable = false;
        result.plan_error = "too_many_entries";
        return result;
    }
    // The batch as it stands now.
    std::map<std::string, std::optional<DictOverviewDictationDto>> current;
    bool batch_changed = false;
    for (const auto& d : dictations) {
        ORVI_TRY(auto now, load_dictation_versions(conn, d.id));
        if (!now || !same_versions(d, *now)) batch_changed = true;
        current[d.id] = std::move(now);
    }
    // Entry ids and variants claimed for different targets.
    std::vector<std::string> ids;
    std::vector<bool> duplicate;
    std::set<std::string> seen_ids;
    std::map<std::string, std::string> variant_targets;  // variant key -> term key, empty on conflict
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& raw_id = entries[i].entry_id;
        std::string id = unicode::is_blank(raw_id) ? "e" + std::to_string(i + 1) : raw_id;
        duplicate.push_back(!seen_ids.insert(id).second);
        ids.push_back(std::move(id));
        std::string term_key = entry_key(entries[i].suggestion.term);
        for (const auto& v : entries[i].suggestion.variants) {
            std::string key = entry_key(v);
            if (key.empty()) continue;
            auto [it, inserted] = variant_targets.emplace(key, term_key);
            if (!inserted && it->second != term_key) it->second.clear();
        }
    }
    std::set<std::string> reached_targets;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& s = entries[i].suggestion;
        DictOverviewEntryVerdictDto verdict{ids[i], "invalid", {}, ""};
        auto settle = [&](const char* state, std::vector<std::string> codes) {
            verdict.state = state;
            verdict.codes = std::move(codes);
            std::string_view st = state;
            ++(st == "deferred" ? result.deferred : st == "filtered" ? result.filtered : result.invalid);
            result.verdicts.push_back(verdict);
        };
        std::string term_key = entry_key(s.term);
        bool conflict = false;
        for (const auto& v : s.variants) {
            auto it = variant_targets.find(entry_key(v));
            if (it != variant_targets.end() && it->second != term_key) conflict = true;
        }
        bool blank = unicode::is_blank(s.term) || s.term.empty();
        for (const auto& v : s.variants) blank = blank || unicode::trim_white_space(v).empty();
        if (duplicate[i]) {
            settle("invalid", {"invalid_shape"});
            continue;
        }
        if (conflict) {
            settle("invalid", {"conflicting_target"});
            continue;
        }
        if (blank) {
            settle("invalid", {"invalid_shape"});
            continue;
        }
        ORVI_TRY(bool known, target_known(conn, s.term));
        if (known) {
            settle("filtered", {});
            continue;
        }
        std::vector<std::string> codes;
        std::vector<DictOverviewEvidenceDto> accepted;
        std::set<std::string> spellings;
        for (const auto& ev : s.evidence) {
            if (std::find(s.variants.begin(), s.variants.end(), ev.variant) == s.variants.end()) {
                codes.push_back("variant_not_in_quote");
                continue;
            }
            auto located = locate_version(dictations, ev);
            if (!located.version) {
                codes.push_back("unknown_reference");
                continue;
            }
            const auto& now = current[located.dictation->id];
            bool unchanged = false;
            if (now) {
                for (const auto& v : now->versions) {
                    if (v.id == located.version->id) unchanged = v.text == located.version->text;
                    if (v.id == located.version->id) break;
                }
            }
            if (!unchanged) {
                codes.push_back("source_changed");
                continue;
            }
            auto match = search_quote(located.version->text, ev.quote, ev.variant);
            if (!match) {
                codes.push_back(match.error());
                continue;
            }
            spellings.insert(match->spelling);
            accepted.push_back(DictOverviewEvidenceDto{std::nullopt, located.dictation->id, located.version->id,
                                                       located.version->revision, std::move(match->passage),
                                                       std::move(match->spelling), std::nullopt});
        }
        if (std::find(codes.begin(), codes.end(), "source_changed") != codes.end()) {
            settle("deferred", {"source_changed"});
            continue;
        }
        if (!codes.empty()) {
            settle("invalid", std::move(codes));
            continue;
        }
        bool all_evidenced = true;
        for (const auto& v : s.variants) all_evidenced = all_evidenced && spellings.count(v) > 0;
        if (!all_evidenced) {
            settle("invalid", {"variant_not_in_quote"});
            continue;
        }
        std::optional<bool> confirmed;
        if (batch_changed) {
            ORVI_TRY(confirmed, find_confirming_hit(conn, s.term, s.variants));
            if (!*confirmed) {
                settle("deferred", {"source_changed"});
                continue;
            }
        }
        if (!reached_targets.insert(term_key).second) {
            settle("invalid", {"conflicting_target"});
            continue;
        }
        if (!confirmed) { ORVI_TRY(confirmed, find_confirming_hit(conn, s.term, s.variants)); }
        int origin = *confirmed ? 0 : in_some_version(dictations, s.term) ? 1 : 2;
        verdict.state = "proposed";
        verdict.target_origin = kOriginWords[origin];
        result.verdicts.push_back(verdict);
        ++result.proposed;
        if (result.kept.size() >= kMaxKept) {
            ++result.capped;
            continue;
        }
        DictOverviewEntryDto kept = entries[i];
        kept.entry_id = ids[i];
        kept.suggestion.variants.clear();
        for (const auto& e : accepted) kept.suggestion.variants.push_back(e.variant);
        std::sort(kept.suggestion.variants.begin(), kept.suggestion.variants.end());
        kept.suggestion.variants.erase(std::unique(kept.suggestion.variants.begin(), kept.suggestion.variants.end()),
                                       kept.suggestion.variants.end());
        kept.suggestion.evidence = std::move(accepted);
        result.origins[ids[i]] = origin;
        result.kept.push_back(std::move(kept));
    }
    return result;
}

Result<OverviewCheckResult> validate_overview_entries(DatabaseState& state, std::string_view run_id,
                                                      const std::vector<DictOverviewEntryDto>& entries) {
    ORVI_TRY(auto db, lock_dictation_db(state));
    // Rolled back when it goes out of scope: the check stores nothing.
    ORVI_TRY(auto tx, Transaction::begin(*db, Transaction::Mode::Deferred));
    ORVI_TRY(auto open, read_open_overview(*db, run_id));
    return check_overview_entries(*db, open.input.dictations, entries);
}

}  // namespace orvi::database
