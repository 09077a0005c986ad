// Every family's GPU-class paths on the Vulkan device against the CPU, on its tiny model: the
// single run's decoding loop for the device and the lock-step batch give the CPU's token ids.
#include "gpu.hpp"

#include "engine_canary/tiny_model.hpp"
#include "engine_canary_qwen/tiny_canary_qwen.hpp"
#include "engine_cohere/tiny_cohere.hpp"
#include "engine_funasr_nano/tiny_funasr_nano.hpp"
#include "engine_gigaam/tiny_gigaam.hpp"
#include "engine_granite/tiny_granite.hpp"
#include "engine_moonshine/tiny_moonshine.hpp"
#include "engine_moonshine_streaming/tiny_moonshine_streaming.hpp"
#include "engine_qwen3/tiny_qwen3.hpp"
#include "engine_voxtral/tiny_voxtral.hpp"
#include "engine_voxtral_realtime/tiny_voxtral_realtime.hpp"
#include "engine_whisper/tiny_model.hpp"
#include "support/speech_like_audio.hpp"
#include "support/temp_dir.hpp"
#include "whisper/whisper.hpp"

namespace {

using BuildFn = std::function<void(gguf_writer::GgufBuilder &)>;

struct FamilyCase {
    const char * family;
    BuildFn build;
    std::vector<int> clip_samples;
    bool one_attempt = false;  // Whisper: no temperature fallback, one decode per window
    bool batch = true;         // also run the clips as one batch
    bool batch_ids = true;     // the lock-step batch keeps token entries
};

std::string case_name(const ::testing::TestParamInfo<FamilyCase> & info) { return info.param.family; }

class OnVulkan : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(OnVulkan, GivesTheTokensOfTheCpu) {
    REQUIRE_VULKAN();
    const FamilyCase & c = GetParam();
    orvi::testing::TempDir dir;
    gguf_writer::GgufBuilder b;
    c.build(b);
    const auto path = dir.file("tiny.gguf");
    std::string error;
    ASSERT_TRUE(b.write(path.string(), &error)) << error;
    std::vector<std::vector<float>> clips;
    for (size_t i = 0; i < c.clip_samples.size(); ++i)
        clips.push_back(orvi::testing::speech_like_audio(c.clip_samples[i], static_cast<uint32_t>(3 + i)));
    transcribe_run_params params = gpu_test::default_params();
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    if (c.one_attempt) {
        ext.temperature_increment = 0.0f;
        params.ext = &ext;
    }
    gpu_test::expect_device_matches_cpu(
        path, clips, params, c.batch,
        [&](transcribe_session * s) {
            // Whisper attends over the 1500 positions of a window; on Mesa's software device ggml's
            // flash-attention kernels for that take more than a minute, so Whisper runs the plain
            // products here (both backends alike): its single run still decodes through the
            // prebuilt step graph, its batch goes utterance by utterance.
            if (auto * w = dynamic_cast<transcribe::whisper::WhisperSession *>(s)) w->flash_enc = w->flash_dec = false;
        },
        c.batch_ids);
}

INSTANTIATE_TEST_SUITE_P(
    Families, OnVulkan,
    ::testing::Values(FamilyCase{"whisper",
                                 [](gguf_writer::GgufBuilder & b) {
                                     whisper_test::Geometry g;
                                     // The software device's softmax over a window's 1500 x 1500 scores and its
                                     // logits over the whole vocabulary are slow: one head, and a context that
                                     // leaves room for a few steps after the prompt.
                                     g.heads = 1;
                                     g.n_text_ctx = 8;
                                     whisper_test::fill_gguf(b, g);
                                 },
                                 {16000},
                                 true,
                                 false},
                      FamilyCase{"canary",
                                 [](gguf_writer::GgufBuilder & b) {
                                     canary_test::build_tiny(b, canary_test::TinySpec{});
                                 },
                                 {12000, 8000, 16000}},
                      FamilyCase{"canary_qwen",
                                 [](gguf_writer::GgufBuilder & b) {
                                     orvi::testing::canary_qwen::TinySpec spec;
                                     spec.eos_gain = 4.0f;  // ends after some tens of tokens
                                     orvi::testing::canary_qwen::build_tiny(b, spec);
                                 },
                                 {12000, 16000}},
                      FamilyCase{"qwen3_asr",
                                 [](gguf_writer::GgufBuilder & b) {
                                     orvi::testing::qwen3::TinySpec spec;
                                     spec.eos_gain = 2.0f;  // ends after some tens of tokens
                                     orvi::testing::qwen3::build_tiny(b, spec);
                                 },
                                 {12000, 8000}},
                      FamilyCase{"voxtral",
                                 [](gguf_writer::GgufBuilder & b) {
                                     orvi::testing::voxtral::TinySpec spec;
                                     spec.eos = 'A';  // a frequent piece ends the text early
                                     orvi::testing::voxtral::build_tiny(b, spec);
                                 },
                                 {12000, 8000}},
                      FamilyCase{"voxtral_realtime",
                                 [](gguf_writer::GgufBuilder & b) {
                                     orvi::testing::voxtral_realtime::TinySpec spec;
                                     spec.eos_gain = 0.0f;  // the end of stream can win
                                     orvi::testing::voxtral_realtime::build_tiny(b, spec);
                                 },
                                 {12000, 8000}},
                      FamilyCase{"funasr_nano",
                                 [](gguf_writer::GgufBuilder & b) {
                                     orvi::testing::funasr_nano::build_tiny(b, orvi::testing::funasr_nano::TinySpec{});
                                 },
                                 {12000, 8000}},
                      FamilyCase{"granite",
                                 [](gguf_writer::GgufBuilder & b) {
                                     orvi::testing::granite::TinySpec spec;
                                     spec.eos_gain = 4.0f;  // ends after some tens of tokens
                                     orvi::testing::granite::build_tiny(b, spec);
                                 },
                                 {12000, 8000}},
                      FamilyCase{"moonshine",
                                 [](gguf_writer::GgufBuilder & b) {
                                     orvi::testing::moonshine::build_tiny(b, orvi::testing::moonshine::TinySpec{});
                                 },
                                 {12000, 8000}},
                      FamilyCase{"moonshine_streaming",
                                 [](gguf_writer::GgufBuilder & b) {
                                     // Answers that end before their budget: the lock step runs to the
                                     // position cap, the single run to the budget.
                                     orvi::testing::moonshine_streaming::TinySpec spec;
                                     spec.eos_gain = 4.0f;
                                     orvi::testing::moonshine_streaming::build_tiny(b, spec);
                                 },
                                 {4000, 6400},
                                 false,
                                 true,
                                 false},
                      FamilyCase{"cohere",
                                 [](gguf_writer::GgufBuilder & b) {
                                     orvi::testing::cohere::build_tiny(b, orvi::testing::cohere::TinySpec{});
                                 },
                                 {12000, 8000}},
                      // The device's single run attends with the flash kernel; the padded batch with the mask.
                      FamilyCase{"gigaam",
                                 [](gguf_writer::GgufBuilder & b) {
                                     orvi::testing::gigaam::build_tiny(b, orvi::testing::gigaam::TinySpec{});
                                 },
                                 {6000, 4000}}),
    case_name);

}  // namespace
