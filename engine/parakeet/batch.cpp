// Parakeet batched recognition: one padded encoder graph for all utterances, then one decode
// per utterance; the one-by-one path when any utterance's front end fails.
#include "api.hpp"
#include "blocks/family_kit.hpp"
#include "debug.hpp"
#include "parakeet.hpp"
#include "threads.hpp"

#include <algorithm>

namespace transcribe::parakeet {
namespace {

// Computes mel features for the utterances in parallel, packs them into one padded block and runs
// the encoder on it once. run_batch validates its arguments and fills one Features per utterance.
// If all of them succeed, it takes the largest mel and frame counts and passes everything to
// run_batched, which moves the mel data out, encodes, and decodes each utterance from its own
// slice of the encoder output. Otherwise the features are dropped and run_single handles the
// utterances in turn, each with its own status. upload_stage_masks and build_batch_prompt fill
// extra graph inputs, which can be set only after the scheduler has allocated the graph.
struct Features {
    std::vector<float> mel;
    int32_t n_mels = 0;
    int32_t frames = 0;
};

// T is the largest frame count in feats and M the largest mel count, and run_batch guarantees at
// least one utterance with frames above zero. The mel vectors are moved out, so feats holds no
// audio features afterwards.
transcribe_status run_batched(ParakeetSession * s, ParakeetModel * m, std::vector<Features> & feats, int32_t M,
                              int32_t T, int64_t mel_us, const transcribe_run_params & params) {
    const ParakeetHParams & hp = m->hparams;
    const int32_t B = static_cast<int32_t>(feats.size());
    std::vector<int32_t> frames(static_cast<size_t>(B));
    std::vector<std::vector<float>> rows(static_cast<size_t>(B));
    bool unequal = false;
    for (int32_t i = 0; i < B; ++i) {
        frames[static_cast<size_t>(i)] = feats[static_cast<size_t>(i)].frames;
        // One utterance shorter than T is enough to build the graph with masks. When all lengths
        // agree, the mask uploads are skipped and each utterance keeps the full Tp output frames.
        unequal = unequal || feats[static_cast<size_t>(i)].frames != T;
        rows[static_cast<size_t>(i)] = std::move(feats[static_cast<size_t>(i)].mel);
    }
    pack_padded_rows(s->mel, rows, frames, M, T);
    if (!reset_compute_context(s)) return TRANSCRIBE_ERR_GGUF_LOAD;
    const int kv = s->kv_type == 2 ? 1 : s->kv_type == 1 ? 0 : 42;
    EncoderGraph g = build_encoder_graph(s->compute_ctx, m->weights, hp, T, kv, m->backend_name.c_str(), nullptr, B,
                                         unequal);
    if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!ensure_scheduler(s, m)) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Reset drops the previous graph's allocation. Input tensors have no memory until the
    // allocation below succeeds, so the uploads must stay after it.
    ggml_backend_sched_reset(s->sched);
    if (!ggml_backend_sched_alloc_graph(s->sched, g.graph)) return compute_stage(GGML_STATUS_ALLOC_FAILED);
    ggml_backend_tensor_set(g.mel_in, s->mel.data(), 0, s->mel.size() * sizeof(float));
    const int32_t D = static_cast<int32_t>(g.output->ne[0]), Tp = static_cast<int32_t>(g.output->ne[1]);
    if (D <= 0 || Tp <= 0) return TRANSCRIBE_ERR_GGUF_LOAD;
    std::vector<int32_t> lengths(static_cast<size_t>(B), Tp);
    if (unequal) {
        for (int32_t i = 0; i < B; ++i)
            lengths[static_cast<size_t>(i)] = std::min(Tp, (frames[static_cast<size_t>(i)] - 1) / 8 + 1);
        upload_padding_mask(g.att_pad_mask, lengths, Tp, B);
        upload_valid_mask(g.conv_mask, lengths, Tp, B);
        upload_stage_masks(B, frames, g.stage_masks.s1, 1);
        upload_stage_masks(B, frames, g.stage_masks.s2, 2);
        upload_stage_masks(B, frames, g.stage_masks.s3, 3);
    }
    upload_position_and_mask(s, hp, g);
    if (g.prompt_in != nullptr) {
        const int32_t id = lookup_prompt_id(hp, params.language);
        if (id < 0) {
            log_language_missing("parakeet run_batch", params.language);
            return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
        }
        const int32_t P = static_cast<int32_t>(g.prompt_in->ne[0]), R = static_cast<int32_t>(g.prompt_in->ne[1]);
        std::vector<float> onehot;
        // The run has one language, so a single id is passed and build_batch_prompt repeats it for
        // all B utterances.
        if (!build_batch_prompt(onehot, P, R, B, {id})) {
            engine_log(LOG_ERROR, "parakeet run_batch: prompt_id %d out of range [0, %d)", id, P);
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        ggml_backend_tensor_set(g.prompt_in, onehot.data(), 0, onehot.size() * sizeof(float));
    }
    set_backend_threads(s->sched, s->n_threads);
    const int64_t t0 = ggml_time_us();
    const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        engine_log(LOG_ERROR, "parakeet run_batch: graph_compute failed (%d)", static_cast<int>(cs));
        return compute_stage(cs);
    }
    const int64_t enc_us = ggml_time_us() - t0;
    // The output is laid out as D values per frame, Tp frames per utterance, B utterances.
    // Utterance i therefore starts at i * D * Tp, padding frames included.
    s->enc_host.resize(static_cast<size_t>(D) * Tp * B);
    ggml_backend_tensor_get(g.output, s->enc_host.data(), 0, s->enc_host.size() * sizeof(float));
    if (hp.has_prompt && g.final_out != nullptr && dump_enabled()) {
        std::vector<float> before(s->enc_host.size());
        ggml_backend_tensor_get(g.final_out, before.data(), 0, before.size() * sizeof(float));
        for (int32_t i = 0; i < B; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "dec.enc_out.b%d", i);
            // Only the valid frames are dumped. They come first in the utterance's slice, so the
            // padding is cut off by the length alone.
            const int64_t shape[2] = {lengths[static_cast<size_t>(i)], D};
            dump_host_f32(name, before.data() + static_cast<size_t>(i) * D * Tp,
                          static_cast<int64_t>(lengths[static_cast<size_t>(i)]) * D, shape, 2, "decoder.enc_out");
        }
    }
    const std::vector<float> enc = s->enc_host;  // the decoders' host buffers may be reused per utterance
    return static_cast<transcribe_status>(run_batch_sequential(
        s, B, enc.data(), static_cast<int64_t>(D) * Tp, enc_us, mel_us, [&](int i, const float * block) {
            // The decoder gets the valid length rather than Tp, so frames that come from padding
            // are not decoded.
            return static_cast<int>(assemble_result(s, m, &params, block, lengths[static_cast<size_t>(i)], D, i,
                                                    hp.has_prompt ? "dec.enc_out_prompted" : nullptr));
        }));
}

}  // namespace

// Writes 1 for valid and 0 for padded frames at one subsampling stage, one row of W values per
// utterance. A null mask means the graph has no such input and is ignored.
void upload_stage_masks(int32_t B, const std::vector<int32_t> & frames, ggml_tensor * mask, int halvings) {
    if (mask == nullptr) return;
    const int64_t W = mask->ne[1];
    std::vector<float> rows(static_cast<size_t>(W) * B, 0.0f);
    for (int32_t i = 0; i < B; ++i) {
        int64_t L = frames[static_cast<size_t>(i)];
        // Halves rounding up, once per stage: 7 frames become 4, then 2, then 1. A length of 1
        // stays 1.
        for (int k = 0; k < halvings; ++k) L = (L - 1) / 2 + 1;
        for (int64_t j = 0; j < std::min(W, L); ++j) rows[static_cast<size_t>(i * W + j)] = 1.0f;
    }
    ggml_backend_tensor_set(mask, rows.data(), 0, rows.size() * sizeof(float));
}

// Fills a one-hot block of B * R rows with P values each, the same id in each of an utterance's R
// rows. It returns false for an empty id list or an id outside [0, P), and in the latter case out
// may be partly filled.
bool build_batch_prompt(std::vector<float> & out, int32_t P, int32_t R, int32_t B, const std::vector<int32_t> & ids) {
    if (ids.empty()) return false;
    out.assign(static_cast<size_t>(P) * R * B, 0.0f);
    for (int32_t i = 0; i < B; ++i) {
        // Utterances beyond the end of the list take the first id, not the last: ids {5, 7} with B
        // = 3 give 5, 7, 5.
        const int32_t id = static_cast<size_t>(i) < ids.size() ? ids[static_cast<size_t>(i)] : ids.front();
        if (id < 0 || id >= P) return false;
        // With P = 4, R = 2 and id 3, row 0 of utterance 1 sets element (1 * 2 + 0) * 4 + 3 = 11.
        for (int32_t r = 0; r < R; ++r) out[(static_cast<size_t>(i) * R + r) * P + id] = 1.0f;
    }
    return true;
}

transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n_utterances, const transcribe_run_params & params) {
    auto * s = dynamic_cast<ParakeetSession *>(session);
    auto * m = s != nullptr ? dynamic_cast<ParakeetModel *>(s->model) : nullptr;
    if (s == nullptr || samples == nullptr || n_samples == nullptr || m == nullptr || m->primary_backend == nullptr ||
        !m->frontend.has_value() || n_utterances <= 0)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    dump_init();
    const int64_t start = ggml_time_us();
    std::vector<Features> feats(static_cast<size_t>(n_utterances));
    // Each task writes only its own element of feats, which was sized beforehand, so the workers
    // need no lock.
    const bool all = parallel_for(n_utterances, std::max(s->n_threads, 1), [&](int i) {
        Features & f = feats[static_cast<size_t>(i)];
        if (samples[i] == nullptr || n_samples[i] <= 0) return false;
        return m->frontend->compute(samples[i], static_cast<uint64_t>(n_samples[i]), f.mel, f.n_mels, f.frames, 0) ==
                   TRANSCRIBE_OK &&
               f.frames > 0;
    });
    const int64_t mel_us = ggml_time_us() - start;
    if (all) {
        int32_t M = 0, T = 0;
        for (const Features & f : feats) {
            M = std::max(M, f.n_mels);
            T = std::max(T, f.frames);
        }
        return run_batched(s, m, feats, M, T, mel_us, params);
    }
    for (int32_t i = 0; i < n_utterances; ++i) {
        // An abort ends the loop at once, and the entries already pushed stay in batch_results.
        if (check_abort(s)) return TRANSCRIBE_ERR_ABORTED;
        BatchResult entry;
        if (samples[i] != nullptr && n_samples[i] > 0) {
            clear_session_result(s);
            const transcribe_status st = run_single(s, m, samples[i], n_samples[i], params);
            snapshot_batch_result(s, entry, st);
        } else {
            // A null or empty utterance still gets an entry, so the results pushed here keep the
            // order of the inputs. The call itself returns OK, and the caller has to look at each
            // entry's status.
            entry.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
        }
        s->batch_results.push_back(std::move(entry));
    }
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
