// Insert and confirm with the real post-read observer over a simulated accessibility tree whose
// queries can be held up: an observer that is busy with another field when the keys are due, or
// slow once it has taken the insertion up, or slow in a confirming read, still gets the text into
// the field, and exactly once.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "fixture.hpp"
#include "insertion/detail/post_read.hpp"
#include "platform/detail/simulated_accessibility.hpp"
#include "support/eventually.hpp"

namespace orvi::insertion::test {
namespace {

using namespace std::chrono_literals;
using platform::Accessible;
using platform::AccessibleRole;
using platform::AccessibleState;
using platform::AccessibleWatch;
using platform::SimulatedAccessibility;
using platform::SimulatedElement;
using platform::TextSpan;
using testing::eventually;
namespace vk = platform::vk;

constexpr auto kReply = 400ms;

// The tree behind a gate: once held, the next call of the named query waits until the gate opens.
class GatedAccessibility final : public platform::Accessibility {
public:
    explicit GatedAccessibility(std::shared_ptr<SimulatedAccessibility> tree) : tree_(std::move(tree)) {}

    void hold(std::string query) {
        std::lock_guard<std::mutex> lk(mutex_);
        held_ = std::move(query);
        blocked_ = false;
        open_ = false;
    }
    bool blocked() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return blocked_;
    }
    void open() {
        std::lock_guard<std::mutex> lk(mutex_);
        open_ = true;
        cv_.notify_all();
    }

    Result<std::optional<Accessible>> focused_element() override {
        gate("focused_element");
        return tree_->focused_element();
    }
    Result<std::uint32_t> process_id(const Accessible& e) override {
        gate("process_id");
        return tree_->process_id(e);
    }
    Result<Accessible> window_element(NativeWindow w) override { return tree_->window_element(w); }
    Result<std::optional<Accessible>> parent(const Accessible& e) override { return tree_->parent(e); }
    Result<bool> is_password(const Accessible& e) override { return tree_->is_password(e); }
    Result<AccessibleRole> role(const Accessible& e) override { return tree_->role(e); }
    Result<bool> state(const Accessible& e, AccessibleState s) override { return tree_->state(e, s); }
    Result<std::optional<bool>> value_read_only(const Accessible& e) override { return tree_->value_read_only(e); }
    Result<std::string> value(const Accessible& e) override { return tree_->value(e); }
    Result<bool> has_text(const Accessible& e) override { return tree_->has_text(e); }
    Result<std::int64_t> character_count(const Accessible& e) override { return tree_->character_count(e); }
    Result<std::string> text(const Accessible& e, TextSpan span) override {
        gate("text");
        return tree_->text(e, span);
    }
    Result<std::vector<TextSpan>> selections(const Accessible& e) override { return tree_->selections(e); }
    Result<std::optional<bool>> read_only(const Accessible& e, TextSpan span) override { return tree_->read_only(e, span); }
    Result<TextSpan> line_at(const Accessible& e, std::int64_t offset) override { return tree_->line_at(e, offset); }
    Status select(const Accessible& e, TextSpan span) override { return tree_->select(e, span); }
    Result<std::unique_ptr<AccessibleWatch>> watch_text(const Accessible& e, std::function<void()> changed) override {
        return tree_->watch_text(e, std::move(changed));
    }
    Result<std::unique_ptr<AccessibleWatch>> watch_value(const Accessible& e,
                                                         std::function<void(std::optional<std::string>)> changed) override {
        return tree_->watch_value(e, std::move(changed));
    }

private:
    void gate(const char* query) {
        std::unique_lock<std::mutex> lk(mutex_);
        if (!held_ || *held_ != query) return;
        held_.reset();
        blocked_ = true;
        // Bounded, so that a failing test ends.
        cv_.wait_for(lk, 20s, [&] { return open_; });
    }

    std::shared_ptr<SimulatedAccessibility> tree_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<std::string> held_;
    bool blocked_ = false;
    bool open_ = false;
};

// The real observer, with a step of the test around its RunInsert.
class SteppedObserver final : public FieldObserver {
public:
    explicit SteppedObserver(std::shared_ptr<PostReadObserver> real) : real_(std::move(real)) {}

    std::function<void()> before_run, after_run;
    std::vector<Result<std::string>> runs;

    void conclude_watch() override { real_->conclude_watch(); }
    Result<std::uint64_t> capture_field(NativeWindow window) override { return real_->capture_field(window); }
    Result<std::optional<std::uint64_t>> prepare_insert(const PrepareInsertRequest& request) override {
        return real_->prepare_insert(request);
    }
    Result<std::string> run_insert(RunInsertRequest request) override {
        if (before_run) before_run();
        auto ran = real_->run_insert(std::move(request));
        runs.push_back(ran);
        if (after_run) after_run();
        return ran;
    }
    Result<ObserveVerdict> observe_insert(std::uint64_t id, const std::string& text,
                                          const std::optional<DictationReference>& dictation) override {
        return real_->observe_insert(id, text, dictation);
    }
    void discard_prepared(std::uint64_t id) override { real_->discard_prepared(id); }

private:
    std::shared_ptr<PostReadObserver> real_;
};

class SlowObserver : public InsertionFixture {
protected:
    SlowObserver() {
        SimulatedElement field;
        field.process_id = kEditorPid;
        tree->add("/field", field);
        tree->focus("/field");
        // The editor's accessible text follows what the keys put into it.
        desktop->set_after_send([this] { tree->set_text("/field", desktop->field_text(kEditor)); });
        PostReadTiming timing;
        timing.reply = kReply;
        auto started = PostReadObserver::start(
            [gated = gated]() -> Result<std::shared_ptr<platform::Accessibility>> { return gated; }, service->desktop(),
            PostReadHost{}, timing);
        EXPECT_TRUE(started) << started.error();
        if (!started) return;
        real = *started;
        EXPECT_TRUE(eventually([&] { return real->state() == PostReadObserver::State::Running; }));
        stepped = std::make_shared<SteppedObserver>(real);
        service->set_observer(stepped);
    }
    ~SlowObserver() override {
        gated->open();
        for (auto& t : threads) t.join();
        if (real) (void)real->shutdown();
        service->set_observer(nullptr);
        stepped.reset();
        real.reset();
    }

    // Opens the gate once the observer waits in it and has been kept past its reply limit.
    void open_late() {
        threads.emplace_back([this] {
            EXPECT_TRUE(eventually([&] { return gated->blocked(); }));
            std::this_thread::sleep_for(2 * kReply);
            gated->open();
        });
    }
    // Waits until the observer has handled everything sent so far.
    void settle() {
        gated->open();
        for (auto& t : threads) t.join();
        threads.clear();
        EXPECT_TRUE(real->shutdown());
        real->join();
    }

    std::shared_ptr<SimulatedAccessibility> tree = std::make_shared<SimulatedAccessibility>();
    std::shared_ptr<GatedAccessibility> gated = std::make_shared<GatedAccessibility>(tree);
    std::shared_ptr<PostReadObserver> real;
    std::shared_ptr<SteppedObserver> stepped;
    std::vector<std::thread> threads;
};

TEST_F(SlowObserver, AnObserverBusyWithAnotherFieldCostsNoTextAndNeverSendsItLater) {
    ASSERT_TRUE(stepped);
    // When the keys are due, the observer is stuck in a field capture for the next recording.
    stepped->before_run = [this] {
        gated->hold("focused_element");
        threads.emplace_back([this] { (void)real->capture_field(kEditor); });
        ASSERT_TRUE(eventually([&] { return gated->blocked(); }));
    };
    const InsertOutcome outcome = insert_and_confirm(*service, editor_target(), "Hallo", InsertOptions{});
    ASSERT_EQ(stepped->runs.size(), 1u);
    EXPECT_EQ(stepped->runs[0].error(), "field_probe_timeout");
    EXPECT_EQ(outcome.result, InsertResult::Dispatched);
    EXPECT_EQ(outcome.reason, InsertionStatus::Uncertain);
    EXPECT_EQ(outcome.message, "Input was sent but could not be confirmed.");
    settle();
    EXPECT_EQ(chords(vk::kV), 1);
    EXPECT_EQ(desktop->field_text(kEditor), "Hallo");
    service->deferred_restores().wait_idle();
    EXPECT_EQ(desktop->clipboard_formats(), user_clipboard());
}

TEST_F(SlowObserver, AnInsertionTakenUpIsWaitedForSentOnceAndConfirmed) {
    ASSERT_TRUE(stepped);
    // The observer has the request, then its focus check takes longer than the reply limit.
    stepped->before_run = [this] {
        gated->hold("focused_element");
        open_late();
    };
    const InsertOutcome outcome = insert_and_confirm(*service, editor_target(), "Hallo", InsertOptions{});
    ASSERT_EQ(stepped->runs.size(), 1u);
    EXPECT_TRUE(stepped->runs[0]) << stepped->runs[0].error();
    EXPECT_EQ(outcome.result, InsertResult::Inserted) << outcome.message.value_or("");
    settle();
    EXPECT_EQ(chords(vk::kV), 1);
    EXPECT_EQ(desktop->field_text(kEditor), "Hallo");
}

TEST_F(SlowObserver, AConfirmingReadThatOverranItsLimitStillCountsAndIsNotRepeated) {
    ASSERT_TRUE(stepped);
    stepped->after_run = [this] {
        gated->hold("text");
        open_late();
    };
    const std::size_t reads = tree->text_reads();
    const InsertOutcome outcome = insert_and_confirm(*service, editor_target(), "Hallo", InsertOptions{});
    EXPECT_EQ(outcome.result, InsertResult::Inserted) << outcome.message.value_or("");
    settle();
    // The baseline and the one confirming read: the probes after the overrun waited for its answer.
    EXPECT_EQ(tree->text_reads() - reads, 2u);
    EXPECT_EQ(chords(vk::kV), 1);
}

TEST_F(SlowObserver, WorkWhoseCallerStoppedWaitingIsSkipped) {
    ASSERT_TRUE(real);
    gated->hold("focused_element");
    threads.emplace_back([this] { (void)real->capture_field(kEditor); });
    ASSERT_TRUE(eventually([&] { return gated->blocked(); }));
    const std::size_t reads = tree->text_reads();
    EXPECT_EQ(real->prepare_insert({std::nullopt, std::nullopt, kEditor, false, false}).error(), "field_probe_timeout");
    settle();
    // The abandoned preparation never read a baseline that nobody would use.
    EXPECT_EQ(tree->text_reads(), reads);
}

}  // namespace
}  // namespace orvi::insertion::test
