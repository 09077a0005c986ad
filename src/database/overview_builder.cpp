// The overview batch: the dictionary context, each dictation's versions, the budget step, the
// model-facing form and the stored form read back.
#include "base/json_read.hpp"
#include "database/detail/overview.hpp"

namespace orvi {

using database::DictOverviewDictationDto;
using database::DictOverviewInputDto;
using database::DictOverviewVersionDto;

template <>
struct JsonReader<DictOverviewVersionDto> {
    static Result<DictOverviewVersionDto> read(const Json& v) {
        using D = DictOverviewVersionDto;
        return read_record<D>(v, "DictOverviewVersionDto", field("id", &D::id), field("revision", &D::revision),
                              field("at", &D::at), field("source", &D::source), field("text", &D::text),
                              field("reference", &D::reference));
    }
};

template <>
struct JsonReader<DictOverviewDictationDto> {
    static Result<DictOverviewDictationDto> read(const Json& v) {
        using D = DictOverviewDictationDto;
        return read_record<D>(v, "DictOverviewDictationDto", field("id", &D::id), field("revision", &D::revision),
                              field("createdAt", &D::created_at), field("versions", &D::versions),
                              field("reference", &D::reference));
    }
};

}  // namespace orvi

namespace orvi::database {

namespace builder_detail {

std::string dictation_label(std::size_t n) {
    std::string label = std::to_string(n);
    label.insert(label.begin(), 'd');
    return label;
}
std::string version_label(const std::string& dictation, std::size_t k) { return dictation + "/v" + std::to_string(k); }

std::size_t input_size(const DictOverviewInputDto& input) {
    std::string text;
    text.reserve(128);
    serialize_overview_input(input, text);
    return text.size();
}

Result<std::vector<std::string>> column_texts(Connection& conn, std::string_view sql) {
    ORVI_TRY(auto stmt, conn.prepare(sql));
    std::vector<std::string> out;
    while (true) {
        ORVI_TRY(bool row, stmt.step());
        if (!row) break;
        ORVI_TRY(auto text, stmt.text(0));
        out.push_back(std::move(text));
    }
    return out;
}

}  // namespace builder_detail

DictOverviewModelInputDto overview_model_input(const DictOverviewInputDto& input) {
    DictOverviewModelInputDto model;
    model.language = input.language;
    model.dictionary = input.dictionary;
    model.open_suggestions = input.open_suggestions;
    model.user_rejected = input.user_rejected;
    model.context_omitted = input.context_omitted;
    for (std::size_t p = 0; p < input.dictations.size(); ++p) {
        const auto& d = input.dictations[p];
        DictOverviewModelDictationDto md;
        std::string positional = builder_detail::dictation_label(p + 1);
        md.reference = d.reference.value_or(positional);
        md.created_at = d.created_at;
        for (std::size_t j = 0; j < d.versions.size(); ++j) {
            const auto& v = d.versions[j];
            md.versions.push_back({v.reference.value_or(builder_detail::version_label(positional, j + 1)), v.at, v.source,
                                   v.text});
        }
        model.dictations.push_back(std::move(md));
    }
    return model;
}

OrderedJson overview_model_input_value(const DictOverviewModelInputDto& model) {
    OrderedJson dictations = OrderedJson::array();
    for (const auto& d : model.dictations) {
        OrderedJson versions = OrderedJson::array();
        for (const auto& v : d.versions) {
            OrderedJson o;
            o["reference"] = v.reference;
            o["at"] = v.at ? OrderedJson(*v.at) : OrderedJson();
            o["source"] = v.source;
            o["text"] = v.text;
            versions.push_back(std::move(o));
        }
        OrderedJson o;
        o["reference"] = d.reference;
        o["createdAt"] = d.created_at;
        o["versions"] = std::move(versions);
        dictations.push_back(std::move(o));
    }
    OrderedJson o;
    o["language"] = model.language;
    o["dictionary"] = model.dictionary;
    o["openSuggestions"] = model.open_suggestions;
    o["userRejected"] = model.user_rejected;
    o["contextOmitted"] = model.context_omitted;
    o["dictations"] = std::move(dictations);
    return o;
}

void serialize_overview_model_input(const DictOverviewModelInputDto& model, std::string& out) {
    out += json::compact(overview_model_input_value(model));
}

std::size_t model_input_size(const DictOverviewInputDto& input) {
    std::string text;
    text.reserve(128);
    serialize_overview_model_input(overview_model_input(input), text);
    return text.size();
}

OrderedJson overview_input_to_value(const DictOverviewInputDto& input) {
    OrderedJson o;
    o["language"] = input.language;
    o["dictionary"] = input.dictionary;
    o["openSuggestions"] = input.open_suggestions;
    o["userRejected"] = input.user_rejected;
    o["contextOmitted"] = input.context_omitted;
    o["dictations"] = serialize_overview_dictations_value(input.dictations);
    return o;
}

Result<DictOverviewInputDto> read_overview_input(const Json& value) {
    using D = DictOverviewInputDto;
    return read_record<D>(value, "DictOverviewInputDto", field("language", &D::language),
                          field("dictionary", &D::dictionary), field("openSuggestions", &D::open_suggestions),
                          field("userRejected", &D::user_rejected), field("contextOmitted", &D::context_omitted),
                          field("dictations", &D::dictations));
}

Result<DictOverviewInputDto> load_overview_context(Connection& conn, std::string_view language) {
    DictOverviewInputDto input;
    input.language = std::string(language);
    struct Source {
        const char* sql;
        std::vector<std::string> DictOverviewInputDto::*list;
    };
    const Source sources[] = {
        {"SELECT term FROM dict_terms ORDER BY term_key", &DictOverviewInputDto::dictionary},
        {"SELECT COALESCE(target_term,display_term) FROM dict_candidates WHERE state='proposed' ORDER BY term_key",
         &DictOverviewInputDto::open_suggestions},
        {"SELECT term_key FROM dict_rejected ORDER BY term_key", &DictOverviewInputDto::user_rejected},
    };
    for (const auto& source : sources) {
        ORVI_TRY(auto values, builder_detail::column_texts(conn, source.sql));
        auto& list = input.*(source.list);
        for (auto& value : values) {
            list.push_back(std::move(value));
            // A later, shorter value may still fit, so every row is tried.
            if (builder_detail::input_size(input) > kOverviewContextBudgetBytes) {
                list.pop_back();
                ++input.context_omitted;
            }
        }
    }
    return input;
}

Result<std::optional<DictOverviewDictationDto>> load_dictation_versions(Connection& conn, std::string_view id) {
    const std::optional<DictOverviewDictationDto> none;
    ORVI_TRY(auto dictation, load_dictation_record(conn, id));
    if (!dictation) return none;
    std::int64_t work_revision = 0;
    {
        ORVI_TRY(auto stmt, conn.prepare("SELECT work_revision FROM dictations WHERE id=?1"));
        stmt.bind(1, id);
        ORVI_TRY(bool row, stmt.step());
        if (!row) return fail("Query returned no rows");
        ORVI_TRY(work_revision, stmt.int64(0));
    }
    std::optional<std::int64_t> work_item_revision;
    std::optional<std::string> correction_json;
    {
        ORVI_TRY(auto stmt, conn.prepare("SELECT revision,correction_json,editing_window FROM dict_learning_work WHERE "
                                         "dictation_id=?1"));
        stmt.bind(1, id);
        ORVI_TRY(bool row, stmt.step());
        if (row) {
            ORVI_TRY(auto revision, stmt.int64(0));
            ORVI_TRY(correction_json, stmt.optional_text(1));
            ORVI_TRY(auto editing, stmt.optional_text(2));
            // The user is still editing it.
            if (editing) return none;
            work_item_revision = revision;
        }
    }
    std::vector<DictOverviewVersionDto> versions;
    {
        ORVI_TRY(auto stmt, conn.prepare("SELECT id,created_at,text_original,text,base_revision,actions_json FROM "
                                         "dictation_runs WHERE dictation_id=?1 AND (error_code IS NULL OR error_code='') "
                                         "ORDER BY julianday(created_at),doc_id"));
        stmt.bind(1, id);
        while (true) {
            ORVI_TRY(bool row, stmt.step());
            if (!row) break;
            ORVI_TRY(auto run_id, stmt.text(0));
            ORVI_TRY(auto created_at, stmt.text(1));
            ORVI_TRY(auto original, stmt.text(2));
            ORVI_TRY(auto text, stmt.text(3));
            ORVI_TRY(auto base_revision, stmt.int64(4));
            ORVI_TRY(auto actions_json, stmt.text(5));
            push_overview_version(versions, run_id + "/original", "machine", base_revision, created_at, original);
            if (text != original) {
                push_overview_version(versions, run_id + "/stored", "stored_unknown", base_revision, std::nullopt, text);
            }
            ORVI_TRY(auto actions, parse_dictation_actions(actions_json));
            std::int64_t action_base = actions.base_revision.value_or(base_revision);
            for (const auto& [key, result] : actions.results) {
                push_overview_version(versions, run_id + "/action/" + key, "machine_action", action_base, std::nullopt,
                                      result);
            }
        }
    }
    if (!version_text_present(versions, dictation->text_original)) {
        push_overview_version(versions, "legacy/original", "stored_unknown", work_revision, std::nullopt,
                              dictation->text_original);
    }
    if (!version_text_present(versions, dictation->text)) {
        push_overview_version(versions, "working", "stored_unknown", work_revision, std::nullopt, dictation->text);
    }
    if (work_item_revision && correction_json) {
        ORVI_TRY(auto correction, dictionary::parse_dict_correction(*correction_json));
        push_overview_version(versions, "correction/before", "correction_baseline", *work_item_revision, std::nullopt,
                              correction.original);
        push_overview_version(versions, "correction/after", correction.source, *work_item_revision, std::nullopt,
                              correction.corrected);
    }
    if (versions.empty()) return none;
    DictOverviewDictationDto out;
    out.id = std::string(id);
    out.revision = dictation_overview_revision(work_revision, versions);
    out.created_at = dictation->created_at;
    out.versions = std::move(versions);
    return std::optional<DictOverviewDictationDto>(std::move(out));
}

namespace builder_detail {

// Sets the batch references of the dictation that joins at position `k`.
void set_references(DictOverviewDictationDto& dictation, std::size_t k) {
    std::string label = dictation_label(k);
    dictation.reference = label;
    for (std::size_t i = 0; i < dictation.versions.size(); ++i) dictation.versions[i].reference = version_label(label, i + 1);
}

// Held back: `deferred` when it would fit a batch of its own, else `oversized`.
void count_held_back(const DictOverviewInputDto& input, std::uint64_t& deferred, std::uint64_t& oversized,
                     DictOverviewDictationDto dictation) {
    DictOverviewInputDto alone;
    alone.language = input.language;
    alone.context_omitted = input.context_omitted;
    alone.dictations.push_back(std::move(dictation));
    ++(model_input_size(alone) <= kOverviewBatchBudgetBytes ? deferred : oversized);
}

// The compact JSON length of one dictation's model-facing form.
std::size_t model_dictation_size(const DictOverviewDictationDto& dictation) {
    DictOverviewInputDto one;
    one.dictations.push_back(dictation);
    return json::compact(overview_model_input_value(overview_model_input(one))["dictations"][0]).size();
}

}  // namespace builder_detail

bool admit_overview_dictation(DictOverviewInputDto& input, std::uint64_t& deferred, std::uint64_t& oversized,
                              DictOverviewDictationDto dictation) {
    // Counted from the input's length, so a held-back dictation uses up no number.
    builder_detail::set_references(dictation, input.dictations.size() + 1);
    input.dictations.push_back(std::move(dictation));
    if (model_input_size(input) <= kOverviewBatchBudgetBytes) return true;
    auto held = std::move(input.dictations.back());
    input.dictations.pop_back();
    builder_detail::count_held_back(input, deferred, oversized, std::move(held));
    return false;
}

bool admit_overview_dictation(DictOverviewInputDto& input, std::uint64_t& deferred, std::uint64_t& oversized,
                              DictOverviewDictationDto dictation, std::size_t& model_size) {
    if (model_size == 0) model_size = model_input_size(input);
    builder_detail::set_references(dictation, input.dictations.size() + 1);
    // A compact array grows by the item and, after the first, one comma: the exact length of
    // the whole text without writing it again.
    std::size_t grown = model_size + builder_detail::model_dictation_size(dictation) + (input.dictations.empty() ? 0 : 1);
    if (grown <= kOverviewBatchBudgetBytes) {
        input.dictations.push_back(std::move(dictation));
        model_size = grown;
        return true;
    }
    builder_detail::count_held_back(input, deferred, oversized, std::move(dictation));
    return false;
}

Result<std::optional<OverviewProgressState>> load_overview_progress_state(Connection& conn, std::string_view id,
                                                                          std::string_view revision) {
    ORVI_TRY(auto stmt, conn.prepare("SELECT processed_at IS NOT NULL,attempts FROM dict_overview_progress WHERE "
                                     "dictation_id=?1 AND revision=?2"));
    stmt.bind(1, id).bind(2, revision);
    ORVI_TRY(bool row, stmt.step());
    if (!row) return std::optional<OverviewProgressState>();
    ORVI_TRY(auto processed, stmt.int64(0));
    ORVI_TRY(auto attempts, stmt.int64(1));
    return std::optional<OverviewProgressState>(OverviewProgressState{processed != 0, attempts});
}

Result<std::int64_t> load_overview_progress_attempts(Connection& conn, std::string_view id, std::string_view revision) {
    ORVI_TRY(auto stmt, conn.prepare("SELECT attempts FROM dict_overview_progress WHERE dictation_id=?1 AND revision=?2"));
    stmt.bind(1, id).bind(2, revision);
    ORVI_TRY(bool row, stmt.step());
    if (!row) return std::int64_t{0};
    return stmt.int64(0);
}

}  // namespace orvi::database
