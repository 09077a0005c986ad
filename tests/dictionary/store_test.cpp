// Dictionary state values, the review claim, records and pair keys, term keys and listing,
// and the candidate store on a real history database.
#include <gmock/gmock.h>

#include "base/digest.hpp"
#include "database/detail/history.hpp"
#include "support/temp_dir.hpp"

namespace orvi::dictionary {
namespace {

// Runs the dictionary's storage functions against a real history database in a temporary
// directory, with the database lock held for the whole test. Recorded hits are the source from
// which candidates are recomputed: counts, score, variants and target follow from them, while
// accepted candidates keep what was decided. Key-value state rows carry the review claim and the
// sequence numbers. Tests also edit rows directly through SQL to reach states that the functions
// then have to handle.
class Db : public ::testing::Test {
protected:
    orvi::testing::TempDir dir;
    // The order of these members matters: each is built from the one before, and they are
    // destroyed in reverse, so the guard goes before the state it locks and the directory goes
    // last.
    std::shared_ptr<database::DatabaseState> state = *database::open_dictation_database(dir.path());
    database::DbGuard guard = std::move(database::lock_dictation_db(*state)).value();
    Connection& c = *guard;

    // A failed assertion returns only from this helper, so the test itself carries on with the
    // statement not applied.
    void exec(const std::string& sql) { ASSERT_TRUE(c.exec(sql).ok()) << c.last_error() << "\n" << sql; }
    // The fallback is a value no count can have, so a failed query cannot pass for an expected
    // zero.
    std::int64_t n(const std::string& sql) { return c.query_int64(sql).value_or(-999); }
    // Reads the first column of the first row. A failed query, no row and NULL all read as
    // "<null>", so that answer alone does not tell them apart.
    std::string t(const std::string& sql) {
        auto s = c.prepare(sql);
        if (!s || !s->step().value_or(false) || s->is_null(0)) return "<null>";
        return s->text(0).value_or("<not text>");
    }
    CandidateHitInput hit(std::string term, std::string dictation, std::string signal, double points,
                          std::vector<std::string> variants = {}, std::optional<std::string> suggested = std::nullopt) {
        CandidateHitInput h;
        h.term = term;
        // The padding is deliberate: tests that read the display term back see whether it was
        // trimmed.
        h.display_term = "  " + term + " ";
        h.variants = std::move(variants);
        h.dictation_id = std::move(dictation);
        h.signal = std::move(signal);
        h.observed = "obs";
        h.suggested = std::move(suggested);
        h.points = points;
        return h;
    }
};

TEST(Ids, Validation) {
    EXPECT_TRUE(validate_dictation_id("a-B.9_z").ok());
    EXPECT_TRUE(validate_dictation_id(std::string(200, 'a')).ok());
    // One case for each bound: too short, one over the 200 limit, a space, a letter outside ASCII
    // and a slash.
    for (std::string bad : {std::string(), std::string(201, 'a'), std::string("a b"), std::string("ä"), std::string("a/b")})
        EXPECT_EQ(validate_dictation_id(bad).error(), "Invalid dictation id.");
}

TEST_F(Db, StateValuesAndTheReviewClaim) {
    EXPECT_EQ(get_dict_state_value(c, "never"), std::nullopt);
    ASSERT_TRUE(set_dict_state_value(c, "k", "1").ok());
    ASSERT_TRUE(set_dict_state_value(c, "k", "2").ok());
    EXPECT_EQ(get_dict_state_value(c, "k"), "2");
    EXPECT_EQ(n("SELECT COUNT(*) FROM dict_state WHERE key='k'"), 1);

    EXPECT_EQ(*claim_active_review(c, "T", "corrections", Json::array()), "T/1");
    EXPECT_EQ(claim_active_review(c, "T", "corrections", Json::array()).error(), "Eine Wörterbuchprüfung läuft bereits.");
    // The stored row is the claim itself, so deleting it is what allows the next review to start.
    exec("DELETE FROM dict_state WHERE key='active_review'");
    ASSERT_TRUE(set_dict_state_value(c, "review_sequence", "41").ok());
    Json work = Json::array({Json{{"id", "d1"}}});
    // The id joins the given time and the incremented sequence, here 41 + 1. The sequence keeps
    // ids apart when two claims carry the same time.
    EXPECT_EQ(*claim_active_review(c, "2025-03-04T10:15:00.000Z", "overview", work), "2025-03-04T10:15:00.000Z/42");
    auto stored = *json::parse(*get_dict_state_value(c, "active_review"));
    EXPECT_EQ(stored, (Json{{"id", "2025-03-04T10:15:00.000Z/42"}, {"kind", "overview"}, {"work", work}}));
    exec("DELETE FROM dict_state WHERE key='active_review'");
    // A leading plus is read as part of the number, so the next id is 8.
    ASSERT_TRUE(set_dict_state_value(c, "review_sequence", "+7").ok());
    EXPECT_EQ(*claim_active_review(c, "T", "k", Json()), "T/8");
    exec("DELETE FROM dict_state WHERE key='active_review'");
    ASSERT_TRUE(set_dict_state_value(c, "review_sequence", "abc").ok());
    EXPECT_EQ(claim_active_review(c, "T", "k", Json()).error(), "invalid digit found in string");
    // The failed claim must leave no row behind, or every later review would be refused as already
    // running.
    EXPECT_EQ(get_dict_state_value(c, "active_review"), std::nullopt);
    ASSERT_TRUE(set_dict_state_value(c, "active_review", "").ok());
    EXPECT_FALSE(claim_active_review(c, "T", "k", Json()).ok());
}

TEST(Records, ReadersAndSizes) {
    EXPECT_TRUE(parse_observations_json("[]")->empty());
    // The unknown field "x" is ignored and a null instruction reads as absent, but the missing
    // "after" below is an error.
    auto one = *parse_observations_json(R"([{"id":"i","source":"s","before":"b","after":"a","instruction":null,"x":1}])");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].instruction, std::nullopt);
    EXPECT_THAT(parse_observations_json(R"([{"id":"i","source":"s","before":"b"}])").error(), ::testing::HasSubstr("after"));
    // A correction may also come as an array, read by position: original, corrected, source.
    auto correction = *parse_dict_correction(R"(["a","b","c"])");
    EXPECT_EQ(correction.original + correction.corrected + correction.source, "abc");
    // A repeated key is refused instead of letting one of the two values win.
    EXPECT_FALSE(parse_dict_correction(R"({"original":"a","original":"b","corrected":"c","source":"d"})").ok());
    EXPECT_FALSE(parse_dict_correction(R"(["a","b","c"] x)").ok());
    // Sizes count UTF-16 units of before and after only: 6 for "Straße" plus 7 for "Strasse". The
    // emoji below counts as 2, where code points would give 1 and UTF-8 bytes 4.
    EXPECT_EQ(observation_size(DictObservationDto{"i", "s", "Straße", "Strasse", std::nullopt}), 13u);
    EXPECT_EQ(observation_size(DictObservationDto{"i", "s", "😀", "", std::nullopt}), 2u);
}

TEST(Records, PairKeyIsTheDigestOfTheCompactPair) {
    EXPECT_EQ(observation_pair_key(DictObservationDto{"x", "y", "abc", "abd", std::nullopt}),
              digest::sha256_hex("[\"abc\",\"abd\"]"));
    EXPECT_EQ(observation_pair_key(DictObservationDto{"x", "y", "a\"\x01", "b", std::nullopt}),
              digest::sha256_hex("[\"a\\\"\\u0001\",\"b\"]"));
}

TEST_F(Db, ReviewAttemptLookup) {
    exec("INSERT INTO dictations(id,created_at,updated_at,last_activity_at,slot,recipe_id,recipe_name,language) "
         "VALUES('d1','t','t',1,'s','r','n','de')");
    DictObservationDto o{"i", "inapp", "a", "b", std::nullopt};
    // A pair without a row is not an error: it reads as zero attempts.
    auto none = *load_review_attempt(c, "d1", o);
    EXPECT_EQ(none.attempts, 0);
    EXPECT_FALSE(none.same_source);
    exec("INSERT INTO dict_review_attempts VALUES('d1','" + observation_pair_key(o) + "',2,NULL)");
    EXPECT_EQ((*load_review_attempt(c, "d1", o)).attempts, 2);
    // The attempts are counted but the reviewed source is still NULL, which must not pass for the
    // observation's source.
    EXPECT_FALSE((*load_review_attempt(c, "d1", o)).same_source);
    exec("UPDATE dict_review_attempts SET reviewed_source='inapp'");
    EXPECT_TRUE((*load_review_attempt(c, "d1", o)).same_source);
}

TEST_F(Db, TermKeysAndListing) {
    EXPECT_EQ(make_term_key("  Florbin Max "), "florbin max");
    // Only the ends are trimmed; a double space inside the term makes a different key.
    EXPECT_NE(make_term_key("Florbin  Max"), make_term_key("Florbin Max"));
    // Lowercasing follows full Unicode rules, so this one letter becomes an i and a combining dot.
    EXPECT_EQ(make_term_key("İ"), "i\u0307");
    EXPECT_EQ(make_term_key(" \u3000 "), std::nullopt);
    exec("INSERT INTO dict_terms(term_key,term,origin,created_at,archived_at) VALUES('zebra','Zebra','manual','t',NULL),"
         "('äpfel','Äpfel','manual','t',NULL),('apfel','apfel','manual','t',NULL),('birne','Birne','manual','t','gone')");
    std::vector<std::string> terms;
    auto listed = list_dict_terms(c, false);
    for (const auto& e : *listed) terms.push_back(e.term);
    // Case is ignored, so "apfel" comes before "Zebra", but there is no accent folding: "Äpfel"
    // sorts after z. The archived "Birne" appears only when archived terms are asked for.
    EXPECT_THAT(terms, ::testing::ElementsAre("apfel", "Zebra", "Äpfel"));
    EXPECT_EQ(list_dict_terms(c, true)->size(), 4u);
    exec("UPDATE dict_terms SET use_count='x' WHERE term_key='zebra'");
    // One unreadable row fails the whole listing instead of being left out silently.
    EXPECT_FALSE(list_dict_terms(c, false).ok());
}

TEST_F(Db, HitsCreateAndRecomputeCandidates) {
    ASSERT_TRUE(set_dict_state_value(c, "dictation_seq", "+12").ok());
    // Two signals from one dictation are two hits but one dictation, and the touched key is
    // reported once.
    auto touched = *record_candidate_hit(c, {hit("Florben", "d1", "inapp", 3.0), hit("Florben", "d1", "edit", 3.0)}, "N1");
    EXPECT_THAT(touched, ::testing::ElementsAre("florben"));
    EXPECT_EQ(t("SELECT display_term||'|'||first_seen_at||'|'||last_seen_at||'|'||state FROM dict_candidates"),
              "Florben|N1|N1|watching");
    // Packs three columns into one number: 2 hits, 1 dictation and a score of 3 + 3 give 216.
    EXPECT_EQ(n("SELECT CAST(hit_count*100+dictation_count*10+score AS INTEGER) FROM dict_candidates"), 100 * 2 + 10 * 1 + 6);
    EXPECT_EQ(n("SELECT last_seen_seq FROM dict_candidates"), 12);
    EXPECT_TRUE(record_candidate_hit(c, {hit("florben", "d1", "inapp", 3.0)}, "N2")->empty());  // duplicate triple
    // The ignored duplicate must not move the last-seen time to "N2" either.
    EXPECT_EQ(t("SELECT last_seen_at FROM dict_candidates"), "N1");
    // A blank term has no key, so it is skipped without an error and creates no candidate.
    EXPECT_TRUE(record_candidate_hit(c, {hit("   ", "d1", "inapp", 1.0)}, "N")->empty());
    EXPECT_EQ(n("SELECT COUNT(*) FROM dict_candidates"), 1);
}

TEST_F(Db, VariantsAreCountedOncePerHitAndBounded) {
    // The first hit names "Flor" twice but adds one. "flor " in the third folds to the same key,
    // so the count is 1 + 1 + 1 and the shown spelling stays "Flor".
    std::vector<CandidateHitInput> hits = {hit("k", "d1", "inapp", 1, {"Flor", "Flor"}), hit("k", "d2", "inapp", 1, {"Flor"}),
                                           hit("k", "d3", "inapp", 1, {"flor "})};
    ASSERT_TRUE(record_candidate_hit(c, hits, "N").ok());
    EXPECT_EQ(t("SELECT variants_json FROM dict_candidates"), R"([{"term":"Flor","count":3}])");
    std::vector<CandidateHitInput> many;
    // Seventeen variants, "va" to "vq", each seen once: the counts tie, so the text decides which
    // sixteen stay.
    for (int i = 0; i < 17; ++i) many.push_back(hit("m", "d" + std::to_string(i), "inapp", 1, {"v" + std::string(1, char('a' + i))}));
    ASSERT_TRUE(record_candidate_hit(c, many, "N").ok());
    auto variants = *json::parse(t("SELECT variants_json FROM dict_candidates WHERE term_key='m'"));
    ASSERT_EQ(variants.size(), 16u);
    EXPECT_EQ(variants.back()["term"], "vp");  // "vq" sorts last and is dropped
}

TEST_F(Db, TargetsFromSuggestionsOverviewAndAcceptance) {
    ASSERT_TRUE(record_candidate_hit(c, {hit("k", "d1", "inapp", 3, {}, "Florben"), hit("k", "d2", "edit", 3, {}, "FLORBEN")},
                                     "N").ok());
    EXPECT_EQ(t("SELECT target_term||'|'||target_source||'|'||display_term FROM dict_candidates"), "FLORBEN|user|FLORBEN");
    ASSERT_TRUE(record_candidate_hit(c, {hit("k", "d3", "inapp", 3, {}, "Other"), hit("k", "d4", "overview", 0, {}, "Ov")},
                                     "N").ok());
    // The overview's suggestion wins with 0 points over three suggestions from users.
    EXPECT_EQ(t("SELECT target_term||'|'||target_source FROM dict_candidates"), "Ov|overview");
    exec("DELETE FROM dict_candidate_hits WHERE signal='overview'");
    ASSERT_TRUE(recompute_dict_candidate(c, {"k"}, "N").ok());
    // Without the overview hit, "Florben" and "Other" contradict each other, and contradicting
    // suggestions give no target.
    EXPECT_EQ(t("SELECT target_term FROM dict_candidates"), "<null>");
    EXPECT_EQ(t("SELECT display_term FROM dict_candidates"), "Ov");  // unchanged without a target
    exec("UPDATE dict_candidates SET state='accepted',target_term='Mine',target_source='user'");
    ASSERT_TRUE(recompute_dict_candidate(c, {"k"}, "N").ok());
    // The same contradicting hits no longer matter: recomputing leaves the target of an accepted
    // candidate alone.
    EXPECT_EQ(t("SELECT target_term FROM dict_candidates"), "Mine");
}

TEST_F(Db, EmptyCandidatesAndCooldowns) {
    ASSERT_TRUE(record_candidate_hit(c, {hit("w", "d1", "inapp", 3), hit("a", "d1", "inapp", 3), hit("c", "d1", "inapp", 3)},
                                     "N").ok());
    exec("UPDATE dict_candidates SET state='accepted' WHERE term_key='a'");
    exec("UPDATE dict_candidates SET state='cooldown',cooldown_until='2000' WHERE term_key='c'");
    exec("DELETE FROM dict_candidate_hits WHERE term_key IN ('w','a')");
    // All three are recomputed at "3000". The watching one without hits is deleted, the accepted
    // one stays without hits, and the cooldown that ended at "2000" returns to watching.
    ASSERT_TRUE(recompute_dict_candidate(c, {"w", "a", "c"}, "3000").ok());
    EXPECT_EQ(n("SELECT COUNT(*) FROM dict_candidates WHERE term_key='w'"), 0);
    // Reads as hit count 0, score 0.0, then the variants kept from before the hits were deleted.
    // Its hit named no variants, so the observed text "obs" was counted instead.
    EXPECT_EQ(t("SELECT hit_count||score||variants_json FROM dict_candidates WHERE term_key='a'"), "00.0[{\"term\":\"obs\",\"count\":1}]");
    EXPECT_EQ(t("SELECT state FROM dict_candidates WHERE term_key='c'"), "watching");
}

TEST_F(Db, RejectedHitsKeepTheNewestFiveHundred) {
    std::vector<RejectedHitInput> rows;
    for (int i = 0; i < 600; ++i) rows.push_back({"T", "T", "d" + std::to_string(i), "inapp", "o", "r", std::nullopt, std::nullopt});
    ASSERT_TRUE(record_rejected_hit(c, rows, "N").ok());
    EXPECT_EQ(n("SELECT COUNT(*) FROM dict_rejected_hits"), 500);
    // The 600 rows share one time, so only the row number shows which are newest: 101 to 600
    // remain.
    EXPECT_EQ(n("SELECT MIN(doc_id) FROM dict_rejected_hits"), 101);
}

TEST_F(Db, DictationSequenceReading) {
    // Text that is not wholly a number, or is too large for 64 bits, reads as 0. The review
    // sequence is stricter: there an unreadable value fails the claim.
    for (auto [stored, expected] : std::vector<std::pair<const char*, std::int64_t>>{
             {"+5", 5}, {"-5", -5}, {"5x", 0}, {" 5", 0}, {"+", 0}, {"", 0}, {"99999999999999999999", 0}}) {
        ASSERT_TRUE(set_dict_state_value(c, "dictation_seq", stored).ok());
        EXPECT_EQ(read_dictation_seq(c), expected) << stored;
    }
}

TEST_F(Db, LearnedTermsNeedTwoConfirmingDictations) {
    exec("INSERT INTO dict_terms(term_key,term,origin,created_at) VALUES('florben','Florben','learned','t'),"
         "('mine','Mine','manual','t')");
    ASSERT_TRUE(record_candidate_hit(c, {hit("florben", "d1", "inapp", 3, {}, "Florben"),
                                         hit("mine", "d1", "inapp", 3, {}, "Mine")}, "N").ok());
    // Puts both candidates in a later state with times set, so that a reset becomes visible.
    exec("UPDATE dict_candidates SET state='proposed',proposed_at='p',reviewed_at='r'");
    // One dictation is too little support for a learned term, but this term was entered by hand
    // and must stay untouched.
    ASSERT_TRUE(revert_learned_term_if_unsupported(c, "mine").ok());
    EXPECT_EQ(t("SELECT state FROM dict_candidates WHERE term_key='mine'"), "proposed");
    // The padded, lowercase suggestion still confirms "Florben", because suggestions are compared
    // by term key. This is the second dictation, so the revert below changes nothing.
    ASSERT_TRUE(record_candidate_hit(c, {hit("florben", "d2", "edit", 3, {}, " florben ")}, "N").ok());
    ASSERT_TRUE(revert_learned_term_if_unsupported(c, "florben").ok());
    EXPECT_EQ(n("SELECT COUNT(*) FROM dict_terms WHERE term_key='florben'"), 1);
    // Clearing the second dictation leaves one confirmation. The term goes without a separate call
    // to revert, so clearing must recheck the terms it touched.
    ASSERT_TRUE(clear_dictation_learning_hits(c, "d2").ok());
    EXPECT_EQ(n("SELECT COUNT(*) FROM dict_terms WHERE term_key='florben'"), 0);
    // Both times must be NULL again, shown here as dashes, so that the candidate starts over as if
    // never proposed.
    EXPECT_EQ(t("SELECT state||coalesce(proposed_at,'-')||coalesce(reviewed_at,'-') FROM dict_candidates WHERE "
                "term_key='florben'"), "watching--");
    EXPECT_EQ(n("SELECT COUNT(*) FROM dict_terms WHERE term_key='mine'"), 1);
}

}  // namespace
}  // namespace orvi::dictionary
