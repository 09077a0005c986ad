// libFuzzer target: mutated Granite speech model files go through the family's whole load path
// (keys and their checks, the byte-level BPE tokenizer and the prompt pieces, front-end tables,
// weight checks, upload, the batch-norm folding and the packing of the gate and up matrices).
// The run command starts from a valid tiny model that the initialiser writes into the corpus
// folder named by GRANITE_FUZZ_SEED.
#include "engine_granite/tiny_granite.hpp"
#include "gguf_writer.hpp"
#include "support/family_load_fuzz.hpp"

#include <cstdio>
#include <string>

namespace {

// Two encoder layers and one decoder layer, all of width 8, with an output matrix of its own: the
// two vocabulary-wide matrices are most of the file, which must stay within the run's -max_len.
void write_seed(const char * path) {
    orvi::testing::granite::TinySpec spec;
    spec.enc_layers = 2;
    spec.cat = {};
    spec.dec_layers = 1;
    spec.h = 8;
    spec.n_heads = 2;
    spec.n_kv = 1;
    spec.inter = 16;
    gguf_writer::GgufBuilder b;
    orvi::testing::granite::build_tiny(b, spec);
    std::string error;
    if (!b.write(path, &error)) std::fprintf(stderr, "seed: %s\n", error.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int * argc, char *** argv) {
    orvi::testing::fuzz_initialize_with_seed(*argc, *argv, "GRANITE_FUZZ_SEED", write_seed);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    orvi::testing::fuzz_load_bytes("granite-load-fuzz", data, size);
    return 0;
}
