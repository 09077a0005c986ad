// A flow host for the flow tests: events are recorded, timers wait for the test's manual
// clock, and every reach into the application can be made to fail.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "dictation_flow/detail/flow_state.hpp"
#include "dictation_flow/detail/publish.hpp"

namespace orvi::dictation_flow::testing {

// Tests set the inputs, such as settings, pointer_over or fail_event, run flow code against the
// host, then read the recorded lists and counters directly. The counters and the event list are
// never reset here, so counts add up over the life of one host.
class TestHost final : public FlowHost {
public:
    struct Event {
        std::string target;  // "*" for every window
        std::string name;
        OrderedJson payload;
    };

    ManualClock clock;
    std::atomic<std::uint64_t> epoch{1};
    // Must stay below clock and epoch: members are built in declaration order, and the environment
    // takes the clock's address. The epoch is read through the lambda at each call, so a later
    // change of epoch to 2 reaches this already built state.
    State flow{FlowEnvironment{&clock.monotonic(), &clock, [this] { return epoch.load(); }}};

    Result<Json> settings = Json::object();
    std::optional<std::string> fail_event;  // emitting this event fails
    std::optional<Json> latest_pill;
    std::vector<bool> pill_window_calls;
    int hides = 0;
    int pill_clears = 0;
    int pill_shows = 0;
    std::optional<std::string> active_recording;
    std::vector<std::string> cancelled_recordings;
    std::vector<std::string> cancelled_transcriptions;
    std::optional<std::string> cancel_recording_error;
    std::vector<Event> events;
    std::vector<std::pair<MonoTime, std::function<void()>>> timers;

    State& flow_state() override { return flow; }
    Result<Json> load_settings() override { return settings; }
    Status store_latest_pill_state(const Json& payload) override {
        latest_pill = payload;
        return {};
    }
    Status clear_latest_pill_state() override {
        latest_pill.reset();
        ++pill_clears;
        return {};
    }
    Status run_pill_window_task(bool expanded) override {
        // Recorded before the failure checks, so a call that fails still appears in the list. When
        // an error is set it wins and the hook does not run.
        pill_window_calls.push_back(expanded);
        if (pill_window_error) return fail(*pill_window_error);
        if (pill_window_hook) return pill_window_hook();
        return {};
    }
    // Set: the pill window cannot be updated (its main thread did not answer in time).
    std::optional<std::string> pill_window_error;
    // Runs where the program waits for its main thread to update the pill.
    std::function<Status()> pill_window_hook;
    Status emit_json_event(std::string_view event, const OrderedJson& payload) override {
        return record("*", event, payload);
    }
    Status emit_json_event_to(std::string_view label, std::string_view event, const OrderedJson& payload) override {
        return record(std::string(label), event, payload);
    }
    Status hide_pill_window() override {
        ++hides;
        return {};
    }
    std::optional<bool> pointer_over;  // none: the desktop cannot tell
    std::optional<bool> pointer_over_pill() override { return pointer_over; }
    Status schedule_recording_pill() override {
        ++pill_shows;
        return {};
    }
    void run_at(MonoTime deadline, std::function<void()> work) override { timers.emplace_back(deadline, std::move(work)); }
    Result<std::optional<std::string>> active_recording_id() override { return active_recording; }
    Status cancel_recording_session(const std::string& id) override {
        // A failing cancel returns before the id is stored, so cancelled_recordings lists
        // successes only.
        if (cancel_recording_error) return fail(*cancel_recording_error);
        cancelled_recordings.push_back(id);
        return {};
    }
    void cancel_transcription(const std::string& run_id) override { cancelled_transcriptions.push_back(run_id); }

    // Moves the clock and runs the timers that are due, oldest first.
    void advance(std::chrono::milliseconds by) {
        // The clock takes the whole step before any timer runs: after advance(30ms), work that was
        // due at 10 ms already sees the time at 30.
        clock.advance(by);
        for (;;) {
            // Takes the first due entry in scheduling order, whatever its deadline. The search
            // starts anew after each run because the work may schedule another timer, and one that
            // is already due runs in this same call.
            auto due = std::find_if(timers.begin(), timers.end(), [&](const auto& t) { return t.first <= clock.mono_now(); });
            if (due == timers.end()) return;
            // Moved out and erased before it runs: the work may call run_at, and growing the
            // vector would invalidate the iterator.
            auto work = std::move(due->second);
            timers.erase(due);
            work();
        }
    }

    std::vector<Event> named(std::string_view name) const {
        std::vector<Event> out;
        for (const auto& e : events) {
            if (e.name == name) out.push_back(e);
        }
        return out;
    }
    Json last_state() const {
        // Payloads come back in emission order, so back() is the newest. Without such an event the
        // result is a null Json.
        auto all = named("dictation:state");
        return all.empty() ? Json() : json::to_free(all.back().payload);
    }
    Json last_pill() const {
        auto all = named("pill:state");
        return all.empty() ? Json() : json::to_free(all.back().payload);
    }
    // Changes the flow without publishing.
    template <class F>
    void edit(F f) {
        // f works under the flow's lock. Calls that take this lock themselves, such as
        // update_run_state, belong after edit has returned.
        auto guard = flow.inner.lock();
        f(**guard);
    }
    void poison() {
        auto guard = flow.inner.lock();
        guard->poison();
    }

private:
    Status record(std::string target, std::string_view event, const OrderedJson& payload) {
        // The match is on the event name alone, for broadcasts and for single windows alike. A
        // failed event is not recorded, so events holds what really went out.
        if (fail_event && *fail_event == event) return fail("emit failed: " + std::string(event));
        events.push_back({std::move(target), std::string(event), payload});
        return {};
    }
};

}  // namespace orvi::dictation_flow::testing
