// Keys that the tiny random-weight models of the engine tests share: the conformer encoder's
// hyperparameters under a family's prefix, and the log-mel front end at 16 kHz.
#pragma once

#include <cstdint>
#include <string>

#include "gguf_writer.hpp"

namespace orvi::testing {

struct ConformerEncoderKeys {
    std::int32_t n_layers, d_model, n_heads, d_ff, conv_kernel, subsampling_channels, pos_emb_max_len;
};

// <prefix>.encoder.*, with a subsampling factor of 8 (prefix e.g. "stt.canary").
inline void set_conformer_encoder(gguf_writer::GgufBuilder& b, const std::string& prefix,
                                  const ConformerEncoderKeys& k) {
    const std::string p = prefix + ".encoder.";
    b.set_u32(p + "n_layers", k.n_layers);
    b.set_u32(p + "d_model", k.d_model);
    b.set_u32(p + "n_heads", k.n_heads);
    b.set_u32(p + "d_ff", k.d_ff);
    b.set_u32(p + "conv_kernel", k.conv_kernel);
    b.set_u32(p + "subsampling_factor", 8);
    b.set_u32(p + "subsampling_channels", k.subsampling_channels);
    b.set_u32(p + "pos_emb_max_len", k.pos_emb_max_len);
}

struct MelFrontendKeys {
    std::int32_t num_mels, n_fft, win_length, hop_length;
};

// stt.frontend.*: a log-mel front end at 16 kHz with a Hann window, per-feature normalisation,
// pre-emphasis 0.97, no dither and the full band.
inline void set_per_feature_mel_frontend(gguf_writer::GgufBuilder& b, const MelFrontendKeys& k) {
    b.set_string("stt.frontend.type", "mel");
    b.set_u32("stt.frontend.num_mels", k.num_mels);
    b.set_u32("stt.frontend.sample_rate", 16000);
    b.set_u32("stt.frontend.n_fft", k.n_fft);
    b.set_u32("stt.frontend.win_length", k.win_length);
    b.set_u32("stt.frontend.hop_length", k.hop_length);
    b.set_string("stt.frontend.window", "hann");
    b.set_string("stt.frontend.normalize", "per_feature");
    b.set_f32("stt.frontend.dither", 0.0f);
    b.set_f32("stt.frontend.pre_emphasis", 0.97f);
    b.set_f32("stt.frontend.f_min", 0.0f);
    b.set_f32("stt.frontend.f_max", 8000.0f);
}

}  // namespace orvi::testing
