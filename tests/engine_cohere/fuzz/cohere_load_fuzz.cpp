// libFuzzer target: mutated Cohere model files go through the family's whole load path (keys
// and their checks, tokenizer, front-end tables, weight checks, upload and the load-time
// rewrites). The run command starts from a valid tiny model that the initialiser writes into the
// corpus folder named by COHERE_FUZZ_SEED. Any input must end in a status, never a crash.
#include "gguf_writer.hpp"
#include "support/family_load_fuzz.hpp"
#include "support/tiny_model_keys.hpp"

#include <cstdio>
#include <string>

namespace {

using gguf_writer::GgufBuilder;

// The shared counter is raised before use, so consecutive tensors are drawn from different seeds:
// starting at 1, the first tensor gets 2 and the next 3. The values therefore depend on call
// order, and a tensor inserted in the middle changes the contents of those written after it.
void tensor(GgufBuilder & b, const std::string & name, std::vector<int64_t> ne, uint64_t & seed) {
    b.add_random_tensor(name, GGML_TYPE_F32, ne, ++seed, 0.3f);
}

// One encoder and one decoder layer, widths of 8.
void write_seed(const char * path) {
    GgufBuilder b;
    b.set_string("general.architecture", "cohere_asr");
    b.set_string("tokenizer.ggml.model", "unigram");
    // A piece's position is its token id, so order matters: the end-of-stream id 0 and the decoder
    // start id 3 set below point at <|endoftext|> and <|startoftranscript|>. The list has 12
    // pieces, a count repeated by hand in the shapes of dec.embed.token.weight and head.bias.
    b.set_string_array("tokenizer.ggml.tokens", {"<|endoftext|>", "\xE2\x96\x81", "<|startofcontext|>",
                                                 "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>", "<|pnc|>",
                                                 "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>", "a", "b"});
    b.set_u32("tokenizer.ggml.eos_token_id", 0);
    // The values are layers, width, heads, feed-forward width, kernel, channels and position
    // length, in that order. The shapes below repeat them as literals: kernel 3 is the first
    // dimension of conv.depthwise.weight, and width 8 over 2 heads gives the {4, 2} of the
    // position biases.
    orvi::testing::set_conformer_encoder(b, "stt.cohere", {1, 8, 2, 8, 3, 2, 50});
    b.set_u32("stt.cohere.decoder.n_layers", 1);
    b.set_u32("stt.cohere.decoder.hidden_size", 8);
    b.set_u32("stt.cohere.decoder.n_heads", 2);
    b.set_u32("stt.cohere.decoder.inner_size", 8);
    // Must equal the second dimension of dec.embed.pos_enc, written as 16 further down.
    b.set_u32("stt.cohere.decoder.max_seq_len", 16);
    b.set_string("stt.cohere.decoder.activation", "relu");
    b.set_u32("stt.cohere.decoder_start_token_id", 3);
    orvi::testing::set_per_feature_mel_frontend(b, {128, 512, 400, 160});
    uint64_t seed = 1;
    // These restate the widths and the channel count given in the keys above. Changing a key
    // without its constant here would leave a seed whose tensors disagree with its own keys.
    const int64_t d = 8, C = 2, D = 8;
    for (const char * n : {"0", "2", "5"}) tensor(b, std::string("enc.pre_encode.conv.") + n + ".weight", {3, 3, 1, C}, seed);
    for (const char * n : {"3", "6"}) tensor(b, std::string("enc.pre_encode.conv.") + n + ".weight", {1, 1, C, C}, seed);
    for (const char * n : {"0", "2", "3", "5", "6"}) tensor(b, std::string("enc.pre_encode.conv.") + n + ".bias", {C}, seed);
    tensor(b, "enc.pre_encode.out.weight", {C * 16, d}, seed);
    tensor(b, "enc.pre_encode.out.bias", {d}, seed);
    const std::string p = "enc.blocks.0.";
    // Shapes list the fastest-varying dimension first, as ggml does. The feed-forward entries can
    // use d for both sides because the feed-forward width in the keys is also 8; a different width
    // there needs its own constant here.
    const std::pair<const char *, std::vector<int64_t>> layer[] = {
        {"norm_ff1.weight", {d}}, {"norm_ff1.bias", {d}}, {"ff1.linear1.weight", {d, d}}, {"ff1.linear1.bias", {d}},
        {"ff1.linear2.weight", {d, d}}, {"ff1.linear2.bias", {d}}, {"norm_attn.weight", {d}}, {"norm_attn.bias", {d}},
        {"attn.linear_q.weight", {d, d}}, {"attn.linear_q.bias", {d}}, {"attn.linear_k.weight", {d, d}},
        {"attn.linear_k.bias", {d}}, {"attn.linear_v.weight", {d, d}}, {"attn.linear_v.bias", {d}},
        {"attn.linear_out.weight", {d, d}}, {"attn.linear_out.bias", {d}}, {"attn.linear_pos.weight", {d, d}},
        {"attn.pos_bias_u", {4, 2}}, {"attn.pos_bias_v", {4, 2}}, {"norm_conv.weight", {d}}, {"norm_conv.bias", {d}},
        {"conv.pointwise1.weight", {1, d, 2 * d}}, {"conv.pointwise1.bias", {2 * d}},
        {"conv.depthwise.weight", {3, 1, d}}, {"conv.depthwise.bias", {d}}, {"conv.pointwise2.weight", {1, d, d}},
        {"conv.pointwise2.bias", {d}}, {"conv.bn.weight", {d}}, {"conv.bn.bias", {d}}, {"conv.bn.running_mean", {d}},
        {"conv.bn.running_var", {d}}, {"norm_ff2.weight", {d}}, {"norm_ff2.bias", {d}}, {"ff2.linear1.weight", {d, d}},
        {"ff2.linear1.bias", {d}}, {"ff2.linear2.weight", {d, d}}, {"ff2.linear2.bias", {d}},
        {"norm_out.weight", {d}}, {"norm_out.bias", {d}}};
    for (const auto & [n, ne] : layer) tensor(b, p + n, ne, seed);
    tensor(b, "enc_dec_proj.weight", {d, D}, seed);
    tensor(b, "enc_dec_proj.bias", {D}, seed);
    tensor(b, "dec.embed.token.weight", {D, 12}, seed);
    tensor(b, "dec.embed.pos_enc", {D, 16}, seed);
    tensor(b, "dec.embed.norm.weight", {D}, seed);
    tensor(b, "dec.embed.norm.bias", {D}, seed);
    const std::string q = "dec.blocks.0.";
    for (const char * n : {"norm_self", "norm_cross", "norm_ff"}) {
        tensor(b, q + n + ".weight", {D}, seed);
        tensor(b, q + n + ".bias", {D}, seed);
    }
    // Both attention blocks share one layout, so the two loops write 2 x 4 weight and bias pairs.
    for (const char * a : {"self_attn.", "cross_attn."})
        for (const char * n : {"q", "k", "v", "out"}) {
            tensor(b, q + a + n + ".weight", {D, D}, seed);
            tensor(b, q + a + n + ".bias", {D}, seed);
        }
    // The decoder's inner size equals D here, which is why both dense weights are square.
    tensor(b, q + "ff.dense_in.weight", {D, D}, seed);
    tensor(b, q + "ff.dense_in.bias", {D}, seed);
    tensor(b, q + "ff.dense_out.weight", {D, D}, seed);
    tensor(b, q + "ff.dense_out.bias", {D}, seed);
    tensor(b, "dec.final_norm.weight", {D}, seed);
    tensor(b, "dec.final_norm.bias", {D}, seed);
    tensor(b, "head.bias", {12}, seed);
    std::string error;
    // A failed write is reported on stderr and nothing more, as the function has no return value.
    if (!b.write(path, &error)) std::fprintf(stderr, "seed: %s\n", error.c_str());
}

}  // namespace

// libFuzzer calls this once before the first input, which is early enough for the seed model to be
// in the corpus. write_seed is handed over as a callback.
extern "C" int LLVMFuzzerInitialize(int * argc, char *** argv) {
    orvi::testing::fuzz_initialize_with_seed(*argc, *argv, "COHERE_FUZZ_SEED", write_seed);
    return 0;
}

// The bytes belong to libFuzzer and may not be changed or kept after the call. How the load ended
// is not looked at here, since a rejected model is an expected result; a crash or a sanitizer
// report is what ends the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    orvi::testing::fuzz_load_bytes("cohere-load-fuzz", data, size);
    return 0;
}
