// libFuzzer target: mutated Qwen3-ASR model files go through the family's whole load path (keys
// and their checks, the byte-level BPE tokenizer and the chat pieces, front-end tables, weight
// checks, upload and the packing of the gate and up matrices). The run command starts from a
// valid tiny model that the initialiser writes into the corpus folder named by QWEN3_FUZZ_SEED.
#include "engine_qwen3/tiny_qwen3.hpp"
#include "gguf_writer.hpp"
#include "support/family_load_fuzz.hpp"

#include <cstdio>
#include <string>

namespace {

// One encoder and one decoder layer, widths of 8 and 16.
void write_seed(const char * path) {
    orvi::testing::qwen3::TinySpec spec;
    spec.enc_layers = 1;
    spec.d = 8;
    spec.ffn = 8;
    spec.bins = 16;
    spec.hidden_c = 2;
    spec.dec_layers = 1;
    spec.h = 16;
    spec.inter = 16;
    spec.n_heads = 2;
    spec.n_kv = 1;
    gguf_writer::GgufBuilder b;
    orvi::testing::qwen3::build_tiny(b, spec);
    std::string error;
    if (!b.write(path, &error)) std::fprintf(stderr, "seed: %s\n", error.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int * argc, char *** argv) {
    orvi::testing::fuzz_initialize_with_seed(*argc, *argv, "QWEN3_FUZZ_SEED", write_seed);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    orvi::testing::fuzz_load_bytes("qwen3-load-fuzz", data, size);
    return 0;
}
