// Whisper special tokens and variants of the older format, the token rules on logit rows and the
// segmentation of a window's tokens.
#include "fixture.hpp"

#include <cmath>
#include <limits>

namespace w = transcribe::whisper;
using namespace whisper_test;

namespace {

// Checks the steps between raw decoder logits and timed text on small hand-made inputs, with no
// model file loaded and no network run. A made-up vocabulary header goes through special-token
// setup, logit rows go through the timestamp rules and the greedy or random choice, and finished
// token lists go through segmentation. The rules write minus infinity into a row in place to ban a
// token, and the choice functions must then pass such entries over. The tests share no state: each
// builds its own rows, generators and tokenizer, so they can run in any order.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Builds just enough of an older-format file for the special-token code. The ordinary vocabulary
// stops right where end of text must land, at 50256 entries for English only and 50257 otherwise,
// so the special ids follow on without a gap. The language count comes from the total size: 51865
// - 51766 = 99 and 51866 - 51766 = 100. The first 256 entries are single bytes, and the rest are
// unique fillers such as "t300".
w::WhisperBinFile bin_file(int n_vocab) {
    w::WhisperBinFile f;
    f.n_vocab = n_vocab;
    f.multilingual = n_vocab >= 51865;
    f.n_languages = f.multilingual ? n_vocab - 51766 : 0;
    for (int i = 0; i < (f.multilingual ? 50257 : 50256); ++i)
        f.vocab.push_back(i < 256 ? std::string(1, static_cast<char>(i)) : "t" + std::to_string(i));
    return f;
}

}  // namespace

// The ids after the start token shift with the number of languages. With 99 languages they fill
// 50259 to 50357, so translate is 50358; a hundredth language moves translate and everything
// behind it up by one. The last timestamp is 1500 steps of 0.02 s above the first and is also the
// last id of the vocabulary, as in 50364 + 1500 = 51864.
TEST(WhisperTokens, SpecialTokenIdsOfEveryVocabularySize) {
    struct Case {
        int n_vocab;
        int eot, sot, prev, nospeech, notimestamps, translate, transcribe, ts0, ts30;
        size_t n_languages;
        const char * last_language;
        int last_language_id;
    };
    // An id of -1 means that the lookup must find no such token. The English-only row expects it
    // for both task tokens and uses it in the last column to mark that there are no language
    // tokens.
    const Case cases[] = {
        {51864, 50256, 50257, 50360, 50361, 50362, -1, -1, 50363, 51863, 1, "en", -1},
        {51865, 50257, 50258, 50361, 50362, 50363, 50358, 50359, 50364, 51864, 99, "su", 50357},
        {51866, 50257, 50258, 50362, 50363, 50364, 50359, 50360, 50365, 51865, 100, "yue", 50358},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.n_vocab);
        w::WhisperModel m;
        const w::WhisperBinFile f = bin_file(c.n_vocab);
        ASSERT_EQ(w::add_special_tokens(m, f), TRANSCRIBE_OK);
        w::hparams_from_bin(f, m.hparams);
        w::set_bin_languages(m, f);
        EXPECT_EQ(m.tok.token_to_id("<|endoftext|>"), c.eot);
        EXPECT_EQ(m.tok.eos_id, c.eot);
        EXPECT_EQ(m.tok.token_to_id("<|startoftranscript|>"), c.sot);
        EXPECT_EQ(m.tok.token_to_id("<|startofprev|>"), c.prev);
        EXPECT_EQ(m.tok.token_to_id("<|nospeech|>"), c.nospeech);
        EXPECT_EQ(m.tok.token_to_id("<|notimestamps|>"), c.notimestamps);
        EXPECT_EQ(m.tok.token_to_id("<|translate|>"), c.translate);
        EXPECT_EQ(m.tok.token_to_id("<|transcribe|>"), c.transcribe);
        EXPECT_EQ(m.tok.token_to_id("<|0.00|>"), c.ts0);
        EXPECT_EQ(m.tok.token_to_id("<|30.00|>"), c.ts30);
        // Timestamps begin directly after the no-timestamps token, so one id fixes the other.
        EXPECT_EQ(m.hparams.no_timestamps_token_id + 1, c.ts0);
        EXPECT_EQ(m.hparams.translate_token_id, c.translate);
        EXPECT_EQ(m.hparams.transcribe_token_id, c.transcribe);
        EXPECT_EQ(m.hparams.begin_suppress_tokens, (std::vector<int32_t>{220, c.eot}));
        EXPECT_EQ(m.hparams.suppress_tokens.size(), 88u);
        ASSERT_EQ(m.languages.size(), c.n_languages);
        EXPECT_EQ(m.languages.back(), c.last_language);
        EXPECT_EQ(m.lang_detect, c.n_vocab != 51864);
        EXPECT_EQ(m.translate, c.n_vocab != 51864);
        // The English-only model still lists "en" as its language but has no token for it, so the
        // id list must be empty; calling back() on it would be undefined.
        if (c.last_language_id < 0) {
            EXPECT_TRUE(m.language_token_ids.empty());
        } else {
            EXPECT_EQ(m.language_token_ids.back(), c.last_language_id);
            EXPECT_EQ(m.tok.token_to_id(std::string("<|") + c.last_language + "|>"), c.last_language_id);
        }
    }
}

TEST(WhisperTokens, VariantNamesOfOlderFiles) {
    struct Case {
        int enc, dec, mels;
        bool multi;
        const char * name;
    };
    // Depth alone does not settle the name. With 32 encoder layers, 4 decoder layers mean turbo at
    // either mel count, while 32 decoder layers need 128 mels to be called v3. Depths that match
    // no known size, such as 8 and 5, fall back to plain "whisper", and the ".en" ending is still
    // added for English-only models.
    const Case cases[] = {
        {6, 6, 80, false, "whisper-base.en"},  {4, 4, 80, true, "whisper-tiny"},
        {32, 4, 80, true, "whisper-large-v3-turbo"}, {32, 4, 128, true, "whisper-large-v3-turbo"},
        {32, 32, 128, true, "whisper-large-v3"}, {32, 32, 80, true, "whisper-large"},
        {8, 8, 80, true, "whisper"},          {5, 5, 80, false, "whisper.en"},
    };
    for (const Case & c : cases) EXPECT_EQ(w::bin_variant_name(c.enc, c.dec, c.mels, c.multi), c.name);
}

// What may come next depends on how the history ends. After text, a timestamp must be later than
// the last one; after text and one timestamp, that same timestamp may repeat to open the next
// segment, or the text may end; after two timestamps, or a lone opening one, only text or the end
// may follow.
TEST(WhisperRules, TimestampRulesBanWhatThePairingAllows) {
    const int32_t n_vocab = 51865, eot = 50257, no_ts = 50363, tb = 50364;
    struct Case {
        const char * what;
        std::vector<int32_t> history;
        int32_t max_initial;
        std::vector<int32_t> banned, allowed;
    };
    // The limit on the first timestamp is inclusive: 50 steps of 0.02 s allow up to 1.00 s, so tb
    // + 50 passes and tb + 51 is banned. A limit of -1 opens the whole range up to tb + 1500, the
    // last id.
    const Case cases[] = {
        {"window start", {}, 50, {0, 100, eot, no_ts, tb + 51}, {tb, tb + 50}},
        {"window start, no limit", {}, -1, {0, eot, no_ts}, {tb, tb + 1500}},
        {"text then timestamp", {tb, 100, tb + 50}, 50, {0, 100, eot - 1, tb + 49}, {eot, tb + 50, tb + 60}},
        {"closed pair", {tb, 100, tb + 50, tb + 50}, 50, {tb, tb + 50, tb + 1000}, {100, eot}},
        {"timestamp then text", {tb, 100}, 50, {tb, no_ts}, {tb + 1, 100, eot}},
        {"single opening timestamp", {tb}, 50, {tb, tb + 1, tb + 700}, {100, eot}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> row(n_vocab, 0.0f);
        // Around 1500 timestamps at logit 0 have a combined mass of ln(1500), about 7.3, which
        // beats 5. Without the larger end-of-text value set next, token 100 would be banned by
        // mass in the "timestamp then text" case, hiding the pairing rule under test.
        row[100] = 5.0f;
        row[static_cast<size_t>(eot)] = 10.0f;  // end of text outweighs the timestamp mass
        w::apply_timestamp_rules(row.data(), c.history, true, no_ts, tb, n_vocab, eot, c.max_initial);
        for (int32_t id : c.banned) EXPECT_EQ(row[static_cast<size_t>(id)], -kInf) << id;
        for (int32_t id : c.allowed) EXPECT_GT(row[static_cast<size_t>(id)], -kInf) << id;
    }
    std::vector<float> row(n_vocab, 0.0f), copy = row;
    w::apply_timestamp_rules(row.data(), {}, false, no_ts, tb, n_vocab, eot, 50);
    EXPECT_EQ(row, copy) << "timestamps off leaves the row alone";

    // Timestamp mass above the best text logit bans all text; equality keeps text allowed.
    std::vector<float> mass(n_vocab, -kInf);
    // One timestamp at 2.0 has a log mass of exactly 2.0, equal to the best text logit. A second
    // one at 2.0 raises the mass to 2 + ln 2, about 2.69, and tips the balance. The row can be
    // used again for the second call because the first leaves these finite entries in place.
    mass[10] = 2.0f;
    mass[static_cast<size_t>(tb) + 1] = 2.0f;
    w::apply_timestamp_rules(mass.data(), {tb, 10}, true, no_ts, tb, n_vocab, eot, -1);
    EXPECT_GT(mass[10], -kInf);
    mass[static_cast<size_t>(tb) + 5] = 2.0f;
    w::apply_timestamp_rules(mass.data(), {tb, 10}, true, no_ts, tb, n_vocab, eot, -1);
    EXPECT_EQ(mass[10], -kInf);
}

// Over a row of the vocabulary's length (its tail past the whole eights included) the greedy
// choice is the first of equal maxima, banned (-inf) and NaN values passed over, and its
// log-probability that of a double-precision sum; a row that starts with NaN gives 0, as the
// plain comparison does.
TEST(WhisperRules, GreedyChoiceOverAWholeVocabulary) {
    // 51865 is 6483 eights plus one, so the last index is the whole tail and n - 3 still lies in
    // the last full eight.
    const int32_t n = 51865;
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> u(-12.0f, 9.0f);
    std::vector<float> row(static_cast<size_t>(n));
    for (float & v : row) v = u(gen);
    for (int32_t i = 0; i < n; i += 37) row[static_cast<size_t>(i)] = -kInf;
    row[500] = std::nanf("");
    // Both planted maxima lie above the random range, which ends at 9, so the winner does not
    // depend on the drawn values. The 10.5 close to them must add to the sum without being chosen.
    row[30001] = 11.0f;
    row[40000] = 11.0f;
    row[n - 3] = 10.5f;
    float lp = 0.0f;
    EXPECT_EQ(w::pick_greedy(row.data(), n, &lp), 30001);
    // Subtracting the maximum of 11 before exponentiating makes the negative log of this sum the
    // winner's log-probability directly. The finite test leaves out the NaN and the banned
    // entries, just as the function must.
    double sum = 0.0;
    for (float v : row)
        if (std::isfinite(v)) sum += std::exp(static_cast<double>(v) - 11.0);
    EXPECT_NEAR(lp, -std::log(sum), 2e-6);  // a float step of the sum's log plus the maximum, near 17
    row[n - 1] = 12.0f;                     // the maximum in the tail
    EXPECT_EQ(w::pick_greedy(row.data(), n, &lp), n - 1);
    row[0] = std::nanf("");
    EXPECT_EQ(w::pick_greedy(row.data(), n, nullptr), 0);
}

TEST(WhisperRules, ChoiceLogProbabilitiesAndSampling) {
    std::vector<float> row = {1.0f, 3.0f, 3.0f, -kInf, 0.5f};
    float lp = 0.0f;
    EXPECT_EQ(w::pick_greedy(row.data(), 5, &lp), 1);
    // Terms are taken relative to the maximum of 3: the two equal maxima give 2, the others
    // exp(-2) and exp(-2.5), and the banned entry nothing. The sum is about 2.217, so the
    // log-probability is about -0.796.
    const double s = std::exp(-2.0) + 2.0 + std::exp(-2.5);
    EXPECT_NEAR(lp, -std::log(s), 1e-6);
    EXPECT_NEAR(w::token_logprob(row.data(), 5, 1, 1.0f), lp, 1e-6);
    // A lower temperature widens the gap to the maximum. Token 0 falls from about -2.8 at 1.0 to
    // about -10.7 at 0.2, where its distance of 2 counts as 10.
    EXPECT_LT(w::token_logprob(row.data(), 5, 0, 0.2f), w::token_logprob(row.data(), 5, 0, 1.0f));
    // An id past the end of the row answers minus infinity instead of reading beyond it.
    EXPECT_EQ(w::token_logprob(row.data(), 5, 7, 1.0f), -kInf);

    // Three generators with one seed: two show that passing a scratch buffer does not change the
    // draws, and the third is moved on by hand to count how many outputs sampling used, 50 draws
    // times 2.
    std::mt19937 a(42), b(42), c(42);
    std::vector<int32_t> first, second;
    for (int i = 0; i < 50; ++i) first.push_back(w::sample_token(row.data(), 5, 0.7f, a, nullptr));
    std::vector<double> scratch;
    for (int i = 0; i < 50; ++i) second.push_back(w::sample_token(row.data(), 5, 0.7f, b, &scratch));
    EXPECT_EQ(first, second);
    for (int32_t x : first) EXPECT_NE(x, 3) << "a banned token is never sampled";
    c.discard(100);
    EXPECT_EQ(a(), c()) << "two generator outputs per sampled token";
    std::mt19937 d(1);
    // The first output of seed 1, kept so that an untouched generator with the same seed can be
    // recognised after the greedy call.
    const uint32_t before = d();
    std::mt19937 e(1);
    EXPECT_EQ(w::sample_token(row.data(), 5, 0.0f, e, nullptr), 1) << "t = 0 is greedy";
    EXPECT_EQ(e(), before) << "greedy consumes no generator output";

    // The exponentials are 1, 1, 2 and 0, so id 2 holds 2 / 4 = 0.5, and the banned id must give
    // exactly zero.
    std::vector<float> ns = {0.0f, 0.0f, std::log(2.0f), -kInf};
    EXPECT_NEAR(w::no_speech_probability(ns.data(), 4, 2), 0.5f, 1e-6);
    EXPECT_EQ(w::no_speech_probability(ns.data(), 4, 3), 0.0f);
}

TEST(WhisperRules, CompressionRatioScheduleAndInitialTimestamp) {
    EXPECT_EQ(w::token_compression_ratio({}, 51865), 0.0f);
    // A single token has nothing to repeat, so the compressed form is larger than the input and
    // the ratio stays below 1.
    EXPECT_LT(w::token_compression_ratio({262}, 51865), 1.0f);
    std::vector<int32_t> repeated;
    for (int i = 0; i < 200; ++i) repeated.push_back(262 + i % 3);
    EXPECT_GT(w::token_compression_ratio(repeated, 51865), 5.0f);
    std::vector<int32_t> varied;
    // 7919 shares no factor with 50000, so these 100 ids are all different and compress poorly,
    // unlike the cycle of three ids above.
    for (int i = 0; i < 100; ++i) varied.push_back((i * 7919) % 50000);
    EXPECT_LT(w::token_compression_ratio(varied, 51865), 1.5f);

    // Steps run up to and including 1.0: from 0 by 0.2 that makes six. Starting at 0.3 gives 0.3,
    // 0.5, 0.7 and 0.9, as 1.1 would be too high. A zero increment must end after one entry rather
    // than loop.
    EXPECT_EQ(w::temperature_schedule(0.0f, 0.2f).size(), 6u);
    const std::vector<float> t = w::temperature_schedule(0.3f, 0.2f);
    ASSERT_EQ(t.size(), 4u);
    EXPECT_NEAR(t.back(), 0.9f, 1e-5);
    EXPECT_EQ(w::temperature_schedule(0.0f, 0.0f).size(), 1u);

    EXPECT_EQ(w::max_initial_index_for(1.0f), 50);
    // As floats, 0.02 and 0.06 lie slightly below their decimal values, so dividing by 0.02 and
    // cutting off the fraction gives 0 and 2, not 1 and 3. Negative and NaN limits become -1,
    // which the timestamp rules take as no limit.
    EXPECT_EQ(w::max_initial_index_for(0.02f), 0);
    EXPECT_EQ(w::max_initial_index_for(0.06f), 2);
    EXPECT_EQ(w::max_initial_index_for(-1.0f), -1);
    EXPECT_EQ(w::max_initial_index_for(std::numeric_limits<float>::quiet_NaN()), -1);
}

// The tokenizer holds only the 256 single bytes, so a character's code is its token id and the
// expected texts can be read straight off the token lists.
TEST(WhisperSegments, WindowTokensBecomeSegmentsGroupsAndSeek) {
    transcribe::GgufTokenizer tok;
    std::vector<std::string> vocab;
    for (int i = 0; i < 256; ++i) vocab.push_back(std::string(1, static_cast<char>(i)));
    ASSERT_EQ(tok.set_vocab(vocab, {}), TRANSCRIBE_OK);
    const int32_t tb = 50364, n_vocab = 51865, a = 'a', b = 'b', c = 'c', sp = ' ';
    // Rounds rather than truncates, since a quotient such as 3.4 / 0.02 may fall just short of the
    // whole number 170.
    auto ts = [&](double sec) { return tb + static_cast<int32_t>(std::lround(sec / 0.02)); };
    struct Seg {
        std::string text;
        int64_t t0, t1;
    };
    struct Case {
        const char * what;
        std::vector<int32_t> tokens;
        bool timestamps;
        int64_t offset;
        std::vector<Seg> segments;
        std::vector<size_t> group_sizes;
        int32_t seek;
    };
    // Seek counts 10 ms frames, so the full window of 3000 is 30 s. Only the unfinished tail moves
    // less: its last closed pair is at 1 s, hence 100 frames, and the b after it belongs to no
    // segment. Groups and segments can differ in number: a white-space slice loses its segment but
    // keeps its group, and with timestamps off there is a group but no segment. An end before its
    // start is raised to the start, so 2000 to 1000 becomes 2000 to 2000.
    const Case cases[] = {
        {"two closed segments", {ts(0), a, b, ts(1), ts(1), c, ts(2)}, true, 0, {{"ab", 0, 1000}, {"c", 1000, 2000}}, {4, 3},
         3000},
        {"unfinished tail", {ts(0), a, ts(1), ts(1), b}, true, 0, {{"a", 0, 1000}}, {4}, 100},
        {"no cut point", {ts(0), a, b, ts(3.4)}, true, 5000, {{"ab", 5000, 8400}}, {4}, 3000},
        {"no timestamp at all", {a, b}, true, 0, {{"ab", 0, 30000}}, {2}, 3000},
        {"timestamps off", {a, b}, false, 0, {}, {2}, 3000},
        {"empty", {}, true, 0, {}, {}, 3000},
        {"white-space slice", {ts(0), sp, ts(1), ts(1), a, ts(2)}, true, 0, {{"a", 1000, 2000}}, {3, 3}, 3000},
        {"closing before opening", {ts(2), a, ts(1), ts(1), b, ts(3)}, true, 0, {{"a", 2000, 2000}, {"b", 1000, 3000}},
         {3, 3}, 3000},
        {"special ids never reach text", {ts(0), 50257, a, ts(1)}, true, 0, {{"a", 0, 1000}}, {4}, 3000},
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.what);
        const w::WindowSegments s = w::build_segments(k.tokens, tok, k.offset, 3000, k.timestamps, tb, n_vocab);
        // Stops the test on a count mismatch, because the loop below indexes both lists by the
        // same position.
        ASSERT_EQ(s.segments.size(), k.segments.size());
        for (size_t i = 0; i < s.segments.size(); ++i) {
            EXPECT_EQ(s.segments[i].text, k.segments[i].text);
            EXPECT_EQ(s.segments[i].t0_ms, k.segments[i].t0);
            EXPECT_EQ(s.segments[i].t1_ms, k.segments[i].t1);
        }
        std::vector<size_t> sizes;
        for (const auto & g : s.token_groups) sizes.push_back(g.size());
        EXPECT_EQ(sizes, k.group_sizes);
        EXPECT_EQ(s.seek_advance, k.seek);
    }
}
