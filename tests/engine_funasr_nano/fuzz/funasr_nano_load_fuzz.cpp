// libFuzzer target: mutated FunASR-Nano model files go through the family's whole load path (keys
// and their checks, the byte-level BPE tokenizer and the chat pieces, weight checks, upload, the
// packing of the gate and up matrices and the filter-bank front end). The run command starts from
// a valid tiny model that the initialiser writes into the corpus folder named by
// FUNASR_NANO_FUZZ_SEED.
#include "engine_funasr_nano/tiny_funasr_nano.hpp"
#include "gguf_writer.hpp"
#include "support/family_load_fuzz.hpp"

#include <cstdio>
#include <string>

namespace {

// One layer of each kind where the family allows it, widths of 8 and 16.
void write_seed(const char * path) {
    orvi::testing::funasr_nano::TinySpec spec;
    spec.n_blocks = 2;
    spec.tp_blocks = 0;
    spec.d = 8;
    spec.d_ff = 8;
    spec.kernel = 3;
    spec.mels = 4;
    spec.lfr_m = 2;
    spec.ad_blocks = 1;
    spec.ad_pre = 8;
    spec.ad_ffn = 8;
    spec.ad_heads = 2;
    spec.dec_layers = 1;
    spec.h = 16;
    spec.inter = 16;
    spec.n_heads = 2;
    spec.n_kv = 1;
    gguf_writer::GgufBuilder b;
    orvi::testing::funasr_nano::build_tiny(b, spec);
    std::string error;
    if (!b.write(path, &error)) std::fprintf(stderr, "seed: %s\n", error.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int * argc, char *** argv) {
    orvi::testing::fuzz_initialize_with_seed(*argc, *argv, "FUNASR_NANO_FUZZ_SEED", write_seed);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    orvi::testing::fuzz_load_bytes("funasr-nano-load-fuzz", data, size);
    return 0;
}
