// The insertion over the simulated desktop: an editor window in front, a clock that moves when
// slept on, and a field observer whose answers a test scripts.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "insertion/detail/service.hpp"
#include "insertion/detail/text_insert.hpp"
#include "platform/detail/simulated_desktop.hpp"

namespace orvi::insertion::test {

using platform::ClipboardFormat;
using platform::SimulatedDesktop;
using platform::SimulatedWindow;

inline constexpr std::uint32_t kOwnPid = 100;
inline constexpr NativeWindow kEditor = 11;
inline constexpr std::uint32_t kEditorPid = 200;

// Verdicts in order; its times are the clock's at each call.
class ScriptedObserver final : public FieldObserver {
public:
    explicit ScriptedObserver(InsertionClock& clock) : clock_(clock) {}

    // Answers are taken from the front. Once the queue is empty, observe_insert answers Unchanged,
    // so a test that scripts nothing sees a field that never confirms.
    std::deque<Result<ObserveVerdict>> verdicts;
    Result<std::optional<std::uint64_t>> prepare_answer = std::optional<std::uint64_t>(7);
    std::vector<MonoTime> observed_at;
    std::vector<MonoTime> ran_at;
    std::vector<bool> content_checks;
    // Answered to RunInsert without running it.
    std::optional<std::string> run_refusal;
    // Answered to the retry's RunInsert (the one with the content check) without running it.
    std::optional<std::string> retry_refusal;
    int discarded = 0;
    int concluded = 0;

    void conclude_watch() override { ++concluded; }
    Result<std::uint64_t> capture_field(NativeWindow) override { return std::uint64_t{42}; }
    Result<std::optional<std::uint64_t>> prepare_insert(const PrepareInsertRequest&) override { return prepare_answer; }
    Result<std::string> run_insert(RunInsertRequest request) override {
        // Recorded before either refusal is considered, so a refused request still appears here
        // while ran_at gets no entry for it.
        content_checks.push_back(request.content_check);
        if (run_refusal) return fail(*run_refusal);
        if (request.content_check && retry_refusal) return fail(*retry_refusal);
        Status sent = request.action(request.text);
        // Stamped once the action has returned, whether or not it succeeded. Time the action
        // itself spends on the clock therefore stays out of the probe offsets measured from this
        // point.
        ran_at.push_back(clock_.now());
        if (!sent) return fail(sent.error());
        return request.text;
    }
    Result<ObserveVerdict> observe_insert(std::uint64_t, const std::string&, const std::optional<DictationReference>&) override {
        // The time is noted before the queue is looked at, so probes answered by the empty-queue
        // default are counted as well.
        observed_at.push_back(clock_.now());
        if (verdicts.empty()) return ObserveVerdict::Unchanged;
        auto next = verdicts.front();
        verdicts.pop_front();
        return next;
    }
    void discard_prepared(std::uint64_t) override { ++discarded; }

private:
    InsertionClock& clock_;
};

class InsertionFixture : public ::testing::Test {
protected:
    InsertionFixture() {
        desktop = std::make_shared<SimulatedDesktop>(kOwnPid);
        clock = std::make_shared<SteppingClock>();
        // One simulated desktop fills three of the service's constructor arguments, so the
        // windows, clipboard and key log a test inspects belong to the same object the service
        // works on.
        service = std::make_unique<InsertionService>(desktop, desktop, desktop, clock, kOwnPid);
        SimulatedWindow editor;
        editor.id = kEditor;
        editor.process_id = kEditorPid;
        editor.class_name = "Gedit";
        editor.image = "/usr/bin/gedit";
        desktop->add_window(editor);
        desktop->focus(kEditor);
        desktop->set_clipboard(user_clipboard(), 300);
    }
    ~InsertionFixture() override { service.reset(); }

    // Three formats rather than plain text alone: a restore that brought back just the string
    // would fail the comparison with this list.
    static std::vector<ClipboardFormat> user_clipboard() {
        return {{"UTF8_STRING", "user text", {}, 8}, {"text/html", "<i>user</i>", {}, 8}, {"image/png", "PNG", {}, 8}};
    }

    TargetIdentity editor_target() const { return service->describe_target_window(kEditor, std::nullopt); }

    // Each call starts with an empty script and zero counters. A test that never calls this runs
    // the service without an observer.
    std::shared_ptr<ScriptedObserver> observe() {
        auto observer = std::make_shared<ScriptedObserver>(*clock);
        service->set_observer(observer);
        return observer;
    }

    // Milliseconds of `times` after `since`.
    static std::vector<long> offsets(const std::vector<MonoTime>& times, MonoTime since) {
        std::vector<long> out;
        // The cast truncates towards zero, so 15.9 ms would be listed as 15.
        for (auto t : times) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - since).count());
        return out;
    }

    // Counts presses, not releases, and skips entries that carry a character, so typed text adds
    // nothing. One Ctrl+V counts 1 for V. The log accumulates, so a test with several insertions
    // has to clear it in between.
    int chords(platform::keys::VirtualKey key) const {
        int n = 0;
        for (const auto& s : desktop->key_log()) n += s.character == 0 && s.key == key && s.down;
        return n;
    }

    std::shared_ptr<SimulatedDesktop> desktop;
    std::shared_ptr<SteppingClock> clock;
    std::unique_ptr<InsertionService> service;
};

}  // namespace orvi::insertion::test
