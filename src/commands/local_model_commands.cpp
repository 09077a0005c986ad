// Local model commands of the settings card: snapshot, select, download, cancel, remove and
// disable. Every snapshot reply is the JSON of `local_models_snapshot_json`; the commands that
// change the state also send it to all windows as `local-models-changed`.
#include <memory>
#include <string>

#include "commands/detail/command_table.hpp"
#include "local_models/local_models.hpp"

namespace orvi::commands {
namespace {

using G = WindowGate;
using local_models::LocalModelManager;
using local_models::LocalModelsSnapshot;

// Given to find_managed by manager_of, so the handlers below share one text for a missing manager.
constexpr const char* kManagerMissingText = "state: the local model manager is not set up";

// The answer shares ownership, so a handler's local copy keeps the manager alive while that
// handler runs.
Result<std::shared_ptr<LocalModelManager>, OrderedJson> manager_of(const Call& call) {
    return find_managed<LocalModelManager>(call, kManagerMissingText);
}

// Takes the Result by value so that a failure's error can be moved into the JSON refusal; callers
// pass a manager call's result straight in.
Outcome reply_snapshot(Result<LocalModelsSnapshot> snapshot) {
    if (!snapshot) return fail(OrderedJson(std::move(snapshot).error()));
    return local_models::local_models_snapshot_value(*snapshot);
}

Outcome snapshot(const Call& call) {
    ORVI_TRY(auto manager, manager_of(call));
    return reply_snapshot(local_models::snapshot_local_models(*manager));
}

// The id is not checked here: an empty or unknown one reaches local_models_select as it came.
Outcome select(const Call& call, std::string model_id) {
    ORVI_TRY(auto manager, manager_of(call));
    return reply_snapshot(local_models::local_models_select(*manager, model_id));
}

// A coroutine may not use a plain return, so a missing manager is refused by hand with co_return.
// `*manager` only unwraps the Result here and hands over the shared pointer, while in the other
// handlers it is the manager itself.
runtime::Task<Outcome> download(const Call& call, std::string model_id, bool activate) {
    auto manager = manager_of(call);
    if (!manager) co_return fail(manager.error());
    co_return reply_snapshot(co_await local_models::local_models_download(*manager, std::move(model_id), activate));
}

// Answers only whether the cancel call succeeded, without a snapshot, unlike select, remove and
// disable.
Outcome cancel_download(const Call& call, std::string model_id) {
    ORVI_TRY(auto manager, manager_of(call));
    return outcome_of(local_models::local_models_cancel_download(*manager, model_id));
}

Outcome remove(const Call& call, std::string model_id) {
    ORVI_TRY(auto manager, manager_of(call));
    return reply_snapshot(local_models::local_models_remove(*manager, model_id));
}

Outcome disable(const Call& call) {
    ORVI_TRY(auto manager, manager_of(call));
    return reply_snapshot(local_models::local_models_disable(*manager));
}

}  // namespace

// Argument names pair with handler parameters by position, so "modelId" fills the string and
// "activate" the bool; reorder both together. Download is the one task entry because its handler
// is a coroutine.
std::vector<CommandEntry> local_model_commands() {
    std::vector<CommandEntry> out;
    out.push_back(sync_command<>("local_models_snapshot", G::AppOnly, {}, snapshot));
    out.push_back(sync_command<std::string>("local_models_select", G::AppOnly, {"modelId"}, select));
    out.push_back(task_command<std::string, bool>("local_models_download", G::AppOnly, {"modelId", "activate"}, download));
    out.push_back(sync_command<std::string>("local_models_cancel_download", G::AppOnly, {"modelId"}, cancel_download));
    out.push_back(sync_command<std::string>("local_models_remove", G::AppOnly, {"modelId"}, remove));
    out.push_back(sync_command<>("local_models_disable", G::AppOnly, {}, disable));
    return out;
}

}  // namespace orvi::commands
