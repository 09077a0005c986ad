#include "dictation_flow/result_queue.hpp"

#include <chrono>

#include <fmt/format.h>

#include "diagnostics/diagnostics_log.hpp"
#include "dictation_flow/co_result.hpp"
#include "dictation_flow/payloads.hpp"
#include "dictation_flow/run_marks.hpp"

namespace orvi::dictation_flow {

namespace {

// A boolean at `pointer`: its value, or `absent` when there is none.
bool json_flag(const Json& document, const char* pointer, bool absent) {
    const Json* value = json::pointer(document, pointer);
    return value && value->is_boolean() ? value->get<bool>() : absent;
}

std::uint64_t ms_since(const MonotonicClock& clock, MonoTime from) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - from).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::int64_t unix_ms(const WallClock& wall) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(wall.now().time_since_epoch()).count();
}

void log_delivered(std::string name, std::uint64_t duration_ms) {
    diagnostics::CommandFields fields;
    fields.name = std::move(name);
    fields.duration_ms = duration_ms;
    diagnostics::log_event(diagnostics::LogCategory::Dictation, diagnostics::LogLevel::Info, "dictation_flow",
                           "delivered", fields);
}

// The loaded-result update: the stored dictation shown as the run's result.
void write_result_state(Json& state, const LoadedDictation& dictation, const std::string& language) {
    state["phase"] = "ready";
    state["text"] = dictation.text;
    state["textOriginal"] = dictation.text_original;
    state["dictationTitle"] = dictation.title;
    state["dictationTitleKind"] = dictation.title_kind ? Json(*dictation.title_kind) : Json();
    state["recognitionSource"] = dictation.recognition_source ? Json(*dictation.recognition_source) : Json();
    state["cloudUpgrade"] = dictation.cloud_upgrade;
    state["dictation"] = dictation.record;
    state["textActions"] = dictation.text_actions;
    state["progress"] = 1;
    state["stage"] = "";
    state["language"] = language;
    state["retryAction"] = "insert";
}

// The delivery state the pill shows for the current run, "" when the state cannot be read.
std::string delivery_word_of(State& flow) {
    auto guard = lock_flow(flow);
    if (!guard) return "";
    return std::string(delivery_state_for_pill(build_state_snapshot(**guard)));
}

}  // namespace

DeliveryMode choose_delivery_mode(std::string_view origin, const Json& settings, const Json& request, bool current_run) {
    if (pointer_true(request, "/cloudOnly")) return DeliveryMode::Offer;
    if (origin == "floating") {
        if (!current_run) return DeliveryMode::Offer;
        return pointer_true(settings, "/insert/alwaysCopyToClipboard") ? DeliveryMode::Copy : DeliveryMode::Offer;
    }
    if (origin == "practice") return DeliveryMode::Insert;
    if (origin == "shortcut") {
        if (json_flag(settings, "/insert/autoInsert", true)) return DeliveryMode::Insert;
        return json_flag(request, "/targetFound", true) ? DeliveryMode::Offer : DeliveryMode::Copy;
    }
    return DeliveryMode::Offer;
}

InsertOutcome insert_outcome_of(std::string_view result) {
    if (result == "inserted") return InsertOutcome::Inserted;
    if (result == "dispatched") return InsertOutcome::Dispatched;
    if (result == "clipboard_only") return InsertOutcome::ClipboardOnly;
    return InsertOutcome::Failed;
}

std::string delivery_state_of(const DeliveryOutcome& outcome, bool always_copy) {
    return std::string(delivery_state_name(insert_outcome_of(outcome.result), outcome.reason,
                                           outcome.clipboard_kept.value_or(always_copy)));
}

Status finish_insert_dictation(FlowHost& host, const Json& settings, std::string_view dictation_id,
                               const DeliveryOutcome& outcome, std::int64_t now_unix_ms) {
    const bool always_copy = pointer_true(settings, "/insert/alwaysCopyToClipboard");
    ORVI_TRY(bool found, update_run_state_if(host, std::nullopt, [&](FlowInner& inner) {
        Json& state = inner.current.state;
        if (!is_text(state, "dictationId", dictation_id)) return false;
        const InsertOutcome result = insert_outcome_of(outcome.result);
        if (result == InsertOutcome::Inserted || result == InsertOutcome::Dispatched) state["insertedAt"] = now_unix_ms;
        write_delivery_outcome(inner, result, outcome.reason, outcome.clipboard_kept.value_or(always_copy));
        return true;
    }));
    (void)found;
    return {};
}

runtime::Task<Result<std::uint64_t>> process_run_result(ResultQueueServices services, RunResult result) {
    FlowHost& host = *services.host;
    State& flow = host.flow_state();
    const std::uint64_t run = result.run;
    if (!is_known_run(flow, run)) co_return fail("cancelled");
    const bool source_local = result.response.recipe_id.starts_with("local:");
    const MonoTime started = services.clock->now();
    const bool epoch_same = services.account_epoch() == result.run_epoch;

    ORVI_CO_CHECK(update_run_state(host, run, [](FlowInner& inner) { inner.current.state["retryAction"] = "load"; }));
    auto loaded = services.load_dictation ? services.load_dictation(result.dictation_id)
                                          : Result<std::optional<LoadedDictation>>(std::nullopt);
    if (!loaded || !*loaded) co_return fail(kHistoryUnavailableCode);
    const LoadedDictation dictation = std::move(**loaded);
    if (services.timing_mark) services.timing_mark(result.dictation_id, "resultLoaded");

    auto shown = update_run_state(host, run, [&](FlowInner& inner) {
        write_result_state(inner.current.state, dictation, result.language);
    });
    if (!shown) co_return fail(shown.error());
    if (!*shown) co_return run;

    ORVI_CO_TRY(std::string origin, run_origin(flow, run));
    const bool current = is_active_run(flow, run);
    const DeliveryMode mode = choose_delivery_mode(origin, result.settings, result.request, current);
    const bool cloud_only = pointer_true(result.request, "/cloudOnly");
    std::string delivery_word = "none";
    if (epoch_same && cloud_only && origin != "app" && current) {
        // Replacing an earlier result with the cloud's text belongs to the delivery's replace
        // path; the result stays shown and stored.
        delivery_word = "offer";
    } else if (epoch_same && mode != DeliveryMode::Offer && services.deliver_run) {
        auto deliver = services.deliver_run(run, result.run_epoch, mode == DeliveryMode::Copy);
        Result<bool> delivered = co_await std::move(deliver);
        if (!delivered) co_return fail(delivered.error());
        delivery_word = delivery_word_of(flow);
    } else if (epoch_same && mode != DeliveryMode::Offer && services.deliver) {
        DeliveryRequest request;
        request.dictation_id = result.dictation_id;
        request.run = run;
        request.text = dictation.text;
        request.language = result.language;
        request.copy_only = mode == DeliveryMode::Copy;
        request.floating = origin == "floating";
        request.settings = result.settings;
        auto deliver = services.deliver(std::move(request));
        Result<DeliveryOutcome> outcome = co_await std::move(deliver);
        if (!outcome) co_return fail(outcome.error());
        ORVI_CO_CHECK(finish_insert_dictation(host, result.settings, result.dictation_id, *outcome, unix_ms(*services.wall)));
        delivery_word = delivery_state_of(*outcome, pointer_true(result.settings, "/insert/alwaysCopyToClipboard"));
    } else {
        delivery_word = "offer";
    }

    const bool foreground = is_active_run(flow, run);
    ORVI_CO_CHECK(update_run_state(host, run, [foreground](FlowInner& inner) {
        Json& state = inner.current.state;
        state["retryAction"] = "none";
        const std::string* notice = text_member(state, "notice");
        if (foreground && inner.queued_failure_pending && (notice == nullptr || notice->empty())) {
            inner.queued_failure_pending = false;
            state["notice"] = "queued_failed";
        }
    }));
    ORVI_CO_TRY(std::uint64_t settled, settle_parked_run(host, run, SettleKind::QuietOrRestore));
    ORVI_CO_CHECK(arm_auto_close(host, kResultAutoCloseMs, settled));
    log_delivered(fmt::format("delivered:source={} origin={} delivery={} foreground={}", source_local ? "local" : "cloud",
                              origin, delivery_word, foreground ? "true" : "false"),
                  ms_since(*services.clock, started));
    co_return settled;
}

Status apply_late_cloud_result(const ResultQueueServices& services, std::string_view dictation_id, std::uint64_t run,
                               const std::string& cloud_text) {
    if (services.consider_offer) return services.consider_offer(dictation_id, run, cloud_text);
    FlowHost& host = *services.host;
    State& flow = host.flow_state();
    if (!is_active_run(flow, run)) return {};
    bool in_app = false;
    if (auto origin = run_origin(flow, run); origin && *origin == "app") {
        in_app = true;
    } else {
        in_app = services.pill_appearance ? !pill_appearance_enabled(services.pill_appearance()) : false;
    }
    if (!services.load_dictation) return {};
    ORVI_TRY(auto loaded, services.load_dictation(dictation_id));
    if (!loaded || !loaded->cloud_upgrade) return {};
    if (comparison_form(loaded->text) == comparison_form(cloud_text)) return {};
    if (!loaded->preferred_run_id) return {};
    const std::string preferred = *loaded->preferred_run_id;
    const std::int64_t expires_at = unix_ms(*services.wall) + kOfferLifetimeMs;
    const std::string scope = in_app ? "app" : "pill";
    bool placed = false;
    ORVI_TRY(bool found, update_run_state_if(host, run, [&](FlowInner& inner) {
        Json& state = inner.current.state;
        if (!is_text(state, "dictationId", dictation_id) || inner.open_offers.contains(dictation_id)) return false;
        inner.open_offers.insert(std::string(dictation_id));
        state["deliveryOffer"] = Json{{"dictationId", std::string(dictation_id)},
                                      {"runId", preferred},
                                      {"text", cloud_text},
                                      {"expiresAt", expires_at},
                                      {"scope", scope}};
        placed = true;
        return true;
    }));
    if (!found || !placed) return {};
    if (scope == "pill") ORVI_CHECK(host.schedule_recording_pill());
    if (services.run_at) {
        const MonoTime deadline = services.clock->now() + std::chrono::milliseconds(kOfferLifetimeMs);
        FlowHost* target = services.host;
        std::string id(dictation_id);
        services.run_at(deadline, [target, id, run, expires_at] {
            (void)update_run_state_if(*target, run, [&](FlowInner& inner) {
                Json& state = inner.current.state;
                const Json* offer = json::pointer(state, "/deliveryOffer/expiresAt");
                if (!offer || !offer->is_number_integer() || offer->get<std::int64_t>() != expires_at) return false;
                state["deliveryOffer"] = nullptr;
                inner.open_offers.erase(id);
                return true;
            });
        });
    }
    return {};
}

}  // namespace orvi::dictation_flow
