/*
 * Changes the pill's appearance and its mini chips, and stores the result of a text action on a
 * dictation. The handlers are coroutines that look up shared state first, push work that may wait
 * onto the blocking pool and resume to build the reply. Storing an action result has the longest
 * path: the request is read from JSON, written through a callback given to the delivery code,
 * loaded again with the live action state laid over it, and announced by events only if it was
 * applied.
 */
#include "commands/detail/pill_commands.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "base/json_read.hpp"
#include "commands/detail/history_records.hpp"
#include "database/database.hpp"
#include "delivery/delivery.hpp"
#include "dictation_edits/dictation_edits.hpp"
#include "text_actions/text_actions.hpp"

namespace orvi {

// The command's `DictationActionRequest`.
template <>
struct JsonReader<delivery::ActionResultRequest> {
    // Maps JSON keys to request fields. Two keys differ from their field in more than letter case:
    // "id" fills dictation_id and "generated" fills generated_text.
    static Result<delivery::ActionResultRequest> read(const Json& value) {
        using R = delivery::ActionResultRequest;
        return read_record<R>(value, "DictationActionRequest", field("id", &R::dictation_id),
                              field("runId", &R::run_id), field("expectedText", &R::expected_text),
                              field("expectedRevision", &R::expected_revision), field("actionId", &R::action_id),
                              field("generated", &R::generated_text), field("prompt", &R::prompt),
                              field("ownerRun", &R::owner_run), field("actionGeneration", &R::action_generation));
    }
};

}  // namespace orvi

namespace orvi::commands {

namespace {

using commands::Call;
using commands::Outcome;
using commands::WindowGate;

constexpr const char* kNoApplicationText = "the application is not set up";

Result<std::shared_ptr<app::AppState>, OrderedJson> app_state_of(const Call& call) {
    return commands::find_managed<app::AppState>(call, "AppState is unavailable.");
}

// Both lookups come before the job, so a missing application or state is refused without using the
// pool. The job holds shared pointers, which keep both objects alive until it has run.
runtime::Task<Outcome> set_pill_appearance(const Call& call, Json appearance) {
    ORVI_COMMAND_TRY(auto app, commands::find_managed<app::Application>(call, kNoApplicationText));
    ORVI_COMMAND_TRY(auto state, app_state_of(call));
    // Waits for the main thread: off the command's thread.
    auto job = [app, state, appearance = std::move(appearance)]() mutable -> Status {
        // The lambda is `mutable` for this move: otherwise the captured JSON would be const and
        // could not be moved from.
        app::apply_pill_appearance(*app, *state, std::move(appearance));
        return {};
    };
    auto applied = co_await call.context.runtime->spawn_blocking(std::move(job));
    co_return commands::outcome_of(std::move(applied));
}

// The job shares ownership of the state but holds the shell by plain pointer, so the shell has to
// outlive the job.
runtime::Task<Outcome> pill_mini_chips(const Call& call, bool open) {
    ORVI_COMMAND_TRY(auto state, app_state_of(call));
    shell::Shell* shell = &call.context.shell;
    auto job = [shell, state, open] { return app::set_mini_chips_open(*shell, *state, open); };
    auto resized = co_await call.context.runtime->spawn_blocking(std::move(job));
    co_return commands::outcome_of(std::move(resized));
}

runtime::Task<Outcome> apply_dictation_action(const Call& call, delivery::ActionResultRequest request) {
    ORVI_COMMAND_TRY(auto found,
                     commands::find_managed<delivery::DeliveryContext>(call, kNoApplicationText, Presence::Optional));
    // A reference into the object `found` owns; `found` stays in the coroutine frame and so keeps
    // it valid across the awaits below.
    const delivery::DeliveryContext& ctx = *found;
    auto& state = call.context.shell.state();
    auto database = state.try_get<database::DatabaseState>(Presence::Optional);
    auto edits = state.try_get<dictation_edits::State>(Presence::Optional);
    // Must come before the lines below, which dereference the host for the flow state and the
    // events, and the runtime for the reload.
    if (!ctx.host || !ctx.edits || !ctx.runtime || !database || !edits)
        co_return fail(OrderedJson(commands::kNoDatabaseText));
    // Work revisions are never negative: such a request matches no stored state.
    if (request.expected_revision < 0) co_return fail(OrderedJson(text_actions::kInvalidResultText));

    // The writer's return type has room only for the detail, so the applied flag travels beside
    // it. It is shared because the writer is moved away, and it starts as false so that a write
    // that fails or never sets it counts as not applied.
    auto applied = std::make_shared<bool>(false);
    dictation_flow::State* flow = &ctx.host->flow_state();
    delivery::ActionResultWriter writer =
        [edits, flow, database, applied](const delivery::ActionResultRequest& r) -> Result<database::DictationDetail> {
        text_actions::ApplyRequest apply;
        apply.dictation_id = r.dictation_id;
        apply.run_id = r.run_id;
        apply.expected_text = r.expected_text;
        // The command refused negative revisions before building this writer; without that check,
        // -1 would turn into 18446744073709551615 in this cast.
        apply.expected_revision = static_cast<std::uint64_t>(r.expected_revision);
        apply.action_id = r.action_id;
        apply.generated = r.generated_text;
        apply.prompt = r.prompt;
        apply.owner_run = r.owner_run;
        apply.action_generation = r.action_generation;
        // On failure this leaves the writer before the flag is set, so no events follow.
        ORVI_TRY(auto outcome, text_actions::apply_text_action_result(*edits, *flow, *database, apply));
        *applied = outcome.applied;
        return std::move(outcome.detail);
    };
    // The request is moved away here, so anything that reads it, like the revision check, has to
    // come earlier.
    auto store = delivery::store_action_result(ctx, std::move(writer), std::move(request));
    auto written = co_await std::move(store);
    if (!written) co_return fail(OrderedJson(written.error()));

    // Of the detail the writer returned only the id is used. The reply is built from a fresh load,
    // over which the live action state is laid.
    auto reload = [database, edits, id = written->dictation.id]() -> Result<database::DictationDetail> {
        ORVI_TRY(auto detail, database::load_dictation_detail(*database, id));
        // A dictation that is no longer found fails the command, although the write before it
        // succeeded.
        if (!detail) return fail(text_actions::kDictationUnavailableText);
        ORVI_CHECK(text_actions::overlay_live_action_state(*edits, *detail));
        return std::move(*detail);
    };
    auto loaded = co_await ctx.runtime->spawn_blocking(std::move(reload));
    if (!loaded) co_return fail(OrderedJson(loaded.error()));
    // Runs after the reload, so a failed reload sends neither event. The order counts too: if
    // "dictionary-changed" cannot be sent, "dictionary-work-ready" is not tried and the command
    // fails with the result already stored.
    if (*applied) {
        for (const char* event : {"dictionary-changed", "dictionary-work-ready"}) {
            if (auto sent = ctx.host->emit_json_event(event, OrderedJson()); !sent)
                co_return fail(OrderedJson(sent.error()));
        }
    }
    // A result that was not applied is still a successful reply: it carries the current detail
    // with "applied" false.
    OrderedJson reply = OrderedJson::object();
    reply["detail"] = database::serialize_detail(*loaded);
    reply["applied"] = *applied;
    co_return reply;
}

}  // namespace

// The template types choose how an argument is read: the action request goes through the
// JsonReader above, while the appearance stays raw JSON and is passed on to apply_pill_appearance.
std::vector<commands::CommandEntry> pill_commands() {
    std::vector<commands::CommandEntry> out;
    out.push_back(commands::task_command<Json>("set_pill_appearance", WindowGate::ControllerOnly, {"appearance"},
                                               set_pill_appearance));
    out.push_back(commands::task_command<bool>("pill_mini_chips", WindowGate::PillOnly, {"open"}, pill_mini_chips));
    out.push_back(commands::task_command<delivery::ActionResultRequest>("apply_dictation_action", WindowGate::AppOnly,
                                                                        {"request"}, apply_dictation_action));
    return out;
}

}  // namespace orvi::commands
