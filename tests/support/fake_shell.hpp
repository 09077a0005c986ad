// A shell for command tests: windows are plain records, events are collected, the main
// thread is the calling thread. Also a shell that forwards to another, and a reply collector.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/detail/shell.hpp"

namespace orvi::testing {

// Plays the whole shell in memory: window calls edit records in a map keyed by label, emitted
// events are appended to a list, and tasks meant for the main thread run inside the call that
// hands them over. Tests drive it through the shell interface, then read the outcome back as
// copies through window, windows and events. One mutex guards the window, event and native handle
// records, so code under test may use those from several threads.
class FakeShell final : public shell::Shell {
public:
    struct SentEvent {
        shell::EventTarget target;
        std::string event;
        OrderedJson payload;
    };

    Status create_window(const shell::WindowSpec& spec) override {
        std::lock_guard<std::mutex> lk(mutex_);
        // A second window with a taken label is refused and the first record stays as it was.
        // Without this check the assignment below would overwrite it.
        if (windows_.count(spec.label)) return fail("a window with the label `" + spec.label + "` already exists");
        // Fields not copied from the spec, such as focused and minimized, start at the defaults of
        // WindowInfo.
        shell::WindowInfo info;
        info.label = spec.label;
        info.url = spec.url;
        info.visible = spec.visible;
        info.always_on_top = spec.always_on_top;
        info.width = spec.width;
        info.height = spec.height;
        windows_[spec.label] = info;
        return {};
    }
    std::optional<shell::WindowInfo> window(std::string_view label) const override {
        std::lock_guard<std::mutex> lk(mutex_);
        auto it = windows_.find(std::string(label));
        if (it == windows_.end()) return std::nullopt;
        // Hands out a copy made under the lock, so a caller's result does not follow later
        // changes; ask again to see them.
        return it->second;
    }
    std::vector<shell::WindowInfo> windows() const override {
        std::lock_guard<std::mutex> lk(mutex_);
        std::vector<shell::WindowInfo> out;
        // The map iterates in label order, so windows created as "b" then "a" come back as "a",
        // "b".
        for (auto& [_, w] : windows_) out.push_back(w);
        return out;
    }
    Status show_window(std::string_view label) override { return change(label, [](auto& w) { w.visible = true; }); }
    Status hide_window(std::string_view label) override { return change(label, [](auto& w) { w.visible = false; }); }
    Status focus_window(std::string_view label) override { return change(label, [](auto& w) { w.focused = true; }); }
    Status minimize_window(std::string_view label) override { return change(label, [](auto& w) { w.minimized = true; }); }
    Status unminimize_window(std::string_view label) override {
        return change(label, [](auto& w) { w.minimized = false; });
    }
    Status set_window_size(std::string_view label, double width, double height) override {
        // Capturing by reference is enough here because change calls the lambda before it returns
        // and does not keep it.
        return change(label, [&](auto& w) {
            w.width = width;
            w.height = height;
        });
    }
    Status set_always_on_top(std::string_view label, bool on_top) override {
        return change(label, [&](auto& w) { w.always_on_top = on_top; });
    }
    Status destroy_window(std::string_view label) override {
        std::lock_guard<std::mutex> lk(mutex_);
        // erase answers how many records it removed, 0 or 1, so destroying the same label twice
        // fails the second time. A handle given through set_native_handle is kept separately and
        // outlives the window record.
        if (!windows_.erase(std::string(label))) return fail("Window " + std::string(label) + " no longer exists.");
        return {};
    }
    void emit(const shell::EventTarget& target, std::string_view event, const OrderedJson& payload) override {
        std::lock_guard<std::mutex> lk(mutex_);
        // Nothing is delivered to a window: the event is kept with its own copy of the name, since
        // the view may not outlive the call.
        events_.push_back({target, std::string(event), payload});
    }
    void set_invoke_handler(shell::InvokeHandler handler) override { handler_ = std::move(handler); }
    // Runs the task to its end before returning, so the time limit plays no part and the status is
    // success. The mutex is not held here, which lets the task call back into the shell.
    Status run_on_main_thread(std::function<void()> task, std::chrono::milliseconds) override {
        task();
        return {};
    }
    // Runs at once instead of queueing: a task that posts another sees the inner one finish before
    // its own next statement.
    void post_to_main_thread(std::function<void()> task) override { task(); }
    bool on_main_thread() const override { return true; }
    void allow_asset_folder(const std::string& folder) override { asset_folders_.push_back(folder); }
    ManagedState& state() override { return state_; }
    // Returns immediately instead of looping: 0 by default, or 3 after exit(3).
    int run() override { return exit_code_; }
    void exit(int code) override { exit_code_ = code; }

    std::vector<SentEvent> events() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return events_;
    }

    // Windows given a handle here answer it as their native handle; the others have none.
    void set_native_handle(const std::string& label, std::uint64_t handle) {
        std::lock_guard<std::mutex> lk(mutex_);
        native_handles_[label] = handle;
    }
    Result<std::uint64_t> native_handle(std::string_view label) const override {
        std::lock_guard<std::mutex> lk(mutex_);
        auto it = native_handles_.find(std::string(label));
        // Only a missing entry fails; a handle stored as 0 is answered as a success.
        if (it == native_handles_.end()) return fail(std::string(shell::kNoNativeHandleText));
        return it->second;
    }

private:
    // Shared path of the calls that edit one window: finds the record and applies f to it in
    // place, or fails if the label is unknown. f runs with the mutex held, and std::mutex is not
    // recursive, so f must not call a method that locks it.
    template <class F>
    Status change(std::string_view label, F f) {
        std::lock_guard<std::mutex> lk(mutex_);
        auto it = windows_.find(std::string(label));
        if (it == windows_.end()) return fail("Window " + std::string(label) + " no longer exists.");
        f(it->second);
        return {};
    }

    // Mutable so that the const readers can lock it too.
    mutable std::mutex mutex_;
    std::map<std::string, shell::WindowInfo> windows_;
    std::vector<SentEvent> events_;
    std::vector<std::string> asset_folders_;
    std::map<std::string, std::uint64_t> native_handles_;
    shell::InvokeHandler handler_;
    ManagedState state_;
    int exit_code_ = 0;
};

// A shell that hands each of its calls to another one (those with a default in shell::Shell
// keep the default); a test overrides the calls it changes.
class ForwardingShell : public shell::Shell {
public:
    // Keeps a reference only, so the inner shell must outlive this one.
    explicit ForwardingShell(shell::Shell& inner) : inner_(inner) {}

    Status create_window(const shell::WindowSpec& spec) override { return inner_.create_window(spec); }
    std::optional<shell::WindowInfo> window(std::string_view label) const override { return inner_.window(label); }
    std::vector<shell::WindowInfo> windows() const override { return inner_.windows(); }
    Status show_window(std::string_view label) override { return inner_.show_window(label); }
    Status hide_window(std::string_view label) override { return inner_.hide_window(label); }
    Status focus_window(std::string_view label) override { return inner_.focus_window(label); }
    Status minimize_window(std::string_view label) override { return inner_.minimize_window(label); }
    Status unminimize_window(std::string_view label) override { return inner_.unminimize_window(label); }
    Status set_window_size(std::string_view label, double width, double height) override {
        return inner_.set_window_size(label, width, height);
    }
    Status set_always_on_top(std::string_view label, bool on_top) override {
        return inner_.set_always_on_top(label, on_top);
    }
    Status destroy_window(std::string_view label) override { return inner_.destroy_window(label); }
    void emit(const shell::EventTarget& target, std::string_view event, const OrderedJson& payload) override {
        inner_.emit(target, event, payload);
    }
    void set_invoke_handler(shell::InvokeHandler handler) override { inner_.set_invoke_handler(std::move(handler)); }
    Status run_on_main_thread(std::function<void()> task, std::chrono::milliseconds limit) override {
        return inner_.run_on_main_thread(std::move(task), limit);
    }
    void post_to_main_thread(std::function<void()> task) override { inner_.post_to_main_thread(std::move(task)); }
    bool on_main_thread() const override { return inner_.on_main_thread(); }
    void allow_asset_folder(const std::string& folder) override { inner_.allow_asset_folder(folder); }
    // The inner shell's own state, so anything managed through either shell is seen through both.
    ManagedState& state() override { return inner_.state(); }
    int run() override { return inner_.run(); }
    void exit(int code) override { inner_.exit(code); }

private:
    // native_handle is not overridden here, so a handle set on an inner FakeShell is not answered
    // through this wrapper.
    shell::Shell& inner_;
};

// A flag one thread raises and another polls; copies read it once.
class RaisedFlag {
public:
    RaisedFlag() = default;
    // std::atomic cannot be copied, so this is written out; it is what lets a struct holding the
    // flag be copied. The copy is a snapshot and does not see a later raise of the original.
    RaisedFlag(const RaisedFlag& other) : raised_(other.load()) {}
    RaisedFlag& operator=(const RaisedFlag& other) {
        raised_.store(other.load());
        return *this;
    }
    // The default sequentially consistent store, paired with the load below, makes whatever the
    // raising thread wrote beforehand visible to a thread that reads true.
    void raise() { raised_.store(true); }
    bool load() const { return raised_.load(); }
    operator bool() const { return load(); }

private:
    std::atomic<bool> raised_{false};
};

// Collects the one answer of an invocation. The answer may come on another thread while the
// test polls `answered`: it is raised last, after `ok` and `value` are written, so a reader that
// sees it reads the whole answer (raised first, a reader caught `value` half moved in).
struct CapturedReply {
    RaisedFlag answered;
    bool ok = false;
    OrderedJson value;
    // Counts the calls to the callback, so a test can tell one answer from none or several.
    int answers = 0;

    shell::Reply make() {
        // The callback holds the address of this object, so the object must stay alive and in
        // place until the answer has come; a copy taken earlier does not receive it.
        return shell::Reply([this](bool ok_, OrderedJson v) {
            ok = ok_;
            value = std::move(v);
            ++answers;
            answered.raise();
        });
    }
};

}  // namespace orvi::testing
