// GGUF metadata readers and weight checks. Every reader checks a value's type before taking it
// (ggml's typed accessors abort on a mismatch), so malformed metadata becomes a status, never a
// crash. Readers that log name the family first and the key second, at level 3; their failure
// status is 4.
#pragma once

#include "transcribe.h"

#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

struct transcribe_model;

namespace transcribe {

// Result of the find and array readers.
enum KvFind : int { KV_ABSENT = 0, KV_FOUND = 1, KV_WRONG_TYPE = 2 };

transcribe_status kv_require_u32(const gguf_context * gguf, const char * key, const char * family, uint32_t & out);
// A required UINT32 value kept as a signed 32-bit field (taken bit for bit).
transcribe_status kv_require_i32(const gguf_context * gguf, const char * key, const char * family, int32_t & out);
transcribe_status kv_require_f32(const gguf_context * gguf, const char * key, const char * family, float & out);
transcribe_status kv_require_string(const gguf_context * gguf, const char * key, const char * family,
                                    std::string & out);
transcribe_status kv_optional_bool(const gguf_context * gguf, const char * key, const char * family, bool def,
                                   bool & out);
transcribe_status kv_optional_i32(const gguf_context * gguf, const char * key, const char * family, int32_t def,
                                  int32_t & out);
transcribe_status kv_optional_string(const gguf_context * gguf, const char * key, const char * family,
                                     const std::string & def, std::string & out);

// Absent: the default; FLOAT32: the value; another type: "%s: KV %s has wrong type", 4.
transcribe_status kv_optional_f32(const gguf_context * gguf, const char * key, const char * family, float def,
                                  float & out);
// A normalisation epsilon: FLOAT32, finite and not negative (the norm operations abort on a
// negative one); otherwise logged, 4.
transcribe_status kv_require_eps(const gguf_context * gguf, const char * key, const char * family, float & out);
transcribe_status kv_optional_eps(const gguf_context * gguf, const char * key, const char * family, float def,
                                  float & out);
// Absent: the list unchanged; ARRAY of INT32: replaced; otherwise logged, 4.
transcribe_status kv_optional_i32_array(const gguf_context * gguf, const char * key, const char * family,
                                        std::vector<int32_t> & out);

int kv_find_u32(const gguf_context * gguf, const char * key, uint32_t & out);
int kv_find_int(const gguf_context * gguf, const char * key, int32_t & out);  // UINT32 taken bit for bit
int kv_find_f32(const gguf_context * gguf, const char * key, float & out);
int kv_find_string(const gguf_context * gguf, const char * key, std::string & out);
int kv_get_string_array(const gguf_context * gguf, const char * key, std::vector<std::string> & out);
int kv_get_i32_array(const gguf_context * gguf, const char * key, std::vector<int32_t> & out);
int kv_get_f32_array(const gguf_context * gguf, const char * key, std::vector<float> & out);

// stt.capability.{translate,lang_detect,streaming}: a BOOL replaces the family's default.
transcribe_status read_capability_flags(const gguf_context * gguf, transcribe_model & model);
// general.languages, stt.translation.target_languages, stt.translation.pairs.
transcribe_status read_language_lists(const gguf_context * gguf, transcribe_model & model);

// The named tensor when its type is allowed and its extents are exactly `ne` (further extents
// 1); otherwise logs why and returns null.
ggml_tensor * check_weight_tensor(ggml_context * tensors, const char * name, std::initializer_list<ggml_type> types,
                                  std::initializer_list<int64_t> ne, const char * family);
ggml_tensor * check_weight_tensor(ggml_context * tensors, const char * name, const std::vector<ggml_type> & types,
                                  const std::vector<int64_t> & ne, const char * family);

// Limits the structural check of a model file enforces before ggml's reader sees it.
struct GgufLimits {
    uint64_t max_string_bytes = 1u << 20;       // one key or string value
    uint64_t max_array_elements = 1u << 24;     // one array
    uint64_t max_kv = 1u << 16;                 // key/value pairs
    uint64_t max_tensors = 1u << 16;            // tensors
};

// Walks a GGUF file's header, metadata and tensor table without trusting any count: every
// length is checked against the limits and the bytes left in the file, every tensor's type,
// rank and extents against ggml's tables, and every tensor's data range against the file.
// 0 when the file is consistent; 4 (with a level-3 message naming `what`) otherwise.
transcribe_status gguf_check_file(const std::string & path, const char * what, const GgufLimits & limits = {});
transcribe_status gguf_check_buffer(const uint8_t * data, size_t size, const char * what,
                                    const GgufLimits & limits = {});

// Layer counts read from a header, checked before anything is sized by them: every layer binds
// tensors of the file, so a count beyond the context's tensor count (or below zero) is refused.
transcribe_status check_layer_counts(ggml_context * ctx, const char * family, std::initializer_list<int32_t> counts);

}  // namespace transcribe
