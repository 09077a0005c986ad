// libFuzzer target: mutated Canary-Qwen model files go through the family's whole load path (keys
// and their checks, the byte-level BPE tokenizer and the chat template, front-end tables, weight
// checks, upload, batch-norm folding, the promotions and the gate/up packing). The run command
// starts from a valid tiny model that the initialiser writes into the corpus folder named by
// CANARY_QWEN_FUZZ_SEED.
#include "../../support/family_load_fuzz.hpp"
#include "../tiny_canary_qwen.hpp"

#include <cstdio>
#include <string>

namespace {

// One encoder and one language-model layer, widths of 8 and 16.
void write_seed(const char * path) {
    orvi::testing::canary_qwen::TinySpec spec;
    spec.enc_layers = 1;
    spec.d = 8;
    spec.d_ff = 8;
    spec.channels = 2;
    spec.dec_layers = 1;
    spec.D = 16;
    spec.inter = 16;
    spec.n_heads = 2;
    spec.n_kv = 1;
    gguf_writer::GgufBuilder b;
    orvi::testing::canary_qwen::build_tiny(b, spec);
    std::string error;
    if (!b.write(path, &error)) std::fprintf(stderr, "seed: %s\n", error.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int * argc, char *** argv) {
    orvi::testing::fuzz_initialize_with_seed(*argc, *argv, "CANARY_QWEN_FUZZ_SEED", write_seed);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    orvi::testing::fuzz_load_bytes("canary-qwen-load-fuzz", data, size);
    return 0;
}
