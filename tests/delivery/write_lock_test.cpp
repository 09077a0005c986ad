// Every write of a dictation's text under the one edit write lock, on the real history.
#include <algorithm>
#include <array>
#include <future>

#include "database/detail/history.hpp"
#include "delivery/detail/edits.hpp"
#include "delivery/detail/text_writes.hpp"
#include "delivery/fixture.hpp"
#include "support/eventually.hpp"

namespace orvi::delivery {
namespace {

using testing::DeliveryFixture;
using testing::spawn_into;

// The text-action result write as the text actions make it: applied only while the dictation
// has no pending edit and still holds the text and revision the action was computed for.
Result<database::DictationDetail> write_result(database::DatabaseState& db, dictation_edits::State& edits,
                                               const ActionResultRequest& r) {
    ORVI_TRY(auto pending, edits.pending.lock());
    ORVI_TRY(auto conn, database::lock_dictation_db(db));
    ORVI_TRY(auto tx, database::Transaction::begin(*conn));
    ORVI_TRY(auto read, conn->prepare("SELECT text,work_revision FROM dictations WHERE id=?1"));
    read.bind(1, r.dictation_id);
    ORVI_TRY(bool row, read.step());
    if (!row) return fail("Dictation unavailable");
    ORVI_TRY(std::string text, read.text(0));
    ORVI_TRY(std::int64_t revision, read.int64(1));
    if (!pending->contains(r.dictation_id) && text == r.expected_text && revision == r.expected_revision) {
        ORVI_CHECK(database::save_edited_dictation_text(*conn, r.dictation_id, text, *r.generated_text, "ai", true,
                                                        std::nullopt));
    }
    ORVI_TRY(auto detail, database::query_dictation_detail(*conn, r.dictation_id, true));
    if (!detail) return fail("Dictation unavailable");
    ORVI_CHECK(tx.commit());
    return std::move(*detail);
}

struct WriteLock : DeliveryFixture {
    // A dictation with its recognised run and a second run to switch to.
    std::int64_t add_dictation(const std::string& id, const std::string& text) {
        save(test::record(id, text));
        database::Dictation second = test::record(id, "text of the second run");
        {
            auto conn = database::lock_dictation_db(db());
            EXPECT_TRUE(database::insert_dictation_run(**conn, "run-two-" + id, second).ok());
        }
        return test::int_of(db(), "SELECT work_revision FROM dictations WHERE id='" + id + "'");
    }
    std::string stored_text(const std::string& id) {
        return test::text_of(db(), "SELECT text FROM dictations WHERE id='" + id + "'").value_or("<none>");
    }
};

TEST_F(WriteLock, EveryOrderOfEditFailedRunSwitchAndActionResultKeepsTheUsersText) {
    std::array<int, 4> order{0, 1, 2, 3};  // edit, failed run, run switch, action result
    int round = 0;
    do {
        const std::string id = "d-" + std::to_string(round++);
        const std::int64_t revision = add_dictation(id, "recognised words");
        std::promise<Result<bool>> edit, failed, switched;
        std::promise<Result<database::DictationDetail>> action;
        ActionResultRequest request;
        request.dictation_id = id;
        request.run_id = "selected";
        request.expected_text = "recognised words";
        request.expected_revision = revision;
        request.generated_text = "improved words";
        request.action_id = "improve";
        ActionResultWriter writer = [this](const ActionResultRequest& r) { return write_result(db(), edits, r); };
        std::vector<std::function<void()>> ops(4);
        ops[0] = [&] { spawn_into(rt, update_dictation_text(ctx, "chat-1", id, "the user's words", "inapp"), edit); };
        ops[1] = [&] { spawn_into(rt, save_failed_run(ctx, id, "network", "offline"), failed); };
        ops[2] = [&] { spawn_into(rt, switch_dictation_run(ctx, {std::nullopt, revision, id, "run-two-" + id}), switched); };
        ops[3] = [&] { spawn_into(rt, store_action_result(ctx, writer, request), action); };
        std::vector<std::function<void()>> ordered;
        for (int op : order) ordered.push_back(ops[op]);
        queue_in_order(ordered);

        SCOPED_TRACE("order " + std::to_string(order[0]) + std::to_string(order[1]) + std::to_string(order[2]) +
                     std::to_string(order[3]));
        auto e = edit.get_future().get();
        ASSERT_TRUE(e.ok()) << e.error();
        EXPECT_TRUE(*e);
        auto f = failed.get_future().get();
        ASSERT_TRUE(f.ok()) << f.error();
        EXPECT_TRUE(*f);
        auto s = switched.get_future().get();
        ASSERT_TRUE(s.ok()) << s.error();
        EXPECT_FALSE(*s) << "a switch asked for an older revision never replaces the user's text";
        auto a = action.get_future().get();
        ASSERT_TRUE(a.ok()) << a.error();
        EXPECT_EQ(stored_text(id), "the user's words");
        EXPECT_EQ(test::int_of(db(), "SELECT COUNT(*) FROM dictation_runs WHERE dictation_id='" + id + "' AND error_code='network'"), 1);
        EXPECT_FALSE(test::text_of(db(), "SELECT error_code FROM dictations WHERE id='" + id + "'").has_value());
        EXPECT_TRUE(edits.pending.lock().value()->empty());
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(round, 24);
}

TEST_F(WriteLock, FailedRunQueuedBehindAnEditReadsTheEditedText) {
    database::Dictation first = test::record("blank", "");
    first.error_code = "no_speech";
    save(first);
    std::promise<Result<bool>> edit, failed;
    queue_in_order({[&] { spawn_into(rt, update_dictation_text(ctx, "chat-1", "blank", "typed by hand", "inapp"), edit); },
                    [&] { spawn_into(rt, save_failed_run(ctx, "blank", "network", "offline"), failed); }});
    ASSERT_TRUE(edit.get_future().get().ok());
    ASSERT_TRUE(failed.get_future().get().ok());
    EXPECT_EQ(stored_text("blank"), "typed by hand");
    EXPECT_EQ(test::text_of(db(), "SELECT error_code FROM dictations WHERE id='blank'"), "network");
}

TEST_F(WriteLock, FailedRunKeepsAUsableTextAndTakesAnEmptyOne) {
    struct Case {
        std::string text;
        std::optional<std::string> error;
        bool takes_failure;
    };
    for (const Case& c : {Case{"a good text", std::nullopt, false}, Case{"  ", std::nullopt, true},
                          Case{"text", std::string("network"), true}}) {
        const std::string id = "case-" + std::to_string(c.takes_failure) + std::to_string(c.text.size());
        database::Dictation d = test::record(id, c.text);
        d.error_code = c.error;
        save(d);
        const auto selected = test::text_of(db(), "SELECT selected_run_id FROM dictations WHERE id='" + id + "'");
        EXPECT_TRUE(run(save_failed_run(ctx, id, "rate_limited", "slow down")));
        EXPECT_EQ(stored_text(id), c.text);
        const auto code = test::text_of(db(), "SELECT error_code FROM dictations WHERE id='" + id + "'");
        const auto now_selected = test::text_of(db(), "SELECT selected_run_id FROM dictations WHERE id='" + id + "'");
        if (c.takes_failure) {
            EXPECT_EQ(code, "rate_limited");
            EXPECT_NE(now_selected, selected);
        } else {
            EXPECT_EQ(code, c.error);
            EXPECT_EQ(now_selected, selected);
        }
        EXPECT_EQ(test::int_of(db(), "SELECT COUNT(*) FROM dictation_runs WHERE dictation_id='" + id + "'"), 2);
    }
    EXPECT_FALSE(run(save_failed_run(ctx, "missing", "network", "x")));
}

TEST_F(WriteLock, RunSwitchGivesWayToAPendingEditAndKeepsAConfirmedInsertion) {
    const std::int64_t revision = add_dictation("sw", "recognised words");
    edits.pending.lock().value()->emplace("sw", dictation_edits::PendingEdit{"typing", false, "inapp", "chat-1"});
    EXPECT_FALSE(run(switch_dictation_run(ctx, {std::nullopt, std::nullopt, "sw", "run-two-sw"})));
    edits.pending.lock().value()->clear();
    EXPECT_FALSE(run(switch_dictation_run(ctx, {std::nullopt, revision + 1, "sw", "run-two-sw"})));
    test::exec(db(), "UPDATE dictations SET insert_result='inserted',confirmed_insert_revision=work_revision,"
                     "confirmed_insert_text='text of the second run' WHERE id='sw'");
    EXPECT_TRUE(run(switch_dictation_run(ctx, {std::nullopt, revision, "sw", "run-two-sw"})));
    EXPECT_EQ(stored_text("sw"), "text of the second run");
    EXPECT_EQ(test::text_of(db(), "SELECT insert_result FROM dictations WHERE id='sw'"), "inserted");
    EXPECT_EQ(test::int_of(db(), "SELECT confirmed_insert_revision=work_revision FROM dictations WHERE id='sw'"), 1);
    EXPECT_TRUE(run(switch_dictation_run(ctx, {std::nullopt, std::nullopt, "sw", "run-two-sw"})));
    EXPECT_EQ(test::text_of(db(), "SELECT insert_result FROM dictations WHERE id='sw'"), "none");
}

}  // namespace
}  // namespace orvi::delivery
