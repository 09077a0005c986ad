// Load failures every family answers alike: a file problem is the loading status with a line
// of the family's own in the log.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "api.hpp"
#include "families.hpp"
#include "support/engine_log.hpp"
#include "support/temp_dir.hpp"
#include "transcribe.h"

namespace {

using families_test::all_families;
using families_test::Family;

// Loads the family's tiny model after `tweak`: the status, and whether an error line of the
// family's own ("<family>: ...") containing `text` was logged, with the whole log.
struct Outcome {
    transcribe_status status = -1;
    bool logged = false;
    std::string log;
};

// An empty `text` is found in any string, so `logged` then means that the family logged some error
// line at all. The outcome is returned by value, and the file and the model are gone by then.
template <class Tweak>
Outcome load_tweaked(const Family& f, Tweak tweak, const std::string& text) {
    gguf_writer::GgufBuilder b;
    f.build(b);
    // Runs after the build, so it can replace or remove keys the family has just written.
    tweak(b);
    orvi::testing::TempDir dir;
    const auto path = dir.file("tiny.gguf");
    std::string error;
    // An EXPECT, since the ASSERT macros return without a value and do not compile in a function
    // that returns one.
    EXPECT_TRUE(b.write(path.string(), &error)) << error;
    // Starts after the file is written and stays alive past the load, because the lines are read
    // from it below.
    orvi::testing::EngineLogCapture log({transcribe::LOG_ERROR});
    transcribe_model* model = nullptr;
    Outcome out;
    out.status = transcribe_model_load_file(path.c_str(), nullptr, &model);
    // Holds both ways: a model on success, and a null pointer on any other status.
    EXPECT_EQ(model != nullptr, out.status == TRANSCRIBE_OK);
    transcribe_model_free(model);
    // The colon keeps names apart that begin alike: "canary:" does not match a line of
    // "canary_qwen: ".
    const std::string own = std::string(f.name) + ":";
    for (const std::string& line : log.lines())
        out.logged = out.logged || (line.rfind(own, 0) == 0 && line.find(text) != std::string::npos);
    out.log = log.all();
    return out;
}

// The baseline of the tests below: the untouched file loads, so a refusal there comes from the
// tweak.
TEST(FamilyLoad, EveryTinyModelLoads) {
    for (const Family& f : all_families()) {
        const auto unchanged = [](gguf_writer::GgufBuilder&) {};
        const Outcome out = load_tweaked(f, unchanged, "");
        EXPECT_EQ(out.status, TRANSCRIBE_OK) << f.name << "\n" << out.log;
    }
}

TEST(FamilyLoad, FrontEndSizesNoFrontEndTakesAreLoadErrors) {
    using families_test::Frontend;
    // The sizes are 2^30 and 2^20. The filter banks take their FFT length from the window, so
    // n_fft is no setting of theirs to break.
    const struct {
        const char* key;
        uint32_t value;
        bool fbank;  // a setting of the filter-bank front end too
    } settings[] = {{"stt.frontend.n_fft", 1u << 30, false}, {"stt.frontend.num_mels", 1u << 20, true}};
    int checked = 0;
    for (const Family& f : all_families()) {
        for (const auto& s : settings) {
            if (f.frontend == Frontend::None || (f.frontend == Frontend::Fbank && !s.fbank)) continue;
            SCOPED_TRACE(std::string(f.name) + " " + s.key);
            const auto set = [&](gguf_writer::GgufBuilder& b) { b.set_u32(s.key, s.value); };
            const Outcome out = load_tweaked(f, set, "");
            EXPECT_EQ(out.status, TRANSCRIBE_ERR_GGUF_LOAD) << out.log;
            EXPECT_TRUE(out.logged) << out.log;
            ++checked;
        }
    }
    // Twelve log-mel families with two settings and two filter-bank families with one: 26. The
    // count fails if the skips above grow too wide, and it must be changed when a family with a
    // front end is added.
    EXPECT_EQ(checked, 12 * 2 + 2);
}

// The key is there but holds no strings; the case of a missing key is in the next test.
TEST(FamilyLoad, AnEmptyVocabularyIsALoggedLoadError) {
    for (const Family& f : all_families()) {
        SCOPED_TRACE(f.name);
        const Outcome out = load_tweaked(
            f, [](gguf_writer::GgufBuilder& b) { b.set_string_array("tokenizer.ggml.tokens", {}); },
            "tokenizer.ggml.tokens");
        EXPECT_EQ(out.status, TRANSCRIBE_ERR_GGUF_LOAD) << out.log;
        EXPECT_TRUE(out.logged) << out.log;
    }
}

TEST(FamilyLoad, EveryTokenizerFailureIsLogged) {
    // One family stands for all: they share the step that fills the tokenizer.
    const Family& f = all_families().front();
    // `text` is what the log line must name: the key at fault, or for the unknown model the value
    // "wordpiece". That case alone expects NOT_IMPLEMENTED, as the file is readable but asks for
    // another tokenizer.
    const struct {
        const char* label;
        std::function<void(gguf_writer::GgufBuilder&)> tweak;
        transcribe_status status;
        const char* text;
    } cases[] = {
        {"no model name", [](gguf_writer::GgufBuilder& b) { b.remove_key("tokenizer.ggml.model"); },
         TRANSCRIBE_ERR_GGUF_LOAD, "tokenizer.ggml.model"},
        {"unknown model name", [](gguf_writer::GgufBuilder& b) { b.set_string("tokenizer.ggml.model", "wordpiece"); },
         TRANSCRIBE_ERR_NOT_IMPLEMENTED, "wordpiece"},
        {"no vocabulary", [](gguf_writer::GgufBuilder& b) { b.remove_key("tokenizer.ggml.tokens"); },
         TRANSCRIBE_ERR_GGUF_LOAD, "tokenizer.ggml.tokens"},
        {"scores of another length",
         [](gguf_writer::GgufBuilder& b) { b.set_f32_array("tokenizer.ggml.scores", {0.5f}); },
         TRANSCRIBE_ERR_GGUF_LOAD, "tokenizer.ggml.scores"},
        {"merges not strings", [](gguf_writer::GgufBuilder& b) { b.set_i32_array("tokenizer.ggml.merges", {1}); },
         TRANSCRIBE_ERR_GGUF_LOAD, "tokenizer.ggml.merges"},
        {"an id of another type", [](gguf_writer::GgufBuilder& b) { b.set_f32("tokenizer.ggml.eos_token_id", 1.0f); },
         TRANSCRIBE_ERR_GGUF_LOAD, "tokenizer.ggml.eos_token_id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Outcome out = load_tweaked(f, c.tweak, c.text);
        EXPECT_EQ(out.status, c.status) << out.log;
        EXPECT_TRUE(out.logged) << out.log;
    }
}

}  // namespace
