// Dictionary commands on a real history database through the dispatcher: terms and their keys,
// the import, listings, decisions and expiry, the gates and argument texts, and failures that
// must leave the dictionary as it was.
#include <gmock/gmock.h>

#include "base/digest.hpp"
#include "commands/detail/command_table.hpp"
#include "commands/detail/dispatcher.hpp"
#include "database/detail/dictionary_store.hpp"
#include "fixture.hpp"
#include "support/async_reply.hpp"
#include "support/fake_shell.hpp"
#include "support/small_runtime.hpp"

namespace orvi::test {
namespace {

using testing::AsyncReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs the dictionary commands the way a window would: a test names a command, arguments and a
// window label, the dispatcher answers through a reply, and the test then checks the database rows
// and the events that the shell recorded.
class Dictionary : public OpenDatabase {
protected:
    testing::FakeShell shell;
    platform::SimulatedPlatform platform{folder / "platform"};
    runtime::Runtime rt{testing::small_runtime()};
    // Declared last because its context refers to the shell, the platform and the runtime: they
    // are constructed before it and destroyed after it.
    commands::Dispatcher dispatcher{commands::dictionary_commands(), commands::CommandContext{shell, platform.get(), &rt}};

    void SetUp() override {
        OpenDatabase::SetUp();
        // The state comes from the base fixture, so the base set-up runs before it is handed to
        // the shell.
        shell.state().manage(state);
    }
    // Blocks until the reply arrives, for at most 30 seconds, and returns the success flag with
    // the value or error. The default window `chat-1` passes the general window gate but not the
    // controller check, so tests of the learning work pass `main` instead.
    std::pair<bool, OrderedJson> call(const std::string& command, Json args = Json::object(),
                                      const std::string& window = "chat-1") {
        AsyncReply reply;
        dispatcher.dispatch(shell::Invocation{command, std::move(args), window, reply.make()});
        return reply.wait(std::chrono::seconds(30));
    }
    OrderedJson ok(const std::string& command, Json args = Json::object(), const std::string& window = "chat-1") {
        auto [success, value] = call(command, std::move(args), window);
        EXPECT_TRUE(success) << command << ": " << value;
        return value;
    }
    // Expects a refusal. An error that is a string comes back without JSON quotes, so tests can
    // compare it with the exact text; any other value is dumped.
    std::string error(const std::string& command, Json args = Json::object(), const std::string& window = "chat-1") {
        auto [success, value] = call(command, std::move(args), window);
        EXPECT_FALSE(success) << command << ": " << value;
        return value.is_string() ? value.get<std::string>() : value.dump();
    }
    std::size_t seen = 0;  // events before the last mark
    // Counts the events since the mark in `seen`, and on the way checks every recorded event,
    // those before the mark too, for the one expected name and a null payload. It does not move
    // the mark, so repeated calls in a test give running totals. A test moves it by setting `seen`
    // to the current number of events.
    std::size_t events() {
        std::size_t n = 0;
        for (const auto& e : shell.events()) {
            EXPECT_EQ(e.event, "dictionary-changed");
            EXPECT_TRUE(e.payload.is_null());
            ++n;
        }
        return n - seen;
    }
    // Keeps the order of the listing, so it serves for order checks as well as for contents.
    // Archived terms are included unless the caller passes false.
    std::vector<std::string> terms(bool archived = true) {
        std::vector<std::string> out;
        for (const auto& e : ok("dict_list_terms", {{"includeArchived", archived}})) out.push_back(e["term"]);
        return out;
    }
    // Writes the row directly, so a test can start from any state without running the learning
    // that leads there. Both extra strings must begin with a comma and match in number, and the
    // values are raw SQL that brings its own quotes: `,score` goes with `,1`. The key also serves
    // as display term, so pass it already trimmed and in lower case.
    void candidate(const std::string& key, const std::string& state, const std::string& extra_columns = "",
                   const std::string& extra_values = "") {
        exec(db(), "INSERT INTO dict_candidates(term_key,display_term,first_seen_at,last_seen_at,state" + extra_columns +
                       ") VALUES('" + key + "','" + key + "','2026-11-01T00:00:00+00:00','2026-11-01T00:00:00+00:00','" +
                       state + "'" + extra_values + ")");
    }
    // Adds one piece of evidence worth one point. The dictation need not exist, which the tests
    // use for deleted ones. The texts are put between single quotes unescaped, so an apostrophe in
    // them would break the statement.
    void hit(const std::string& key, const std::string& dictation, const std::string& signal, const std::string& observed,
             const std::string& suggested, const std::string& created = "2026-11-01T00:00:00+00:00") {
        exec(db(), "INSERT INTO dict_candidate_hits(term_key,dictation_id,signal,observed,suggested,points,created_at) "
                   "VALUES('" + key + "','" + dictation + "','" + signal + "','" + observed + "','" + suggested +
                       "',1,'" + created + "')");
    }
};

TEST_F(Dictionary, AddingKeysTheTrimmedTermAndKeepsTheFirstRow) {
    auto added = ok("dict_add_term", {{"term", "  Florbin "}});
    EXPECT_EQ(added["termKey"], "florbin");
    EXPECT_EQ(added["term"], "Florbin");
    EXPECT_EQ(added["origin"], "manual");
    EXPECT_EQ(json::compact(added).find("\"termKey\""), 1u);  // members in their listed order
    // Archives the term and rejects its key behind the commands' back, so that the next add has to
    // undo both.
    exec(db(), "UPDATE dict_terms SET archived_at='2026-01-01T00:00:00+00:00'");
    exec(db(), "INSERT INTO dict_rejected VALUES('florbin','2026-01-01T00:00:00+00:00')");
    auto again = ok("dict_add_term", {{"term", "FLORBIN"}, {"origin", "suggested"}});
    EXPECT_EQ(again["term"], "FLORBIN");
    EXPECT_EQ(again["origin"], "suggested");
    // The second add found the row by its key and updated it: spelling and origin are new, the
    // creation time is the old one.
    EXPECT_EQ(again["createdAt"], added["createdAt"]);
    EXPECT_TRUE(again["archivedAt"].is_null());
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dict_terms"), 1);
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dict_rejected"), 0);
    // A caller cannot claim the origin `learned`; it becomes `manual`, even though the row said
    // `suggested` before. The next line shows that origins are compared with case, since
    // `Suggested` falls back in the same way.
    EXPECT_EQ(ok("dict_add_term", {{"term", "florbin"}, {"origin", "learned"}})["origin"], "manual");
    EXPECT_EQ(ok("dict_add_term", {{"term", "x"}, {"origin", "Suggested"}})["origin"], "manual");
    // One event for each of the four adds above, whether it made a row or changed one.
    EXPECT_EQ(events(), 4u);

    // U+3000 is the ideographic space, so blank is judged by Unicode and not by ASCII. A refused
    // term announces nothing, which the unchanged count after the loop shows.
    for (const char* blank : {"   ", "\u3000\u3000", "\t\n"}) {
        EXPECT_EQ(error("dict_add_term", {{"term", blank}}), "Term must not be empty.");
    }
    EXPECT_EQ(events(), 4u);
}

// The term key trims Unicode white space and lower-cases with the full mapping, nothing else.
TEST_F(Dictionary, TermKeysFollowUnicodeCaseWithoutNormalising) {
    struct Case {
        const char* term;
        const char* key;
    };
    for (const Case& c : {Case{"\u00a0\u2003ΟΔΟΣ\u3000", "οδο\u03c2"}, Case{"οδοσ", "οδοσ"},
                          Case{"İstanbul", "i\u0307stanbul"}, Case{"Caf\u00e9", "caf\u00e9"},
                          Case{"Cafe\u0301", "cafe\u0301"}, Case{"Florbin  Max", "florbin  max"}}) {
        EXPECT_EQ(ok("dict_add_term", {{"term", c.term}})["termKey"], c.key) << c.term;
    }
    // ΟΔΟΣ's key ends in the final sigma, so it is not the key of 'οδοσ'.
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dict_terms"), 6);
    EXPECT_EQ(text_of(db(), "SELECT term_key FROM dict_terms WHERE term='ΟΔΟΣ'"), "οδο\u03c2");
    // NFC and NFD spellings are different terms: removing one keeps the other.
    EXPECT_EQ(ok("dict_remove_term", {{"termKey", " CAFE\u0301 "}}), true);
    EXPECT_EQ(text_of(db(), "SELECT term FROM dict_terms WHERE term_key='caf\u00e9'"), "Caf\u00e9");
    // The row went with the call before, so this one finds nothing and answers false instead of
    // failing.
    EXPECT_EQ(ok("dict_remove_term", {{"termKey", "cafe\u0301"}}), false);
}

TEST_F(Dictionary, ListingOrdersAsciiCaseInsensitivelyAndHidesArchived) {
    for (const char* t : {"gamma", "Äpfel", "Beta", "alpha", "Zebra"}) ok("dict_add_term", {{"term", t}});
    // The argument is folded to `zebra` before the lookup. Archiving keeps the row, which is why
    // the full listing below still shows it.
    ok("dict_archive_term", {{"termKey", "ZEBRA"}});
    // `Beta` stands between `alpha` and `gamma` because ASCII letters compare without case. `Ä` is
    // outside ASCII and its first UTF-8 byte, 0xC3, is above every ASCII letter, so `Äpfel` comes
    // after `Zebra`.
    EXPECT_THAT(terms(true), ElementsAre("alpha", "Beta", "gamma", "Zebra", "Äpfel"));
    EXPECT_THAT(terms(false), ElementsAre("alpha", "Beta", "gamma", "Äpfel"));
    // An explicit null gives the same listing as leaving the argument out.
    EXPECT_EQ(ok("dict_list_terms", {{"includeArchived", nullptr}}), ok("dict_list_terms"));
}

TEST_F(Dictionary, ArchiveRestoreAndRemoveAnswerWhetherTheyChangedAnything) {
    ok("dict_add_term", {{"term", "Florbin"}});
    // Moves the mark past the add, so that the count at the end covers only the archive, restore
    // and remove calls.
    seen = shell.events().size();
    EXPECT_EQ(ok("dict_archive_term", {{"termKey", "florbin"}}), true);
    const auto archived_at = text_of(db(), "SELECT archived_at FROM dict_terms");
    // A second archive must not renew the time: the stored `archived_at` is compared with the one
    // read after the first call.
    EXPECT_EQ(ok("dict_archive_term", {{"termKey", "FLORBIN"}}), false);
    EXPECT_EQ(text_of(db(), "SELECT archived_at FROM dict_terms"), archived_at);
    EXPECT_EQ(ok("dict_restore_term", {{"termKey", "Florbin"}}), true);
    // The term was added as `manual`; restoring it from the archive turns it into a suggested one.
    EXPECT_EQ(text_of(db(), "SELECT origin FROM dict_terms"), "suggested");
    EXPECT_EQ(ok("dict_restore_term", {{"termKey", "florbin"}}), false);
    EXPECT_EQ(ok("dict_remove_term", {{"termKey", "FLORBIN"}}), true);
    EXPECT_EQ(ok("dict_remove_term", {{"termKey", "florbin"}}), false);
    EXPECT_EQ(events(), 3u);  // only the calls that answered true
}

TEST_F(Dictionary, TheFirstImportStoresTheVocabularyAndLaterOnesOnlyList) {
    // Four entries that make two terms. The second, in positional form, has the key of the first
    // and is dropped, so the origin stays `manual`. The third is trimmed and its unknown field
    // ignored. The fourth is blank and skipped.
    Json entries = Json::array({{{"term", "Florbin"}, {"origin", "manual"}},
                                Json::array({"florbin", "suggested"}),
                                {{"term", " Orvi "}, {"origin", "suggested"}, {"extra", 1}},
                                {{"term", "  "}, {"origin", "manual"}}});
    auto first = ok("dict_import_terms", {{"entries", entries}});
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0]["term"], "Florbin");
    EXPECT_EQ(first[0]["origin"], "manual");
    EXPECT_EQ(first[1]["origin"], "suggested");
    // This marker, not the presence of terms, records that the import has been done.
    EXPECT_TRUE(text_of(db(), "SELECT value FROM dict_state WHERE key='vocabulary_imported'").has_value());
    // `Neu` is not stored, because the marker is set. The reply is the current listing, equal to
    // the first one.
    auto second = ok("dict_import_terms", {{"entries", Json::array({{{"term", "Neu"}, {"origin", "manual"}}})}});
    EXPECT_EQ(second, first);
    EXPECT_EQ(events(), 2u);
    // Entries are checked even when the marker means that nothing would be stored, so a malformed
    // one is still an error.
    EXPECT_THAT(error("dict_import_terms", {{"entries", Json::array({{{"term", "x"}}})}}),
                HasSubstr("invalid args `entries` for command `dict_import_terms`: missing field `origin`"));
    // Deleting everything takes the marker too, so the next import stores again.
    EXPECT_EQ(ok("delete_all_dictionary_data"), nullptr);
    // The sum of both counts is zero only if terms and state are both empty.
    EXPECT_EQ(int_of(db(), "SELECT (SELECT COUNT(*) FROM dict_terms)+(SELECT COUNT(*) FROM dict_state)"), 0);
    EXPECT_EQ(ok("dict_import_terms", {{"entries", entries}}).size(), 2u);
}

TEST_F(Dictionary, DeletingAllDataEmptiesEveryDictionaryTable) {
    save(record("d1", "text"));
    candidate("x", "watching");
    hit("x", "d1", "inapp", "eks", "X");
    // Together with the candidate, the hit and the added term, these statements put a row into
    // each of the eleven tables checked below, so a count of zero there means that something was
    // deleted. A table added to the dictionary needs a row here and a name in the list. `OR
    // REPLACE` lets the queue insert work whether or not saving the dictation has made a row.
    exec(db(), "INSERT INTO dict_rejected VALUES('y','t'); INSERT INTO dict_rejected_hits(term_key,display_term,"
               "dictation_id,signal,observed,reason,created_at) VALUES('y','y','d1','inapp','o','r','t');"
               "INSERT OR REPLACE INTO dict_learning_work(dictation_id) VALUES('d1');"
               "INSERT INTO dict_review_attempts(dictation_id,pair_key) VALUES('d1','p');"
               "INSERT INTO dict_overview_progress(dictation_id,revision) VALUES('d1','r');"
               "INSERT INTO dict_overview_runs VALUES('r','{}');"
               "INSERT INTO dict_overview_run_diagnostics VALUES('r','t','s','{}');"
               "INSERT INTO dict_state VALUES('k','v');");
    ok("dict_add_term", {{"term", "Florbin"}});
    EXPECT_EQ(ok("delete_all_dictionary_data"), nullptr);
    for (const char* table : {"dict_overview_runs", "dict_overview_run_diagnostics", "dict_overview_progress",
                              "dict_review_attempts", "dict_learning_work", "dict_candidate_hits", "dict_candidates",
                              "dict_rejected_hits", "dict_rejected", "dict_terms", "dict_state"}) {
        EXPECT_EQ(int_of(db(), std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    }
    // The dictation itself belongs to the history and stays.
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dictations"), 1);
}

// A failed add stores nothing and announces nothing; an edit whose add fails keeps the old term.
TEST_F(Dictionary, AnAddThatFailsLeavesTheDictionaryAsItWas) {
    ok("dict_add_term", {{"term", "Florbin"}});
    seen = shell.events().size();
    // Adding a term clears a rejection of its key, so a trigger that refuses this delete makes the
    // add fail midway. The trigger fires only for an existing row, hence the insert after it. A
    // temporary trigger exists only on the connection that made it, so this works because the
    // commands use the connection of `db()`.
    exec(db(), "CREATE TEMP TRIGGER refuse_unreject BEFORE DELETE ON dict_rejected WHEN OLD.term_key='bad' "
               "BEGIN SELECT RAISE(ABORT,'refused'); END;"
               "INSERT INTO dict_rejected VALUES('bad','t')");
    EXPECT_THAT(error("dict_add_term", {{"term", "Bad"}}), HasSubstr("refused"));
    // The failure takes the whole add back: no term row is left although only the clearing of the
    // rejection was refused.
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dict_terms WHERE term_key='bad'"), 0);
    // `replaceKey` names the term that the new one replaces. Removing the old and adding the new
    // must succeed or fail together, or a refused edit would lose `Florbin`.
    EXPECT_THAT(error("dict_add_term", {{"term", "Bad"}, {"replaceKey", "FLORBIN"}}), HasSubstr("refused"));
    EXPECT_THAT(terms(), ElementsAre("Florbin"));
    EXPECT_EQ(events(), 0u);

    // The same edit without the obstacle: the old key is gone, the new term stands alone, and the
    // two changes are announced once.
    auto edited = ok("dict_add_term", {{"term", "Florbine"}, {"origin", "manual"}, {"replaceKey", "florbin"}});
    EXPECT_EQ(edited["term"], "Florbine");
    EXPECT_THAT(terms(), ElementsAre("Florbine"));
    EXPECT_EQ(events(), 1u);
}

TEST_F(Dictionary, GatesAndArgumentTexts) {
    // The gate goes by the window label. `pill` is refused, and so is `chat` below, which lacks
    // the hyphen.
    EXPECT_EQ(error("dict_list_terms", Json::object(), "pill"),
              "Fenster-Gate: pill darf diesen Command nicht aufrufen (AppOnly)");
    EXPECT_EQ(error("dict_add_term", {{"term", "x"}}, "chat"),
              "Fenster-Gate: chat darf diesen Command nicht aufrufen (AppOnly)");
    // The refused add stored nothing, so the gate stands before the write.
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dict_terms"), 0);
    // The prefix `chat-` is enough for the gate, even with nothing after it.
    ok("dict_list_terms", Json::object(), "chat-");
    ok("dict_list_terms", Json::object(), "main");
    // A second, narrower check: `chat-1` may edit the dictionary, but pending learning work is
    // handed only to `main`.
    EXPECT_EQ(error("dict_learning_pending", Json::object(), "chat-1"), "Dictionary work belongs to the controller.");
    EXPECT_EQ(ok("dict_learning_pending", Json::object(), "main"), OrderedJson::array());
    // Listing observations is open to chat windows, unlike the pending work above.
    EXPECT_EQ(ok("dict_list_observed", Json::object(), "chat-1"), OrderedJson::array());
    // Arguments come before the gate.
    EXPECT_EQ(error("dict_remove_term", Json::object(), "pill"),
              "invalid args `termKey` for command `dict_remove_term`: command dict_remove_term missing required key termKey");
    // Only the start is compared, up to the point where the description of the wrong type begins.
    EXPECT_THAT(error("dict_add_term", {{"term", 5}}), ::testing::StartsWith("invalid args `term` for command `dict_add_term`: "));
    EXPECT_THAT(error("dict_list_rejections", {{"limit", 1.5}}),
                ::testing::StartsWith("invalid args `limit` for command `dict_list_rejections`: "));
    // Argument names must match exactly; the snake case form is not taken as another spelling of
    // `termKey`.
    EXPECT_THAT(error("dict_remove_term", {{"term_key", "x"}}), HasSubstr("missing required key termKey"));
    EXPECT_EQ(events(), 0u);
}

TEST_F(Dictionary, CandidateListingDerivesCountsDisputesAndEvidenceSources) {
    save(record("d1", "one"));
    save(record("d2", "two"));
    // The stored variants mix the two accepted forms, an object with term and count and a
    // positional pair. The listing reduces both to the bare term.
    candidate("florbin", "proposed", ",target_term,target_source,score,variants_json",
              ",'Florbin','user',2,'[{\"term\":\"florben\",\"count\":2},[\"flor bin\",1]]'");
    candidate("orvi", "watching", ",score", ",1");
    // `manual_only` is set, and the variants are not JSON. The listing must still work: it shows
    // an empty list of variants and marks the proposal as not eligible for automatic acceptance.
    candidate("zeta", "proposed", ",target_term,target_source,manual_only,reason,score,variants_json",
              ",'Zeta','user',1,'overview_only',0,'not json'");
    // The suggestions of these hits differ only in case and outer spaces, so they fold to one key
    // and do not dispute each other.
    hit("florbin", "d1", "inapp", "flor bin", " FLORBIN ");
    hit("florbin", "d1", "edit", "flor bin", "Florbin");
    hit("florbin", "d2", "edit", "flor bin", "florbin", "2026-11-02T00:00:00+00:00");
    hit("florbin", "gone", "overview", "x", "Florbin", "2026-11-03T00:00:00+00:00");
    // The first evidence item names a real run of `d1`, the second a run that does not exist. For
    // the known one the listing adds where the version came from, which is looked up in the
    // history and is not part of the stored text.
    exec(db(), "UPDATE dict_candidate_hits SET evidence_json='[{\"versionId\":\"' || (SELECT id FROM dictation_runs "
               "WHERE dictation_id='d1') || '/original\"},{\"versionId\":\"x/original\"}]' WHERE dictation_id='gone'");
    auto proposals = ok("dict_list_proposals");
    // `orvi` is only being watched, so it is not a proposal; the blank filter further down returns
    // all three.
    ASSERT_EQ(proposals.size(), 2u);
    const auto& f = proposals[0];
    EXPECT_EQ(f["termKey"], "florbin");
    EXPECT_EQ(f["variants"], OrderedJson::array({"florben", "flor bin"}));
    // Neither the number of hits, which is four, nor the number of dictations they name, which is
    // three.
    EXPECT_EQ(f["correctionCount"], 2);
    EXPECT_EQ(f["autoEligible"], true);
    EXPECT_TRUE(f["reason"].is_null());
    ASSERT_EQ(f["hits"].size(), 4u);
    // Hits come newest first: the one from 3 November, then `d2` from the 2nd, then the two of
    // `d1`. This one belongs to a dictation that does not exist, so it is listed without a title
    // instead of being dropped.
    EXPECT_EQ(f["hits"][0]["dictationId"], "gone");
    EXPECT_TRUE(f["hits"][0]["title"].is_null());
    EXPECT_EQ(f["hits"][0]["dictationExists"], false);
    // The evidence is JSON held in a string, so the check looks for text in it.
    EXPECT_THAT(f["hits"][0]["evidenceJson"].get<std::string>(), HasSubstr("\"versionSource\":\"machine\""));
    EXPECT_EQ(f["hits"][1]["dictationId"], "d2");
    EXPECT_EQ(proposals[1]["autoEligible"], false);  // manual only
    EXPECT_EQ(proposals[1]["variants"], OrderedJson::array());
    // The filter is trimmed before it is compared, and a blank one, as in the next line, means no
    // filter.
    EXPECT_EQ(ok("dict_list_candidates", {{"filter", "  proposed\t"}}), proposals);
    EXPECT_EQ(ok("dict_list_candidates", {{"filter", " "}}).size(), 3u);
    EXPECT_EQ(ok("dict_list_candidates", {{"filter", "cooldown"}}), OrderedJson::array());

    // The same heard text corrected to another term disputes both, until one is rejected.
    candidate("flurbin", "watching");
    // ` Flor Bin` matches `flor bin` once trimmed and folded, but it was corrected to `Flurbin`.
    // Its candidate is only watched, and that is enough to block the automatic acceptance of
    // `florbin`.
    hit("flurbin", "d2", "inapp", " Flor Bin", "Flurbin");
    auto disputed = ok("dict_list_proposals")[0];
    EXPECT_EQ(disputed["reason"], "conflicting_spellings");
    EXPECT_EQ(disputed["autoEligible"], false);
    ok("dict_reject", {{"termKey", "Flurbin"}});
    // With the rival rejected, the dispute is over and the proposal is eligible again, so the flag
    // is worked out at each listing.
    EXPECT_EQ(ok("dict_list_proposals")[0]["autoEligible"], true);
    EXPECT_EQ(ok("dict_list_rejected"), OrderedJson::array({"flurbin"}));
}

TEST_F(Dictionary, ACandidateListsItsNewestHundredHits) {
    candidate("florbin", "watching");
    // Makes 150 hits. The first 148 get days 0 to 8 from `i%9`; 149 and 150 share the 9th, which
    // makes them the newest and tests how ties are broken. The days are compared as text, so day 0
    // does no harm.
    exec(db(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<150) "
               "INSERT INTO dict_candidate_hits(term_key,dictation_id,signal,observed,points,created_at) "
               "SELECT 'florbin','d'||i,'machine','o',1,CASE WHEN i>148 THEN '2026-12-09' ELSE '2026-12-0'||(i%9) END FROM n");
    auto listed = ok("dict_list_candidates", {{"filter", nullptr}});
    ASSERT_EQ(listed.size(), 1u);
    const auto& hits = listed[0]["hits"];
    ASSERT_EQ(hits.size(), 100u);
    // Same instant: the later insert first.
    EXPECT_EQ(hits[0]["dictationId"], "d150");
    EXPECT_EQ(hits[1]["dictationId"], "d149");
    // No dictation was saved in this test, so the hits have neither title nor dictation.
    EXPECT_EQ(hits[0]["title"], nullptr);
    EXPECT_EQ(hits[0]["dictationExists"], false);
}

TEST_F(Dictionary, RejectionHitsAreListedNewestFirstWithinTheLimit) {
    save(record("d1", "one"));
    for (int i = 0; i < 3; ++i) {
        // The dates run against the order of insertion: `k0` gets 3 January and `k2` the 1st.
        // Since `k2` is expected first, newest means inserted last, not the latest `created_at`.
        exec(db(), "INSERT INTO dict_rejected_hits(term_key,display_term,dictation_id,signal,observed,reason,created_at) "
                   "VALUES('k" + std::to_string(i) + "','K','" + (i == 2 ? "gone" : "d1") +
                       "','inapp','o','size_limit:x','2020-01-0" + std::to_string(3 - i) + "')");
    }
    auto all = ok("dict_list_rejections", {{"limit", nullptr}});
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["termKey"], "k2");
    EXPECT_TRUE(all[0]["title"].is_null());
    // The title is read from the history at listing time; the rejected hit does not store one.
    EXPECT_EQ(all[2]["title"], text_of(db(), "SELECT title FROM dictations WHERE id='d1'").value_or("?"));
    // A limit below one is raised to one, so a negative number gives a single row, neither an
    // error nor all rows.
    EXPECT_EQ(ok("dict_list_rejections", {{"limit", -4}}).size(), 1u);
    EXPECT_EQ(ok("dict_list_rejections", {{"limit", 1000}}).size(), 3u);
}

TEST_F(Dictionary, AcceptingAProposal) {
    // The final term is checked before the key: there is no candidate `nope`, yet the answer
    // speaks of the blank term.
    EXPECT_EQ(error("dict_accept", {{"termKey", "nope"}, {"finalTerm", "   "}}), "Final term must not be empty.");
    // These two candidates name each other as a variant; the second does so with spaces and
    // capitals that fold to `florbin`.
    candidate("florbin", "proposed", ",variants_json", ",'[{\"term\":\"florben\",\"count\":3}]'");
    candidate("florben", "watching", ",variants_json", ",'[{\"term\":\" FLORBIN \",\"count\":1}]'");
    candidate("orvi", "watching");
    // Only a proposed candidate can be accepted; `orvi` is merely watched.
    EXPECT_EQ(error("dict_accept", {{"termKey", "orvi"}, {"finalTerm", "Orvi"}}),
              "This dictionary proposal is no longer available.");
    // Sets up the hardest case for accepting: the key already has a term, entered by hand and
    // since archived.
    ok("dict_add_term", {{"term", "florbin"}});  // a manual term of the same key
    exec(db(), "UPDATE dict_terms SET archived_at='t'");
    seen = shell.events().size();
    EXPECT_EQ(ok("dict_accept", {{"termKey", " FLORBIN"}, {"finalTerm", " FlorBin "}}), nullptr);
    // The term that was entered by hand keeps its spelling and origin. Accepting adds the
    // variants, reduced to a plain list of terms, and takes the row out of the archive.
    EXPECT_EQ(text_of(db(), "SELECT term||'|'||origin||'|'||variants_json||'|'||IFNULL(archived_at,'-') FROM dict_terms"),
              "florbin|manual|[\"florben\"]|-");
    // The chosen spelling, trimmed, is recorded on the candidate instead, with the user as its
    // source.
    EXPECT_EQ(text_of(db(), "SELECT state||'|'||target_term||'|'||target_source FROM dict_candidates WHERE term_key='florbin'"),
              "accepted|FlorBin|user");
    // The candidate for the variant is settled too, so it cannot come up as a proposal of its own.
    // No rejected key is recorded for it, as the next check shows.
    EXPECT_EQ(text_of(db(), "SELECT state FROM dict_candidates WHERE term_key='florben'"), "rejected");
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dict_rejected"), 0);
    // The candidate is now `accepted` and no longer `proposed`, so accepting twice fails, and
    // without a second event.
    EXPECT_EQ(error("dict_accept", {{"termKey", "florbin"}, {"finalTerm", "FlorBin"}}),
              "This dictionary proposal is no longer available.");
    EXPECT_EQ(events(), 1u);
}

TEST_F(Dictionary, RejectingAndAllowingAgainMoveTheLearningWork) {
    save(record("d1", "one"));
    save(record("d2", "two"));
    // `reviewed_at` decides the state after a later restore: having been reviewed, the candidate
    // returns to `proposed`.
    candidate("florbin", "proposed", ",reviewed_at", ",'t'");
    hit("florbin", "d1", "inapp", "flor bin", "Florbin");
    hit("florbin", "d2", "edit", "flor bin", "Florbin");
    // `d1` has no retry term and `d2` already has one, so the test can tell filling a gap from
    // overwriting.
    exec(db(), "INSERT OR REPLACE INTO dict_learning_work(dictation_id,retry_term) VALUES('d1',NULL),('d2','Other');"
               "INSERT INTO dict_review_attempts(dictation_id,pair_key,attempts,reviewed_source) VALUES('d1','p',1,'inapp')");
    EXPECT_EQ(ok("dict_reject", {{"termKey", " FlorBin "}}), nullptr);
    EXPECT_EQ(text_of(db(), "SELECT state FROM dict_candidates"), "rejected");
    // The argument is stored as given, with its spaces, although the candidate was found by the
    // folded key.
    EXPECT_EQ(text_of(db(), "SELECT retry_term FROM dict_learning_work WHERE dictation_id='d1'"), " FlorBin ");
    // A retry that was already noted for another term is left alone.
    EXPECT_EQ(text_of(db(), "SELECT retry_term FROM dict_learning_work WHERE dictation_id='d2'"), "Other");
    // With the source cleared, the pair no longer counts as reviewed, so it can be selected for a
    // review again.
    EXPECT_EQ(text_of(db(), "SELECT reviewed_source FROM dict_review_attempts"), std::nullopt);
    EXPECT_EQ(ok("dict_list_rejected"), OrderedJson::array({"florbin"}));
    // A key without a candidate can be rejected as well, and is remembered so that it can be
    // listed and restored.
    ok("dict_reject", {{"termKey", "Unknown"}});
    EXPECT_EQ(ok("dict_list_rejected"), OrderedJson::array({"florbin", "unknown"}));

    EXPECT_EQ(ok("dict_restore_rejected", {{"termKey", "FLORBIN"}}), nullptr);
    EXPECT_EQ(text_of(db(), "SELECT state FROM dict_candidates"), "proposed");  // it had been reviewed
    // Restoring takes back only the retry that belongs to this term. ` FlorBin ` and `FLORBIN`
    // fold to the same key, so `d1` is cleared while `Other` on `d2` stays.
    EXPECT_EQ(text_of(db(), "SELECT retry_term FROM dict_learning_work WHERE dictation_id='d1'"), std::nullopt);
    EXPECT_EQ(text_of(db(), "SELECT retry_term FROM dict_learning_work WHERE dictation_id='d2'"), "Other");
    EXPECT_EQ(ok("dict_list_rejected"), OrderedJson::array({"unknown"}));
}

TEST_F(Dictionary, ResolvingLearnedTermsUndoesOnlyLearnedOnesInTheNotice) {
    // Each row fails a different condition or none: `Florbin` is learned and in the notice, `Orvi`
    // is in the notice but manual, `Zeta` is learned but not in the notice. Only the first may be
    // undone.
    exec(db(), "INSERT INTO dict_terms(term_key,term,origin,created_at) VALUES('florbin','Florbin','learned','t'),"
               "('orvi','Orvi','manual','t'),('zeta','Zeta','learned','t');"
               "INSERT INTO dict_state VALUES('learned_notice','[\"Florbin\",\"Orvi\",\"Other\"]')");
    candidate("florbin", "accepted");
    ok("dict_resolve_learned", {{"terms", {"Florbin", "Orvi", "Zeta"}}, {"undo", true}});
    EXPECT_THAT(terms(), ElementsAre("Orvi", "Zeta"));  // Zeta was not in the notice
    // Undoing also rejects the key, and the accepted candidate with it, so the same term is not
    // simply learned again.
    EXPECT_EQ(ok("dict_list_rejected"), OrderedJson::array({"florbin"}));
    EXPECT_EQ(text_of(db(), "SELECT state FROM dict_candidates"), "rejected");
    // Every name that was resolved leaves the notice, `Orvi` too, though its term was kept.
    // `Other` was not in the call and stays.
    EXPECT_EQ(text_of(db(), "SELECT value FROM dict_state WHERE key='learned_notice'"), "[\"Other\"]");
    // An empty list resolves nothing, so the notice must stay exactly as it was.
    ok("dict_resolve_learned", {{"terms", Json::array()}, {"undo", false}});
    EXPECT_EQ(text_of(db(), "SELECT value FROM dict_state WHERE key='learned_notice'"), "[\"Other\"]");
}

// State values that cannot be read are errors, not absence.
TEST_F(Dictionary, UnreadableStateValuesAreNeverOverwritten) {
    exec(db(), "INSERT INTO dict_state VALUES('learned_notice', X'5B22416222205D')");  // a blob, not text
    // Taking the value for an empty notice would write a new one over it; the call fails instead,
    // and the type check below shows that the blob is still there.
    EXPECT_FALSE(call("dict_resolve_learned", {{"terms", {"Ab"}}, {"undo", false}}).first);
    EXPECT_EQ(int_of(db(), "SELECT typeof(value)='blob' FROM dict_state WHERE key='learned_notice'"), 1);

    exec(db(), "INSERT INTO dict_state VALUES('active_review', X'7B7D')");
    auto guard = database::lock_dictation_db(db());
    ASSERT_TRUE(guard.ok());
    // An unreadable lock must not count as a free one, or a second review could start beside a
    // running one.
    auto claim = dictionary::claim_active_review(**guard, "2026-12-01T00:00:00.000Z", "corrections", Json::array());
    EXPECT_FALSE(claim.ok());
    // The failed claim must not use up a sequence number. A query that fails yields 1 here, so it
    // cannot pass for an empty result.
    EXPECT_FALSE((**guard).query_int64("SELECT COUNT(*) FROM dict_state WHERE key='review_sequence'").value_or(1));
}

TEST_F(Dictionary, ExpiryDeletesStaleCandidatesAndArchivesUnusedLearnedTerms) {
    candidate("old", "accepted");
    candidate("fresh", "watching");
    // Three terms for the archive rule: `a` is learned and was last used on 31 October, `b` is
    // manual and so exempt despite its age, and `c` is learned, unused and too young, judged by
    // its creation time.
    exec(db(), "UPDATE dict_candidates SET last_seen_at='2026-11-03T00:00:00+00:00' WHERE term_key='fresh';"
               "INSERT INTO dict_terms(term_key,term,origin,created_at,last_used_at) VALUES"
               "('a','A','learned','2026-01-01T00:00:00Z','2026-10-31T00:00:00+00:00'),"
               "('b','B','manual','2026-01-01T00:00:00Z',NULL),('c','C','learned','2026-11-20T00:00:00Z',NULL)");
    // A time that cannot be read is an error and must expire nothing; both candidates are still
    // there.
    EXPECT_THAT(error("dict_expire_proposals", {{"now", "tomorrow"}}), ::testing::Not(::testing::IsEmpty()));
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dict_candidates"), 2);
    // The offset matters: this is 00:00:01 UTC on 1 December. `old` was last seen at midnight UTC
    // on 1 November, so only the extra second puts it past the limit, while `fresh` is 28 days
    // old.
    const std::string now = "2026-12-01T02:00:01+02:00";  // 30 days and a second after 'old'
    // Counts both kinds together: one deleted candidate and one archived term. That `old` had been
    // accepted did not save it.
    EXPECT_EQ(ok("dict_expire_proposals", {{"now", now}}), 2);
    EXPECT_EQ(text_of(db(), "SELECT group_concat(term_key) FROM dict_candidates"), "fresh");
    // The given text is stored as it came, offset included, and not converted to UTC.
    EXPECT_EQ(text_of(db(), "SELECT archived_at FROM dict_terms WHERE term_key='a'"), now);
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dict_terms WHERE archived_at IS NOT NULL"), 1);
    EXPECT_EQ(events(), 1u);
    // A repeated run finds nothing to do, so it answers 0 and sends no event.
    EXPECT_EQ(ok("dict_expire_proposals", {{"now", now}}), 0);
    EXPECT_EQ(events(), 1u);
}

TEST_F(Dictionary, LearningQueueListings) {
    save(record("d1", "eins zwei"));
    save(record("d2", "drei"));
    // Empties the queue first, so that it holds exactly these two rows. `d1` has been processed up
    // to its revision and has only observations; `d2` is one revision behind and carries a
    // correction.
    exec(db(), "DELETE FROM dict_learning_work;"
               "INSERT INTO dict_learning_work(dictation_id,revision,processed_revision,observations_json,"
               "correction_json,pending_since) VALUES('d1',2,2,'[{\"id\":\"o1\",\"source\":\"inapp\",\"before\":\"a\","
               "\"after\":\"b\"},{\"id\":\"o2\",\"source\":\"inapp\",\"before\":\"c\",\"after\":\"d\"}]',NULL,"
               "'2026-12-01T00:00:00.000Z'),('d2',1,0,'[]','{\"original\":\"drei\",\"corrected\":\"Drei\","
               "\"source\":\"inapp\"}','2026-12-01T00:00:00.000Z')");
    auto observed = ok("dict_list_observed", Json::object(), "main");
    ASSERT_EQ(observed.size(), 2u);
    EXPECT_EQ(observed[0]["dictationId"], "d1");
    EXPECT_EQ(observed[0]["observations"][0]["id"], "o1");
    EXPECT_EQ(observed[0]["retryRequired"], false);
    auto pending = ok("dict_learning_pending", Json::object(), "main");
    // Work is pending when the processed revision is behind the current one: 0 against 1 for `d2`,
    // but 2 against 2 for `d1`.
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]["dictation"]["id"], "d2");
    EXPECT_EQ(pending[0]["correction"]["corrected"], "Drei");
    EXPECT_TRUE(pending[0]["action"].is_null());
    // An unset retry term is left out of the reply, while the unset action above is sent as null.
    EXPECT_FALSE(pending[0].contains("retryTerm"));
    // A dictation that is open for editing in a window is held back from both listings, whichever
    // window asks.
    exec(db(), "UPDATE dict_learning_work SET editing_window='chat-1'");
    EXPECT_EQ(ok("dict_list_observed", Json::object(), "main"), OrderedJson::array());
    EXPECT_EQ(ok("dict_learning_pending", Json::object(), "main"), OrderedJson::array());
}


TEST_F(Dictionary, OverviewDiagnosticsReadTheStoredRecordOrNothing) {
    const std::string stored =
        R"({"runId":"r1","at":"2026-12-01T00:00:00Z","status":"done","resultKind":"ok","offered":3,"oversized":0,)"
        R"("deferred":1,"exhausted":0,"contextOmitted":2,"dictations":["d1"],"dictationsOmitted":0,"entries":4,)"
        R"("proposed":1,"known":2,"deferredContext":0,"invalid":1,"sends":[{"kind":"first","result":"ok"}],)"
        R"("sendsOmitted":0,"repairRan":false,"repairBlocked":"","changedSources":0,)"
        R"("codes":[{"state":"proposed","code":"new_term","count":1}],"codesOmitted":0,"truncated":false})";
    // Stored with its keys in another order: the reply has the record's order.
    auto shuffled = json::parse(stored);
    ASSERT_TRUE(shuffled.ok());
    // `r2` is valid JSON without the required fields and `r3` is no JSON at all. Both answer null,
    // like a run that was never stored, so a damaged record cannot make the command fail.
    exec(db(), "INSERT INTO dict_overview_run_diagnostics VALUES('r1','t','done','" + json::compact(*shuffled) + "'),"
               "('r2','t','done','{\"runId\":\"r2\"}'),('r3','t','done','not json')");
    EXPECT_EQ(json::compact(ok("dict_overview_run_diagnostics", {{"runId", "r1"}}, "main")), stored);
    EXPECT_EQ(ok("dict_overview_run_diagnostics", {{"runId", "r2"}}, "main"), nullptr);  // a missing field
    EXPECT_EQ(ok("dict_overview_run_diagnostics", {{"runId", "r3"}}, "main"), nullptr);
    EXPECT_EQ(ok("dict_overview_run_diagnostics", {{"runId", "none"}}, "main"), nullptr);
    EXPECT_EQ(error("dict_overview_run_diagnostics", {{"runId", "r1"}}, "chat-2"), "Dictionary work belongs to the controller.");
    // A record may also be an array with its values in field order. The fifth is `offered`, a
    // count, so -1 is refused.
    auto negative = database::read_overview_diagnosis(R"(["r","a","s","k",-1])");
    EXPECT_FALSE(negative.ok());
    // A short array is refused with the number of values needed, 24, one for each key of the
    // record above.
    auto short_array = database::read_overview_diagnosis(R"(["r","a"])");
    ASSERT_FALSE(short_array.ok());
    EXPECT_THAT(short_array.error(), HasSubstr("struct DictOverviewDiagnosisDto with 24 elements"));
}

TEST(OverviewOutcome, WrittenAndReadBack) {
    database::DictOverviewOutcomeDto running;
    running.at = "2026-12-01T00:00:00.000Z";
    running.status = running.result_kind = "running";
    running.dictations = {"d1"};
    std::string text;
    database::serialize_overview_outcome(running, text);
    // Unset values are still written, as null, zero, empty text or an empty list. Only
    // `membership` and `parentRunId` are left out when unset; they appear at the end in the second
    // half of this test.
    EXPECT_EQ(text, R"({"runId":null,"at":"2026-12-01T00:00:00.000Z","status":"running","dictations":["d1"],"deferred":0,)"
                    R"("oversized":0,"exhausted":0,"contextOmitted":0,"resultKind":"running","statusLabel":"","proposed":0,)"
                    R"("known":0,"filtered":0,"deferredContext":0,"invalid":0,"error":null,"verdicts":[]})");
    EXPECT_EQ(database::parse_overview_outcome(text).value(), running);
    running.membership = {{"d1", "abc"}};
    running.parent_run_id = "p/1";
    running.verdicts = {{"e1", "proposed", {"new_term"}, "user"}};
    // The second record must start in an empty string, because two records in a row would not
    // parse as one.
    text.clear();
    database::serialize_overview_outcome(running, text);
    EXPECT_THAT(text, ::testing::EndsWith(R"("membership":[{"id":"d1","revision":"abc"}],"parentRunId":"p/1"})"));
    EXPECT_EQ(database::parse_overview_outcome(text).value(), running);

    // Leaves out `runId`, `resultKind`, `known` and the target origin of the verdict among others;
    // reading must fill these with defaults and not fail.
    const std::string minimal = R"({"at":"a","status":"s","dictations":[],"deferred":0,"oversized":0,"exhausted":0,)"
                                R"("contextOmitted":0,"proposed":0,"filtered":0,"verdicts":[{"entryId":"e","state":"x","codes":[]}]})";
    auto read = database::parse_overview_outcome(minimal);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->verdicts[0].target_origin, "");
    EXPECT_EQ(read->known, 0u);
    // The first text ends before `filtered`, the second has a negative count, and the third has a
    // membership entry without its revision. An optional field must therefore still be complete
    // when it is present.
    for (const std::string bad : {R"({"at":"a","status":"s","dictations":[],"deferred":0,"oversized":0,"exhausted":0,"contextOmitted":0,"proposed":0})",
                                  R"({"at":"a","status":"s","dictations":[],"deferred":-1,"oversized":0,"exhausted":0,"contextOmitted":0,"proposed":0,"filtered":0})",
                                  R"({"at":"a","status":"s","dictations":[],"deferred":0,"oversized":0,"exhausted":0,"contextOmitted":0,"proposed":0,"filtered":0,"membership":[{"id":"d"}]})"}) {
        EXPECT_FALSE(database::parse_overview_outcome(bad).ok()) << bad;
    }
    // Cuts the closing brace and adds `filtered` a second time. A repeated field is an error that
    // names it; neither value wins silently.
    EXPECT_THAT(database::parse_overview_outcome(minimal.substr(0, minimal.size() - 1) + R"(,"filtered":1})").error(),
                HasSubstr("filtered"));
}

TEST(OverviewInput, VersionAndDictationRevisions) {
    using database::DictOverviewVersionDto;
    std::vector<DictOverviewVersionDto> versions;
    database::push_overview_version(versions, "run1/original", "machine", 2, std::string("2026-12-01T00:00:00Z"), "Hallo Welt");
    // A version whose text is blank is not added, so only one is expected.
    database::push_overview_version(versions, "working", "stored_unknown", 2, std::nullopt, "   ");
    ASSERT_EQ(versions.size(), 1u);
    // The revision is the SHA-256 of a compact JSON array of id, source, number and text. The time
    // is not part of it, so a different time alone does not make a version look changed.
    EXPECT_EQ(versions[0].revision, digest::sha256_hex(R"(["run1/original","machine",2,"Hallo Welt"])"));
    EXPECT_TRUE(database::version_text_present(versions, "Hallo Welt"));
    EXPECT_FALSE(database::version_text_present(versions, "hallo welt"));
    // The revision of a dictation hashes its own number together with its versions, so it has a
    // defined value even without any.
    EXPECT_EQ(database::dictation_overview_revision(3, {}), digest::sha256_hex("[3,[]]"));
    const std::string base = database::dictation_overview_revision(3, versions);
    std::vector<DictOverviewVersionDto> other_n;
    database::push_overview_version(other_n, "run1/original", "machine", 4, std::string("2026-12-01T00:00:00Z"), "Hallo Welt");
    // Only the number of the version differs, 4 instead of 2, and that changes its revision and
    // through it the revision of the dictation.
    EXPECT_NE(other_n[0].revision, versions[0].revision);
    EXPECT_NE(database::dictation_overview_revision(3, other_n), base);
    EXPECT_NE(database::dictation_overview_revision(4, versions), base);

    database::DictOverviewInputDto input;
    input.language = "de";
    input.dictionary = {"Florbin"};
    input.context_omitted = 1;
    database::push_overview_version(versions, "working", "stored_unknown", 2, std::nullopt, "Hallo Welt!");
    input.dictations.push_back({"d1", base, "2026-12-01T00:00:00Z", versions, std::nullopt});
    std::string text;
    database::serialize_overview_input(input, text);
    EXPECT_TRUE(text.starts_with(R"({"language":"de","dictionary":["Florbin"],"openSuggestions":[],"userRejected":[],)"
                                 R"("contextOmitted":1,"dictations":[{"id":"d1","revision":")")) << text;
    // A version without a time is written with null, so each version has the same keys.
    EXPECT_THAT(text, HasSubstr(R"("at":null,"source":"stored_unknown","text":"Hallo Welt!"})"));
    // The absent last member of the dictation leaves no key behind, not even a null.
    EXPECT_EQ(text.find("reference"), std::string::npos);
}

// Queue rows whose observations wait for review: `count` observations, pending since `since`.
class ReviewPass : public Dictionary {
protected:
    // Both revisions are 1, so nothing waits to be learned and only the observations count towards
    // a review. The number in each text makes every observation a pair of its own; equal texts
    // would share one record of attempts.
    void queued(const std::string& id, int count, const std::string& since, const std::string& before = "teh text") {
        save(record(id, "text of " + id));
        Json observations = Json::array();
        for (int i = 0; i < count; ++i) {
            observations.push_back({{"id", id + "-" + std::to_string(i)}, {"source", "inapp"},
                                    {"before", before + " " + std::to_string(i)}, {"after", "the text " + std::to_string(i)}});
        }
        exec(db(), "INSERT OR REPLACE INTO dict_learning_work(dictation_id,revision,processed_revision,observations_json,"
                   "pending_since) VALUES('" + id + "',1,1,'" + json::compact(observations) + "','" + since + "')");
    }
    // Calls from `main`, the window that may begin a pass. It returns the success flag too, so a
    // test can tell a refusal from the null that means nothing is due.
    std::pair<bool, OrderedJson> begin(const std::string& at, bool manual = false) {
        return call("dict_begin_pass", {{"at", at}, {"manual", manual}}, "main");
    }
};

TEST_F(ReviewPass, BeginsWhenEnoughIsReadyOrHasWaitedOrTheUserAsks) {
    // 20 and 4 make 24 ready observations, one short of the 25 that start a pass at once, so only
    // the waiting time can start this one.
    queued("d1", 20, "2026-12-01T00:00:00.000Z");
    queued("d2", 4, "2026-12-01T06:00:00.000Z");
    // The age is that of the oldest waiting entry, 47 hours for `d1`; the later `d2` does not
    // reset it.
    EXPECT_EQ(ok("dict_begin_pass", {{"at", "2026-12-02T23:00:00.000Z"}, {"manual", false}}, "main"), nullptr);  // 47 h
    EXPECT_EQ(events(), 0u);
    // A begin that finds nothing due must leave no lock and no time of attempt.
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dict_state WHERE key IN ('active_review','last_attempt_at')"), 0);
    auto [began, pass] = begin("2026-12-03T00:00:00.000Z");  // 48 h
    ASSERT_TRUE(began) << pass;
    // The run id joins the given time and the sequence number, which sets apart two passes begun
    // at the same instant.
    EXPECT_EQ(pass["runId"], "2026-12-03T00:00:00.000Z/1");
    ASSERT_EQ(pass["work"].size(), 2u);
    EXPECT_EQ(pass["work"][0]["dictation"]["id"], "d1");
    EXPECT_EQ(pass["work"][0]["observations"].size(), 20u);
    EXPECT_FALSE(pass["work"][0].contains("retryTerm"));
    EXPECT_EQ(events(), 1u);
    auto active = json::parse(*text_of(db(), "SELECT value FROM dict_state WHERE key='active_review'"));
    ASSERT_TRUE(active.ok());
    EXPECT_EQ((*active)["kind"], "corrections");
    EXPECT_EQ((*active)["work"].size(), 2u);
    EXPECT_EQ(text_of(db(), "SELECT value FROM dict_state WHERE key='last_attempt_at'"), "2026-12-03T00:00:00.000Z");
    EXPECT_EQ(text_of(db(), "SELECT value FROM dict_state WHERE key='last_outcome'"),
              R"({"status":"running","at":"2026-12-03T00:00:00.000Z","phase":"model","evaluated":24})");
    // Both queue rows are marked as attempted at their current revision.
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dict_learning_work WHERE attempted_revision=revision"), 2);
    // The lock holds: a manual begin answers null and changes nothing.
    EXPECT_EQ(ok("dict_begin_pass", {{"at", "2026-12-04T00:00:00.000Z"}, {"manual", true}}, "main"), nullptr);
    EXPECT_EQ(text_of(db(), "SELECT value FROM dict_state WHERE key='review_sequence'"), "1");
    EXPECT_EQ(events(), 1u);
}

TEST_F(ReviewPass, TwentyFiveReadyStartAtOnceAndOneStartsOnlyByHand) {
    queued("d1", 25, "2026-12-03T00:00:00.000Z");
    // One second of waiting is enough here, because 25 are ready.
    EXPECT_TRUE(begin("2026-12-03T00:00:01.000Z").second.is_object());
    // Removes the lock of the first pass; while it holds, every further begin would answer null.
    exec(db(), "DELETE FROM dict_state; DELETE FROM dict_learning_work;");
    // This one has waited for over a month, far beyond 48 hours, and still does not start by
    // itself: waiting alone is not enough for a single observation.
    queued("solo", 1, "2026-11-01T00:00:00.000Z");
    EXPECT_EQ(begin("2026-12-03T00:00:00.000Z").second, nullptr);
    EXPECT_EQ(begin("2026-12-03T00:00:00.000Z", true).second["work"].size(), 1u);
}

TEST_F(ReviewPass, SelectionSkipsExhaustedAndReviewedPairsAndStopsAtTheLimits) {
    queued("a", 20, "2026-12-01T00:00:00.000Z");
    queued("b", 10, "2026-12-01T01:00:00.000Z");
    {
        auto guard = database::lock_dictation_db(db());
        ASSERT_TRUE(guard.ok());
        // Asks as for a manual begin, so the result depends on the selection alone and not on the
        // number ready or the waiting time.
        auto due = database::select_due_learning_work(**guard, true, "2026-12-01T02:00:00.000Z");
        ASSERT_TRUE(due.ok()) << due.error();
        // 20 and 10 would make 30. A dictation is taken whole or left for a later pass, not split
        // to fill the batch.
        ASSERT_EQ(due->size(), 1u);  // b would bring the batch over 25
        EXPECT_EQ((*due)[0].dictation.id, "a");
        auto summary = database::list_pending_learning_work(**guard);
        ASSERT_TRUE(summary.ok());
        // The summary counts all that is ready, without regard to the batch limit.
        EXPECT_EQ(summary->ready, 30u);
        EXPECT_EQ(summary->oldest_ready_since, "2026-12-01T00:00:00.000Z");
    }
    // Three attempts exhaust a pair; a pair reviewed under its own source counts nowhere.
    auto pair = [&](const std::string& id, int i) {
        // Must repeat the source and texts that `queued` writes for this number, or the key would
        // match no queued pair and the attempts below would have no effect.
        dictionary::DictObservationDto o{id + "-" + std::to_string(i), "inapp", "teh text " + std::to_string(i),
                                         "the text " + std::to_string(i), std::nullopt};
        return dictionary::observation_pair_key(o);
    };
    for (int i = 0; i < 20; ++i) {
        // The first ten pairs have used up three attempts without a review; the other ten have one
        // attempt and are reviewed under `inapp`, their own source.
        exec(db(), "INSERT INTO dict_review_attempts VALUES('a','" + pair("a", i) + "'," + (i < 10 ? "3,NULL" : "1,'inapp'") + ")");
    }
    auto guard = database::lock_dictation_db(db());
    ASSERT_TRUE(guard.ok());
    auto summary = database::list_pending_learning_work(**guard);
    ASSERT_TRUE(summary.ok());
    EXPECT_EQ(summary->exhausted, 10u);
    EXPECT_EQ(summary->total, 20u);  // 10 exhausted of a, 10 of b
    auto due = database::select_due_learning_work(**guard, true, "2026-12-01T02:00:00.000Z");
    ASSERT_TRUE(due.ok());
    ASSERT_EQ(due->size(), 1u);
    // `a` has no pair left to review, so `b` moves up and is selected.
    EXPECT_EQ((*due)[0].dictation.id, "b");
}

TEST_F(ReviewPass, RelatedEvidenceComesFromOtherDictationsWholeWordsOnly) {
    // Holds the heard text `flor bin` as whole words, and `bar` only as the beginning of
    // `Barcelona`.
    queued("d1", 1, "2026-12-01T00:00:00.000Z", "flor bin met teh Barcelona team");
    save(record("d2", "other"));
    candidate("florbin", "watching");
    candidate("bar", "watching");
    hit("florbin", "d2", "edit", "flor bin", "Florbin");
    // Not evidence, since the pass already contains this dictation, but its different spelling
    // still shows up below as a conflicting target.
    hit("florbin", "d1", "inapp", "flor bin", "Florbinn");  // the pass's own dictation
    hit("bar", "d2", "inapp", "Bar", "Baar");  // only inside "Barcelona"
    exec(db(), "UPDATE dict_candidate_hits SET source_run_id='run-7' WHERE dictation_id='d2' AND term_key='florbin'");
    // Begun by hand, because a single observation would not start a pass.
    auto [ok_begin, pass] = begin("2026-12-01T00:00:00.000Z", true);
    ASSERT_TRUE(ok_begin) << pass;
    ASSERT_EQ(pass["relatedEvidence"].size(), 1u) << pass["relatedEvidence"];
    const auto& e = pass["relatedEvidence"][0];
    // Compares the text and not the values, since the order of the keys is part of what is
    // checked.
    EXPECT_EQ(json::compact(e).substr(0, 60), R"({"term":"florbin","dictationId":"d2","source":"edit","before)");
    EXPECT_EQ(e["origin"], "confirmed");
    // The evidence points back to the dictation and the run it came from, which was set on the hit
    // above.
    EXPECT_EQ(e["sourceRef"], (OrderedJson{{"dictationId", "d2"}, {"runId", "run-7"}}));
    EXPECT_EQ(e["conflictTargets"], OrderedJson::array({"Florbinn"}));
    auto relations = json::parse(*text_of(db(), "SELECT value FROM dict_state WHERE key='active_relations'"));
    ASSERT_TRUE(relations.ok());
    // What was related is stored with the running pass, by dictation, so that it can be found
    // again after the reply has gone out.
    EXPECT_EQ((*relations)["keys"]["d1"].size(), 1u);
}

TEST_F(ReviewPass, RefusalsComeBeforeTheDatabase) {
    // With two ready and a manual request a pass would begin, so each refusal below comes from the
    // window or the arguments.
    queued("d1", 2, "2026-12-01T00:00:00.000Z");
    EXPECT_EQ(error("dict_begin_pass", {{"at", "2026-12-03T00:00:00Z"}, {"manual", true}}, "chat-1"),
              "Dictionary work belongs to the controller.");
    // A date without a time is not accepted as the time of a pass.
    EXPECT_FALSE(call("dict_begin_pass", {{"at", "2025-03-04"}, {"manual", true}}, "main").first);
    EXPECT_THAT(error("dict_begin_pass", {{"at", "2025-03-04T00:00:00Z"}}, "main"), HasSubstr("missing required key manual"));
    // No lock, sequence number or time of attempt was written by any of the three calls.
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM dict_state"), 0);
}

}  // namespace
}  // namespace orvi::test
