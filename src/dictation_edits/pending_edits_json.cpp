#include "dictation_edits/detail/pending_edits_json.hpp"

namespace orvi::dictation_edits {

OrderedJson pending_edits_json(const std::map<std::string, PendingEdit, std::less<>>& edits) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [id, edit] : edits) {
        OrderedJson entry = OrderedJson::object();
        entry["text"] = edit.text;
        entry["failed"] = edit.failed;
        entry["source"] = edit.source;
        entry["editing_window"] = edit.editing_window ? OrderedJson(*edit.editing_window) : OrderedJson();
        out[id] = std::move(entry);
    }
    return out;
}

std::string write_pending_edits_json(const std::map<std::string, PendingEdit, std::less<>>& edits) {
    return json::compact(pending_edits_json(edits));
}

}  // namespace orvi::dictation_edits
