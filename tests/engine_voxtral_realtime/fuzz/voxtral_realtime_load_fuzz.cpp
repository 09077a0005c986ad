// libFuzzer target: mutated Voxtral real-time model files go through the family's whole load path
// (settings and their checks, the tokenizer and its special ids, front-end tables, weight checks,
// upload and the gate/up packing). The run command starts from a valid tiny model that the
// initialiser writes into the corpus folder named by VOXTRAL_REALTIME_FUZZ_SEED.
#include "../../support/family_load_fuzz.hpp"
#include "../tiny_voxtral_realtime.hpp"

#include <cstdio>
#include <string>

namespace {

// One encoder and one decoder layer, widths of 8 and 16.
void write_seed(const char * path) {
    orvi::testing::voxtral_realtime::TinySpec spec;
    spec.enc_layers = 1;
    spec.d = 8;
    spec.enc_heads = 2;
    spec.enc_head_dim = 4;
    spec.ffn = 8;
    spec.bins = 8;
    spec.dec_layers = 1;
    spec.h = 16;
    spec.inter = 16;
    spec.n_heads = 2;
    spec.n_kv = 1;
    spec.ada = 4;
    gguf_writer::GgufBuilder b;
    orvi::testing::voxtral_realtime::build_tiny(b, spec);
    std::string error;
    if (!b.write(path, &error)) std::fprintf(stderr, "seed: %s\n", error.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int * argc, char *** argv) {
    orvi::testing::fuzz_initialize_with_seed(*argc, *argv, "VOXTRAL_REALTIME_FUZZ_SEED", write_seed);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    orvi::testing::fuzz_load_bytes("voxtral-realtime-load-fuzz", data, size);
    return 0;
}
