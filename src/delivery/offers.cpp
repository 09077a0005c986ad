/*
 * Manages offers to deliver a newer text for a dictation. An offer is decided from the stored
 * dictation, written into the run's state and watched by a timer that ends it when its time is up;
 * accepting it starts an action job. Hovering extends the offer and pauses the automatic close.
 * The state changes happen in callbacks given to the flow update functions, which hand their
 * findings back through captured locals. The set open_offers keeps a dictation from being
 * considered twice.
 */
#include "delivery/detail/offers.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/ignore_result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "dictation_flow/dictation_flow.hpp"
#include "delivery/detail/action_jobs.hpp"

namespace orvi::delivery {

namespace {

using dictation_flow::RunSlot;

// A signed 64-bit integer, 0 for anything else.
std::int64_t int64_or_zero(const Json* value) {
    if (value == nullptr || !value->is_number_integer()) return 0;
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        // A value above the signed range, such as 9223372036854775808, gives 0 instead of turning
        // negative; as an expiry, 0 is long past.
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(u);
    }
    return value->get<std::int64_t>();
}

// The run slot (current or parked), none when the run is gone.
RunSlot* find_slot(FlowInner& inner, std::uint64_t run) {
    if (inner.current.run == run) return &inner.current;
    auto index = dictation_flow::find_parked_run(inner, run);
    // The pointer leads into the flow state, so it may be used only while the caller holds the
    // flow lock.
    return index ? &inner.parked[*index] : nullptr;
}

bool offer_is_for(const Json& state, const std::string& dictation_id) {
    const Json* offer = json::pointer(state, "/deliveryOffer");
    return offer && offer->is_object() && dictation_flow::is_text(*offer, "dictationId", dictation_id);
}

// Declared ahead because it and check_offer call each other.
void schedule_offer_check(DeliveryContext ctx, std::string dictation_id, std::uint64_t run, std::int64_t wait_ms);

// Looks at the offer when its timer fires and decides whether to wait on, end it or do nothing.
// Changes to the offer do not cancel the timer; it reads the present state instead. If hovering
// moved the expiry from 10000 to 13000, the check at 10000 finds 3000 left and waits that long
// again.
void check_offer(const DeliveryContext& ctx, const std::string& dictation_id, std::uint64_t run) {
    std::optional<std::int64_t> next_wait;
    bool expired = false;
    {
        auto guard = dictation_flow::lock_flow(ctx.host->flow_state());
        if (!guard) return;
        RunSlot* slot = find_slot(**guard, run);
        // An offer that was accepted, dismissed or replaced by another dictation's ends the chain
        // of checks here.
        if (slot == nullptr || !offer_is_for(slot->state, dictation_id)) return;
        const std::int64_t expires_at = int64_or_zero(json::pointer(slot->state, "/deliveryOffer/expiresAt"));
        // Hovering comes before the expiry, so an offer under the pointer does not run out.
        if (slot->hovered) {
            next_wait = kOfferHoverCheckMs;
        } else if (const std::int64_t remaining = expires_at - ctx.now_unix_ms(); remaining >= 1) {
            next_wait = remaining;
        } else {
            expired = true;
        }
    }
    if (next_wait) {
        schedule_offer_check(ctx, dictation_id, run, *next_wait);
        return;
    }
    if (!expired) return;
    auto ended = dictation_flow::update_run_state(*ctx.host, run, [&](FlowInner& inner) {
        // Checked again, since the offer can change between the release of the lock above and this
        // update.
        if (offer_is_for(inner.current.state, dictation_id)) inner.current.state["deliveryOffer"] = nullptr;
    });
    if (ended && *ended)
        ignore_result(dictation_flow::arm_auto_close(*ctx.host, 0, run),
                      "without the timer the pill stays until the user closes it");
}

void schedule_offer_check(DeliveryContext ctx, std::string dictation_id, std::uint64_t run, std::int64_t wait_ms) {
    // The lower bound keeps a tiny remainder, such as 1 ms, from causing a rapid series of checks.
    const auto wait = std::chrono::milliseconds(std::max(wait_ms, kOfferMinimumWaitMs));
    const MonoTime at = ctx.host->flow_state().env().monotonic->now() + wait;
    // Taken out first because ctx is moved into the callback in the next statement.
    FlowHost* host = ctx.host;
    host->run_at(at, [ctx = std::move(ctx), id = std::move(dictation_id), run] { check_offer(ctx, id, run); });
}

}  // namespace

// Expects the caller to hold the flow lock. The scope is "pill" if the stored text is the one last
// confirmed as inserted, at the present revision, and the pill is shown. Otherwise it is "app" if
// the run is ready and its selected text equals the stored one. With neither, there is no offer.
std::optional<std::string> make_delivery_offer(FlowInner& inner, const OfferInputs& in, std::int64_t now_unix_ms) {
    // Entered even if no scope is found below, so consider_delivery_offer passes over this
    // dictation as long as its id is in the set.
    inner.open_offers.insert(in.dictation_id);
    Json& state = inner.current.state;
    std::optional<std::string> scope;
    // With work revision 5, an insertion confirmed at revision 4 does not count, even if the text
    // is the same.
    if (in.confirmed_insert_revision && *in.confirmed_insert_revision == in.work_revision && in.confirmed_insert_text &&
        in.insert_state == database::InsertState::Current && in.pill_shown && *in.confirmed_insert_text == in.stored_text) {
        scope = "pill";
    } else if (dictation_flow::phase_is(state, dictation_flow::RunPhase::Ready) && in.selected_run_id) {
        for (const auto& [id, text] : in.runs) {
            if (id == *in.selected_run_id && text == in.stored_text) scope = "app";
        }
    }
    if (!scope) return std::nullopt;
    RunSlot& slot = inner.current;
    // Stops the automatic close while the offer stands. The saved remainder must go too, or
    // apply_pill_hover would start the countdown again when the pointer leaves.
    slot.auto_close_deadline.reset();
    ++slot.close_seq;
    slot.auto_close_ms.reset();
    state["autoCloseMs"] = nullptr;
    Json offer = Json::object();
    offer["dictationId"] = in.dictation_id;
    offer["preferredRunId"] = in.preferred_run_id;
    offer["expectedRevision"] = in.work_revision;
    offer["text"] = in.new_text;
    offer["scope"] = *scope;
    // Wall-clock milliseconds, the same clock the expiry checks read; the timer itself runs on the
    // monotonic clock.
    offer["expiresAt"] = now_unix_ms + kOfferLifetimeMs;
    state["deliveryOffer"] = std::move(offer);
    return scope;
}

// A dictation that does not qualify, or cannot be loaded, is no error: the call returns success
// without an offer. Errors come only from the state update and from scheduling the pill.
Status consider_delivery_offer(const DeliveryContext& ctx, const std::string& dictation_id, std::uint64_t run,
                               const std::string& new_text) {
    dictation_flow::State& flow = ctx.host->flow_state();
    if (!dictation_flow::is_active_run(flow, run)) return {};
    auto db = ctx.database ? ctx.database() : nullptr;
    if (!db) return {};
    auto loaded = database::load_dictation_detail(*db, dictation_id);
    if (!loaded || !*loaded) return {};
    const database::DictationDetail& detail = **loaded;
    if (detail.recognition_state != database::RecognitionState::DeliveryAvailable) return {};
    // Texts that are equal after collapsed_text are not worth an offer.
    if (dictation_flow::collapsed_text(new_text) == dictation_flow::collapsed_text(detail.dictation.text)) return {};
    // Also needed because the id is dereferenced further down.
    if (!detail.preferred_run_id) return {};
    OfferInputs in;
    in.dictation_id = dictation_id;
    in.stored_text = detail.dictation.text;
    in.confirmed_insert_text = detail.confirmed_insert_text;
    in.confirmed_insert_revision = detail.confirmed_insert_revision;
    in.work_revision = detail.work_revision;
    in.insert_state = detail.insert_state;
    in.selected_run_id = detail.selected_run_id;
    for (const auto& r : detail.runs) in.runs.emplace_back(r.id, r.text);
    in.preferred_run_id = *detail.preferred_run_id;
    in.new_text = new_text;
    auto origin = dictation_flow::run_origin(flow, run);
    // An unknown origin counts as not from the app, so the pill setting decides.
    const bool from_app = origin && *origin == Origin::App;
    in.pill_shown = !from_app && dictation_flow::pill_appearance_enabled(ctx.pill_appearance());
    std::optional<std::string> scope;
    const std::int64_t now = ctx.now_unix_ms();
    // The database was read without the flow lock, so the run may show another dictation by now.
    // That check, the one for an earlier offer and the change itself happen in one update.
    ORVI_TRY(bool found, dictation_flow::update_run_state_if(*ctx.host, run, [&](FlowInner& inner) {
        if (!dictation_flow::is_text(inner.current.state, "dictationId", dictation_id)) return false;
        if (inner.open_offers.contains(dictation_id)) return false;
        scope = make_delivery_offer(inner, in, now);
        return scope.has_value();
    }));
    ignore_result(found, "the scope found is the answer");
    if (!scope) return {};
    if (*scope == "pill") ORVI_CHECK(ctx.host->schedule_recording_pill());
    // The timer starts only once the offer is in the state, as its check ends at once when it
    // finds none.
    expire_delivery_offer(ctx, dictation_id, run);
    return {};
}

void expire_delivery_offer(const DeliveryContext& ctx, const std::string& dictation_id, std::uint64_t run) {
    schedule_offer_check(ctx, dictation_id, run, kOfferLifetimeMs);
}

// A refused offer is not an error: the result then carries a reason and no offer. On success it
// holds a copy of the offer, which outlives the removal from the state.
Result<OfferAcceptance> accept_delivery_offer(const DeliveryContext& ctx, const std::string& dictation_id) {
    OfferAcceptance out;
    const std::int64_t now = ctx.now_unix_ms();
    const std::uint64_t epoch = ctx.account_epoch();
    ORVI_TRY(bool published, dictation_flow::update_run_state(*ctx.host, std::nullopt, [&](FlowInner& inner) {
        RunSlot& slot = inner.current;
        Json& state = slot.state;
        const Json* offer = json::pointer(state, "/deliveryOffer");
        const Json* expires = offer ? json::pointer(*offer, "/expiresAt") : nullptr;
        // Under the pointer an offer is valid whatever its expiry. Otherwise the expiry must be
        // later than now: 5000 at time 5000 is expired, in line with check_offer.
        bool valid = slot.hovered;
        if (!valid && expires && expires->is_number_integer()) {
            const bool too_large = expires->is_number_unsigned() &&
                                   expires->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            valid = !too_large && expires->get<std::int64_t>() > now;
        }
        if (!offer || !offer->is_object() || !dictation_flow::is_text(*offer, "dictationId", dictation_id)) {
            out.reason = "offer_missing";
        } else if (!dictation_flow::is_text(state, "dictationId", dictation_id)) {
            out.reason = "dictation_changed";
        } else if (!valid) {
            out.reason = "offer_expired";
        } else {
            out.offer = *offer;
            // The same generation goes into the run's state and the returned offer, so the end
            // report can be matched to this job.
            const std::uint64_t generation = start_action_job(inner, dictation_id, "delivery", std::nullopt, epoch);
            inner.delivery_owners[dictation_id]["deliveryOwnerRun"] = slot.run;
            state["actionGeneration"] = generation;
            // The controller hands the generation back with its end report.
            (*out.offer)["actionGeneration"] = generation;
        }
        // Runs on refusals too, so the offer is gone from the state whichever answer is given.
        state["deliveryOffer"] = nullptr;
    }));
    ignore_result(published, "a run that moved on keeps its own state");
    return out;
}

void log_offer_not_applied(const std::string& reason) {
    diagnostics::CommandFields fields;
    fields.name = "delivery_accept";
    fields.duration_ms = 0;
    fields.status = diagnostics::OperationStatus::failed(reason);
    diagnostics::log_event(diagnostics::LogCategory::Dictation, diagnostics::LogLevel::Warn, "dictation_flow",
                           "delivery offer not applied", fields);
}

// Returns false if the current run has no offer for this dictation. The timer is left running and
// ends by itself when it finds the offer gone.
Result<bool> dismiss_delivery_offer(const DeliveryContext& ctx, const std::string& dictation_id) {
    bool changed = false;
    ORVI_TRY(bool published, dictation_flow::update_run_state(*ctx.host, std::nullopt, [&](FlowInner& inner) {
        if (!offer_is_for(inner.current.state, dictation_id)) return;
        inner.current.state["deliveryOffer"] = nullptr;
        changed = true;
    }));
    ignore_result(published, "a run that moved on keeps its own state");
    return changed;
}

Status apply_pill_hover(const DeliveryContext& ctx, const Json& intent) {
    const Json* value = json::pointer(intent, "/hovered");
    // A missing or non-boolean value counts as not hovered.
    const bool hovered = value && value->is_boolean() && value->get<bool>();
    const std::int64_t now = ctx.now_unix_ms();
    ORVI_TRY(bool published, dictation_flow::update_run_state(*ctx.host, std::nullopt, [&](FlowInner& inner) {
        RunSlot& slot = inner.current;
        slot.hovered = hovered;
        ++slot.close_seq;
        if (Json* offer = slot.state.contains("deliveryOffer") ? &slot.state["deliveryOffer"] : nullptr;
            offer && offer->is_object()) {
            // The expiry is only ever moved later. When the pointer leaves with 1000 ms to go, the
            // offer gets 5000; with 8000 to go, it keeps them.
            const std::int64_t old = int64_or_zero(json::pointer(*offer, "/expiresAt"));
            (*offer)["expiresAt"] = std::max(old, now + (hovered ? kOfferLifetimeMs : 5000));
        }
        const MonoTime mono = inner.now();
        if (hovered) {
            // Pauses the countdown: a deadline 3000 ms ahead is saved as 3000 and cleared, and
            // leaving sets a new one 3000 ms from then. A deadline already past saves 0. A
            // repeated hover finds no deadline and keeps the saved remainder.
            if (slot.auto_close_deadline) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*slot.auto_close_deadline - mono).count();
                slot.auto_close_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(left, 0));
                slot.auto_close_deadline.reset();
            }
        } else if (slot.auto_close_ms) {
            slot.auto_close_deadline = mono + std::chrono::milliseconds(*slot.auto_close_ms);
        }
        slot.state["closeSeq"] = slot.close_seq;
    }));
    ignore_result(published, "a run that moved on keeps its own state");
    return {};
}

}  // namespace orvi::delivery
