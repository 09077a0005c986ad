// The two published forms of the current run: the `dictation:state` snapshot for every window
// and the `pill:state` payload for the status window, with the pill's phase, title, delivery
// text and action chips. All builders are pure functions of the snapshot and the settings.
//
// Both payloads are free JSON values: their keys are written in ascending order at every level.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "dictation_flow/detail/flow_state.hpp"
#include "insertion/insertion.hpp"

namespace orvi::dictation_flow {

inline constexpr const char* kDictationStateEvent = "dictation:state";
inline constexpr const char* kPillStateEvent = "pill:state";
inline constexpr const char* kPillLabel = "pill";

// A copy of the current run state plus "queuedAction", "actionJobs", "actionBusy",
// "appliedAction", "waiting" and "parkedRuns". Called with the flow lock held.
Json build_state_snapshot(const FlowInner& inner);

// An ended run with an error other than an insertion failure shows as an error.
PillPhase pill_phase_of(const Json& snapshot);
// The text of `pill_phase_of`: "error", "recording", "processing" or "done".
std::string pill_phase_for_state(const Json& snapshot);
Json copy_dictation_title(const Json& snapshot);
std::string delivery_state_for_pill(const Json& snapshot);
// False for "app", true for every other origin (an unknown text, the empty one too).
bool is_external_origin(const RunOrigin& origin);

// The chip label: the action's trimmed "label", else the built-in label of its "id" in the
// settings' language ("de" in any ASCII case is German), else the id itself.
std::string text_action_label(const Json& action, const Json& settings);

// Walks the settings' "textActions" and yields one chip per action whose "enabled" is true.
class PillChipIterator {
public:
    PillChipIterator(const Json& settings, const Json& snapshot, std::optional<std::string> highlighted);
    std::optional<Json> next_pill_action_chip();

private:
    const Json& settings_;
    const Json& snapshot_;
    std::optional<std::string> highlighted_;
    const Json* actions_ = nullptr;
    std::size_t index_ = 0;
};

// The first text among the snapshot's "queuedAction", "actionBusy" and "appliedAction".
std::optional<std::string> highlighted_action(const Json& snapshot);

struct PillChips {
    bool enabled = true;
    Json list = Json::array();
};
// `settings` null when they could not be loaded (chips stay enabled, the list empty).
PillChips build_pill_chips(const Json& settings, const Json& snapshot);

// The snapshot with "phase", "title", "delivery", "actions", "closeSeq", "showsPill" and
// "expanded" set over it.
Json build_pill_payload(const Json& snapshot, const Json& settings);

// "inserted", "notInserted", "copied" (clipboard only, or dispatched with the text left on the
// clipboard or a failed restore) or "sent".
std::string_view delivery_state_name(insertion::InsertResult outcome, std::optional<std::string_view> status,
                                     bool copied);
// The current run's "delivery" {id, state} from an insertion outcome: "inserted",
// "notInserted", "copied" or "sent". Called with the flow lock held.
void write_delivery_outcome(FlowInner& inner, insertion::InsertResult outcome, std::optional<std::string_view> status,
                            bool copied);

}  // namespace orvi::dictation_flow
