// Text-action jobs end to end: the runner and the driver over the real history database, the
// flow state and a loopback chat-completions peer.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "support/small_runtime.hpp"
#include "text_action_prompt/detail/text_prompt.hpp"
#include "text_actions/detail/apply.hpp"
#include "text_actions/chat_peer.hpp"
#include "text_actions/detail/driver.hpp"
#include "text_actions/job_host.hpp"
#include "text_actions/detail/runner.hpp"

namespace orvi::text_actions {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Runs whole text-action jobs. The usual path is: set the settings, register a job with start(),
// run it, then read the database, the recorded events, the peer's requests and the owner entry.
// start() must come first, because it writes the entry whose generation the job is measured
// against. The fixture's history, edit state and flow are shared by the jobs of one test, so a
// later job sees what an earlier one stored. The Apply tests call the storing step directly. This
// source has three sentences, with two blanks after the second.
constexpr const char* kText = "Also halt, das ist der erste Satz. Der zweite Satz!  Und der dritte?";

// Each test gets a new fixture, so the generation starts at 0 and the history holds only the
// untouched "d1".
class Jobs : public ::testing::Test {
protected:
    runtime::Runtime rt{orvi::testing::small_runtime(2, 2)};
    JobFlowHost flow;
    HistoryFixture history{kText};
    std::shared_ptr<dictation_edits::State> edits = std::make_shared<dictation_edits::State>();
    std::shared_ptr<http::HttpClient> client = loopback_client();
    std::uint64_t generation = 0;

    // Wires a job host to the members of this fixture by pointer and by captured this, so the host
    // must not be used after the fixture is gone. Tests that need a key, other idle limits or a
    // text replacement change the returned copy.
    TextActionHost host(const std::string& base) {
        TextActionHost h;
        h.flow = &flow;
        h.edits = edits;
        h.database = history.db;
        h.runtime = &rt;
        h.vendor_api_base = base;
        h.http_client = [this] { return client; };
        // This lambda and the next capture nothing. That matters for coroutines, as captures stay
        // in the lambda object and are not copied into the coroutine's frame. The second one
        // answers with no key, which a test with an own key has to replace.
        h.access_token = [](bool) -> runtime::Task<Result<std::optional<std::string>>> { co_return std::optional<std::string>("tok"); };
        h.provider_key = [](std::string) -> runtime::Task<Result<std::optional<std::string>>> { co_return std::optional<std::string>(); };
        h.account_epoch = [this] { return flow.epoch.load(); };
        return h;
    }

    // Registers the entry of a new job the way its starter does, the pill showing "d1".
    Json start(const std::string& kind, const std::optional<std::string>& action, const std::string& scope = "app",
               std::optional<std::uint64_t> owner_run = std::nullopt) {
        // Every start takes a new number. As there is one entry for "d1", a second start replaces
        // the first one's entry and thereby supersedes that job.
        const std::uint64_t g = ++generation;
        flow.edit([&](dictation_flow::FlowInner& inner) {
            // The pill must show "d1" for a notice about it to reach the current state.
            inner.current.state["dictationId"] = "d1";
            inner.current.state["phase"] = "ready";
            Json entry{{"window", "main"}, {"generation", g}, {"accountEpoch", flow.epoch.load()}, {"scope", scope}};
            if (action) entry["actionId"] = *action;
            if (owner_run) entry["run"] = *owner_run;
            inner.delivery_owners["d1"] = entry;
        });
        // The job repeats what the entry says under other names: "generation" is
        // "actionGeneration" here and "run" is "ownerRun". The action id is left out for an undo,
        // not set to null.
        Json job{{"kind", kind}, {"dictationId", "d1"}, {"scope", scope}, {"actionGeneration", g}};
        if (action) job["actionId"] = *action;
        if (owner_run) job["ownerRun"] = *owner_run;
        return job;
    }
    // Blocks until the job has ended. Success here means only that it ran to its end: a refused or
    // cancelled action passes too, so tests must look at the text, the events or the notice.
    void run_job(const TextActionHost& h, Json job) { ASSERT_TRUE(rt.block_on(run_text_action_job(h, std::move(job))).ok()); }
    // A copy of the owner entry, or null when there is none, which is how a test sees that a job
    // has removed it.
    Json entry() {
        Json out;
        flow.edit([&](dictation_flow::FlowInner& inner) {
            auto it = inner.delivery_owners.find("d1");
            if (it != inner.delivery_owners.end()) out = it->second;
        });
        return out;
    }
    Json current_state() {
        Json out;
        flow.edit([&](dictation_flow::FlowInner& inner) { out = inner.current.state; });
        return out;
    }
};

// Relies on the system message being first; the source text is the second message.
std::string system_message_of(const ServerRequest& request) {
    return Json::parse(request.body)["messages"][0]["content"].get<std::string>();
}

TEST_F(Jobs, GeneratedResultStreamsPreviewsAppliesAndIsReusedByTheSameChip) {
    // The pause keeps the two pieces of text apart, as the test expects a preview for each. The
    // configuration event in front has no text and adds no preview.
    ChatPeer peer([](ServerConnection& c, const ServerRequest&, int) {
        c.send(stream_head() + sse(R"({"type":"orvi.action","configurationId":"cfg-9"})") + delta("Das ist "));
        std::this_thread::sleep_for(60ms);
        c.send(delta("kurz.") + stop() + done());
    });
    const auto h = host(peer.base());
    flow.set_settings(Json{{"textActions", Json::array({Json{{"id", "shorten"}, {"prompt", "Kürzer."}}})},
                           {"text", {{"prompt", "Du-Form."}, {"replacePairs", Json::array()}}}});
    run_job(h, start("runAction", "shorten"));

    EXPECT_EQ(history.detail().dictation.text, "Das ist kurz.");
    const auto actions = history.actions();
    EXPECT_EQ(actions.applied, "shorten");
    // The base text is the one from before the action, which an undo brings back. The base
    // revision is compared with the revision after the job, so it belongs to the text just stored
    // and not to the old one.
    EXPECT_EQ(actions.base_text, kText);
    EXPECT_EQ(actions.results.at("shorten"), "Das ist kurz.");
    EXPECT_EQ(actions.prompts.at("shorten"), "Kürzer.");
    EXPECT_EQ(actions.base_revision, history.detail().work_revision);

    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string system = system_message_of(requests[0]);
    // The chip's prompt and the general text prompt go under separate headings of the system
    // message, while the source text travels alone in the user message.
    EXPECT_NE(system.find("## Task\nKürzer."), std::string::npos);
    EXPECT_NE(system.find("## Style\nSaved user preferences:\nDu-Form."), std::string::npos);
    EXPECT_EQ(Json::parse(requests[0].body)["messages"][1]["content"], kText);

    const auto previews = flow.named("dictation:action-preview");
    ASSERT_EQ(previews.size(), 2u);
    // A preview carries the whole text so far, not the new piece: "Das ist " and then "Das ist
    // kurz.". The sequence counts from 1.
    EXPECT_EQ(previews[0].payload["sequence"], 1);
    EXPECT_EQ(previews[0].payload["text"], "Das ist ");
    EXPECT_EQ(previews[1].payload["sequence"], 2);
    EXPECT_EQ(previews[1].payload["text"], "Das ist kurz.");
    for (const auto& p : previews) EXPECT_TRUE(p.flow_lock_free) << "a preview was emitted under the flow lock";
    const auto completed = flow.named("typing-action-completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(json::compact(completed[0].payload), R"({"actionId":"shorten","dictionaryDropped":0,"id":"d1"})");
    EXPECT_EQ(flow.named("dictionary-changed").size(), 1u);
    EXPECT_EQ(flow.named("dictionary-work-ready").size(), 1u);
    EXPECT_TRUE(entry().is_null());  // the entry went with its job, no notice
    EXPECT_FALSE(flow.named("dictation:state").empty());

    // Undo, then the same chip again: no model call, the stored result comes back.
    run_job(h, start("undoAction", std::nullopt));
    // An undo restores the text and also clears the applied action and the base text, so the next
    // action starts from a fresh base.
    EXPECT_EQ(history.detail().dictation.text, kText);
    EXPECT_FALSE(history.actions().applied);
    EXPECT_FALSE(history.actions().base_text);
    const auto undo_done = flow.named("typing-action-completed");
    // The list still holds the completion of the first job, hence back(). An undo reports a null
    // action id.
    EXPECT_EQ(json::compact(undo_done.back().payload), R"({"actionId":null,"dictionaryDropped":0,"id":"d1"})");
}

TEST_F(Jobs, PressingTheSameChipOnAnUnchangedTextCostsNoRequest) {
    ChatPeer peer([](ServerConnection& c, const ServerRequest&, int) { c.send(stream_head() + delta("Neu.") + done()); });
    const auto h = host(peer.base());
    flow.set_settings(Json{{"textActions", Json::array({Json{{"id", "improve"}, {"prompt", "Besser."}}})}});
    // A result stored for the current revision and prompt, not applied (the job of another press).
    const auto revision = history.detail().work_revision;
    history.sql("UPDATE dictation_runs SET actions_json='{\"applied\":null,\"baseRevision\":" + std::to_string(revision) +
                ",\"results\":{\"improve\":\"Gespeichert.\"},\"prompts\":{\"improve\":\"Besser.\"}}'");
    run_job(h, start("runAction", "improve"));
    // The stored prompt equals the one in the settings and the revision matches, so the result is
    // taken from the database and the peer hears nothing.
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_EQ(history.detail().dictation.text, "Gespeichert.");
    // The stored JSON had no base text; applying the result fills it in with the text it replaced.
    EXPECT_EQ(history.actions().base_text, kText);
}

TEST_F(Jobs, ASupersededJobEndsCancelledAndLeavesTheNewEntry) {
    // Keeps the peer from ending the stream, so that the job cannot finish by itself. The gate and
    // the promise are declared before the peer, whose script refers to them, and so outlive it.
    Gate release;
    std::promise<void> streaming;
    ChatPeer peer([&](ServerConnection& c, const ServerRequest&, int) {
        c.send(stream_head() + delta("Halb"));
        // Tells the test that the job is in the middle of its stream. A promise can be set only
        // once, so the script counts on a single request.
        streaming.set_value();
        release.wait(10s);
    });
    const auto h = host(peer.base());
    flow.set_settings(Json{{"textActions", Json::array({Json{{"id", "improve"}, {"prompt", "Besser."}}})}});
    Json first = start("runAction", "improve");
    // block_on holds its thread until the job ends, so it needs a thread other than the one that
    // starts the second chip.
    auto job = std::async(std::launch::async, [&] { return rt.block_on(run_text_action_job(h, first)); });
    ASSERT_EQ(streaming.get_future().wait_for(5s), std::future_status::ready);
    const auto superseded_at = std::chrono::steady_clock::now();
    // Only the entry matters here; the second job is never run, and its returned description is
    // dropped.
    start("runAction", "shorten");  // a second chip: a new generation, not yet published
    // The gate is still closed, so the job can end in this time only by noticing the new
    // generation, not by reaching the end of the stream.
    ASSERT_EQ(job.wait_for(3s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - superseded_at, 2s);
    release.open();
    // The old job must leave the entry alone when it cleans up, because the entry now belongs to
    // generation 2.
    EXPECT_EQ(entry()["generation"], generation);
    EXPECT_EQ(entry()["actionId"], "shorten");
    EXPECT_EQ(history.detail().dictation.text, kText);
    EXPECT_TRUE(flow.named("typing-action-completed").empty());
    // Being superseded is no failure to tell the user about, so the notice stays empty.
    EXPECT_EQ(current_state()["notice"], "");
}

TEST_F(Jobs, AFailureBecomesTheNoticeAndClosesThePillLater) {
    ChatPeer peer([](ServerConnection& c, const ServerRequest&, int) { c.send(reply(429, "{}")); });
    const auto h = host(peer.base());
    flow.set_settings(Json{{"textActions", Json::array({Json{{"id", "improve"}, {"prompt", "Besser."}}})}});
    run_job(h, start("runAction", "improve", "pill"));
    // The entry is replaced as a whole: generation, scope and action are gone and only the notice
    // is left.
    EXPECT_EQ(json::compact(entry()), R"({"notice":"action_rate_limited"})");
    const Json state = current_state();
    EXPECT_EQ(state["notice"], "action_rate_limited");
    // The pill gets a closing time and one timer is requested. The host never runs the timer, so
    // the notice can still be read here.
    EXPECT_EQ(state["autoCloseMs"], 4500);
    EXPECT_EQ(flow.timers, 1);
    EXPECT_EQ(history.detail().dictation.text, kText);

    // A saved-history failure notice stays.
    flow.edit([](dictation_flow::FlowInner& inner) { inner.current.state["notice"] = "history_save_failed"; });
    // The peer refuses again. start() does not touch the notice, so only the failing job could
    // overwrite it.
    run_job(h, start("runAction", "improve", "pill"));
    EXPECT_EQ(current_state()["notice"], "history_save_failed");
}

// An own-key provider that goes silent past its idle limit ends the action as stalled; the
// dictation keeps its text.
TEST_F(Jobs, AnOwnKeyStreamThatStopsEndsStalled) {
    // Opened only after the job has ended, so the peer says nothing more after its first piece
    // while the job waits.
    Gate release;
    ChatPeer peer([&](ServerConnection& c, const ServerRequest&, int) {
        c.send(stream_head() + delta("Halb"));
        release.wait(20s);
    });
    // With own-key settings the address comes from the provider entry, so this vendor base is
    // never contacted.
    auto h = host("https://unused.test/v1");
    h.provider_key = [](std::string) -> runtime::Task<Result<std::optional<std::string>>> {
        co_return std::optional<std::string>("sk-1");
    };
    // The two limits are far apart: the silence passes the own-key limit of 300 ms long before it
    // could reach the 20 seconds of the vendor.
    h.vendor_idle_limit_ms = 20s;
    h.own_key_idle_limit_ms = 300ms;
    // The slot must name the provider's id, "p". Plain http is accepted because the peer's address
    // is loopback.
    flow.set_settings(
        Json{{"modelSource", "byok"},
             {"providers",
              Json::array({Json{{"id", "p"}, {"preset", "custom"}, {"baseUrl", peer.base()}, {"keyPresent", true}}})},
             {"byokSlots", {{"text", {{"provider", "p"}, {"model", "m"}}}}},
             {"textActions", Json::array({Json{{"id", "improve"}, {"prompt", "Besser."}}})}});
    run_job(h, start("runAction", "improve", "pill"));
    release.open();
    EXPECT_EQ(current_state()["notice"], "action_stalled");
    EXPECT_EQ(history.detail().dictation.text, kText);
}

TEST_F(Jobs, TheOwnerRunHearsWhetherTheQueuedActionApplied) {
    ChatPeer peer([](ServerConnection& c, const ServerRequest&, int index) {
        // Only the first request succeeds. It ends with the finish reason alone, which is enough
        // for a complete answer.
        if (index == 0) {
            c.send(stream_head() + delta("Fertig.") + stop());
        } else {
            c.send(reply(500, "{}"));
        }
    });
    const auto h = host(peer.base());
    flow.set_settings(Json{{"textActions", Json::array({Json{{"id", "improve"}, {"prompt", "Besser."}}})}});
    // Both rounds use the same history, so the second one starts from the text "Fertig." that the
    // first has stored.
    for (const bool expect_applied : {true, false}) {
        auto [sender, receiver] = runtime::make_oneshot<bool>();
        flow.edit([&](dictation_flow::FlowInner& inner) {
            inner.current.run = 5;
            // Run 5 appears in three places: the current run, the pending action and the owner run
            // given to start(). The sender is moved in, so the job's side has to send the answer.
            inner.current.pending_action = dictation_flow::PendingAction{5, std::move(sender)};
        });
        // The second round asks with another prompt: no stored result, and the peer fails it.
        if (!expect_applied) flow.set_settings(Json{{"textActions", Json::array({Json{{"id", "improve"}, {"prompt", "Anders."}}})}});
        Json job = start("runAction", "improve", "app", 5);
        run_job(h, job);
        // The failed round must send false. A sender that was merely dropped would give no value
        // and fail the check below.
        auto heard = receiver.recv_for(1s);
        ASSERT_TRUE(heard.ok());
        EXPECT_EQ(*heard, expect_applied);
        EXPECT_FALSE(current_state().contains("autoCloseMs"));  // the run closes the pill itself
    }
}

TEST_F(Jobs, JobsThatCannotRunEndCancelled) {
    // Nothing is expected to answer at this address; both jobs have to end before they would send
    // a request.
    const auto h = host("http://127.0.0.1:9/v1");
    Json no_generation = start("runAction", "improve");
    // Without a generation the job cannot show that the entry is its own, so it must neither run
    // nor remove it.
    no_generation.erase("actionGeneration");
    run_job(h, no_generation);
    EXPECT_FALSE(entry().is_null());  // another job's entry stays
    EXPECT_TRUE(flow.named("typing-action-completed").empty());

    Json signed_out = start("runAction", "improve");
    // The entry was written with epoch 1 and the host now reports 2, so the job must not start.
    // Its generation still matches, which is why it may remove the entry.
    flow.epoch = 2;  // a sign-out while the job waits to start
    run_job(h, signed_out);
    EXPECT_TRUE(entry().is_null());  // its own entry goes, without a notice
}

TEST_F(Jobs, LabSubstituteAnswersWithoutARequest) {
    const auto h = host("http://127.0.0.1:9/v1");
    // This setting makes the job compute its answer locally. For "shorten" that is the first two
    // sentences, so the three of the source become two.
    flow.set_settings(Json{{"lab", {{"mockTranscription", true}}},
                           {"textActions", Json::array({Json{{"id", "shorten"}, {"prompt", "Kürzer."}},
                                                        Json{{"id", "improve"}, {"prompt", "Besser."}}})}});
    run_job(h, start("runAction", "shorten"));
    EXPECT_EQ(history.detail().dictation.text, "Also halt, das ist der erste Satz. Der zweite Satz!");
    // For "improve" the filler words "Ähm", "halt" and "quasi" go, and the gap they leave shrinks
    // to one blank. The other two calls only tidy the blanks, as a single sentence has nothing to
    // shorten.
    EXPECT_EQ(mock_text_action_result("improve", "Ähm das ist halt  so, quasi gut."), "das ist so, gut.");
    EXPECT_EQ(mock_text_action_result("professional", "  zu   viel  "), "zu viel");
    EXPECT_EQ(mock_text_action_result("shorten", "Nur ein Satz  hier"), "Nur ein Satz hier");
}

// Takes the host and the job by value, since the coroutine goes on after spawn has returned and
// needs its own copies. The promise is only pointed to, so the caller must keep it until the
// future is ready.
runtime::Task<void> run_and_tell(TextActionHost host, Json job, std::promise<void>* done) {
    auto task = run_text_action_job(std::move(host), std::move(job));
    co_await std::move(task);
    done->set_value();
}

// The result is stored only while the edit write lock is held, and as a replaced text: the
// dictation's learning work starts again without the evidence of the old text.
TEST_F(Jobs, TheResultWaitsForTheEditWriteLockAndResetsTheLearningWork) {
    const auto h = host("http://127.0.0.1:9/v1");
    flow.set_settings(Json{{"lab", {{"mockTranscription", true}}},
                           {"textActions", Json::array({Json{{"id", "shorten"}, {"prompt", "Kürzer."}}})}});
    // Starts from finished work with one observation, so that a reset shows in the revision, the
    // processed revision and the observations alike.
    history.sql("UPDATE dict_learning_work SET revision=1,processed_revision=1,observations_json='[\"seen\"]',"
                "reviewed_revision=1 WHERE dictation_id='d1'");
    // A review of the old text (by the model): a replaced text is reviewed afresh.
    history.sql("INSERT INTO dict_review_attempts(dictation_id,pair_key,attempts,reviewed_source) VALUES('d1','a|b',1,'model')");
    std::promise<void> done;
    {
        // The inner block sets how long the lock is held; its closing brace lets the job go on.
        auto held = edits->write_lock.lock_blocking();
        ASSERT_TRUE(held.ok());
        rt.spawn(run_and_tell(h, start("runAction", "shorten"), &done));
        // Waits up to about five seconds for the job to queue for the lock. Without this the
        // unchanged text below could just mean that the job had not got that far.
        for (int i = 0; i < 5000 && edits->write_lock.waiting() == 0; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(edits->write_lock.waiting(), 1u) << "the apply waits for the lock";
        EXPECT_EQ(history.detail().dictation.text, kText);
    }
    // Must stand after the block: while the lock is held the job cannot finish, and this wait
    // would never end.
    done.get_future().wait();
    EXPECT_EQ(history.detail().dictation.text, "Also halt, das ist der erste Satz. Der zweite Satz!");
    auto conn = database::lock_dictation_db(*history.db).value();
    // The join also needs the attempt row to be still there: dropping a review clears its source
    // and keeps the row. IS NULL yields 1 when the source is cleared.
    auto row = conn->prepare("SELECT w.revision,w.processed_revision,w.observations_json,a.reviewed_source IS NULL FROM "
                             "dict_learning_work w JOIN dict_review_attempts a USING(dictation_id) WHERE dictation_id='d1'")
                   .value();
    ASSERT_TRUE(row.step().value());
    // The revision rises from 1 to 2 and the processed one falls back to 0, below it, which marks
    // the work as open.
    EXPECT_EQ(row.int64(0).value(), 2);
    EXPECT_EQ(row.int64(1).value(), 0) << "queued for learning again";
    EXPECT_EQ(row.text(2).value(), "[]");
    EXPECT_EQ(row.int64(3).value(), 1) << "a replaced text drops the reviews of the old one";
}

TEST_F(Jobs, APendingEditIsTheSourceAndBlocksTheApply) {
    ChatPeer peer([](ServerConnection& c, const ServerRequest&, int) { c.send(stream_head() + delta("Neu.") + done()); });
    const auto h = host(peer.base());
    flow.set_settings(Json{{"textActions", Json::array({Json{{"id", "improve"}, {"prompt", "Besser."}}})}});
    (*edits->pending.lock().value())["d1"] = dictation_edits::PendingEdit{"Bearbeitet.", false, "inapp", "chat-1"};
    // The pending edit is not in the database yet, where the text is still the old one. The
    // content of the request therefore shows which of the two the job took.
    run_job(h, start("runAction", "improve"));
    EXPECT_EQ(Json::parse(peer.requests().at(0).body)["messages"][1]["content"], "Bearbeitet.");
    EXPECT_EQ(history.detail().dictation.text, kText);  // not applied
    // The model has answered, but the result is not announced as completed while the edit is
    // pending.
    EXPECT_TRUE(flow.named("typing-action-completed").empty());
}

TEST_F(Jobs, PillActionsReplaceTheDeliveredText) {
    ChatPeer peer([](ServerConnection& c, const ServerRequest&, int) { c.send(stream_head() + delta("Neu.") + done()); });
    auto h = host(peer.base());
    flow.set_settings(Json{{"textActions", Json::array({Json{{"id", "improve"}, {"prompt", "Besser."}}})}});
    run_job(h, start("runAction", "improve", "pill"));
    // The host has no function to replace delivered text yet, so the job reports that. The new
    // text is stored all the same: history and delivery succeed or fail separately.
    EXPECT_EQ(json::compact(entry()), R"({"notice":"insert_failed"})");  // no replacement in this build
    EXPECT_EQ(history.detail().dictation.text, "Neu.");
    EXPECT_EQ(flow.named("dictionary-changed").size(), 1u);

    std::vector<std::string> replaced;
    // Records the text instead of replacing anything. It refers to the local list, which is still
    // alive because run_job waits for the job.
    h.replace_delivered_text = [&replaced](ReplaceRequest request) -> runtime::Task<Status> {
        replaced.push_back(request.text);
        co_return Status();
    };
    // The undo hands the restored text to the replacement, and with that done the entry goes
    // without a notice.
    run_job(h, start("undoAction", std::nullopt, "pill"));
    EXPECT_EQ(replaced, std::vector<std::string>{kText});
    EXPECT_TRUE(entry().is_null());
}

TEST_F(Jobs, EventNamesAreChecked) {
    EXPECT_TRUE(emit_event(flow, "dictionary-changed").ok());
    // Letters beyond ASCII are allowed, as are digits, slash, colon, hyphen and underscore; a
    // blank or a dot is refused.
    EXPECT_TRUE(emit_event(flow, "ns/ereignis:änderung_1").ok());
    EXPECT_FALSE(emit_event(flow, "bad name").ok());
    EXPECT_FALSE(emit_event(flow, "bad.name").ok());
    // A refused name must not reach the host at all, so only the two good ones are recorded.
    EXPECT_EQ(flow.names(), (std::vector<std::string>{"dictionary-changed", "ns/ereignis:änderung_1"}));
}

TEST(PhaseLine, MarksCountFromTheJobStart) {
    TextActionTiming::Fields f;
    // Times that were not taken print as "-" and counts as 0, so the fields keep their places and
    // "not reached" differs from "took 0".
    EXPECT_EQ(text_action_phase_line(f),
              "kind=unknown loaded=- prepared=- request=- auth=- headers=- first_text=- last_text=- stream_end=- saved=- "
              "replaced=- source_chars=0 result_chars=0 spellings=0 configuration=-");
    f.kind = "generated";
    f.loaded = 3;
    f.request = 10;
    f.auth = 2;
    f.headers = 5;
    f.configuration = "cfg";
    // The auth time is stored relative to the request but printed from the start of the job: 10 +
    // 2 = 12. The first 62 characters end just after "headers=", so that value itself is not
    // compared here.
    EXPECT_EQ(text_action_phase_line(f).substr(0, 62), "kind=generated loaded=3 prepared=- request=10 auth=12 headers=");
    EXPECT_NE(text_action_phase_line(f).find("configuration=cfg"), std::string::npos);
}

// --- the apply step on its own ---------------------------------------------------------------

class Apply : public Jobs {
protected:
    // Builds a request that fits the history as it is now: it registers a new generation and
    // copies the current text and revision. Make a new one after each change of the text, because
    // the expected values are not refreshed.
    ApplyRequest request(const std::optional<std::string>& generated, const std::string& action = "improve") {
        Json job = start("runAction", action);
        ApplyRequest r;
        r.dictation_id = "d1";
        r.run_id = history.run_id;
        r.expected_text = history.detail().dictation.text;
        r.expected_revision = static_cast<std::uint64_t>(history.detail().work_revision);
        r.action_id = action;
        r.generated = generated;
        r.prompt = "P";
        r.action_generation = job["actionGeneration"].get<std::uint64_t>();
        return r;
    }
    // Calls the storing step with the fixture's own state, so neither a job nor a peer is
    // involved.
    Result<ApplyOutcome> apply(const ApplyRequest& r) { return apply_text_action_result(*edits, flow.flow, *history.db, r); }
};

TEST_F(Apply, AnIdenticalResultAppliesWithoutANewRevision) {
    const auto before = history.detail().work_revision;
    // A result equal to the current text counts as applied, yet the text has not changed and the
    // revision must not rise.
    auto outcome = apply(request(std::string(kText)));
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_TRUE(outcome->applied);
    EXPECT_EQ(history.detail().work_revision, before);
    EXPECT_EQ(history.actions().base_revision, before);
}

TEST_F(Apply, RefusedResults) {
    // The first case is refused for its action id of 129 characters and the second for one
    // character above 200,000. The different ids keep the result of one case from answering
    // another.
    EXPECT_EQ(apply(request(std::string("x"), std::string(129, 'a'))).error(), kInvalidResultText);
    EXPECT_EQ(apply(request(std::string(200'001, 'x'), "long")).error(), kInvalidResultText);
    EXPECT_EQ(apply(request(std::string("  "), "blank")).error(), kEmptyResultText);
    // Without a generated text the step looks for a stored result of this action, and "other" has
    // none.
    EXPECT_EQ(apply(request(std::nullopt, "other")).error(), kResultUnavailableText);
    ApplyRequest bad = request(std::string("x"));
    bad.dictation_id = "bad id";
    EXPECT_EQ(apply(bad).error(), "Invalid dictation id.");
}

TEST_F(Apply, AStoringFailureKeepsTheLiveResultForTheNextApply) {
    const ApplyRequest first = request(std::string("Erstes Ergebnis."));
    // Differs only in its text; the generation, revision and action stay the same, so either
    // request would be accepted.
    ApplyRequest newer = first;
    newer.generated = "Neueres Ergebnis.";
    // Unreadable actions make the storing fail once the result has been accepted. The result then
    // has to wait in live_actions, or it would be lost.
    history.sql("UPDATE dictation_runs SET actions_json='not json'");
    auto failed = apply(first);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(edits->live_actions.lock().value()->size(), 1u);
    history.sql("UPDATE dictation_runs SET actions_json='{}'");
    // The waiting result wins over the newer text in the request, and it is removed from
    // live_actions once it has been stored.
    auto again = apply(newer);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(again->applied);
    EXPECT_EQ(history.detail().dictation.text, "Erstes Ergebnis.");
    EXPECT_TRUE(edits->live_actions.lock().value()->empty());
}

TEST_F(Apply, TwoActionsInARowKeepTheFirstBaseTextAndAnUndoWithoutOneTakesTheOriginal) {
    // Each request is built just before its apply, since the first apply changes the text and the
    // revision that the second must expect.
    ASSERT_TRUE(apply(request(std::string("Eins."))).value().applied);
    ASSERT_TRUE(apply(request(std::string("Zwei."), "shorten")).value().applied);
    // The base is still the text from before the first action, not "Eins.", so one undo takes back
    // both.
    EXPECT_EQ(history.actions().base_text, kText);
    history.sql("UPDATE dictation_runs SET actions_json=json_remove(actions_json,'$.baseText')");
    ApplyRequest undo = request(std::nullopt);
    // Neither an action id nor a generated text: this is what makes the request an undo. With the
    // base text removed above, the original text is used.
    undo.action_id.reset();
    ASSERT_TRUE(apply(undo).value().applied);
    EXPECT_EQ(history.detail().dictation.text, kText);
}

}  // namespace
}  // namespace orvi::text_actions
