// Dictionary learning on a real history database through the dispatcher: corrections captured
// into work items, commits, reservations, the check and finish of a review pass, the schedule
// state, the collection status, and the start-up repair of unreadable learning state.
#include <gmock/gmock.h>

#include "base/files.hpp"
#include "commands/detail/command_table.hpp"
#include "commands/detail/dispatcher.hpp"
#include "database/detail/learning_store.hpp"
#include "fixture.hpp"
#include "platform/detail/platform.hpp"
#include "settings_state/detail/settings_document.hpp"
#include "settings_state/detail/settings_state.hpp"
#include "settings_state/detail/settings_upgrade.hpp"
#include "shell/detail/kv_store.hpp"
#include "support/async_reply.hpp"
#include "support/fake_shell.hpp"
#include "support/small_runtime.hpp"

namespace orvi::test {
namespace {

using testing::AsyncReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Passes begin at this time and finish one hour later, at kLater. Keeping the two apart lets an
// assertion show which of them was stored: last_pass_at, proposed_at and the outcome's "at" are
// all expected to hold kLater, the time of the finish.
constexpr const char* kAt = "2026-12-01T10:00:00.000Z";
constexpr const char* kLater = "2026-12-01T11:00:00.000Z";

// The dispatcher takes one table, so the entries of both command sets go into a single vector.
// Tests can then reach dictionary and learning commands through the same call().
std::vector<commands::CommandEntry> learning_table() {
    auto out = commands::dictionary_commands();
    for (auto& e : commands::dictionary_learning_commands()) out.push_back(std::move(e));
    return out;
}

// The default id "correction" is the one review() writes into its single observation, so a commit
// and its review meet without naming it. A chip observation needs the id of the stored action
// instead, "a1" in these tests.
Json observation(const std::string& before, const std::string& after, const std::string& source = "inapp",
                 const std::string& id = "correction") {
    return Json{{"id", id}, {"source", source}, {"before", before}, {"after", after}};
}

// `before` and `after` are the changed words, not the whole sentence: "Florbin" and "Florben" for
// "ask Florbin today". `term` is Json rather than a string so that a verdict without a dictionary
// term can pass null.
Json change(const std::string& before, const std::string& after, const Json& term, bool dictionary = true) {
    return Json{{"before", before}, {"after", after}, {"kind", "spelling"}, {"term", term},
                {"dictionary", dictionary}, {"reason", "name"}};
}

// The revision has to be the one the pass reserved. After corrected() that is 2: saving the
// dictation queues its work item at revision 1, and merging the correction raises it to 2. Tests
// pass 3 to get a review that was not reserved.
Json review(const std::string& id, std::int64_t revision, Json changes, const std::string& status = "reviewed",
            const std::string& reason = "ok") {
    return Json{{"dictationId", id},
                {"revision", revision},
                {"observations", Json::array({Json{{"id", "correction"}, {"status", status}, {"reason", reason},
                                                   {"changes", std::move(changes)}}})}};
}

// Runs each test on its own database, with settings, platform and shell built beside it, and
// drives the learning commands through a real dispatcher. The usual order is corrected(), begin(),
// optionally a reservation, then dict_finish_pass with the arguments from finish(). Members are
// built in the order of their declaration, so the dispatcher comes last, after the shell, platform
// and runtime its context refers to, and is destroyed first.
class Learning : public OpenDatabase {
protected:
    testing::FakeShell shell;
    platform::SimulatedPlatform platform{folder / "platform"};
    shell::StoreRegistry stores{folder / "stores"};
    // Created in SetUp and shared with the shell, so a change made through set_learning() reaches
    // the commands while a pass is open.
    std::shared_ptr<settings_state::SettingsState> settings;
    runtime::Runtime rt{testing::small_runtime()};
    commands::Dispatcher dispatcher{learning_table(), commands::CommandContext{shell, platform.get(), &rt}};

    // Overriding SetUp replaces the one of OpenDatabase, so it is called by hand before `state` is
    // handed to the shell. Commands look their state up there and fail when it is not registered.
    void SetUp() override {
        OpenDatabase::SetUp();
        shell.state().manage(state);
        auto document = settings_state::upgrade_typing_settings(settings_state::default_typing_settings("de"));
        ASSERT_TRUE(document.ok());
        // The path repeats the root that `platform` was built with, because the settings object
        // below gets its folders from that platform.
        const auto roaming = (folder / "platform") / "RoamingAppData" / platform::kAppIdentifier;
        std::filesystem::create_directories(roaming);
        // The settings file is written before the SettingsState exists, so its first read finds a
        // complete, upgraded document whenever that read takes place.
        ASSERT_TRUE(files::write_file(roaming / "typing-settings.json",
                                      Json{{settings_state::kStoreSettingsKey, *document}}.dump())
                        .ok());
        settings = std::make_shared<settings_state::SettingsState>(platform.folders(), stores, platform.random());
        shell.state().manage(settings);
    }
    // Loads the current document, replaces one member and writes the whole document back, so the
    // other settings keep their values. The write goes through the same object the commands use,
    // which makes the switch take effect in the middle of a pass.
    void set_learning(const Json& value) {
        auto document = settings->load_typing_settings();
        ASSERT_TRUE(document.ok()) << document.error();
        Json changed = *document;
        changed["dictionary"]["learningEnabled"] = value;
        ASSERT_TRUE(settings->reset_typing_settings(changed).ok());
    }
    // Returns whether the command succeeded together with its value or error. The reply arrives
    // asynchronously, hence the wait of up to 30 seconds. "main" is the controller window; with
    // another window name most learning commands are refused.
    std::pair<bool, OrderedJson> call(const std::string& command, Json args = Json::object(),
                                      const std::string& window = "main") {
        AsyncReply reply;
        dispatcher.dispatch(shell::Invocation{command, std::move(args), window, reply.make()});
        return reply.wait(std::chrono::seconds(30));
    }
    // A failure is recorded with the command's name but does not stop the test; the caller then
    // goes on with the error value in place of a result.
    OrderedJson ok(const std::string& command, Json args = Json::object(), const std::string& window = "main") {
        auto [success, value] = call(command, std::move(args), window);
        EXPECT_TRUE(success) << command << ": " << value;
        return value;
    }
    // The counterpart of ok(): success is the failure here. An error that is not a string is
    // dumped as JSON, so a comparison still shows what came back.
    std::string error(const std::string& command, Json args = Json::object(), const std::string& window = "main") {
        auto [success, value] = call(command, std::move(args), window);
        EXPECT_FALSE(success) << command << ": " << value;
        return value.is_string() ? value.get<std::string>() : value.dump();
    }
    // Counts from the start of the test, including the events raised by the commits inside
    // corrected(). Tests that look at one command therefore take the count before it and compare
    // the difference.
    std::size_t events_named(const std::string& name) {
        std::size_t n = 0;
        for (const auto& e : shell.events()) n += e.event == name ? 1 : 0;
        return n;
    }
    // An absent row gives an empty optional, which is how tests check that a lock or time stamp
    // was cleared or not yet written.
    std::optional<std::string> state_value(const std::string& key) {
        return text_of(db(), "SELECT value FROM dict_state WHERE key='" + key + "'");
    }
    // A dictation whose user corrected `before` to `after`, committed as its one observation.
    void corrected(const std::string& id, const std::string& before, const std::string& after,
                   const std::string& source = "inapp") {
        // For "postread" the stored text is still the uncorrected one, which leaves the review
        // something to rewrite. For the other sources the stored text already contains the
        // correction.
        save(record(id, source == "postread" ? before : after));
        {
            // The inner block releases the database lock before the query and the dispatched
            // command below use the same database.
            auto guard = database::lock_dictation_db(db());
            ASSERT_TRUE(guard.ok());
            ASSERT_TRUE(database::merge_dictionary_correction(**guard, id, before, after, source).ok());
        }
        // The revision is read back rather than assumed, because a commit must name the item's
        // current one: a higher number returns false and stores nothing.
        const auto revision = int_of(db(), "SELECT revision FROM dict_learning_work WHERE dictation_id='" + id + "'");
        // The observation repeats the texts and source of the merged correction exactly. The
        // commit compares them with what was stored and refuses swapped texts or another source.
        EXPECT_EQ(ok("dict_commit_learning", {{"id", id}, {"revision", revision},
                                              {"observations", Json::array({observation(before, after, source)})}}),
                  true);
    }
    // Returns the run id, or an empty string when no pass was started, which is why callers assert
    // that it is not empty. A manual start does not wait for the schedule; an automatic one gives
    // null while no review is due.
    std::string begin(bool manual = true, const std::string& at = kAt) {
        auto begun = ok("dict_begin_pass", {{"at", at}, {"manual", manual}});
        return begun.is_object() ? begun["runId"].get<std::string>() : std::string();
    }
    // Only builds the arguments, so a test can damage one of them before sending. The status
    // travels as JSON text, not as an object, which allows malformed and oversized texts to be
    // tried.
    Json finish(const std::string& run, bool success, Json reviews, const std::string& status = R"({"status":"complete"})") {
        return Json{{"runId", run}, {"at", kLater}, {"statusJson", status}, {"success", success}, {"reviews", std::move(reviews)}};
    }
};

// The road of two corrections: committed, reviewed in one pass, confirmed twice, learned.
TEST_F(Learning, TwoConfirmedCorrectionsAreLearnedByThePassThatReviewsThem) {
    // Two different dictations correct the same heard word to the same spelling. That is what
    // takes the term past a proposal: a single dictation's confirmation leaves its candidate at
    // "proposed" in the post-read test below.
    corrected("d1", "ask Florbin today", "ask Florben today");
    corrected("d2", "call Florbin now", "call Florben now");
    // Both items were committed at their current revision, so none is left waiting for its
    // observations to be extracted.
    EXPECT_EQ(ok("dict_learning_pending"), OrderedJson::array());
    const std::string run = begin();
    ASSERT_FALSE(run.empty());
    EXPECT_EQ(ok("dict_reserve_attempt", {{"runId", run}}), true);
    Json reviews = Json::array({review("d1", 2, Json::array({change("Florbin", "Florben", "Florben")})),
                                review("d2", 2, Json::array({change("Florbin", "Florben", "Florben")}))});
    // An empty list means no problems were found. The check leaves the pass open, so the same
    // reviews can be handed to the finish afterwards.
    EXPECT_EQ(ok("dict_validate_reviews", {{"runId", run}, {"reviews", reviews}}), OrderedJson::array());
    exec(db(), R"(INSERT INTO dict_state VALUES('learned_notice','["Florben"]'))");  // listed once only
    const auto changed_before = events_named("dictionary-changed");
    auto result = ok("dict_finish_pass", finish(run, true, reviews));
    EXPECT_EQ(json::compact(result),
              R"({"proposed":1,"learned":1,"filtered":0,"learnedTerms":["Florben"],"updatedDictations":[]})");
    // One event covers the whole finish, however many terms and dictations it touched. No
    // dictation event follows, because in-app corrections were already in the stored text.
    EXPECT_EQ(events_named("dictionary-changed"), changed_before + 1);
    EXPECT_EQ(events_named("dictations-changed"), 0u);
    EXPECT_EQ(text_of(db(), "SELECT origin FROM dict_terms WHERE term_key='florben'"), "learned");
    EXPECT_EQ(state_value("learned_notice"), R"(["Florben"])");
    // The time of the finish is stored, not that of the start. Both review locks are gone
    // afterwards, so another pass can begin.
    EXPECT_EQ(state_value("last_pass_at"), kLater);
    EXPECT_FALSE(state_value("active_review"));
    EXPECT_FALSE(state_value("active_relations"));
    // The outcome document: the round's status with the result, members in name order.
    EXPECT_EQ(state_value("last_outcome"),
              std::string(R"({"at":")") + kLater +
                  R"(","filtered":0,"learned":1,"learnedTerms":["Florben"],"proposed":1,"status":"complete","updatedDictations":[]})");
    // Both items now count as reviewed at their current revision 2, and the pending count below
    // drops to 0.
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dict_learning_work WHERE reviewed_revision=revision"), 2);

    // The schedule state can also be read from a chat window, unlike the commands that do the
    // learning work.
    auto times = ok("dict_state_times", Json::object(), "chat-1");
    EXPECT_EQ(times["learnedNotice"], OrderedJson::array({"Florben"}));
    EXPECT_EQ(times["pendingReviewCount"], 0);
    EXPECT_EQ(times["lastOutcome"], *state_value("last_outcome"));  // a JSON text, not an object
    // The first 16 characters are the opening brace, the 14 characters of "lastOverview" with its
    // quotes, and the colon. The check thus pins which member comes first in the reply.
    EXPECT_EQ(json::compact(times).substr(0, 16), R"({"lastOverview":)");
}

// Two dictations that corrected one heard text to different terms dispute both: a learned
// term among them leaves the dictionary and its candidate is proposed again.
TEST_F(Learning, ADisputedLearnedTermReturnsToTheProposals) {
    // The hits inserted below refer to d8 and d9, so both dictations are stored first.
    for (const char* id : {"d8", "d9"}) save(record(id, "x"));
    // Sets up the dispute by hand: d8 and d9 both heard "Florbin", but one suggested "Florben",
    // already learned and accepted, and the other "Florbenn".
    exec(db(), R"(INSERT INTO dict_terms(term_key,term,origin,created_at) VALUES('florben','Florben','learned','2026-11-01T00:00:00+00:00');
        INSERT INTO dict_candidates(term_key,display_term,first_seen_at,last_seen_at,state,target_term,reviewed_at) VALUES
          ('florben','Florben','2026-11-01T00:00:00+00:00','2026-11-01T00:00:00+00:00','accepted','Florben','t'),
          ('florbenn','Florbenn','2026-11-01T00:00:00+00:00','2026-11-01T00:00:00+00:00','watching',NULL,NULL);
        INSERT INTO dict_candidate_hits(term_key,dictation_id,signal,observed,suggested,points,created_at) VALUES
          ('florben','d8','inapp','Florbin','Florben',3,'2026-11-01T00:00:00+00:00'),
          ('florbenn','d9','inapp','Florbin','Florbenn',3,'2026-11-01T00:00:00+00:00'))");
    // The correction under review has nothing to do with the dispute. It only gives the pass
    // something to finish, which shows that a finish settles disputes among the evidence already
    // stored.
    corrected("d1", "see Tahou soon", "see Tahoe soon");
    const std::string run = begin();
    ASSERT_FALSE(run.empty());
    auto result = ok("dict_finish_pass",
                     finish(run, true, Json::array({review("d1", 2, Json::array({change("Tahou", "Tahoe", "Tahoe")}))})));
    // Tahoe has a single dictation behind it, so it is not learned, and the disputed term does not
    // count as learned either.
    EXPECT_EQ(result["learned"], 0);
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dict_terms WHERE term_key='florben'"), 0);
    // The candidate itself survives the removal of the term: it goes from "accepted" back to
    // "proposed", stamped with the time of this finish.
    EXPECT_EQ(text_of(db(), "SELECT state||' '||proposed_at FROM dict_candidates WHERE term_key='florben'"),
              std::string("proposed ") + kLater);
}

// A confirmed two-word term takes over another dictation's evidence for one of its words when
// that dictation's own correction supports it; with two dictations behind it, it is learned.
TEST_F(Learning, AConfirmedPhraseTakesOverTheEvidenceOfItsWord) {
    corrected("d9", "see Tahou", "see Tahoe");
    // Marks d9 as already reviewed and gives it a stored hit for the single word. The pass below
    // therefore reviews only d1, and d9 takes part through its evidence alone.
    exec(db(), R"(UPDATE dict_learning_work SET reviewed_revision=revision WHERE dictation_id='d9';
        INSERT INTO dict_candidates(term_key,display_term,first_seen_at,last_seen_at,state) VALUES('tahoe','Tahoe','2026-11-01T00:00:00+00:00','2026-11-01T00:00:00+00:00','watching');
        INSERT INTO dict_candidate_hits(term_key,dictation_id,signal,observed,suggested,points,created_at,variants_json) VALUES('tahoe','d9','inapp','Tahou','Tahoe',3,'2026-11-01T00:00:00+00:00','["Tahou","Tahoe"]'))");
    corrected("d1", "at Lake Tahou", "at Lake Tahoe");
    const std::string run = begin();
    ASSERT_FALSE(run.empty());
    // The changed word is only "Tahou", while the term is the whole phrase "Lake Tahoe". The
    // phrase is found in d1's corrected text "at Lake Tahoe".
    auto result = ok("dict_finish_pass", finish(run, true, Json::array({review("d1", 2, Json::array({change("Tahou", "Tahoe", "Lake Tahoe")}))})));
    EXPECT_EQ(result["learnedTerms"], OrderedJson::array({"Lake Tahoe"}));
    // The variants are widened from the changed word to the full phrase on both sides: "Tahou" to
    // "Tahoe" becomes "Lake Tahou" to "Lake Tahoe".
    EXPECT_EQ(text_of(db(), "SELECT variants_json FROM dict_candidate_hits WHERE dictation_id='d1'"),
              R"(["Lake Tahou","Lake Tahoe"])");
    // The hit of d9 moves to the phrase's key, and its suggestion and variants are rewritten to
    // match. With d1's own hit that makes two dictations for "lake tahoe", which is why the phrase
    // is learned in this pass.
    EXPECT_EQ(text_of(db(), "SELECT term_key||'|'||suggested||'|'||variants_json FROM dict_candidate_hits WHERE dictation_id='d9'"),
              R"(lake tahoe|Lake Tahoe|["Lake Tahou","Lake Tahoe"])");
    // Once its only hit has moved away, the candidate for the single word is removed.
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dict_candidates WHERE term_key='tahoe'"), 0);
}

// Another dictation's confirmed correction of the same heard text, shown to the model, names a
// target this review does not: the review is filed as stale instead of learned from.
TEST_F(Learning, AReviewThatContradictsConfirmedRelatedEvidenceIsStale) {
    corrected("d9", "Tahou", "Tahoe");
    exec(db(), R"(UPDATE dict_learning_work SET reviewed_revision=revision WHERE dictation_id='d9';
        INSERT INTO dict_candidates(term_key,display_term,first_seen_at,last_seen_at,state) VALUES('tahoe','Tahoe','2026-11-01T00:00:00+00:00','2026-11-01T00:00:00+00:00','watching');
        INSERT INTO dict_candidate_hits(term_key,dictation_id,signal,observed,suggested,points,created_at) VALUES('tahoe','d9','inapp','Tahou','Tahoe',3,'2026-11-01T00:00:00+00:00'))");
    corrected("d1", "Tahou", "Tahoo");
    // Calls the command directly instead of begin(), because the related evidence in its reply is
    // needed as well as the run id.
    auto begun = ok("dict_begin_pass", {{"at", kAt}, {"manual", true}});
    ASSERT_TRUE(begun.is_object());
    // The one entry comes from d9, which corrected the same heard text "Tahou". A review of d1 is
    // measured against it at the finish.
    EXPECT_EQ(begun["relatedEvidence"].size(), 1u);
    auto result = ok("dict_finish_pass", finish(begun["runId"], true,
                                                Json::array({review("d1", 2, Json::array({change("Tahou", "Tahoo", "Tahoo")}))})));
    // The review proposes "Tahoo" where the related evidence says "Tahoe". It is counted as
    // filtered and filed with a reason of its own, and no candidate is created for it.
    EXPECT_EQ(result["filtered"], 1);
    EXPECT_EQ(text_of(db(), "SELECT reason FROM dict_rejected_hits WHERE dictation_id='d1'"), "stale_relation");
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dict_candidates WHERE term_key='tahoo'"), 0);
}

// A post-read correction differs from an in-app one in that the stored dictation still has the old
// text. Confirming it must change the dictation itself, not just the dictionary.
TEST_F(Learning, APostReadReviewRewritesTheStoredTextAndAnnouncesIt) {
    corrected("d1", "meet Dravey later", "meet Drawej later", "postread");
    const std::string run = begin();
    ASSERT_FALSE(run.empty());
    auto result = ok("dict_finish_pass",
                     finish(run, true, Json::array({review("d1", 2, Json::array({change("Dravey", "Drawej", "Drawej")}))})));
    EXPECT_EQ(result["updatedDictations"], OrderedJson::array({"d1"}));
    // The text is kept in two places, the dictation and its selected run. Both have to change
    // together, or they would show different versions of the same dictation.
    EXPECT_EQ(text_of(db(), "SELECT text FROM dictations WHERE id='d1'"), "meet Drawej later");
    EXPECT_EQ(text_of(db(), "SELECT r.text FROM dictation_runs r JOIN dictations d ON r.id=d.selected_run_id"),
              "meet Drawej later");
    // The source "postread" is stored as the signal "edit" in the evidence. One dictation alone
    // gets the candidate no further than "proposed".
    EXPECT_EQ(text_of(db(), "SELECT signal FROM dict_candidate_hits WHERE term_key='drawej'"), "edit");
    EXPECT_EQ(text_of(db(), "SELECT state FROM dict_candidates WHERE term_key='drawej'"), "proposed");
    EXPECT_EQ(events_named("dictations-changed"), 1u);
    // The dictation event is the last one raised, so a listener that reloads on it comes after the
    // dictionary's own announcement. Its id is null although only d1 changed.
    EXPECT_EQ(shell.events().back().event, "dictations-changed");
    EXPECT_EQ(json::compact(shell.events().back().payload), R"({"kind":"content","id":null})");
}

// Uncertain, invalid and style verdicts are filed as rejected evidence, not failures.
TEST_F(Learning, ReviewsThatTeachNothingAreFiledAsRejectedEvidence) {
    corrected("d1", "ask Florbin today", "ask Florben today");
    corrected("d2", "see Tahou soon", "see Tahoe soon");
    corrected("d3", "the colour red", "the color red");
    const std::string run = begin();
    ASSERT_FALSE(run.empty());
    // A style verdict has no term and is not meant for the dictionary. change() fills in
    // "spelling" and "name", so kind and reason are overwritten afterwards.
    Json style = change("colour", "color", nullptr, false);
    style["kind"] = "style";
    style["reason"] = "";
    // Three ways to teach nothing: d1 is left undecided without any change, d2 names "soon" as the
    // term although the changed word is "Tahoe", and d3 is a matter of style.
    Json reviews = Json::array({review("d1", 2, Json::array(), "uncertain", ""),
                                review("d2", 2, Json::array({change("Tahou", "Tahoe", "soon")})),
                                review("d3", 2, Json::array({style}))});
    auto result = ok("dict_finish_pass", finish(run, true, reviews));
    // Three rejections are filed, yet the count is 2. The number of filtered items is therefore
    // not the number of rows written to the rejected hits.
    EXPECT_EQ(result["filtered"], 2);
    EXPECT_EQ(result["proposed"], 0);
    auto reason_of = [&](const std::string& id) {
        return text_of(db(), "SELECT reason FROM dict_rejected_hits WHERE dictation_id='" + id + "'").value_or("-");
    };
    // With no change to point at, the rejection records the whole observation: the full text
    // before it, and the full text after it in lower case as the key.
    EXPECT_EQ(reason_of("d1"), "uncertain");
    EXPECT_EQ(text_of(db(), "SELECT observed||'>'||term_key FROM dict_rejected_hits WHERE dictation_id='d1'"),
              "ask Florbin today>ask florben today");
    // A review that breaks a rule does not fail the finish. It is filed with the rule's message
    // after the prefix, so the other reviews of the same pass still take effect.
    EXPECT_EQ(reason_of("d2"), "invalid_review: Duplicate or invalid dictionary term.");
    EXPECT_EQ(reason_of("d3"), "style");
    // The suggestion comes from the change's `after`, as the verdict carried no term.
    EXPECT_EQ(text_of(db(), "SELECT suggested FROM dict_rejected_hits WHERE dictation_id='d3'"), "color");
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dict_candidates"), 0);
}

// Sends one bad finish after another to the same open pass. Each must be refused without touching
// the pass, since the next case and the valid finish at the end rely on it still being open.
TEST_F(Learning, ARefusedFinishLeavesThePassOpenAndStoresNothing) {
    corrected("d1", "ask Florbin today", "ask Florben today");
    corrected("d2", "call Florbin now", "call Florben now");
    const std::string run = begin();
    ASSERT_FALSE(run.empty());
    const Json one = review("d1", 2, Json::array({change("Florbin", "Florben", "Florben")}));
    const Json two = review("d2", 2, Json::array({change("Florbin", "Florben", "Florben")}));
    // The pass reserved d2 at revision 2, so the same review with revision 3 is not one it asked
    // for.
    Json stale = two;
    stale["revision"] = 3;
    struct Case {
        Json args;
        const char* text;
    };
    // Everything but the time is acceptable here, so the error can only come from the missing
    // zone. The next case changes nothing but the run id in the same way.
    Json no_zone = finish(run, false, Json::array());
    no_zone["at"] = "2026-12-01T10:00:00";
    Json other_run = finish(run + "x", false, Json::array());
    // The oversized status is 16385 bytes: 6 for the opening, 16377 filler characters and 2 for
    // the end, one more than allowed. A successful finish needs a review for each of the two
    // reserved dictations; sending d1 twice has the right number but is refused because d2 is not
    // covered.
    const std::vector<Case> cases = {
        {no_zone, "invalid RFC 3339 time stamp"},
        {finish(run, false, Json::array(), R"({"a":")" + std::string(16377, 'x') + R"("})"),
         "Dictionary pass outcome exceeds 16384 bytes."},
        {finish(run, false, Json::array(), "[]"), "Dictionary pass outcome must be an object."},
        {other_run, "Dictionary review belongs to another run."},
        {finish(run, true, Json::array({one})), "Every reserved dictation needs one review."},
        {finish(run, true, Json::array({one, one})), "Dictionary review was not part of this request."},
        {finish(run, false, Json::array({stale})), "Dictionary review was not part of this request."},
        // A review that covers no reserved observation fails in the application and rolls back.
        {finish(run, true, Json::array({one, Json{{"dictationId", "d2"}, {"revision", 2},
                                                  {"observations", Json::array({Json{{"id", "other"},
                                                                                     {"status", "reviewed"},
                                                                                     {"reason", ""},
                                                                                     {"changes", Json::array()}}})}}})),
         "Unknown dictionary observation id."},
    };
    const auto events_before = shell.events().size();
    for (const auto& c : cases) EXPECT_THAT(error("dict_finish_pass", c.args), HasSubstr(c.text)) << c.args.dump();
    // A refused finish announces nothing, so no window reloads for a change that was not made.
    EXPECT_EQ(shell.events().size(), events_before);
    EXPECT_TRUE(state_value("active_review"));
    // The last case carries a valid review of d1 before the bad one of d2. That no hit is left
    // shows the two are applied as one unit: d1's evidence is taken back when d2 fails.
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dict_candidate_hits"), 0);
    // The outcome still says "running", so the refused status texts did not reach the stored
    // state.
    EXPECT_EQ(state_value("last_outcome").value_or("").find("\"running\"") != std::string::npos, true);
    // 16384 bytes of outcome are accepted.
    EXPECT_EQ(ok("dict_finish_pass", finish(run, false, Json::array(), R"({"a":")" + std::string(16376, 'x') + R"("})"))["learned"], 0);
    // The accepted finish released the lock. Repeating it with the same run id gives a different
    // error from a wrong id, because no review is open any more.
    EXPECT_FALSE(state_value("active_review"));
    EXPECT_EQ(error("dict_finish_pass", finish(run, false, Json::array())), "Dictionary review is no longer active.");
}

// A round that ends after learning was switched off still releases the review lock.
TEST_F(Learning, AFailedFinishReleasesTheLockWhileLearningIsSwitchedOff) {
    corrected("d1", "ask Florbin today", "ask Florben today");
    const std::string run = begin();
    ASSERT_FALSE(run.empty());
    // Switched off while the pass is open: a new attempt is refused from here on, but the finish
    // has to get through. Otherwise the lock would remain and keep later passes from starting.
    set_learning(false);
    EXPECT_EQ(error("dict_reserve_attempt", {{"runId", run}}), "Dictionary learning is disabled.");
    const auto changed_before = events_named("dictionary-changed");
    auto result = ok("dict_finish_pass", finish(run, false, Json::array(), R"({"status":"failed","error":"x"})"));
    EXPECT_EQ(json::compact(result),
              R"({"proposed":0,"learned":0,"filtered":0,"learnedTerms":[],"updatedDictations":[]})");
    EXPECT_EQ(events_named("dictionary-changed"), changed_before + 1);
    EXPECT_FALSE(state_value("active_review"));
    EXPECT_FALSE(state_value("active_relations"));
    // A failed round does not count as a pass, so no pass time is recorded, although the outcome
    // does receive the time of the finish.
    EXPECT_FALSE(state_value("last_pass_at"));
    // Only the given status and the time are stored. The zero counts of the reply are left out,
    // unlike in the outcome of a successful pass.
    EXPECT_EQ(state_value("last_outcome"), std::string(R"({"at":")") + kLater + R"(","error":"x","status":"failed"})");
    // The item stays unreviewed, so the correction is not lost and a later pass can take it.
    EXPECT_EQ(int_of(db(), "SELECT reviewed_revision FROM dict_learning_work"), 0);
}

// An item that a window claims after the pass has begun may change at any moment, so its review is
// dropped without failing the finish.
TEST_F(Learning, AReviewOfAnItemEditedSinceTheReservationIsSkipped) {
    corrected("d1", "ask Florbin today", "ask Florben today");
    const std::string run = begin();
    ASSERT_FALSE(run.empty());
    // Stands for a chat window opening the dictation for editing. The revision stays 2, so it is
    // the claim alone that makes the item ineligible.
    exec(db(), "UPDATE dict_learning_work SET editing_window='chat-1'");
    EXPECT_EQ(ok("dict_reserve_attempt", {{"runId", run}}), false);
    // The finish succeeds and closes the pass, but d1 keeps reviewed revision 0 and gains no
    // evidence. The refused reservation wrote no attempt row either, so d1 still has all of its
    // attempts.
    auto result = ok("dict_finish_pass",
                     finish(run, true, Json::array({review("d1", 2, Json::array({change("Florbin", "Florben", "Florben")}))})));
    EXPECT_EQ(result["proposed"], 0);
    EXPECT_EQ(int_of(db(), "SELECT reviewed_revision FROM dict_learning_work"), 0);
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dict_candidate_hits"), 0);
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dict_review_attempts"), 0);
}

// Attempts are counted per pair of texts and not per observation, with a limit of three. Two
// observations with equal texts share one counter.
TEST_F(Learning, EachPairIsReservedThreeTimesAndAChangedItemIsRefused) {
    save(record("d1", "x"));
    {
        auto guard = database::lock_dictation_db(db());
        ASSERT_TRUE(guard.ok());
        ASSERT_TRUE(database::merge_dictionary_correction(**guard, "d1", "ask Florbin", "ask Florben", "inapp").ok());
    }
    // A chip observation is accepted only if it matches an applied action on the item. The row is
    // prepared directly and its revision remains at 2.
    exec(db(), R"(UPDATE dict_learning_work SET action_json='{"id":"a1","source":"chip","before":"ask Florbin","after":"ask Florben"}')");
    // The correction and the chip share their texts: one pair.
    ASSERT_EQ(ok("dict_commit_learning",
                 {{"id", "d1"}, {"revision", 2},
                  {"observations", Json::array({observation("ask Florbin", "ask Florben"),
                                                observation("ask Florbin", "ask Florben", "chip", "a1")})}}),
              true);
    const std::string run = begin();
    ASSERT_FALSE(run.empty());
    // The run id is checked before anything is counted, so the first reservation below still
    // starts at 1.
    EXPECT_EQ(error("dict_reserve_attempt", {{"runId", "other"}}), "Dictionary review belongs to another run.");
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(ok("dict_reserve_attempt", {{"runId", run}}), true);
        EXPECT_EQ(int_of(db(), "SELECT attempts FROM dict_review_attempts"), i);
    }
    // The fourth reservation is refused with false rather than an error, and the counter stays at
    // 3.
    EXPECT_EQ(ok("dict_reserve_attempt", {{"runId", run}}), false);
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dict_review_attempts"), 1);
    EXPECT_EQ(int_of(db(), "SELECT attempts FROM dict_review_attempts"), 3);
    auto times = ok("dict_state_times");
    // These counts go by observation: the single pair stands for two of them, so both numbers are
    // 2. A pair that has used up its attempts is counted as exhausted and not also as failed.
    EXPECT_EQ(times["pendingReviewCount"], 2);
    EXPECT_EQ(times["exhaustedReviewCount"], 2);
    EXPECT_EQ(times["failedReviewCount"], 0);
}

// A failed run's observations wait as failed and are taken again by the next due pass,
// without a manual start.
TEST_F(Learning, TheNextAutomaticPassRetriesAFailedRunsObservations) {
    corrected("d1", "ask Florbin today", "ask Florben today");
    corrected("d2", "call Florbin now", "call Florben now");
    const std::string first = begin(true);
    ASSERT_FALSE(first.empty());
    // Uses one of the three attempts of each pair, so the failed run leaves both retryable.
    EXPECT_EQ(ok("dict_reserve_attempt", {{"runId", first}}), true);
    ok("dict_finish_pass", finish(first, false, Json::array(), R"({"status":"failed"})"));
    auto times = ok("dict_state_times");
    EXPECT_EQ(times["pendingReviewCount"], 2);
    EXPECT_EQ(times["failedReviewCount"], 2);
    // Failed observations alone do not schedule a review. An automatic start therefore returns
    // null even though two observations are pending.
    EXPECT_TRUE(times["nextReviewAt"].is_null());
    EXPECT_EQ(ok("dict_begin_pass", {{"at", kLater}, {"manual", false}}), OrderedJson());

    corrected("d3", "see Tahou soon", "see Tahoe soon");
    corrected("d4", "to Tahou now", "to Tahoe now");
    // Backdates all four items, so the waiting time is already over at kLater.
    exec(db(), "UPDATE dict_learning_work SET pending_since='2026-11-01T08:30:00.000Z'");
    times = ok("dict_state_times");
    // The review is due 48 hours after the waiting began: 1 November 08:30 gives 3 November 08:30.
    // kLater is in December, so the automatic start that follows is due.
    EXPECT_EQ(times["nextReviewAt"], "2026-11-03T08:30:00+00:00");
    auto begun = ok("dict_begin_pass", {{"at", kLater}, {"manual", false}});
    ASSERT_TRUE(begun.is_object());
    // The fresh corrections d3 and d4 make the pass due, and once it runs it takes the failed d1
    // and d2 along.
    std::vector<std::string> ids;
    for (const auto& w : begun["work"]) ids.push_back(w["dictation"]["id"]);
    EXPECT_THAT(ids, ::testing::UnorderedElementsAre("d1", "d2", "d3", "d4"));
}

// A commit may only confirm what the database already holds about an item. Bad input is an error,
// while a commit that merely comes at the wrong time returns false.
TEST_F(Learning, CommitsAreCheckedAgainstWhatTheCoreStored) {
    save(record("d1", "x"));
    {
        auto guard = database::lock_dictation_db(db());
        ASSERT_TRUE(guard.ok());
        ASSERT_TRUE(database::merge_dictionary_correction(**guard, "d1", "ask Florbin", "ask Florben", "postread").ok());
    }
    exec(db(), R"(UPDATE dict_learning_work SET action_json='{"id":"a1","source":"chip","before":"b","after":"c"}')");
    const Json good = observation("ask Florbin", "ask Florben", "postread");
    // Differs from the stored action only in the extra instruction, so the match covers that
    // member too, not just the id and texts.
    Json chip_with_instruction = observation("b", "c", "chip", "a1");
    chip_with_instruction["instruction"] = "fix";
    struct Case {
        Json args;
        const char* text;
    };
    // Nine copies are refused for their number before their equal ids are looked at; two copies
    // get as far as the unique-id check. The last two cases keep the id and change only one thing
    // each, the direction of the correction or its source.
    const std::vector<Case> cases = {
        {{{"id", "d1"}, {"revision", 2}, {"observations", Json::array({good, good, good, good, good, good, good, good, good})}},
         "Dictionary learning commit does not match its work item."},
        {{{"id", "d1"}, {"revision", 0}, {"observations", Json::array()}},
         "Dictionary learning commit does not match its work item."},
        {{{"id", "d 1"}, {"revision", 1}, {"observations", Json::array()}}, "Invalid dictation id."},
        {{{"id", "d1"}, {"revision", 2}, {"observations", Json::array({good, observation("x", "y", "model", "m")})}},
         "Dictionary observation is invalid."},
        {{{"id", "d1"}, {"revision", 2}, {"observations", Json::array({good, good})}},
         "Dictionary observations must have unique ids."},
        {{{"id", "d1"}, {"revision", 2}, {"observations", Json::array({chip_with_instruction})}},
         "Chip observation does not match the applied result."},
        {{{"id", "d1"}, {"revision", 2}, {"observations", Json::array({observation("ask Florben", "ask Florbin", "postread")})}},
         "Human dictionary observation does not match its correction."},
        {{{"id", "d1"}, {"revision", 2}, {"observations", Json::array({observation("ask Florbin", "ask Florben", "inapp")})}},
         "Human dictionary observation does not match its correction."},
    };
    for (const auto& c : cases) EXPECT_EQ(error("dict_commit_learning", c.args), c.text) << c.args.dump();
    EXPECT_EQ(int_of(db(), "SELECT processed_revision FROM dict_learning_work"), 0);
    EXPECT_EQ(events_named("dictionary-changed"), 0u);

    // A revision ahead of the stored one, or a dictation without a work item, is an outdated
    // request and not a fault: false, nothing stored, no event. The single event counted below
    // belongs to the commit that succeeded.
    EXPECT_EQ(ok("dict_commit_learning", {{"id", "d1"}, {"revision", 3}, {"observations", Json::array({good})}}), false);
    EXPECT_EQ(ok("dict_commit_learning", {{"id", "gone"}, {"revision", 1}, {"observations", Json::array()}}), false);
    EXPECT_EQ(ok("dict_commit_learning", {{"id", "d1"}, {"revision", 2}, {"observations", Json::array({good})}}), true);
    EXPECT_EQ(events_named("dictionary-changed"), 1u);
    // The same revision again: true, nothing changes, even with other observations.
    EXPECT_EQ(ok("dict_commit_learning", {{"id", "d1"}, {"revision", 2}, {"observations", Json::array()}}), true);
    EXPECT_EQ(text_of(db(), "SELECT observations_json FROM dict_learning_work"),
              R"([{"id":"correction","source":"postread","before":"ask Florbin","after":"ask Florben"}])");
    // The window is checked even when the commit itself would change nothing.
    EXPECT_EQ(error("dict_commit_learning", {{"id", "d1"}, {"revision", 2}, {"observations", Json::array()}}, "chat-1"),
              "Dictionary work belongs to the controller.");
}

// After a full-history collection, changed observations of an already attempted revision
// withdraw what the dictation contributed and make it fresh again.
TEST_F(Learning, ChangedObservationsOfAnAttemptedRevisionStartItsReviewAfresh) {
    corrected("d1", "ask Florbin today", "ask Florben today");
    const std::string run = begin();
    ASSERT_FALSE(run.empty());
    // The failed finish still records the attempt: attempted revision 2 beside processed revision
    // 2. The review itself remains open.
    ok("dict_finish_pass", finish(run, false, Json::array()));
    exec(db(), R"(INSERT INTO dict_candidates(term_key,display_term,first_seen_at,last_seen_at,state) VALUES('florben','Florben','2026-11-01T00:00:00+00:00','2026-11-01T00:00:00+00:00','proposed');
        INSERT INTO dict_candidate_hits(term_key,dictation_id,signal,observed,suggested,points,created_at) VALUES('florben','d1','inapp','Florbin','Florben',3,'2026-11-01T00:00:00+00:00'))");
    // A collection over the whole history sets the processed revision to 0 and keeps the attempted
    // one, which the combined number shows as 2*10+0=20. This is what lets revision 2 be committed
    // a second time with other observations.
    ok("dict_prepare_collection", {{"allHistory", true}});
    EXPECT_EQ(int_of(db(), "SELECT attempted_revision*10+processed_revision FROM dict_learning_work"), 20);
    // The observations are now empty where one had been attempted. The attempted revision returns
    // to 0 and the processed one to 2, so the combined number is 2, and the item counts as not yet
    // tried.
    EXPECT_EQ(ok("dict_commit_learning", {{"id", "d1"}, {"revision", 2}, {"observations", Json::array()}}), true);
    EXPECT_EQ(int_of(db(), "SELECT attempted_revision*10+processed_revision FROM dict_learning_work"), 2);
    // The hit from d1 is withdrawn, and the candidate goes with it because no other dictation
    // supported it.
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dict_candidate_hits"), 0);
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dict_candidates"), 0);
    EXPECT_EQ(text_of(db(), "SELECT observations_json FROM dict_learning_work"), "[]");
}

// An oversized correction is committed without observations, yet it must leave a trace. The commit
// finds it in the stored correction and files the rejection itself.
TEST_F(Learning, ACorrectionTooLargeToLearnFromIsKeptAsASizeRejection) {
    save(record("d1", "x"));
    // The last character takes two bytes in UTF-8, so the text has 4097 characters but 4098 bytes,
    // just above a limit of 4096.
    const std::string big = std::string(4096, 'a') + "\u00e4";  // 4097 characters
    {
        auto guard = database::lock_dictation_db(db());
        ASSERT_TRUE(guard.ok());
        ASSERT_TRUE(database::merge_dictionary_correction(**guard, "d1", "short", big, "postread").ok());
    }
    EXPECT_EQ(ok("dict_commit_learning", {{"id", "d1"}, {"revision", 2}, {"observations", Json::array()}}), true);
    // The key combines the reason with the dictation's id, because there is no term to file it
    // under. The long text is cut to 120 characters, so the rejection does not carry the whole
    // correction along.
    EXPECT_EQ(text_of(db(), "SELECT term_key||'|'||reason||'|'||signal||'|'||observed||'|'||length(suggested) FROM "
                            "dict_rejected_hits"),
              "size_limit:d1|size_limit|edit|short|120");
}

// Two kinds of trouble are kept apart. A wrong verdict on a known observation comes back as a list
// of problems in a successful reply, while reviews that do not fit the reserved work fail the
// command.
TEST_F(Learning, ValidationNamesEachProblemWithItsObservation) {
    corrected("d1", "ask Florbin today", "ask Florben today");
    const std::string run = begin();
    ASSERT_FALSE(run.empty());
    // "lorben" occurs inside "Florben" but is not a whole word of the text, so it is no valid
    // term. The message begins with the id of its observation.
    EXPECT_EQ(ok("dict_validate_reviews",
                 {{"runId", run}, {"reviews", Json::array({review("d1", 2, Json::array({change("Florbin", "Florben", "lorben")}))})}}),
              OrderedJson::array({"correction: Duplicate or invalid dictionary term."}));
    EXPECT_EQ(error("dict_validate_reviews", {{"runId", run}, {"reviews", Json::array({review("d1", 3, Json::array())})}}),
              "Review was not reserved");
    // The revision is right and only the observation id is foreign, so this gets past the
    // reservation check and fails at the next one.
    Json unknown = review("d1", 2, Json::array());
    unknown["observations"][0]["id"] = "other";
    EXPECT_EQ(error("dict_validate_reviews", {{"runId", run}, {"reviews", Json::array({unknown})}}), "Unknown observation");
    EXPECT_EQ(error("dict_validate_reviews", {{"runId", "x"}, {"reviews", Json::array()}}),
              "Dictionary review belongs to another run.");
    Json no_id = review("d1", 2, Json::array());
    no_id.erase("dictationId");
    EXPECT_THAT(error("dict_validate_reviews", {{"runId", run}, {"reviews", Json::array({no_id})}}),
                HasSubstr("missing field `dictationId`"));
}

// Three items hold four observations in different states, which shows how each of them enters the
// counts and which one sets the date of the next review.
TEST_F(Learning, TheScheduleCountsWaitingFailedAndExhaustedObservations) {
    for (const char* id : {"d1", "d2", "d3"}) save(record(id, "x"));
    // Saving queued a work item for each dictation. They are deleted so that the rows below can be
    // inserted with exact revisions and times.
    exec(db(), "DELETE FROM dict_learning_work");
    exec(db(), R"(INSERT INTO dict_learning_work(dictation_id,revision,processed_revision,observations_json,attempted_revision,pending_since) VALUES
        ('d1',1,1,'[{"id":"c","source":"inapp","before":"a","after":"b"}]',1,'2026-11-01T00:00:00.000Z'),
        ('d2',1,1,'[{"id":"c","source":"inapp","before":"c","after":"d"}]',1,'2026-11-02T00:00:00.000Z'),
        ('d3',1,1,'[{"id":"c","source":"inapp","before":"e","after":"f"},{"id":"r","source":"inapp","before":"g","after":"h"}]',0,'2026-11-03T00:00:00.250Z'))");
    // Uses the program's own function for the key. The id "c" serves for all pairs, even for "g"
    // and "h", which are stored under "r": the texts identify a pair, not the id.
    const auto pair = [](const char* before, const char* after) {
        return dictionary::observation_pair_key({"c", "inapp", before, after, std::nullopt});
    };
    // d1 has used all three attempts, d2 has failed once, and the second pair of d3 is already
    // reviewed. The first pair of d3 has no row, so it has not been tried.
    exec(db(), "INSERT INTO dict_review_attempts(dictation_id,pair_key,attempts,reviewed_source) VALUES('d1','" +
                   pair("a", "b") + "',3,NULL),('d2','" + pair("c", "d") + "',1,NULL),('d3','" + pair("g", "h") +
                   "',1,'inapp')");
    auto times = ok("dict_state_times");
    // Of the four observations only the reviewed one of d3 is left out, which gives 3: one
    // exhausted, one failed and one fresh.
    EXPECT_EQ(times["pendingReviewCount"], 3);
    EXPECT_EQ(times["exhaustedReviewCount"], 1);
    EXPECT_EQ(times["failedReviewCount"], 1);
    // The window starts with d3, although d1 and d2 have waited longer, because only d3 has a
    // fresh observation. Adding 48 hours gives 5 November, and the 250 milliseconds are kept.
    EXPECT_EQ(times["reviewWindowStartedAt"], "2026-11-03T00:00:00.250Z");
    EXPECT_EQ(times["nextReviewAt"], "2026-11-05T00:00:00.250+00:00");
    // A claimed item leaves the count. With d3 gone only failed and exhausted observations remain,
    // and these set no date.
    exec(db(), "UPDATE dict_learning_work SET editing_window='chat-1' WHERE dictation_id='d3'");
    times = ok("dict_state_times");
    EXPECT_EQ(times["pendingReviewCount"], 2);
    EXPECT_TRUE(times["nextReviewAt"].is_null());

    // The notice lists only terms that are still active learned terms; the stored list stays.
    exec(db(), R"(INSERT INTO dict_terms(term_key,term,origin,created_at,archived_at) VALUES
        ('florben','Florben','learned','2026-11-01T00:00:00+00:00',NULL),
        ('tahoe','Tahoe','learned','2026-11-01T00:00:00+00:00','2026-11-02T00:00:00+00:00'))");
    exec(db(), R"(INSERT INTO dict_state VALUES('learned_notice','["Florben","Tahoe"]'))");
    // Tahoe is archived and therefore left out of the reply. Reading filters the list without
    // rewriting it, so the stored row still names both terms.
    EXPECT_EQ(ok("dict_state_times")["learnedNotice"], OrderedJson::array({"Florben"}));
    EXPECT_EQ(state_value("learned_notice"), R"(["Florben","Tahoe"])");
    // An object is valid JSON but not a list of terms. The command then fails instead of treating
    // it as an empty notice.
    exec(db(), "UPDATE dict_state SET value='{}' WHERE key='learned_notice'");
    EXPECT_FALSE(call("dict_state_times").first);

    // The time is stored exactly as given, with its offset and not converted to UTC. The empty
    // string that follows is refused and leaves this value in place.
    EXPECT_EQ(ok("dict_set_state_times", {{"lastNoticeAt", "2026-12-01T12:00:00+02:00"}}, "chat-1"), OrderedJson());
    EXPECT_EQ(state_value("last_notice_at"), "2026-12-01T12:00:00+02:00");
    EXPECT_EQ(error("dict_set_state_times", {{"lastNoticeAt", ""}}, "chat-1"), "invalid RFC 3339 time stamp");
    EXPECT_EQ(state_value("last_notice_at"), "2026-12-01T12:00:00+02:00");
}

// Follows a collection from queueing the history to its stored result, including which dictations
// are passed over and which status texts are refused.
TEST_F(Learning, ACollectionQueuesTheHistoryAndRecordsItsStatus) {
    save(record("d1", "ask Florbin"));
    save(record("blank", "   "));
    auto failed = record("failed", "text");
    failed.error_code = "network";
    save(failed);
    save(record("edited", "text"));
    // A window still edits this dictation, so the collection has to leave its item alone.
    exec(db(), "UPDATE dict_learning_work SET processed_revision=1,editing_window='chat-1' WHERE dictation_id='edited'");
    exec(db(), "UPDATE dict_learning_work SET revision=2,processed_revision=2 WHERE dictation_id='d1'");
    exec(db(), R"(INSERT INTO dict_state VALUES('last_collection','{"status":"complete"}'))");

    // Without the full history nothing is queued and, above all, the earlier result "complete" is
    // not overwritten by a new "running".
    EXPECT_EQ(json::compact(ok("dict_prepare_collection", {{"allHistory", false}})),
              R"({"allHistory":false,"queued":0,"skipped":0})");
    EXPECT_EQ(state_value("last_collection"), R"({"status":"complete"})");
    // Only d1 is queued. The blank text, the dictation with an error and the one being edited make
    // up the three skipped.
    EXPECT_EQ(json::compact(ok("dict_prepare_collection", {{"allHistory", true}})),
              R"({"allHistory":true,"queued":1,"skipped":3})");
    // 2*10+0: d1 keeps revision 2 and has its processed revision set back to 0, so it is extracted
    // again without looking like a new edit.
    EXPECT_EQ(int_of(db(), "SELECT revision*10+processed_revision FROM dict_learning_work WHERE dictation_id='d1'"), 20);
    EXPECT_EQ(int_of(db(), "SELECT processed_revision FROM dict_learning_work WHERE dictation_id='edited'"), 1);
    EXPECT_THAT(*state_value("last_collection"), HasSubstr(R"("queued":1,"skipped":3,"status":"running","at":")"));

    // Every stored status is announced, so that a lab showing "running" sees the collection end.
    const auto changed_before = events_named("dictionary-changed");
    EXPECT_EQ(ok("dict_finish_collection", {{"at", kAt}, {"statusJson", R"({"status":"running","at":"old"})"}}), OrderedJson());
    EXPECT_EQ(events_named("dictionary-changed"), changed_before + 1);
    EXPECT_FALSE(state_value("last_collected_at"));
    // The "at" in the given text is replaced by the time argument. A status of "running" is stored
    // and announced but leaves the collection time unset.
    EXPECT_EQ(state_value("last_collection"), std::string(R"({"at":")") + kAt + R"(","status":"running"})");
    // The filler is sized from the length of the empty frame, so that the whole text has exactly
    // the 16384 bytes that are still accepted.
    const std::string frame = R"({"status":"complete","pad":""})";
    const std::string exact = R"({"status":"complete","pad":")" + std::string(16384 - frame.size(), 'x') + R"("})";
    ASSERT_EQ(exact.size(), 16384u);
    ok("dict_finish_collection", {{"at", kLater}, {"statusJson", exact}});
    EXPECT_EQ(state_value("last_collected_at"), kLater);
    // The third text puts one more character into the filler. It is still a valid object, so only
    // its 16385 bytes can be the reason for the refusal.
    for (const std::string& bad : {std::string("[]"), std::string(R"("done")"), exact.substr(0, 30) + "y" + exact.substr(30)}) {
        EXPECT_EQ(error("dict_finish_collection", {{"at", kAt}, {"statusJson", bad}}), "Invalid dictionary collection result.");
    }
    EXPECT_THAT(error("dict_finish_collection", {{"at", "2026-12-01"}, {"statusJson", "{}"}}), HasSubstr("RFC 3339"));
    EXPECT_EQ(state_value("last_collected_at"), kLater);
    // Two finishes were accepted, so there are two events. The refused ones raised none and left
    // the collection time at kLater.
    EXPECT_EQ(events_named("dictionary-changed"), changed_before + 2);

    // An open review blocks a new collection, since requeueing the history would change work items
    // that the review has reserved.
    exec(db(), R"(INSERT INTO dict_state VALUES('active_review','{"id":"r","kind":"corrections","work":[]}'))");
    EXPECT_EQ(error("dict_prepare_collection", {{"allHistory", true}}), "An AI review is already running.");
}

// Two separate barriers are checked: the command table turns the pill window away for each
// command, and a chat window passes it but is stopped by the learning code's own check.
TEST_F(Learning, LearningCommandsBelongToTheControllerExceptTheScheduleState) {
    for (const char* command : {"dict_commit_learning", "dict_reserve_attempt", "dict_validate_reviews", "dict_finish_pass",
                                "dict_note_send_outcome", "dict_prepare_collection", "dict_finish_collection"}) {
        // One object carries the keys of all seven commands, so none can fail over a missing
        // argument before the window is checked.
        Json args = {{"id", "d1"}, {"revision", 1}, {"observations", Json::array()}, {"runId", "r"}, {"reviews", Json::array()},
                     {"at", kAt}, {"statusJson", "{}"}, {"success", false}, {"result", "ok"}, {"allHistory", false}};
        EXPECT_EQ(error(command, args, "chat-7"), "Dictionary work belongs to the controller.") << command;
        EXPECT_THAT(error(command, args, "pill"), HasSubstr("pill darf diesen Command nicht aufrufen (AppOnly)"));
    }
    EXPECT_TRUE(ok("dict_state_times", Json::object(), "chat-7").is_object());
    EXPECT_THAT(error("dict_finish_pass", {{"runId", "r"}}), HasSubstr("missing required key at"));
}

// Corrections captured in the editor chain into one; a post-read edit replaces the chain.
TEST_F(Learning, CorrectionsFoldIntoTheWorkItemAndQueueOnlyRealChanges) {
    save(record("d1", "A"));
    auto merge = [&](const char* original, const char* corrected, const char* source) {
        auto guard = database::lock_dictation_db(db());
        ASSERT_TRUE(guard.ok());
        ASSERT_TRUE(database::merge_dictionary_correction(**guard, "d1", original, corrected, source).ok());
    };
    // Shows the revision and the folded correction in one text, so each step checks whether the
    // item was queued again as well as what it holds.
    auto stored = [&] {
        return text_of(db(), "SELECT revision||' '||correction_json FROM dict_learning_work").value_or("-");
    };
    merge("A", "B", "inapp");
    // The original stays "A" and only the result changes from "B" to "C". The item holds a single
    // correction, and its revision rises from 2 to 3.
    merge("A", "C", "inapp");  // the same correction again
    EXPECT_EQ(stored(), R"(3 {"original":"A","corrected":"C","source":"inapp"})");
    // Repeating a correction that is already stored leaves the revision at 3, so the item is not
    // queued again for nothing.
    merge("A", "C", "inapp");  // the same correction again
    EXPECT_EQ(stored(), R"(3 {"original":"A","corrected":"C","source":"inapp"})");
    // "X" does not continue from the stored result "C", so the old correction is dropped and a new
    // one starts at revision 4.
    merge("X", "Y", "inapp");
    EXPECT_EQ(stored(), R"(4 {"original":"X","corrected":"Y","source":"inapp"})");
    // "Y" is where the stored correction ended, but the new original is "Y" and not "X": post-read
    // edits are not chained onto in-app ones.
    merge("Y", "Z", "postread");
    EXPECT_EQ(stored(), R"(5 {"original":"Y","corrected":"Z","source":"postread"})");
}

// A window's finished edit releases its claims on work items, except those it still edits.
TEST_F(Learning, ReleasingAWindowsClaimsKeepsTheOnesItStillEdits) {
    for (const char* id : {"d1", "d2", "d3", "d4"}) save(record(id, "x"));
    // Gives d4 to another window, so the test can tell releasing a window's own claims from
    // releasing all claims.
    exec(db(), "UPDATE dict_learning_work SET editing_window=CASE dictation_id WHEN 'd4' THEN 'chat-2' ELSE 'chat-1' END");
    auto release = [&](const std::optional<std::string>& id, const std::vector<std::string>& keep) {
        auto released = database::release_editing_window_holds(db(), "chat-1", id, keep);
        EXPECT_TRUE(released.ok()) << released.error();
        return released.ok() && *released;
    };
    // Naming one dictation limits the release to it. d4 belongs to chat-2, so chat-1 releases
    // nothing and gets false.
    EXPECT_FALSE(release(std::string("d4"), {}));
    // Without an id all claims of the window are released except those in the list: d1 and d3
    // become free, while d2 stays with chat-1.
    EXPECT_TRUE(release(std::nullopt, {"d2"}));
    EXPECT_EQ(text_of(db(), "SELECT group_concat(dictation_id||'='||COALESCE(editing_window,'-'),' ') FROM (SELECT * "
                            "FROM dict_learning_work ORDER BY dictation_id)"),
              "d1=- d2=chat-1 d3=- d4=chat-2");
    // Nothing is left to release, so the same call now returns false. The result tells whether a
    // claim was actually given up.
    EXPECT_FALSE(release(std::nullopt, {"d2"}));
}

// Unreadable learning state never keeps the database from opening.
TEST_F(Learning, UnreadableLearningStateIsRepairedWhenTheDatabaseOpens) {
    // Four ways to be unreadable: malformed text, an object cut off after a key, a bare word that
    // is not JSON, and a broken review lock.
    exec(db(), R"(INSERT INTO dict_state VALUES('last_collection','{not json'),('last_outcome','{"status":'),
        ('last_post_read_status','watching'),('active_review','{broken'))");
    reopen();
    // The status entries are replaced by a final state with a reason, so that a reader does not
    // take interrupted work for work still going on.
    EXPECT_EQ(state_value("last_collection"),
              R"({"error":"Text analysis was interrupted by an app restart.","status":"failed"})");
    EXPECT_EQ(state_value("last_outcome"),
              R"({"modelError":"Wörterbuchprüfung wurde unterbrochen. Eine erneute Prüfung muss ausdrücklich gestartet werden.","status":"failed"})");
    EXPECT_EQ(state_value("last_post_read_status"), R"({"reason":"app_restarted","status":"stopped"})");
    // The lock is deleted instead of replaced. Any remaining row would make it look as if a review
    // were still open, and no run could finish it.
    EXPECT_FALSE(state_value("active_review"));
}

// Overview rounds: three attempts per dictation revision, the sends in the run's diagnosis,
// and a transport error giving its attempt back.
TEST_F(Learning, OverviewReservationsCountPerRevisionAndRecordTheirSends) {
    save(record("d1", "x"));
    // An overview round is set up directly in the state. It names d1 at revision "r1", which every
    // reservation compares with what the loader returns.
    exec(db(), R"(INSERT INTO dict_state VALUES('active_review','{"id":"o/1","kind":"overview","roundKind":"repair","input":{"dictations":[{"id":"d1","revision":"r1"}]}}'))");
    std::string current = "r1";
    // The loader captures `current` by reference, so the test can change the dictation's revision
    // later without building another loader.
    database::OverviewDictationLoader loader = [&](database::Connection&, std::string_view id)
        -> Result<std::optional<database::DictOverviewDictationDto>> {
        database::DictOverviewDictationDto d;
        d.id = std::string(id);
        d.revision = current;
        return std::optional<database::DictOverviewDictationDto>(d);
    };
    auto reserve = [&] {
        auto r = database::reserve_review_attempt(db(), "o/1", loader);
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() && *r;
    };
    EXPECT_TRUE(reserve());
    EXPECT_TRUE(database::note_overview_send_outcome(db(), "o/1", "transport_error").ok());
    // The reservation counted one attempt and the transport error gave it back, so the count is 0
    // again. The second report has no pending send to settle and does not push it below zero.
    EXPECT_EQ(int_of(db(), "SELECT attempts FROM dict_overview_progress"), 0);
    EXPECT_TRUE(database::note_overview_send_outcome(db(), "o/1", "transport_error").ok());  // no pending send left
    EXPECT_TRUE(database::note_overview_send_outcome(db(), "o/1", "timeout").ok());
    EXPECT_TRUE(reserve());
    EXPECT_TRUE(reserve());
    EXPECT_TRUE(reserve());
    // The returned attempt does not count, so three more reservations succeed after it and the
    // next one is refused at the limit.
    EXPECT_FALSE(reserve());
    EXPECT_EQ(text_of(db(), "SELECT attempts||' '||rules_version FROM dict_overview_progress"), "3 b3-2026-09-15");
    auto diagnosis = database::load_overview_diagnostics(db(), "o/1");
    ASSERT_TRUE(diagnosis.ok() && *diagnosis);
    std::vector<std::string> sends;
    for (const auto& s : (*diagnosis)->sends) sends.push_back(s.kind + ":" + s.result);
    // The first send stays on record with its transport error, although its attempt was given
    // back. The three later ones are pending, since no outcome was reported for them.
    EXPECT_THAT(sends, ElementsAre("repair:transport_error", "repair:pending", "repair:pending", "repair:pending"));
    EXPECT_EQ((*diagnosis)->sends_omitted, 1u);
    EXPECT_TRUE((*diagnosis)->truncated);
    current = "r2";  // the dictation changed since the input was taken
    // Clearing the counter makes sure that the refusal below comes from the changed revision and
    // not from used-up attempts.
    exec(db(), "DELETE FROM dict_overview_progress");
    EXPECT_FALSE(reserve());
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dict_overview_progress"), 0);
    // The command loads the dictation itself: the stored one's revision is not the input's "r1".
    EXPECT_EQ(ok("dict_reserve_attempt", {{"runId", "o/1"}}), OrderedJson(false));
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dict_overview_progress"), 0);
}

}  // namespace
}  // namespace orvi::test
