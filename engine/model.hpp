// Model and session base classes, the result record, family descriptors and the registry.
//
// Every family derives its model from transcribe_model and its session from transcribe_session
// (the types behind the C interface's opaque handles). A session's last result moves through:
//   empty (constructed or cleared) -> filled (has_result, after a family run)
//   -> cleared by the next run that passes the run core's checks.
// A run refused by those checks (statuses 1, 10, 11, 12, 14) leaves the previous result.
// The model owns its BackendSet (released last, after the family's own buffers); a session
// refers to its model, which must outlive it.
#pragma once

#include "api.hpp"
#include "backend.hpp"
#include "threads.hpp"
#include "transcribe.h"

#include <gguf.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace transcribe {

class GgufTokenizer;
class MelFrontend;
struct FamilyDescriptor;

struct TokenEntry {
    int32_t id = 0;
    std::string text;
    float confidence = 0.0f;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t segment = 0;
    int32_t word = -1;
};

struct WordEntry {
    std::string text;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t segment = 0;
    int32_t first_token = 0;
    int32_t n_tokens = 0;
};

struct SegmentEntry {
    std::string text;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t first_word = 0;
    int32_t n_words = 0;
    int32_t first_token = 0;
    int32_t n_tokens = 0;
};

// One utterance of a batched run. An empty entry has only its status set.
struct BatchResult {
    std::vector<TokenEntry> tokens;
    std::vector<WordEntry> words;
    std::vector<SegmentEntry> segments;
    std::string text;
    std::string language;
    int32_t kind = 0;
    bool has_result = false;
    int32_t status = 0;
    int64_t mel_us = 0;
    int64_t encode_us = 0;
    int64_t decode_us = 0;
};

// Working state of streaming families; cleared with the result except the first two texts.
struct StreamWork {
    int32_t revision = 0;
    int32_t stable_segments = 0;
    int32_t stable_words = 0;
    int32_t stable_tokens = 0;
    int64_t audio_received_us = 0;
    int64_t audio_processed_us = 0;
    int32_t agreement_depth = 0;
    int32_t commits = 0;
    int64_t audio_us = 0;
    int64_t committed_us = 0;
    std::array<std::string, 4> texts;
    std::deque<std::string> queue;
};

// What a family's load receives for a GGUF file. Owns the GGUF handle and frees it.
struct ModelLoadContext {
    std::string path;
    std::string architecture;
    std::string variant;  // empty when the file has no stt.variant
    gguf_context * gguf = nullptr;

    ModelLoadContext() = default;
    ModelLoadContext(const ModelLoadContext &) = delete;
    ModelLoadContext & operator=(const ModelLoadContext &) = delete;
    ~ModelLoadContext();
};

}  // namespace transcribe

struct transcribe_model {
    transcribe_model() = default;
    transcribe_model(const transcribe_model &) = delete;
    transcribe_model & operator=(const transcribe_model &) = delete;
    // Releases the backends of backend_set, last first. Families free their weight buffers and
    // contexts in their own destructor, which runs before this one.
    virtual ~transcribe_model();
    // The model's text tokenizer; family models keep it as their first own member.
    virtual transcribe::GgufTokenizer * tokenizer() { return nullptr; }
    // The model's log-mel front end, for families that have one.
    virtual transcribe::MelFrontend * mel_frontend() { return nullptr; }

    const transcribe::FamilyDescriptor * descriptor = nullptr;
    std::string variant;
    std::string backend_name;
    ggml_backend_t primary_backend = nullptr;
    int32_t sample_rate = 16000;
    int32_t n_languages = 0;
    const char * const * languages = nullptr;
    int32_t timestamp_level = 0;
    bool lang_detect = false;
    bool translate = false;
    bool streaming = false;
    int64_t max_audio_ms = 0;
    int32_t n_target_languages = 0;
    const char * const * target_languages = nullptr;
    uint64_t features = 0;
    bool has_context_limit = false;
    bool max_audio_fixed = false;
    int32_t n_ctx_max = 0;
    int32_t prompt_reserve = 0;
    int32_t generation_reserve = 0;
    double audio_ms_per_token = 0.0;
    int64_t kv_elements_per_token = 0;
    int64_t load_us = 0;
    // The load parameters it was built with, after the environment's overrides; a run builds its
    // graphs with them.
    transcribe_model_params load_params{};

    std::vector<std::string> language_list;
    std::vector<const char *> language_table;
    std::vector<std::string> target_language_list;
    std::vector<const char *> target_language_table;
    std::vector<std::string> translation_pairs;  // "src>dst"

    transcribe::BackendSet backend_set;
};

struct transcribe_session {
    explicit transcribe_session(transcribe_model * m) : model(m) {}
    transcribe_session(const transcribe_session &) = delete;
    transcribe_session & operator=(const transcribe_session &) = delete;
    virtual ~transcribe_session();

    transcribe_model * model = nullptr;
    int32_t n_threads = 0;
    int32_t n_ctx = 0;
    int32_t kv_type = 0;
    int32_t flash_attn = 0;  // TRANSCRIBE_FLASH_*, after the environment's override
    int64_t mel_us = 0;
    int64_t encode_us = 0;
    int64_t decode_us = 0;
    transcribe::RunThreads threads_used;  // of the last run that passed the checks

    std::vector<transcribe::TokenEntry> tokens;
    std::vector<transcribe::WordEntry> words;
    std::vector<transcribe::SegmentEntry> segments;
    std::string text;
    std::vector<transcribe::BatchResult> batch_results;
    std::string language;
    int32_t kind = 0;
    bool has_result = false;

    transcribe_abort_callback abort_callback = nullptr;
    void * abort_user = nullptr;
    bool aborted = false;
    bool truncated = false;
    int32_t stream_state = 0;
    transcribe::StreamWork stream;
};

namespace transcribe {

using LoadFn = transcribe_status (*)(ModelLoadContext & ctx, const transcribe_model_params & params,
                                     transcribe_model ** out_model);
// params is a full-size copy: fields past the caller's struct_size hold their defaults.
using InitContextFn = transcribe_status (*)(transcribe_model * model, const transcribe_session_params & params,
                                            transcribe_session ** out_session);
// params is a full-size copy (struct_size kept as the caller gave it; later fields defaulted).
using RunFn = transcribe_status (*)(transcribe_session * session, const float * samples, int32_t n_samples,
                                    const transcribe_run_params & params);
using RunBatchFn = transcribe_status (*)(transcribe_session * session, const float * const * samples,
                                         const int32_t * n_samples, int32_t n_utterances,
                                         const transcribe_run_params & params);
using StreamCheckParamsFn = transcribe_status (*)(const transcribe_model * model, const void * block);
using StreamBeginFn = transcribe_status (*)(transcribe_session * session, const void * block);
using StreamPushFn = transcribe_status (*)(transcribe_session * session, const float * samples, int32_t n_samples);
using StreamFinishFn = transcribe_status (*)(transcribe_session * session);
using StreamResetFn = transcribe_status (*)(transcribe_session * session);
using SupportsExtensionFn = bool (*)(const transcribe_model * model, int32_t kind, uint32_t tag);
using ValidateRunExtFn = transcribe_status (*)(transcribe_session * session, const transcribe_run_params & params);

// One constant record per family; an empty member means the family lacks the operation.
struct FamilyDescriptor {
    const char * name = nullptr;  // the general.architecture value that selects the family
    LoadFn load = nullptr;
    InitContextFn init_context = nullptr;
    RunFn run = nullptr;
    RunBatchFn run_batch = nullptr;
    StreamCheckParamsFn stream_check_params = nullptr;
    StreamBeginFn stream_begin = nullptr;
    StreamPushFn stream_push = nullptr;
    StreamFinishFn stream_finish = nullptr;
    StreamResetFn stream_reset = nullptr;
    SupportsExtensionFn supports_extension = nullptr;
    ValidateRunExtFn validate_run_ext = nullptr;
};

// The registry: the built-in families in their fixed order, then families added at run time.
const FamilyDescriptor * find_family(const char * architecture);
// Adds a family (the name must not be taken); false for a null or nameless descriptor or a
// duplicate name. Used by embedders and tests; built-in families are listed in registry.cpp.
bool register_family(const FamilyDescriptor * family);
bool unregister_family(const FamilyDescriptor * family);
std::vector<const FamilyDescriptor *> registered_families();

// Loader for the older single-file Whisper format ("lmgg"); installed by the whisper family.
using LegacyLoadFn = transcribe_status (*)(const char * path, const transcribe_model_params & params,
                                           transcribe_model ** out_model);
void set_legacy_whisper_loader(LegacyLoadFn fn);

// The product of the factors, held at the int64 limit of its sign when it does not fit: the
// limits a model computes from its file's widths and counts stay defined however large they are.
int64_t saturating_product(std::initializer_list<int64_t> factors);

transcribe_status load_model_file(const char * path, const transcribe_model_params * params,
                                  transcribe_model ** out_model);
transcribe_status load_gguf_model(ModelLoadContext & ctx, const std::string & path);

// The weight steps of a family's GGUF load: the file's tensor table is opened again, without
// data, into weights_ctx; bind checks and takes the tensors the family needs; the backends asked
// for are selected into the model; every tensor is allocated on the primary backend (weights
// usage) and read from the file. The contexts stay with the model, which frees them.
using BindWeightsFn = std::function<transcribe_status(ggml_context * weights_ctx)>;
transcribe_status load_gguf_weights(const ModelLoadContext & ctx, const transcribe_model_params & params,
                                    const char * family, transcribe_model & model, ggml_context *& weights_ctx,
                                    ggml_backend_buffer_t & weights_buffer, const BindWeightsFn & bind);

transcribe_status transcribe_run_core(transcribe_session * session, const float * samples, int32_t n_samples,
                                      const transcribe_run_params * params);
transcribe_status validate_run_params(const transcribe_session * session, const transcribe_run_params & params);
void warn_unsupported_pnc_itn(const transcribe_model * model, const transcribe_run_params & params);
bool translation_pair_allowed(const transcribe_model * model, const char * source, const char * target);
void clear_session_result(transcribe_session * session);

struct SessionCapabilities {
    int32_t n_ctx = 0;
    int64_t max_audio_ms = 0;
    int64_t kv_cache_bytes = 0;
};
SessionCapabilities session_capabilities(const transcribe_session * session);

void snapshot_batch_result(const transcribe_session * session, BatchResult & out, int32_t status);

// Install a language list (kept by the model, pointer table rebuilt in list order).
void set_model_languages(transcribe_model & model, std::vector<std::string> list);
void set_model_target_languages(transcribe_model & model, std::vector<std::string> list);
void set_model_translation_pairs(transcribe_model & model, std::vector<std::string> list);

// Defaults of the run parameters (as transcribe_run_params_init writes them).
transcribe_run_params default_run_params();

}  // namespace transcribe
