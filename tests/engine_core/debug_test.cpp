// Environment switches and tensor dump files.
#include "support.hpp"

#include "debug.hpp"
#include "threads.hpp"

#include <atomic>
#include <cmath>
#include <cstring>

using namespace engine_test;
using namespace transcribe;

// Checks how environment variables become options, and how tensors are dumped as a raw float file
// with a JSON description beside it. The switch tests set variables through ScopedEnv, fold them
// into parameter records with apply_env_overrides, and read the outcome through an OptionsScope
// or, with no scope open, straight from the environment. The dump tests share a fixture that
// resets the dump state around each test, because dump_init decides once and keeps its answer.
// They then read the files back from a temporary directory or compare the text captured from
// stderr.
TEST(DebugEnv, FlagsValuesAndOverrides) {
    // The words carry no meaning here: "false" and "off" turn a switch on, while unset, empty, "0"
    // and "00" leave it off.
    const struct {
        const char * value;
        bool flag;
    } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"00", false}, {"1", true},
                 {"yes", true},    {"false", true}, {"off", true}};
    for (const auto & c : cases) {
        ScopedEnv env("ORVI_TEST_SWITCH", c.value);
        EXPECT_EQ(env_flag("ORVI_TEST_SWITCH"), c.flag) << (c.value ? c.value : "(unset)");
        // A value and a flag differ for "0": env_value returns it, although env_flag says no.
        // Empty text counts as unset for both.
        EXPECT_EQ(env_value("ORVI_TEST_SWITCH").has_value(), c.value != nullptr && *c.value != '\0');
    }
    {
        ScopedEnv on("ORVI_TEST_ON", "1"), off("ORVI_TEST_OFF", "1");
        // With both variables set the on variable wins, even against a fallback of false.
        EXPECT_TRUE(env_override("ORVI_TEST_ON", "ORVI_TEST_OFF", false));
    }
    {
        ScopedEnv off("ORVI_TEST_OFF", "1");
        // The on variable ended with the previous block, so the off variable alone beats a
        // fallback of true. The next call names an off variable that this test never sets and gets
        // the fallback back.
        EXPECT_FALSE(env_override("ORVI_TEST_ON", "ORVI_TEST_OFF", true));
        EXPECT_TRUE(env_override("ORVI_TEST_ON", "ORVI_TEST_NONE", true));
    }
}

// The environment fills only the fields a caller left at their defaults; outside a scope the
// families see those defaults, inside one the scope's options.
TEST(DebugEnv, OverridesFillTheRecordsDefaults) {
    const struct {
        // A null pointer leaves that variable unset. The caller column is the field before
        // apply_env_overrides, and the choice column is the field after it.
        const char *no, *force;
        int32_t caller, choice;
        // The inputs stand for a family's own encoder and decoder flags. They are picked so that
        // an override shows: a forced row has at least one input that must flip, and the row that
        // stays at the default feeds true and false and expects the same pair back.
        bool enc_in, dec_in, enc_out, dec_out;
    } flash[] = {
        {"1", "1", TRANSCRIBE_FLASH_DEFAULT, TRANSCRIBE_FLASH_ON, false, false, true, true},  // force wins
        {"1", nullptr, TRANSCRIBE_FLASH_DEFAULT, TRANSCRIBE_FLASH_OFF, true, true, false, false},
        {"0", nullptr, TRANSCRIBE_FLASH_DEFAULT, TRANSCRIBE_FLASH_DEFAULT, true, false, true, false},  // "0": no
        {nullptr, "1", TRANSCRIBE_FLASH_DEFAULT, TRANSCRIBE_FLASH_ON, false, true, true, true},
        {nullptr, "1", TRANSCRIBE_FLASH_OFF, TRANSCRIBE_FLASH_OFF, true, true, false, false},  // the caller's
        {"1", nullptr, TRANSCRIBE_FLASH_ON, TRANSCRIBE_FLASH_ON, false, false, true, true},
    };
    for (const auto & f : flash) {
        ScopedEnv no("TRANSCRIBE_NO_FLASH", f.no), force("TRANSCRIBE_FORCE_FLASH", f.force);
        transcribe_session_params p;
        transcribe_session_params_init(&p);
        p.flash_attn = f.caller;
        // The caller's value has to be in the record before this call, since only a field still at
        // its default is filled.
        apply_env_overrides(p);
        EXPECT_EQ(p.flash_attn, f.choice);
        bool enc = f.enc_in, dec = f.dec_in;
        {
            // The scope sits in its own block so that it is closed before the check without a
            // scope below.
            const OptionsScope scope({{}, p.flash_attn});
            flash_attn_override(enc, dec);
        }
        EXPECT_EQ(enc, f.enc_out);
        EXPECT_EQ(dec, f.dec_out);
        // Rows with a caller's choice are left out because the environment alone knows nothing of
        // it. In the fifth row the caller says off but the force variable is set, so a call
        // without a scope would not give the expected false pair.
        if (f.caller == TRANSCRIBE_FLASH_DEFAULT) {
            enc = f.enc_in, dec = f.dec_in;
            flash_attn_override(enc, dec);  // no scope: the environment as it stands
            EXPECT_EQ(enc, f.enc_out);
            EXPECT_EQ(dec, f.dec_out);
        }
    }

    ScopedEnv pw("TRANSCRIBE_CONV_NO_DIRECT_PW", "1"), dw_on("TRANSCRIBE_CONV_DIRECT_DW", "1"),
        dw_off("TRANSCRIBE_CONV_NO_DIRECT_DW", "1"), int8("TRANSCRIBE_NO_INT8", "1"),
        half("TRANSCRIBE_NO_HALF_STEPS", "0");
    transcribe_model_params m;
    transcribe_model_params_init(&m);
    m.conv_pointwise = TRANSCRIBE_CONV_DIRECT;
    apply_env_overrides(m);
    EXPECT_EQ(m.conv_pointwise, TRANSCRIBE_CONV_DIRECT);  // the caller's choice stays
    EXPECT_EQ(m.conv_depthwise, TRANSCRIBE_CONV_DIRECT);  // DIRECT wins over NO_DIRECT
    EXPECT_TRUE(m.no_int8);
    // TRANSCRIBE_NO_HALF_STEPS is set to "0", which counts as no. The other four fields have no
    // variable set by this test.
    EXPECT_FALSE(m.keep_quantised || m.no_int4 || m.no_interleave || m.f32_attention || m.no_half_steps);
    // No scope is open, so the environment answers and the DIRECT stored in m is not seen. IM2COL
    // then overrules the true that is passed to direct_conv as the family's preference.
    EXPECT_EQ(current_options().load.conv_pointwise, TRANSCRIBE_CONV_IM2COL);
    EXPECT_FALSE(direct_conv(current_options().load.conv_pointwise, true));
    // This record never goes through apply_env_overrides. It shows that inside a scope the
    // environment is not consulted again: no_int8 stays false although its variable is set.
    transcribe_model_params plain;
    transcribe_model_params_init(&plain);
    {
        const OptionsScope outer({m, TRANSCRIBE_FLASH_DEFAULT});
        {
            // The inner scope replaces the outer one as a whole and merges nothing from it;
            // closing it brings the outer options back.
            const OptionsScope inner({plain, TRANSCRIBE_FLASH_DEFAULT});
            EXPECT_FALSE(current_options().load.no_int8);
            EXPECT_TRUE(direct_conv(current_options().load.conv_pointwise, true));
        }
        EXPECT_TRUE(current_options().load.no_int8);
        EXPECT_EQ(current_options().load.conv_pointwise, TRANSCRIBE_CONV_DIRECT);
    }
    EXPECT_EQ(current_options_scope(), nullptr);
}

TEST(DebugEnv, ParallelWorkersTakeTheCallersOptions) {
    transcribe_model_params m;
    transcribe_model_params_init(&m);
    // Both options differ from their defaults, so a worker that missed the scope would not be
    // counted.
    m.f32_attention = true;
    const OptionsScope scope({m, TRANSCRIBE_FLASH_OFF});
    // Atomic because the callbacks may run at the same time on several threads.
    std::atomic<int> seen{0};
    EXPECT_TRUE(parallel_for(8, 4, [&](int) {
        const EngineOptions o = current_options();
        if (o.load.f32_attention && o.flash_attn == TRANSCRIBE_FLASH_OFF) seen.fetch_add(1);
        return true;
    }));
    // One count for each of the eight items means that none ran with other options.
    EXPECT_EQ(seen.load(), 8);
}

namespace {

// The dump state outlives a single test, so it is reset on both sides: before, against what ran
// earlier, and after, for what follows.
class DumpTest : public testing::Test {
protected:
    void SetUp() override { dump_reset_for_tests(); }
    void TearDown() override { dump_reset_for_tests(); }
    // The variable is set only while this helper runs. Later dumps still find the directory
    // because dump_init has stored its decision.
    void enable() {
        ScopedEnv env("TRANSCRIBE_DUMP_DIR", dir.path().c_str());
        // Capturing has to start before dump_init, which prints its notice during the call.
        testing::internal::CaptureStderr();
        ASSERT_TRUE(dump_init());
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "transcribe-debug: dumping tensors to " + dir.path().string() + "\n");
    }
    TempDir dir;
};

std::vector<float> read_floats(const std::string & path) {
    const std::string b = read_bytes(path);
    // The dump has no header, so the element count is the byte count divided by four.
    std::vector<float> v(b.size() / 4);
    std::memcpy(v.data(), b.data(), v.size() * 4);
    return v;
}

}  // namespace

TEST_F(DumpTest, OffUnlessTheDirectoryIsSetAndNotEmpty) {
    ScopedEnv env("TRANSCRIBE_DUMP_DIR", "");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(dump_init());
    EXPECT_FALSE(dump_enabled());
    const float v[2] = {1, 2};
    const int64_t shape[1] = {2};
    // With dumping off, valid data must cause neither output nor a file.
    dump_host_f32("x", v, 2, shape, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    // Decided once: setting the variable later changes nothing.
    ScopedEnv later("TRANSCRIBE_DUMP_DIR", dir.path().c_str());
    EXPECT_FALSE(dump_init());
}

TEST_F(DumpTest, TensorAndHostDumpsWithStagePrefix) {
    enable();
    CpuTensors tensors;
    // ggml lists the fastest-varying dimension first, so {5, 1, 7} appears in the JSON in
    // row-major order as [7, 1, 5]. The inner 1 is kept, while ggml's unused fourth dimension is
    // dropped.
    ggml_tensor * t = tensors.add(GGML_TYPE_F32, {5, 1, 7});
    ggml_tensor * row = tensors.add(GGML_TYPE_F32, {80});
    tensors.alloc();
    std::vector<float> values(35);
    // The 35 values run from -10 to 24, so the mean is (-10 + 24) / 2 = 7, and all three
    // statistics print as whole numbers.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) - 10.0f;
    ggml_backend_tensor_set(t, values.data(), 0, values.size() * 4);

    char prefix[32];
    std::snprintf(prefix, sizeof(prefix), "stream.chunk.%d.", 3);
    // The prefix is put in front of the file name as it stands, so it has to bring its own final
    // dot.
    dump_push_stage(prefix);
    dump_tensor("enc.pre_encode.out", t, "encoder.pre_encode");
    EXPECT_EQ(read_floats(dir.file("stream.chunk.3.enc.pre_encode.out.f32")), values);
    EXPECT_EQ(read_bytes(dir.file("stream.chunk.3.enc.pre_encode.out.json")),
              "{\n"
              "  \"name\": \"enc.pre_encode.out\",\n"
              "  \"stage\": \"encoder.pre_encode\",\n"
              "  \"shape\": [7, 1, 5],\n"
              "  \"dtype\": \"f32\",\n"
              "  \"layout\": \"row-major\",\n"
              "  \"min\": -10,\n"
              "  \"max\": 24,\n"
              "  \"mean\": 7,\n"
              "  \"source\": { \"kind\": \"cpp\" }\n"
              "}\n");
    const int64_t shape[2] = {5, 7};
    // This writes over the files of the tensor dump. A host shape is recorded in the order given,
    // the JSON name includes the stage prefix, and there is no "stage" entry.
    dump_host_f32("enc.pre_encode.out", values.data(), 35, shape, 2);
    const std::string json = read_bytes(dir.file("stream.chunk.3.enc.pre_encode.out.json"));
    EXPECT_NE(json.find("\"name\": \"stream.chunk.3.enc.pre_encode.out\",\n"), std::string::npos);
    EXPECT_NE(json.find("\"shape\": [5, 7],\n"), std::string::npos);
    EXPECT_EQ(json.find("\"stage\""), std::string::npos);
    dump_pop_stage();
    dump_pop_stage();  // empty stack: nothing happens
    dump_host_f32("plain", values.data(), 35, shape, 2);
    EXPECT_TRUE(std::filesystem::exists(dir.file("plain.f32")));

    // Trailing dimensions of 1 are dropped, so a plain row reports one extent.
    EXPECT_EQ(dump_tensor_shape(row), std::vector<int64_t>{80});
}

TEST_F(DumpTest, StatisticsSkipNaNAndWriteNull) {
    enable();
    const float nan = std::nanf("");
    // Minimum and maximum come from 1 and 3, but the mean takes the NaN in. JSON has no NaN, so
    // null is written.
    const float some[3] = {1.0f, nan, 3.0f};
    const int64_t s3[1] = {3};
    dump_host_f32("some", some, 3, s3, 1);
    const std::string a = read_bytes(dir.file("some.json"));
    EXPECT_NE(a.find("\"min\": 1,\n"), std::string::npos);
    EXPECT_NE(a.find("\"max\": 3,\n"), std::string::npos);
    EXPECT_NE(a.find("\"mean\": null,\n"), std::string::npos);
    const float all[2] = {nan, nan};
    const int64_t s2[1] = {2};
    dump_host_f32("all", all, 2, s2, 1);
    const std::string b = read_bytes(dir.file("all.json"));
    EXPECT_NE(b.find("\"min\": null,\n"), std::string::npos);
    EXPECT_NE(b.find("\"max\": null,\n"), std::string::npos);
    // Nine significant digits are enough to read a float back exactly.
    const float third[1] = {1.0f / 3.0f};
    const int64_t s1[1] = {1};
    dump_host_f32("third", third, 1, s1, 1);
    EXPECT_NE(read_bytes(dir.file("third.json")).find("\"min\": 0.333333343,\n"), std::string::npos);
}

TEST_F(DumpTest, BadNamesShapesAndTypesAreSkipped) {
    enable();
    const float v[6] = {1, 2, 3, 4, 5, 6};
    const int64_t s23[2] = {2, 3};
    const int64_t s0[2] = {0, 6};
    // Some rows also fix the order of the checks. Row "z" has a shape product of 6 against a count
    // of 0 but reports the zero count, and row "n" has a product of 0 against 6 but reports the
    // bad extent.
    const struct {
        const char * name;
        int64_t count;
        const int64_t * shape;
        int dims;
        const char * message;
    } cases[] = {
        {"a/b", 6, s23, 2, "transcribe-debug: dump_host_f32: rejecting unsafe name \"a/b\""},
        {"a\tb", 6, s23, 2, "transcribe-debug: dump_host_f32: rejecting unsafe name \"a\tb\""},
        {"..\\x", 6, s23, 2, "rejecting unsafe name"},
        {nullptr, 6, s23, 2, "dump_host_f32: rejecting unsafe name \"(null)\""},
        {"p", 5, s23, 2, "transcribe-debug: dump_host_f32(\"p\"): shape product 6 != n_elem 5"},
        {"z", 0, s23, 2, "transcribe-debug: dump_host_f32(\"z\"): null data or zero elements"},
        {"m", 6, nullptr, 2, "transcribe-debug: dump_host_f32(\"m\"): missing shape"},
        {"n", 6, s0, 2, "transcribe-debug: dump_host_f32(\"n\"): non-positive shape[0]=0"},
    };
    for (const auto & c : cases) {
        testing::internal::CaptureStderr();
        dump_host_f32(c.name, v, c.count, c.shape, c.dims);
        EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos) << c.message;
    }
    // A refused dump must not leave even an empty file behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    // Non-ASCII names are fine.
    dump_host_f32("gr\xc3\xb6\xc3\x9f" "e", v, 6, s23, 2);
    EXPECT_TRUE(std::filesystem::exists(dir.file("gr\xc3\xb6\xc3\x9f" "e.f32")));

    // The context holds tensor headers only, so the type is reported for a tensor that has no
    // data.
    ggml_init_params ip{ggml_tensor_overhead() * 2, nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * half = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 4);
    testing::internal::CaptureStderr();
    dump_tensor("h", half);
    dump_tensor("nul", nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("dump_tensor(\"h\"): only fp32 supported, got f16"), std::string::npos);
    EXPECT_NE(err.find("dump_tensor(\"nul\"): null tensor"), std::string::npos);
    ggml_free(ctx);

    // A missing directory shows as "cannot open".
    dump_push_stage("missing/");
    testing::internal::CaptureStderr();
    // The slash comes from the stage prefix and not from the name, so the name check passes and
    // opening the file is what fails.
    dump_host_f32("x", v, 6, s23, 2);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("dump_host_f32(\"x\"): cannot open "), std::string::npos);
    dump_pop_stage();
}
