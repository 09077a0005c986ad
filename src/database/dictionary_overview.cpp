// The diagnosis record of an overview run: its reader, its JSON form and the stored lookup.
#include "base/json_read.hpp"
#include "database/dictionary_store.hpp"

namespace orvi {

using database::DictOverviewDiagnosisCodeDto;
using database::DictOverviewDiagnosisDto;
using database::DictOverviewDiagnosisSendDto;

template <>
struct JsonReader<DictOverviewDiagnosisSendDto> {
    static Result<DictOverviewDiagnosisSendDto> read(const Json& v) {
        using D = DictOverviewDiagnosisSendDto;
        return read_record<D>(v, "DictOverviewDiagnosisSendDto", field("kind", &D::kind), field("result", &D::result));
    }
};

template <>
struct JsonReader<DictOverviewDiagnosisCodeDto> {
    static Result<DictOverviewDiagnosisCodeDto> read(const Json& v) {
        using D = DictOverviewDiagnosisCodeDto;
        return read_record<D>(v, "DictOverviewDiagnosisCodeDto", field("state", &D::state), field("code", &D::code),
                              field("count", &D::count));
    }
};

}  // namespace orvi

namespace orvi::database {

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

Result<std::optional<DictOverviewDiagnosisDto>> load_overview_diagnosis(Connection& conn, std::string_view run_id) {
    ORVI_TRY(auto stmt, conn.prepare("SELECT diagnosis_json FROM dict_overview_run_diagnostics WHERE run_id=?1"));
    stmt.bind(1, run_id);
    ORVI_TRY(bool row, stmt.step());
    if (!row) return std::optional<DictOverviewDiagnosisDto>();
    ORVI_TRY(auto text, stmt.text(0));
    auto read = read_overview_diagnosis(text);
    if (!read) return std::optional<DictOverviewDiagnosisDto>();
    return std::optional<DictOverviewDiagnosisDto>(std::move(read).value());
}

Result<std::optional<DictOverviewDiagnosisDto>> load_overview_diagnostics(DatabaseState& state, std::string_view run_id) {
    ORVI_TRY(auto db, lock_dictation_db(state));
    return load_overview_diagnosis(*db, run_id);
}

}  // namespace orvi::database
