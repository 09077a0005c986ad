/*
 * Writes an error record as a JSON object that keeps insertion order, so the order of the
 * assignments is the order of the output.
 */
#include "base/detail/error.hpp"

#include "base/json.hpp"

namespace orvi {

nlohmann::ordered_json ErrorRecord::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["code"] = code;
    out["message"] = message;
    out["retryable"] = retryable;
    out["basicUi"] = basic_ui;
    out["quiet"] = quiet;
    out["passive"] = passive;
    out["fields"] = json::to_ordered(fields);
    return out;
}

}  // namespace orvi
