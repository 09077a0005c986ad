#include "commands/detail/delivery_commands.hpp"

#include "base/ignore_result.hpp"
#include "database/database.hpp"
#include "delivery/delivery.hpp"
#include "diagnostics/diagnostics.hpp"

namespace orvi::commands {

namespace {

constexpr const char* kDeliveryMissingText = "the dictation delivery is not set up";

Result<delivery::DeliveryContext, OrderedJson> context_of(const Call& call) {
    ORVI_TRY(auto found, find_managed<delivery::DeliveryContext>(call, kDeliveryMissingText, Presence::Optional));
    if (!found->host || !found->edits || !found->runtime) return fail(OrderedJson(kDeliveryMissingText));
    return *found;
}

}  // namespace

std::vector<CommandEntry> delivery_commands() {
    std::vector<commands::CommandEntry> out;
    out.push_back(commands::task_command<Json>(
        "owner_intent", WindowGate::AppOrPill, {"intent"}, [](const Call& call, Json intent) -> runtime::Task<Outcome> {
            if (delivery::intent_needs_app_window(intent)) {
                if (auto gate = commands::check_window_gate(call.window, WindowGate::AppOnly); !gate) {
                    co_return fail(OrderedJson(gate.error()));
                }
            }
            auto ctx = context_of(call);
            if (!ctx) co_return fail(ctx.error());
            auto handled = delivery::handle_owner_intent(*ctx, call.window, std::move(intent));
            co_return commands::outcome_of(co_await std::move(handled));
        }));
    out.push_back(commands::task_command<std::string, std::string, std::optional<std::string>>(
        "update_dictation_text", WindowGate::AppOnly, {"id", "text", "source"},
        [](const Call& call, std::string id, std::string text,
           std::optional<std::string> source) -> runtime::Task<Outcome> {
            auto ctx = context_of(call);
            if (!ctx) co_return fail(ctx.error());
            auto update =
                delivery::update_dictation_text(*ctx, call.window, std::move(id), std::move(text), std::move(source));
            co_return commands::outcome_of(co_await std::move(update));
        }));
    out.push_back(commands::task_command<std::optional<std::string>>(
        "finish_dictation_edit", WindowGate::AppOnly, {"id"},
        [](const Call& call, std::optional<std::string> id) -> runtime::Task<Outcome> {
            auto ctx = context_of(call);
            if (!ctx) co_return fail(ctx.error());
            auto finished = delivery::finish_pending_edit(*ctx, call.window, std::move(id));
            Status status = co_await std::move(finished);
            if (!status) co_return fail(OrderedJson(status.error()));
            co_return OrderedJson();
        }));
    out.push_back(
        commands::task_command<std::string, std::string, std::optional<std::int64_t>, std::optional<std::uint64_t>>(
            "select_dictation_run", WindowGate::AppOnly, {"id", "runId", "expectedRevision", "actionGeneration"},
            [](const Call& call, std::string id, std::string run_id, std::optional<std::int64_t> expected_revision,
               std::optional<std::uint64_t> action_generation) -> runtime::Task<Outcome> {
                auto ctx = context_of(call);
                if (!ctx) co_return fail(ctx.error());
                delivery::RunSwitchRequest request;
                // An accepted offer names its job's generation: the switch holds only while that job
                // still owns the dictation's delivery.
                if (action_generation) request.owner = delivery::DeliveryOwner{action_generation, std::nullopt};
                request.expected_revision = expected_revision;
                request.dictation_id = id;
                request.run_id = std::move(run_id);
                auto switch_run = delivery::switch_dictation_run(*ctx, std::move(request));
                auto switched = co_await std::move(switch_run);
                if (!switched) co_return fail(OrderedJson(switched.error()));
                if (!*switched) co_return OrderedJson(false);
                if (auto db = ctx->database ? ctx->database() : nullptr) {
                    auto load = [db, id] { return database::load_dictation_detail(*db, id); };
                    auto loaded = co_await ctx->runtime->spawn_blocking(std::move(load));
                    if (!loaded) co_return fail(OrderedJson(loaded.error()));
                    if (*loaded) {
                        if (auto published = delivery::publish_dictation_result_state(*ctx, **loaded); !published) {
                            co_return fail(OrderedJson(published.error()));
                        }
                    }
                }
                OrderedJson changed = OrderedJson::object();
                changed["kind"] = "content";
                changed["id"] = id;
                ignore_result(ctx->host->emit_json_event("dictations-changed", changed),
                              "a window that is gone misses the event");
                ignore_result(ctx->host->emit_json_event("dictionary-work-ready", OrderedJson()),
                              "a window that is gone misses the event");
                co_return OrderedJson(true);
            }));
    return out;
}

void finish_window_edits(const delivery::DeliveryContext& ctx, const std::string& label) {
    if (!label.starts_with("chat-")) return;
    if (!ctx.host || !ctx.edits || !ctx.runtime) return;
    auto finish = [](delivery::DeliveryContext c, std::string window) -> runtime::Task<void> {
        auto task = delivery::finish_pending_edit(c, window, std::nullopt);
        Status finished = co_await std::move(task);
        if (finished) co_return;
        diagnostics::log_event(diagnostics::LogCategory::Database, diagnostics::LogLevel::Error, "dictionary.edit",
                               "Could not finalize dictionary correction",
                               diagnostics::DatabaseFields{"finish_edit",
                                                           diagnostics::OperationStatus::failed(finished.error())});
        ignore_result(c.host->emit_json_event("dictionary-edit-failed", OrderedJson()),
                      "a window that is gone misses the event");
    };
    ctx.runtime->spawn(finish(ctx, label));
}

}  // namespace orvi::commands
