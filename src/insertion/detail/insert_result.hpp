// What an insertion did with the text, and its names in records and logs.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvi::insertion {

enum class InsertResult : std::uint8_t { Inserted = 0, Dispatched = 1, ClipboardOnly = 2, Failed = 3 };

// "inserted", "dispatched", "clipboard_only" or "failed".
std::string_view insert_result_name(InsertResult result);
// The result of a name of `insert_result_name`; any other text is Failed.
InsertResult insert_result_of(std::string_view name);
// Inserted or dispatched: the text went to the target.
inline bool reached_target(InsertResult result) {
    return result == InsertResult::Inserted || result == InsertResult::Dispatched;
}

}  // namespace orvi::insertion
