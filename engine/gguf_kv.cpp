// GGUF metadata readers, capability and language lists, weight checks, and the structural
// check of a model file that runs before ggml's reader sees it.
#include "gguf_kv.hpp"

#include "api.hpp"
#include "model.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace transcribe {
namespace {

// Reads typed values out of GGUF metadata and validates model files before and after loading. The
// metadata readers look a key up through `find_typed` or test its type themselves, and differ in
// how they report the outcome: the require and optional forms log and return a status, while the
// find and get forms return a code that keeps absent apart from wrong type. `gguf_check_file` and
// `gguf_check_buffer` work on raw bytes instead, walking the header with a bounded `Reader` and a
// `Checker`. They need no gguf context, so they can run before one exists.
int64_t find_typed(const gguf_context * g, const char * key, gguf_type type, bool & wrong) {
    // Both failures return -1, so `wrong` is what tells a key of another type from a key that is
    // not there. It is reset first, and callers may pass in any value.
    wrong = false;
    if (g == nullptr || key == nullptr) return -1;
    const int64_t id = gguf_find_key(g, key);
    if (id < 0) return -1;
    if (gguf_get_kv_type(g, id) != type) {
        wrong = true;
        return -1;
    }
    return id;
}

// Two types are checked: the key must be an array and its elements must be `elem`. A mismatch in
// either sets `wrong`.
int64_t find_array(const gguf_context * g, const char * key, gguf_type elem, bool & wrong) {
    const int64_t id = find_typed(g, key, GGUF_TYPE_ARRAY, wrong);
    if (id < 0) return -1;
    if (gguf_get_arr_type(g, id) != elem) {
        wrong = true;
        return -1;
    }
    return id;
}

// Absent and wrong type share one message, since a required key is unusable either way.
transcribe_status required_missing(const char * family, const char * key) {
    engine_log(LOG_ERROR, "%s: required KV \"%s\" missing or wrong type", family, key);
    return TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status optional_wrong(const char * family, const char * key) {
    engine_log(LOG_ERROR, "%s: optional KV \"%s\" has wrong type", family, key);
    return TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace

// `out` is written only on success, so after an error it still holds the caller's value.
transcribe_status kv_require_u32(const gguf_context * g, const char * key, const char * family, uint32_t & out) {
    bool wrong = false;
    const int64_t id = find_typed(g, key, GGUF_TYPE_UINT32, wrong);
    if (id < 0) return required_missing(family, key);
    out = gguf_get_val_u32(g, id);
    return TRANSCRIBE_OK;
}

// Despite the name, the key must be stored as UINT32; one stored as INT32 is refused. A stored
// value above 2147483647 does not fit and turns negative in the cast, so callers should
// range-check counts, as `check_layer_counts` does.
transcribe_status kv_require_i32(const gguf_context * g, const char * key, const char * family, int32_t & out) {
    uint32_t v = 0;
    ORVI_ENGINE_TRY(kv_require_u32(g, key, family, v));
    out = static_cast<int32_t>(v);
    return TRANSCRIBE_OK;
}

transcribe_status kv_require_f32(const gguf_context * g, const char * key, const char * family, float & out) {
    bool wrong = false;
    const int64_t id = find_typed(g, key, GGUF_TYPE_FLOAT32, wrong);
    if (id < 0) return required_missing(family, key);
    out = gguf_get_val_f32(g, id);
    return TRANSCRIBE_OK;
}

transcribe_status kv_require_string(const gguf_context * g, const char * key, const char * family, std::string & out) {
    bool wrong = false;
    const int64_t id = find_typed(g, key, GGUF_TYPE_STRING, wrong);
    if (id < 0) return required_missing(family, key);
    out = gguf_get_val_str(g, id);
    return TRANSCRIBE_OK;
}

// An absent key gives `def`, but a key of the wrong type is an error and does not fall back to the
// default. `wrong` has to be tested before the id, because the id is negative in both cases.
transcribe_status kv_optional_bool(const gguf_context * g, const char * key, const char * family, bool def,
                                   bool & out) {
    bool wrong = false;
    const int64_t id = find_typed(g, key, GGUF_TYPE_BOOL, wrong);
    if (wrong) return optional_wrong(family, key);
    out = id < 0 ? def : gguf_get_val_bool(g, id);
    return TRANSCRIBE_OK;
}

// Unlike `kv_require_i32`, this expects the key to be stored as INT32.
transcribe_status kv_optional_i32(const gguf_context * g, const char * key, const char * family, int32_t def,
                                  int32_t & out) {
    bool wrong = false;
    const int64_t id = find_typed(g, key, GGUF_TYPE_INT32, wrong);
    if (wrong) return optional_wrong(family, key);
    out = id < 0 ? def : gguf_get_val_i32(g, id);
    return TRANSCRIBE_OK;
}

transcribe_status kv_optional_string(const gguf_context * g, const char * key, const char * family,
                                     const std::string & def, std::string & out) {
    bool wrong = false;
    const int64_t id = find_typed(g, key, GGUF_TYPE_STRING, wrong);
    if (wrong) return optional_wrong(family, key);
    // The explicit std::string gives both branches one type and copies the characters, so `out`
    // does not depend on the context staying alive.
    out = id < 0 ? def : std::string(gguf_get_val_str(g, id));
    return TRANSCRIBE_OK;
}

transcribe_status kv_optional_f32(const gguf_context * g, const char * key, const char * family, float def,
                                  float & out) {
    bool wrong = false;
    const int64_t id = find_typed(g, key, GGUF_TYPE_FLOAT32, wrong);
    if (wrong) {
        engine_log(LOG_ERROR, "%s: KV %s has wrong type", family, key);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    out = id < 0 ? def : gguf_get_val_f32(g, id);
    return TRANSCRIBE_OK;
}

namespace {

transcribe_status checked_eps(const char * family, const char * key, float eps) {
    // The finite test comes first and catches NaN and infinity; zero is allowed. So 1e-5 and 0
    // pass, while -1e-5 and NaN do not.
    if (std::isfinite(eps) && eps >= 0.0f) return TRANSCRIBE_OK;
    return load_error("%s: %s must be a finite value >= 0 (got %g)", family, key, static_cast<double>(eps));
}

}  // namespace

// `out` is filled before the range check, so after an error it may hold the rejected number.
transcribe_status kv_require_eps(const gguf_context * g, const char * key, const char * family, float & out) {
    ORVI_ENGINE_TRY(kv_require_f32(g, key, family, out));
    return checked_eps(family, key, out);
}

// The default goes through the same check as a stored value, so a bad `def` fails the load too.
transcribe_status kv_optional_eps(const gguf_context * g, const char * key, const char * family, float def,
                                  float & out) {
    ORVI_ENGINE_TRY(kv_optional_f32(g, key, family, def, out));
    return checked_eps(family, key, out);
}

transcribe_status kv_optional_i32_array(const gguf_context * g, const char * key, const char * family,
                                        std::vector<int32_t> & out) {
    // Absent and found both count as success. When the key is absent `out` is not touched, so a
    // caller can fill it with defaults beforehand.
    if (kv_get_i32_array(g, key, out) == KV_WRONG_TYPE) {
        engine_log(LOG_ERROR, "%s: KV %s has wrong type (expected int32 array)", family, key);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    return TRANSCRIBE_OK;
}

// Logs nothing and leaves the decision to the caller; `out` changes only on KV_FOUND.
int kv_find_u32(const gguf_context * g, const char * key, uint32_t & out) {
    bool wrong = false;
    const int64_t id = find_typed(g, key, GGUF_TYPE_UINT32, wrong);
    if (wrong) return KV_WRONG_TYPE;
    if (id < 0) return KV_ABSENT;
    out = gguf_get_val_u32(g, id);
    return KV_FOUND;
}

// Accepts either 32-bit integer type, which is why it looks the key up itself rather than through
// `find_typed`, which takes one type only.
int kv_find_int(const gguf_context * g, const char * key, int32_t & out) {
    if (g == nullptr || key == nullptr) return KV_ABSENT;
    const int64_t id = gguf_find_key(g, key);
    if (id < 0) return KV_ABSENT;
    const gguf_type t = gguf_get_kv_type(g, id);
    if (t == GGUF_TYPE_INT32) {
        out = gguf_get_val_i32(g, id);
        return KV_FOUND;
    }
    if (t == GGUF_TYPE_UINT32) {
        const uint32_t u = gguf_get_val_u32(g, id);
        // Copies the bits unchanged, so an unsigned value above 2147483647 reads back as negative:
        // 4294967295 becomes -1.
        std::memcpy(&out, &u, sizeof(out));
        return KV_FOUND;
    }
    return KV_WRONG_TYPE;
}

int kv_find_f32(const gguf_context * g, const char * key, float & out) {
    bool wrong = false;
    const int64_t id = find_typed(g, key, GGUF_TYPE_FLOAT32, wrong);
    if (wrong) return KV_WRONG_TYPE;
    if (id < 0) return KV_ABSENT;
    out = gguf_get_val_f32(g, id);
    return KV_FOUND;
}

int kv_find_string(const gguf_context * g, const char * key, std::string & out) {
    bool wrong = false;
    const int64_t id = find_typed(g, key, GGUF_TYPE_STRING, wrong);
    if (wrong) return KV_WRONG_TYPE;
    if (id < 0) return KV_ABSENT;
    out = gguf_get_val_str(g, id);
    return KV_FOUND;
}

int kv_get_string_array(const gguf_context * g, const char * key, std::vector<std::string> & out) {
    bool wrong = false;
    const int64_t id = find_array(g, key, GGUF_TYPE_STRING, wrong);
    if (wrong) return KV_WRONG_TYPE;
    if (id < 0) return KV_ABSENT;
    const size_t n = gguf_get_arr_n(g, id);
    // Collected in a local list and moved at the end, so `out` is replaced as a whole rather than
    // appended to, and stays as it was unless the key is found.
    std::vector<std::string> list;
    list.reserve(n);
    for (size_t i = 0; i < n; ++i) list.emplace_back(gguf_get_arr_str(g, id, i));
    out = std::move(list);
    return KV_FOUND;
}

namespace {

// `elem` and T must describe the same layout, because the elements are copied as raw bytes. The
// two wrappers below fix the matching pairs.
template <class T> int get_pod_array(const gguf_context * g, const char * key, gguf_type elem, std::vector<T> & out) {
    bool wrong = false;
    const int64_t id = find_array(g, key, elem, wrong);
    if (wrong) return KV_WRONG_TYPE;
    if (id < 0) return KV_ABSENT;
    const size_t n = gguf_get_arr_n(g, id);
    std::vector<T> list(n);
    // An empty array is a valid find and gives an empty list; the guard avoids a memcpy on
    // pointers that may be null.
    if (n > 0) std::memcpy(list.data(), gguf_get_arr_data(g, id), n * sizeof(T));
    out = std::move(list);
    return KV_FOUND;
}

}  // namespace

int kv_get_i32_array(const gguf_context * g, const char * key, std::vector<int32_t> & out) {
    return get_pod_array(g, key, GGUF_TYPE_INT32, out);
}

int kv_get_f32_array(const gguf_context * g, const char * key, std::vector<float> & out) {
    return get_pod_array(g, key, GGUF_TYPE_FLOAT32, out);
}

// A missing key leaves the model's flag at the value it already had, so defaults must be set
// before this call. On a wrong type it stops at once and logs nothing, and flags read earlier in
// the loop keep their new values.
transcribe_status read_capability_flags(const gguf_context * g, transcribe_model & m) {
    if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Each entry points straight at a field of `m`, so another flag needs only another row.
    struct Flag {
        const char * key;
        bool * value;
    } flags[] = {{"stt.capability.translate", &m.translate},
                 {"stt.capability.lang_detect", &m.lang_detect},
                 {"stt.capability.streaming", &m.streaming}};
    for (const Flag & f : flags) {
        bool wrong = false;
        const int64_t id = find_typed(g, f.key, GGUF_TYPE_BOOL, wrong);
        if (wrong) return TRANSCRIBE_ERR_GGUF_LOAD;
        if (id >= 0) *f.value = gguf_get_val_bool(g, id);
    }
    return TRANSCRIBE_OK;
}

// The three lists are independent and optional: an absent one leaves the model's own list alone,
// and one of the wrong type ends the call with the earlier lists already set.
transcribe_status read_language_lists(const gguf_context * g, transcribe_model & m) {
    if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    std::vector<std::string> list;
    int r = kv_get_string_array(g, "general.languages", list);
    if (r == KV_WRONG_TYPE) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (r == KV_FOUND) set_model_languages(m, std::move(list));
    // After a move the vector is valid but its contents are unspecified, so it is cleared before
    // being used again.
    list.clear();
    r = kv_get_string_array(g, "stt.translation.target_languages", list);
    if (r == KV_WRONG_TYPE) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (r == KV_FOUND) set_model_target_languages(m, std::move(list));
    list.clear();
    r = kv_get_string_array(g, "stt.translation.pairs", list);
    if (r == KV_WRONG_TYPE) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (r == KV_FOUND) set_model_translation_pairs(m, std::move(list));
    return TRANSCRIBE_OK;
}

// Returns the tensor only if name, type and shape all fit, and otherwise logs the first mismatch
// and returns null. The type is tested before the shape, so a tensor wrong in both is reported for
// its type.
ggml_tensor * check_weight_tensor(ggml_context * tensors, const char * name, const std::vector<ggml_type> & types,
                                  const std::vector<int64_t> & ne, const char * family) {
    ggml_tensor * t = (tensors != nullptr && name != nullptr) ? ggml_get_tensor(tensors, name) : nullptr;
    if (t == nullptr) {
        engine_log(LOG_ERROR, "%s: missing tensor \"%s\"", family, name != nullptr ? name : "(null)");
        return nullptr;
    }
    bool allowed = false;
    for (ggml_type ty : types) allowed = allowed || ty == t->type;
    if (allowed) {
        // The expected shape must have one to four extents, as `ne` in a ggml tensor has four
        // slots; a longer list would index past them.
        if (ne.empty() || ne.size() > 4) {
            engine_log(LOG_ERROR, "%s: bad expected_ne size %zu for \"%s\"", family, ne.size(), name);
            return nullptr;
        }
        for (size_t i = 0; i < ne.size(); ++i) {
            if (t->ne[i] != ne[i]) {
                engine_log(LOG_ERROR, "%s: tensor \"%s\" shape mismatch: expected ne[%zu]=%lld, got %lld", family, name,
                           i, static_cast<long long>(ne[i]), static_cast<long long>(t->ne[i]));
                return nullptr;
            }
        }
        // Extents beyond the expected ones must be 1. An expected {512, 1024} accepts {512, 1024,
        // 1, 1} and refuses {512, 1024, 2, 1}.
        for (size_t i = ne.size(); i < 4; ++i) {
            if (t->ne[i] != 1) {
                engine_log(LOG_ERROR, "%s: tensor \"%s\" has unexpected non-1 ne[%zu]=%lld (rank too high)", family,
                           name, i, static_cast<long long>(t->ne[i]));
                return nullptr;
            }
        }
        return t;
    }
    char list[192];
    list[0] = '\0';
    size_t used = 0;
    for (size_t i = 0; i < types.size(); ++i) {
        const int n = std::snprintf(list + used, sizeof(list) - used, "%s%s", i == 0 ? "" : ",",
                                    ggml_type_name(types[i]));
        // snprintf returns the length it wanted to write, so a result at or above the free space
        // means the list was cut. The text so far is still terminated, and stopping here keeps
        // `used` inside the buffer.
        if (n < 0 || static_cast<size_t>(n) >= sizeof(list) - used) break;
        used += static_cast<size_t>(n);
    }
    engine_log(LOG_ERROR, "%s: tensor \"%s\" type mismatch: expected one of {%s}, got %s", family, name, list,
               ggml_type_name(t->type));
    return nullptr;
}

ggml_tensor * check_weight_tensor(ggml_context * tensors, const char * name, std::initializer_list<ggml_type> types,
                                  std::initializer_list<int64_t> ne, const char * family) {
    // The explicit vectors select the other overload; passing the initializer lists on as they are
    // would call this function again.
    return check_weight_tensor(tensors, name, std::vector<ggml_type>(types), std::vector<int64_t>(ne), family);
}

// --- structural check -------------------------------------------------------------------

namespace {

// GGUF value type codes.
enum : uint32_t {
    // These numbers are the codes stored in the file, so they must not be renumbered.
    T_U8 = 0, T_I8 = 1, T_U16 = 2, T_I16 = 3, T_U32 = 4, T_I32 = 5, T_F32 = 6, T_BOOL = 7, T_STRING = 8,
    T_ARRAY = 9, T_U64 = 10, T_I64 = 11, T_F64 = 12,
};

// Zero means that the type has no fixed size. Strings, arrays and unknown codes all fall there,
// and the callers treat it as a bad type.
uint64_t scalar_size(uint32_t type) {
    switch (type) {
        case T_U8: case T_I8: case T_BOOL: return 1;
        case T_U16: case T_I16: return 2;
        case T_U32: case T_I32: case T_F32: return 4;
        case T_U64: case T_I64: case T_F64: return 8;
        default: return 0;
    }
}

// A bounded sequential reader over a file or a buffer; every read checks what is left.
class Reader {
public:
    // A reader works on either a file or a buffer, and a null `data_` is what marks the file case.
    // The file must be positioned at its start, because `pos_` counts from 0.
    Reader(std::FILE * f, uint64_t size) : f_(f), size_(size) {}
    Reader(const uint8_t * data, uint64_t size) : data_(data), size_(size) {}

    // Cannot wrap, because `pos_` grows only after a check against this same value and so stays at
    // or below `size_`.
    uint64_t left() const { return size_ - pos_; }
    uint64_t pos() const { return pos_; }

    // On failure `pos_` does not move, though a short fread may have moved the file itself, so a
    // reader should not be used further after a failed read.
    bool read(void * out, uint64_t n) {
        if (n > left()) return false;
        if (data_ != nullptr) {
            std::memcpy(out, data_ + pos_, static_cast<size_t>(n));
        } else if (std::fread(out, 1, static_cast<size_t>(n), f_) != n) {
            return false;
        }
        pos_ += n;
        return true;
    }
    bool skip(uint64_t n) {
        if (n > left()) return false;
        // Seeks to an absolute position, which keeps the file in step with `pos_`. A buffer needs
        // no seek, only the new position.
        if (data_ == nullptr && fseeko(f_, static_cast<off_t>(pos_ + n), SEEK_SET) != 0) return false;
        pos_ += n;
        return true;
    }
    // Copies raw bytes without swapping them, so T must be a plain number type as wide as the
    // field in the file.
    template <class T> bool get(T & v) { return read(&v, sizeof(T)); }

private:
    std::FILE * f_ = nullptr;
    const uint8_t * data_ = nullptr;
    uint64_t size_ = 0;
    uint64_t pos_ = 0;
};

// Walks header, keys and tensor entries in file order. Each step starts where the last one
// stopped, so no field may be left unread, even when its value is not needed.
struct Checker {
    Reader & in;
    const GgufLimits & lim;
    const char * what;
    // 32 is the GGUF default and applies when the file does not set its own alignment.
    uint32_t alignment = 32;

    transcribe_status fail(const char * why) {
        engine_log(LOG_ERROR, "%s: malformed gguf file: %s", what, why);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }

    // Reads a string; keeps it in `out` when asked (keys and the alignment check need it).
    bool string(std::string * out) {
        uint64_t n = 0;
        // The length comes from the file, so it is held against both the limit and the bytes left
        // before the resize below can request that much memory.
        if (!in.get(n) || n > lim.max_string_bytes || n > in.left()) return false;
        if (out == nullptr) return in.skip(n);
        out->resize(static_cast<size_t>(n));
        return in.read(out->data(), n);
    }

    // Steps over one value after checking its bounds. The contents are not looked at, except for
    // the alignment, which is needed later to place the data section.
    transcribe_status value(uint32_t type, const std::string & key) {
        if (type == T_STRING) return string(nullptr) ? TRANSCRIBE_OK : fail("string value out of bounds");
        if (type == T_ARRAY) {
            uint32_t elem = 0;
            uint64_t n = 0;
            if (!in.get(elem) || !in.get(n)) return fail("truncated array header");
            if (n > lim.max_array_elements) return fail("array too long");
            if (elem == T_STRING) {
                // Each string takes at least its 8-byte length.
                if (n > in.left() / 8) return fail("array longer than the file");
                for (uint64_t i = 0; i < n; ++i)
                    if (!string(nullptr)) return fail("array string out of bounds");
                return TRANSCRIBE_OK;
            }
            // An array of arrays ends here as well, since an array has no scalar size.
            const uint64_t es = scalar_size(elem);
            if (es == 0) return fail("bad array element type");
            // Dividing what is left avoids the product n * es, which could wrap: 2^62 elements of
            // 4 bytes would come out as 0. Once this passes, the multiplication below is exact.
            if (n > in.left() / es) return fail("array longer than the file");
            return in.skip(n * es) ? TRANSCRIBE_OK : fail("array out of bounds");
        }
        const uint64_t size = scalar_size(type);
        if (size == 0) return fail("bad value type");
        if (key == "general.alignment") {
            if (type != T_U32) return fail("general.alignment is not UINT32");
            if (!in.get(alignment)) return fail("truncated value");
            // A power of two has a single bit set, so clearing its lowest bit leaves zero: 64 & 63
            // is 0, while 48 & 47 is 32 and is refused. Zero is tested separately because it would
            // pass the bit test and later be a divisor.
            if (alignment == 0 || (alignment & (alignment - 1)) != 0) return fail("alignment is not a power of two");
            return TRANSCRIBE_OK;
        }
        return in.skip(size) ? TRANSCRIBE_OK : fail("truncated value");
    }

    transcribe_status run() {
        char magic[4];
        uint32_t version = 0;
        uint64_t n_tensors = 0, n_kv = 0;
        if (!in.read(magic, 4) || std::memcmp(magic, "GGUF", 4) != 0) return fail("bad magic");
        // Both versions use 64-bit counts and string lengths, which the reads here rely on. A file
        // in the other byte order fails here too, as its 3 would read as 50331648.
        if (!in.get(version) || (version != 2 && version != 3)) return fail("unsupported version");
        if (!in.get(n_tensors) || !in.get(n_kv)) return fail("truncated header");
        // The counts are checked before the loops and before the `reserve` below, so the limits
        // bound both the work and the memory.
        if (n_tensors > lim.max_tensors) return fail("too many tensors");
        if (n_kv > lim.max_kv) return fail("too many keys");
        std::string key;
        for (uint64_t i = 0; i < n_kv; ++i) {
            uint32_t type = 0;
            if (!string(&key)) return fail("key out of bounds");
            if (!in.get(type)) return fail("truncated key type");
            transcribe_status st = value(type, key);
            if (st != TRANSCRIBE_OK) return st;
        }
        struct Range {
            uint64_t offset, size;
        };
        std::vector<Range> ranges;
        ranges.reserve(static_cast<size_t>(n_tensors));
        std::string name;
        for (uint64_t i = 0; i < n_tensors; ++i) {
            if (!string(&name)) return fail("tensor name out of bounds");
            // ggml keeps names in an array of GGML_MAX_NAME bytes with a terminator, so the
            // longest accepted name is one byte shorter.
            if (name.size() >= GGML_MAX_NAME) return fail("tensor name too long");
            uint32_t n_dims = 0;
            if (!in.get(n_dims) || n_dims < 1 || n_dims > GGML_MAX_DIMS) return fail("bad tensor rank");
            // Extents that the file does not list stay 1, so the element product below can run
            // over all dimensions whatever the rank.
            int64_t ne[GGML_MAX_DIMS] = {1, 1, 1, 1};
            for (uint32_t d = 0; d < n_dims; ++d)
                if (!in.get(ne[d])) return fail("truncated tensor extents");
            uint32_t type = 0;
            uint64_t offset = 0;
            if (!in.get(type) || !in.get(offset)) return fail("truncated tensor info");
            // The code is checked before it is used as a ggml_type, because the size lookups below
            // expect a value from the enum.
            if (type >= GGML_TYPE_COUNT) return fail("bad tensor type");
            const auto gt = static_cast<ggml_type>(type);
            const int64_t block = ggml_blck_size(gt);
            const size_t type_size = ggml_type_size(gt);
            // A code within the enum's range can still have no size, and a zero here would become
            // a divisor in the checks that follow.
            if (block <= 0 || type_size == 0) return fail("bad tensor type");
            uint64_t elements = 1;
            for (int d = 0; d < GGML_MAX_DIMS; ++d) {
                // Signed extents are tested first, so the casts below keep their value and
                // `elements` stays at least 1, which makes it a valid divisor in the overflow
                // check.
                if (ne[d] < 1) return fail("non-positive tensor extent");
                if (static_cast<uint64_t>(ne[d]) > std::numeric_limits<uint64_t>::max() / elements)
                    return fail("tensor too large");
                elements *= static_cast<uint64_t>(ne[d]);
            }
            // Quantized types store elements in blocks along the first extent. With 32 elements in
            // a block of 18 bytes, a {64, 10} tensor has 640 elements, 20 blocks and 360 bytes; a
            // first extent of 70 is refused.
            if (ne[0] % block != 0) return fail("tensor row not a whole number of blocks");
            const uint64_t blocks = elements / static_cast<uint64_t>(block);
            if (blocks > std::numeric_limits<uint64_t>::max() / type_size) return fail("tensor too large");
            const uint64_t bytes = blocks * type_size;
            // Keeps byte and element counts well inside the signed 64-bit range, so that signed
            // arithmetic on them later has room.
            if (bytes > (uint64_t{1} << 62) || elements > static_cast<uint64_t>(INT64_MAX))
                return fail("tensor too large");
            // Only collected for now: the data section's start is known once every entry has been
            // read.
            ranges.push_back({offset, bytes});
        }
        // The data section starts at the next multiple of the alignment.
        const uint64_t meta_end = in.pos();
        // Rounds up by integer division. Metadata ending at byte 1000 with an alignment of 32
        // gives 1031 / 32 = 32, so the data starts at 1024; an end of exactly 1024 stays 1024.
        const uint64_t data_start = (meta_end + alignment - 1) / alignment * alignment;
        // A file without tensors may end right after its metadata, so the padding up to the data
        // section is required only when there is data to find.
        if (!ranges.empty() && data_start > meta_end + in.left()) return fail("data section out of bounds");
        // meta_end plus what is left is the full size. A 5000-byte file with data from 1024 has
        // 3976 bytes of data.
        const uint64_t data_size = ranges.empty() ? 0 : meta_end + in.left() - data_start;
        for (const Range & r : ranges) {
            if (r.offset % alignment != 0) return fail("tensor offset not aligned");
            // The offset is tested first so that the subtraction cannot wrap, and offset + size is
            // not formed because that sum could. With 3976 bytes of data, a tensor at 3968 may
            // take up to 8 bytes; one of 16 is refused.
            if (r.offset > data_size || r.size > data_size - r.offset) return fail("tensor data out of bounds");
        }
        return TRANSCRIBE_OK;
    }
};

}  // namespace

// A file that cannot be opened or measured returns the same error as a malformed one, but without
// a log line; only the checker's own failures are logged under `what`.
transcribe_status gguf_check_file(const std::string & path, const char * what, const GgufLimits & limits) {
    std::FILE * f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    transcribe_status st = TRANSCRIBE_ERR_GGUF_LOAD;
    if (fseeko(f, 0, SEEK_END) == 0) {
        // The size is taken by seeking to the end, and the file is then rewound, since the reader
        // expects to start at byte 0.
        const off_t end = ftello(f);
        if (end >= 0 && fseeko(f, 0, SEEK_SET) == 0) {
            Reader in(f, static_cast<uint64_t>(end));
            Checker c{in, limits, what};
            st = c.run();
        }
    }
    std::fclose(f);
    return st;
}

transcribe_status gguf_check_buffer(const uint8_t * data, size_t size, const char * what, const GgufLimits & limits) {
    // A null buffer has to stop here: the reader would take it for the file case and read through
    // a null FILE pointer.
    if (data == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    Reader in(data, size);
    Checker c{in, limits, what};
    return c.run();
}

// Holds the layer counts from the metadata against the tensors really present. A layer needs at
// least one tensor, so with 300 tensors a count of 24 or even 300 passes, while 301 is refused.
// Negative counts are refused too, which catches unsigned values that wrapped in `kv_require_i32`.
transcribe_status check_layer_counts(ggml_context * ctx, const char * family, std::initializer_list<int32_t> counts) {
    int64_t n_tensors = 0;
    for (ggml_tensor * t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) ++n_tensors;
    for (const int32_t n : counts)
        if (n < 0 || n > n_tensors)
            return load_error("%s: a layer count of %d exceeds the file's %lld tensors", family, n,
                              static_cast<long long>(n_tensors));
    return TRANSCRIBE_OK;
}

}  // namespace transcribe
