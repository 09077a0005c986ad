// The common path of the dictionary commands after their arguments and the window gate: the
// controller gate, the learning gate, the body as one blocking job that holds the database
// lock, and `dictionary-changed` (payload null) before the reply where the body changed data.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "commands/detail/command.hpp"
#include "database/database.hpp"
#include "settings_state/settings_state.hpp"

namespace orvi::commands::dictionary_frame {

inline constexpr const char* kControllerText = "Dictionary work belongs to the controller.";
inline constexpr const char* kLearningDisabledText = "Dictionary learning is disabled.";

enum class Announce { Never, OnSuccess, WhenTrue, WhenPositive, WhenNotNull };

inline void emit_dictionary_changed(const Call& call) {
    call.context.shell.emit(shell::EventTarget::all(), "dictionary-changed", OrderedJson());
}

inline bool should_announce(Announce when, const OrderedJson& value) {
    switch (when) {
        case Announce::Never: return false;
        case Announce::OnSuccess: return true;
        case Announce::WhenTrue: return value.is_boolean() && value.get<bool>();
        case Announce::WhenPositive: return value.is_number_integer() && value.get<std::int64_t>() > 0;
        case Announce::WhenNotNull: return !value.is_null();
    }
    return false;
}

// Runs `body(DatabaseState&) -> Outcome` on the blocking pool and announces the change.
template <class F>
runtime::Task<Outcome> on_database(const Call& call, Announce when, F body) {
    auto state = find_managed<database::DatabaseState>(call, kNoDatabaseText);
    if (!state) co_return fail(state.error());
    auto job = [state = state.value(), body = std::move(body)]() -> Result<OrderedJson> {
        Outcome outcome = body(*state);
        if (!outcome)
            return fail(outcome.error().is_string() ? outcome.error().get<std::string>() : outcome.error().dump());
        return std::move(outcome).value();
    };
    auto result = co_await call.context.runtime->spawn_blocking(std::move(job));
    if (!result) co_return fail(OrderedJson(result.error()));
    if (should_announce(when, result.value())) emit_dictionary_changed(call);
    co_return std::move(result).value();
}

inline runtime::Task<Outcome> refuse(std::string text) { co_return fail(OrderedJson(std::move(text))); }

inline Status ensure_dictionary_controller(std::string_view label) {
    if (label != "main") return fail(kControllerText);
    return {};
}

// Only the JSON value true at `/dictionary/learningEnabled` counts as on.
inline Status ensure_dictionary_learning_enabled(const Call& call) {
    auto settings = settings_state::load_settings_snapshot(call.context.shell);
    if (!settings) return fail(std::move(settings).error());
    const Json* enabled = json::pointer(*settings, "/dictionary/learningEnabled");
    if (!enabled || !enabled->is_boolean() || !enabled->get<bool>()) return fail(kLearningDisabledText);
    return {};
}

}  // namespace orvi::commands::dictionary_frame
