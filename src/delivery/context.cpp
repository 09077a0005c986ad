#include "delivery/detail/context.hpp"

#include <chrono>

#include "base/ignore_result.hpp"

namespace orvi::delivery {

std::int64_t DeliveryContext::now_unix_ms() const {
    const WallClock* wall = host->flow_state().env().wall;
    return std::chrono::duration_cast<std::chrono::milliseconds>(wall->now().time_since_epoch()).count();
}

Status update_run(const DeliveryContext& ctx, dictation_flow::RunTarget run, const dictation_flow::FlowUpdate& update) {
    ORVI_TRY(bool found, dictation_flow::update_run_state(*ctx.host, run, update));
    ignore_result(found, "a run that moved on keeps its own state");
    return {};
}

Status emit_all(const DeliveryContext& ctx, std::string_view event, const OrderedJson& payload) {
    return ctx.host->emit_json_event(event, payload);
}

Status emit_content_changed(const DeliveryContext& ctx, std::string_view dictation_id) {
    OrderedJson payload = OrderedJson::object();
    payload["kind"] = "content";
    payload["id"] = dictation_id;
    return emit_all(ctx, "dictations-changed", payload);
}

Result<std::shared_ptr<database::DatabaseState>> require_database(const DeliveryContext& ctx) {
    auto db = ctx.database ? ctx.database() : nullptr;
    if (!db) return fail(dictation_flow::kHistoryUnavailableCode);
    return db;
}

}  // namespace orvi::delivery
