// The status window's commands through the program's dispatcher: the controller's appearance
// reshapes, hides and shows the pill; the compact pill's chip row makes its window taller; the
// front end's text-action result is stored, and applied only while its caller owns the delivery.
#include <gtest/gtest.h>

#include "assembly.hpp"

#include "app/detail/app_state.hpp"
#include "app/detail/application.hpp"
#include "commands/detail/dispatcher.hpp"
#include "database/detail/database.hpp"
#include "database/detail/history.hpp"
#include "dictation_flow/detail/flow_state.hpp"
#include "program/detail/flow_host.hpp"
#include "program/detail/run.hpp"
#include "support/async_reply.hpp"

namespace orvi::test {
namespace {

struct PillAnswer {
    bool ok = false;
    Json value;
};

TEST(PillCommands, AppearanceChipRowAndStoredActionResults) {
    Assembly assembly;
    // Keyed by the name given to ask, so each name must be used once and spelt the same in the
    // checks: operator[] makes a fresh entry, with ok false and a null value, for a name it
    // doesn't know.
    std::map<std::string, PillAnswer> answers;
    std::map<std::string, shell::WindowFrame> frames;
    bool hidden_after_disable = false, chips_flag = false;
    std::string stored_text, stored_result;
    const int code = assembly.drive([&](app::Application& app) {
        auto host = app.try_state<program::ProgramFlowHost>();
        auto state = app.try_state<app::AppState>();
        commands::Dispatcher dispatcher(program::program_command_table(host),
                                        commands::CommandContext{app.shell(), app.platform(), app.runtime()});
        // Waits for the reply before returning, so the requests run strictly one after another and
        // a frame or flag read after an ask shows the state that command left.
        auto ask = [&](const std::string& name, const std::string& cmd, Json args, const std::string& label) {
            testing::AsyncReply reply;
            dispatcher.dispatch(shell::Invocation{cmd, std::move(args), label, reply.make()});
            auto [ok, value] = reply.wait();
            answers[name] = PillAnswer{ok, json::to_free(value)};
        };
        auto frame = [&](const std::string& name) {
            if (auto f = app.shell().window_frame("pill")) frames[name] = *f;
        };
        ask("appearance from an app window", "set_pill_appearance", Json{{"appearance", {{"style", "mini"}}}}, "chat-1");
        // The controller passes the window gate, so this failure comes from the empty arguments
        // and not from the caller.
        ask("appearance without its argument", "set_pill_appearance", Json::object(), "main");
        ask("compact appearance", "set_pill_appearance", Json{{"appearance", {{"style", "mini"}, {"scale", 100}}}}, "main");
        frame("compact");
        {
            // Two actions are in place before the chip row opens, and the open window is expected
            // to be three rows tall. The block releases the lock before the next command is
            // dispatched.
            auto latest = state->latest_pill_state.lock();
            **latest = Json{{"actions", Json::array({Json{{"id", "improve"}}, Json{{"id", "shorten"}}})}};
        }
        ask("chip row from the controller", "pill_mini_chips", Json{{"open", true}}, "main");
        ask("chip row opens", "pill_mini_chips", Json{{"open", true}}, "pill");
        // Read before the closing request below gets a chance to change it.
        chips_flag = state->mini_chips_open.load();
        frame("chips open");
        ask("chip row closes", "pill_mini_chips", Json{{"open", false}}, "pill");
        frame("chips closed");
        ask("disabled", "set_pill_appearance", Json{{"appearance", {{"enabled", false}}}}, "main");
        // Disabling hides the window but doesn't remove it: the lookup must still find the pill
        // for its visible flag to be read.
        hidden_after_disable = !app.shell().window("pill")->visible;

        // A stored dictation and its first run.
        auto db = app.try_state<database::DatabaseState>();
        database::Dictation d;
        d.id = "rec-1";
        d.created_at = d.updated_at = "2026-12-01T10:00:00+00:00";
        d.text = d.text_original = "hallo welt";
        // Storing the dictation also gives it a first run, which is read back below as the
        // selected one. If this fails, the lambda ends here and none of the action requests are
        // sent.
        ASSERT_TRUE(database::insert_dictation_in_transaction(*db, d).ok());
        auto detail = *database::load_dictation_detail_lean(*db, "rec-1").value();
        const std::string run = *detail.selected_run_id;
        const auto revision = detail.work_revision;
        // Without a generation the field is left out, not sent as null. Text and revision are
        // fixed at the values before any action, so the owner's request is expected to apply even
        // after the earlier one stored its result.
        auto request = [&](std::optional<std::uint64_t> generation) {
            Json r{{"id", "rec-1"},         {"runId", run},       {"expectedText", "hallo welt"},
                   {"expectedRevision", revision}, {"actionId", "improve"}, {"generated", "Hallo Welt."},
                   {"prompt", "P"}};
            if (generation) r["actionGeneration"] = *generation;
            return Json{{"request", r}};
        };
        ask("action from the pill", "apply_dictation_action", request(std::nullopt), "pill");
        ask("bad id", "apply_dictation_action", Json{{"request", {{"id", "a b"}, {"runId", run}, {"expectedText", ""}, {"expectedRevision", 0}}}}, "chat-1");
        ask("missing field", "apply_dictation_action", Json{{"request", {{"id", "rec-1"}}}}, "chat-1");
        // Nobody owns the delivery of rec-1 yet and the request names no generation, so the result
        // is to be stored while the text stays as it was.
        ask("not the owner", "apply_dictation_action", request(std::nullopt), "chat-1");
        {
            // Makes generation 5 the owner under the flow's current account epoch, read through
            // the guard already held. The request that follows carries the same 5. The guard must
            // be gone by then, hence the block.
            auto guard = dictation_flow::lock_flow(host->flow_state());
            ASSERT_TRUE(guard.ok());
            (*guard)->delivery_owners["rec-1"] = Json{{"generation", 5}, {"accountEpoch", (*guard)->account_epoch()}};
        }
        ask("owner", "apply_dictation_action", request(5), "chat-1");
        // Loads the record again, so the outcome is checked in the database as well as in the
        // reply.
        auto after = *database::load_dictation_detail_lean(*db, "rec-1").value();
        stored_text = after.dictation.text;
        for (const auto& r : after.runs) {
            // The applied field is optional and holds the action's id, here improve, not the text
            // it generated.
            if (r.id == run && r.actions.applied) stored_result = *r.actions.applied;
        }
    });
    ASSERT_EQ(code, 0) << assembly.output;
    const std::string controller_only = "Fenster-Gate: chat-1 darf diesen Command nicht aufrufen (ControllerOnly)";
    EXPECT_EQ(answers["appearance from an app window"].value, controller_only);
    EXPECT_FALSE(answers["appearance without its argument"].ok);
    EXPECT_TRUE(answers["compact appearance"].ok) << answers["compact appearance"].value;
    EXPECT_EQ(frames["compact"].inner_width, 212u);
    EXPECT_EQ(frames["compact"].inner_height, 52u);
    EXPECT_EQ(answers["chip row from the controller"].value, "Fenster-Gate: main darf diesen Command nicht aufrufen (PillOnly)");
    EXPECT_TRUE(answers["chip row opens"].ok) << answers["chip row opens"].value;
    EXPECT_TRUE(chips_flag);
    // 3 · 28 = 84, plus 36 is 120, plus 20 is 140, against 52 with the row closed.
    EXPECT_EQ(frames["chips open"].inner_height, 140u) << "three chip rows: (3 · 28 + 36) + 20";
    EXPECT_EQ(frames["chips closed"].inner_height, 52u);
    EXPECT_TRUE(answers["disabled"].ok);
    EXPECT_TRUE(hidden_after_disable);

    EXPECT_EQ(answers["action from the pill"].value, "Fenster-Gate: pill darf diesen Command nicht aufrufen (AppOnly)");
    EXPECT_EQ(answers["bad id"].value, "Invalid dictation id.");
    EXPECT_FALSE(answers["missing field"].ok);
    const PillAnswer& kept = answers["not the owner"];
    // Has to stop the test on a refusal: the value would then be an error string, and the pointer
    // lookups below throw on anything but an object.
    ASSERT_TRUE(kept.ok) << kept.value;
    // The fallback is the opposite of the expected value, so a reply without the field fails the
    // check too; the owner's check below does the same with false.
    EXPECT_EQ(kept.value.value("/applied"_json_pointer, true), false) << kept.value.dump();
    EXPECT_EQ(kept.value.value("/detail/summary/dictation/text"_json_pointer, ""), "hallo welt");
    EXPECT_EQ(kept.value.value("/detail/runs/0/actions/results/improve"_json_pointer, ""), "Hallo Welt.") << "kept for later";
    const PillAnswer& owner = answers["owner"];
    ASSERT_TRUE(owner.ok) << owner.value;
    EXPECT_EQ(owner.value.value("/applied"_json_pointer, false), true) << owner.value.dump();
    EXPECT_EQ(owner.value.value("/detail/summary/dictation/text"_json_pointer, ""), "Hallo Welt.");
    EXPECT_EQ(stored_text, "Hallo Welt.");
    EXPECT_EQ(stored_result, "improve");
}

}  // namespace
}  // namespace orvi::test
