/*
 * Converts insertion results to names and back through one table indexed by the enum's value, so
 * the order of the table must match the enum; an unknown value or name reads as failed.
 */
#include "insertion/detail/insert_result.hpp"

#include <algorithm>
#include <array>

namespace orvi::insertion {

namespace {

// By the result's value.
constexpr std::array<std::string_view, 4> kResultNames{"inserted", "dispatched", "clipboard_only", "failed"};

}  // namespace

std::string_view insert_result_name(InsertResult result) {
    const auto index = static_cast<std::size_t>(result);
    return index < kResultNames.size() ? kResultNames[index] : "failed";
}

InsertResult insert_result_of(std::string_view name) {
    const auto found = std::find(kResultNames.begin(), kResultNames.end(), name);
    return found == kResultNames.end() ? InsertResult::Failed : static_cast<InsertResult>(found - kResultNames.begin());
}

}  // namespace orvi::insertion
