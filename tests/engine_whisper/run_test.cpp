// Whisper runs end to end through the C interface on the scripted decoder, whose greedy choices
// the token rules fix: with timestamps every window decodes <|0.00|> a <|28.00|> <|28.00|>
// followed by "a" until the 64-position text context is full, so the seek advance is 2800 frames
// and a 31-second input takes two windows. Without timestamps <|28.00|> outscores every text
// token, so the text is empty.
#include "blocks/step_attention.hpp"
#include "debug.hpp"
#include "blocks/int8_product.hpp"
#include "fixture.hpp"
#include "support/step_graphs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace w = transcribe::whisper;
namespace encdec = transcribe::encdec;
using namespace whisper_test;

namespace {

struct RunRequest {
    transcribe_run_params params;
    transcribe_whisper_run_ext ext;
    RunRequest() {
        transcribe_run_params_init(&params);
        transcribe_whisper_run_ext_init(&ext);
        ext.temperature_increment = 0.0f;  // one attempt per window
        params.ext = &ext;
    }
};

struct Loaded {
    ModelPtr model;
    SessionPtr session;
};

Loaded scripted() {
    Loaded l;
    l.model = load_model(scripted_files().gguf_path);
    if (l.model) l.session = open_session(l.model.get());
    return l;
}

std::string as(size_t n) { return std::string(n, 'a'); }

std::vector<transcribe_segment> segments(transcribe_session * s) {
    std::vector<transcribe_segment> out;
    for (int i = 0; i < transcribe_result_n_segments(s); ++i) {
        transcribe_segment v;
        transcribe_result_entry_init(&v);
        v.struct_size = sizeof v;
        EXPECT_EQ(transcribe_result_get_segment(s, i, &v), TRANSCRIBE_OK);
        out.push_back(v);
    }
    return out;
}

// Tensor dumps into a fresh directory for the life of the object.
class DumpDir {
public:
    DumpDir() {
        setenv("TRANSCRIBE_DUMP_DIR", dir_.path().c_str(), 1);
        transcribe::dump_reset_for_tests();
    }
    ~DumpDir() {
        unsetenv("TRANSCRIBE_DUMP_DIR");
        transcribe::dump_reset_for_tests();
    }
    DumpDir(const DumpDir &) = delete;
    DumpDir & operator=(const DumpDir &) = delete;
    std::filesystem::path file(const std::string & name) const { return dir_.file(name); }

private:
    orvi::testing::TempDir dir_;
};

std::string read_text(const std::filesystem::path & path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

TEST(WhisperRun, LongFormSeeksByTheLastClosedPairAndConditionsTheNextWindow) {
    Loaded l = scripted();
    ASSERT_TRUE(l.session);
    RunRequest r;
    r.params.timestamps = 2;
    r.params.language = "en";
    r.ext.condition_on_prev_tokens = true;
    const std::vector<float> audio = test_signal(496000);  // 31 s: long form, padded last window
    ASSERT_EQ(transcribe_run(l.session.get(), audio.data(), static_cast<int32_t>(audio.size()), &r.params), TRANSCRIBE_OK);
    EXPECT_EQ(wsession(l.session.get()).perf_chunks, 2);
    EXPECT_EQ(transcribe_result_kind(l.session.get()), 2);
    EXPECT_STREQ(transcribe_result_language(l.session.get()), "");
    // Window 1: prompt of 3, 62 tokens, 59 of them "a" (the unfinished tail counts as text).
    // Window 2 is conditioned: prompt of 7 (<|startofprev|> <|0.00|> a <|28.00|> and the three
    // start tokens), 58 tokens, 55 of them "a".
    EXPECT_EQ(std::string(transcribe_result_text(l.session.get())), as(59 + 55));
    const std::vector<transcribe_segment> segs = segments(l.session.get());
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_STREQ(segs[0].text, "a");
    EXPECT_EQ(segs[0].t0_ms, 0);
    EXPECT_EQ(segs[0].t1_ms, 28000);
    EXPECT_STREQ(segs[1].text, "a");
    EXPECT_EQ(segs[1].t0_ms, 28000);
    EXPECT_EQ(segs[1].t1_ms, 56000);
    transcribe_timings t;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);  // also prepares the timings record
    std::memset(&t, 0, sizeof t);
    t.struct_size = sizeof t;
    ASSERT_EQ(transcribe_result_timings(l.session.get(), &t), TRANSCRIBE_OK);
    EXPECT_GT(t.mel_ms, 0.0f);
    EXPECT_GT(t.encode_ms, 0.0f);
    EXPECT_GT(t.decode_ms, 0.0f);
}

TEST(WhisperRun, ShortFormWithoutTimestampsDetectsTheLanguageAndCapsTheWindow) {
    Loaded l = scripted();
    ASSERT_TRUE(l.session);
    RunRequest r;
    r.params.timestamps = 0;
    const std::vector<float> audio = test_signal(48000);
    ASSERT_EQ(transcribe_run(l.session.get(), audio.data(), static_cast<int32_t>(audio.size()), &r.params), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_result_language(l.session.get()), "de");
    EXPECT_EQ(transcribe_result_kind(l.session.get()), 0);
    const std::vector<transcribe_segment> segs = segments(l.session.get());
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_STREQ(segs[0].text, "");
    EXPECT_EQ(segs[0].t0_ms, 0);
    EXPECT_EQ(segs[0].t1_ms, 0);
    EXPECT_EQ(wsession(l.session.get()).kv_cache.t_enc, 1500);
    EXPECT_EQ(wsession(l.session.get()).kv_cache.cross_capacity, 1536);

    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_session_capabilities(l.session.get(), &caps), TRANSCRIBE_OK);
    EXPECT_EQ(caps.n_ctx, 0);
    EXPECT_EQ(caps.max_audio_ms, 0);
    EXPECT_EQ(caps.kv_cache_bytes, 0);
}

// The raw logits of the twentieth generated token are a host dump: one row of the vocabulary.
TEST(WhisperRun, DumpsTheRawLogitsOfTheTwentiethGeneratedToken) {
    Loaded l = scripted();
    ASSERT_TRUE(l.session);
    RunRequest r;
    r.params.timestamps = 2;
    r.params.language = "en";
    const std::vector<float> audio = test_signal(32000);
    DumpDir dumps;
    testing::internal::CaptureStderr();
    const transcribe_status st = transcribe_run(l.session.get(), audio.data(), static_cast<int32_t>(audio.size()), &r.params);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(st, TRANSCRIBE_OK);
    EXPECT_EQ(log.find("dec.logits_raw.gen20"), std::string::npos) << log;
    const int n_vocab = scripted_files().geometry.n_vocab;
    const std::string data = read_text(dumps.file("dec.logits_raw.gen20.f32"));
    ASSERT_EQ(data.size(), static_cast<size_t>(n_vocab) * sizeof(float));
    std::vector<float> row(static_cast<size_t>(n_vocab));
    std::memcpy(row.data(), data.data(), data.size());
    EXPECT_NE(*std::min_element(row.begin(), row.end()), *std::max_element(row.begin(), row.end()));
    const std::string meta = read_text(dumps.file("dec.logits_raw.gen20.json"));
    EXPECT_NE(meta.find("  \"name\": \"dec.logits_raw.gen20\",\n"), std::string::npos) << meta;
    EXPECT_NE(meta.find("  \"stage\": \"decoder.logits_raw.gen20\",\n"), std::string::npos) << meta;
    EXPECT_NE(meta.find("  \"shape\": [" + std::to_string(n_vocab) + "],\n"), std::string::npos) << meta;
    // The prompt pass dumps its raw logits as a graph tensor next to it.
    EXPECT_TRUE(std::filesystem::exists(dumps.file("dec.logits_raw.f32")));
}

TEST(WhisperRun, RefusedPromptsAndOptionsAnswerAStatusBeforeDecoding) {
    Loaded l = scripted();
    ASSERT_TRUE(l.session);
    const Ids ids = ids_for(scripted_files().geometry);
    const std::vector<float> audio = test_signal(16000);
    const int32_t beyond[] = {262, 60000};
    const int32_t negative[] = {-3};
    const int32_t starts_with_prev[] = {ids.prev, 262};
    struct Case {
        const char * what;
        void (*edit)(RunRequest &, const int32_t *, size_t);
        const int32_t * tokens;
        size_t n;
        transcribe_status want;
    };
    const Case cases[] = {
        {"prompt id past the vocabulary", nullptr, beyond, 2, TRANSCRIBE_ERR_INVALID_ARGUMENT},
        {"negative prompt id", nullptr, negative, 1, TRANSCRIBE_ERR_INVALID_ARGUMENT},
        {"prompt starting with <|startofprev|>", nullptr, starts_with_prev, 2, TRANSCRIBE_ERR_INVALID_ARGUMENT},
        {"all segments without conditioning",
         [](RunRequest & r, const int32_t *, size_t) { r.ext.prompt_condition = TRANSCRIBE_PROMPT_ALL_SEGMENTS; }, nullptr, 0,
         TRANSCRIBE_ERR_INVALID_ARGUMENT},
        {"special markup in the initial prompt", [](RunRequest & r, const int32_t *, size_t) { r.ext.initial_prompt = "hi <|en|>"; },
         nullptr, 0, TRANSCRIBE_ERR_INVALID_ARGUMENT},
        {"extension block too small", [](RunRequest & r, const int32_t *, size_t) { r.ext.struct_size = 72; }, nullptr, 0,
         TRANSCRIBE_ERR_STRUCT_SIZE},
        {"extension of another family",
         [](RunRequest & r, const int32_t *, size_t) { r.ext.tag = TRANSCRIBE_TAG_PKST; }, nullptr, 0,
         TRANSCRIBE_ERR_INVALID_ARGUMENT},
    };
    orvi::testing::SilentEngineLog silent;
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        RunRequest r;
        if (c.tokens != nullptr) {
            r.ext.prompt_tokens = c.tokens;
            r.ext.n_prompt_tokens = c.n;
        }
        if (c.edit != nullptr) c.edit(r, c.tokens, c.n);
        EXPECT_EQ(transcribe_run(l.session.get(), audio.data(), static_cast<int32_t>(audio.size()), &r.params), c.want);
        EXPECT_FALSE(wsession(l.session.get()).has_result);
    }
}

TEST(WhisperRun, AbortInTheSecondWindowKeepsTheFirstWindowsResult) {
    Loaded l = scripted();
    ASSERT_TRUE(l.session);
    RunRequest r;
    r.params.timestamps = 2;
    r.params.language = "en";
    transcribe_session_set_abort_callback(
        l.session.get(), [](void * user) { return static_cast<w::WhisperSession *>(user)->perf_chunks >= 2; },
        &wsession(l.session.get()));
    const std::vector<float> audio = test_signal(496000);
    EXPECT_EQ(transcribe_run(l.session.get(), audio.data(), static_cast<int32_t>(audio.size()), &r.params),
              TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(std::string(transcribe_result_text(l.session.get())), as(59));
    const std::vector<transcribe_segment> segs = segments(l.session.get());
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].t1_ms, 28000);
}

TEST(WhisperRun, BatchEntriesFollowTheUtterancesInOrder) {
    Loaded l = scripted();
    ASSERT_TRUE(l.session);
    RunRequest r;
    r.params.language = "en";
    r.params.timestamps = 2;
    const std::vector<float> audio = test_signal(32000);
    const float * samples[] = {audio.data(), nullptr, audio.data()};
    const int32_t counts[] = {32000, 32000, 32000};
    transcribe_session * s = l.session.get();
    ASSERT_EQ(w::descriptor().run_batch(s, samples, counts, 3, r.params), TRANSCRIBE_OK);
    ASSERT_EQ(s->batch_results.size(), 3u);
    EXPECT_EQ(s->batch_results[0].status, 0);
    EXPECT_EQ(s->batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_FALSE(s->batch_results[1].has_result);
    EXPECT_EQ(s->batch_results[2].status, 0);
    EXPECT_EQ(s->batch_results[0].kind, 2);
    EXPECT_EQ(s->batch_results[0].text, as(59));
    ASSERT_EQ(s->batch_results[0].segments.size(), 1u);
    EXPECT_EQ(s->batch_results[0].segments[0].t1_ms, 28000);
    EXPECT_EQ(s->batch_results[2].text, s->batch_results[0].text);
    EXPECT_GT(s->batch_results[2].mel_us, 0);
    // Equal windows reuse one KV buffer across runs.
    const ggml_backend_buffer_t kv_buffer = wsession(s).kv_cache.buffer;
    ASSERT_EQ(transcribe_run(s, audio.data(), 32000, &r.params), TRANSCRIBE_OK);
    EXPECT_EQ(wsession(s).kv_cache.buffer, kv_buffer);
}

// A batch whose request leaves the seed 0 samples from a fixed base seed, in the serial path
// and in lock step alike: three runs of one batch at temperature 1 give the same texts.
TEST(WhisperRun, BatchWithSeedZeroGivesTheSameTextsOnEveryRun) {
    ModelPtr model = load_model(short_context_files().gguf_path);
    ASSERT_TRUE(model);
    SessionPtr session = open_session(model.get());
    ASSERT_TRUE(session);
    transcribe_session * s = session.get();
    RunRequest r;
    r.params.language = "en";
    r.ext.temperature = 1.0f;
    ASSERT_EQ(r.ext.seed, 0u);
    const std::vector<float> a = test_signal(32000), b = test_signal(24000);
    const float * samples[] = {a.data(), b.data()};
    const int32_t counts[] = {32000, 24000};
    for (const bool lock_step : {false, true}) {
        SCOPED_TRACE(lock_step ? "lock step" : "serial");
        std::vector<std::string> first;
        for (int run = 0; run < 3; ++run) {
            w::set_force_batched_for_tests(lock_step);
            const transcribe_status st = w::descriptor().run_batch(s, samples, counts, 2, r.params);
            w::set_force_batched_for_tests(false);
            ASSERT_EQ(st, TRANSCRIBE_OK);
            ASSERT_EQ(s->batch_results.size(), 2u);
            std::vector<std::string> texts;
            for (const transcribe::BatchResult & e : s->batch_results) {
                EXPECT_EQ(e.status, 0);
                texts.push_back(e.text);
            }
            s->batch_results.clear();
            if (run == 0) {
                first = texts;
                EXPECT_FALSE(first[0].empty());
            }
            EXPECT_EQ(texts, first) << "run " << run;
        }
    }
}

TEST(WhisperRun, LockStepBatchGivesEachUtteranceItsSingleRunResult) {
    Loaded l = scripted();
    ASSERT_TRUE(l.session);
    RunRequest r;
    r.params.language = "en";
    r.params.timestamps = 2;
    transcribe_session * s = l.session.get();
    const std::vector<float> five = test_signal(80000), three = test_signal(48000), long_form = test_signal(496000);

    ASSERT_EQ(transcribe_run(s, five.data(), 80000, &r.params), TRANSCRIBE_OK);
    const std::string single_text = transcribe_result_text(s);
    const std::vector<transcribe_segment> single = segments(s);
    ASSERT_EQ(single.size(), 1u);
    const std::string single_segment = single[0].text;  // the view's text lives with the result

    // The CPU backend takes the serial path; the hook forces the lock-step decode.
    w::set_force_batched_for_tests(true);
    const float * samples[] = {five.data(), nullptr, three.data(), long_form.data()};
    const int32_t counts[] = {80000, 80000, 48000, 496000};
    const transcribe_status st = w::descriptor().run_batch(s, samples, counts, 4, r.params);
    w::set_force_batched_for_tests(false);
    ASSERT_EQ(st, TRANSCRIBE_OK);
    ASSERT_EQ(s->batch_results.size(), 4u);
    EXPECT_EQ(wsession(s).kv_cache.n_batch, 1) << "the long utterance ran last, on the single layout";
    for (int i : {0, 2}) {
        SCOPED_TRACE(i);
        const transcribe::BatchResult & e = s->batch_results[static_cast<size_t>(i)];
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(e.kind, 2);
        EXPECT_EQ(e.text, single_text);
        ASSERT_EQ(e.segments.size(), 1u);
        EXPECT_EQ(e.segments[0].text, single_segment);
        EXPECT_EQ(e.segments[0].t0_ms, single[0].t0_ms);
        EXPECT_EQ(e.segments[0].t1_ms, single[0].t1_ms);
        EXPECT_GT(e.encode_us, 0);
    }
    EXPECT_EQ(s->batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s->batch_results[3].status, 0);
    // Longer than a window: decoded by the single run, two unconditioned windows.
    EXPECT_EQ(s->batch_results[3].text, as(59 + 59));
    EXPECT_EQ(s->batch_results[3].segments.size(), 2u);
}

// Random weights make every token depend on the cross attention, so a cross mask that a later
// step of one reused step graph reads after the allocator has given its memory to other nodes
// shows as a text that drifts from a single run through graphs built for each step. Both reused
// graphs are checked: the single run's step graph of a window and the lock-step batch's.
TEST(WhisperRun, ReusedStepGraphsMatchTheGraphPerStepWithEitherCacheType) {
    ModelPtr model = load_model(short_context_files().gguf_path);
    ASSERT_TRUE(model);
    RunRequest r;
    r.params.language = "en";
    r.params.timestamps = 0;
    const std::vector<std::vector<float>> audio = {test_signal(16000), {}, test_signal(96000), test_signal(272000)};
    const std::vector<size_t> decoded = {0, 2, 3};
    for (int kv_type : {1, 2}) {
        SCOPED_TRACE(kv_type == 1 ? "F32 cache" : "F16 cache");
        SessionPtr session = open_session(model.get(), kv_type);
        ASSERT_TRUE(session);
        transcribe_session * s = session.get();
        auto single_texts = [&]() {
            std::vector<std::string> texts(audio.size());
            for (size_t i : decoded) {
                EXPECT_EQ(transcribe_run(s, audio[i].data(), static_cast<int32_t>(audio[i].size()), &r.params),
                          TRANSCRIBE_OK);
                texts[i] = transcribe_result_text(s);
            }
            return texts;
        };
        const std::vector<std::string> single = single_texts();
        EXPECT_EQ(wsession(s).kv_cache.kv_cross_vt != nullptr, !transcribe::step_attention_supported())
            << "the CPU's single run keeps transposed cross values only without the step attention op";
        // The fixture's point: long texts (the whole context) that differ between utterances.
        ASSERT_GT(single[0].size(), 20u);
        ASSERT_NE(single[0], single[2]);
        ASSERT_NE(single[2], single[3]);

        EXPECT_EQ(wsession(s).perf[w::PERF_STEP_BUILD].total_us == 0, transcribe::step_attention_supported())
            << "with the step attention op the CPU decodes through one step graph a window";
        auto texts_through = [&](encdec::StepGraphs graphs) {
            const orvi::testing::StepGraphsScope scope(graphs);
            return single_texts();
        };
        const std::vector<std::string> prebuilt = texts_through(encdec::StepGraphs::kOnePerWindow);
        const std::vector<std::string> per_token = texts_through(encdec::StepGraphs::kOnePerToken);
        for (size_t i : decoded) {
            EXPECT_EQ(prebuilt[i], single[i]) << "one step graph a window, utterance " << i;
            EXPECT_EQ(per_token[i], single[i]) << "a step graph a token, utterance " << i;
        }

        // The lock-step batch runs the attention kernel over the cross keys; without the step
        // attention op the CPU's single run keeps transposed cross values for two products
        // instead, whose half-precision sums round differently. The batch is held to single runs
        // through the same kernel.
        session.reset();
        w::set_fused_cross_attention_for_tests(true);
        session = open_session(model.get(), kv_type);
        ASSERT_TRUE(session);
        s = session.get();
        const std::vector<std::string> fused = single_texts();
        ASSERT_EQ(wsession(s).kv_cache.kv_cross_vt, nullptr);
        std::vector<const float *> arrays;
        std::vector<int32_t> counts;
        for (const auto & a : audio) {
            arrays.push_back(a.empty() ? nullptr : a.data());
            counts.push_back(a.empty() ? 16000 : static_cast<int32_t>(a.size()));
        }
        w::set_force_batched_for_tests(true);
        const transcribe_status st = w::descriptor().run_batch(s, arrays.data(), counts.data(), 4, r.params);
        w::set_force_batched_for_tests(false);
        w::set_fused_cross_attention_for_tests(false);
        ASSERT_EQ(st, TRANSCRIBE_OK);
        EXPECT_EQ(wsession(s).kv_cache.n_batch, 4) << "the lock-step decode ran";
        ASSERT_EQ(s->batch_results.size(), audio.size());
        for (size_t i : decoded) {
            EXPECT_EQ(s->batch_results[i].status, 0);
            EXPECT_EQ(s->batch_results[i].text, fused[i]) << "lock-step batch, utterance " << i;
        }
        EXPECT_EQ(s->batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    }
}

// With Q8_0 matrices a one-token step reads its self q, k and v from one product, the biases
// joined at load; with F16 ones too, where the halves layout runs, the matrices copied one after
// another at load. Random weights make the text follow any change of a number, so the texts of
// both step graphs equal those of the three separate products.
TEST(WhisperRun, JoinedSelfProjectionsGiveTheSeparateProductsText) {
    std::vector<ggml_type> types = {GGML_TYPE_Q8_0};
    if (transcribe::int8::avx2_available()) types.push_back(GGML_TYPE_F16);
    for (const ggml_type type : types) {
        SCOPED_TRACE(ggml_type_name(type));
        orvi::testing::TempDir dir;
        Geometry g;
        g.n_text_ctx = 64;
        g.matrix_type = type;
        gguf_writer::GgufBuilder b;
        fill_gguf(b, g);
        const std::string path = dir.file("model.gguf").string();
        ASSERT_TRUE(b.write(path));
        ModelPtr model = load_model(path);
        ASSERT_TRUE(model);
        auto & blocks = wmodel(model.get()).weights.dec_blocks;
        std::vector<ggml_tensor *> joined;
        for (const auto & block : blocks) joined.push_back(block.self_qkv_b);
        ASSERT_FALSE(joined.empty());
        for (const ggml_tensor * t : joined) ASSERT_NE(t, nullptr);
        RunRequest r;
        r.params.language = "en";
        r.params.timestamps = 0;
        const std::vector<float> audio = test_signal(32000);
        auto text = [&](bool step_graph) {
            SessionPtr session = open_session(model.get());
            EXPECT_TRUE(session);
            const orvi::testing::StepGraphsScope scope(step_graph ? encdec::StepGraphs::kOnePerWindow
                                                                  : encdec::StepGraphs::kOnePerToken);
            EXPECT_EQ(transcribe_run(session.get(), audio.data(), static_cast<int32_t>(audio.size()), &r.params),
                      TRANSCRIBE_OK);
            return std::string(transcribe_result_text(session.get()));
        };
        const std::string cached = text(false), stepped = text(true);
        ASSERT_GT(cached.size(), 20u);
        for (auto & block : blocks) block.self_qkv_b = nullptr;  // three products again
        EXPECT_EQ(text(false), cached);
        EXPECT_EQ(text(true), stepped);
        for (size_t i = 0; i < blocks.size(); ++i) blocks[i].self_qkv_b = joined[i];
    }
}
