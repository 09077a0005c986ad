// A flow host for the job tests: events recorded under a lock (jobs run on the runtime's
// threads), timers recorded, settings set by the test; and a history database with one dictation.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "database/detail/database.hpp"
#include "database/detail/history.hpp"
#include "dictation_flow/detail/flow_state.hpp"
#include "dictation_flow/detail/publish.hpp"
#include "support/temp_dir.hpp"

namespace orvi::text_actions::testing {

// Plays the application around the dictation flow and keeps what jobs do to it, so that a test can
// ask afterwards. Emitted events go through record() into a list that named() and names() copy
// out; the pill, recording and cancel calls succeed without effect. Settings, timers and events
// are guarded by one mutex, while the flow state has a lock of its own, which edit() takes.
// HistoryFixture adds the database that the jobs read and change.
class JobFlowHost final : public dictation_flow::FlowHost {
public:
    struct Event {
        std::string name;
        Json payload;
        bool flow_lock_free = true;  // the flow lock could be taken while it was emitted
    };

    // Atomic because it is read without a lock; a test raises it to act out a sign-out. The
    // environment below captures this, so the host has to stay where it was built.
    std::atomic<std::uint64_t> epoch{1};
    dictation_flow::State flow{dictation_flow::FlowEnvironment{&system_monotonic_clock(), &system_wall_clock(),
                                                               [this] { return epoch.load(); }}};
    Json settings = Json::object();
    int timers = 0;

    dictation_flow::State& flow_state() override { return flow; }
    Result<Json> load_settings() override {
        std::lock_guard lock(mutex_);
        return settings;
    }
    Status store_latest_pill_state(const Json&) override { return {}; }
    Status clear_latest_pill_state() override { return {}; }
    Status run_pill_window_task(bool) override { return {}; }
    Status emit_json_event(std::string_view event, const OrderedJson& payload) override { return record(event, payload); }
    // The target window is dropped, so named() finds an event whether it was sent to one window or
    // to all.
    Status emit_json_event_to(std::string_view, std::string_view event, const OrderedJson& payload) override {
        return record(event, payload);
    }
    Status hide_pill_window() override { return {}; }
    Status schedule_recording_pill() override { return {}; }
    // The callback is counted and thrown away. A pill set to close later therefore stays as it is
    // for the checks.
    void run_at(MonoTime, std::function<void()>) override {
        std::lock_guard lock(mutex_);
        ++timers;
    }
    Result<std::optional<std::string>> active_recording_id() override { return std::optional<std::string>(); }
    Status cancel_recording_session(const std::string&) override { return {}; }
    void cancel_transcription(const std::string&) override {}

    // Returns copies, so the caller can read them without the lock while a job adds more.
    std::vector<Event> named(std::string_view name) {
        std::lock_guard lock(mutex_);
        std::vector<Event> out;
        for (const auto& e : events_) {
            if (e.name == name) out.push_back(e);
        }
        return out;
    }
    std::vector<std::string> names() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : events_) out.push_back(e.name);
        return out;
    }
    void set_settings(Json value) {
        std::lock_guard lock(mutex_);
        settings = std::move(value);
    }
    // The guard lives to the end of the call, so f changes the state in one piece. The reference
    // it gets must not be kept afterwards.
    template <class F>
    void edit(F f) {
        auto guard = flow.inner.lock();
        f(**guard);
    }

private:
    Status record(std::string_view event, const OrderedJson& payload) {
        bool free = true;
        // Only previews are probed; other events keep the flag true. The attempt fails if the
        // emitter still holds the flow lock. It comes before mutex_ is taken and lets go at once,
        // so the two locks are not held together here.
        if (event == "dictation:action-preview") free = flow.inner.try_lock().ok();
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), json::to_free(payload), free});
        return {};
    }
    std::mutex mutex_;
    std::vector<Event> events_;
};

// A database with the dictation "d1" and its first run.
struct HistoryFixture {
    // Declared before db, so that the fixture drops its database reference first and the directory
    // last.
    orvi::testing::TempDir dir{"orvi-text-actions"};
    std::shared_ptr<database::DatabaseState> db;
    std::string run_id;

    explicit HistoryFixture(const std::string& text, database::DictationSource source = database::DictationSource::Dictation) {
        db = database::open_dictation_database(dir.path()).value();
        database::Dictation d;
        d.id = "d1";
        d.created_at = d.updated_at = "2026-12-01T10:00:00+00:00";
        // Both texts start out equal, which makes the original the expected result of an undo that
        // has no base text.
        d.text = d.text_original = text;
        d.source = source;
        if (auto stored = database::insert_dictation_in_transaction(*db, d); !stored) throw std::runtime_error(stored.error());
        run_id = *detail().selected_run_id;
    }
    // Reads the database anew at each call, so a value fetched before a job does not change with
    // it.
    database::DictationDetail detail() { return *database::load_dictation_detail_lean(*db, "d1").value(); }
    // Looks for the run noted at the start, not for the one selected now, and gives empty actions
    // if it is gone.
    database::DictationActions actions() {
        for (const auto& run : detail().runs) {
            if (run.id == run_id) return run.actions;
        }
        return {};
    }
    // Writes past the code under test to set up a state. A failing statement throws, so a broken
    // setup cannot look like a result.
    void sql(const std::string& statement) {
        auto conn = database::lock_dictation_db(*db).value();
        if (auto done = conn->exec(statement); !done) throw std::runtime_error(done.error());
    }
};

}  // namespace orvi::text_actions::testing
