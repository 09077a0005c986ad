// History database commands: the background maintenance run by the controller window once
// after start and then daily. A task command; the maintenance itself is one blocking job.
#include <memory>

#include "commands/command_table.hpp"
#include "database/dictionary_store.hpp"
#include "database/history.hpp"

namespace orvi::commands {
namespace {

using G = WindowGate;

constexpr const char* kNoDatabaseText = "DatabaseState is not registered.";

runtime::Task<Outcome> start_maintenance(const Call& call, std::optional<std::uint64_t> retention_days,
                                         std::optional<bool> protect) {
    auto state = find_managed<database::DatabaseState>(call, kNoDatabaseText);
    if (!state) co_return fail(state.error());
    auto job = [state = state.value(), retention_days, protect = protect.value_or(false)]() {
        // The dictionary's 30-day expiry runs with the current time.
        database::DictionaryPrune prune = [](database::DatabaseState& db) {
            return database::prune_dictionary_learning_locked(db, std::nullopt);
        };
        return database::run_background_maintenance(*state, retention_days, protect, prune);
    };
    auto changed = co_await call.context.runtime->spawn_blocking(std::move(job));
    if (!changed) co_return fail(OrderedJson(changed.error()));
    if (changed.value()) {
        call.context.shell.emit(shell::EventTarget::all(), "dictations-changed",
                                OrderedJson{{"kind", "content"}, {"id", nullptr}});
        call.context.shell.emit(shell::EventTarget::all(), "dictionary-changed", OrderedJson());
    }
    co_return OrderedJson();
}

}  // namespace

std::vector<CommandEntry> history_commands() {
    std::vector<CommandEntry> out;
    out.push_back(task_command<std::optional<std::uint64_t>, std::optional<bool>>(
        "start_background_maintenance", G::AppOnly, {"retentionDays", "protectUnexportedLab"}, start_maintenance));
    return out;
}

}  // namespace orvi::commands
