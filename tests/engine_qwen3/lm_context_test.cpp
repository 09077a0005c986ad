// The context limit of the language-model decoder families: a session n_ctx lowers the model's
// position limit but never raises it, in the single run and in the batch, and the run refuses
// what the session capabilities say does not fit.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "canary_qwen/canary_qwen.hpp"
#include "engine_canary_qwen/tiny_canary_qwen.hpp"
#include "engine_funasr_nano/tiny_funasr_nano.hpp"
#include "engine_granite/tiny_granite.hpp"
#include "engine_qwen3/tiny_qwen3.hpp"
#include "funasr_nano/funasr_nano.hpp"
#include "granite/granite.hpp"
#include "qwen3_asr/qwen3_asr.hpp"
#include "support/engine_log.hpp"
#include "support/engine_model.hpp"
#include "support/speech_like_audio.hpp"
#include "support/temp_dir.hpp"
#include "transcribe.h"

namespace lm_context_test {

using RunBatch = transcribe_status (*)(transcribe_session *, const float * const *, const int32_t *, int32_t,
                                       const transcribe_run_params &);

// One decoder family with a tiny model and two clips around its limit. The refusal texts quote
// token counts, so they depend on the clip lengths and on the spec that build uses.
struct FamilyCase {
    const char * family;
    std::function<void(gguf_writer::GgufBuilder &)> build;
    int32_t limit;               // the tiny model's max_position_embeddings
    int32_t fits, too_long;      // sample counts of a clip within the limit and one beyond it
    const char * refusal;        // the single run's input-too-long text for the long clip
    const char * batch_refusal;  // the batch's, the long clip being its second utterance
    RunBatch run_batch;
};

// Names each test after its family; GoogleTest needs these names unique and made of letters,
// digits and underscores.
std::string case_name(const ::testing::TestParamInfo<FamilyCase> & info) { return info.param.family; }

class LmContextLimit : public ::testing::TestWithParam<FamilyCase> {};

// Drives one loaded session through the reported limit, a refused run, an accepted run and a
// batch. The long clip would not fit in limit + 1 positions either, so the status alone cannot
// show which limit was applied: the context size quoted in the message does, 320 and not 321 for
// qwen3_asr.
TEST_P(LmContextLimit, SessionContextAboveTheModelsDoesNotRaiseIt) {
    const FamilyCase & c = GetParam();
    orvi::testing::TempDir dir;
    gguf_writer::GgufBuilder b;
    c.build(b);
    const std::filesystem::path path = dir.path() / "tiny.gguf";
    std::string error;
    ASSERT_TRUE(b.write(path.string(), &error)) << error;
    const std::vector<float> fits = orvi::testing::speech_like_audio(c.fits, 5);
    const std::vector<float> too_long = orvi::testing::speech_like_audio(c.too_long, 7);
    // A session that asks for one position more than the model has.
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    sp.n_ctx = c.limit + 1;
    orvi::testing::LoadedModel l;
    ASSERT_EQ(orvi::testing::load_with_session(path, l, &sp), TRANSCRIBE_OK);
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_session_capabilities(l.session, &caps), TRANSCRIBE_OK);
    // The capabilities must report the smaller of the two limits, the model's.
    EXPECT_EQ(caps.n_ctx, c.limit);

    orvi::testing::EngineLogCapture log{transcribe::LOG_ERROR};
    // The refusal comes before the fitting clip on purpose: the second run shows that the session
    // still works after it.
    EXPECT_EQ(orvi::testing::run_audio(l, too_long), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains(c.refusal)) << log.all();
    EXPECT_TRUE(orvi::testing::ok_or_cut(orvi::testing::run_audio(l, fits)));

    // Without this the messages of the single run would still be in the log when the batch text is
    // looked for.
    log.clear();
    // A clip that does not fit is no failure of the batch call: the call answers OK and the
    // refusal stands in that utterance's own entry, next to the result of the first one.
    ASSERT_EQ(orvi::testing::run_batch_audio(c.run_batch, l, {fits, too_long}, transcribe::default_run_params()),
              TRANSCRIBE_OK);
    const auto & entries = l.session->batch_results;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(orvi::testing::ok_or_cut(entries[0].status)) << entries[0].status;
    EXPECT_EQ(entries[1].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains(c.batch_refusal)) << log.all();
}

// In every family the count in the message is audio plus prompt plus 256 positions kept for
// output: 66 + 15 + 256 = 337 over 320, 21 + 71 + 256 = 348 over 340, 201 + 152 + 256 = 609 over
// 560 and 151 + 13 + 256 = 420 over 400. A change to a prompt, a clip or that reserve changes the
// texts too.
INSTANTIATE_TEST_SUITE_P(
    Families, LmContextLimit,
    ::testing::Values(
        FamilyCase{"qwen3_asr",
                   [](gguf_writer::GgufBuilder & b) {
                       orvi::testing::qwen3::build_tiny(b, orvi::testing::qwen3::TinySpec{});
                   },
                   320, 16000, 80000,
                   "qwen3_asr run: input too long — 66 audio + 15 prompt tokens leave no room for output within the "
                   "320-token context (need 337)",
                   "qwen3_asr run_batch: utterance 1 input too long — 66 audio + 15 prompt tokens exceed the 320-token "
                   "context",
                   &transcribe::qwen3_asr::run_batch},
        FamilyCase{"funasr_nano",
                   [](gguf_writer::GgufBuilder & b) {
                       orvi::testing::funasr_nano::TinySpec spec;
                       // Has to equal the limit field of this case, which the test compares with
                       // the reported context. At 348 or more the long clip would fit and the
                       // refusal would not come.
                       spec.max_pos = 340;
                       orvi::testing::funasr_nano::build_tiny(b, spec);
                   },
                   340, 20000, 160000,
                   "funasr_nano run: input too long — 21 audio + 71 prompt tokens leave no room for output within the "
                   "340-token context (need 348)",
                   "funasr_nano run_batch: utterance 1 input too long — 21 audio + 71 prompt tokens leave no room for "
                   "output within the 340-token context (need 348)",
                   &transcribe::funasr_nano::run_batch},
        FamilyCase{"granite",
                   [](gguf_writer::GgufBuilder & b) {
                       orvi::testing::granite::TinySpec spec;
                       // Same value as the limit field; the long clip needs 609 positions, so it
                       // must stay below that.
                       spec.max_pos = 560;
                       orvi::testing::granite::build_tiny(b, spec);
                   },
                   560, 15700, 128000,
                   "granite run: input too long — 201 audio + 152 prompt tokens leave no room for output within the "
                   "560-token context (need 609)",
                   "granite run_batch: utterance 1 input too long — 201 audio + 152 prompt tokens leave no room for "
                   "output within the 560-token context (need 609)",
                   &transcribe::granite::run_batch},
        FamilyCase{"canary_qwen",
                   [](gguf_writer::GgufBuilder & b) {
                       // The default spec is used as it is, so its own position limit has to be
                       // the 400 given below.
                       orvi::testing::canary_qwen::build_tiny(b, orvi::testing::canary_qwen::TinySpec{});
                   },
                   400, 16000, 192000,
                   "canary_qwen run: input too long — 151 audio + 13 prompt tokens leave no room for output within "
                   "the 400-token context (need 420)",
                   "canary_qwen run_batch: utterance 1 input too long — 151 audio + 13 prompt tokens leave no room for "
                   "output within the 400-token context (need 420)",
                   &transcribe::canary_qwen::run_batch}),
    case_name);

}  // namespace lm_context_test
