// gguf-writer SPEC.json OUT.gguf [VALUES_DIR]
//
// SPEC.json:
//   { "kv": [ ["general.architecture", "string", "whisper"], ["x.n_layer", "u32", 2],
//             ["tokenizer.ggml.tokens", "string_array", ["a", "b"]], ... ],
//     "tensors": [ {"name": "enc.w", "type": "f32", "ne": [4, 3], "seed": 1, "scale": 0.5},
//                  {"name": "enc.b", "type": "f16", "ne": [4], "values": [1, 2, 3, 4]} ] }
// Value types: u32 i32 u64 f32 bool string string_array i32_array f32_array. Tensor types:
// f32 f16 q8_0 (seeded values or explicit values) and i32 (explicit values). With VALUES_DIR the
// stored float values of every tensor are written there as <name>.f32.
#include "gguf_writer.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>

using nlohmann::json;

namespace {

ggml_type tensor_type(const std::string & t) {
    if (t == "f32") return GGML_TYPE_F32;
    if (t == "f16") return GGML_TYPE_F16;
    if (t == "q8_0") return GGML_TYPE_Q8_0;
    if (t == "i32") return GGML_TYPE_I32;
    throw std::invalid_argument("unknown tensor type: " + t);
}

void add_kv(gguf_writer::GgufBuilder & b, const json & entry) {
    if (!entry.is_array() || entry.size() != 3) throw std::invalid_argument("kv entries are [key, type, value]");
    const std::string key = entry[0].get<std::string>();
    const std::string type = entry[1].get<std::string>();
    const json & v = entry[2];
    if (type == "u32") b.set_u32(key, v.get<uint32_t>());
    else if (type == "i32") b.set_i32(key, v.get<int32_t>());
    else if (type == "u64") b.set_u64(key, v.get<uint64_t>());
    else if (type == "f32") b.set_f32(key, v.get<float>());
    else if (type == "bool") b.set_bool(key, v.get<bool>());
    else if (type == "string") b.set_string(key, v.get<std::string>());
    else if (type == "string_array") b.set_string_array(key, v.get<std::vector<std::string>>());
    else if (type == "i32_array") b.set_i32_array(key, v.get<std::vector<int32_t>>());
    else if (type == "f32_array") b.set_f32_array(key, v.get<std::vector<float>>());
    else throw std::invalid_argument("unknown value type: " + type);
}

}  // namespace

int main(int argc, char ** argv) {
    constexpr const char* usage = "usage: gguf-writer SPEC.json OUT.gguf [VALUES_DIR]\n";
    // "--help" answers the usage; any other argument that begins with "-" is refused before
    // anything is read or written.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "gguf-writer: unknown option %s\n%s", argv[i], usage);
            return 2;
        }
    }
    if (argc < 3 || argc > 4) {
        std::fputs(usage, stderr);
        return 2;
    }
    try {
        std::ifstream in(argv[1]);
        if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
        const json spec = json::parse(in);
        gguf_writer::GgufBuilder b;
        for (const json & e : spec.value("kv", json::array())) add_kv(b, e);
        for (const json & t : spec.value("tensors", json::array())) {
            const std::string name = t.at("name").get<std::string>();
            const ggml_type type = tensor_type(t.at("type").get<std::string>());
            const auto ne = t.at("ne").get<std::vector<int64_t>>();
            if (type == GGML_TYPE_I32) {
                b.add_i32_tensor(name, ne, t.at("values").get<std::vector<int32_t>>());
            } else if (t.contains("values")) {
                b.add_tensor(name, type, ne, t.at("values").get<std::vector<float>>());
            } else {
                b.add_random_tensor(name, type, ne, t.value("seed", uint64_t{1}), t.value("scale", 1.0f));
            }
        }
        std::string error;
        if (!b.write(argv[2], &error) || (argc == 4 && !b.write_values(argv[3], &error))) {
            std::fprintf(stderr, "gguf-writer: %s\n", error.c_str());
            return 1;
        }
    } catch (const std::exception & e) {
        std::fprintf(stderr, "gguf-writer: %s\n", e.what());
        return 1;
    }
    return 0;
}
