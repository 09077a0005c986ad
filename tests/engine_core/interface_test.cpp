// The C interface: record layouts and defaults, status texts, argument checks, the exception
// guards, result views and the engine log.
#include "support.hpp"

#include <cstring>

using namespace engine_test;

// Records are filled with 0x5a before their init call where a default is checked against
// leftovers: a field the call forgot would read as 0x5a5a5a5a instead of zero.
TEST(EngineInterface, RecordLayoutsAndDefaults) {
    EXPECT_STREQ(transcribe_version(), "0.1.3");
    transcribe_model_params mp;
    std::memset(&mp, 0x5a, sizeof(mp));
    transcribe_model_params_init(&mp);
    // The init call declares 16 bytes although the record has 32. The fields from conv_pointwise
    // on are therefore not read until the caller raises struct_size itself, as the path choice
    // test in load_run_test.cpp does.
    EXPECT_EQ(mp.struct_size, 16u);
    EXPECT_EQ(sizeof(mp), 32u);
    // The fields are OR-ed together, so a single stray bit in one of them makes the result differ
    // from zero.
    EXPECT_EQ(mp.backend | mp.gpu_device | mp.conv_pointwise | mp.conv_depthwise, 0);
    EXPECT_FALSE(mp.keep_quantised || mp.no_int8 || mp.no_int4 || mp.no_interleave || mp.f32_attention ||
                 mp.no_half_steps);
    // These offsets are part of the contract: 16 is where the first layout ends, and the loader
    // decides from struct_size whether a field at a given offset may be read.
    EXPECT_EQ(offsetof(transcribe_model_params, conv_pointwise), 16u);
    EXPECT_EQ(offsetof(transcribe_model_params, keep_quantised), 24u);

    transcribe_session_params sp;
    std::memset(&sp, 0x5a, sizeof(sp));
    transcribe_session_params_init(&sp);
    EXPECT_EQ(sp.struct_size, 24u);
    EXPECT_EQ(sp.n_threads | sp.kv_type | sp.n_ctx | sp.flash_attn, 0);
    // The four-byte field at offset 20 ends at 24, the declared size. A caller that declares 20
    // bytes leaves it out.
    EXPECT_EQ(offsetof(transcribe_session_params, flash_attn), 20u);

    transcribe_run_params rp;
    std::memset(&rp, 0x5a, sizeof(rp));
    transcribe_run_params_init(&rp);
    EXPECT_EQ(rp.struct_size, 64u);
    EXPECT_EQ(rp.task, 0);
    EXPECT_EQ(rp.timestamps, 1);
    EXPECT_EQ(rp.pnc | rp.itn, 0);
    EXPECT_EQ(rp.language, nullptr);
    EXPECT_EQ(rp.target_language, nullptr);
    EXPECT_FALSE(rp.include_special_tokens);
    EXPECT_EQ(rp.ext, nullptr);
    // The default is -1 and not zero, so a caller with the shorter 56-byte record must be given it
    // explicitly; zeroing the remainder would not do.
    EXPECT_EQ(rp.speculative_tokens, -1);
    EXPECT_EQ(offsetof(transcribe_run_params, ext), 48u);
    // 56 is both the end of the shorter layout and the place of the first field added after it.
    // Moving this field would break callers built against that layout.
    EXPECT_EQ(offsetof(transcribe_run_params, speculative_tokens), 56u);

    transcribe_whisper_run_ext we;
    transcribe_whisper_run_ext_init(&we);
    EXPECT_EQ(we.struct_size, 80u);
    // The tag is an integer field, so it is compared here by its bytes in memory, in the order
    // they read.
    EXPECT_EQ(std::memcmp(&we.tag, "WHRN", 4), 0);
    EXPECT_EQ(we.max_prompt_tokens, 223);
    EXPECT_FLOAT_EQ(we.temperature_increment, 0.2f);
    EXPECT_FLOAT_EQ(we.compression_ratio_threshold, 2.4f);
    EXPECT_FLOAT_EQ(we.logprob_threshold, -1.0f);
    EXPECT_FLOAT_EQ(we.no_speech_threshold, 0.6f);
    EXPECT_FLOAT_EQ(we.max_initial_timestamp, 1.0f);
    // The last float starts at 76 and ends at 80, which is the smallest size the test family takes
    // for this block.
    EXPECT_EQ(offsetof(transcribe_whisper_run_ext, max_initial_timestamp), 76u);

    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    EXPECT_EQ(caps.struct_size, 32u);
    EXPECT_EQ(sizeof(transcribe_segment), 48u);
    EXPECT_EQ(sizeof(transcribe_word), 48u);
    EXPECT_EQ(sizeof(transcribe_token), 48u);
    // The timings' first layout (24 bytes) with the thread counts appended.
    EXPECT_EQ(offsetof(transcribe_timings, decode_ms), 20u);
    // The two counts follow directly on the 24 bytes of the first layout, so a caller that
    // declares 24 still gets the times in their old places.
    EXPECT_EQ(offsetof(transcribe_timings, n_threads), 24u);
    EXPECT_EQ(offsetof(transcribe_timings, n_step_threads), 28u);
    transcribe_timings timings;
    std::memset(&timings, 0x5a, sizeof(timings));
    transcribe_timings_init(&timings);
    EXPECT_EQ(timings.struct_size, 32u);
    EXPECT_EQ(timings.decode_ms, 0.0f);
    EXPECT_EQ(timings.n_threads, 0);
    EXPECT_EQ(timings.n_step_threads, 0);

    // Null records are ignored.
    transcribe_model_params_init(nullptr);
    // There is nothing to assert for these calls: the test passes if they return without touching
    // memory.
    transcribe_session_params_init(nullptr);
    transcribe_run_params_init(nullptr);
    transcribe_whisper_run_ext_init(nullptr);
    transcribe_capabilities_init(nullptr);
    transcribe_result_entry_init(nullptr);
}

// The numbers are spelled out rather than taken from the enum, which pins the values that callers
// see. 18 has a text and 19 has none, and a negative number gets the same fallback text.
TEST(EngineInterface, StatusTexts) {
    const struct {
        int status;
        const char * text;
    } cases[] = {
        {0, "ok"},
        {1, "invalid argument"},
        {4, "gguf load error"},
        {13, "aborted by callback"},
        {14, "caller-owned struct missing or has bad struct_size"},
        {18, "output truncated: decode hit the context/generation cap before end-of-stream"},
        {19, "unknown status"},
        {-1, "unknown status"},
    };
    for (const auto & c : cases) EXPECT_STREQ(transcribe_status_str(c.status), c.text) << c.status;
}

// The checks have an order: a size too small for the header gives 14, then a wrong tag gives 1,
// then a size below the family's minimum gives 14. The first row breaks two rules at once and must
// report the size.
TEST(EngineInterface, CheckStructSize) {
    // The members add up to 8 + 4 + 4 + 64 = 80 bytes, so the memory is there whatever size a row
    // declares; the size field is what is being judged.
    struct Block {
        uint64_t size;
        uint32_t tag;
        uint32_t pad;
        char rest[64];
    };
    const struct {
        uint64_t size;
        uint32_t tag;
        int want;
    } cases[] = {
        {8, TRANSCRIBE_TAG_PKST, 14},   // too short even for a header: size wins over tag
        {80, TRANSCRIBE_TAG_PKST, 1},   // right size, wrong tag
        {40, TRANSCRIBE_TAG_WHRN, 14},  // right tag, below the family's minimum
        {80, TRANSCRIBE_TAG_WHRN, 0},
    };
    for (const auto & c : cases) {
        Block b{c.size, c.tag, 0, {}};
        EXPECT_EQ(transcribe::check_struct_size(&b, TRANSCRIBE_TAG_WHRN, 80), c.want) << c.size;
    }
    // A null block is accepted, since a run need not carry an extension.
    EXPECT_EQ(transcribe::check_struct_size(nullptr, TRANSCRIBE_TAG_WHRN, 80), 0);
}

// Calls that return a status answer 1 for a null handle; queries answer with an empty string,
// false or zero, so callers may print or compare the answer without a check.
TEST(EngineInterface, NullHandlesGiveNeutralAnswers) {
    // The address 0x1 is a marker that is not dereferenced. It shows that a failing call really
    // writes null to its output, which a pointer that started as null could not show.
    transcribe_model * model = reinterpret_cast<transcribe_model *>(0x1);
    EXPECT_EQ(transcribe_model_load_file("x", nullptr, nullptr), 1);
    EXPECT_EQ(transcribe_model_load_file(nullptr, nullptr, &model), 1);
    EXPECT_EQ(model, nullptr);
    EXPECT_STREQ(transcribe_model_name(nullptr), "");
    EXPECT_STREQ(transcribe_model_backend_name(nullptr), "");
    EXPECT_STREQ(transcribe_model_device_description(nullptr), "");
    EXPECT_FALSE(transcribe_model_supports(nullptr, 3));
    EXPECT_FALSE(transcribe_model_supports_extension(nullptr, 0, TRANSCRIBE_TAG_WHRN));
    transcribe_session * session = reinterpret_cast<transcribe_session *>(0x1);
    EXPECT_EQ(transcribe_session_init(nullptr, nullptr, &session), 1);
    EXPECT_EQ(session, nullptr);
    EXPECT_EQ(transcribe_session_init(nullptr, nullptr, nullptr), 1);
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    EXPECT_EQ(transcribe_session_capabilities(nullptr, &caps), 1);
    float sample = 0.0f;
    // The sample pointer and count are valid, leaving the null session as the one reason for the
    // refusal.
    EXPECT_EQ(transcribe_run(nullptr, &sample, 1, nullptr), 1);
    EXPECT_STREQ(transcribe_result_text(nullptr), "");
    EXPECT_STREQ(transcribe_result_language(nullptr), "");
    EXPECT_EQ(transcribe_result_n_tokens(nullptr), 0);
    transcribe_timings t;
    // The session init is borrowed for its size: it writes 24, which is also the first layout of
    // the timings. The record thus looks like one from a caller without the thread counts.
    transcribe_session_params_init(reinterpret_cast<transcribe_session_params *>(&t));
    EXPECT_EQ(t.struct_size, 24u);
    EXPECT_EQ(transcribe_result_timings(nullptr, &t), 1);
    transcribe_session_set_abort_callback(nullptr, nullptr, nullptr);
    transcribe_model_free(nullptr);
    transcribe_session_free(nullptr);
}

// The sink is one setting for the whole process, so the parts below replace it in turn, and the
// last part leaves it null for the tests that follow.
TEST(EngineInterface, LogLinesAreCutAndASinkThatThrowsIsContained) {
    std::vector<std::string> seen;
    // The sink is a plain function pointer, so the lambda captures nothing and reaches the vector
    // through the user pointer. The vector must outlive the sink's registration.
    transcribe::engine_set_log_sink(
        [](int, const char * text, void * user) { static_cast<std::vector<std::string> *>(user)->emplace_back(text); },
        &seen);
    const std::string long_text(3000, 'x');
    transcribe::engine_log(transcribe::LOG_INFO, "%s", long_text.c_str());
    ASSERT_EQ(seen.size(), 1u);
    // 3000 characters come out as 1023, which with the terminator makes 1024 bytes. The line is
    // cut and still delivered, not dropped.
    EXPECT_EQ(seen[0].size(), 1023u);

    transcribe::engine_set_log_sink(&transcribe::engine_silent_log_sink, nullptr);
    testing::internal::CaptureStderr();
    transcribe::engine_log(transcribe::LOG_ERROR, "dropped");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // The exception must not leave engine_log. The formatted message goes to standard error
    // instead, so "hello %d" appears there as "hello 5" after the notice.
    transcribe::engine_set_log_sink([](int, const char *, void *) { throw std::runtime_error("sink"); }, nullptr);
    testing::internal::CaptureStderr();
    transcribe::engine_log(transcribe::LOG_ERROR, "hello %d", 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "transcribe: log callback threw; message dropped: hello 5\n");

    // Without a sink, lines go to standard error with a newline added and no level in front.
    transcribe::engine_set_log_sink(nullptr, nullptr);
    testing::internal::CaptureStderr();
    transcribe::engine_log(transcribe::LOG_WARN, "plain %s", "line");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "plain line\n");
}
