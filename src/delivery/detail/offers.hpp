// Delivery offers: a dictation whose text was already delivered gets a better text later (the
// cloud run becomes its preferred run after a local one was inserted). Instead of replacing
// what the user has, the run state carries a time-limited offer, shown in the pill (scope
// "pill": the inserted text is still current) or in the application window (scope "app").
//
//   no offer -> offered (auto close disarmed) -> accepted | dismissed | expired | edited away
//
// A dictation gets at most one offer decision (the flow's offered set). The expiry watcher
// re-checks on the flow host's timers, never holding the flow lock across a wait; while the
// pointer rests on the pill it re-checks every second and does not expire the offer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "database/database.hpp"
#include "delivery/detail/context.hpp"

namespace orvi::delivery {

inline constexpr std::int64_t kOfferLifetimeMs = 15000;
inline constexpr std::int64_t kOfferHoverCheckMs = 1000;
inline constexpr std::int64_t kOfferMinimumWaitMs = 250;

// What the offer rule reads of the dictation as stored right after the commit.
struct OfferInputs {
    std::string dictation_id;
    std::string stored_text;
    std::optional<std::string> confirmed_insert_text;
    std::optional<std::int64_t> confirmed_insert_revision;
    std::int64_t work_revision = 0;
    database::InsertState insert_state = database::InsertState::None;
    std::optional<std::string> selected_run_id;
    std::vector<std::pair<std::string, std::string>> runs;  // id, text
    std::string preferred_run_id;
    bool pill_shown = true;
    std::string new_text;
};

// The rule on the run's state (swapped into the current slot): the scope chosen, or none.
std::optional<std::string> make_delivery_offer(FlowInner& inner, const OfferInputs& inputs, std::int64_t now_unix_ms);

// After a run became the dictation's preferred run while its earlier text was delivered: the
// checks, the offer, the pill for scope "pill" and the expiry watcher. Answers the failure to
// show the pill.
Status consider_delivery_offer(const DeliveryContext& ctx, const std::string& dictation_id, std::uint64_t run,
                               const std::string& new_text);

// Starts the watcher that ends the run's offer for the dictation once it has expired.
void expire_delivery_offer(const DeliveryContext& ctx, const std::string& dictation_id, std::uint64_t run);

struct OfferAcceptance {
    std::optional<Json> offer;          // accepted: a copy of the offer
    std::optional<std::string> reason;  // refused: "offer_missing", "dictation_changed", "offer_expired"
};
// Checks, withdraws and hands over the offer in one hold of the flow lock; an accepted offer
// becomes the controller's "delivery" job and carries its generation as `actionGeneration`.
Result<OfferAcceptance> accept_delivery_offer(const DeliveryContext& ctx, const std::string& dictation_id);
void log_offer_not_applied(const std::string& reason);

// `dismissDelivery`: the offer of that dictation set to null; publishes in every case; true when
// an offer was dropped.
Result<bool> dismiss_delivery_offer(const DeliveryContext& ctx, const std::string& dictation_id);

// `hover`: the hover hold of the current run, the auto close suspended or resumed, an offer's
// expiry stretched (never shortened); publishes.
Status apply_pill_hover(const DeliveryContext& ctx, const Json& intent);

}  // namespace orvi::delivery
