// The error record: the shape in which a failure reaches the front end when a command answers
// a record rather than a text. `code` is what the front end decides on; `message` is shown.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace orvi {

struct ErrorRecord {
    std::string code;
    std::string message;
    bool retryable = false;
    bool basic_ui = false;
    bool quiet = false;
    bool passive = false;
    nlohmann::json fields = nlohmann::json::object();

    static ErrorRecord make(std::string code, std::string message, bool retryable = false) {
        ErrorRecord e;
        e.code = std::move(code);
        e.message = std::move(message);
        e.retryable = retryable;
        return e;
    }

    // {code, message, retryable, basicUi, quiet, passive, fields}, in this order.
    nlohmann::ordered_json to_json() const;

    bool operator==(const ErrorRecord&) const = default;
};

}  // namespace orvi
