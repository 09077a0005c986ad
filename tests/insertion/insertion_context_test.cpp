// The insertion context over a simulated accessibility tree: the text around the caret with its
// document flags and limits, the worker's slots (capture ahead, take, validate once) and its
// submissions before the start and after the stop, and the refusals of validation.
#include <gtest/gtest.h>

#include <thread>

#include "insertion/detail/insertion_context.hpp"
#include "platform/detail/simulated_accessibility.hpp"
#include "platform/detail/simulated_desktop.hpp"

namespace orvi::insertion {
namespace {

using namespace std::chrono_literals;
using platform::SimulatedAccessibility;
using platform::SimulatedDesktop;
using platform::SimulatedElement;
using platform::SimulatedWindow;

constexpr NativeWindow kContextEditor = 11;
constexpr std::uint32_t kContextEditorPid = 200;

class InsertionContextTest : public ::testing::Test {
protected:
    InsertionContextTest() {
        SimulatedWindow w;
        w.id = kContextEditor;
        w.process_id = kContextEditorPid;
        w.class_name = "Editor";
        w.image = "/usr/bin/gedit";
        desktop->add_window(w);
        desktop->focus(kContextEditor);
        put("Erster Absatz\n", {14, 14});
        tree->focus("/field");
    }
    void put(const std::string& text, platform::TextSpan selection) {
        SimulatedElement field;
        field.process_id = kContextEditorPid;
        tree->add("/field", field);
        tree->set_text("/field", text);
        tree->set_selection("/field", selection);
    }
    Result<InsertionTextContext> capture_text() {
        auto captured = capture_insertion_context(*tree, insertion_desktop, kContextEditor);
        if (!captured) return fail(captured.error());
        return captured->text;
    }
    std::vector<std::int32_t> identity() { return platform::accessible_runtime_id(SimulatedAccessibility::element("/field")); }

    std::shared_ptr<SimulatedDesktop> desktop = std::make_shared<SimulatedDesktop>(100);
    SteppingClock clock;
    Desktop insertion_desktop{*desktop, *desktop, *desktop, clock, 100};
    std::shared_ptr<SimulatedAccessibility> tree = std::make_shared<SimulatedAccessibility>();
};

TEST_F(InsertionContextTest, TextAroundTheCaretWithItsFlagsAndLimits) {
    // Caret at the start of an empty line after a paragraph.
    put("Absatz\n\nmehr", {7, 7});
    auto text = capture_text();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->before, "Absatz\n");
    EXPECT_EQ(text->after, "\nmehr");
    EXPECT_TRUE(text->before_at_document_start);
    EXPECT_TRUE(text->after_at_document_end);
    EXPECT_EQ(text->language, 255);

    put("Anfang", {0, 0});
    text = capture_text();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->before, "");
    EXPECT_TRUE(text->before_at_document_start);
    // An empty before-text does not end in white space: an empty first line gains one LF.
    put("\nText", {0, 0});
    text = capture_text();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->before, "\n");

    // 300 characters before the caret: 256 of them, not at the document start.
    put(std::string(300, 'a') + "😀 Ende", {301, 301});
    text = capture_text();
    ASSERT_TRUE(text);
    EXPECT_FALSE(text->before_at_document_start);
    EXPECT_EQ(text->before, std::string(255, 'a') + "😀");
    EXPECT_EQ(text->after, " Ende");

    put(std::string(700, 'b'), {0, 600});
    EXPECT_EQ(capture_text().error(), "truncated_range");

    desktop->update_window(kContextEditor, [](SimulatedWindow& w) { w.image = "/usr/bin/alacritty"; });
    EXPECT_EQ(capture_text().error(), "structured_editor");
}

TEST_F(InsertionContextTest, ValidationNoticesWhatChangedSinceTheCapture) {
    auto captured = capture_insertion_context(*tree, insertion_desktop, kContextEditor);
    ASSERT_TRUE(captured) << captured.error();
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    EXPECT_TRUE(validate_insertion_context(*tree, insertion_desktop, *captured, identity(), deadline));
    EXPECT_EQ(validate_insertion_context(*tree, insertion_desktop, *captured, {1, 2}, deadline).error(), "field_changed");
    EXPECT_EQ(validate_insertion_context(*tree, insertion_desktop, *captured, identity(),
                                         std::chrono::steady_clock::now() - 1ms)
                  .error(),
              "expired");
    InsertionContext old = *captured;
    old.captured_at -= 121s;
    EXPECT_EQ(validate_insertion_context(*tree, insertion_desktop, old, identity(), deadline).error(), "expired");
    // The same field with another selection is refreshed, not refused.
    tree->set_selection("/field", {0, 6});
    auto fresh = validate_insertion_context(*tree, insertion_desktop, *captured, identity(), deadline);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(fresh->selection, "Erster");
    tree->focus("");
    EXPECT_EQ(validate_insertion_context(*tree, insertion_desktop, *captured, identity(), deadline).error(), "field_changed");
}

TEST_F(InsertionContextTest, WorkerHandsOutAContextOnceAndRefusesBeforeItsStartAndAfterItsStop) {
    InsertionContextWorker worker([tree = tree]() -> Result<std::shared_ptr<platform::Accessibility>> { return tree; },
                                  insertion_desktop);
    EXPECT_EQ(worker.capture(kContextEditor, 5).error(), "not_ready");
    ASSERT_TRUE(worker.ensure());
    auto wait_free = [&](auto submit) {
        Status last = fail("busy");
        for (int i = 0; i < 200 && !last && last.error() == "busy"; ++i) {
            last = submit();
            if (!last) std::this_thread::sleep_for(1ms);
        }
        return last;
    };
    ASSERT_TRUE(wait_free([&] { return worker.capture(kContextEditor, 5); }));
    std::shared_ptr<InsertionContextWorker::GenerationReply> taken;
    ASSERT_TRUE(wait_free([&]() -> Status {
        auto t = worker.take_context(kContextEditor, 5);
        if (!t) return fail(t.error());
        taken = *t;
        return {};
    }));
    auto generation = InsertionContextWorker::wait(*taken, std::chrono::steady_clock::now() + 1s);
    ASSERT_TRUE(generation && *generation);
    auto validate = [&](std::uint64_t g) -> std::string {
        std::shared_ptr<InsertionContextWorker::ValidationReply> reply;
        Status sent = wait_free([&]() -> Status {
            auto r = worker.validate(g, identity(), std::chrono::steady_clock::now() + 1s);
            if (!r) return fail(r.error());
            reply = *r;
            return {};
        });
        if (!sent) return sent.error();
        auto answer = InsertionContextWorker::wait(*reply, std::chrono::steady_clock::now() + 1s);
        if (!answer) return "no answer";
        return *answer ? "before=" + (*answer)->before : answer->error();
    };
    EXPECT_EQ(validate(**generation + 1), "expired") << "another generation";
    // The slot was emptied by the refused validation: take again, validate once.
    ASSERT_TRUE(wait_free([&]() -> Status {
        auto t = worker.take_context(kContextEditor, std::nullopt);
        if (!t) return fail(t.error());
        taken = *t;
        return {};
    }));
    generation = InsertionContextWorker::wait(*taken, std::chrono::steady_clock::now() + 1s);
    ASSERT_TRUE(generation && *generation);
    EXPECT_EQ(validate(**generation), "before=Erster Absatz\n");
    EXPECT_EQ(validate(**generation), "expired") << "a context validates once";

    worker.stop();
    EXPECT_EQ(worker.capture(kContextEditor, 5).error(), "stopped");
}

}  // namespace
}  // namespace orvi::insertion
