/*
 * Drives the dispatcher with one-entry command tables whose replies are complete as soon as
 * dispatch() returns, so no runtime or waiting is needed. An invocation carries a command name,
 * JSON arguments, the caller's window label and a reply; the tests then read the captured answer.
 * Together they pin the order of the steps: exact name lookup, argument parsing, window gate,
 * body, serialising of the result. A failure after the lookup reaches the caller as a reply that
 * is not ok, while an unknown name makes dispatch() return false.
 */
#include "commands/detail/dispatcher.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

namespace orvi::commands {
namespace {

using testing::CapturedReply;

class DispatcherTest : public ::testing::Test {
protected:
    DispatcherTest() : platform_(folder_.path()) {}

    // The context is built without a runtime, so this suits sync and inline commands; a task
    // command needs the third context member.
    Dispatcher make(std::vector<CommandEntry> table) {
        return Dispatcher(std::move(table), CommandContext{shell_, platform_.get()});
    }

    shell::Invocation invocation(std::string cmd, Json args, std::string label, CapturedReply& reply) {
        return shell::Invocation{std::move(cmd), std::move(args), std::move(label), reply.make()};
    }

    // Declared before platform_, which is constructed from its path. Members are destroyed in
    // reverse order, so the folder also outlives the platform.
    orvi::testing::TempDir folder_;
    testing::FakeShell shell_;
    platform::SimulatedPlatform platform_;
    // Counts entries into a test's command body. A refused call must leave it unchanged.
    int body_runs_ = 0;
};

TEST_F(DispatcherTest, NamesMatchExactly) {
    auto d = make({sync_command<>("app_metadata", WindowGate::AppOnly, {}, [this](const Call&) -> Outcome {
        ++body_runs_;
        return Json::object();
    })});
    // Near misses: other case, trailing blank, one letter short, a longer name and the empty name.
    // They show that the lookup does not trim, fold case or match prefixes.
    for (const char* name : {"App_metadata", "app_metadata ", "app_metadat", "app_metadata_x", ""}) {
        CapturedReply r;
        EXPECT_FALSE(d.dispatch(invocation(name, Json::object(), "main", r))) << name;
    }
    CapturedReply r;
    EXPECT_TRUE(d.dispatch(invocation("app_metadata", Json::object(), "main", r)));
    EXPECT_TRUE(r.ok);
    // Exactly one run also proves that none of the five near misses reached the body.
    EXPECT_EQ(body_runs_, 1);
}

TEST_F(DispatcherTest, ArgumentErrorComesBeforeTheGateAndTheBody) {
    // The key list pairs with the template types by position: "base" fills the first Json
    // parameter and "value" the second.
    auto d = make({sync_command<Json, Json>("typing_settings_save", WindowGate::AppOnly, {"base", "value"},
                                            [this](const Call&, Json, Json) -> Outcome {
                                                ++body_runs_;
                                                return Json();
                                            })});
    CapturedReply r;
    // The pill may not call it, but the missing argument is what it hears.
    d.dispatch(invocation("typing_settings_save", Json{{"value", Json::object()}}, "pill", r));
    ASSERT_TRUE(r.answered);
    EXPECT_FALSE(r.ok);
    // "value" was supplied, so the error names "base". Both the key and the command appear in the
    // text, which callers see word for word.
    EXPECT_EQ(r.value, "invalid args `base` for command `typing_settings_save`: command typing_settings_save "
                       "missing required key base");
    EXPECT_EQ(body_runs_, 0);
}

TEST_F(DispatcherTest, IllTypedArgumentNamesKeyAndCommand) {
    auto d = make({sync_command<bool>("diagnostics_set_enabled", WindowGate::AppOnly, {"enabled"},
                                      [](const Call&, bool) -> Outcome { return Json(); })});
    CapturedReply r;
    // A string is not converted to a boolean, not even one that reads like a yes.
    d.dispatch(invocation("diagnostics_set_enabled", Json{{"enabled", "yes"}}, "main", r));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "invalid args `enabled` for command `diagnostics_set_enabled`: invalid type: string \"yes\", "
                       "expected a boolean");
}

TEST_F(DispatcherTest, RefusedWindowNeverRunsTheBody) {
    auto d = make({inline_command<std::string, std::string>(
        "show_retention_nudge", WindowGate::ControllerOnly, {"language", "text"},
        [this](const Call&, std::string, std::string) -> Outcome {
            ++body_runs_;
            return Json();
        })});
    CapturedReply r;
    // Both arguments are valid, so the gate is the sole reason for the refusal. An application
    // window such as chat-1 does not pass ControllerOnly.
    d.dispatch(invocation("show_retention_nudge", Json{{"language", "de"}, {"text", "x"}}, "chat-1", r));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Fenster-Gate: chat-1 darf diesen Command nicht aufrufen (ControllerOnly)");
    EXPECT_EQ(body_runs_, 0);
}

TEST_F(DispatcherTest, OptionalArgumentsAcceptMissingAndNull) {
    std::vector<std::optional<bool>> seen;
    auto d = make({sync_command<std::optional<bool>>("auth_refresh", WindowGate::AppOrPill, {"force"},
                                                     [&](const Call&, std::optional<bool> force) -> Outcome {
                                                         seen.push_back(force);
                                                         return Json();
                                                     })});
    // The three forms a caller can send: key absent, key present with null, key with a value. The
    // first two must look the same to the body, as an empty optional.
    for (Json args : {Json::object(), Json{{"force", nullptr}}, Json{{"force", true}}}) {
        CapturedReply r;
        d.dispatch(invocation("auth_refresh", args, "pill", r));
        EXPECT_TRUE(r.ok);
        EXPECT_TRUE(r.value.is_null()) << "a command without a result answers null";
    }
    // Stops the test here on a wrong size, because the lines below index into the vector.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_FALSE(seen[0].has_value());
    EXPECT_FALSE(seen[1].has_value());
    // Holds only for an optional that has a value and whose value is true; an empty one compares
    // unequal.
    EXPECT_EQ(seen[2], true);
}

TEST_F(DispatcherTest, BodySeesCallerAndErrorsPassUnchanged) {
    auto d = make({sync_command<>("probe", WindowGate::AppOrPill, {}, [](const Call& call) -> Outcome {
        // The error depends on the caller's label, so two different answers prove that the label
        // reached the body.
        if (call.window == "pill") return fail(OrderedJson{{"code", "x"}, {"message", "record"}});
        return fail(OrderedJson("text error"));
    })});
    CapturedReply a, b;
    d.dispatch(invocation("probe", Json::object(), "pill", a));
    d.dispatch(invocation("probe", Json::object(), "main", b));
    // An error returned by the body arrives as it was, object or string, without the "command ...
    // failed" prefix that a thrown exception gets.
    EXPECT_EQ(a.value, (OrderedJson{{"code", "x"}, {"message", "record"}}));
    EXPECT_EQ(b.value, "text error");
}

TEST_F(DispatcherTest, ThrowingBodyAnswersOnceWithItsText) {
    auto d = make({sync_command<>("boom", WindowGate::AppOnly, {}, [](const Call&) -> Outcome {
        throw std::runtime_error("disk on fire");
    })});
    CapturedReply r;
    d.dispatch(invocation("boom", Json::object(), "main", r));
    // Turning the exception into an answer must not leave a second answer behind, since a caller
    // expects one per invocation.
    EXPECT_EQ(r.answers, 1);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "command boom failed: disk on fire");
}

TEST_F(DispatcherTest, UnserialisableValueBecomesTheSerialisersMessage) {
    auto d = make({sync_command<>("bad_utf8", WindowGate::AppOnly, {}, [](const Call&) -> Outcome {
        // The bytes 0xFF and 0xFE cannot occur in UTF-8. Building the value works; the failure
        // comes when it is serialised, after the body has already reported success.
        return OrderedJson(std::string("\xff\xfe"));
    })});
    CapturedReply r;
    d.dispatch(invocation("bad_utf8", Json::object(), "main", r));
    EXPECT_FALSE(r.ok);
    ASSERT_TRUE(r.value.is_string());
    // Looks for one word, because the rest of the sentence belongs to the JSON library.
    EXPECT_NE(r.value.get<std::string>().find("UTF-8"), std::string::npos);
}

TEST_F(DispatcherTest, ArgumentsReadFromArrayRecordsAndIgnoreUnknownMembers) {
    struct Pair {
        std::string a;
        std::optional<std::int64_t> b;
    };
    std::vector<std::string> seen;
    auto d = make({sync_command<Json>("rec", WindowGate::AppOnly, {"request"}, [&](const Call&, Json request) -> Outcome {
        // The order of the fields gives the array positions: ["x", 5] fills a with "x" and b with
        // 5, so "x:5" is recorded.
        auto rec = read_record<Pair>(request, "Pair", field("a", &Pair::a), field("b", &Pair::b));
        // Returns before anything is recorded, which is why three calls leave two entries in seen.
        if (!rec) return fail(OrderedJson(rec.error()));
        seen.push_back(rec->a + ":" + (rec->b ? std::to_string(*rec->b) : "-"));
        return Json();
    })});
    CapturedReply r1, r2, r3;
    d.dispatch(invocation("rec", Json{{"request", Json::array({"x", 5})}}, "main", r1));
    // The unknown member "zzz" is skipped and the absent b stays empty, giving "y:-".
    d.dispatch(invocation("rec", Json{{"request", Json{{"a", "y"}, {"zzz", 1}}}}, "main", r2));
    // Here the required a is absent. Having b does not help, and the reader's message becomes the
    // error.
    d.dispatch(invocation("rec", Json{{"request", Json{{"b", 1}}}}, "main", r3));
    EXPECT_EQ(seen, (std::vector<std::string>{"x:5", "y:-"}));
    EXPECT_EQ(r3.value, "missing field `a`");
}

}  // namespace
}  // namespace orvi::commands
