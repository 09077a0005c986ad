// libFuzzer target: mutated non-autoregressive Granite speech model files go through the
// family's whole load path (keys and their checks, the byte-level BPE tokenizer, front-end
// tables, weight checks, upload and the batch-norm folding). The run command starts from a
// valid tiny model that the initialiser writes into the corpus folder named by
// GRANITE_NAR_FUZZ_SEED.
#include "engine_granite_nar/tiny_granite_nar.hpp"
#include "gguf_writer.hpp"
#include "support/family_load_fuzz.hpp"

#include <cstdio>
#include <string>

namespace {

// Two encoder layers, one projector and one decoder layer.
void write_seed(const char * path) {
    orvi::testing::granite_nar::TinySpec spec;
    spec.dec_layers = 1;
    spec.inter = 16;
    gguf_writer::GgufBuilder b;
    orvi::testing::granite_nar::build_tiny(b, spec);
    std::string error;
    if (!b.write(path, &error)) std::fprintf(stderr, "seed: %s\n", error.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int * argc, char *** argv) {
    orvi::testing::fuzz_initialize_with_seed(*argc, *argv, "GRANITE_NAR_FUZZ_SEED", write_seed);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    orvi::testing::fuzz_load_bytes("granite-nar-load-fuzz", data, size);
    return 0;
}
