// Two application windows editing the settings at the same time, through the commands they call:
// every order of their edits, saves, announcements and the arrival of those announcements. Each
// window follows the rule of the front end's settings client: it saves its view against the stored
// document that view was taken from, shows the stored answer of its save and announces it, and on
// the other window's announcement reads the stored document again and takes it as view and base,
// unless an edit of its own is still unsaved.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "commands/detail/command_table.hpp"
#include "commands/detail/dispatcher.hpp"
#include "platform/detail/platform.hpp"
#include "settings_fixture.hpp"
#include "support/fake_shell.hpp"

namespace orvi::settings_state::testing {
namespace {

enum class Op { Edit, Save, Hear };

// `round` is the window's own edit or save, or for Hear the other window's save announced.
struct Step {
    int window;
    Op op;
    int round;
};

struct Edit {
    const char* member;  // a JSON pointer
    Json value;
};

struct Case {
    const char* name;
    std::array<std::vector<Edit>, 2> edits;  // per window, one edit and save each
};

// The first window edits twice and turns the member back to its first value, as a reset does
// after a finished onboarding; the second window edits once, from whatever it has heard by then.
const Case kCases[] = {
    {"DifferentMembers",
     {{{{"/onboardingCompleted", true}, {"/onboardingCompleted", false}}, {{"/general/theme", "dark"}}}}},
    {"SameMember", {{{{"/general/theme", "dark"}, {"/general/theme", "system"}}, {{"/general/theme", "light"}}}}},
};

// Every order of the two windows' steps: each window edits and saves, round after round; each
// hears the other's announcements in the order they were sent, after they were sent. Orders that
// cannot differ are left out: an edit touches only its window's view, so it comes right after
// that window's step before it; and what a window hears after its last save changes nothing.
std::vector<std::vector<Step>> every_order(const Case& c) {
    std::vector<std::vector<Step>> orders;
    std::vector<Step> path;
    const std::array<int, 2> steps{int(c.edits[0].size()) * 2, int(c.edits[1].size()) * 2};
    std::array<int, 2> own{0, 0};    // own steps done: edit0 save0 edit1 save1 ...
    std::array<int, 2> heard{0, 0};  // announcements of the other window heard
    auto saves_done = [&](int w) { return own[w] / 2; };
    auto walk = [&](auto& self) -> void {
        if (own == steps) {
            orders.push_back(path);
            return;
        }
        for (int w = 0; w < 2; ++w) {
            const bool edit = own[w] % 2 == 0;
            if (own[w] < steps[w] && !(edit && !path.empty() && path.back().window != w)) {
                path.push_back({w, edit ? Op::Edit : Op::Save, own[w] / 2});
                ++own[w];
                self(self);
                --own[w];
                path.pop_back();
            }
            if (own[w] < steps[w] && heard[w] < saves_done(1 - w)) {
                path.push_back({w, Op::Hear, heard[w]});
                ++heard[w];
                self(self);
                --heard[w];
                path.pop_back();
            }
        }
    };
    walk(walk);
    return orders;
}

std::string describe(const std::vector<Step>& order) {
    std::ostringstream out;
    for (const auto& s : order) {
        out << (s.window == 0 ? "A" : "B") << (s.op == Op::Edit ? " edit" : s.op == Op::Save ? " save" : " hears")
            << s.round << ", ";
    }
    return out.str();
}

struct Window {
    std::string label;
    Json base;
    Json view;
    bool unsaved = false;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class TwoWindowsTest : public SettingsFixture, public ::testing::WithParamInterface<Case> {
protected:
    TwoWindowsTest()
        : platform_(temp_.path() / "platform"), dispatcher_(commands(), commands::CommandContext{shell_, platform_.get()}) {
        shell_.state().manage(std::make_shared<SettingsState>(folders_, *stores_, random_));
    }

    static std::vector<commands::CommandEntry> commands() {
        auto table = commands::settings_commands();
        for (auto& entry : commands::system_commands()) table.push_back(std::move(entry));
        return table;
    }

    orvi::testing::CapturedReply call(const std::string& command, Json args, const std::string& label) {
        orvi::testing::CapturedReply reply;
        EXPECT_TRUE(dispatcher_.dispatch(shell::Invocation{command, std::move(args), label, reply.make()}));
        EXPECT_EQ(reply.answers, 1);
        return reply;
    }

    Json load(const std::string& label) {
        auto loaded = call("typing_settings_load", Json::object(), label);
        EXPECT_TRUE(loaded.ok) << loaded.value.dump();
        return json::to_free(loaded.value);
    }

    Json stored_file() { return read_json(settings_file())["settings"]; }

    platform::SimulatedPlatform platform_;
    orvi::testing::FakeShell shell_;
    commands::Dispatcher dispatcher_;
};

TEST_P(TwoWindowsTest, EveryOrderEndsWithTheLastSavedValuesAndReportsEveryRefusal) {
    const Case& c = GetParam();
    const auto orders = every_order(c);
    ASSERT_EQ(orders.size(), 10u);
    const Json initial = current_document();
    std::size_t orders_with_conflict = 0;

    for (const auto& order : orders) {
        SCOPED_TRACE(describe(order));
        auto reset = call("typing_settings_reset", {{"value", initial}}, "main");
        ASSERT_TRUE(reset.ok) << reset.value.dump();
        std::array<Window, 2> windows;
        windows[0].label = "main";
        windows[1].label = "chat-1";
        for (auto& w : windows) w.base = w.view = load(w.label);

        struct Write {
            std::string member;
            Json value;
        };
        std::vector<Write> landed;
        int conflicts = 0;
        bool failed = false;

        for (const auto& step : order) {
            Window& w = windows[step.window];
            if (step.op == Op::Hear) {
                if (!w.unsaved) w.base = w.view = load(w.label);
                continue;
            }
            const Edit& edit = c.edits[step.window][step.round];
            const Json::json_pointer at(edit.member);
            if (step.op == Op::Edit) {
                w.view[at] = edit.value;
                w.unsaved = true;
            } else {
                const Json before = stored_file();
                auto saved = call("typing_settings_save", {{"base", w.base}, {"value", w.view}}, w.label);
                if (saved.ok) {
                    // What the window meant is in the file at once, and the announcement carries
                    // the stored document.
                    const Json answer = json::to_free(saved.value);
                    EXPECT_EQ(stored_file()[at], edit.value);
                    EXPECT_EQ(stored_file(), answer);
                    auto announced = call("emit_settings_changed", {{"payload", answer}}, w.label);
                    EXPECT_TRUE(announced.ok) << announced.value.dump();
                    EXPECT_EQ(json::to_free(shell_.events().back().payload), answer);
                    landed.push_back({edit.member, edit.value});
                    w.base = w.view = answer;
                } else {
                    // A refusal names the conflict, changes nothing, and is a real one: the other
                    // window stored another value of this member since this window's base.
                    EXPECT_EQ(saved.value, kConflictText);
                    EXPECT_EQ(stored_file(), before);
                    EXPECT_NE(before[at], w.base[at]);
                    EXPECT_NE(before[at], edit.value);
                    ++conflicts;
                    // The window is told to open the page again, which reads the stored document.
                    w.base = w.view = load(w.label);
                }
                w.unsaved = false;
            }
            if (::testing::Test::HasFailure()) {
                failed = true;
                break;
            }
        }
        if (failed) break;

        // Every member ends with the value of its last save that landed.
        const Json file = stored_file();
        for (const auto& window_edits : c.edits) {
            for (const auto& edit : window_edits) {
                const Json::json_pointer at(edit.member);
                std::optional<Json> last;
                for (const auto& write : landed)
                    if (write.member == edit.member) last = write.value;
                EXPECT_EQ(file[at], last.value_or(initial[at])) << edit.member;
            }
        }
        if (conflicts > 0) ++orders_with_conflict;
        if (::testing::Test::HasFailure()) break;
    }

    const bool same_member = std::string(c.edits[0][0].member) == c.edits[1][0].member;
    if (same_member) {
        EXPECT_GT(orders_with_conflict, 0u);
        EXPECT_LT(orders_with_conflict, orders.size());
    } else {
        EXPECT_EQ(orders_with_conflict, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TwoWindowsTest, ::testing::ValuesIn(kCases), [](const auto& info) {
    return std::string(info.param.name);
});

}  // namespace
}  // namespace orvi::settings_state::testing
