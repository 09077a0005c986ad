// The older single-file Whisper format: header, mel filters, vocabulary and named tensors, read
// and checked without trusting any count, mapped onto the canonical weight names and loaded into
// a WhisperModel.
#include "whisper.hpp"

#include "backend.hpp"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

namespace transcribe::whisper {
namespace {

// Prefix for the log messages here, so lines about this format can be told apart in the log.
constexpr const char * kTag = "whisper-bin";
// Compared with the first four bytes as read in host byte order, so on a little-endian machine the
// file has to begin with the bytes 6C 6D 67 67.
constexpr uint32_t kMagic = 0x67676D6Cu;

// Deleter for the unique_ptr in read_bin_file; it lets that method return from any check without
// closing the file by hand.
struct FileCloser {
    void operator()(std::FILE * f) const {
        if (f != nullptr) std::fclose(f);
    }
};

// Reads four raw bytes in host byte order with no conversion. On false the value must not be used,
// so callers test the result first.
bool read_i32(std::FILE * f, int32_t & v) { return std::fread(&v, 4, 1, f) == 1; }

// Gate in front of the cast to ggml_type: the block and type size lookups that follow take the
// value as an index, so a number outside this list must be stopped here. 4, 5, 9 and 16 to 29 are
// refused although they lie between accepted values.
bool accepted_ttype(int32_t t) {
    switch (t) {
        case 0: case 1: case 2: case 3: case 6: case 7: case 8: case 10: case 11: case 12: case 13: case 14:
        case 15: case 30: return true;
        default: return false;
    }
}

// Declared apart from its definition because GCC does not take the attribute on a definition; with
// it the compiler checks each call's arguments against the format string.
transcribe_status fail(const char * fmt, ...) __attribute__((format(printf, 1, 2)));
// Logs the message and hands back one fixed status, so a check can report and leave in a single
// return statement. Cases that need another status, such as an unknown geometry, do not go through
// here.
transcribe_status fail(const char * fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    format_line(buf, fmt, ap);
    va_end(ap);
    engine_log(LOG_ERROR, "%s", buf);
    return TRANSCRIBE_ERR_GGUF_LOAD;
}

// One renaming rule. In the per-layer tables both names hold a %d that map_bin_tensors fills with
// the same layer index; flatten asks for the tensor to be created with a single dimension.
struct MapEntry {
    const char * file;
    const char * canonical;
    bool flatten;
};

// Tensors that occur once per model. Only the two convolution biases are flattened: one stored as
// ne=[1,512] becomes a plain vector of 512.
const MapEntry kFixed[] = {
    {"encoder.positional_embedding", "enc.pos_emb.weight", false},
    {"encoder.conv1.weight", "enc.conv.0.weight", false},
    {"encoder.conv1.bias", "enc.conv.0.bias", true},
    {"encoder.conv2.weight", "enc.conv.1.weight", false},
    {"encoder.conv2.bias", "enc.conv.1.bias", true},
    {"encoder.ln_post.weight", "enc.final_norm.weight", false},
    {"encoder.ln_post.bias", "enc.final_norm.bias", false},
    {"decoder.positional_embedding", "dec.pos_emb.weight", false},
    {"decoder.token_embedding.weight", "dec.token_embd.weight", false},
    {"decoder.ln.weight", "dec.final_norm.weight", false},
    {"decoder.ln.bias", "dec.final_norm.bias", false},
};

// Fifteen tensors per encoder layer, the count bin_load_steps multiplies by when it sizes the
// weights context, so a new row needs that factor raised too. The attention key has no bias row; a
// file carrying one would be refused as having an unconsumed tensor.
const MapEntry kEncoder[] = {
    {"encoder.blocks.%d.attn_ln.weight", "enc.blocks.%d.norm_attn.weight", false},
    {"encoder.blocks.%d.attn_ln.bias", "enc.blocks.%d.norm_attn.bias", false},
    {"encoder.blocks.%d.attn.query.weight", "enc.blocks.%d.attn.q.weight", false},
    {"encoder.blocks.%d.attn.query.bias", "enc.blocks.%d.attn.q.bias", false},
    {"encoder.blocks.%d.attn.key.weight", "enc.blocks.%d.attn.k.weight", false},
    {"encoder.blocks.%d.attn.value.weight", "enc.blocks.%d.attn.v.weight", false},
    {"encoder.blocks.%d.attn.value.bias", "enc.blocks.%d.attn.v.bias", false},
    {"encoder.blocks.%d.attn.out.weight", "enc.blocks.%d.attn.out.weight", false},
    {"encoder.blocks.%d.attn.out.bias", "enc.blocks.%d.attn.out.bias", false},
    {"encoder.blocks.%d.mlp_ln.weight", "enc.blocks.%d.norm_ffn.weight", false},
    {"encoder.blocks.%d.mlp_ln.bias", "enc.blocks.%d.norm_ffn.bias", false},
    {"encoder.blocks.%d.mlp.0.weight", "enc.blocks.%d.ffn.fc1.weight", false},
    {"encoder.blocks.%d.mlp.0.bias", "enc.blocks.%d.ffn.fc1.bias", false},
    {"encoder.blocks.%d.mlp.2.weight", "enc.blocks.%d.ffn.fc2.weight", false},
    {"encoder.blocks.%d.mlp.2.bias", "enc.blocks.%d.ffn.fc2.bias", false},
};

// Twenty-four tensors per decoder layer, again matched by a factor in bin_load_steps.
// Self-attention and cross-attention each take seven rows, neither with a key bias.
const MapEntry kDecoder[] = {
    {"decoder.blocks.%d.attn_ln.weight", "dec.blocks.%d.norm_self.weight", false},
    {"decoder.blocks.%d.attn_ln.bias", "dec.blocks.%d.norm_self.bias", false},
    {"decoder.blocks.%d.attn.query.weight", "dec.blocks.%d.self_attn.q.weight", false},
    {"decoder.blocks.%d.attn.query.bias", "dec.blocks.%d.self_attn.q.bias", false},
    {"decoder.blocks.%d.attn.key.weight", "dec.blocks.%d.self_attn.k.weight", false},
    {"decoder.blocks.%d.attn.value.weight", "dec.blocks.%d.self_attn.v.weight", false},
    {"decoder.blocks.%d.attn.value.bias", "dec.blocks.%d.self_attn.v.bias", false},
    {"decoder.blocks.%d.attn.out.weight", "dec.blocks.%d.self_attn.out.weight", false},
    {"decoder.blocks.%d.attn.out.bias", "dec.blocks.%d.self_attn.out.bias", false},
    {"decoder.blocks.%d.cross_attn_ln.weight", "dec.blocks.%d.norm_cross.weight", false},
    {"decoder.blocks.%d.cross_attn_ln.bias", "dec.blocks.%d.norm_cross.bias", false},
    {"decoder.blocks.%d.cross_attn.query.weight", "dec.blocks.%d.cross_attn.q.weight", false},
    {"decoder.blocks.%d.cross_attn.query.bias", "dec.blocks.%d.cross_attn.q.bias", false},
    {"decoder.blocks.%d.cross_attn.key.weight", "dec.blocks.%d.cross_attn.k.weight", false},
    {"decoder.blocks.%d.cross_attn.value.weight", "dec.blocks.%d.cross_attn.v.weight", false},
    {"decoder.blocks.%d.cross_attn.value.bias", "dec.blocks.%d.cross_attn.v.bias", false},
    {"decoder.blocks.%d.cross_attn.out.weight", "dec.blocks.%d.cross_attn.out.weight", false},
    {"decoder.blocks.%d.cross_attn.out.bias", "dec.blocks.%d.cross_attn.out.bias", false},
    {"decoder.blocks.%d.mlp_ln.weight", "dec.blocks.%d.norm_ffn.weight", false},
    {"decoder.blocks.%d.mlp_ln.bias", "dec.blocks.%d.norm_ffn.bias", false},
    {"decoder.blocks.%d.mlp.0.weight", "dec.blocks.%d.ffn.fc1.weight", false},
    {"decoder.blocks.%d.mlp.0.bias", "dec.blocks.%d.ffn.fc1.bias", false},
    {"decoder.blocks.%d.mlp.2.weight", "dec.blocks.%d.ffn.fc2.weight", false},
    {"decoder.blocks.%d.mlp.2.bias", "dec.blocks.%d.ffn.fc2.bias", false},
};

}  // namespace

// Walks the file once from front to back, since each section's position follows from the lengths
// before it. Tensor payloads are not read, only their offset and size are recorded for a later
// pass. On failure the output may be partly filled and should be discarded.
transcribe_status read_bin_file(const char * path, WhisperBinFile & out) {
    // Clears earlier results, because vocabulary and tensors are appended below and a reused
    // object would otherwise mix two files.
    out = WhisperBinFile{};
    if (path == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    std::error_code ec;
    // The error_code overload does not throw; a path that cannot be examined gives false and is
    // reported as not found as well.
    if (!std::filesystem::exists(path, ec)) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
    out.path = path;
    std::unique_ptr<std::FILE, FileCloser> fp(std::fopen(path, "rb"));
    if (!fp) return fail("%s: failed to open %s", kTag, path);
    std::FILE * f = fp.get();
    const uint64_t file_len = std::filesystem::file_size(path, ec);
    uint32_t magic = 0;
    if (std::fread(&magic, 4, 1, f) != 1) return fail("%s: short read on magic", kTag);
    if (magic != kMagic)
        return fail("%s: bad magic 0x%08x (expected 0x%08x for legacy whisper.cpp .bin)", kTag, magic, kMagic);
    // Pointers in the order the eleven integers are stored. Nothing in the file labels them, so
    // changing this order would silently put values in the wrong fields.
    int32_t * fields[] = {&out.n_vocab,         &out.n_audio_positions, &out.n_audio_width, &out.n_audio_heads,
                          &out.n_audio_layer,   &out.n_text_positions,  &out.n_text_width,  &out.n_text_heads,
                          &out.n_text_layer,    &out.n_mels,            &out.weight_type};
    for (int32_t * field : fields)
        if (!read_i32(f, *field)) return fail("%s: short read on hparams", kTag);
    const auto in = [](int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; };
    // The order inside matters: each head count is tested to be at least 1 before it is used as a
    // divisor. The layer limit of 64 also bounds the context size worked out in bin_load_steps.
    // Only the last three digits of weight_type are range-checked, so 2007 is judged as 7.
    const bool ok = in(out.n_audio_layer, 1, 64) && in(out.n_text_layer, 1, 64) &&
                    (out.n_mels == 80 || out.n_mels == 128) && in(out.n_vocab, 51864, 51866) &&
                    out.n_audio_width >= 1 && out.n_audio_heads >= 1 && out.n_audio_width % out.n_audio_heads == 0 &&
                    out.n_text_width >= 1 && out.n_text_heads >= 1 && out.n_text_width % out.n_text_heads == 0 &&
                    in(out.n_audio_positions, 1, 4096) && in(out.n_text_positions, 1, 4096) &&
                    in(out.weight_type % 1000, 0, 30);
    if (!ok) {
        engine_log(LOG_ERROR,
                   "%s: hparams do not match a known Whisper geometry (n_audio_layer=%d n_text_layer=%d n_mels=%d "
                   "n_vocab=%d) — refusing to load as Whisper",
                   kTag, out.n_audio_layer, out.n_text_layer, out.n_mels, out.n_vocab);
        // A status of its own lets the caller tell a readable file with unfamiliar dimensions from
        // a damaged one.
        return TRANSCRIBE_ERR_UNSUPPORTED_ARCH;
    }
    // The vocabulary size alone decides this: 51864 gives an English-only model with 0 languages,
    // 51865 gives 99 and 51866 gives 100.
    out.multilingual = out.n_vocab >= 51865;
    out.n_languages = out.multilingual ? out.n_vocab - 51766 : 0;
    int32_t n_mel = 0, n_fft = 0;
    if (!read_i32(f, n_mel) || !read_i32(f, n_fft)) return fail("%s: short read on mel filter dims", kTag);
    if (n_mel != out.n_mels) return fail("%s: mel filter n_mel=%d disagrees with hparams n_mels=%d", kTag, n_mel, out.n_mels);
    if (n_fft < 1 || n_mel < 1) return fail("%s: invalid mel filter dims n_mel=%d n_fft=%d", kTag, n_mel, n_fft);
    if (n_fft != 201)
        return fail("%s: mel filter n_fft=%d is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to load",
                    kTag, n_fft);
    // Both factors are pinned by the checks above, so this is 16080 floats for 80 mel bands or
    // 25728 for 128.
    out.mel_filters.resize(static_cast<size_t>(n_mel) * 201);
    if (std::fread(out.mel_filters.data(), sizeof(float), out.mel_filters.size(), f) != out.mel_filters.size())
        return fail("%s: short read on mel filterbank (%zu floats)", kTag, out.mel_filters.size());
    int32_t n_tokens = 0;
    if (!read_i32(f, n_tokens)) return fail("%s: short read on vocab count", kTag);
    // Checked before the reserve so that a bad count cannot ask for a huge allocation. Fewer
    // tokens than n_vocab are accepted; at most 64 more are, so 51865 allows up to 51929.
    if (n_tokens < 1 || n_tokens > out.n_vocab + 64)
        return fail("%s: implausible vocab count %d (hparams n_vocab=%d)", kTag, n_tokens, out.n_vocab);
    out.vocab.reserve(static_cast<size_t>(n_tokens));
    for (int32_t i = 0; i < n_tokens; ++i) {
        // Unsigned, so a length written as a negative number turns into a very large one and fails
        // the limit below.
        uint32_t len = 0;
        if (std::fread(&len, 4, 1, f) != 1) return fail("%s: short read on vocab token %d length", kTag, i);
        if (len > 1024) return fail("%s: vocab token %d claims absurd length %u", kTag, i, len);
        std::string tok(len, '\0');
        // An empty token skips the read but is still appended, which keeps each token's index
        // equal to its position in the file.
        if (len != 0 && std::fread(tok.data(), 1, len, f) != len)
            return fail("%s: short read on vocab token %d body", kTag, i);
        out.vocab.push_back(std::move(tok));
    }
    // The format holds no tensor count, so records are read until the file ends.
    for (;;) {
        unsigned char head[4];
        const size_t got = std::fread(head, 1, 4, f);
        // The end is accepted only on a record boundary. The header is read as single bytes to
        // tell 0 bytes, a normal end, from 1 to 3 bytes, which the check on got reports as
        // truncation.
        if (got == 0 && std::feof(f)) break;
        int32_t n_dims = 0, name_len = 0, ttype = 0;
        std::memcpy(&n_dims, head, 4);
        if (got != 4 || !read_i32(f, name_len) || !read_i32(f, ttype))
            return fail("%s: truncated tensor header (after %zu tensors)", kTag, out.tensors.size());
        // Must precede the dimension loop, which writes into the four slots of ne.
        if (n_dims < 1 || n_dims > 4) return fail("%s: tensor n_dims=%d out of range", kTag, n_dims);
        if (name_len < 1 || name_len > 256) return fail("%s: tensor name_len=%d out of range", kTag, name_len);
        if (!accepted_ttype(ttype)) return fail("%s: unknown ttype %d", kTag, ttype);
        WhisperBinTensor t;
        t.n_dims = n_dims;
        t.ttype = ttype;
        for (int i = 0; i < n_dims; ++i) {
            int32_t v = 0;
            if (!read_i32(f, v)) return fail("%s: truncated tensor dims", kTag);
            if (v < 1) return fail("%s: tensor dim ne[%d]=%d non-positive", kTag, i, v);
            t.ne[static_cast<size_t>(i)] = v;
        }
        t.name.assign(static_cast<size_t>(name_len), '\0');
        if (std::fread(t.name.data(), 1, t.name.size(), f) != t.name.size())
            return fail("%s: truncated tensor name", kTag);
        const ggml_type type = static_cast<ggml_type>(ttype);
        const int64_t blck = ggml_blck_size(type);
        // Multiplies all four slots, so those beyond n_dims count through the defaults of
        // WhisperBinTensor.
        const int64_t elems = t.ne[0] * t.ne[1] * t.ne[2] * t.ne[3];
        // Quantized types are stored in blocks, so size is blocks times bytes per block. A 384 by
        // 384 Q4_0 tensor has 147456 elements, 4608 blocks of 32, and at 18 bytes each takes 82944
        // bytes. Zero marks an element count that does not divide into blocks.
        t.nbytes = (blck > 0 && elems % blck == 0) ? static_cast<uint64_t>(elems / blck) * ggml_type_size(type) : 0;
        if (t.nbytes == 0)
            return fail("%s: tensor \"%s\" has 0 nbytes (type=%s, ne=[%lld,%lld,%lld,%lld] not a multiple of block size)",
                        kTag, t.name.c_str(), ggml_type_name(type), static_cast<long long>(t.ne[0]),
                        static_cast<long long>(t.ne[1]), static_cast<long long>(t.ne[2]),
                        static_cast<long long>(t.ne[3]));
        // The payload starts directly after the name, with no padding, so the current position is
        // its offset.
        const long pos = std::ftell(f);
        t.offset = pos < 0 ? 0 : static_cast<uint64_t>(pos);
        // Needed because seeking past the end of a file succeeds: without this test a cut-off last
        // tensor would be followed by a read of 0 bytes and look like a normal end.
        if (t.offset + t.nbytes > file_len)
            return fail("%s: tensor \"%s\" payload runs past end of file (offset=%llu nbytes=%llu) — file is truncated",
                        kTag, t.name.c_str(), static_cast<unsigned long long>(t.offset),
                        static_cast<unsigned long long>(t.nbytes));
        // Skips the payload to reach the next record header.
        if (std::fseek(f, static_cast<long>(t.offset + t.nbytes), SEEK_SET) != 0)
            return fail("%s: truncated tensor header (after %zu tensors)", kTag, out.tensors.size());
        out.tensors.push_back(std::move(t));
    }
    if (out.tensors.empty()) return fail("%s: file declares no tensors", kTag);
    return TRANSCRIBE_OK;
}

// Creates the canonical tensors in ctx and pairs each with the place of its bytes in the file. The
// match must be exact both ways: a missing name and a left-over one are both errors. The context
// needs room for every tensor made here, and slots may be partly filled on failure.
transcribe_status map_bin_tensors(const WhisperBinFile & file, const WhisperHParams & hp, ggml_context * ctx,
                                  std::vector<StreamSlot> & slots) {
    std::map<std::string, const WhisperBinTensor *> index;
    // The map would keep the first of two equal names and quietly ignore the second. Unique names
    // also make the count comparison at the end meaningful.
    for (const WhisperBinTensor & t : file.tensors)
        if (!index.emplace(t.name, &t).second) return fail("%s: duplicate tensor \"%s\" in .bin", kTag, t.name.c_str());
    // The filterbank and the window have no tensor record in the file, so they get no slot;
    // bin_load_steps fills them itself after allocation.
    ggml_tensor * fb = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.fe_n_fft / 2 + 1, hp.fe_num_mels);
    ggml_tensor * win = fb != nullptr ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hp.fe_n_fft) : nullptr;
    if (fb == nullptr || win == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_set_name(fb, "frontend.mel_filterbank");
    ggml_set_name(win, "frontend.window");
    std::set<std::string> consumed;
    // Handles one table row: looks up the file name, creates the tensor with the type and shape of
    // the record, then notes the slot and marks the name as used.
    auto bind = [&](const char * file_name, const char * canonical, bool flatten) -> transcribe_status {
        auto it = index.find(file_name);
        if (it == index.end())
            return fail("%s: missing tensor \"%s\" (canonical \"%s\") — .bin is incomplete or not a whisper model", kTag,
                        file_name, canonical);
        const WhisperBinTensor & r = *it->second;
        int64_t ne[4] = {r.ne[0], r.ne[1], r.ne[2], r.ne[3]};
        int dims = r.n_dims;
        // Folds all dimensions into the first. The number of elements stays the same, so the byte
        // count recorded for the slot still holds.
        if (flatten) {
            ne[0] = r.ne[0] * r.ne[1] * r.ne[2] * r.ne[3];
            dims = 1;
        }
        ggml_tensor * t = ggml_new_tensor(ctx, static_cast<ggml_type>(r.ttype), dims, ne);
        if (t == nullptr) return fail("%s: ggml_new_tensor failed for \"%s\"", kTag, canonical);
        ggml_set_name(t, canonical);
        slots.push_back({t, r.offset, r.nbytes});
        consumed.insert(file_name);
        return TRANSCRIBE_OK;
    };
    for (const MapEntry & e : kFixed) ORVI_ENGINE_TRY(bind(e.file, e.canonical, e.flatten));
    // Reused for every name, which works because ggml_set_name and the consumed set both keep
    // copies. Layer indices stay below 64 for a file that passed read_bin_file, so the longest
    // name is far shorter than 160.
    char a[160], b[160];
    for (int i = 0; i < hp.enc_n_layers; ++i)
        for (const MapEntry & e : kEncoder) {
            std::snprintf(a, sizeof a, e.file, i);
            std::snprintf(b, sizeof b, e.canonical, i);
            ORVI_ENGINE_TRY(bind(a, b, e.flatten));
        }
    for (int i = 0; i < hp.dec_n_layers; ++i)
        for (const MapEntry & e : kDecoder) {
            std::snprintf(a, sizeof a, e.file, i);
            std::snprintf(b, sizeof b, e.canonical, i);
            ORVI_ENGINE_TRY(bind(a, b, e.flatten));
        }
    // Consumed names all come from the index and are unique, so equal sizes mean that every tensor
    // was used. Otherwise each left-over is logged before the load is refused, giving the full
    // list in one run.
    if (consumed.size() < file.tensors.size()) {
        for (const WhisperBinTensor & t : file.tensors)
            if (consumed.count(t.name) == 0)
                engine_log(LOG_INFO, "%s: unconsumed .bin tensor \"%s\" — this loader does not yet support it", kTag,
                           t.name.c_str());
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    return TRANSCRIBE_OK;
}

namespace {

// Fills the model in dependency order: hyperparameters size the context, the context holds the
// named tensors, the backend gives them storage, and only then can data be copied in. A failure
// leaves the model half built for the caller to destroy.
transcribe_status bin_load_steps(const char * path, const transcribe_model_params & params, WhisperModel & m,
                                 WhisperBinFile & file, int64_t t_start) {
    m.descriptor = &descriptor();
    m.load_us = 0;
    m.variant = bin_variant_name(file.n_audio_layer, file.n_text_layer, file.n_mels, file.multilingual);
    m.backend_name.clear();
    hparams_from_bin(file, m.hparams);
    ORVI_ENGINE_TRY(add_special_tokens(m, file));
    set_bin_languages(m, file);
    const WhisperHParams & h = m.hparams;
    ggml_init_params ip{};
    // Room for tensor descriptors only. With 4 encoder and 4 decoder layers this is 96 + 60 + 111
    // = 267 of them, while map_bin_tensors creates 96 + 60 + 13 = 169; the rest is headroom.
    ip.mem_size = ggml_tensor_overhead() * static_cast<size_t>(24 * h.dec_n_layers + 15 * h.enc_n_layers + 47 + 64);
    // Keeps ggml from reserving data inside this context; storage comes from the backend buffer
    // further down.
    ip.no_alloc = true;
    m.weights_ctx = ggml_init(ip);
    if (m.weights_ctx == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    std::vector<StreamSlot> slots;
    slots.reserve(file.tensors.size());
    ORVI_ENGINE_TRY(map_bin_tensors(file, h, m.weights_ctx, slots));
    ORVI_ENGINE_TRY(build_whisper_weights(m.weights_ctx, h, m.weights));
    ORVI_ENGINE_TRY(select_backend(params.backend, params.gpu_device, "whisper", m.backend_set));
    m.primary_backend = m.backend_set.primary;
    m.backend_name = ggml_backend_name(m.backend_set.primary);
    // Covers the tensors present in the context at this moment, including filterbank and window,
    // so all of them must have been created before this call.
    m.weights_buffer = ggml_backend_alloc_ctx_tensors(m.weights_ctx, m.backend_set.primary);
    if (m.weights_buffer == nullptr) return fail("%s: ggml_backend_alloc_ctx_tensors failed", kTag);
    // Tells the ggml scheduler that the buffer holds weights, which it uses to place operations on
    // the backend where they live.
    ggml_backend_buffer_set_usage(m.weights_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // Works from the path and the offsets recorded during parsing, whose file handle is already
    // closed, so the file must not change between the two passes.
    ORVI_ENGINE_TRY(load_bin_tensor_data(path, slots, "whisper"));
    ORVI_ENGINE_TRY(promote_whisper_matrices(m));
    // A copy, because the buffer is moved into the frontend at the end while the parsed file stays
    // intact.
    std::vector<float> filters = file.mel_filters;
    std::vector<float> window(static_cast<size_t>(h.fe_n_fft));
    // Periodic Hann window: the divisor is the full length, not the length minus one. With 400
    // points, index 0 gives 0, index 100 gives 0.5, index 200 gives 1, and index 399 gives about
    // 0.00006 instead of 0.
    const double step = 2.0 * M_PI / static_cast<double>(h.fe_n_fft);
    for (size_t i = 0; i < window.size(); ++i)
        window[i] = static_cast<float>(0.5 * (1.0 - std::cos(static_cast<double>(i) * step)));
    if (m.weights.mel_filterbank != nullptr) {
        const size_t have = filters.size() * sizeof(float), want = ggml_nbytes(m.weights.mel_filterbank);
        // ggml aborts on a write beyond the tensor, so a mismatch is turned into an ordinary error
        // first. For 80 bands both sides should be 16080 floats, or 64320 bytes.
        if (have != want) return fail("%s: mel filterbank size mismatch (have %zu bytes, expected %zu)", kTag, have, want);
        ggml_backend_tensor_set(m.weights.mel_filterbank, filters.data(), 0, have);
    }
    if (m.weights.window != nullptr) {
        const size_t have = window.size() * sizeof(float), want = ggml_nbytes(m.weights.window);
        if (have != want) return fail("%s: hann window size mismatch (have %zu bytes, expected %zu)", kTag, have, want);
        ggml_backend_tensor_set(m.weights.window, window.data(), 0, have);
    }
    // Has to follow both uploads, since the moves give the two vectors away.
    ORVI_ENGINE_TRY(build_mel_frontend(h, std::move(filters), std::move(window), m.frontend));
    // The start time was taken before parsing, so the figure covers reading the header and
    // vocabulary as well.
    m.load_us = ggml_time_us() - t_start;
    return TRANSCRIBE_OK;
}

}  // namespace

// On success the caller owns the model placed in the output; on failure after the argument check
// the output is null, so a stale pointer is never left there.
transcribe_status load_whisper_bin_model(const char * path, const transcribe_model_params & params,
                                         transcribe_model ** out) {
    if (path == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    const int64_t t_start = ggml_time_us();
    WhisperBinFile file;
    ORVI_ENGINE_TRY(read_bin_file(path, file));
    auto m = std::make_unique<WhisperModel>();
    // The unique_ptr still owns the model here, so an early return destroys whatever was built;
    // ownership is released only once every step has succeeded.
    ORVI_ENGINE_TRY(bin_load_steps(path, params, *m, file, t_start));
    *out = m.release();
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::whisper
