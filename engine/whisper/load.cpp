// Whisper model: defaults, legacy-geometry derivations (variant name, special tokens, languages),
// the GGUF hyperparameters with their validation, the weight table, the load and the family
// descriptor.
#include "whisper.hpp"

#include "backend.hpp"
#include "blocks/family_kit.hpp"
#include "blocks/int8_product.hpp"
#include "debug.hpp"
#include "gguf_kv.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace transcribe::whisper {

// The position in this table sets the token id: add_special_tokens gives entry i the id sot + 1 +
// i, and set_bin_languages uses 50259 + i. "en" at index 0 is 50259, "zh" is 50260 and "yue" at
// index 99 is 50358. Reordering or inserting an entry would shift the ids of the languages after
// it.
const char * const kLanguageCodes[100] = {"en", "zh", "de",  "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl",
                                          "ar", "sv", "it",  "id", "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro",
                                          "da", "hu", "ta",  "no", "th", "ur", "hr", "bg", "lt", "la", "mi", "ml", "cy",
                                          "sk", "te", "fa",  "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br", "eu",
                                          "is", "hy", "ne",  "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km",
                                          "sn", "yo", "so",  "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo",
                                          "uz", "fo", "ht",  "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl", "mg",
                                          "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};

namespace {

constexpr const char * kFamily = "whisper";

const std::vector<int32_t> kLegacySuppress = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,
    60,    61,    62,    63,    90,    91,    92,    93,    359,   503,   522,   542,   873,   893,   902,
    918,   922,   931,   1350,  1853,  1982,  2460,  2627,  3246,  3253,  3268,  3536,  3846,  3961,  4183,
    4667,  6585,  6647,  7273,  9061,  9383,  10428, 10929, 11938, 12033, 12331, 12562, 13793, 14157, 14635,
    15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675, 22520, 26130, 26161, 26435, 28279, 29464, 31650,
    32302, 32470, 36865, 42863, 47425, 49870, 50254, 50258, 50358, 50359, 50360, 50361, 50362};

// Special token ids for one legacy vocabulary. legacy_ids fills it by position, so the order of
// the fields must match its two brace lists. An id of -1 means the vocabulary has no such token.
struct LegacyIds {
    int32_t eot, sot, prev, nospeech, notimestamps, translate, transcribe, ts_begin;
};

// Works out the ids from the vocabulary size, since the multilingual layouts differ by how many
// language tokens come before the task tokens.
LegacyIds legacy_ids(const WhisperBinFile & f) {
    // English-only vocabularies have one fixed layout, with no translate or transcribe token,
    // hence the two -1 entries.
    if (!f.multilingual) return {50256, 50257, 50360, 50361, 50362, -1, -1, 50363};
    const int32_t v = f.n_vocab;
    // Counted back from the end because the 1501 timestamp tokens come last. With 51865 entries,
    // translate is 50358, transcribe 50359, prev 50361 and ts_begin 50364, and the last timestamp
    // is 50364 + 1500 = 51864. With 51866 entries everything after the languages moves up by one.
    return {50257, 50258, v - 1504, v - 1503, v - 1502, v - 1507, v - 1506, v - 1501};
}

// Optional UINT32 key: absent keeps the field, another type fails.
transcribe_status optional_u32(const gguf_context * g, const char * key, int32_t & field) {
    uint32_t v = 0;
    const int found = kv_find_u32(g, key, v);
    if (found == KV_WRONG_TYPE) {
        engine_log(LOG_ERROR, "%s: KV %s has wrong type", kFamily, key);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (found == KV_FOUND) field = static_cast<int32_t>(v);
    return TRANSCRIBE_OK;
}

// Mandatory counterpart of optional_u32; on failure the field keeps its old value. A number above
// 2147483647 turns negative in the cast, so the positivity tests in check_hparams refuse it.
transcribe_status required_u32(const gguf_context * g, const char * key, int32_t & field) {
    uint32_t v = 0;
    const transcribe_status st = kv_require_u32(g, key, kFamily, v);
    if (st != TRANSCRIBE_OK) return st;
    field = static_cast<int32_t>(v);
    return TRANSCRIBE_OK;
}

// Logs the reason (a checked printf format) and refuses the model.
#define HPARAM_FAIL(...) (engine_log(LOG_ERROR, __VA_ARGS__), TRANSCRIBE_ERR_GGUF_LOAD)

// Gate between the file's metadata and the rest of the load: the tensor shapes, buffer sizes and
// front-end settings derived later rely on these conditions. It stops at the first violation and
// logs that one alone.
transcribe_status check_hparams(const WhisperHParams & h) {
    // Positivity comes before the remainder test below, which would otherwise divide by zero when
    // n_heads is 0.
    if (h.enc_n_layers <= 0 || h.enc_d_model <= 0 || h.enc_n_heads <= 0 || h.enc_ffn_dim <= 0 ||
        h.enc_num_mel_bins <= 0 || h.enc_max_source_positions <= 0)
        return HPARAM_FAIL("whisper: encoder hparams must be positive");
    // Each head gets d_model / n_heads channels, and this must be a whole number: 384 with 6 heads
    // gives 64.
    if (h.enc_d_model % h.enc_n_heads != 0)
        return HPARAM_FAIL("whisper: encoder d_model (%d) not divisible by n_heads (%d)", h.enc_d_model, h.enc_n_heads);
    if (h.dec_n_layers <= 0 || h.dec_d_model <= 0 || h.dec_n_heads <= 0 || h.dec_ffn_dim <= 0 ||
        h.dec_max_target_positions <= 0 || h.dec_vocab_size <= 0)
        return HPARAM_FAIL("whisper: decoder hparams must be positive");
    if (h.dec_d_model % h.dec_n_heads != 0)
        return HPARAM_FAIL("whisper: decoder d_model (%d) not divisible by n_heads (%d)", h.dec_d_model, h.dec_n_heads);
    // Cross-attention projects the encoder output with matrices that build_whisper_weights binds
    // as square in the decoder width, so both widths must be equal.
    if (h.enc_d_model != h.dec_d_model)
        return HPARAM_FAIL("whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch",
                           h.enc_d_model, h.dec_d_model);
    if (h.enc_activation != "gelu" || h.dec_activation != "gelu")
        return HPARAM_FAIL("whisper: only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")",
                           h.enc_activation.c_str(), h.dec_activation.c_str());
    if (!h.tie_word_embeddings)
        return HPARAM_FAIL(
            "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head "
            "tensor in the catalog)");
    if (h.scale_embedding)
        return HPARAM_FAIL(
            "whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not "
            "apply the sqrt(d_model) embed scale)");
    // Zero is accepted as an id; only negative values count as unset.
    if (h.decoder_start_token_id < 0 || h.no_timestamps_token_id < 0)
        return HPARAM_FAIL("whisper: decoder_start_token_id / no_timestamps_token_id must be set");
    if (h.fe_num_mels <= 0 || h.fe_sample_rate <= 0 || h.fe_n_fft <= 0 || h.fe_win_length <= 0 || h.fe_hop_length <= 0)
        return HPARAM_FAIL("whisper: frontend dimensions must be positive");
    // The window tensor is bound and read with n_fft values, so a shorter window would not match
    // it.
    if (h.fe_win_length != h.fe_n_fft)
        return HPARAM_FAIL("whisper: frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                           h.fe_win_length, h.fe_n_fft);
    // load_steps sizes the filterbank from fe_num_mels, while build_whisper_weights sizes the same
    // tensor from enc_num_mel_bins. This equality keeps the two in agreement.
    if (h.fe_num_mels != h.enc_num_mel_bins)
        return HPARAM_FAIL("whisper: frontend num_mels (%d) != encoder num_mel_bins (%d)", h.fe_num_mels,
                           h.enc_num_mel_bins);
    if (h.fe_type != "mel")
        return HPARAM_FAIL("whisper: unsupported frontend type \"%s\" (only \"mel\")", h.fe_type.c_str());
    if (h.fe_window != "hann" && h.fe_window != "hann_periodic")
        return HPARAM_FAIL("whisper: unsupported frontend window \"%s\" (only \"hann\"/\"hann_periodic\" is supported)",
                           h.fe_window.c_str());
    // Stricter than build_mel_frontend, which also takes "per_utterance": a GGUF model must name
    // the Whisper normalization explicitly.
    if (h.fe_normalize != "whisper_logmel")
        return HPARAM_FAIL("whisper: unsupported frontend normalize \"%s\" (only \"whisper_logmel\" is supported)",
                           h.fe_normalize.c_str());
    if (h.fe_mel_norm != "slaney")
        return HPARAM_FAIL("whisper: unsupported frontend mel_norm \"%s\" (only \"slaney\" is supported)",
                           h.fe_mel_norm.c_str());
    if (h.fe_pad_mode != "reflect")
        return HPARAM_FAIL("whisper: unsupported frontend pad_mode \"%s\" (only \"reflect\" is supported)",
                           h.fe_pad_mode.c_str());
    if (!h.fe_center) return HPARAM_FAIL("whisper: non-centered STFT is not supported");
    // Written as a negated equality so that NaN, which compares unequal to everything, is refused
    // as well.
    if (!(h.fe_dither == 0.0f))
        return HPARAM_FAIL("whisper: stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
                           static_cast<double>(h.fe_dither));
    return TRANSCRIBE_OK;
}

#undef HPARAM_FAIL

// Types accepted for norms, biases, position tables, the filterbank and the window; a quantised or
// half-precision version of these is refused.
const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};
// Convolution kernels may also be F16. promote_whisper_matrices later replaces those with F32
// copies.
const std::vector<ggml_type> kConv = {GGML_TYPE_F32, GGML_TYPE_F16};
const std::vector<ggml_type> & kMatrix = weight_matrix_types();

}  // namespace

// The promoted convolution copies have their own context and buffer, apart from the main weights,
// so both pairs are released here. weights_ctx holds only tensor descriptors, as it was created
// with no_alloc; the data itself lives in weights_buffer.
WhisperModel::~WhisperModel() {
    free_ctx_buffer(conv_ctx, conv_buffer);
    if (weights_ctx != nullptr) ggml_free(weights_ctx);
    weights_ctx = nullptr;
    release_backend_buffer(weights_buffer);
    weights_buffer = nullptr;
    // The base releases backend_set afterwards.
}

// Starting capabilities of a full multilingual model. The GGUF load hands this function to
// begin_family_model, and set_bin_languages calls it before narrowing the result for English-only
// files.
void set_whisper_defaults(transcribe_model & m) {
    m.sample_rate = 16000;
    m.lang_detect = true;
    m.translate = true;
    m.timestamp_level = 2;
    // Or-ed in, so feature bits that were already set survive.
    m.features |= 0xFu;
}

// Names the variant from its geometry, chiefly the encoder depth. An unlisted depth gives plain
// "whisper", and the ".en" suffix is still added for English-only models: 4 layers without
// multilingual support gives "whisper-tiny.en".
std::string bin_variant_name(int32_t n_audio_layer, int32_t n_text_layer, int32_t n_mels, bool multilingual) {
    std::string name;
    switch (n_audio_layer) {
        case 4: name = "whisper-tiny"; break;
        case 6: name = "whisper-base"; break;
        case 12: name = "whisper-small"; break;
        case 24: name = "whisper-medium"; break;
        case 32:
            // Three variants share 32 encoder layers. The decoder depth is tested first because
            // turbo also uses 128 mel bands: 32/4/128 is turbo, 32/32/128 is large-v3 and 32/32/80
            // is plain large.
            name = n_text_layer == 4 ? "whisper-large-v3-turbo" : (n_mels == 128 ? "whisper-large-v3" : "whisper-large");
            break;
        default: name = "whisper"; break;
    }
    if (!multilingual) name += ".en";
    return name;
}

// Fills the same structure that read_hparams takes from GGUF keys, using the legacy header plus
// constants the older format does not carry. Fields not assigned here, such as dither,
// pre-emphasis and f_min, keep their WhisperHParams defaults.
void hparams_from_bin(const WhisperBinFile & f, WhisperHParams & h) {
    h = WhisperHParams{};
    const LegacyIds ids = legacy_ids(f);
    h.enc_n_layers = f.n_audio_layer;
    h.enc_d_model = f.n_audio_width;
    h.enc_n_heads = f.n_audio_heads;
    // The feed-forward width is not taken from the header but derived as four times the model
    // width: 384 gives 1536.
    h.enc_ffn_dim = 4 * f.n_audio_width;
    h.enc_num_mel_bins = f.n_mels;
    h.enc_max_source_positions = f.n_audio_positions;
    h.enc_activation = "gelu";
    h.dec_n_layers = f.n_text_layer;
    h.dec_d_model = f.n_text_width;
    h.dec_n_heads = f.n_text_heads;
    h.dec_ffn_dim = 4 * f.n_text_width;
    h.dec_max_target_positions = f.n_text_positions;
    h.dec_vocab_size = f.n_vocab;
    h.dec_activation = "gelu";
    h.tie_word_embeddings = true;
    h.scale_embedding = false;
    h.decoder_start_token_id = ids.sot;
    h.no_timestamps_token_id = ids.notimestamps;
    h.sot_token_id = ids.sot;
    h.transcribe_token_id = f.multilingual ? ids.transcribe : -1;
    h.translate_token_id = f.multilingual ? ids.translate : -1;
    h.prev_sot_token_id = ids.prev;
    h.suppress_tokens = kLegacySuppress;
    // The end-of-text id differs between the two vocabularies (50256 or 50257), so it comes from
    // ids instead of being a constant.
    h.begin_suppress_tokens = {220, ids.eot};
    h.fe_type = "mel";
    h.fe_num_mels = f.n_mels;
    h.fe_sample_rate = 16000;
    h.fe_n_fft = 400;
    h.fe_win_length = 400;
    h.fe_hop_length = 160;
    h.fe_window = "hann_periodic";
    h.fe_normalize = "whisper_logmel";
    // Half of the 16000 Hz sample rate, the highest frequency the samples can represent.
    h.fe_f_max = 8000.0f;
    h.fe_pad_mode = "reflect";
    h.fe_center = true;
    h.fe_mel_norm = "slaney";
    h.chunk_length = 30;
    // 30 seconds at 16000 samples per second. With a hop of 160 samples this gives the 3000 frames
    // on the next line, so chunk length, rate, hop and both totals must change together.
    h.n_samples = 480000;
    h.nb_max_frames = 3000;
    h.cap_lang_detect = f.multilingual;
    h.cap_translate = f.multilingual;
    h.cap_timestamps = true;
}

// Loads the legacy vocabulary and then names the special tokens by id. The names have to match the
// "<|...|>" spelling used elsewhere for lookups, as in load_steps for languages.
transcribe_status add_special_tokens(WhisperModel & m, const WhisperBinFile & f) {
    const LegacyIds ids = legacy_ids(f);
    TokenizerSpecialIds special;
    // End-of-text serves as both the begin and the end marker.
    special.bos_id = ids.eot;
    special.eos_id = ids.eot;
    const transcribe_status st = m.tok.set_vocab(f.vocab, special);
    if (st != TRANSCRIBE_OK) return st;
    m.tok.add_special("<|endoftext|>", ids.eot);
    m.tok.add_special("<|startoftranscript|>", ids.sot);
    m.tok.add_special("<|startofprev|>", ids.prev);
    m.tok.add_special("<|nospeech|>", ids.nospeech);
    m.tok.add_special("<|notimestamps|>", ids.notimestamps);
    if (f.multilingual) {
        m.tok.add_special("<|translate|>", ids.translate);
        m.tok.add_special("<|transcribe|>", ids.transcribe);
        // Capped at the length of kLanguageCodes, so a larger count in the header cannot index
        // past the table. A count of zero or less adds no languages.
        const int n = std::min(f.n_languages, 100);
        // Language ids follow sot directly. With 99 languages the last one is 50258 + 1 + 98 =
        // 50357, just below translate at 50358 in a 51865-entry vocabulary.
        for (int i = 0; i < n; ++i) m.tok.add_special(std::string("<|") + kLanguageCodes[i] + "|>", ids.sot + 1 + i);
    }
    // 1501 timestamps in steps of 0.02 s, both ends included: i = 0 is "<|0.00|>", i = 50 is
    // "<|1.00|>" and i = 1500 is "<|30.00|>". The longest needs 9 characters plus the terminator,
    // which fits the buffer.
    for (int i = 0; i <= 1500; ++i) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "<|%.2f|>", i * 0.02);
        m.tok.add_special(buf, ids.ts_begin + i);
    }
    return TRANSCRIBE_OK;
}

// Sets the model's capabilities and language list for a legacy file. The defaults go first because
// they switch detection and translation on, which an English-only model then has to undo.
void set_bin_languages(WhisperModel & m, const WhisperBinFile & f) {
    set_whisper_defaults(m);
    if (!f.multilingual) {
        m.lang_detect = false;
        m.translate = false;
    }
    m.languages.clear();
    m.language_token_ids.clear();
    if (f.multilingual) {
        const int n = std::min(f.n_languages, 100);
        // Both lists grow in step, so language_token_ids[i] is the token of languages[i]. The ids
        // must equal those registered by add_special_tokens: 50259 is the multilingual sot plus
        // one.
        for (int i = 0; i < n; ++i) {
            m.languages.emplace_back(kLanguageCodes[i]);
            m.language_token_ids.push_back(50259 + i);
        }
    } else {
        // An English-only model still reports its one language, but its id list stays empty
        // because its vocabulary has no language tokens.
        m.languages.emplace_back("en");
    }
    // Called last because it takes the finished list.
    set_model_languages(m, m.languages);
}

// Reads the metadata into h and then validates it as a whole. h is reset first, so it is
// overwritten even when an error is returned and should be used only after TRANSCRIBE_OK.
transcribe_status read_hparams(const gguf_context * g, WhisperHParams & h) {
    if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    h = WhisperHParams{};
    ORVI_ENGINE_TRY(required_u32(g, "stt.whisper.encoder.n_layers", h.enc_n_layers));
    ORVI_ENGINE_TRY(required_u32(g, "stt.whisper.encoder.d_model", h.enc_d_model));
    ORVI_ENGINE_TRY(required_u32(g, "stt.whisper.encoder.n_heads", h.enc_n_heads));
    ORVI_ENGINE_TRY(required_u32(g, "stt.whisper.encoder.ffn_dim", h.enc_ffn_dim));
    ORVI_ENGINE_TRY(required_u32(g, "stt.whisper.encoder.num_mel_bins", h.enc_num_mel_bins));
    ORVI_ENGINE_TRY(required_u32(g, "stt.whisper.encoder.max_source_positions", h.enc_max_source_positions));
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.whisper.encoder.activation", kFamily, h.enc_activation));
    ORVI_ENGINE_TRY(required_u32(g, "stt.whisper.decoder.n_layers", h.dec_n_layers));
    ORVI_ENGINE_TRY(required_u32(g, "stt.whisper.decoder.d_model", h.dec_d_model));
    ORVI_ENGINE_TRY(required_u32(g, "stt.whisper.decoder.n_heads", h.dec_n_heads));
    ORVI_ENGINE_TRY(required_u32(g, "stt.whisper.decoder.ffn_dim", h.dec_ffn_dim));
    ORVI_ENGINE_TRY(required_u32(g, "stt.whisper.decoder.max_target_positions", h.dec_max_target_positions));
    ORVI_ENGINE_TRY(required_u32(g, "stt.whisper.decoder.vocab_size", h.dec_vocab_size));
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.whisper.decoder.activation", kFamily, h.dec_activation));
    // The defaults of this key and the next are the only values check_hparams accepts, so a file
    // that omits both passes, while one that states the opposite is refused.
    ORVI_ENGINE_TRY(kv_optional_bool(g, "stt.whisper.decoder.tie_word_embeddings", kFamily, true, h.tie_word_embeddings));
    ORVI_ENGINE_TRY(kv_optional_bool(g, "stt.whisper.decoder.scale_embedding", kFamily, false, h.scale_embedding));
    ORVI_ENGINE_TRY(required_u32(g, "stt.whisper.decoder_start_token_id", h.decoder_start_token_id));
    ORVI_ENGINE_TRY(required_u32(g, "stt.whisper.no_timestamps_token_id", h.no_timestamps_token_id));
    ORVI_ENGINE_TRY(optional_u32(g, "stt.whisper.sot_token_id", h.sot_token_id));
    ORVI_ENGINE_TRY(optional_u32(g, "stt.whisper.transcribe_token_id", h.transcribe_token_id));
    ORVI_ENGINE_TRY(optional_u32(g, "stt.whisper.translate_token_id", h.translate_token_id));
    ORVI_ENGINE_TRY(optional_u32(g, "stt.whisper.prev_sot_token_id", h.prev_sot_token_id));
    // Must follow the optional read above: a file without a separate start-of-transcript id uses
    // the decoder start token, which check_hparams requires to be non-negative.
    if (h.sot_token_id < 0) h.sot_token_id = h.decoder_start_token_id;
    ORVI_ENGINE_TRY(kv_optional_i32_array(g, "stt.whisper.suppress_tokens", kFamily, h.suppress_tokens));
    ORVI_ENGINE_TRY(kv_optional_i32_array(g, "stt.whisper.begin_suppress_tokens", kFamily, h.begin_suppress_tokens));
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.frontend.type", kFamily, h.fe_type));
    ORVI_ENGINE_TRY(required_u32(g, "stt.frontend.num_mels", h.fe_num_mels));
    ORVI_ENGINE_TRY(required_u32(g, "stt.frontend.sample_rate", h.fe_sample_rate));
    ORVI_ENGINE_TRY(required_u32(g, "stt.frontend.n_fft", h.fe_n_fft));
    ORVI_ENGINE_TRY(required_u32(g, "stt.frontend.win_length", h.fe_win_length));
    ORVI_ENGINE_TRY(required_u32(g, "stt.frontend.hop_length", h.fe_hop_length));
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.frontend.window", kFamily, h.fe_window));
    ORVI_ENGINE_TRY(kv_require_string(g, "stt.frontend.normalize", kFamily, h.fe_normalize));
    ORVI_ENGINE_TRY(kv_optional_f32(g, "stt.frontend.dither", kFamily, 0.0f, h.fe_dither));
    ORVI_ENGINE_TRY(kv_optional_f32(g, "stt.frontend.pre_emphasis", kFamily, 0.0f, h.fe_pre_emphasis));
    ORVI_ENGINE_TRY(kv_optional_f32(g, "stt.frontend.f_min", kFamily, 0.0f, h.fe_f_min));
    ORVI_ENGINE_TRY(kv_optional_f32(g, "stt.frontend.f_max", kFamily, 8000.0f, h.fe_f_max));
    ORVI_ENGINE_TRY(kv_optional_string(g, "stt.frontend.pad_mode", kFamily, "reflect", h.fe_pad_mode));
    ORVI_ENGINE_TRY(kv_optional_bool(g, "stt.frontend.center", kFamily, true, h.fe_center));
    ORVI_ENGINE_TRY(kv_optional_string(g, "stt.frontend.mel_norm", kFamily, "slaney", h.fe_mel_norm));
    ORVI_ENGINE_TRY(optional_u32(g, "stt.frontend.chunk_length", h.chunk_length));
    ORVI_ENGINE_TRY(optional_u32(g, "stt.frontend.n_samples", h.n_samples));
    ORVI_ENGINE_TRY(optional_u32(g, "stt.frontend.nb_max_frames", h.nb_max_frames));
    // Capabilities default to false, so a file has to declare each one to have it set in the
    // hyperparameters.
    ORVI_ENGINE_TRY(kv_optional_bool(g, "stt.capability.lang_detect", kFamily, false, h.cap_lang_detect));
    ORVI_ENGINE_TRY(kv_optional_bool(g, "stt.capability.translate", kFamily, false, h.cap_translate));
    ORVI_ENGINE_TRY(kv_optional_bool(g, "stt.capability.timestamps", kFamily, false, h.cap_timestamps));
    // Validation waits until every key is read because some checks compare encoder, decoder and
    // front-end values with each other.
    return check_hparams(h);
}

// Translates the hyperparameters into a front-end configuration and takes over both vectors. The
// centering flag and mel norm are not passed on, since check_hparams admits just one value for
// each.
transcribe_status build_mel_frontend(const WhisperHParams & h, std::vector<float> filterbank, std::vector<float> window,
                                     std::optional<MelFrontend> & slot) {
    MelFrontendConfig c;
    c.sample_rate = h.fe_sample_rate;
    c.num_mels = h.fe_num_mels;
    c.n_fft = h.fe_n_fft;
    c.win_length = h.fe_win_length;
    c.hop_length = h.fe_hop_length;
    c.pre_emphasis = h.fe_pre_emphasis;
    c.f_min = h.fe_f_min;
    c.f_max = h.fe_f_max;
    c.pad_mode = h.fe_pad_mode;
    c.window = h.fe_window;
    if (h.fe_normalize != "whisper_logmel" && h.fe_normalize != "per_utterance") {
        engine_log(LOG_ERROR, "whisper: unsupported fe_normalize='%s'", h.fe_normalize.c_str());
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Both accepted names lead to the same front-end mode; "whisper_logmel" is the model file's
    // name for it.
    c.normalize = "per_utterance";
    c.mel_filterbank = std::move(filterbank);
    c.window_values = std::move(window);
    // Starts from a fresh object instead of reinitialising an existing one. If init fails the slot
    // still holds an object, so callers must go by the returned status and not by whether the slot
    // is filled.
    slot.reset();
    slot.emplace();
    if (slot->init(std::move(c)) != TRANSCRIBE_OK) return load_error("whisper: front-end settings are not usable");
    return TRANSCRIBE_OK;
}

namespace {

// Where every decoder layer's 8-bit or half-precision self q, k and v matrices join (the latter
// laid out to), their biases in one row each ([q bias, zeros, v bias]), so a step's three
// projections are one product.
transcribe_status join_self_biases(WhisperModel & m) {
    auto & blocks = m.weights.dec_blocks;
    std::vector<std::vector<ggml_tensor **>> halves;
    // Collects the addresses of the fields, not the tensors, so that the join can point the blocks
    // at replacement tensors.
    for (WhisperDecoderBlock & b : blocks) halves.push_back({&b.self_q_w, &b.self_k_w, &b.self_v_w});
    ORVI_ENGINE_TRY(join_half_matrices(m.backend_set, halves, kFamily, m.matrices));
    // Built only after the half-precision join, because these groups copy the current tensor
    // pointers and would otherwise name the matrices from before it. The keys have no bias, hence
    // the nullptr.
    std::vector<std::vector<BiasedWeight>> groups;
    for (const WhisperDecoderBlock & b : blocks)
        groups.push_back({{b.self_q_w, b.self_q_b}, {b.self_k_w, nullptr}, {b.self_v_w, b.self_v_b}});
    std::vector<ggml_tensor *> rows;
    ORVI_ENGINE_TRY(join_int8_biases(m.backend_set, groups, kFamily, m.matrices, rows));
    // rows follows the order of the decoder blocks. When it comes back empty, no block gets a
    // joined bias row.
    for (size_t i = 0; i < rows.size(); ++i) blocks[i].self_qkv_b = rows[i];
    return TRANSCRIBE_OK;
}

}  // namespace

// Replaces loaded weights with layouts that suit the compute kernels. It needs the tensor data
// already in memory, and its passes run in a fixed order, each working on the tensors the previous
// one left in the slots.
transcribe_status promote_whisper_matrices(WhisperModel & m) {
    // Holds addresses of fields inside the block vectors, so those vectors must not be resized
    // until the calls below are done. Cross-attention keys and values join the encoder matrices
    // because they too are applied to the encoder output.
    std::vector<ggml_tensor **> slots;
    for (auto & b : m.weights.enc_blocks)
        for (ggml_tensor ** slot : {&b.q_w, &b.k_w, &b.v_w, &b.out_w, &b.fc1_w, &b.fc2_w}) slots.push_back(slot);
    for (auto & b : m.weights.dec_blocks)
        for (ggml_tensor ** slot : {&b.cross_k_w, &b.cross_v_w}) slots.push_back(slot);
    // The decoder's own matrices take the 8-bit product too (a step reads each once: the bytes
    // layout halves what it reads), but keep ggml's quantised product where that is off.
    std::vector<ggml_tensor **> with_decoder = slots;
    for (auto & b : m.weights.dec_blocks)
        for (ggml_tensor ** slot :
             {&b.self_q_w, &b.self_k_w, &b.self_v_w, &b.self_out_w, &b.cross_q_w, &b.cross_out_w, &b.fc1_w, &b.fc2_w})
            with_decoder.push_back(slot);
    // The token table is also the output head, which a step reads whole; its rows are read
    // from the repacked copy (int8_get_rows).
    if (int8_repacks_heads()) with_decoder.push_back(&m.weights.token_embd);
    // Only F16 kernels are listed; with F32 kernels the list stays empty. The copies live in
    // conv_ctx and conv_buffer, which the destructor frees.
    std::vector<PromotionEntry> convs;
    for (ggml_tensor ** slot : {&m.weights.conv0_w, &m.weights.conv1_w})
        if (*slot != nullptr && (*slot)->type == GGML_TYPE_F16) convs.push_back({slot, *slot});
    ORVI_ENGINE_TRY(promote_conv_pw_to_f32(m.backend_set, convs, kFamily, &m.conv_ctx, &m.conv_buffer));
    // Q4_0 encoder matrices get F16 copies below, so Q4_0 ones are left to ggml here; the
    // convolutions, stored in F32 or F16, keep their single-precision op.
    ORVI_ENGINE_TRY(repack_int8_matrices(m.backend_set, with_decoder, kFamily, m.matrices, false));
    // Comes after the repacking because it joins the self-attention matrices in their 8-bit form
    // with their biases.
    ORVI_ENGINE_TRY(join_self_biases(m));
    // Takes the narrower list: the decoder's self-attention, feed-forward and cross-query matrices
    // and the token table are left out of this pass.
    return promote_quantised_matrices(m.backend_set, slots, kFamily, m.matrices);
}

// Binds every weight by name and checks its type and shape against the hyperparameters. w only
// borrows tensors owned by ctx, so it must not be used after ctx is freed. Shapes are in ggml
// order, fastest-varying dimension first.
transcribe_status build_whisper_weights(ggml_context * ctx, const WhisperHParams & h, WhisperWeights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Placed before the two resize calls, which take their sizes from these same counts.
    ORVI_ENGINE_TRY(check_layer_counts(ctx, kFamily, {h.enc_n_layers, h.dec_n_layers}));
    w = WhisperWeights{};
    WeightBinder binder{ctx, kFamily};
    // A reference, so it follows the binder's state after each bind; a copy would keep its initial
    // value and the checks below would miss failures.
    const bool & ok = binder.ok;
    auto bind = [&](ggml_tensor *& slot, const std::string & name, const std::vector<ggml_type> & types,
                    const std::vector<int64_t> & ne) { binder.bind(slot, name, types, ne); };
    // <p><name>.weight and .bias of a norm of width d.
    auto norm = [&](const std::string & p, const char * name, int64_t d, ggml_tensor *& weight, ggml_tensor *& bias) {
        bind(weight, p + name + ".weight", kF32, {d});
        bind(bias, p + name + ".bias", kF32, {d});
    };
    // <p><name>.{q,k,v,out}: width d, the keys without a bias.
    auto attention = [&](const std::string & p, const char * name, int64_t d, ggml_tensor *& q_w, ggml_tensor *& q_b,
                         ggml_tensor *& k_w, ggml_tensor *& v_w, ggml_tensor *& v_b, ggml_tensor *& out_w,
                         ggml_tensor *& out_b) {
        const std::string a = p + name;
        bind(q_w, a + ".q.weight", kMatrix, {d, d});
        bind(q_b, a + ".q.bias", kF32, {d});
        bind(k_w, a + ".k.weight", kMatrix, {d, d});
        bind(v_w, a + ".v.weight", kMatrix, {d, d});
        bind(v_b, a + ".v.bias", kF32, {d});
        bind(out_w, a + ".out.weight", kMatrix, {d, d});
        bind(out_b, a + ".out.bias", kF32, {d});
    };
    // <p>ffn.fc1 (d -> f) and <p>ffn.fc2 (f -> d).
    auto ffn = [&](const std::string & p, int64_t d, int64_t f, ggml_tensor *& fc1_w, ggml_tensor *& fc1_b,
                   ggml_tensor *& fc2_w, ggml_tensor *& fc2_b) {
        // In ggml order a matrix is {inputs, outputs}, so fc1 is {d, f} and fc2 is the reverse.
        bind(fc1_w, p + "ffn.fc1.weight", kMatrix, {d, f});
        bind(fc1_b, p + "ffn.fc1.bias", kF32, {f});
        bind(fc2_w, p + "ffn.fc2.weight", kMatrix, {f, d});
        bind(fc2_b, p + "ffn.fc2.bias", kF32, {d});
    };
    const int64_t D = h.enc_d_model, Fe = h.enc_ffn_dim, Fd = h.dec_ffn_dim, Dd = h.dec_d_model;
    // A real FFT of n_fft points yields n_fft / 2 + 1 frequency bins: 400 gives 201, so an 80-band
    // filterbank has shape {201, 80}.
    bind(w.mel_filterbank, "frontend.mel_filterbank", kF32, {h.fe_n_fft / 2 + 1, h.enc_num_mel_bins});
    bind(w.window, "frontend.window", kF32, {h.fe_n_fft});
    // Kernel width 3, then input channels, then output channels: the first convolution turns mel
    // bands into model channels, the second keeps the width.
    bind(w.conv0_w, "enc.conv.0.weight", kConv, {3, h.enc_num_mel_bins, D});
    bind(w.conv0_b, "enc.conv.0.bias", kF32, {D});
    bind(w.conv1_w, "enc.conv.1.weight", kConv, {3, D, D});
    bind(w.conv1_b, "enc.conv.1.bias", kF32, {D});
    bind(w.enc_pos_emb, "enc.pos_emb.weight", kF32, {D, h.enc_max_source_positions});
    bind(w.enc_final_norm_w, "enc.final_norm.weight", kF32, {D});
    bind(w.enc_final_norm_b, "enc.final_norm.bias", kF32, {D});
    if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
    w.enc_blocks.resize(static_cast<size_t>(h.enc_n_layers));
    // The ok test ends the loop after the first block with a bad tensor, so later blocks do not
    // add further errors for the same file.
    for (int i = 0; i < h.enc_n_layers && ok; ++i) {
        WhisperEncoderBlock & b = w.enc_blocks[static_cast<size_t>(i)];
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        norm(p, "norm_attn", D, b.norm_attn_w, b.norm_attn_b);
        attention(p, "attn", D, b.q_w, b.q_b, b.k_w, b.v_w, b.v_b, b.out_w, b.out_b);
        norm(p, "norm_ffn", D, b.norm_ffn_w, b.norm_ffn_b);
        ffn(p, D, Fe, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b);
    }
    bind(w.token_embd, "dec.token_embd.weight", kMatrix, {Dd, h.dec_vocab_size});
    bind(w.dec_pos_emb, "dec.pos_emb.weight", kF32, {Dd, h.dec_max_target_positions});
    bind(w.dec_final_norm_w, "dec.final_norm.weight", kF32, {Dd});
    bind(w.dec_final_norm_b, "dec.final_norm.bias", kF32, {Dd});
    if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
    w.dec_blocks.resize(static_cast<size_t>(h.dec_n_layers));
    for (int i = 0; i < h.dec_n_layers && ok; ++i) {
        WhisperDecoderBlock & b = w.dec_blocks[static_cast<size_t>(i)];
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        norm(p, "norm_self", Dd, b.norm_self_w, b.norm_self_b);
        attention(p, "self_attn", Dd, b.self_q_w, b.self_q_b, b.self_k_w, b.self_v_w, b.self_v_b, b.self_out_w,
                  b.self_out_b);
        norm(p, "norm_cross", Dd, b.norm_cross_w, b.norm_cross_b);
        // Keys and values read the encoder output but are bound with the decoder width, which
        // relies on the width equality enforced by check_hparams.
        attention(p, "cross_attn", Dd, b.cross_q_w, b.cross_q_b, b.cross_k_w, b.cross_v_w, b.cross_v_b, b.cross_out_w,
                  b.cross_out_b);
        norm(p, "norm_ffn", Dd, b.norm_ffn_w, b.norm_ffn_b);
        ffn(p, Dd, Fd, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b);
    }
    return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

namespace {

// Fills the model in order: tokenizer and metadata, front-end, weights, promotion, languages.
// Metadata and tensor shapes are checked before backend memory is allocated, so an unsuitable file
// fails early.
transcribe_status load_steps(ModelLoadContext & ctx, const transcribe_model_params & params, WhisperModel & m) {
    ORVI_ENGINE_TRY(begin_family_model(ctx, m, descriptor(), "whisper", &set_whisper_defaults, m.tok, kFamily));
    // Whatever pre-tokenizer the file names, the model continues with "gpt2".
    if (m.tok.pre != "gpt2") m.tok.pre = "gpt2";
    ORVI_ENGINE_TRY(read_hparams(ctx.gguf, m.hparams));
    const WhisperHParams & h = m.hparams;
    std::vector<float> filters, window;
    const size_t n_bins = static_cast<size_t>(h.fe_n_fft / 2 + 1);
    // The filterbank and window are read into host memory for the front-end, separately from the
    // weight tensors. For n_fft 400 and 80 bands that is 201 * 80 = 16080 floats. An absent tensor
    // is accepted at this step; any other failure ends the load.
    int r =
        read_host_f32_tensor(ctx.gguf, ctx.path, "frontend.mel_filterbank", n_bins * h.fe_num_mels, kFamily, filters);
    if (r != HOST_READ_OK && r != HOST_READ_ABSENT) return TRANSCRIBE_ERR_GGUF_LOAD;
    r = read_host_f32_tensor(ctx.gguf, ctx.path, "frontend.window", static_cast<size_t>(h.fe_n_fft), kFamily, window);
    if (r != HOST_READ_OK && r != HOST_READ_ABSENT) return TRANSCRIBE_ERR_GGUF_LOAD;
    ORVI_ENGINE_TRY(build_mel_frontend(h, std::move(filters), std::move(window), m.frontend));

    gguf_init_params gp{};
    // With no_alloc the file's tensors are created as descriptors without data; their storage
    // comes from the backend further down. The new context goes straight into the model, so the
    // guard below frees only the gguf handle.
    gp.no_alloc = true;
    gp.ctx = &m.weights_ctx;
    gguf_context * second = gguf_init_from_file(ctx.path.c_str(), gp);
    if (second == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    std::unique_ptr<gguf_context, void (*)(gguf_context *)> second_guard(second, gguf_free);
    ORVI_ENGINE_TRY(build_whisper_weights(m.weights_ctx, h, m.weights));
    ORVI_ENGINE_TRY(select_backend(params.backend, params.gpu_device, kFamily, m.backend_set));
    m.primary_backend = m.backend_set.primary;
    m.backend_name = ggml_backend_name(m.backend_set.primary);
    // Gives every tensor in weights_ctx its place in one backend buffer. It has to come after the
    // binding and before the file data is copied in.
    m.weights_buffer = ggml_backend_alloc_ctx_tensors(m.weights_ctx, m.backend_set.primary);
    if (m.weights_buffer == nullptr) {
        engine_log(LOG_ERROR, "whisper: ggml_backend_alloc_ctx_tensors failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Marks the buffer as weights, which ggml's scheduler uses to run operations on the backend
    // that holds them.
    ggml_backend_buffer_set_usage(m.weights_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    ORVI_ENGINE_TRY(load_tensor_data(ctx.path, second, m.weights_ctx, kFamily));
    // The file's metadata is needed only to locate the tensor data, so it is released before the
    // promotion makes further copies.
    second_guard.reset();
    ORVI_ENGINE_TRY(promote_whisper_matrices(m));

    // Rebuilds the public list from language_list, skipping empty codes. With detection on, each
    // code gets a token id at the same index; with it off, the id list stays empty.
    m.languages.clear();
    m.language_token_ids.clear();
    for (const std::string & code : m.language_list) {
        if (code.empty()) continue;
        m.languages.push_back(code);
        if (m.lang_detect) {
            const std::string piece = "<|" + code + "|>";
            const int32_t id = m.tok.token_to_id(piece);
            // "en" is looked up as "<|en|>". A missing token fails the load, because detection
            // could not be matched to that language and skipping the id would put the two lists
            // out of step.
            if (id < 0) {
                engine_log(LOG_ERROR, "whisper: language '%s' has no '%s' token in tokenizer vocab", code.c_str(),
                           piece.c_str());
                return TRANSCRIBE_ERR_GGUF_LOAD;
            }
            m.language_token_ids.push_back(id);
        }
    }
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status load(ModelLoadContext & ctx, const transcribe_model_params & params, transcribe_model ** out) {
    // Cleared up front so that a caller does not see a stale pointer after a failed load.
    if (out != nullptr) *out = nullptr;
    return load_family<WhisperModel>(ctx, params, out, load_steps);
}

// The answer depends only on the kind and tag, so it is the same for every model of this family.
bool supports_extension(const transcribe_model *, int32_t kind, uint32_t tag) {
    return kind == TRANSCRIBE_EXT_KIND_RUN && tag == TRANSCRIBE_TAG_WHRN;
}

// Checks the extension's tag and size only; the values inside it are not examined here.
transcribe_status validate_run_ext(transcribe_session *, const transcribe_run_params & params) {
    return check_struct_size(params.ext, TRANSCRIBE_TAG_WHRN, 80);
}

namespace {
// Installs the older-format loader before main runs; the registry's use of descriptor() keeps this
// file linked.
const bool kLegacyInstalled = [] {
    // Works as a side effect of initialising the constant; the returned true only gives it a
    // value.
    set_legacy_whisper_loader(&load_whisper_bin_model);
    return true;
}();
}  // namespace

const FamilyDescriptor & descriptor() {
    // A function-local static is built on first use, so initialisers in other source files can
    // call descriptor() before this file's own globals are ready. Every caller gets the same
    // object.
    static const FamilyDescriptor d = [] {
        FamilyDescriptor f = make_descriptor("whisper", &load, &init_context, &run, &run_batch);
        f.supports_extension = &supports_extension;
        f.validate_run_ext = &validate_run_ext;
        return f;
    }();
    return d;
}

// Refers to that same object and makes no copy.
const FamilyDescriptor & kDescriptor = descriptor();

}  // namespace transcribe::whisper
