/*
 * Holds the rules for the run slot, the list of parked runs and the records of who owns a
 * delivery, all kept in one FlowInner behind the lock that lock_flow takes. Most helpers take a
 * FlowInner and do no locking, so the caller holds the guard across a check and the change that
 * follows from it. A run is identified by its number, which moves with its slot when runs are
 * parked or swapped. Change listeners sit behind a separate mutex and are woken through
 * raise_change.
 */
#include "dictation_flow/detail/flow_state.hpp"

#include <algorithm>
#include <utility>

namespace orvi::dictation_flow {

Json initial_state_document() {
    Json doc = Json::object();
    doc["revision"] = 0;
    set_run_phase(doc, RunPhase::Ready);
    doc["paused"] = false;
    doc["slot"] = Slot::Transcription;
    doc["language"] = "auto";
    doc["elapsedMs"] = 0;
    for (const char* key : {"text", "textOriginal", "dictationTitle", "error", "errorShort", "notice", "stage"}) {
        doc[key] = "";
    }
    doc["progress"] = 0;
    doc["dictation"] = nullptr;
    return doc;
}

void LocalStop::fire() const {
    if (flag) flag->store(true);
    if (sender) sender->send(true);
}

// The set answers lookups and the queue remembers age, and both hold the same ids. Inserting a
// known id again changes nothing, so it does not become younger. Above the limit the oldest id
// leaves the set first, because its text is still read from the queue's front.
void SupersededRuns::insert(std::string run_id) {
    if (!members_.insert(run_id).second) return;
    by_age_.push_back(std::move(run_id));
    while (by_age_.size() > kSupersededRunLimit) {
        members_.erase(by_age_.front());
        by_age_.pop_front();
    }
}

bool SupersededRuns::contains(std::string_view run_id) const { return members_.find(run_id) != members_.end(); }

State::State(FlowEnvironment env)
    : inner(FlowInner(env)), env_(std::move(env)), changes_(runtime::make_watch<std::uint64_t>(0).first) {}

// The watch value rises before the callbacks run, so a woken listener can already see it.
// Callbacks run while the listener mutex is held, so they must be short and must not register or
// drop a listener themselves.
void State::raise_change() {
    changes_.modify([](std::uint64_t& n) { ++n; });
    std::lock_guard lock(listeners_->mutex);
    for (auto& [id, wake] : listeners_->wakes) wake();
}

std::shared_ptr<void> State::on_change(std::function<void()> wake) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(listeners_->mutex);
        id = listeners_->next++;
        listeners_->wakes.emplace(id, std::move(wake));
    }
    std::weak_ptr<ChangeListeners> weak = listeners_;
    // A shared_ptr runs its deleter even for a null pointer, so dropping the last copy of this
    // handle removes the callback. The weak reference lets the handle outlive the State.
    return std::shared_ptr<void>(nullptr, [weak, id](void*) {
        if (auto listeners = weak.lock()) {
            std::lock_guard lock(listeners->mutex);
            listeners->wakes.erase(id);
        }
    });
}

Result<FlowGuard> lock_flow(State& flow) {
    auto guard = flow.inner.lock();
    if (!guard) return fail(kFlowPoisonedText);
    return std::move(guard).value();
}

// Accepts only non-negative integers: 5 gives 5, while -1, 5.0, "5", null and a missing member
// give none.
std::optional<std::uint64_t> json_u64(const Json* value) {
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    const auto n = value->get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
}

// The pointer refers into the document itself and is valid only until that member is changed or
// removed.
const std::string* text_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

namespace {

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

// Parked runs count too, since they keep their numbers: current 4 with parked 7 and 2 gives 8.
std::uint64_t next_run_number(const FlowInner& inner) {
    std::uint64_t largest = inner.current.run;
    for (const auto& parked : inner.parked) largest = std::max(largest, parked.run);
    return largest + 1;
}

ActivePhase is_active_phase(const FlowInner& inner) {
    const bool active = phase_is_active(inner.current.state);
    return {active, inner.current.run};
}

// An empty owner_run never equals a run number, so without an owner only the working phase counts
// as busy.
bool flow_is_busy(const FlowInner& inner) {
    return phase_is(inner.current.state, RunPhase::Working) || inner.owner_run == inner.current.run;
}

ParkedRun take_parked_run(std::vector<ParkedRun>& list, std::size_t index) {
    ParkedRun out = std::move(list[index]);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
    return out;
}

// Exchanges the fields one by one, so a second call with the same record puts both runs back.
void swap_current_and_parked_run(FlowInner& inner, ParkedRun& record) {
    RunSlot& a = inner.current;
    std::swap(a.pending_action, record.pending_action);
    std::swap(a.auto_close_ms, record.auto_close_ms);
    std::swap(a.origin, record.origin);
    std::swap(a.recognition_id, record.recognition_id);
    std::swap(a.queued_action, record.queued_action);
    std::swap(a.auto_close_deadline, record.auto_close_deadline);
    std::swap(a.state, record.state);
    std::swap(a.run, record.run);
    std::swap(a.local_stop, record.local_stop);
    std::swap(a.close_seq, record.close_seq);
    std::swap(a.hovered, record.hovered);
}

// An index past the end appends, so a run can go back to its old place even if the list has shrunk
// since.
void insert_parked_run(std::vector<ParkedRun>& list, std::size_t index, ParkedRun record) {
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min(index, list.size())), std::move(record));
}

std::optional<std::size_t> find_parked_run(const FlowInner& inner, std::uint64_t run) {
    for (std::size_t i = 0; i < inner.parked.size(); ++i) {
        if (inner.parked[i].run == run) return i;
    }
    return std::nullopt;
}

// The record is first filled with what the current slot shall keep: revision, origin, run number
// and close_seq. After the swap the slot has a nearly empty state without a phase, and it shares
// its run number with the parked run until the caller assigns a new one.
void park_current_run(FlowInner& inner) {
    ParkedRun record;
    record.state = Json::object();
    if (const Json* revision = member(inner.current.state, "revision")) record.state["revision"] = *revision;
    record.origin = inner.current.origin;
    record.run = inner.current.run;
    record.close_seq = inner.current.close_seq;
    swap_current_and_parked_run(inner, record);
    inner.owner_run.reset();
    inner.parked.push_back(std::move(record));
}

void set_delivery_state(FlowInner& inner, const Json& dictation_id, std::string_view delivery) {
    if (!dictation_id.is_string()) return;
    inner.current.state["delivery"] = Json{{"id", dictation_id}, {"state", std::string(delivery)}};
}

// Without a run, the record must name none either, and no slot is searched. With a run, the record
// must name the same one, and the current or a parked slot must still show this dictation with a
// pending action of that run. A deliveryOwnerRun other than the current run refuses in both cases:
// 5 in the record while run 6 is current gives false.
bool delivery_owner_is_current(const FlowInner& inner, std::string_view dictation_id, std::optional<std::uint64_t> run,
                               std::optional<std::uint64_t> generation) {
    if (!generation) return false;
    auto owner = inner.delivery_owners.find(dictation_id);
    if (owner == inner.delivery_owners.end()) return false;
    const Json& record = owner->second;
    if (json_u64(member(record, "generation")) != generation) return false;
    const Json* owner_run = member(record, "run");
    if (run) {
        if (json_u64(owner_run) != run) return false;
    } else if (owner_run != nullptr && !owner_run->is_null()) {
        return false;
    }
    if (json_u64(member(record, "accountEpoch")) != inner.account_epoch()) return false;
    const auto delivery_run = json_u64(member(record, "deliveryOwnerRun"));
    const bool conflict = delivery_run && *delivery_run != inner.current.run;
    if (!run) return !conflict;
    if (conflict) return false;
    auto holds = [&](const RunSlot& slot) {
        const std::string* id = text_member(slot.state, "dictationId");
        return id != nullptr && *id == dictation_id && slot.pending_action && slot.pending_action->run == *run;
    };
    if (inner.current.run == *run && holds(inner.current)) return true;
    for (const auto& parked : inner.parked) {
        if (parked.run == *run && holds(parked)) return true;
    }
    return false;
}

// Only records naming the pending action's run are erased; those with a null or missing run stay.
// Without a pending action just the queued one is dropped.
void release_run_ownership(FlowInner& inner) {
    inner.current.queued_action.reset();
    auto pending = std::exchange(inner.current.pending_action, std::nullopt);
    if (!pending) return;
    pending->sender.reset();
    std::erase_if(inner.delivery_owners,
                  [&](const auto& entry) { return json_u64(member(entry.second, "run")) == pending->run; });
}

// Phase ready alone is not enough: an owner, an insertion in progress, an open delivery offer, a
// set auto-close or a text action still working on the shown dictation each make the run not idle.
bool is_idle_ready(const FlowInner& inner) {
    const RunSlot& slot = inner.current;
    if (!phase_is(slot.state, RunPhase::Ready)) return false;
    if (inner.owner_run == slot.run) return false;
    if (const std::string* retry = text_member(slot.state, "retryAction"); retry && *retry == "inserting") return false;
    if (const Json* offer = member(slot.state, "deliveryOffer"); offer && !offer->is_null()) return false;
    if (slot.auto_close_deadline || slot.auto_close_ms) return false;
    if (const std::string* id = text_member(slot.state, "dictationId")) {
        auto owner = inner.delivery_owners.find(*id);
        if (owner != inner.delivery_owners.end() && text_member(owner->second, "actionId")) return false;
    }
    return true;
}

bool pointer_true(const Json& document, const char* pointer) {
    const Json* value = json::pointer(document, pointer);
    return value && value->is_boolean() && value->get<bool>();
}

std::optional<std::string> pointer_text(const Json& document, const char* pointer) {
    const Json* value = json::pointer(document, pointer);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace orvi::dictation_flow
