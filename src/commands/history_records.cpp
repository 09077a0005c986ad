#include "commands/detail/history_records.hpp"

#include "dictation_edits/dictation_edits.hpp"

namespace orvi::commands {
namespace {

using database::DictationSource;

// The record in reading order, `source` optional.
struct DictationFields {
    std::string id, created_at, updated_at, text, text_original, slot, recipe_id, recipe_name, language;
    std::int64_t duration_ms_raw = 0, duration_ms_sent = 0;
    double credits_used = 0;
    std::int64_t total_ms = 0;
    std::string stages_json;
    std::optional<std::string> raw_response_json, audio_path;
    std::uint32_t audio_sample_rate = 0;
    std::string cut_ranges_json;
    std::optional<std::string> target_app, source_file;
    std::string insert_result;
    std::optional<std::string> error_code;
    std::optional<DictationSource> source;
};

}  // namespace

Status overlay_pending_edit(const ManagedState& state, database::DictationDetail& detail) {
    auto edits = state.try_get<dictation_edits::State>(Presence::Optional);
    if (!edits) return {};
    std::optional<std::string> text;
    {
        auto pending = edits->pending.lock();
        if (!pending) return fail(pending.error());
        auto it = (*pending)->find(detail.dictation.id);
        if (it != (*pending)->end() && it->second.text != detail.dictation.text) text = it->second.text;
    }
    if (!text) return {};
    detail.dictation.text = *text;
    detail.summary.text = *text;
    for (auto& run : detail.runs) {
        if (detail.selected_run_id && run.id == *detail.selected_run_id) run.actions.applied.reset();
    }
    return {};
}

}  // namespace orvi::commands

namespace orvi {

Result<database::DictationSource> JsonReader<database::DictationSource>::read(const Json& value) {
    if (!value.is_string()) return fail(json_detail::invalid_type(value, "a DictationSource"));
    const auto& text = value.get_ref<const std::string&>();
    if (text == "dictation") return database::DictationSource::Dictation;
    if (text == "written") return database::DictationSource::Written;
    return fail("unknown variant `" + text + "`, expected `dictation` or `written`");
}

Result<commands::WireDictation> JsonReader<commands::WireDictation>::read(const Json& value) {
    using F = commands::DictationFields;
    ORVI_TRY(F f, read_record<F>(value, "Dictation", field("id", &F::id), field("created_at", &F::created_at),
                                 field("updated_at", &F::updated_at), field("text", &F::text),
                                 field("text_original", &F::text_original), field("slot", &F::slot),
                                 field("recipe_id", &F::recipe_id), field("recipe_name", &F::recipe_name),
                                 field("language", &F::language), field("duration_ms_raw", &F::duration_ms_raw),
                                 field("duration_ms_sent", &F::duration_ms_sent), field("credits_used", &F::credits_used),
                                 field("total_ms", &F::total_ms), field("stages_json", &F::stages_json),
                                 field("raw_response_json", &F::raw_response_json), field("audio_path", &F::audio_path),
                                 field("audio_sample_rate", &F::audio_sample_rate),
                                 field("cut_ranges_json", &F::cut_ranges_json), field("target_app", &F::target_app),
                                 field("source_file", &F::source_file), field("insert_result", &F::insert_result),
                                 field("error_code", &F::error_code), field("source", &F::source)));
    commands::WireDictation out;
    database::Dictation& d = out.dictation;
    d.id = std::move(f.id);
    d.created_at = std::move(f.created_at);
    d.updated_at = std::move(f.updated_at);
    d.text = std::move(f.text);
    d.text_original = std::move(f.text_original);
    d.slot = std::move(f.slot);
    d.recipe_id = std::move(f.recipe_id);
    d.recipe_name = std::move(f.recipe_name);
    d.language = std::move(f.language);
    d.duration_ms_raw = f.duration_ms_raw;
    d.duration_ms_sent = f.duration_ms_sent;
    d.credits_used = f.credits_used;
    d.total_ms = f.total_ms;
    d.stages_json = std::move(f.stages_json);
    d.raw_response_json = std::move(f.raw_response_json);
    d.audio_path = std::move(f.audio_path);
    d.audio_sample_rate = f.audio_sample_rate;
    d.cut_ranges_json = std::move(f.cut_ranges_json);
    d.target_app = std::move(f.target_app);
    d.source_file = std::move(f.source_file);
    d.insert_result = std::move(f.insert_result);
    d.error_code = std::move(f.error_code);
    d.source = f.source.value_or(database::DictationSource::Dictation);
    return out;
}

}  // namespace orvi
