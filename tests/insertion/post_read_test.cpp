// The field probes and the post-read observer over a simulated accessibility tree and desktop:
// the probe's refusals, the baseline and confirmation of an insertion, the correction watch with
// its statuses, its bounds in time, and the ends of a watch (blank field, learning off, next
// insertion, exit).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "insertion/detail/field_probes.hpp"
#include "insertion/detail/insertion_context.hpp"
#include "insertion/detail/post_read.hpp"
#include "platform/detail/simulated_accessibility.hpp"
#include "platform/detail/simulated_desktop.hpp"
#include "support/eventually.hpp"

namespace orvi::insertion {
namespace {

using namespace std::chrono_literals;
using platform::AccessibleRole;
using platform::SimulatedAccessibility;
using platform::SimulatedDesktop;
using platform::SimulatedElement;
using platform::SimulatedWindow;
using testing::eventually;

constexpr NativeWindow kEditor = 11;
constexpr NativeWindow kOther = 12;
constexpr std::uint32_t kEditorPid = 200;

struct Published {
    std::string id;
    PostReadStatus status;
    std::optional<std::string> reason;
};

class ObserverTest : public ::testing::Test {
protected:
    ObserverTest() {
        for (auto [id, pid] : {std::pair{kEditor, kEditorPid}, std::pair{kOther, std::uint32_t{300}}}) {
            SimulatedWindow w;
            w.id = id;
            w.process_id = pid;
            w.class_name = "Editor";
            desktop->add_window(w);
        }
        desktop->focus(kEditor);
        tree = std::make_shared<SimulatedAccessibility>();
        SimulatedElement field;
        field.process_id = kEditorPid;
        tree->add("/field", field);
        tree->focus("/field");
    }
    ~ObserverTest() override {
        observer.reset();
    }

    void start(PostReadTiming timing = fast()) {
        PostReadHost host;
        host.learning_enabled = [this] { return learning.load(); };
        host.publish = [this](const std::string& id, PostReadStatus status, const std::optional<std::string>& reason) {
            std::lock_guard<std::mutex> lk(mutex);
            published.push_back({id, status, reason});
        };
        host.record_correction = [this](const std::string& id, const std::string& before, const std::string& after) -> Status {
            std::lock_guard<std::mutex> lk(mutex);
            corrections.push_back({id, before, after});
            return {};
        };
        auto started = PostReadObserver::start([tree = tree]() -> Result<std::shared_ptr<platform::Accessibility>> { return tree; },
                                               insertion_desktop, host, timing);
        ASSERT_TRUE(started) << started.error();
        observer = *started;
        ASSERT_TRUE(eventually([&] { return observer->state() == PostReadObserver::State::Running; }));
    }
    static PostReadTiming fast() {
        PostReadTiming t;
        t.quiet = 60ms;
        t.initial = 600ms;
        t.extension = 300ms;
        t.max_watch = 1200ms;
        t.reply = 1000ms;
        return t;
    }

    // Prepares, types `text` after the field's text as the insertion, and confirms it.
    Result<ObserveVerdict> insert(const std::string& text, const std::optional<DictationReference>& dictation) {
        auto prepared = observer->prepare_insert({std::nullopt, dictation, kEditor, true, false});
        if (!prepared) return fail(prepared.error());
        if (!*prepared) return fail("not_prepared");
        RunInsertRequest run;
        run.prepared_id = **prepared;
        run.text = text;
        run.action = [&](const std::string& t) -> Status {
            tree->set_text("/field", tree->text_of("/field") + t);
            return {};
        };
        auto ran = observer->run_insert(std::move(run));
        if (!ran) return fail(ran.error());
        return observer->observe_insert(**prepared, text, dictation);
    }

    std::vector<Published> statuses() {
        std::lock_guard<std::mutex> lk(mutex);
        return published;
    }
    bool has_status(PostReadStatus status) {
        for (const auto& p : statuses()) {
            if (p.status == status) return true;
        }
        return false;
    }

    std::shared_ptr<SimulatedDesktop> desktop = std::make_shared<SimulatedDesktop>(100);
    SteppingClock clock;
    Desktop insertion_desktop{*desktop, *desktop, *desktop, clock, 100};
    std::shared_ptr<SimulatedAccessibility> tree;
    std::shared_ptr<PostReadObserver> observer;
    std::atomic<bool> learning{true};
    std::mutex mutex;
    std::vector<Published> published;
    struct Correction {
        std::string id, before, after;
    };
    std::vector<Correction> corrections;
};

TEST_F(ObserverTest, ProbeRefusesWhatItMayNotWriteOrRead) {
    struct Case {
        const char* name;
        std::function<void(SimulatedElement&)> change;
        const char* code;
    };
    const std::vector<Case> cases{
        {"password", [](SimulatedElement& e) { e.password = true; }, "password_field"},
        {"other element", [](SimulatedElement& e) { e.role = AccessibleRole::Other; }, "unsupported_field"},
        {"push button",
         [](SimulatedElement& e) {
             e.role = AccessibleRole::Button;
             e.editable = false;
         },
         "focus_not_editable"},
        {"button said to be editable", [](SimulatedElement& e) { e.role = AccessibleRole::Button; }, "unsupported_field"},
        {"disabled", [](SimulatedElement& e) { e.enabled = false; }, "unsupported_field"},
        {"read-only document", [](SimulatedElement& e) { e.read_only = true; }, "readonly_field"},
        {"mixed protection", [](SimulatedElement& e) { e.read_only = std::nullopt; }, "field_writability_unknown"},
        {"two carets",
         [](SimulatedElement& e) {
             e.selections = {{0, 0}, {2, 2}};
         },
         "multiple_selections_unsupported"},
        {"read-only value", [](SimulatedElement& e) { e.value_read_only = true; }, "readonly_field"},
        {"another process, no window element", [](SimulatedElement& e) { e.process_id = 999; }, "target_unavailable"},
    };
    for (const auto& c : cases) {
        SimulatedElement field;
        field.process_id = kEditorPid;
        c.change(field);
        tree->add("/field", field);
        auto probe = probe_focused_field(*tree, insertion_desktop, kEditor, true);
        ASSERT_FALSE(probe) << c.name;
        EXPECT_EQ(probe.error(), c.code) << c.name;
    }
    SimulatedElement field;
    field.process_id = kEditorPid;
    tree->add("/field", field);
    tree->fail_query("/field", "is_password");
    EXPECT_EQ(probe_focused_field(*tree, insertion_desktop, kEditor, false).error(), "field_privacy_unknown");
    desktop->focus(kOther);
    EXPECT_EQ(probe_focused_field(*tree, insertion_desktop, kEditor, false).error(), "focus_changed");
}

TEST_F(ObserverTest, ProbeWalksUpToTheWindowAndDropsAnOverlongIdentity) {
    // Content in a child process: the window's element is an ancestor.
    SimulatedElement window;
    window.process_id = kEditorPid;
    window.role = AccessibleRole::Other;
    tree->add("/window", window);
    tree->set_window_element(kEditor, "/window");
    SimulatedElement content;
    content.process_id = 555;
    content.parent = "/window";
    const std::string long_path = "/" + std::string(300, 'p');
    tree->add(long_path, content);
    tree->focus(long_path);
    auto probe = probe_focused_field(*tree, insertion_desktop, kEditor, true);
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ(probe->access, FieldAccess::Text);
    EXPECT_FALSE(probe->identity) << "more than 64 entries";

    // A floating tool window of another application: its parents never reach the window.
    SimulatedElement tool;
    tool.process_id = 556;
    tool.parent = "/tool";
    tree->add("/tool", tool);
    tree->focus("/tool");
    EXPECT_EQ(probe_focused_field(*tree, insertion_desktop, kEditor, true).error(), "field_outside_target");

    tree->focus("/field");
    probe = probe_focused_field(*tree, insertion_desktop, kEditor, true);
    ASSERT_TRUE(probe && probe->identity);
    EXPECT_EQ(*probe->identity, platform::accessible_runtime_id(SimulatedAccessibility::element("/field")));
}

TEST_F(ObserverTest, ConfirmedInsertionIsWatchedAndTheUsersCorrectionRecorded) {
    start();
    tree->set_text("/field", "Liebe Grüße, ");
    ASSERT_EQ(*insert("Tomas 😀", DictationReference{"d1"}), ObserveVerdict::Found);
    ASSERT_TRUE(eventually([&] { return has_status(PostReadStatus::Watching); }));
    // The user corrects the name, pauses, then types a new sentence after it.
    tree->set_text("/field", "Liebe Grüße, Thomas 😀");
    std::this_thread::sleep_for(fast().quiet * 4);
    tree->set_text("/field", "Liebe Grüße, Thomas 😀 Bis bald.");
    ASSERT_TRUE(eventually([&] { return has_status(PostReadStatus::Recorded); }, 5s));
    std::lock_guard<std::mutex> lk(mutex);
    ASSERT_EQ(corrections.size(), 1u);
    EXPECT_EQ(corrections[0].id, "d1");
    EXPECT_EQ(corrections[0].before, "Tomas 😀");
    EXPECT_EQ(corrections[0].after, "Thomas 😀");
    EXPECT_EQ(tree->watch_count(), 0u) << "the listener is gone after the watch";
}

TEST_F(ObserverTest, WatchEndsUnchangedAtItsTimeAndNeverOutlivesItsBound) {
    start();
    ASSERT_EQ(*insert("Hallo", DictationReference{"d1"}), ObserveVerdict::Found);
    const auto opened = std::chrono::steady_clock::now();
    // Typing continuously keeps extending the watch, never beyond the bound.
    for (int i = 0; i < 40 && !has_status(PostReadStatus::Unchanged); ++i) {
        tree->set_text("/field", tree->text_of("/field") + " x");
        std::this_thread::sleep_for(70ms);
    }
    ASSERT_TRUE(eventually([&] { return has_status(PostReadStatus::Unchanged); }, 5s));
    const auto lasted = std::chrono::steady_clock::now() - opened;
    EXPECT_GT(lasted, fast().initial);
    EXPECT_LT(lasted, fast().max_watch + 500ms);
    EXPECT_TRUE(corrections.empty());
}

TEST_F(ObserverTest, WatchEndsOnABlankFieldTheNextInsertionAndLearningOff) {
    start();
    ASSERT_EQ(*insert("eins", DictationReference{"d1"}), ObserveVerdict::Found);
    tree->set_text("/field", "");
    ASSERT_TRUE(eventually([&] { return has_status(PostReadStatus::Unchanged); }, 3s)) << "deleting it is no correction";

    ASSERT_EQ(*insert(" zwei", DictationReference{"d2"}), ObserveVerdict::Found);
    tree->set_text("/field", "eins drei");
    observer->conclude_watch();
    ASSERT_TRUE(eventually([&] {
        for (const auto& p : statuses()) {
            if (p.id == "d2" && p.status != PostReadStatus::Watching) return true;
        }
        return false;
    }));

    ASSERT_EQ(*insert(" vier", DictationReference{"d3"}), ObserveVerdict::Found);
    learning = false;
    tree->set_text("/field", tree->text_of("/field") + "!");
    ASSERT_TRUE(eventually([&] {
        for (const auto& p : statuses()) {
            if (p.id == "d3" && p.status == PostReadStatus::Cancelled && p.reason == "learning_disabled") return true;
        }
        return false;
    }, 3s));
    // Learning off: no watch opens at all.
    const std::size_t before = statuses().size();
    ASSERT_EQ(*insert(" fünf", DictationReference{"d4"}), ObserveVerdict::Found);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(statuses().size(), before);
}

// The previously inserted text is found again for its replacement among the field's text; a
// text that repeats beyond the search's 32 occurrences before it is not taken.
TEST_F(ObserverTest, AReplacementFindsTheInsertedTextOnlyAmongTheFirst32Occurrences) {
    start();
    const std::optional<DictationReference> d1 = DictationReference{"d1"};
    tree->set_text("/field", "ok ok ");
    ASSERT_EQ(*insert("ok", DictationReference{"d1"}), ObserveVerdict::Found);
    tree->set_text("/field", "ok ok ok, danach");
    EXPECT_TRUE(observer->prepare_insert({std::nullopt, d1, kEditor, false, true}).ok())
        << "the third occurrence, after text typed behind it";

    std::string many;
    for (int i = 0; i < 40; ++i) many += "ok ";
    tree->set_text("/field", many);
    ASSERT_EQ(*insert("ok", DictationReference{"d1"}), ObserveVerdict::Found);
    EXPECT_EQ(observer->prepare_insert({std::nullopt, d1, kEditor, false, true}).error(),
              "replacement_range_ambiguous") << "the 41st occurrence lies beyond the search";
}

TEST_F(ObserverTest, RequestsKeepTheirRules) {
    start();
    // A password field is never read.
    SimulatedElement secret;
    secret.process_id = kEditorPid;
    secret.password = true;
    tree->add("/secret", secret);
    tree->focus("/secret");
    const std::size_t reads = tree->text_reads();
    EXPECT_EQ(observer->prepare_insert({std::nullopt, std::nullopt, kEditor, false, false}).error(), "password_field");
    EXPECT_EQ(observer->capture_field(kEditor).error(), "password_field");
    EXPECT_EQ(tree->text_reads(), reads);
    tree->focus("/field");

    // The 17th capture pushes out the first.
    auto first = observer->capture_field(kEditor);
    ASSERT_TRUE(first);
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(observer->capture_field(kEditor));
    EXPECT_EQ(observer->prepare_insert({*first, std::nullopt, kEditor, false, false}).error(), "captured_field_expired");

    // A replacement right after a normal preparation has nothing confirmed to replace.
    ASSERT_TRUE(observer->prepare_insert({std::nullopt, std::nullopt, kEditor, false, false}));
    EXPECT_EQ(observer->prepare_insert({std::nullopt, DictationReference{"d1"}, kEditor, false, true}).error(),
              "replacement_unconfirmed");

    // Still the baseline: unchanged; an unknown prepared id has no baseline.
    auto prepared = observer->prepare_insert({std::nullopt, std::nullopt, kEditor, false, false});
    ASSERT_TRUE(prepared && *prepared);
    EXPECT_EQ(*observer->observe_insert(**prepared, "neu", std::nullopt), ObserveVerdict::Unchanged);
    EXPECT_EQ(observer->observe_insert(9999, "neu", std::nullopt).error(), "insert_baseline_expired");

    // Focus moved to another element between the baseline and the keys: nothing is sent.
    SimulatedElement other;
    other.process_id = kEditorPid;
    tree->add("/other", other);
    tree->focus("/other");
    bool sent = false;
    RunInsertRequest run;
    run.prepared_id = **prepared;
    run.text = "neu";
    run.action = [&](const std::string&) -> Status {
        sent = true;
        return {};
    };
    EXPECT_EQ(observer->run_insert(run).error(), "field_identity_changed");
    EXPECT_FALSE(sent);

    EXPECT_TRUE(observer->shutdown());
    observer->join();
    EXPECT_EQ(observer->state(), PostReadObserver::State::Stopped);
    EXPECT_EQ(observer->capture_field(kEditor).error(), "Post-read observer is shutting down.");
}

TEST_F(ObserverTest, TextIsFittedToTheValidatedContextBeforeTheKeysGoOut) {
    start();
    auto worker = std::make_shared<InsertionContextWorker>(
        [tree = tree]() -> Result<std::shared_ptr<platform::Accessibility>> { return tree; }, insertion_desktop);
    ASSERT_TRUE(worker->ensure());
    tree->set_text("/field", "Hallo");
    tree->set_selection("/field", {5, 5});
    auto send = [&](const std::string& text) -> std::string {
        auto context = take_insertion_context(worker, kEditor, std::nullopt);
        EXPECT_TRUE(context) << context.error();
        auto prepared = observer->prepare_insert({std::nullopt, std::nullopt, kEditor, true, false});
        EXPECT_TRUE(prepared && *prepared);
        std::string sent;
        RunInsertRequest run;
        run.prepared_id = **prepared;
        run.text = text;
        run.action = [&](const std::string& t) -> Status {
            sent = t;
            return {};
        };
        if (context) run.context = std::move(*context);
        EXPECT_TRUE(observer->run_insert(std::move(run)));
        return sent;
    };
    EXPECT_EQ(send("welt"), " welt") << "a space where the words would run together";
    // A context checked against another field's identity is refused.
    auto context = take_insertion_context(worker, kEditor, std::nullopt);
    ASSERT_TRUE(context);
    EXPECT_EQ((*context)(std::vector<std::int32_t>{1, 2, 3}, std::chrono::steady_clock::now()).error(), "field_changed");
}

TEST_F(ObserverTest, NoAccessibilityBusFailsTheStartWithItsReason) {
    auto started = PostReadObserver::start(
        []() -> Result<std::shared_ptr<platform::Accessibility>> { return fail(platform::kAccessibilityBusUnavailable); },
        insertion_desktop, {}, fast());
    ASSERT_TRUE(started);
    ASSERT_TRUE(eventually([&] { return (*started)->state() == PostReadObserver::State::Failed; }));
    EXPECT_EQ((*started)->capture_field(kEditor).error(),
              "Post-read observer failed during startup: Windows UI Automation is unavailable: no accessibility bus is "
              "available");
}

}  // namespace
}  // namespace orvi::insertion
