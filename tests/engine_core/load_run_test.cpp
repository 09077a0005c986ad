// Loading through the registry, session creation and the run core, driven through the C
// interface with the test family.
#include "support.hpp"
#include "support/engine_model.hpp"

#include <cstring>
#include <limits>

#include <sys/stat.h>

using namespace engine_test;

namespace {

using Loaded = orvi::testing::LoadedModel;

// Null parameters ask for the defaults. The model is written straight into out, so callers hand in
// a fresh Loaded each time.
transcribe_status load(const std::string & path, Loaded & out) {
    return transcribe_model_load_file(path.c_str(), nullptr, &out.model);
}

// A failed ASSERT leaves just this helper, not the calling test, which then goes on with a null
// session.
void open_session(Loaded & l) { ASSERT_EQ(transcribe_session_init(l.model, nullptr, &l.session), 0); }

// The count and the first value appear in the test family's text, "n=4 first=0.250000", which
// shows that the samples reached it.
const float kSamples[4] = {0.25f, 0.5f, -0.5f, 0.0f};

}  // namespace

// A path that does not exist gives 3. One that exists but yields no model file gives 4, be it a
// directory, a pipe, a file too short or unknown content.
TEST(EngineLoad, FileProblemsGiveTheirStatuses) {
    TestFamilyScope family;
    TempDir dir;
    EngineLogCapture log;
    transcribe_model * model = nullptr;
    EXPECT_EQ(transcribe_model_load_file(dir.file("missing.gguf").c_str(), nullptr, &model), 3);
    EXPECT_EQ(transcribe_model_load_file(dir.path().c_str(), nullptr, &model), 4);
    // Two bytes are fewer than the four of a file magic, so the read falls short before any format
    // is chosen.
    write_bytes(dir.file("short.bin"), "GG");
    EXPECT_EQ(transcribe_model_load_file(dir.file("short.bin").c_str(), nullptr, &model), 4);
    EXPECT_TRUE(log.contains("transcribe_model_load_file: short read on file magic for "));
    // Opening a pipe for reading normally waits for a writer, and there is none here. The loader
    // has to turn the path down without such a wait, or this test would hang.
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
    EXPECT_EQ(transcribe_model_load_file(dir.file("pipe").c_str(), nullptr, &model), 4);  // and does not block
    // Long enough for the magic to be read in full, so this reaches a different refusal from the
    // short file.
    write_bytes(dir.file("garbage.gguf"), std::string(64, 'z'));
    EXPECT_EQ(transcribe_model_load_file(dir.file("garbage.gguf").c_str(), nullptr, &model), 4);
    // The same pointer went through each of the failed loads, so one check covers them.
    EXPECT_EQ(model, nullptr);
}

// The first bytes of the file pick the loader. The name ends in .gguf on purpose, yet the legacy
// hook is the one called.
TEST(EngineLoad, LegacyMagicGoesToTheLegacyLoaderWhateverTheName) {
    TempDir dir;
    // "lmgg" is ggml's old magic number 0x67676d6c as it lies in a little-endian file.
    write_bytes(dir.file("model.gguf"), std::string("lmgg") + std::string(12, '\0'));
    // Static because the hook is a plain function pointer: its lambda cannot capture a local, but
    // it can name a static.
    static std::string seen_path;
    transcribe::set_legacy_whisper_loader([](const char * path, const transcribe_model_params & p,
                                             transcribe_model ** out) -> transcribe_status {
        seen_path = path;
        // The load was given null parameters, and the hook still sees a complete record. Its size
        // is 32, not the 16 that transcribe_model_params_init declares.
        EXPECT_EQ(p.struct_size, 32u);
        *out = new transcribe_model();  // half-built: the interface must free it
        return TRANSCRIBE_ERR_UNSUPPORTED_VARIANT;
    });
    transcribe_model * model = nullptr;
    // The hook's own status, 6, comes back unchanged.
    EXPECT_EQ(transcribe_model_load_file(dir.file("model.gguf").c_str(), nullptr, &model), 6);
    EXPECT_EQ(model, nullptr);
    EXPECT_EQ(seen_path, dir.file("model.gguf"));
    // The hook is shared by the whole process and must be taken out again. Without it the same
    // file gives 2, so the format is still recognised but has no loader.
    transcribe::set_legacy_whisper_loader(nullptr);
    EXPECT_EQ(transcribe_model_load_file(dir.file("model.gguf").c_str(), nullptr, &model), 2);
}

// Each case changes one thing in a model file that otherwise loads. A missing or wrongly typed key
// gives 4, an architecture that is not registered gives 5, and a variant the family does not know
// gives 6.
TEST(EngineLoad, ArchitectureAndVariantMetadata) {
    TestFamilyScope family;
    TempDir dir;
    using B = gguf_writer::GgufBuilder;
    // "Test_Family" is refused because names are matched with case. The last row edits nothing and
    // proves that the base file loads, so the refusals come from the edits.
    const struct {
        const char * name;
        void (*edit)(B &);
        int want;
    } cases[] = {
        {"no-arch", [](B & b) { b.remove_key("general.architecture"); }, 4},
        {"arch-u32", [](B & b) { b.remove_key("general.architecture").set_u32("general.architecture", 1); }, 4},
        {"variant-u32", [](B & b) { b.set_u32("stt.variant", 3); }, 4},
        {"case-differs", [](B & b) { b.set_string("general.architecture", "Test_Family"); }, 5},
        {"unknown-arch", [](B & b) { b.set_string("general.architecture", "nope"); }, 5},
        {"unknown-variant", [](B & b) { b.set_string("stt.variant", "unknown-variant"); }, 6},
        {"missing-hparam", [](B & b) { b.remove_key("test.n_embd"); }, 4},
        {"translate-u32", [](B & b) { b.set_u32("stt.capability.translate", 1); }, 4},
        {"languages-i32", [](B & b) { b.set_i32_array("general.languages", {1, 2}); }, 4},
        {"backend-ok", [](B &) {}, 0},
    };
    for (const auto & c : cases) {
        const std::string path = write_test_model(dir, std::string(c.name) + ".gguf", c.edit);
        Loaded l;
        EXPECT_EQ(load(path, l), c.want) << c.name;
        // The model pointer is set exactly when the load succeeds; a refused file must not leave a
        // partial model behind.
        EXPECT_EQ(l.model == nullptr, c.want != 0) << c.name;
    }
}

TEST(EngineLoad, LoadedModelCarriesMetadataAndTheFileWeights) {
    TestFamilyScope family;
    TempDir dir;
    // Filled inside the edit callback with a copy of the builder's values, to be compared later
    // with the weights in the loaded model.
    std::vector<float> written;
    const std::string path = write_test_model(dir, "m.gguf", [&](gguf_writer::GgufBuilder & b) {
        b.set_string("stt.variant", "tiny");
        b.set_bool("stt.capability.translate", true);
        b.set_string_array("general.languages", {"en", "de"});
        b.set_string_array("stt.translation.pairs", {"en>de"});
        written = *b.values("test.w");
    });
    Loaded l;
    ASSERT_EQ(load(path, l), 0);
    // The name is the family's, while the variant string from the file is kept separately.
    EXPECT_STREQ(transcribe_model_name(l.model), "test_family");
    EXPECT_EQ(l.model->variant, "tiny");
    EXPECT_TRUE(l.model->translate);
    // An ASSERT, because the next line indexes the second language.
    ASSERT_EQ(l.model->n_languages, 2);
    EXPECT_STREQ(l.model->languages[1], "de");
    EXPECT_GT(l.model->load_us, 0);
    EXPECT_EQ(l.model->backend_set.primary_kind, transcribe::BACKEND_KIND_CPU);
    EXPECT_TRUE(transcribe_model_supports(l.model, TRANSCRIBE_FEATURE_ABORT));
    EXPECT_FALSE(transcribe_model_supports(l.model, TRANSCRIBE_FEATURE_PNC));
    // A feature number of 64 is answered with false rather than treated as an error.
    EXPECT_FALSE(transcribe_model_supports(l.model, 64));
    EXPECT_TRUE(transcribe_model_supports_extension(l.model, 0, TRANSCRIBE_TAG_WHRN));
    // Same tag, different second argument: support is given for the pair, not for the tag alone.
    EXPECT_FALSE(transcribe_model_supports_extension(l.model, 1, TRANSCRIBE_TAG_WHRN));

    // The cast holds because the file names the test family, whose loader creates a TestModel.
    auto * m = static_cast<TestModel *>(l.model);
    std::vector<float> got(written.size());
    // The weights are fetched through the backend interface, which works wherever the backend
    // keeps the tensor; w->data need not be host memory.
    ggml_backend_tensor_get(m->w, got.data(), 0, got.size() * sizeof(float));
    EXPECT_EQ(got, written);

    // No variant in the file: the family's default.
    Loaded d;
    ASSERT_EQ(load(write_test_model(dir, "d.gguf"), d), 0);
    EXPECT_EQ(d.model->variant, "test-default");
}

// The expected shape comes from the metadata and the actual one from the tensor. Raising
// test.n_embd to 9 while test.w keeps 8 makes them disagree, and the load gives 4.
TEST(EngineLoad, WeightShapeAndTypeAreChecked) {
    TestFamilyScope family;
    TempDir dir;
    EngineLogCapture log;
    Loaded a;
    EXPECT_EQ(load(write_test_model(dir, "shape.gguf",
                                    [](gguf_writer::GgufBuilder & b) { b.set_u32("test.n_embd", 9); }),
                   a),
              4);
    EXPECT_TRUE(log.contains("test_family: tensor \"test.w\" shape mismatch: expected ne[0]=9, got 8"));
}

// Exceptions from the family must not cross the C interface. Mode 1 becomes 7, out of memory.
// Modes 2 and 3 become 8, and just mode 2 has an exception text that can be logged.
TEST(EngineLoad, GuardsTurnExceptionsIntoStatuses) {
    TestFamilyScope family;
    TempDir dir;
    const std::string path = write_test_model(dir, "m.gguf");
    EngineLogCapture log;
    const struct {
        int mode;
        int want;
        const char * message;
    } cases[] = {
        {1, 7, "transcribe_model_load_file: out of memory"},
        {2, 8, "transcribe_model_load_file: caught backend exception: weights exploded"},
        {3, 8, "transcribe_model_load_file: caught unknown backend exception"},
    };
    for (const auto & c : cases) {
        // The knobs steer the test family from outside, so one good file serves the three modes.
        knobs().load_throw = c.mode;
        // The marker shows that the output is set to null even when the load ends in an exception.
        transcribe_model * model = reinterpret_cast<transcribe_model *>(0x1);
        EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), c.want);
        EXPECT_EQ(model, nullptr);
        EXPECT_TRUE(log.contains(c.message)) << c.message;
    }
}

// Requests out of range, 6 and -1, and a negative device index are argument errors, 1. Request 2
// is a known kind and fails later, with 8. Device 1 is refused with 1 under both requests 0 and 1.
TEST(EngineLoad, BackendRequestsAreChecked) {
    TestFamilyScope family;
    TempDir dir;
    const std::string path = write_test_model(dir, "m.gguf");
    EngineLogCapture log;
    const struct {
        int32_t backend, gpu_device;
        int want;
    } cases[] = {{6, 0, 1}, {-1, 0, 1}, {0, -1, 1}, {2, 0, 8}, {1, 1, 1}, {0, 1, 1}, {1, 0, 0}, {4, 0, 0}};
    for (const auto & c : cases) {
        transcribe_model_params p;
        transcribe_model_params_init(&p);
        p.backend = c.backend;
        p.gpu_device = c.gpu_device;
        transcribe_model * model = nullptr;
        EXPECT_EQ(transcribe_model_load_file(path.c_str(), &p, &model), c.want) << c.backend << "/" << c.gpu_device;
        // Called for refused requests as well, since freeing null does nothing.
        transcribe_model_free(model);
    }
    EXPECT_TRUE(log.contains("transcribe_model_load_file: invalid backend request 6"));
    // Eight bytes cover nothing but the size field, less than the first layout of 16, so the
    // record itself is refused with 14 before its values matter.
    transcribe_model_params small{8, 0, 0, 0, 0, false, false, false, false, false, false};
    transcribe_model * model = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), &small, &model), 14);
}

// The rule is that a field counts just when it lies inside the declared size. An invalid value
// beyond it must neither fail the load nor show up in the model.
TEST(EngineLoad, PathChoicesAreCheckedKeptAndReadOnlyWithinTheRecord) {
    TestFamilyScope family;
    TempDir dir;
    const std::string path = write_test_model(dir, "m.gguf");
    // In the row of size 16 both choices are 7, which would be refused if read, and the load
    // succeeds. In the row of size 24 the choices 2 and 1 are kept, but the flag starts at offset
    // 24 and stays false.
    const struct {
        uint64_t size;
        int32_t pointwise, depthwise;
        bool f32_attention;
        int want;
    } cases[] = {
        {32, 3, 0, false, 1},
        {32, 0, -1, false, 1},
        // Past a first-layout record nothing is read; past 24 bytes the flags are not.
        {16, 7, 7, true, 0},
        {24, 2, 1, true, 0},
        {32, 1, 2, true, 0},
    };
    for (const auto & c : cases) {
        transcribe_model_params p;
        transcribe_model_params_init(&p);
        // Set after the init call, which would otherwise put 16 back and hide the later fields.
        p.struct_size = c.size;
        p.conv_pointwise = c.pointwise;
        p.conv_depthwise = c.depthwise;
        p.f32_attention = c.f32_attention;
        transcribe_model * model = nullptr;
        EXPECT_EQ(transcribe_model_load_file(path.c_str(), &p, &model), c.want) << c.size << "/" << c.pointwise;
        // Refused rows have no model whose kept values could be inspected.
        if (c.want != 0) continue;
        ASSERT_NE(model, nullptr);
        const transcribe_model_params & kept = model->load_params;
        // The limits are the fields' offsets: 16 and 20 for the two choices and 24 for the flag. A
        // field left out reads as its default, zero or false.
        EXPECT_EQ(kept.conv_pointwise, c.size > 16 ? c.pointwise : 0);
        EXPECT_EQ(kept.conv_depthwise, c.size > 20 ? c.depthwise : 0);
        EXPECT_EQ(kept.f32_attention, c.size > 24 && c.f32_attention);
        transcribe_model_free(model);
    }
}

// The shortest accepted record is 16 bytes, ending after kv_type. Longer ones add n_ctx and then
// flash_attn, four bytes each; 8 bytes are refused with 14.
TEST(EngineSession, ParamsAreCheckedAndShortRecordsWork) {
    TestFamilyScope family;
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load(write_test_model(dir, "m.gguf"), l), 0);
    // Values are judged just where they are read: n_ctx of -1 fails in a 24-byte record and passes
    // in a 16-byte one. The same goes for flash_attn, where 9 passes in a record of 20 bytes.
    const struct {
        uint64_t size;
        int32_t n_threads, kv_type, n_ctx, flash_attn;
        int want;
    } cases[] = {
        {8, 0, 0, 0, 0, 14},
        {24, -1, 0, 0, 0, 1},
        {24, 0, 3, 0, 0, 1},
        {24, 0, 0, -1, 0, 1},
        {24, 0, 0, 0, 3, 1},
        {24, 0, 0, 0, -1, 1},
        {16, 0, 0, -1, 0, 0},  // n_ctx lies past a 16-byte record and is not read
        {20, 0, 0, 0, 9, 0},   // nor flash_attn past a 20-byte one
        {24, 2, 1, 100, 0, 0},
        {24, 0, 0, 0, TRANSCRIBE_FLASH_OFF, 0},
        {24, 0, 0, 0, TRANSCRIBE_FLASH_ON, 0},
    };
    for (const auto & c : cases) {
        transcribe_session_params p{c.size, c.n_threads, c.kv_type, c.n_ctx, c.flash_attn};
        // The marker makes the later null check meaningful for refused records.
        transcribe_session * s = reinterpret_cast<transcribe_session *>(0x1);
        EXPECT_EQ(transcribe_session_init(l.model, &p, &s), c.want) << c.size;
        if (c.want == 0) {
            ASSERT_NE(s, nullptr);
            // A field beyond the declared size reads as zero in the session, whatever the caller's
            // memory holds there.
            EXPECT_EQ(s->n_ctx, c.size >= 20 ? c.n_ctx : 0);
            EXPECT_EQ(s->kv_type, c.kv_type);
            EXPECT_EQ(s->flash_attn, c.size >= 24 ? c.flash_attn : 0);
        } else {
            EXPECT_EQ(s, nullptr);
        }
        // Runs for refused rows too, with the null that the failed call stored.
        transcribe_session_free(s);
    }
    // A family failure frees the half-made session.
    knobs().init_status = 8;
    transcribe_session * s = nullptr;
    // The family's status 8 reaches the caller as it is, and the output stays null.
    EXPECT_EQ(transcribe_session_init(l.model, nullptr, &s), 8);
    EXPECT_EQ(s, nullptr);
    // A model without a family has no session operation.
    transcribe_model bare;
    // The answer is 2, the same as for a family without a load operation in the registry test.
    EXPECT_EQ(transcribe_session_init(&bare, nullptr, &s), 2);
}

// One good run gives a result to guard. Each refused call must then return its status without
// entering the family and without disturbing that result.
TEST(EngineRun, ChecksComeInOrderAndKeepThePreviousResult) {
    TestFamilyScope family;
    TempDir dir;
    Loaded l;
    // The file lists target languages and a pair but does not set the translate capability, so a
    // request that passes the lists still fails at the end with 11.
    ASSERT_EQ(load(write_test_model(dir, "m.gguf",
                                    [](gguf_writer::GgufBuilder & b) {
                                        b.set_string_array("general.languages", {"en", "de", "fr"});
                                        b.set_string_array("stt.translation.target_languages", {"de", "fr"});
                                        b.set_string_array("stt.translation.pairs", {"en>de"});
                                    }),
                   l),
              0);
    open_session(l);
    ASSERT_EQ(transcribe_run(l.session, kSamples, 4, nullptr), 0);
    EXPECT_STREQ(transcribe_result_text(l.session), "n=4 first=0.250000");
    // Taken after the good run. An unchanged count later proves that no refused call got as far as
    // the family.
    const int calls = knobs().run_calls;

    struct Case {
        const char * what;
        void (*edit)(transcribe_run_params &);
        int want;
    };
    // The rows follow the order of the checks. en to fr passes the target list but not the pairs,
    // giving 10; en to de passes both and reaches the capability check, giving 11. "xx" with task
    // 1 gives 10, so the language is checked before the capability.
    const Case refused[] = {
        {"struct 55", [](transcribe_run_params & p) { p.struct_size = 55; }, 14},
        {"task 2", [](transcribe_run_params & p) { p.task = 2; }, 1},
        {"timestamps 5", [](transcribe_run_params & p) { p.timestamps = 5; }, 1},
        {"pnc 3", [](transcribe_run_params & p) { p.pnc = 3; }, 1},
        {"word timestamps on a segment model", [](transcribe_run_params & p) { p.timestamps = 3; }, 12},
        {"language outside the list", [](transcribe_run_params & p) { p.language = "xx"; }, 10},
        {"language checked before translation ability",
         [](transcribe_run_params & p) {
             p.task = 1;
             p.language = "xx";
         },
         10},
        {"target outside the list",
         [](transcribe_run_params & p) {
             p.task = 1;
             p.target_language = "es";
         },
         10},
        {"pair not allowed",
         [](transcribe_run_params & p) {
             p.task = 1;
             p.language = "en";
             p.target_language = "fr";
         },
         10},
        {"model cannot translate",
         [](transcribe_run_params & p) {
             p.task = 1;
             p.language = "en";
             p.target_language = "de";
         },
         11},
    };
    for (const Case & c : refused) {
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        c.edit(p);
        EXPECT_EQ(transcribe_run(l.session, kSamples, 4, &p), c.want) << c.what;
        // The text of the first run must survive each refusal, so the session is cleared only
        // after the checks have passed.
        EXPECT_STREQ(transcribe_result_text(l.session), "n=4 first=0.250000") << c.what;
    }
    EXPECT_EQ(knobs().run_calls, calls);

    // 56 is the smallest accepted record, one more than the refused 55. Timestamps of 2 pass here,
    // while 3 was refused above with 12.
    const Case accepted[] = {
        {"struct 56", [](transcribe_run_params & p) { p.struct_size = 56; }, 0},
        {"no timestamps", [](transcribe_run_params & p) { p.timestamps = 0; }, 0},
        {"segment timestamps", [](transcribe_run_params & p) { p.timestamps = 2; }, 0},
        {"listed language", [](transcribe_run_params & p) { p.language = "de"; }, 0},
    };
    for (const Case & c : accepted) {
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        c.edit(p);
        EXPECT_EQ(transcribe_run(l.session, kSamples, 4, &p), c.want) << c.what;
    }
}

// Works on bare objects without a file or family and calls the validation directly. An empty list
// means no restriction, so even the made-up target "zz" passes.
TEST(EngineRun, TranslationWithoutListsAcceptsEveryTarget) {
    transcribe_model m;
    m.translate = true;
    transcribe_session s(&m);
    transcribe_run_params p = transcribe::default_run_params();
    p.task = 1;
    p.language = "en";
    for (const char * target : {"de", "fr", "zz"}) {
        p.target_language = target;
        EXPECT_EQ(transcribe::validate_run_params(&s, p), 0) << target;
    }
    // Once a pair is present the pairs restrict the choice, even though the target list is still
    // empty: en to fr now gives 10.
    transcribe::set_model_translation_pairs(m, {"en>de"});
    p.target_language = "fr";
    EXPECT_EQ(transcribe::validate_run_params(&s, p), 10);
    EXPECT_TRUE(transcribe::translation_pair_allowed(&m, "en", "de"));
    // An empty source does not act as a wildcard for the pair.
    EXPECT_FALSE(transcribe::translation_pair_allowed(&m, "", "de"));
}

TEST(EngineRun, ShortRecordsReachTheFamilyWithDefaults) {
    TestFamilyScope family;
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load(write_test_model(dir, "m.gguf"), l), 0);
    open_session(l);
    // A caller built against the 56-byte layout: the bytes past it are not the caller's.
    struct Old {
        // The members take 8 + 16 + 16 bytes, the flag is padded to 8, and the pointer ends the
        // record at 56. Order and types must match transcribe_run_params, as the record is passed
        // in its place.
        uint64_t struct_size;
        int32_t task, timestamps, pnc, itn;
        const char *language, *target;
        bool special;
        const void * ext;
    };
    static_assert(sizeof(Old) == 56);
    // A heap block of exactly 56 bytes, so that a memory checker can notice a read past the
    // record; a full record on the stack would hide it.
    auto * old = static_cast<Old *>(std::malloc(sizeof(Old)));
    transcribe_run_params full;
    transcribe_run_params_init(&full);
    // Copies the defaults up to offset 56, which leaves out speculative_tokens, the field that
    // starts there.
    std::memcpy(old, &full, sizeof(Old));
    old->struct_size = 56;
    EXPECT_EQ(transcribe_run(l.session, kSamples, 4, reinterpret_cast<const transcribe_run_params *>(old)), 0);
    std::free(old);
    // The family sees the caller's size, 56, together with a usable value for the missing field:
    // the default of -1, not whatever followed in memory.
    EXPECT_EQ(knobs().last_params.struct_size, 56u);
    EXPECT_EQ(knobs().last_params.speculative_tokens, -1);
}

// A size that is too small gives 14 and a foreign tag gives 1. The later lines cover the remaining
// reasons for refusing a run before it starts.
TEST(EngineRun, ExtensionBlocksAreCheckedBeforeTheRun) {
    TestFamilyScope family;
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load(write_test_model(dir, "m.gguf"), l), 0);
    open_session(l);
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.ext = &ext;
    EXPECT_EQ(transcribe_run(l.session, kSamples, 4, &p), 0);
    // Too short even for the header with its tag, and refused with the same 14 as the next size.
    ext.struct_size = 8;
    EXPECT_EQ(transcribe_run(l.session, kSamples, 4, &p), 14);
    ext.struct_size = 40;  // the family's own minimum is 80
    EXPECT_EQ(transcribe_run(l.session, kSamples, 4, &p), 14);
    // The size is made valid again first; otherwise the wrong tag would be hidden behind the size
    // error.
    ext.struct_size = 80;
    ext.tag = TRANSCRIBE_TAG_PKST;  // not a run block of this family
    EXPECT_EQ(transcribe_run(l.session, kSamples, 4, &p), 1);
    // A session whose stream state is not zero refuses a run, even one with null parameters that
    // would otherwise pass.
    l.session->stream_state = 1;
    EXPECT_EQ(transcribe_run(l.session, kSamples, 4, nullptr), 1);
    // Put back before the last two checks, which would otherwise return 1 for the stream state and
    // not for the empty or null samples.
    l.session->stream_state = 0;
    EXPECT_EQ(transcribe_run(l.session, kSamples, 0, nullptr), 1);
    EXPECT_EQ(transcribe_run(l.session, nullptr, 4, nullptr), 1);
}

// Once the checks have passed, the earlier result is gone whatever the family does. What is left
// then depends on the status: 8 leaves nothing, while 18 keeps the partial text and tokens.
TEST(EngineRun, FailuresAfterTheChecksLeaveNoResult) {
    TestFamilyScope family;
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load(write_test_model(dir, "m.gguf"), l), 0);
    open_session(l);
    ASSERT_EQ(transcribe_run(l.session, kSamples, 4, nullptr), 0);
    // Stands in for results of an earlier batch, which a new run has to drop along with the single
    // result.
    l.session->batch_results.emplace_back();
    // The family now fails without writing anything, so the empty text below can only come from
    // the run core clearing the first result.
    knobs().run_fill = false;
    knobs().run_status = 8;
    EXPECT_EQ(transcribe_run(l.session, kSamples, 4, nullptr), 8);
    EXPECT_STREQ(transcribe_result_text(l.session), "");
    EXPECT_EQ(transcribe_result_n_segments(l.session), 0);
    EXPECT_TRUE(l.session->batch_results.empty());

    // A run that throws after filling part of the result: 8 and no result.
    knobs().run_fill = true;
    knobs().run_status = 0;
    knobs().run_throw = true;
    {
        EngineLogCapture log;
        // The exception is turned into 8 and logged, as in a load, and what the family had already
        // written is removed.
        EXPECT_EQ(transcribe_run(l.session, kSamples, 4, nullptr), 8);
        EXPECT_TRUE(log.contains("transcribe_run: caught backend exception: compute failed"));
    }
    EXPECT_STREQ(transcribe_result_text(l.session), "");
    EXPECT_EQ(transcribe_result_n_tokens(l.session), 0);
    // The knob stays set until it is changed, so the runs below would throw too.
    knobs().run_throw = false;

    // Abort: the callback stops the run with 13.
    static bool stop = true;
    // The callback is a plain function pointer that gets its state through the user pointer; stop
    // must stay alive until the callback is removed.
    transcribe_session_set_abort_callback(l.session, [](void * u) { return *static_cast<bool *>(u); }, &stop);
    EXPECT_EQ(transcribe_run(l.session, kSamples, 4, nullptr), 13);
    EXPECT_TRUE(l.session->aborted);
    // Without this the next run would be stopped again and would not reach status 18.
    transcribe_session_set_abort_callback(l.session, nullptr, nullptr);
    knobs().run_fill = true;
    knobs().run_status = 18;  // truncated: the result is present
    EXPECT_EQ(transcribe_run(l.session, kSamples, 4, nullptr), 18);
    // The flag belongs to the latest run and is cleared when a new one starts.
    EXPECT_FALSE(l.session->aborted);
    EXPECT_EQ(transcribe_result_n_tokens(l.session), 1);
}

// An entry view is a record the caller prepares with its size. An index outside the result clears
// it and still returns 0, whereas a view that is too small is an error and is not written.
TEST(EngineRun, ResultViewsAndTimings) {
    TestFamilyScope family;
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load(write_test_model(dir, "m.gguf"), l), 0);
    open_session(l);

    transcribe_word word;
    transcribe_result_entry_init(&word);
    // Asking before a run is not an error: the call returns 0 and the null text tells that there
    // is no entry.
    EXPECT_EQ(transcribe_result_get_word(l.session, 0, &word), 0);  // before any run
    EXPECT_EQ(word.text, nullptr);

    ASSERT_EQ(transcribe_run(l.session, kSamples, 4, nullptr), 0);
    EXPECT_STREQ(transcribe_result_language(l.session), "en");
    EXPECT_EQ(transcribe_result_kind(l.session), 2);
    ASSERT_EQ(transcribe_result_get_word(l.session, 0, &word), 0);
    EXPECT_STREQ(word.text, "word");
    EXPECT_EQ(word.t0_ms, 10);
    EXPECT_EQ(word.n_tokens, 1);
    // The result has one word, so -1 and 1 lie just outside it on either side.
    for (int32_t index : {-1, 1}) {
        std::memset(&word, 0x7f, sizeof(word));
        // The fill has overwritten the size as well, and without a valid one the call would refuse
        // the record instead of clearing it.
        word.struct_size = 48;
        EXPECT_EQ(transcribe_result_get_word(l.session, index, &word), 0);
        transcribe_word cleared;
        transcribe_result_entry_init(&cleared);
        // Compared as raw bytes, so a field or padding byte left at 0x7f would be noticed. The
        // cleared view must look as it does after its init call.
        EXPECT_EQ(std::memcmp(&word, &cleared, sizeof(word)), 0) << index;
    }
    transcribe_token tok;
    transcribe_result_entry_init(&tok);
    ASSERT_EQ(transcribe_result_get_token(l.session, 0, &tok), 0);
    EXPECT_EQ(tok.id, 7);
    EXPECT_FLOAT_EQ(tok.confidence, 0.5f);
    EXPECT_EQ(tok.word, 0);
    transcribe_segment seg;
    transcribe_result_entry_init(&seg);
    ASSERT_EQ(transcribe_result_get_segment(l.session, 0, &seg), 0);
    EXPECT_STREQ(seg.text, "seg");
    EXPECT_EQ(seg.t1_ms, 30);

    // A short view is refused and left as it was.
    transcribe_segment small;
    std::memset(&small, 0x11, sizeof(small));
    small.struct_size = 40;
    EXPECT_EQ(transcribe_result_get_segment(l.session, 0, &small), 14);
    // The value is the fill pattern 0x11 repeated over eight bytes, so the refused call did not
    // touch this field.
    EXPECT_EQ(small.t0_ms, 0x1111111111111111);
    EXPECT_EQ(transcribe_result_get_segment(l.session, 0, nullptr), 1);

    transcribe_timings t;
    // Declares 24 bytes, the timings' first layout, so the times must be delivered without the
    // thread counts. The 16 set below is too short and gives 14.
    transcribe_session_params_init(reinterpret_cast<transcribe_session_params *>(&t));
    ASSERT_EQ(transcribe_result_timings(l.session, &t), 0);
    EXPECT_FLOAT_EQ(t.mel_ms, 1.5f);
    EXPECT_FLOAT_EQ(t.encode_ms, 2.5f);
    EXPECT_FLOAT_EQ(t.decode_ms, 3.5f);
    EXPECT_GT(t.load_ms, 0.0f);
    t.struct_size = 16;
    EXPECT_EQ(transcribe_result_timings(l.session, &t), 14);
}

// The test family supports neither request. The run goes ahead and returns 0, and the caller
// learns from the log that the request had no effect.
TEST(EngineRun, PncAndItnRequestsWarnWithoutFailing) {
    TestFamilyScope family;
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load(write_test_model(dir, "m.gguf"), l), 0);
    open_session(l);
    EngineLogCapture log;
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    // By the logged texts, 2 asks for ON here and the 1 below asks for OFF. Asking for OFF also
    // warns, since the model cannot honour that either.
    p.pnc = 2;
    p.itn = 1;
    EXPECT_EQ(transcribe_run(l.session, kSamples, 4, &p), 0);
    EXPECT_TRUE(log.contains("transcribe_run: caller requested pnc=ON but model 'test_family' (variant "
                             "'test-default') does not support pnc control; output will use the model's default "
                             "behavior. Use transcribe_model_supports(model, TRANSCRIBE_FEATURE_PNC) to pre-check."));
    EXPECT_TRUE(log.contains("caller requested itn=OFF"));
}

// The context is the model's limit, lowered by the session's n_ctx when that is set and smaller.
// The audio limit and the cache size are then worked out from this effective context.
TEST(EngineSession, CapabilitiesFollowTheContextLimit) {
    transcribe_model m;
    transcribe_session s(&m);
    // In the third row the context is min(1024, 512) = 512, so the audio limit is (512 - 256 - 16)
    // * 80 = 19200 ms and the cache is 4 * 10 * 512 = 20480 bytes. With 200 tokens the reserves of
    // 272 do not fit, and the limit is 0, not negative.
    const struct {
        bool limit, fixed;
        int32_t n_ctx_max, session_ctx, kv_type;
        int64_t model_audio;
        int32_t n_ctx;
        int64_t max_audio, kv_bytes;
    } cases[] = {
        {false, false, 0, 0, 0, 30000, 0, 30000, 0},         // no bounded context
        {true, true, 1024, 0, 0, 40000, 1024, 40000, 2 * 10 * 1024},
        {true, false, 1024, 512, 1, 0, 512, (512 - 256 - 16) * 80, 4 * 10 * 512},  // derived from the context
        {true, false, 200, 0, 2, 0, 200, 0, 2 * 10 * 200},  // no room left after the reserves
        {true, false, 1024, 2048, 0, 0, 1024, (1024 - 256 - 16) * 80, 2 * 10 * 1024},  // larger cap ignored
    };
    // The model and session are shared by the rows, so each row sets the fields it depends on
    // anew.
    for (const auto & c : cases) {
        m.has_context_limit = c.limit;
        m.max_audio_fixed = c.fixed;
        m.n_ctx_max = c.n_ctx_max;
        m.max_audio_ms = c.model_audio;
        m.generation_reserve = 256;
        m.prompt_reserve = 16;
        m.audio_ms_per_token = 80.0;
        m.kv_elements_per_token = 10;
        s.n_ctx = c.session_ctx;
        s.kv_type = c.kv_type;
        transcribe_capabilities caps;
        transcribe_capabilities_init(&caps);
        ASSERT_EQ(transcribe_session_capabilities(&s, &caps), 0);
        EXPECT_EQ(caps.n_ctx, c.n_ctx);
        EXPECT_EQ(caps.max_audio_ms, c.max_audio);
        EXPECT_EQ(caps.kv_cache_bytes, c.kv_bytes);
    }
    // The record has to declare 32 bytes; 24 is refused with 14.
    transcribe_capabilities caps{24, 0, 0, 0};
    EXPECT_EQ(transcribe_session_capabilities(&s, &caps), 14);
}

// Limits computed from a file's widths and counts: products that do not fit are held at the
// limit of their sign, and so are the capabilities derived from them.
TEST(EngineSession, LimitsFromHugeWidthsSaturate) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
    // An empty list gives 1. 2^40 * 2^40 * -1 is far below the range and is held at the minimum,
    // while two negative factors end at the maximum. In {kMax, 2, 0} the zero comes after the
    // overflow and must still give 0.
    const struct {
        std::initializer_list<int64_t> factors;
        int64_t product;
    } cases[] = {
        {{}, 1},
        {{2, 3, 7}, 42},
        {{kMax, 1}, kMax},
        {{kMax, 2}, kMax},
        {{int64_t{1} << 40, int64_t{1} << 40, -1}, kMin},
        {{-(int64_t{1} << 40), -(int64_t{1} << 40)}, kMax},
        {{kMax, 2, 0}, 0},
        {{2, 2147483647, 2147483647, 2147483647}, kMax},
    };
    for (const auto & c : cases) EXPECT_EQ(transcribe::saturating_product(c.factors), c.product);

    transcribe_model m;
    transcribe_session s(&m);
    m.has_context_limit = true;
    // The largest 32-bit context times 1e30 ms is about 2e39, far beyond 64 bits. Converting such
    // a double to an integer is undefined in C++, so the limit has to be applied before the
    // conversion.
    m.n_ctx_max = 2147483647;
    m.audio_ms_per_token = 1e30;
    // Half the maximum already overflows when multiplied by the 4 bytes of kv_type 1, before the
    // context count is added in.
    m.kv_elements_per_token = kMax / 2;
    s.kv_type = 1;
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_session_capabilities(&s, &caps), 0);
    EXPECT_EQ(caps.max_audio_ms, kMax);
    EXPECT_EQ(caps.kv_cache_bytes, kMax);
}

// Lookup takes the full name: a name one letter short finds nothing, and null is answered with
// null. Registering a taken name or a descriptor without a name returns false.
TEST(EngineRegistry, LookupIsExactAndNamesAreUnique) {
    TestFamilyScope family;
    // The registry hands back the very descriptor that was registered, not a copy, so a descriptor
    // must live as long as its registration.
    EXPECT_EQ(transcribe::find_family("test_family"), &test_family());
    EXPECT_EQ(transcribe::find_family("test_famil"), nullptr);
    EXPECT_EQ(transcribe::find_family(nullptr), nullptr);
    EXPECT_FALSE(transcribe::register_family(&test_family()));
    transcribe::FamilyDescriptor nameless;
    EXPECT_FALSE(transcribe::register_family(&nameless));
    // A family without a load operation: 2.
    transcribe::FamilyDescriptor no_load;
    no_load.name = "no_load";
    ASSERT_TRUE(transcribe::register_family(&no_load));
    TempDir dir;
    // The file is a good test model apart from its architecture, so the 2 below comes from the
    // missing load operation.
    const std::string path = write_test_model(
        dir, "m.gguf", [](gguf_writer::GgufBuilder & b) { b.set_string("general.architecture", "no_load"); });
    transcribe_model * model = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), 2);
    // no_load is a local variable and has to leave the registry before the test returns, or the
    // registry would keep a pointer to a dead object.
    EXPECT_TRUE(transcribe::unregister_family(&no_load));
}

// A snapshot takes over the text, language, tokens, kind and times of the session, and b can then
// be read on its own.
TEST(EngineRun, BatchSnapshotsCopyTheResult) {
    transcribe_model m;
    transcribe_session s(&m);
    s.text = "hello";
    s.language = "de";
    s.tokens.push_back({3, "he", 0.9f, 0, 5, 0, 0});
    s.kind = 4;
    s.has_result = true;
    s.mel_us = 1;
    s.encode_us = 2;
    s.decode_us = 3;
    transcribe::BatchResult b;
    // The status is passed in separately, as the session fields set above do not include one; 18
    // marks a truncated result that is still present.
    transcribe::snapshot_batch_result(&s, b, 18);
    EXPECT_EQ(b.text, "hello");
    EXPECT_EQ(b.language, "de");
    ASSERT_EQ(b.tokens.size(), 1u);
    EXPECT_EQ(b.tokens[0].text, "he");
    EXPECT_EQ(b.kind, 4);
    EXPECT_TRUE(b.has_result);
    EXPECT_EQ(b.status, 18);
    // The sum 1 + 2 + 3 = 6 checks that the three times were carried over in one go.
    EXPECT_EQ(b.mel_us + b.encode_us + b.decode_us, 6);
}
