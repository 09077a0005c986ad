// The diagnosis record of an overview run: its reader, its JSON form and the stored lookup.
#include "base/digest.hpp"
#include "base/json_read.hpp"
#include "base/unicode.hpp"
#include "database/detail/dictionary_store.hpp"
#include "database/detail/overview.hpp"

namespace orvi {

using database::DictOverviewDiagnosisCodeDto;
using database::DictOverviewDiagnosisDto;
using database::DictOverviewDiagnosisSendDto;

// Converts the records of overview runs between typed structs and JSON, looks up a stored
// diagnosis, and computes the SHA-256 revisions of versions and dictations. Reading goes through
// strict parsing and one reader per record type; outcomes pass through looser intermediate structs
// that fill gaps with defaults. Writing keeps a fixed key order, and most of the text writers
// append to the caller's string. The JSON of a version list is also the input of the dictation
// revision, so a change to that format changes the revisions as well.
template <>
struct JsonReader<DictOverviewDiagnosisSendDto> {
    static Result<DictOverviewDiagnosisSendDto> read(const Json& v) {
        using D = DictOverviewDiagnosisSendDto;
        return read_record<D>(v, "DictOverviewDiagnosisSendDto", field("kind", &D::kind), field("result", &D::result));
    }
};

// Like the other readers it must be declared before the first code that would instantiate the
// template for this type, which is the diagnosis reader further down.
template <>
struct JsonReader<DictOverviewDiagnosisCodeDto> {
    static Result<DictOverviewDiagnosisCodeDto> read(const Json& v) {
        using D = DictOverviewDiagnosisCodeDto;
        return read_record<D>(v, "DictOverviewDiagnosisCodeDto", field("state", &D::state), field("code", &D::code),
                              field("count", &D::count));
    }
};

namespace {

// Differs from the final verdict in that the target origin may be missing. The reader below turns
// a missing one into an empty string.
struct VerdictWire {
    std::string entry_id, state;
    std::vector<std::string> codes;
    std::optional<std::string> target_origin;
};

// Mirrors the outcome record, but holds as optional what a stored record may lack. Run id, error
// and parent run stay optional in the final record too; the other optional members receive a
// default in parse_overview_outcome.
struct OutcomeWire {
    std::optional<std::string> run_id;
    std::string at, status;
    std::vector<std::string> dictations;
    std::uint64_t deferred = 0, oversized = 0, exhausted = 0, context_omitted = 0;
    std::optional<std::string> result_kind, status_label;
    std::uint64_t proposed = 0;
    std::optional<std::uint64_t> known;
    std::uint64_t filtered = 0;
    std::optional<std::uint64_t> deferred_context, invalid;
    std::optional<std::string> error;
    std::optional<std::vector<database::DictOverviewEntryVerdictDto>> verdicts;
    std::optional<std::vector<database::DictOverviewMemberDto>> membership;
    std::optional<std::string> parent_run_id;
};

}  // namespace

// Reads into the wire struct first, because the final verdict has no way to express a missing
// origin. After the conversion, missing and empty are the same.
template <>
struct JsonReader<database::DictOverviewEntryVerdictDto> {
    static Result<database::DictOverviewEntryVerdictDto> read(const Json& v) {
        ORVI_TRY(auto wire, read_record<VerdictWire>(v, "DictOverviewEntryVerdictDto", field("entryId", &VerdictWire::entry_id),
                                                      field("state", &VerdictWire::state), field("codes", &VerdictWire::codes),
                                                      field("targetOrigin", &VerdictWire::target_origin)));
        return database::DictOverviewEntryVerdictDto{std::move(wire.entry_id), std::move(wire.state), std::move(wire.codes),
                                                     wire.target_origin.value_or("")};
    }
};

template <>
struct JsonReader<database::DictOverviewMemberDto> {
    static Result<database::DictOverviewMemberDto> read(const Json& v) {
        using D = database::DictOverviewMemberDto;
        return read_record<D>(v, "DictOverviewMemberDto", field("id", &D::id), field("revision", &D::revision));
    }
};

}  // namespace orvi

namespace orvi::database {

// Appends compact JSON to the string and leaves what is already in it. Absence is written in two
// ways: a missing run id or error becomes null, while an empty membership and a missing parent run
// leave out their keys.
void serialize_overview_outcome(const DictOverviewOutcomeDto& d, std::string& out) {
    auto opt = [](const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(); };
    OrderedJson verdicts = OrderedJson::array();
    for (const auto& v : d.verdicts) {
        // A braced list made up only of pairs that start with a string becomes a JSON object, not
        // an array of arrays.
        verdicts.push_back(OrderedJson{{"entryId", v.entry_id}, {"state", v.state}, {"codes", v.codes}, {"targetOrigin", v.target_origin}});
    }
    OrderedJson o;
    o["runId"] = opt(d.run_id);
    o["at"] = d.at;
    o["status"] = d.status;
    o["dictations"] = d.dictations;
    o["deferred"] = d.deferred;
    o["oversized"] = d.oversized;
    o["exhausted"] = d.exhausted;
    o["contextOmitted"] = d.context_omitted;
    // Result kind and status label are plain strings here, so an unset one is written as an empty
    // string and not as null.
    o["resultKind"] = d.result_kind;
    o["statusLabel"] = d.status_label;
    o["proposed"] = d.proposed;
    o["known"] = d.known;
    o["filtered"] = d.filtered;
    o["deferredContext"] = d.deferred_context;
    o["invalid"] = d.invalid;
    o["error"] = opt(d.error);
    o["verdicts"] = std::move(verdicts);
    // Reading gives an empty list when the key is absent, so leaving it out loses nothing on a
    // round trip.
    if (!d.membership.empty()) {
        OrderedJson members = OrderedJson::array();
        for (const auto& m : d.membership) members.push_back(OrderedJson{{"id", m.id}, {"revision", m.revision}});
        o["membership"] = std::move(members);
    }
    if (d.parent_run_id) o["parentRunId"] = *d.parent_run_id;
    out += json::compact(o);
}

// Counterpart of serialize_overview_outcome. A new member has to be added to the wire struct, this
// field list, the copy below and the writer, or it is lost on the way.
Result<DictOverviewOutcomeDto> parse_overview_outcome(std::string_view text) {
    ORVI_TRY(auto value, json::parse_strict(text));
    using W = OutcomeWire;
    ORVI_TRY(auto w, read_record<W>(value, "DictOverviewOutcomeDto", field("runId", &W::run_id), field("at", &W::at),
                                    field("status", &W::status), field("dictations", &W::dictations),
                                    field("deferred", &W::deferred), field("oversized", &W::oversized),
                                    field("exhausted", &W::exhausted), field("contextOmitted", &W::context_omitted),
                                    field("resultKind", &W::result_kind), field("statusLabel", &W::status_label),
                                    field("proposed", &W::proposed), field("known", &W::known),
                                    field("filtered", &W::filtered), field("deferredContext", &W::deferred_context),
                                    field("invalid", &W::invalid), field("error", &W::error),
                                    field("verdicts", &W::verdicts), field("membership", &W::membership),
                                    field("parentRunId", &W::parent_run_id)));
    DictOverviewOutcomeDto d;
    d.run_id = std::move(w.run_id);
    d.at = std::move(w.at);
    d.status = std::move(w.status);
    d.dictations = std::move(w.dictations);
    d.deferred = w.deferred;
    d.oversized = w.oversized;
    d.exhausted = w.exhausted;
    d.context_omitted = w.context_omitted;
    // From here on absent values collapse into defaults: text becomes empty, counts become 0 and
    // lists become empty. A record without 'known' therefore cannot be told from one that counted
    // 0.
    d.result_kind = w.result_kind.value_or("");
    d.status_label = w.status_label.value_or("");
    d.proposed = w.proposed;
    d.known = w.known.value_or(0);
    d.filtered = w.filtered;
    d.deferred_context = w.deferred_context.value_or(0);
    d.invalid = w.invalid.value_or(0);
    d.error = std::move(w.error);
    d.verdicts = std::move(w.verdicts).value_or(std::vector<DictOverviewEntryVerdictDto>{});
    d.membership = std::move(w.membership).value_or(std::vector<DictOverviewMemberDto>{});
    d.parent_run_id = std::move(w.parent_run_id);
    return d;
}

// Reads straight into the final struct, without a wire struct or defaults of its own. The entries
// of 'sends' and 'codes' go through the two readers at the top.
Result<DictOverviewDiagnosisDto> read_overview_diagnosis(std::string_view text) {
    // Duplicate keys are refused by the strict parser.
    ORVI_TRY(auto value, json::parse_strict(text));
    using D = DictOverviewDiagnosisDto;
    return read_record<D>(
        value, "DictOverviewDiagnosisDto", field("runId", &D::run_id), field("at", &D::at), field("status", &D::status),
        field("resultKind", &D::result_kind), field("offered", &D::offered), field("oversized", &D::oversized),
        field("deferred", &D::deferred), field("exhausted", &D::exhausted), field("contextOmitted", &D::context_omitted),
        field("dictations", &D::dictations), field("dictationsOmitted", &D::dictations_omitted),
        field("entries", &D::entries), field("proposed", &D::proposed), field("known", &D::known),
        field("deferredContext", &D::deferred_context), field("invalid", &D::invalid), field("sends", &D::sends),
        field("sendsOmitted", &D::sends_omitted), field("repairRan", &D::repair_ran),
        field("repairBlocked", &D::repair_blocked), field("changedSources", &D::changed_sources),
        field("codes", &D::codes), field("codesOmitted", &D::codes_omitted), field("truncated", &D::truncated));
}

// Uses the same key names as read_overview_diagnosis, so both lists must change together. Unlike
// the outcome writer, it returns the JSON value and leaves turning it into text to the caller.
OrderedJson serialize_overview_diagnosis(const DictOverviewDiagnosisDto& d) {
    OrderedJson sends = OrderedJson::array();
    for (const auto& s : d.sends) sends.push_back(OrderedJson{{"kind", s.kind}, {"result", s.result}});
    OrderedJson codes = OrderedJson::array();
    for (const auto& c : d.codes) codes.push_back(OrderedJson{{"state", c.state}, {"code", c.code}, {"count", c.count}});
    OrderedJson o;
    o["runId"] = d.run_id;
    o["at"] = d.at;
    o["status"] = d.status;
    o["resultKind"] = d.result_kind;
    o["offered"] = d.offered;
    o["oversized"] = d.oversized;
    o["deferred"] = d.deferred;
    o["exhausted"] = d.exhausted;
    o["contextOmitted"] = d.context_omitted;
    o["dictations"] = d.dictations;
    o["dictationsOmitted"] = d.dictations_omitted;
    o["entries"] = d.entries;
    o["proposed"] = d.proposed;
    o["known"] = d.known;
    o["deferredContext"] = d.deferred_context;
    o["invalid"] = d.invalid;
    o["sends"] = std::move(sends);
    o["sendsOmitted"] = d.sends_omitted;
    o["repairRan"] = d.repair_ran;
    o["repairBlocked"] = d.repair_blocked;
    o["changedSources"] = d.changed_sources;
    o["codes"] = std::move(codes);
    o["codesOmitted"] = d.codes_omitted;
    o["truncated"] = d.truncated;
    return o;
}

// Has three outcomes: an error if the database fails, an empty value if there is no usable record,
// and otherwise the diagnosis. It expects a connection that the caller has already locked.
Result<std::optional<DictOverviewDiagnosisDto>> load_overview_diagnosis(Connection& conn, std::string_view run_id) {
    ORVI_TRY(auto stmt, conn.prepare("SELECT diagnosis_json FROM dict_overview_run_diagnostics WHERE run_id=?1"));
    stmt.bind(1, run_id);
    ORVI_TRY(bool row, stmt.step());
    if (!row) return std::optional<DictOverviewDiagnosisDto>();
    ORVI_TRY(auto text, stmt.text(0));
    auto read = read_overview_diagnosis(text);
    // A stored record that cannot be parsed is reported like a missing one, so a damaged diagnosis
    // does not turn the lookup into an error.
    if (!read) return std::optional<DictOverviewDiagnosisDto>();
    return std::optional<DictOverviewDiagnosisDto>(std::move(read).value());
}

// Entry point for callers that do not hold the database lock; it is kept for the whole lookup.
Result<std::optional<DictOverviewDiagnosisDto>> load_overview_diagnostics(DatabaseState& state, std::string_view run_id) {
    ORVI_TRY(auto db, lock_dictation_db(state));
    return load_overview_diagnosis(*db, run_id);
}

namespace {

// This form is hashed by dictation_overview_revision, so renaming, reordering or adding a key
// gives every dictation that has versions a new revision, even though its content is unchanged.
OrderedJson version_value(const DictOverviewVersionDto& v) {
    OrderedJson o;
    o["id"] = v.id;
    o["revision"] = v.revision;
    o["at"] = v.at ? OrderedJson(*v.at) : OrderedJson();
    o["source"] = v.source;
    o["text"] = v.text;
    // Left out when unset, while a missing time is written as null. Setting a reference later
    // alters the dictation's revision but not the version's own, which was computed without it.
    if (v.reference) o["reference"] = *v.reference;
    return o;
}

OrderedJson versions_value(const std::vector<DictOverviewVersionDto>& versions) {
    OrderedJson out = OrderedJson::array();
    for (const auto& v : versions) out.push_back(version_value(v));
    return out;
}

}  // namespace

// The revision is copied from the record and not recomputed, so it has to be set before this is
// called. As with versions, a missing reference leaves out its key.
OrderedJson serialize_overview_dictations_value(const std::vector<DictOverviewDictationDto>& dictations) {
    OrderedJson out = OrderedJson::array();
    for (const auto& d : dictations) {
        OrderedJson o;
        o["id"] = d.id;
        o["revision"] = d.revision;
        o["createdAt"] = d.created_at;
        o["versions"] = versions_value(d.versions);
        if (d.reference) o["reference"] = *d.reference;
        out.push_back(std::move(o));
    }
    return out;
}

// Appends without clearing, which the revision function below relies on to build its text around
// the list.
void serialize_overview_versions(const std::vector<DictOverviewVersionDto>& versions, std::string& out) {
    out += json::compact(versions_value(versions));
}

void serialize_overview_input(const DictOverviewInputDto& input, std::string& out) {
    out += json::compact(overview_input_to_value(input));
}

// Adds a version together with its revision. Blank text is dropped silently, so the list may be no
// longer after the call than before it.
void push_overview_version(std::vector<DictOverviewVersionDto>& versions, std::string_view id, std::string_view source,
                           std::int64_t n, const std::optional<std::string>& at, std::string_view text) {
    if (unicode::is_blank(text)) return;
    // Hashing a JSON array keeps the borders between the parts: id 'a' with source 'bc' and id
    // 'ab' with source 'c' would be the same when simply joined, but differ as ["a","bc"] and
    // ["ab","c"]. The time is not part of the key, so the same text under another time keeps its
    // revision, while a new number changes it.
    OrderedJson key = OrderedJson::array({std::string(id), std::string(source), n, std::string(text)});
    versions.push_back(DictOverviewVersionDto{std::string(id), digest::sha256_hex(json::compact(key)), at,
                                              std::string(source), std::string(text), std::nullopt});
}

// Covers the number and the full version list, including times, references and order. With the
// number 3 and no versions the hashed text is '[3,[]]', and swapping two different versions gives
// another revision.
std::string dictation_overview_revision(std::int64_t n, const std::vector<DictOverviewVersionDto>& versions) {
    std::string text = "[" + std::to_string(n) + ",";
    serialize_overview_versions(versions, text);
    text += "]";
    return digest::sha256_hex(text);
}

// Compares exact bytes, so a text that differs only in case or in a trailing space counts as not
// present. An empty list gives false.
bool version_text_present(const std::vector<DictOverviewVersionDto>& versions, std::string_view text) {
    for (const auto& v : versions) {
        if (v.text == text) return true;
    }
    return false;
}

}  // namespace orvi::database
