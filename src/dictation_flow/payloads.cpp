/*
 * Turns the flow's inner state into the JSON that windows receive, in two steps.
 * build_state_snapshot copies the run's document and adds what lives outside it, such as the
 * queued action, delivery jobs and parked runs. build_pill_payload then takes such a snapshot plus
 * the settings and derives the pill's phase, action chips and delivery state. Apart from
 * write_delivery_outcome, which records a result in the run's state, the functions only read what
 * they are given.
 */
#include "dictation_flow/detail/payloads.hpp"

#include "base/error_codes.hpp"
#include "base/unicode.hpp"

namespace orvi::dictation_flow {

namespace {

// One lasting null lets member_or_null return a reference for missing keys, so lookups can be
// nested without checks.
const Json kNull = nullptr;

const Json& member_or_null(const Json& object, std::string_view key) {
    if (!object.is_object()) return kNull;
    auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

struct BuiltInLabel {
    const char* id;
    const char* english;
    const char* german;
};
constexpr BuiltInLabel kBuiltInLabels[] = {
    {"joke", "Add a joke", "Witz einbauen"},
    {"professional", "Professional", "Professionell"},
    {"shorten", "Shorten", "Kürzen"},
    {"improve", "Improve", "Verbessern"},
};

// Only the two letters count, in either case: "DE" is German, while "de-DE" and a missing setting
// give the English labels.
bool german_settings(const Json& settings) {
    const Json* language = json::pointer(settings, "/general/language");
    if (language == nullptr || !language->is_string()) return false;
    const auto& text = language->get_ref<const std::string&>();
    return text.size() == 2 && unicode::ascii_lower(text) == "de";
}

}  // namespace

Json build_state_snapshot(const FlowInner& inner) {
    Json snapshot = inner.current.state.is_object() ? inner.current.state : Json::object();
    const auto& queued = inner.current.queued_action;
    snapshot["queuedAction"] = queued ? Json(queued->action_id) : Json();
    Json jobs = Json::object();
    for (const auto& [id, record] : inner.delivery_owners) jobs[id] = record;
    snapshot["actionJobs"] = std::move(jobs);
    Json busy = nullptr;
    // An owner record makes an action busy only if it belongs to the dictation being shown; the
    // others appear just in actionJobs.
    if (const std::string* id = text_member(snapshot, "dictationId")) {
        auto owner = inner.delivery_owners.find(*id);
        if (owner != inner.delivery_owners.end()) {
            const Json& action = member_or_null(owner->second, "actionId");
            if (!action.is_null()) busy = action;
        }
    }
    snapshot["actionBusy"] = busy;
    // While an action is busy, the applied one is sent as null, so the two never name an action at
    // the same time.
    snapshot["appliedAction"] = busy.is_null() ? member_or_null(member_or_null(snapshot, "textActions"), "applied") : Json();
    snapshot["waiting"] = inner.parked.size();
    Json parked = Json::array();
    for (const auto& record : inner.parked) parked.push_back(record.run);
    snapshot["parkedRuns"] = std::move(parked);
    return snapshot;
}

// An error text comes before the run's phase, except for insertion error codes: a ready run whose
// insertion failed still shows as done. A phase other than recording or working also ends as done.
PillPhase pill_phase_of(const Json& snapshot) {
    if (const std::string* error = text_member(snapshot, "error");
        error && !error->empty() && !parse_insert_error_code(*error)) {
        return PillPhase::Error;
    }
    const auto phase = run_phase_of(snapshot);
    if (phase == RunPhase::Recording) return PillPhase::Recording;
    if (phase == RunPhase::Working) return PillPhase::Processing;
    return PillPhase::Done;
}

std::string pill_phase_for_state(const Json& snapshot) { return std::string(pill_phase_text(pill_phase_of(snapshot))); }

Json copy_dictation_title(const Json& snapshot) { return member_or_null(snapshot, "dictationTitle"); }

std::string delivery_state_for_pill(const Json& snapshot) {
    if (const std::string* retry = text_member(snapshot, "retryAction"); retry && *retry == "inserting") return "pending";
    const Json& delivery = member_or_null(snapshot, "delivery");
    const Json& id = member_or_null(delivery, "id");
    // The stored delivery counts only for the dictation on show. If it was written for "a" and the
    // snapshot shows "b", the pill gets "pending".
    if (delivery.is_object() && id.is_string() && json::same_value(id, member_or_null(snapshot, "dictationId"))) {
        if (const std::string* state = text_member(delivery, "state")) return *state;
    }
    return "pending";
}

bool is_external_origin(const RunOrigin& origin) { return origin != Origin::App; }

// A label of blanks counts as missing. With id "shorten" it becomes "Kürzen" or "Shorten" by
// language; an unknown id is shown as it is, and a missing one gives an empty text.
std::string text_action_label(const Json& action, const Json& settings) {
    if (const std::string* label = text_member(action, "label")) {
        std::string trimmed = unicode::trim_white_space(*label);
        if (!trimmed.empty()) return trimmed;
    }
    const std::string* id_text = text_member(action, "id");
    const std::string id = id_text ? *id_text : std::string();
    const bool german = german_settings(settings);
    for (const auto& built_in : kBuiltInLabels) {
        if (id == built_in.id) return german ? built_in.german : built_in.english;
    }
    return id;
}

PillChipIterator::PillChipIterator(const Json& settings, const Json& snapshot, std::optional<std::string> highlighted)
    : settings_(settings), snapshot_(snapshot), highlighted_(std::move(highlighted)) {
    const Json& actions = member_or_null(settings_, "textActions");
    if (actions.is_array()) actions_ = &actions;
}

std::optional<Json> PillChipIterator::next_pill_action_chip() {
    if (actions_ == nullptr) return std::nullopt;
    while (index_ < actions_->size()) {
        const Json& action = (*actions_)[index_++];
        const Json& enabled = member_or_null(action, "enabled");
        // Only a literal true enables an action; entries that are no objects or lack the flag are
        // passed over.
        if (!action.is_object() || !enabled.is_boolean() || !enabled.get<bool>()) continue;
        const Json& id = member_or_null(action, "id");
        // An action with a text id is marked when it is the highlighted one. One without a text id
        // stands for no action and is marked when nothing is highlighted.
        const bool applied = id.is_string() ? (highlighted_ && id.get_ref<const std::string&>() == *highlighted_)
                                            : !highlighted_.has_value();
        Json chip = Json::object();
        chip["id"] = id;
        chip["label"] = text_action_label(action, settings_);
        chip["applied"] = applied;
        chip["busy"] = json::same_value(id, member_or_null(snapshot_, "actionBusy"));
        return chip;
    }
    return std::nullopt;
}

// The order is the priority. With "improve" queued while "shorten" is busy, "improve" gets the
// applied mark and "shorten" the busy one.
std::optional<std::string> highlighted_action(const Json& snapshot) {
    for (const char* key : {"queuedAction", "actionBusy", "appliedAction"}) {
        if (const std::string* text = text_member(snapshot, key)) return *text;
    }
    return std::nullopt;
}

PillChips build_pill_chips(const Json& settings, const Json& snapshot) {
    PillChips chips;
    // Only an explicit false switches the chips off; a missing or non-boolean setting leaves them
    // on.
    if (const Json* switch_value = json::pointer(settings, "/general/pillChips");
        switch_value && switch_value->is_boolean() && !switch_value->get<bool>()) {
        chips.enabled = false;
        return chips;
    }
    PillChipIterator walk(settings, snapshot, highlighted_action(snapshot));
    while (auto chip = walk.next_pill_action_chip()) chips.list.push_back(std::move(*chip));
    return chips;
}

Json build_pill_payload(const Json& snapshot, const Json& settings) {
    const PillPhase phase = pill_phase_of(snapshot);
    PillChips chips = build_pill_chips(settings, snapshot);
    bool expanded = false;
    // A done pill expands for its text, even with an empty chip list, whereas a recording or
    // processing pill needs at least one chip. An error pill stays collapsed, as does any pill
    // with chips switched off.
    if (chips.enabled) {
        if (phase == PillPhase::Done) {
            const std::string* text = text_member(snapshot, "text");
            expanded = text != nullptr && !text->empty();
        } else if (phase == PillPhase::Processing || phase == PillPhase::Recording) {
            expanded = !chips.list.empty();
        }
    }
    const std::string* origin = text_member(snapshot, "origin");
    // The payload starts as a full copy, so other snapshot keys pass through; "phase" is replaced
    // by the pill's own wording.
    Json payload = snapshot;
    payload["phase"] = std::string(pill_phase_text(phase));
    payload["title"] = copy_dictation_title(snapshot);
    payload["delivery"] = delivery_state_for_pill(snapshot);
    payload["actions"] = std::move(chips.list);
    payload["closeSeq"] = member_or_null(snapshot, "closeSeq");
    payload["showsPill"] = is_external_origin(RunOrigin::parse(origin ? std::string_view(*origin) : std::string_view()));
    payload["expanded"] = expanded;
    return payload;
}

std::string_view delivery_state_name(insertion::InsertResult outcome, std::optional<std::string_view> status,
                                     bool copied) {
    using insertion::InsertResult;
    switch (outcome) {
        case InsertResult::Inserted: return "inserted";
        case InsertResult::Failed: return "notInserted";
        case InsertResult::ClipboardOnly: return "copied";
        case InsertResult::Dispatched: break;
    }
    // A dispatched insertion has no confirmed result, so it is "sent", unless the text was copied
    // or the clipboard could not be restored. For the other outcomes, status and copied are
    // ignored.
    return (copied || status == std::string_view("clipboard_restore_failed")) ? "copied" : "sent";
}

void write_delivery_outcome(FlowInner& inner, insertion::InsertResult outcome, std::optional<std::string_view> status,
                            bool copied) {
    Json delivery = Json::object();
    // Unlike set_delivery_state, this writes a record even without a dictation id. Its id is then
    // null, which delivery_state_for_pill does not accept, so the pill reads "pending".
    delivery["id"] = member_or_null(inner.current.state, "dictationId");
    delivery["state"] = delivery_state_name(outcome, status, copied);
    inner.current.state["delivery"] = std::move(delivery);
}

}  // namespace orvi::dictation_flow
