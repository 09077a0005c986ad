// Parakeet family: descriptor, sessions and offline recognition with result assembly.
#include "api.hpp"
#include "backend.hpp"
#include "blocks/family_kit.hpp"
#include "debug.hpp"
#include "gguf_kv.hpp"
#include "parakeet.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace transcribe {

// Copies the text while skipping any space that follows another space or would open the string,
// and then trims the end, so "  a  b " becomes "a b". Only the space character counts: tabs and
// newlines are copied and end a run of spaces.
void collapse_spaces(std::string & text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out.push_back(c);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    text = std::move(out);
}

namespace parakeet {
namespace {

// Packs four characters into one integer with the first character in the lowest byte: "PKST" (0x50
// 0x4B 0x53 0x54) gives 0x54534B50, equal to kTagPkst in stream.cpp. The [5] parameter admits only
// four characters plus the terminator, and the step through uint8_t keeps a negative char from
// spreading its sign into the higher bytes.
constexpr uint32_t tag_of(const char (&s)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) | (static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24);
}

}  // namespace

// Maps the session's kv_type to the code passed to build_encoder_graph: 2 gives 1, 1 gives 0, and
// any other value, 0 included, gives 42. An unlisted value is therefore not rejected here.
int kv_code(int32_t kv_type) { return kv_type == 2 ? 1 : kv_type == 1 ? 0 : 42; }

// Call this after the graph has been computed, because the tensors hold no results before that.
// The block, mid, last and final taps may be null when a graph does not expose them, and are then
// skipped.
void dump_graph_taps(const EncoderGraph & g) {
    if (!dump_enabled()) return;
    dump_tensor("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
    static const char * const kNames[5] = {"enc.block.0.ff1", "enc.block.0.attn", "enc.block.0.conv", "enc.block.0.ff2",
                                           "enc.block.0.out"};
    static const char * const kStages[5] = {"encoder.block0.ff1", "encoder.block0.attn", "encoder.block0.conv",
                                            "encoder.block0.ff2", "encoder.block0.out"};
    for (int i = 0; i < 5; ++i)
        if (g.block0[i] != nullptr) dump_tensor(kNames[i], g.block0[i], kStages[i]);
    char name[64];
    if (g.mid_out != nullptr) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", g.mid_index);
        dump_tensor(name, g.mid_out, "encoder.block.mid.out");
    }
    if (g.last_out != nullptr) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", g.last_index);
        dump_tensor(name, g.last_out, "encoder.block.last.out");
    }
    for (const auto & tap : g.taps) dump_tensor(tap.first.c_str(), tap.second, "encoder.block.subblock");
    if (g.final_out != nullptr) dump_tensor("enc.final", g.final_out, "encoder.final");
    if (g.prompt_in != nullptr && g.output != nullptr) dump_tensor("enc.prompted", g.output, "encoder.prompted");
}

// Rounds to the nearest millisecond with halves going away from zero, so 2.5 becomes 3. A plain
// cast would cut the fraction and pull token times early.
int64_t round_ms(double v) { return static_cast<int64_t>(std::llround(v)); }

ParakeetSession::~ParakeetSession() {
    free_stream_caches(cache);
    release_backend_sched(sched);
    sched = nullptr;
    if (compute_ctx != nullptr) ggml_free(compute_ctx);
    compute_ctx = nullptr;
}

// Compares the descriptor by address, so only a model that carries the very object returned by
// descriptor() is accepted, and the check comes before any allocation. On success the caller owns
// the session; on failure *out is left as it was.
transcribe_status init_context(transcribe_model * model, const transcribe_session_params & params,
                               transcribe_session ** out) {
    if (model == nullptr || out == nullptr || model->descriptor != &descriptor())
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto s = std::make_unique<ParakeetSession>(model);
    s->n_threads = params.n_threads;
    s->kv_type = params.kv_type;
    *out = s.release();
    return TRANSCRIBE_OK;
}

bool supports_extension(const transcribe_model * model, int32_t kind, uint32_t tag) {
    if (model == nullptr || kind != 1) return false;
    const auto * m = dynamic_cast<const ParakeetModel *>(model);
    if (m == nullptr) return false;
    switch (m->hparams.att_style) {
        case ATT_CHUNKED_LIMITED: return tag == tag_of("PKST");
        case ATT_CHUNKED_LIMITED_WITH_RC: return tag == tag_of("PKBS");
        default: return false;
    }
}

// Picks the prompt index for a language, or -1 if there is none. The locale must match exactly,
// case included, and the first match wins. With a null or empty language the model's auto_id is
// used if it has one, else the first index in the dictionary.
int32_t lookup_prompt_id(const ParakeetHParams & hp, const char * language) {
    if (!hp.has_prompt) return -1;
    if (language != nullptr && *language != '\0') {
        for (size_t i = 0; i < hp.dict_locales.size(); ++i)
            if (hp.dict_locales[i] == language) return hp.dict_indices[i];
        // A language that was named but is not listed must not fall back to auto_id: upload_prompt
        // turns this -1 into an unsupported-language error.
        return -1;
    }
    if (hp.auto_id >= 0) return hp.auto_id;
    return hp.dict_indices.empty() ? -1 : hp.dict_indices.front();
}

// Tells which tokens are left out of the result unless special tokens were asked for: control
// tokens, and pieces that look like a locale tag, such as "<en-US>". The shape is two or three
// lower-case letters, a dash, then two to four letters of either case.
bool is_hidden_token(const GgufTokenizer & tok, int32_t id) {
    if (tok.is_control_token(id)) return true;
    const std::string & p = tok.id_to_piece(id);
    if (p.size() < 7 || p.front() != '<' || p.back() != '>') return false;
    const size_t dash = p.find('-');
    if (dash == std::string::npos) return false;
    // a and b are the letter counts before and after the dash. For "<en-US>" the size is 7 and the
    // dash sits at 3, so a = 2 and b = 7 - 2 - 3 = 2. The size test above makes sure that front()
    // and back() have characters to read.
    const size_t a = dash - 1, b = p.size() - 2 - dash;
    if (a < 2 || a > 3 || b < 2 || b > 4) return false;
    for (size_t i = 1; i < dash; ++i)
        if (p[i] < 'a' || p[i] > 'z') return false;
    for (size_t i = dash + 1; i + 1 < p.size(); ++i) {
        const char c = p[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
}

// Gives the session an empty ggml context for the next graph. Tensors of the previous graph live
// in the old context, so enc_out is cleared with it; otherwise it would point into freed memory.
bool reset_compute_context(ParakeetSession * s) {
    if (s->compute_ctx != nullptr) ggml_free(s->compute_ctx);
    s->compute_ctx = nullptr;
    s->enc_out = nullptr;
    ggml_init_params ip{};
    // With no_alloc set, these 4 MiB hold only tensor and graph records. The tensor data gets its
    // memory later, when the scheduler allocates the graph.
    ip.mem_size = 4u << 20;
    ip.no_alloc = true;
    s->compute_ctx = ggml_init(ip);
    return s->compute_ctx != nullptr;
}

// Creates the scheduler on first use and keeps it for later runs and stream chunks, unlike the
// graph context, which is replaced each time. After a failure the pointer stays null, so the next
// call tries again.
bool ensure_scheduler(ParakeetSession * s, ParakeetModel * m) {
    if (s->sched == nullptr) {
        auto & bs = m->backend_set.backends;
        s->sched = ggml_backend_sched_new(bs.data(), nullptr, static_cast<int>(bs.size()), 8192, false, true);
    }
    return s->sched != nullptr;
}

// Fills the inputs that depend on the graph's size and not on the audio. Either tensor may be
// absent from a graph and is then skipped. The graph must already be allocated, since the data is
// written straight into backend memory.
void upload_position_and_mask(ParakeetSession * s, const ParakeetHParams & hp, const EncoderGraph & g) {
    if (g.pos_in != nullptr) {
        const int32_t N = static_cast<int32_t>(g.pos_in->ne[1]);
        // Limited chunking, or a negative context on either side, selects the middle row: N = 19
        // gives (19 - 1) / 2 = 9. Otherwise the finite left context is used, so a negative value
        // never reaches fill_position_rows.
        const int32_t c = (hp.att_style == ATT_CHUNKED_LIMITED || hp.att_context_left < 0 || hp.att_context_right < 0)
                              ? (N - 1) / 2
                              : hp.att_context_left;
        fill_position_rows(s->pos_rows, N, hp.d_model, c);
        ggml_backend_tensor_set(g.pos_in, s->pos_rows.data(), 0, s->pos_rows.size() * sizeof(float));
        dump_tensor("enc.pos_emb", g.pos_in, "encoder.pos_emb");
    }
    if (g.chunk_mask != nullptr) {
        std::vector<float> mask;
        fill_chunked_mask(mask, static_cast<int32_t>(g.chunk_mask->ne[0]), hp.att_context_left, hp.att_context_right);
        ggml_backend_tensor_set(g.chunk_mask, mask.data(), 0, mask.size() * sizeof(float));
        dump_tensor("enc.attn.chunked_mask", g.chunk_mask, "encoder.attn.chunked_mask");
    }
}

void log_language_missing(const char * op, const char * language) {
    // Passing a null pointer to %s is undefined, so a null language is printed as <null>, without
    // the quotes that surround a real name.
    if (language != nullptr)
        engine_log(LOG_ERROR, "%s: language %s%s%s not in prompt dictionary", op, "\"", language, "\"");
    else engine_log(LOG_ERROR, "%s: language %s%s%s not in prompt dictionary", op, "", "<null>", "");
}

transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params & params) {
    auto * s = dynamic_cast<ParakeetSession *>(session);
    auto * m = s != nullptr ? dynamic_cast<ParakeetModel *>(s->model) : nullptr;
    if (s == nullptr || samples == nullptr || m == nullptr || n_samples <= 0 || m->primary_backend == nullptr)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // assemble_result appends to the token, word and segment lists, so the previous result has to
    // be cleared first. The argument checks come before this, which means a refused call leaves
    // the old result readable.
    clear_session_result(s);
    return run_single(s, m, samples, n_samples, params);
}

// Computes mel features, builds a graph sized to their T_mel frames, uploads the inputs, computes,
// copies the encoder output to host memory and hands it to assemble_result. The graph is rebuilt
// on every run because its shape follows the length of the audio.
transcribe_status run_single(ParakeetSession * s, ParakeetModel * m, const float * samples, int32_t n_samples,
                             const transcribe_run_params & params) {
    if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    dump_init();
    if (!m->frontend.has_value()) {
        engine_log(LOG_ERROR, "parakeet run: model has no MelFrontend (load skipped?)");
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const ParakeetHParams & hp = m->hparams;
    int64_t t0 = ggml_time_us();
    int32_t n_mels = 0, T_mel = 0;
    if (transcribe_status st = m->frontend->compute(samples, static_cast<uint64_t>(n_samples), s->mel, n_mels, T_mel, 0);
        st != TRANSCRIBE_OK) {
        engine_log(LOG_ERROR, "parakeet run: MelFrontend::compute failed (%s)", transcribe_status_str(st));
        return st;
    }
    s->mel_us = ggml_time_us() - t0;

    if (!reset_compute_context(s)) {
        engine_log(LOG_ERROR, "parakeet run: ggml_init for compute_ctx failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    EncoderGraph g = build_encoder_graph(s->compute_ctx, m->weights, hp, T_mel, kv_code(s->kv_type),
                                         m->backend_name.c_str(), nullptr, 1, false);
    if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!ensure_scheduler(s, m)) {
        engine_log(LOG_ERROR, "parakeet run: ggml_backend_sched_new failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The scheduler still carries the assignments of the last graph, whose context has just been
    // freed, so it is reset before the new graph is allocated.
    ggml_backend_sched_reset(s->sched);
    if (!ggml_backend_sched_alloc_graph(s->sched, g.graph)) {
        engine_log(LOG_ERROR, "parakeet run: ggml_backend_sched_alloc_graph failed");
        return compute_stage(GGML_STATUS_ALLOC_FAILED);
    }
    // Input tensors have no backend memory until the allocation above has succeeded, so all
    // uploads come after it and before the compute call.
    ggml_backend_tensor_set(g.mel_in, s->mel.data(), 0, s->mel.size() * sizeof(float));
    dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    if (transcribe_status st = upload_prompt(g, hp, params.language, "parakeet run"); st != TRANSCRIBE_OK) return st;
    upload_position_and_mask(s, hp, g);
    set_backend_threads(s->sched, s->n_threads);
    t0 = ggml_time_us();
    const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        engine_log(LOG_ERROR, "parakeet run: ggml_backend_sched_graph_compute failed (%d)", static_cast<int>(cs));
        return compute_stage(cs);
    }
    s->encode_us = ggml_time_us() - t0;
    // decode_us is set again only after a successful decode. Zeroing it here keeps a failed run
    // from showing the time of the one before.
    s->decode_us = 0;
    dump_graph_taps(g);
    // ggml stores ne[0] as the fastest-moving dimension, so the output is T rows of D floats,
    // which is the layout the decoders receive through enc_host.
    const int32_t D = static_cast<int32_t>(g.output->ne[0]), T = static_cast<int32_t>(g.output->ne[1]);
    if (D <= 0 || T <= 0) {
        engine_log(LOG_ERROR, "parakeet run: encoder output has degenerate shape [%d, %d]", D, T);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    s->enc_out = g.output;
    s->enc_host.resize(static_cast<size_t>(D) * T);
    ggml_backend_tensor_get(g.output, s->enc_host.data(), 0, s->enc_host.size() * sizeof(float));
    // For prompted models the encoder output before the prompt is dumped as "dec.enc_out", while
    // assemble_result dumps the prompted one under the name passed below. This keeps the two from
    // sharing a name.
    if (hp.has_prompt && dump_enabled()) {
        std::vector<float> before(static_cast<size_t>(D) * T);
        ggml_backend_tensor_get(g.final_out, before.data(), 0, before.size() * sizeof(float));
        const int64_t shape[2] = {T, D};
        dump_host_f32("dec.enc_out", before.data(), static_cast<int64_t>(before.size()), shape, 2, "decoder.enc_out");
    }
    return assemble_result(s, m, &params, s->enc_host.data(), T, D, -1, hp.has_prompt ? "dec.enc_out_prompted" : nullptr);
}

// Turns the decoder's raw tokens into timed entries. It appends to s->tokens and ids in step, so
// if s->tokens was empty on entry, index i means the same token in both; the word building in
// assemble_result depends on that.
void append_emitted_tokens(ParakeetSession * s, ParakeetModel * m, bool keep_special, std::vector<int32_t> & ids) {
    const ParakeetHParams & hp = m->hparams;
    // Milliseconds per encoder frame. With subsampling 8, hop 160 and rate 16000 this is 8 * 1000
    // * 160 / 16000 = 80, so a token at frame 3 with duration 2 runs from 240 to 400 ms. The max
    // avoids a division by zero.
    const double f = static_cast<double>(hp.subsampling_factor) * 1000.0 * hp.hop_length / std::max(hp.sample_rate, 1);
    for (const DecodedToken & d : s->emitted) {
        if (!keep_special && is_hidden_token(m->tok, d.id)) continue;
        TokenEntry t;
        t.id = d.id;
        t.confidence = d.confidence;
        t.text = m->tok.decode(&d.id, 1);
        t.t0_ms = round_ms(d.frame * f);
        t.t1_ms = round_ms((d.frame + d.duration) * f);
        t.segment = 0;
        s->tokens.push_back(std::move(t));
        ids.push_back(d.id);
    }
}

// Writes the chosen language as a one-hot row for each frame of the prompt input. A graph without
// that input needs no language, so whatever was requested is ignored and the call succeeds.
transcribe_status upload_prompt(const EncoderGraph & g, const ParakeetHParams & hp, const char * language,
                                const char * op) {
    if (g.prompt_in == nullptr) return TRANSCRIBE_OK;
    const int32_t P = static_cast<int32_t>(g.prompt_in->ne[0]), R = static_cast<int32_t>(g.prompt_in->ne[1]);
    const int32_t id = lookup_prompt_id(hp, language);
    if (id < 0) {
        log_language_missing(op, language);
        return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    // An index at or beyond P would land in the next frame's row, or past the end of the buffer on
    // the last one.
    if (id >= P) {
        engine_log(LOG_ERROR, "%s: prompt_id %d out of range [0, %d)", op, id, P);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    std::vector<float> onehot(static_cast<size_t>(P) * R, 0.0f);
    // Row r starts at r * P: with P = 4, R = 2 and id = 1, elements 1 and 5 are set.
    for (int32_t r = 0; r < R; ++r) onehot[static_cast<size_t>(r) * P + id] = 1.0f;
    ggml_backend_tensor_set(g.prompt_in, onehot.data(), 0, onehot.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

// Decodes T rows of D encoder values and builds tokens, words and one segment, then drops the
// detail the caller did not ask for. The result lists must be empty on entry. A batch_index of -1
// adds no suffix to the dump name, while 0 would give "dec.enc_out.b0".
transcribe_status assemble_result(ParakeetSession * s, ParakeetModel * m, const transcribe_run_params * params,
                                  const float * enc, int32_t T, int32_t D, int32_t batch_index, const char * dump_name) {
    const bool given = dump_name != nullptr && *dump_name != '\0';
    if (dump_enabled()) {
        std::string name = given ? dump_name : "dec.enc_out";
        if (batch_index >= 0) name += ".b" + std::to_string(batch_index);
        const int64_t shape[2] = {T, D};
        dump_host_f32(name.c_str(), enc, static_cast<int64_t>(T) * D, shape, 2,
                      given ? "decoder.enc_out_prompted" : "decoder.enc_out");
    }
    s->emitted.clear();
    const int64_t t0 = ggml_time_us();
    transcribe_status st;
    switch (m->hparams.head_kind) {
        case HEAD_TDT: st = decode_tdt(m->decoder, enc, T, D, s->n_threads, s->emitted); break;
        case HEAD_RNNT: st = decode_rnnt(m->decoder, enc, T, D, s->n_threads, s->emitted); break;
        default: st = decode_ctc(m->decoder, enc, T, D, s->n_threads, s->emitted); break;
    }
    if (st != TRANSCRIBE_OK) return st;
    s->decode_us = ggml_time_us() - t0;

    std::vector<int32_t> ids;
    append_emitted_tokens(s, m, params != nullptr && params->include_special_tokens, ids);
    // Having no visible token is a success, not an error. Leaving here also keeps front() and
    // back() below away from an empty list.
    if (s->tokens.empty()) return TRANSCRIBE_OK;

    // Words: a piece beginning with the word-start mark (U+2581) opens a new word.
    int32_t first = 0;
    // Records tokens [first, end_exclusive) as one word, timed from its first token's start to its
    // last token's end. The range must hold at least one token; the callers below ensure this by
    // closing only after at least one token was passed.
    auto close_word = [&](int32_t end_exclusive) {
        WordEntry w;
        w.segment = 0;
        w.first_token = first;
        w.n_tokens = end_exclusive - first;
        w.t0_ms = s->tokens[static_cast<size_t>(first)].t0_ms;
        w.t1_ms = s->tokens[static_cast<size_t>(end_exclusive - 1)].t1_ms;
        w.text = m->tok.decode(ids.data() + first, w.n_tokens);
        if (!w.text.empty() && w.text.front() == ' ') w.text.erase(0, 1);
        s->words.push_back(std::move(w));
    };
    for (int32_t i = 0; i < static_cast<int32_t>(s->tokens.size()); ++i) {
        const std::string & piece = m->tok.id_to_piece(s->tokens[static_cast<size_t>(i)].id);
        const bool starts = piece.size() >= 3 && static_cast<uint8_t>(piece[0]) == 0xE2 &&
                            static_cast<uint8_t>(piece[1]) == 0x96 && static_cast<uint8_t>(piece[2]) == 0x81;
        // The first token opens word 0 even without the mark, hence i > 0. Pieces "▁he", "llo",
        // "▁world" close a word at i = 2 with tokens 0 and 1, and the call after the loop closes
        // the one holding token 2.
        if (i > 0 && starts) {
            close_word(i);
            first = i;
        }
        // The open word is not in the list yet, so the list's size is its future index. This must
        // follow close_word, or a token that starts a word would get the previous word's number.
        s->tokens[static_cast<size_t>(i)].word = static_cast<int32_t>(s->words.size());
    }
    close_word(static_cast<int32_t>(s->tokens.size()));

    SegmentEntry seg;
    seg.text = m->tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
    collapse_spaces(seg.text);
    seg.t0_ms = s->tokens.front().t0_ms;
    seg.t1_ms = s->tokens.back().t1_ms;
    seg.first_word = 0;
    seg.n_words = static_cast<int32_t>(s->words.size());
    seg.first_token = 0;
    seg.n_tokens = static_cast<int32_t>(s->tokens.size());
    // The text is copied before seg is moved into the list, which may leave seg.text empty.
    s->text = seg.text;
    s->segments.push_back(std::move(seg));

    // Without parameters all detail is kept. Level 1 leaves the choice to the model, and the level
    // it resolves to is what ends up in s->kind.
    int32_t level = params != nullptr ? params->timestamps : 4;
    if (level == 1) level = m->timestamp_level;
    SegmentEntry & sg = s->segments.front();
    // Level 0 keeps only the text, 2 adds the segment times, 3 adds the words, and other levels
    // keep the tokens too. Whenever a list is cleared, the indices and counts that refer to it are
    // zeroed, so nothing points into an empty list.
    if (level == 0) {
        s->tokens.clear();
        s->words.clear();
        sg.t0_ms = sg.t1_ms = 0;
        sg.first_word = sg.n_words = sg.first_token = sg.n_tokens = 0;
    } else if (level == 2) {
        s->tokens.clear();
        s->words.clear();
        sg.first_word = sg.n_words = sg.first_token = sg.n_tokens = 0;
    } else if (level == 3) {
        s->tokens.clear();
        for (WordEntry & w : s->words) w.first_token = w.n_tokens = 0;
        sg.first_token = sg.n_tokens = 0;
    }
    s->kind = level;
    s->has_result = true;
    return TRANSCRIBE_OK;
}

// The static is built once, on first call, and the same object is returned each time. init_context
// relies on this, because it compares descriptor addresses.
const FamilyDescriptor & descriptor() {
    static const FamilyDescriptor d = [] {
        FamilyDescriptor f = make_descriptor("parakeet", &load, &init_context, &run, &run_batch);
        f.supports_extension = &parakeet::supports_extension;
        install_stream_slots(f);
        return f;
    }();
    return d;
}

}  // namespace parakeet
}  // namespace transcribe
