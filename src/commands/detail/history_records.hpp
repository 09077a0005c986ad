// The history records as the commands read them from the front end, and what the core lays over
// a loaded dictation before a window sees it.
#pragma once

#include <optional>
#include <string>

#include "base/json_read.hpp"
#include "base/managed_state.hpp"
#include "database/database.hpp"

// ORVI_TRY for command coroutines whose error is already the reply value.
#define ORVI_COMMAND_TRY(decl, expr)                                                         \
    auto ORVI_CONCAT(orvi_command_try_, __LINE__) = (expr);                                  \
    if (!ORVI_CONCAT(orvi_command_try_, __LINE__).ok())                                      \
        co_return ::orvi::fail(std::move(ORVI_CONCAT(orvi_command_try_, __LINE__)).error()); \
    decl = std::move(ORVI_CONCAT(orvi_command_try_, __LINE__)).value()

namespace orvi::commands {

// A `Dictation` as `save_dictation` receives it: 17 required keys (the first missing one in
// record order is reported), `source` "dictation" when absent, the other optional texts absent
// when missing or null; an array of the 23 values in record order is accepted too.
struct WireDictation {
    database::Dictation dictation;
    database::Dictation record() && { return std::move(dictation); }
};

// A pending, not yet saved edit replaces the loaded text; the selected run then shows no
// applied text action. A poisoned edits lock is the error.
Status overlay_pending_edit(const ManagedState& state, database::DictationDetail& detail);

}  // namespace orvi::commands

namespace orvi {

template <>
struct JsonReader<database::DictationSource> {
    static Result<database::DictationSource> read(const Json& value);
};
template <>
struct JsonReader<commands::WireDictation> {
    static Result<commands::WireDictation> read(const Json& value);
};

}  // namespace orvi
