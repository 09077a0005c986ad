/* The speech engine's flat C interface.
 *
 * The caller loads a model file, opens a session on it, runs recognition on mono float samples
 * and reads the last result through the accessors below. Every record the caller hands in starts
 * with a 64-bit struct_size written by its _init function; a field added after the first layout
 * is read only when struct_size reaches past it. Every failure is a transcribe_status; no
 * exception leaves these functions. Calls run on the caller's thread and take no locks; one
 * session serves one thread at a time, a model may carry several sessions and must outlive them.
 */
#ifndef TRANSCRIBE_H
#define TRANSCRIBE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TRANSCRIBE_VERSION "0.1.3"

typedef struct transcribe_model transcribe_model;
typedef struct transcribe_session transcribe_session;

typedef int32_t transcribe_status;
enum {
    TRANSCRIBE_OK = 0,
    TRANSCRIBE_ERR_INVALID_ARGUMENT = 1,
    TRANSCRIBE_ERR_NOT_IMPLEMENTED = 2,
    TRANSCRIBE_ERR_FILE_NOT_FOUND = 3,
    TRANSCRIBE_ERR_GGUF_LOAD = 4,
    TRANSCRIBE_ERR_UNSUPPORTED_ARCH = 5,
    TRANSCRIBE_ERR_UNSUPPORTED_VARIANT = 6,
    TRANSCRIBE_ERR_OUT_OF_MEMORY = 7,
    TRANSCRIBE_ERR_BACKEND = 8,
    TRANSCRIBE_ERR_SAMPLE_RATE = 9,
    TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE = 10,
    TRANSCRIBE_ERR_UNSUPPORTED_TASK = 11,
    TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS = 12,
    TRANSCRIBE_ERR_ABORTED = 13,
    TRANSCRIBE_ERR_STRUCT_SIZE = 14,
    TRANSCRIBE_ERR_PNC_UNSUPPORTED = 15,
    TRANSCRIBE_ERR_ITN_UNSUPPORTED = 16,
    TRANSCRIBE_ERR_AUDIO_TOO_LONG = 17,
    TRANSCRIBE_ERR_TRUNCATED = 18
};

/* Backend requests (transcribe_model_params.backend). */
typedef int32_t transcribe_backend_request;
enum {
    TRANSCRIBE_BACKEND_AUTO = 0,
    TRANSCRIBE_BACKEND_CPU = 1,
    TRANSCRIBE_BACKEND_METAL = 2,
    TRANSCRIBE_BACKEND_VULKAN = 3,
    TRANSCRIBE_BACKEND_CPU_ACCEL = 4,
    TRANSCRIBE_BACKEND_CUDA = 5
};

/* Feature bits (transcribe_model_supports). */
#define TRANSCRIBE_FEATURE_ABORT 3
#define TRANSCRIBE_FEATURE_PNC 4
#define TRANSCRIBE_FEATURE_ITN 5

/* Extension context kinds (transcribe_model_supports_extension). */
#define TRANSCRIBE_EXT_KIND_RUN 0
#define TRANSCRIBE_EXT_KIND_STREAM 1

/* A four-character tag as one 32-bit value whose bytes in memory are the characters in order. */
#define TRANSCRIBE_TAG(a, b, c, d)                                                          \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | \
     ((uint32_t)(uint8_t)(d) << 24))
#define TRANSCRIBE_TAG_WHRN TRANSCRIBE_TAG('W', 'H', 'R', 'N')
#define TRANSCRIBE_TAG_PKST TRANSCRIBE_TAG('P', 'K', 'S', 'T')
#define TRANSCRIBE_TAG_PKBS TRANSCRIBE_TAG('P', 'K', 'B', 'S')
#define TRANSCRIBE_TAG_VRST TRANSCRIBE_TAG('V', 'R', 'S', 'T')
#define TRANSCRIBE_TAG_MSST TRANSCRIBE_TAG('M', 'S', 'S', 'T')

/* Convolution paths (transcribe_model_params.conv_pointwise, .conv_depthwise). */
enum { TRANSCRIBE_CONV_DEFAULT = 0, TRANSCRIBE_CONV_IM2COL = 1, TRANSCRIBE_CONV_DIRECT = 2 };

/* Flash attention (transcribe_session_params.flash_attn). */
enum { TRANSCRIBE_FLASH_DEFAULT = 0, TRANSCRIBE_FLASH_OFF = 1, TRANSCRIBE_FLASH_ON = 2 };

/* Load parameters. The fields after gpu_device choose how the weights are kept and which compute
 * paths the graphs take; each is read only when struct_size reaches past it, and its zero is the
 * engine's own choice. Where a field is left at zero, an environment override may set it (for
 * benchmarks and tests): TRANSCRIBE_CONV_DIRECT_PW / _NO_DIRECT_PW, TRANSCRIBE_CONV_DIRECT_DW /
 * _NO_DIRECT_DW, TRANSCRIBE_KEEP_QUANTISED, TRANSCRIBE_NO_INT8, TRANSCRIBE_NO_INT4,
 * TRANSCRIBE_NO_INTERLEAVE, TRANSCRIBE_F32_ATTENTION, TRANSCRIBE_NO_HALF_STEPS. */
typedef struct transcribe_model_params {
    uint64_t struct_size;   /* at least 16; the init writes 16 (the first layout), a caller that
                             * sets a field below sets sizeof(transcribe_model_params), 32 */
    int32_t backend;        /* transcribe_backend_request */
    int32_t gpu_device;     /* 0: the backend rules choose; negative is refused */
    int32_t conv_pointwise; /* TRANSCRIBE_CONV_*: 0 direct product except on Vulkan */
    int32_t conv_depthwise; /* TRANSCRIBE_CONV_*: 0 the family's choice for the backend */
    /* On the CPU backend: */
    bool keep_quantised; /* quantised matrices stay as the file stores them: none promoted to F16,
                          * repacked or interleaved */
    bool no_int8;        /* Q8_0 matrices are not repacked for the engine's 8-bit products */
    bool no_int4;        /* Q4_0 matrices are not repacked for its 4-bit products */
    bool no_interleave;  /* Q4_0 matrices are not interleaved for ggml's many-row kernels */
    bool f32_attention;  /* the encoders' integer attention computes in single precision */
    bool no_half_steps;  /* F16 matrices of the small per-token products stay with ggml */
} transcribe_model_params;

typedef struct transcribe_session_params {
    uint64_t struct_size; /* 24 */
    int32_t n_threads;    /* 0: the engine chooses */
    int32_t kv_type;      /* 0 automatic, 1 f32, 2 f16 */
    int32_t n_ctx;        /* read from struct_size 20; 0: the model's own limit */
    /* Read from struct_size 24: TRANSCRIBE_FLASH_*, 0 the family's choice for its encoder and
     * decoders, 1 and 2 turn flash attention off or on in both. When 0, TRANSCRIBE_NO_FLASH and
     * then TRANSCRIBE_FORCE_FLASH may override it. */
    int32_t flash_attn;
} transcribe_session_params;

typedef struct transcribe_capabilities {
    uint64_t struct_size; /* 32 */
    int32_t n_ctx;
    int64_t max_audio_ms;
    int64_t kv_cache_bytes;
} transcribe_capabilities;

typedef struct transcribe_run_params {
    uint64_t struct_size; /* 64; at least 56 */
    int32_t task;         /* 0 transcribe, 1 translate */
    int32_t timestamps;   /* 0 none, 1 model default, 2 segment, 3 word, 4 token */
    int32_t pnc;          /* 0 model default, 1 off, 2 on */
    int32_t itn;          /* 0 model default, 1 off, 2 on */
    const char * language;
    const char * target_language;
    bool include_special_tokens;
    const void * ext;           /* one extension block or NULL */
    int32_t speculative_tokens; /* read from struct_size 60; -1 the family's default */
} transcribe_run_params;

/* Header of every extension block. */
typedef struct transcribe_ext_header {
    uint64_t struct_size;
    uint32_t tag;
    uint32_t reserved;
} transcribe_ext_header;

enum { TRANSCRIBE_PROMPT_FIRST_SEGMENT = 0, TRANSCRIBE_PROMPT_ALL_SEGMENTS = 1 };

typedef struct transcribe_whisper_run_ext {
    uint64_t struct_size; /* 80 */
    uint32_t tag;         /* "WHRN" */
    uint32_t reserved;
    const char * initial_prompt;
    const int32_t * prompt_tokens;
    uint64_t n_prompt_tokens;
    int32_t prompt_condition;
    bool condition_on_prev_tokens;
    int32_t max_prompt_tokens;
    float temperature;
    float temperature_increment;
    float compression_ratio_threshold;
    float logprob_threshold;
    float no_speech_threshold;
    uint32_t seed;
    float max_initial_timestamp;
} transcribe_whisper_run_ext;

typedef struct transcribe_segment {
    uint64_t struct_size; /* 48 */
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t first_word;
    int32_t n_words;
    int32_t first_token;
    int32_t n_tokens;
    const char * text;
} transcribe_segment;

typedef struct transcribe_word {
    uint64_t struct_size; /* 48 */
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t segment;
    int32_t first_token;
    int32_t n_tokens;
    const char * text;
} transcribe_word;

typedef struct transcribe_token {
    uint64_t struct_size; /* 48 */
    int32_t id;
    float confidence;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t segment;
    int32_t word; /* -1 when none */
    const char * text;
} transcribe_token;

typedef struct transcribe_timings {
    uint64_t struct_size; /* 32; at least 24 */
    float load_ms;
    float mel_ms;
    float encode_ms;
    float decode_ms;
    /* Written from struct_size 32. The CPU threads the last run computed on: the session's count
     * is a ceiling, and the engine takes fewer where other work keeps processors busy. n_threads
     * is the most any of its compute graphs took; n_step_threads the most its per-token decoder
     * steps took (the family's own count for them where it has one, else n_threads). 0 before
     * any run. */
    int32_t n_threads;
    int32_t n_step_threads;
} transcribe_timings;

typedef bool (*transcribe_abort_callback)(void * user);

const char * transcribe_version(void);
const char * transcribe_status_str(transcribe_status status);

void transcribe_model_params_init(transcribe_model_params * params);
transcribe_status transcribe_model_load_file(const char * path, const transcribe_model_params * params,
                                             transcribe_model ** out_model);
void transcribe_model_free(transcribe_model * model);
const char * transcribe_model_name(const transcribe_model * model);
bool transcribe_model_supports(const transcribe_model * model, uint32_t feature_bit);
bool transcribe_model_supports_extension(const transcribe_model * model, int32_t kind, uint32_t tag);
/* Where the model computes: the name of the backend that holds its weights ("CPU", "Vulkan0", ...)
 * and its device's description (the processor's or the graphics card's name). "" for null. The
 * texts stay valid while the model lives. */
const char * transcribe_model_backend_name(const transcribe_model * model);
const char * transcribe_model_device_description(const transcribe_model * model);

/* Also prepares a transcribe_timings record of the first layout (24 bytes, all zero). */
void transcribe_session_params_init(transcribe_session_params * params);
transcribe_status transcribe_session_init(transcribe_model * model, const transcribe_session_params * params,
                                          transcribe_session ** out_session);
void transcribe_session_free(transcribe_session * session);
void transcribe_capabilities_init(transcribe_capabilities * caps);
transcribe_status transcribe_session_capabilities(const transcribe_session * session, transcribe_capabilities * caps);
void transcribe_session_set_abort_callback(transcribe_session * session, transcribe_abort_callback callback,
                                           void * user);

void transcribe_run_params_init(transcribe_run_params * params);
void transcribe_whisper_run_ext_init(transcribe_whisper_run_ext * ext);
transcribe_status transcribe_run(transcribe_session * session, const float * samples, int32_t n_samples,
                                 const transcribe_run_params * params);

const char * transcribe_result_text(const transcribe_session * session);
const char * transcribe_result_language(const transcribe_session * session);
int32_t transcribe_result_kind(const transcribe_session * session);
int32_t transcribe_result_n_segments(const transcribe_session * session);
int32_t transcribe_result_n_words(const transcribe_session * session);
int32_t transcribe_result_n_tokens(const transcribe_session * session);
/* Prepares a transcribe_segment, transcribe_word or transcribe_token view. */
void transcribe_result_entry_init(void * view);
transcribe_status transcribe_result_get_segment(const transcribe_session * session, int32_t index,
                                                transcribe_segment * view);
transcribe_status transcribe_result_get_word(const transcribe_session * session, int32_t index,
                                             transcribe_word * view);
transcribe_status transcribe_result_get_token(const transcribe_session * session, int32_t index,
                                              transcribe_token * view);
/* Prepares a transcribe_timings record (32 bytes, all zero). */
void transcribe_timings_init(transcribe_timings * timings);
transcribe_status transcribe_result_timings(const transcribe_session * session, transcribe_timings * timings);

#ifdef __cplusplus
}
#endif

#endif
