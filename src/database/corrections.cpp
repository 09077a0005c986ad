// A correction of a dictation folded into its learning work item.
#include "database/detail/history.hpp"
#include "dictionary/dictionary.hpp"

namespace orvi::database {

Status merge_dictionary_correction(Connection& conn, std::string_view id, std::string_view original,
                                   std::string_view corrected, std::string_view source) {
    ORVI_TRY(auto read, conn.prepare("SELECT correction_json FROM dict_learning_work WHERE dictation_id=?1"));
    read.bind(1, id);
    ORVI_TRY(bool row, read.step());
    std::optional<std::string> stored_text;
    if (row) {
        ORVI_TRY(auto column, read.optional_text(0));
        stored_text = std::move(column);
    }
    std::optional<dictionary::DictCorrectionDto> stored;
    if (stored_text) {
        if (auto parsed = dictionary::parse_dict_correction(*stored_text)) stored = *parsed;
    }
    std::string merged_original(original);
    // Successive edits in the application's editor chain into one correction.
    if (source == "inapp" && stored && (stored->corrected == original || stored->original == original)) {
        merged_original = stored->original;
    }
    OrderedJson merged = OrderedJson::object();
    merged["original"] = merged_original;
    merged["corrected"] = std::string(corrected);
    merged["source"] = std::string(source);
    const std::string text = json::compact(merged);
    if (stored_text && *stored_text == text) return {};
    return queue_dictation_learning_work(conn, id, text, false);
}

}  // namespace orvi::database
