// Metadata readers, weight checks and the structural check of model files.
#include "support.hpp"

#include <cstring>
#include <limits>

using namespace engine_test;
using namespace transcribe;

namespace {

// Writes the builder's file and opens it as the engine does (metadata only).
struct Opened {
    // Owned here and freed by the destructor, which skips it if opening failed. Pass an Opened by
    // reference, because a copy would free the same context twice.
    gguf_context * gguf = nullptr;
    std::string path;
    ~Opened() {
        if (gguf != nullptr) gguf_free(gguf);
    }
};

// Returns void because the ASSERT macros leave the function with a plain return. The result
// therefore goes out through a parameter.
void open_built(const TempDir & dir, gguf_writer::GgufBuilder & b, Opened & out) {
    out.path = dir.file("kv.gguf");
    ASSERT_TRUE(b.write(out.path));
    gguf_init_params p{true, nullptr};
    out.gguf = gguf_init_from_file(out.path.c_str(), p);
    ASSERT_NE(out.gguf, nullptr);
}

}  // namespace

TEST(GgufKv, ReadersCheckTypesAndReportAbsentFoundWrong) {
    TempDir dir;
    gguf_writer::GgufBuilder b;
    // 4294967295 has all 32 bits set, which makes it the value that tells signed from unsigned
    // reading apart.
    b.set_u32("u", 4294967295u).set_i32("i", -1).set_f32("f", 1.5f).set_bool("b", true).set_string("s", "text");
    b.set_string_array("sa", {"x", "y"}).set_i32_array("ia", {1, -2}).set_f32_array("fa", {0.5f});
    b.set_string_array("empty", {});
    Opened o;
    open_built(dir, b, o);
    const gguf_context * g = o.gguf;

    uint32_t u = 0;
    int32_t i = 0;
    float f = 0;
    std::string s = "keep";
    EXPECT_EQ(kv_find_u32(g, "u", u), KV_FOUND);
    EXPECT_EQ(u, 4294967295u);
    // kv_find_u32 takes no signed value, whereas kv_find_int accepts both integer types.
    EXPECT_EQ(kv_find_u32(g, "i", u), KV_WRONG_TYPE);
    EXPECT_EQ(kv_find_u32(g, "nope", u), KV_ABSENT);
    EXPECT_EQ(kv_find_int(g, "i", i), KV_FOUND);
    EXPECT_EQ(i, -1);
    // Cleared so that the next -1 cannot be left over from the read before.
    i = 0;
    EXPECT_EQ(kv_find_int(g, "u", i), KV_FOUND);  // UINT32 taken bit for bit
    EXPECT_EQ(i, -1);
    EXPECT_EQ(kv_find_int(g, "f", i), KV_WRONG_TYPE);
    EXPECT_EQ(kv_find_f32(g, "f", f), KV_FOUND);
    EXPECT_FLOAT_EQ(f, 1.5f);
    EXPECT_EQ(kv_find_string(g, "u", s), KV_WRONG_TYPE);
    // A reader that fails leaves the output as it was. The array readers keep to the same rule
    // below.
    EXPECT_EQ(s, "keep");
    EXPECT_EQ(kv_find_string(g, "s", s), KV_FOUND);
    EXPECT_EQ(s, "text");

    std::vector<std::string> sa{"old"};
    std::vector<int32_t> ia;
    std::vector<float> fa;
    EXPECT_EQ(kv_get_string_array(g, "ia", sa), KV_WRONG_TYPE);
    EXPECT_EQ(sa, std::vector<std::string>{"old"});
    // A single string is not taken as an array of one.
    EXPECT_EQ(kv_get_string_array(g, "s", sa), KV_WRONG_TYPE);
    EXPECT_EQ(kv_get_string_array(g, "sa", sa), KV_FOUND);
    EXPECT_EQ(sa, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(kv_get_i32_array(g, "ia", ia), KV_FOUND);
    EXPECT_EQ(ia, (std::vector<int32_t>{1, -2}));
    EXPECT_EQ(kv_get_i32_array(g, "fa", ia), KV_WRONG_TYPE);
    EXPECT_EQ(kv_get_f32_array(g, "fa", fa), KV_FOUND);
    EXPECT_EQ(fa, std::vector<float>{0.5f});
    EXPECT_EQ(kv_get_f32_array(g, "missing", fa), KV_ABSENT);
    // An empty array counts as found and clears the "x" and "y" from the earlier read.
    EXPECT_EQ(kv_get_string_array(g, "empty", sa), KV_FOUND);
    EXPECT_TRUE(sa.empty());

    EngineLogCapture log;
    EXPECT_EQ(kv_require_u32(g, "u", "fam", u), 0);
    // Status 4 covers both a missing key and one of the wrong type for the required readers.
    EXPECT_EQ(kv_require_u32(g, "i", "fam", u), 4);
    EXPECT_EQ(kv_require_f32(g, "missing", "fam", f), 4);
    EXPECT_EQ(kv_require_string(g, "s", "fam", s), 0);
    EXPECT_TRUE(log.contains("fam: required KV \"i\" missing or wrong type"));
    EXPECT_TRUE(log.contains("fam: required KV \"missing\" missing or wrong type"));
    bool flag = false;
    EXPECT_EQ(kv_optional_bool(g, "missing", "fam", true, flag), 0);
    EXPECT_TRUE(flag);
    // The default stands in only for an absent key. One that is present with the wrong type is an
    // error, even for an optional reader.
    EXPECT_EQ(kv_optional_bool(g, "i", "fam", false, flag), 4);
    EXPECT_TRUE(log.contains("fam: optional KV \"i\" has wrong type"));
    int32_t oi = 0;
    EXPECT_EQ(kv_optional_i32(g, "i", "fam", 7, oi), 0);
    EXPECT_EQ(oi, -1);
    EXPECT_EQ(kv_optional_i32(g, "missing", "fam", 7, oi), 0);
    EXPECT_EQ(oi, 7);
    EXPECT_EQ(kv_optional_string(g, "missing", "fam", "dflt", s), 0);
    EXPECT_EQ(s, "dflt");
    EXPECT_EQ(kv_optional_f32(g, "missing", "fam", 2.5f, f), 0);
    EXPECT_EQ(f, 2.5f);
    EXPECT_EQ(kv_optional_f32(g, "f", "fam", 2.5f, f), 0);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(kv_optional_f32(g, "i", "fam", 2.5f, f), 4);
    EXPECT_TRUE(log.contains("fam: KV i has wrong type"));
    // This reader takes no default argument, so whatever the vector holds beforehand plays that
    // part and survives an absent key.
    ia = {9};
    EXPECT_EQ(kv_optional_i32_array(g, "missing", "fam", ia), 0);
    EXPECT_EQ(ia, std::vector<int32_t>{9});
    EXPECT_EQ(kv_optional_i32_array(g, "ia", "fam", ia), 0);
    EXPECT_EQ(ia, (std::vector<int32_t>{1, -2}));
    EXPECT_EQ(kv_optional_i32_array(g, "fa", "fam", ia), 4);
    EXPECT_TRUE(log.contains("fam: KV fa has wrong type (expected int32 array)"));
}

// A norm operation aborts on a negative epsilon: the readers refuse one that is not finite and
// not negative.
TEST(GgufKv, EpsilonReadersRefuseNegativeAndNonFiniteValues) {
    // Zero is the lowest value accepted. NaN needs a row of its own because every ordered
    // comparison with it is false, so a test for "less than zero" alone would let it through.
    const struct {
        float value;
        transcribe_status want;
    } cases[] = {{1e-5f, 0},
                 {0.0f, 0},
                 {-1e-6f, 4},
                 {std::numeric_limits<float>::quiet_NaN(), 4},
                 {std::numeric_limits<float>::infinity(), 4}};
    for (const auto & c : cases) {
        SCOPED_TRACE(c.value);
        TempDir dir;
        gguf_writer::GgufBuilder b;
        b.set_f32("eps", c.value).set_u32("u", 1);
        Opened o;
        open_built(dir, b, o);
        EngineLogCapture log;
        float f = 0.0f;
        EXPECT_EQ(kv_require_eps(o.gguf, "eps", "fam", f), c.want);
        EXPECT_EQ(kv_optional_eps(o.gguf, "eps", "fam", 1.0f, f), c.want);
        // The message must appear exactly when the value is refused, so accepted values are also
        // checked for silence.
        EXPECT_EQ(log.contains("fam: eps must be a finite value >= 0"), c.want != 0) << log.all();
        // An absent key gives the default and success, whatever the file says under "eps".
        EXPECT_EQ(kv_optional_eps(o.gguf, "absent", "fam", 1e-6f, f), 0);
        EXPECT_EQ(f, 1e-6f);
        EXPECT_EQ(kv_require_eps(o.gguf, "u", "fam", f), 4);
    }
}

TEST(GgufKv, CapabilityFlagsAndLanguageLists) {
    TempDir dir;
    gguf_writer::GgufBuilder b;
    b.set_bool("stt.capability.streaming", true).set_bool("stt.capability.translate", false);
    b.set_string_array("general.languages", {});
    b.set_string_array("stt.translation.target_languages", {"de"});
    Opened o;
    open_built(dir, b, o);
    transcribe_model m;
    m.translate = true;    // family default, overridden by the file
    m.lang_detect = true;  // absent in the file: stays
    EXPECT_EQ(read_capability_flags(o.gguf, m), 0);
    EXPECT_FALSE(m.translate);
    EXPECT_TRUE(m.lang_detect);
    EXPECT_TRUE(m.streaming);
    // Fills the list first, so that the empty array in the file has something to clear.
    set_model_languages(m, {"en"});
    EXPECT_EQ(read_language_lists(o.gguf, m), 0);
    EXPECT_EQ(m.n_languages, 0);  // an empty list accepts every language
    EXPECT_EQ(m.languages, nullptr);
    // ASSERT and not EXPECT, because the following line reads element 0.
    ASSERT_EQ(m.n_target_languages, 1);
    EXPECT_STREQ(m.target_languages[0], "de");
    // A null context gives status 1, distinct from the 4 used for bad metadata.
    EXPECT_EQ(read_capability_flags(nullptr, m), 1);
    EXPECT_EQ(read_language_lists(nullptr, m), 1);
}

TEST(GgufKv, CheckWeightTensor) {
    // The weight check looks at names, types and extents only, so no tensor data is allocated.
    ggml_init_params ip{ggml_tensor_overhead() * 8, nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 384, 80);
    ggml_set_name(a, "a");
    ggml_tensor * c = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 384, 80, 3);
    ggml_set_name(c, "c");
    EngineLogCapture log;
    EXPECT_EQ(check_weight_tensor(ctx, "a", {GGML_TYPE_F32}, {384, 80}, "fam"), a);
    // Trailing extents of 1 may be written out or left off: {384, 80} and {384, 80, 1, 1} match
    // the same tensor.
    EXPECT_EQ(check_weight_tensor(ctx, "a", {GGML_TYPE_F16, GGML_TYPE_F32}, {384, 80, 1, 1}, "fam"), a);
    // Tensor "c" has a third extent of 3, so leaving that extent off is refused and not read as 1.
    // In the {383, 81} row both extents are wrong, but only ne[0] is reported, as the check stops
    // at the first mismatch. An empty type list accepts no type.
    const struct {
        const char * name;
        std::vector<ggml_type> types;
        std::vector<int64_t> ne;
        const char * message;
    } failing[] = {
        {"zz", {GGML_TYPE_F32}, {1}, "fam: missing tensor \"zz\""},
        {"c", {GGML_TYPE_F16}, {384, 80}, "fam: tensor \"c\" has unexpected non-1 ne[2]=3 (rank too high)"},
        {"a", {GGML_TYPE_F32}, {384, 80, 1, 1, 1}, "fam: bad expected_ne size 5 for \"a\""},
        {"a", {GGML_TYPE_F32}, {383, 81}, "fam: tensor \"a\" shape mismatch: expected ne[0]=383, got 384"},
        {"a", {GGML_TYPE_F16, GGML_TYPE_Q8_0}, {384, 80},
         "fam: tensor \"a\" type mismatch: expected one of {f16,q8_0}, got f32"},
        {"a", {}, {384, 80}, "fam: tensor \"a\" type mismatch: expected one of {}, got f32"},
    };
    for (const auto & f : failing) {
        log.clear();
        EXPECT_EQ(check_weight_tensor(ctx, f.name, f.types, f.ne, "fam"), nullptr) << f.message;
        // ASSERT guards the index below, and the count of one shows that a failure logs a single
        // line.
        ASSERT_EQ(log.lines().size(), 1u) << f.message;
        EXPECT_EQ(log.lines()[0], f.message);
    }
    // A long list of allowed types is cut inside the name that does not fit.
    log.clear();
    // Forty names of four characters with 39 commas between them would take 199 characters, more
    // than the 191 allowed between the braces.
    std::vector<ggml_type> many(40, GGML_TYPE_Q8_0);
    EXPECT_EQ(check_weight_tensor(ctx, "a", many, {384, 80}, "fam"), nullptr);
    const std::string line = log.lines().at(0);
    // The closing brace is still written after a cut, so it can mark the end of the list.
    const size_t open = line.find('{'), close = line.find('}');
    EXPECT_LE(close - open - 1, 191u);
    ggml_free(ctx);
}

// --- structural check of model files ------------------------------------------------------

namespace {

// Builds file images by hand, including ones that a proper writer would not produce. Integers are
// appended in the host's byte order, which matches GGUF on little-endian machines. Each call
// returns the object so that fields can be chained in file order.
struct Bytes {
    std::string b;
    Bytes & u32(uint32_t v) { return raw(&v, 4); }
    Bytes & u64(uint64_t v) { return raw(&v, 8); }
    Bytes & i64(int64_t v) { return raw(&v, 8); }
    // GGUF strings are a 64-bit length followed by the bytes, with no terminator.
    Bytes & str(const std::string & s) { return u64(s.size()).raw(s.data(), s.size()); }
    Bytes & raw(const void * p, size_t n) {
        b.append(static_cast<const char *>(p), n);
        return *this;
    }
    Bytes & pad_to(size_t align) {
        // The outer remainder keeps an aligned size unchanged: at 64 bytes with alignment 32 it
        // adds 0 and not 32, while at 57 bytes it adds 7.
        b.append((align - b.size() % align) % align, '\0');
        return *this;
    }
};

Bytes header(uint64_t n_tensors, uint64_t n_kv) {
    Bytes x;
    // Magic, version and two counts make 4 + 4 + 8 + 8 = 24 bytes.
    x.raw("GGUF", 4).u32(3).u64(n_tensors).u64(n_kv);
    return x;
}

transcribe_status check(const std::string & bytes) {
    return gguf_check_buffer(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), "test");
}

}  // namespace

TEST(GgufCheck, AcceptsWhatTheWriterWrites) {
    TempDir dir;
    const std::string path = write_test_model(dir, "ok.gguf", [](gguf_writer::GgufBuilder & b) {
        b.set_string_array("tokenizer.ggml.tokens", {"a", "b", "c"});
        // Q8_0 packs 32 values to a block, so a row of 64 is two whole blocks.
        b.add_random_tensor("q", GGML_TYPE_Q8_0, {64, 3}, 2);
        b.add_random_tensor("h", GGML_TYPE_F16, {5}, 3);
    });
    EXPECT_EQ(gguf_check_file(path, "test"), 0);
    // The same bytes must pass from memory as well as from disk.
    EXPECT_EQ(check(read_bytes(path)), 0);
}

TEST(GgufCheck, RefusesCountsAndSizesTheFileCannotHold) {
    EngineLogCapture log;
    // One F32 tensor of 4 elements at offset 0, with `ne0` and `offset` open to change.
    auto one_tensor = [](int64_t ne0, uint32_t type, uint64_t offset, size_t data_bytes) {
        Bytes x = header(1, 0);
        // The 24-byte header and 33 bytes of tensor description end at 57, so padding to 32 puts
        // the data section at byte 64.
        x.str("t").u32(1).i64(ne0).u32(type).u64(offset).pad_to(32);
        x.b.append(data_bytes, '\0');
        return x.b;
    };
    // Each image aims at one fault and keeps the rest plausible. The bad magic still has a full 24
    // bytes, the unaligned offset 4 would fit within its 64 data bytes, and the offset 2^62 is a
    // multiple of 32, so only its size is wrong. A Q8_0 row of 33 does not divide into blocks of
    // 32, and the huge extents multiply to more than 64 bits can hold. In the key rows, type 8 is
    // a string, 9 an array, 4 and 5 are 32-bit integers.
    const struct {
        const char * what;
        std::string bytes;
    } cases[] = {
        {"bad magic", std::string("GGUX") + std::string(20, '\0')},
        {"truncated header", std::string("GGUF\3\0\0\0", 8)},
        {"version 7", Bytes().raw("GGUF", 4).u32(7).u64(0).u64(0).b},
        {"key count beyond the limit", header(0, uint64_t{1} << 40).b},
        {"tensor count beyond the limit", header(uint64_t{1} << 40, 0).b},
        {"key longer than the file", header(0, 1).u64(uint64_t{1} << 50).b},
        {"string value longer than the file", header(0, 1).str("k").u32(8).u64(1000).raw("abc", 3).b},
        {"array of 2^40 strings", header(0, 1).str("k").u32(9).u32(8).u64(uint64_t{1} << 40).b},
        {"array longer than the file", header(0, 1).str("k").u32(9).u32(5).u64(1000).b},
        {"unknown value type", header(0, 1).str("k").u32(99).u32(0).b},
        {"array of arrays", header(0, 1).str("k").u32(9).u32(9).u64(1).b},
        {"alignment not a power of two", header(0, 1).str("general.alignment").u32(4).u32(24).b},
        {"rank 5", header(1, 0).str("t").u32(5).i64(1).i64(1).i64(1).i64(1).i64(1).u32(0).u64(0).b},
        {"zero extent", one_tensor(0, 0, 0, 64)},
        {"negative extent", one_tensor(-4, 0, 0, 64)},
        {"tensor type out of range", one_tensor(4, 200, 0, 64)},
        {"q8_0 row not a whole block", one_tensor(33, GGML_TYPE_Q8_0, 0, 128)},
        {"data past the end", one_tensor(4, 0, 0, 8)},
        {"offset past the end", one_tensor(4, 0, uint64_t{1} << 62, 64)},
        {"unaligned offset", one_tensor(4, 0, 4, 64)},
        {"huge extents", header(1, 0).str("t").u32(4).i64(INT64_MAX / 2).i64(INT64_MAX / 2).i64(4).i64(4).u32(0).u64(0).b},
    };
    for (const auto & c : cases) {
        // Without this, a message from an earlier case could satisfy the check below.
        log.clear();
        EXPECT_EQ(check(c.bytes), 4) << c.what;
        EXPECT_TRUE(log.contains("test: malformed gguf file: ")) << c.what;
    }
    // The counterpart to the refusals: four floats need 16 bytes, and a data section of exactly
    // that size is accepted.
    EXPECT_EQ(check(one_tensor(4, 0, 0, 16)), 0);
}
