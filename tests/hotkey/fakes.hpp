// Simulated surroundings of the shortcut code: the system's key state and injection, and a
// recording collaborator that records what it was asked.
#pragma once

#include <functional>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hotkey/detail/keyboard_hook.hpp"
#include "hotkey/detail/recording_control.hpp"

namespace orvi::testing {

class FakeKeyboardInput final : public hotkey::KeyboardInput {
public:
    bool key_down_now(platform::keys::VirtualKey key) const override {
        std::lock_guard<std::mutex> lk(mutex_);
        return down_.count(key) > 0;
    }
    void inject(const std::vector<hotkey::InjectedKey>& events) override {
        std::lock_guard<std::mutex> lk(mutex_);
        injected_.push_back(events);
    }
    void set_down(platform::keys::VirtualKey key, bool down) {
        std::lock_guard<std::mutex> lk(mutex_);
        if (down) {
            down_.insert(key);
        } else {
            down_.erase(key);
        }
    }
    std::size_t injections() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return injected_.size();
    }
    std::vector<hotkey::InjectedKey> last_injection() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return injected_.empty() ? std::vector<hotkey::InjectedKey>{} : injected_.back();
    }

private:
    mutable std::mutex mutex_;
    std::set<platform::keys::VirtualKey> down_;
    std::vector<std::vector<hotkey::InjectedKey>> injected_;
};

// Answers from its fields; every call is written to `calls` ("start", "stop:<id>", ...).
class FakeRecording final : public hotkey::RecordingControl {
public:
    hotkey::ActiveRecording try_active_recording_id() override {
        std::lock_guard<std::mutex> lk(mutex_);
        if (locks_busy) return hotkey::ActiveRecording::unknown();
        return active ? hotkey::ActiveRecording::active(*active) : hotkey::ActiveRecording::none();
    }
    std::optional<std::string> recording_state_snapshot() override {
        std::lock_guard<std::mutex> lk(mutex_);
        calls.push_back("snapshot");
        return active;
    }
    Result<std::string> start_recording_session(const hotkey::ShortcutStartRequest& request) override {
        std::unique_lock<std::mutex> lk(mutex_);
        calls.push_back("start");
        last_request = request;
        start_cv_.wait(lk, [&] { return !hold_start; });
        if (start_error) {
            if (active_after_failed_start) active = active_after_failed_start;
            return fail(*start_error);
        }
        active = "rec-" + std::to_string(++started);
        if (on_started) {
            lk.unlock();
            on_started();  // what happens between the start's return and its caller's next step
        }
        return "rec-" + std::to_string(started);
    }
    void stop_recording_session(const std::string& id, MonoTime) override {
        std::lock_guard<std::mutex> lk(mutex_);
        calls.push_back("stop:" + id);
        if (active == id) active.reset();
    }
    void cancel_active_recording(const std::string& id) override {
        std::lock_guard<std::mutex> lk(mutex_);
        calls.push_back("cancel:" + id);
    }
    std::uint64_t escape_marker() override {
        std::lock_guard<std::mutex> lk(mutex_);
        return marker;
    }
    void cancel_run_on_escape(std::uint64_t sequence) override {
        std::lock_guard<std::mutex> lk(mutex_);
        calls.push_back("cancel-run:" + std::to_string(sequence));
    }
    void emit_recording_error(const std::string& message) override {
        std::lock_guard<std::mutex> lk(mutex_);
        calls.push_back("error:" + message);
    }

    void release_start() {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            hold_start = false;
        }
        start_cv_.notify_all();
    }
    std::vector<std::string> taken_calls() {
        std::lock_guard<std::mutex> lk(mutex_);
        auto out = calls;
        calls.clear();
        return out;
    }

    // Set before use (or under the test's own ordering).
    std::optional<std::string> active;
    bool locks_busy = false;
    bool hold_start = false;
    std::optional<std::string> start_error;
    std::optional<std::string> active_after_failed_start;
    std::uint64_t marker = 0;
    std::optional<hotkey::ShortcutStartRequest> last_request;
    std::function<void()> on_started;

private:
    std::mutex mutex_;
    std::condition_variable start_cv_;
    std::vector<std::string> calls;
    int started = 0;
};

}  // namespace orvi::testing
