// The history writes that replace a dictation's text without the user typing it, each under
// the edit write lock: run switches (which give way to a pending edit), stored text-action
// results and failed runs; and the mirror of a stored result into the live state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "database/database.hpp"
#include "delivery/detail/context.hpp"
#include "runtime/task.hpp"
#include "transport/transport.hpp"

namespace orvi::delivery {

// Who owns a dictation's delivery, as the flow's action jobs record it.
struct DeliveryOwner {
    std::optional<std::uint64_t> generation;
    std::optional<std::uint64_t> run;
};

struct RunSwitchRequest {
    std::optional<DeliveryOwner> owner;
    std::optional<std::int64_t> expected_revision;
    std::string dictation_id;
    std::string run_id;
};

// True when the dictation now shows the run, false when nothing was changed.
runtime::Task<Result<bool>> switch_dictation_run(DeliveryContext ctx, RunSwitchRequest request);
// The blocking write itself (pending edits, flow state and the history locked in this order).
Result<bool> write_run_switch(const DeliveryContext& ctx, const RunSwitchRequest& request);

// The text-action result write of the text actions, with the request of `store_action_result`.
struct ActionResultRequest {
    std::string dictation_id;
    std::string run_id;
    std::string expected_text;
    std::int64_t expected_revision = 0;
    std::optional<std::string> prompt;
    std::optional<std::string> generated_text;
    std::optional<std::uint64_t> owner_run;
    std::optional<std::uint64_t> action_generation;
    std::optional<std::string> action_id;
};
using ActionResultWriter = std::function<Result<database::DictationDetail>(const ActionResultRequest&)>;

// Stores a text-action result through `writer` under the edit write lock, then mirrors it into
// the live state and announces the changed dictation. No writer: the action is unavailable.
runtime::Task<Result<database::DictationDetail>> store_action_result(DeliveryContext ctx, ActionResultWriter writer,
                                                                     ActionResultRequest request);

// The stored dictation's texts in a run state: text, textOriginal, dictation, recognitionSource
// and cloudUpgrade.
void write_stored_texts(Json& state, const database::DictationDetail& detail);

// Withdraws the dictation's offer and, while it is the shown dictation in phase "ready", takes
// the stored result into the live state; publishes in every case.
Status publish_dictation_result_state(const DeliveryContext& ctx, const database::DictationDetail& detail);

// A failed recognition stored as a run of the dictation, under the edit write lock; false when
// the dictation does not exist.
runtime::Task<Result<bool>> save_failed_run(DeliveryContext ctx, std::string dictation_id, std::string code,
                                            std::string message);

// The log line and `transcribe:failed` to the controller window only.
void emit_transcribe_failed(const DeliveryContext& ctx, std::string_view dictation_id,
                            const transport::TranscribeError& error);

}  // namespace orvi::delivery
