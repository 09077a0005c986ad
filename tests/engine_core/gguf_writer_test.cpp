// The gguf-writer command: what it writes is what ggml's reader reads back, and the values it
// hands out for oracles are the values in the file.
#include "support.hpp"
#include "support/process.hpp"
#include "support/test_paths.hpp"

#include <cstring>

using namespace engine_test;

namespace {

// Runs the command; its standard error goes to err_path.
int run_writer(const std::string & args, const std::string & err_path = "/dev/null") {
    // The redirection is part of the command string, and args and err_path go in unquoted, so the
    // paths must hold no spaces. By default the command's messages are dropped; RefusesBadSpecs
    // passes a real file because it checks them.
    return orvi::testing::run_tool(std::string(orvi::testing::paths::gguf_writer) + " " + args + " 2>" + err_path,
                                   orvi::testing::Streams::StdoutOnly)
        .exit_code;
}

}  // namespace

// One spec exercises scalar keys, the three array kinds, and tensors filled both from a seed and
// from listed values. The written file is then read back twice: through ggml, and through the raw
// float files put in the values directory.
TEST(GgufWriterCommand, WritesMetadataTensorsAndTheirValues) {
    TempDir dir;
    // The directory is made before the command runs and is passed as its third argument;
    // RefusesBadSpecs runs with two.
    std::filesystem::create_directory(dir.file("values"));
    // The values are picked apart by their width and rounding: 12345678901 does not fit in 32
    // bits, so a narrowed write would show, and 0.5, -1.5 and -2.5 are exact in binary, so they
    // can be compared with equality. 0.1 is not exact and needs a tolerance below.
    write_bytes(dir.file("spec.json"), R"({
      "kv": [ ["general.architecture", "string", "whisper"], ["w.n_layer", "u32", 4], ["w.eps", "f32", 0.5],
              ["w.flag", "bool", true], ["w.big", "u64", 12345678901], ["w.neg", "i32", -7],
              ["tokenizer.ggml.tokens", "string_array", ["<s>", "a", "b"]],
              ["tokenizer.ggml.scores", "f32_array", [0.0, -1.5, -2.5]],
              ["tokenizer.ggml.token_type", "i32_array", [3, 1, 1]] ],
      "tensors": [ {"name": "enc.w", "type": "f32", "ne": [4, 3], "seed": 9, "scale": 0.25},
                   {"name": "enc.h", "type": "f16", "ne": [3], "values": [1.0, 0.1, -2.0]},
                   {"name": "enc.q", "type": "q8_0", "ne": [32], "seed": 4},
                   {"name": "enc.idx", "type": "i32", "ne": [2], "values": [5, -1]} ] })");
    ASSERT_EQ(run_writer(dir.file("spec.json").string() + " " + dir.file("m.gguf").string() + " " +
                         dir.file("values").string()),
              0);
    // The engine's own check of the file must pass as well, before ggml's reader is tried on it.
    EXPECT_EQ(transcribe::gguf_check_file(dir.file("m.gguf"), "test"), 0);

    ggml_context * data = nullptr;
    // The false is no_alloc: the reader allocates the tensors in data and loads their bytes, which
    // is why t->data can be read directly further down.
    gguf_init_params p{false, &data};
    gguf_context * g = gguf_init_from_file(dir.file("m.gguf").c_str(), p);
    ASSERT_NE(g, nullptr);
    std::string s;
    uint32_t u = 0;
    float f = 0;
    std::vector<std::string> tokens;
    std::vector<float> scores;
    std::vector<int32_t> types;
    EXPECT_EQ(transcribe::kv_find_string(g, "general.architecture", s), 1);
    EXPECT_EQ(s, "whisper");
    EXPECT_EQ(transcribe::kv_find_u32(g, "w.n_layer", u), 1);
    EXPECT_EQ(u, 4u);
    EXPECT_EQ(transcribe::kv_find_f32(g, "w.eps", f), 1);
    EXPECT_EQ(f, 0.5f);
    // gguf_find_key gives -1 for an absent key, and ggml's getter then aborts rather than
    // returning a status, so a lost key ends the test program here.
    EXPECT_EQ(gguf_get_val_u64(g, gguf_find_key(g, "w.big")), 12345678901u);
    EXPECT_EQ(gguf_get_val_i32(g, gguf_find_key(g, "w.neg")), -7);
    EXPECT_EQ(transcribe::kv_get_string_array(g, "tokenizer.ggml.tokens", tokens), 1);
    EXPECT_EQ(tokens, (std::vector<std::string>{"<s>", "a", "b"}));
    EXPECT_EQ(transcribe::kv_get_f32_array(g, "tokenizer.ggml.scores", scores), 1);
    EXPECT_EQ(scores, (std::vector<float>{0.0f, -1.5f, -2.5f}));
    EXPECT_EQ(transcribe::kv_get_i32_array(g, "tokenizer.ggml.token_type", types), 1);
    EXPECT_EQ(types, (std::vector<int32_t>{3, 1, 1}));

    auto values_file = [&](const std::string & name) {
        // A values file is bare 32-bit floats with no header, so the count comes from the size:
        // enc.w has 12 values and 48 bytes.
        const std::string b = read_bytes(dir.file("values/" + name + ".f32"));
        std::vector<float> v(b.size() / 4);
        std::memcpy(v.data(), b.data(), b.size());
        return v;
    };
    // F32: the seeded values themselves, and the same on every run.
    ggml_tensor * w = ggml_get_tensor(data, "enc.w");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->ne[0], 4);
    EXPECT_EQ(w->ne[1], 3);
    // The arguments repeat the spec's entry for enc.w: seed 9, 4 * 3 = 12 values, scale 0.25.
    // Changing the spec means changing them here too.
    const std::vector<float> expected = gguf_writer::random_values(9, 12, 0.25f);
    EXPECT_EQ(std::vector<float>(static_cast<float *>(w->data), static_cast<float *>(w->data) + 12), expected);
    EXPECT_EQ(values_file("enc.w"), expected);
    // The scale bounds the magnitude of the seeded values, on both sides of zero.
    for (float v : expected) EXPECT_LE(std::abs(v), 0.25f);
    // F16 and Q8_0: the values file holds what the file's bytes decode to.
    for (const char * name : {"enc.h", "enc.q"}) {
        ggml_tensor * t = ggml_get_tensor(data, name);
        ASSERT_NE(t, nullptr) << name;
        std::vector<float> decoded(static_cast<size_t>(ggml_nelements(t)));
        // Decoding goes through ggml's own routine for the type. Both sides start from the same
        // stored bytes, so exact equality holds even though the formats lose precision. The 32
        // values of enc.q fill exactly one q8_0 block.
        ggml_get_type_traits(t->type)->to_float(t->data, decoded.data(), ggml_nelements(t));
        EXPECT_EQ(values_file(name), decoded) << name;
    }
    // 1.0 is exact in half precision. The nearest half to 0.1 is about 0.0999756, off by some
    // 0.00002, hence the tolerance on the next check.
    EXPECT_EQ(values_file("enc.h")[0], 1.0f);
    EXPECT_NEAR(values_file("enc.h")[1], 0.1f, 1e-3f);
    ggml_tensor * idx = ggml_get_tensor(data, "enc.idx");
    ASSERT_NE(idx, nullptr);
    EXPECT_EQ(idx->type, GGML_TYPE_I32);
    EXPECT_EQ(static_cast<int32_t *>(idx->data)[1], -1);
    // The gguf context does not own the tensor context that was created through p, so each is
    // freed separately.
    gguf_free(g);
    ggml_free(data);
}

// A spec that cannot be turned into a file gives exit code 1 and a message on standard error,
// while a call without arguments gives 2.
TEST(GgufWriterCommand, RefusesBadSpecs) {
    TempDir dir;
    // Each spec breaks one rule: an unlisted type, one value for two elements, 33 elements where
    // q8_0 packs blocks of 32, an extent of zero, and text that does not parse. For the last, just
    // the command's message prefix is matched.
    const struct {
        const char * spec;
        const char * message;
    } cases[] = {
        {R"({"kv": [["k", "u128", 1]]})", "unknown value type: u128"},
        {R"({"tensors": [{"name": "t", "type": "f32", "ne": [2], "values": [1]}]})", "value count differs"},
        {R"({"tensors": [{"name": "t", "type": "q8_0", "ne": [33], "seed": 1}]})", "block size"},
        {R"({"tensors": [{"name": "t", "type": "f32", "ne": [0], "seed": 1}]})", "extents must be positive"},
        {"not json", "gguf-writer: "},
    };
    for (const auto & c : cases) {
        write_bytes(dir.file("bad.json"), c.spec);
        EXPECT_EQ(run_writer(dir.file("bad.json").string() + " " + dir.file("bad.gguf").string(), dir.file("err.txt")), 1)
            << c.spec;
        const std::string err = read_bytes(dir.file("err.txt"));
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    EXPECT_EQ(run_writer(""), 2);
}
