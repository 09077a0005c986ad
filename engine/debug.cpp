// Environment switches, build options and tensor dumps.
#include "debug.hpp"

#include "api.hpp"

#include <ggml-backend.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace transcribe {
namespace {

// Gathers the engine's debugging switches and writes tensors to disk for comparison. dump_init
// reads the target directory once, and until it has found one the dump calls do nothing. While a
// graph is built, dump_mark_output and dump_expand keep chosen tensors readable; after it has run,
// dump_tensor copies them to host memory and write_dump stores raw floats beside a JSON
// description. Separately, environment variables fill in parameters the caller left at their
// defaults, and OptionsScope makes a set of options current for one thread, which current_options
// prefers to the environment.
struct DumpState {
    bool initialised = false;
    bool enabled = false;
    std::string directory;
    std::vector<std::string> stages;
};

// Created on first use, so it is ready whenever a caller arrives. The contents have no lock, so
// stage changes and dumps must not overlap between threads.
DumpState & state() {
    static DumpState s;
    return s;
}

bool active() { return state().initialised && state().enabled; }

const char * show(const char * name) { return name != nullptr ? name : "(null)"; }

// The name becomes part of a file name, so path separators and control characters are refused:
// "enc.block.0.out" passes, "enc/final" does not. Reading bytes as unsigned keeps UTF-8 bytes
// above 0x7F from looking negative and being refused.
bool safe_name(const char * name) {
    if (name == nullptr || *name == '\0') return false;
    for (const unsigned char * p = reinterpret_cast<const unsigned char *>(name); *p != 0; ++p)
        if (*p < 0x20 || *p == '/' || *p == '\\') return false;
    return true;
}

// JSON has no infinity or NaN, so those become null. Nine significant digits are enough to restore
// a 32-bit float exactly: 0.1f prints as 0.100000001.
std::string number(double v, bool single) {
    if (!std::isfinite(v)) return "null";
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.9g", single ? static_cast<double>(static_cast<float>(v)) : v);
    return buf;
}

// Writes <dir>/<full>.f32 and <dir>/<full>.json; `fn` names the caller in messages.
void write_dump(const char * fn, const char * name, const std::string & full, const std::string & json_name,
                const float * data, size_t count, const std::vector<int64_t> & shape, const char * stage) {
    float mn = std::numeric_limits<float>::infinity();
    float mx = -std::numeric_limits<float>::infinity();
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const float v = data[i];
        // NaN is left out of the extremes but still enters the sum, so {1, NaN, 3} gives min 1,
        // max 3 and mean null. If all values are NaN the extremes stay infinite and print as null
        // too.
        if (!std::isnan(v)) {
            mn = std::min(mn, v);
            mx = std::max(mx, v);
        }
        sum += v;
    }
    // Both callers refuse empty data, so count is at least 1 here.
    const double mean = sum / static_cast<double>(count);
    const std::string base = state().directory + "/" + full;
    const std::string data_path = base + ".f32";
    std::FILE * f = std::fopen(data_path.c_str(), "wb");
    if (f == nullptr) {
        debug_log("%s(\"%s\"): cannot open %s for write", fn, show(name), data_path.c_str());
        return;
    }
    const bool data_ok = std::fwrite(data, sizeof(float), count, f) == count;
    // Closing flushes the buffered bytes, so a full disk may show only now. The JSON file is
    // written only after the data file was completed.
    const bool closed = std::fclose(f) == 0;
    if (!data_ok || !closed) {
        debug_log("%s(\"%s\"): write failed for %s", fn, show(name), data_path.c_str());
        return;
    }
    const std::string meta_path = base + ".json";
    f = std::fopen(meta_path.c_str(), "w");
    if (f == nullptr) {
        debug_log("%s(\"%s\"): cannot open %s for write", fn, show(name), meta_path.c_str());
        return;
    }
    std::string shape_text;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) shape_text += ", ";
        shape_text += std::to_string(shape[i]);
    }
    std::string text = "{\n";
    text += "  \"name\": \"" + json_name + "\",\n";
    if (stage != nullptr && *stage != '\0') text += std::string("  \"stage\": \"") + stage + "\",\n";
    text += "  \"shape\": [" + shape_text + "],\n";
    text += "  \"dtype\": \"f32\",\n";
    text += "  \"layout\": \"row-major\",\n";
    text += "  \"min\": " + number(mn, true) + ",\n";
    text += "  \"max\": " + number(mx, true) + ",\n";
    text += "  \"mean\": " + number(mean, false) + ",\n";
    text += "  \"source\": { \"kind\": \"cpp\" }\n";
    text += "}\n";
    const bool meta_ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !meta_ok) debug_log("%s(\"%s\"): write failed for %s", fn, show(name), meta_path.c_str());
}

// Only the innermost prefix counts, and no separator is added: after pushing "a." and then "b.", a
// tensor "x" is stored as "b.x".
std::string top_prefix() { return state().stages.empty() ? std::string() : state().stages.back(); }

}  // namespace

// Looks at the first character alone: unset, empty, "0" and "0.5" are off, while "1" and even
// "false" are on.
bool env_flag(const char * name) {
    const char * v = name != nullptr ? std::getenv(name) : nullptr;
    return v != nullptr && v[0] != '\0' && v[0] != '0';
}

// An empty variable counts as unset, but "0" is a value here, unlike in env_flag.
std::optional<std::string> env_value(const char * name) {
    const char * v = name != nullptr ? std::getenv(name) : nullptr;
    if (v == nullptr || v[0] == '\0') return std::nullopt;
    return std::string(v);
}

// The on switch wins when both are set.
bool env_override(const char * on_name, const char * off_name, bool def) {
    if (env_flag(on_name)) return true;
    if (env_flag(off_name)) return false;
    return def;
}

namespace {

int32_t conv_env(const char * on_name, const char * off_name) {
    if (env_flag(on_name)) return TRANSCRIBE_CONV_DIRECT;
    if (env_flag(off_name)) return TRANSCRIBE_CONV_IM2COL;
    return TRANSCRIBE_CONV_DEFAULT;
}

// The environment can switch a field on but not off, so a caller's true is kept.
void flag_env(bool & field, const char * name) {
    if (!field) field = env_flag(name);
}

thread_local const EngineOptions * t_options = nullptr;

}  // namespace

// Convolution choices are taken from the environment only where the caller left the default, so an
// explicit choice wins over a variable.
void apply_env_overrides(transcribe_model_params & p) {
    if (p.conv_pointwise == TRANSCRIBE_CONV_DEFAULT)
        p.conv_pointwise = conv_env("TRANSCRIBE_CONV_DIRECT_PW", "TRANSCRIBE_CONV_NO_DIRECT_PW");
    if (p.conv_depthwise == TRANSCRIBE_CONV_DEFAULT)
        p.conv_depthwise = conv_env("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW");
    flag_env(p.keep_quantised, "TRANSCRIBE_KEEP_QUANTISED");
    flag_env(p.no_int8, "TRANSCRIBE_NO_INT8");
    flag_env(p.no_int4, "TRANSCRIBE_NO_INT4");
    flag_env(p.no_interleave, "TRANSCRIBE_NO_INTERLEAVE");
    flag_env(p.f32_attention, "TRANSCRIBE_F32_ATTENTION");
    flag_env(p.no_half_steps, "TRANSCRIBE_NO_HALF_STEPS");
}

void apply_env_overrides(transcribe_session_params & p) {
    if (p.flash_attn != TRANSCRIBE_FLASH_DEFAULT) return;
    // TRANSCRIBE_FORCE_FLASH wins when both are set.
    if (env_flag("TRANSCRIBE_FORCE_FLASH")) p.flash_attn = TRANSCRIBE_FLASH_ON;
    else if (env_flag("TRANSCRIBE_NO_FLASH")) p.flash_attn = TRANSCRIBE_FLASH_OFF;
}

// Scopes nest by remembering the previous pointer, so they must end in reverse order and on the
// thread that opened them. The pointer is to the scope's own options_, hence valid only while the
// scope lives.
OptionsScope::OptionsScope(const EngineOptions & options) : options_(options), previous_(t_options) {
    t_options = &options_;
}

OptionsScope::~OptionsScope() { t_options = previous_; }

// Returns a copy. Outside a scope each call reads the environment again, on top of the initialised
// defaults.
EngineOptions current_options() {
    if (t_options != nullptr) return *t_options;
    EngineOptions o;
    transcribe_model_params_init(&o.load);
    apply_env_overrides(o.load);
    transcribe_session_params s;
    transcribe_session_params_init(&s);
    apply_env_overrides(s);
    o.flash_attn = s.flash_attn;
    return o;
}

// Null tells a caller that no scope is open on this thread, which current_options hides by falling
// back.
const EngineOptions * current_options_scope() { return t_options; }

bool direct_conv(int32_t choice, bool def) {
    if (choice == TRANSCRIBE_CONV_DIRECT) return true;
    if (choice == TRANSCRIBE_CONV_IM2COL) return false;
    return def;
}

// With the default choice neither test matches and both flags keep what the caller had set.
void flash_attn_override(bool & encoder_flash, bool & decoder_flash) {
    const int32_t choice = current_options().flash_attn;
    if (choice == TRANSCRIBE_FLASH_OFF) encoder_flash = decoder_flash = false;
    if (choice == TRANSCRIBE_FLASH_ON) encoder_flash = decoder_flash = true;
}

void debug_log(const char * fmt, ...) {
    char buf[1024];
    va_list args;
    va_start(args, fmt);
    format_line(buf, fmt, args);
    va_end(args);
    std::fprintf(stderr, "transcribe-debug: %s\n", buf);
}

bool dump_init() {
    DumpState & s = state();
    if (!s.initialised) {
        // Set before the lookup, so the variable is read once even when it is absent; a later
        // change has no effect until dump_reset_for_tests.
        s.initialised = true;
        std::optional<std::string> dir = env_value("TRANSCRIBE_DUMP_DIR");
        if (dir) {
            s.directory = *dir;
            s.enabled = true;
            std::fprintf(stderr, "transcribe-debug: dumping tensors to %s\n", s.directory.c_str());
        }
    }
    return s.enabled;
}

void dump_reset_for_tests() { state() = DumpState{}; }

bool dump_enabled() { return active(); }

// Without the output mark ggml's allocator may reuse an intermediate tensor's memory for later
// results, and the dump would read other values.
void dump_mark_output(ggml_tensor * tensor) {
    if (active() && tensor != nullptr) ggml_set_output(tensor);
}

namespace {

template <class Tensors>
void expand_taps(ggml_cgraph * graph, const Tensors & tensors) {
    if (!active() || graph == nullptr) return;
    for (ggml_tensor * t : tensors) {
        if (t == nullptr) continue;
        ggml_set_output(t);
        // Expanding the graph also computes taps that its result does not depend on.
        ggml_build_forward_expand(graph, t);
    }
}

}  // namespace

void dump_expand(ggml_cgraph * graph, std::initializer_list<ggml_tensor *> tensors) { expand_taps(graph, tensors); }

void dump_expand(ggml_cgraph * graph, const std::vector<ggml_tensor *> & tensors) { expand_taps(graph, tensors); }

void dump_push_stage(const char * prefix) {
    if (active() && prefix != nullptr) state().stages.emplace_back(prefix);
}

// Tolerates an empty stack, as a push made before dumping was enabled left nothing to pop.
void dump_pop_stage() {
    if (active() && !state().stages.empty()) state().stages.pop_back();
}

// ggml stores the fastest dimension first, so reversing gives a row-major shape, without the outer
// dimensions of size 1. {512, 100, 1, 1} becomes [100, 512], and {512, 1, 3, 1} becomes [3, 1,
// 512] because only dimensions beyond the last one above 1 are dropped.
std::vector<int64_t> dump_tensor_shape(const ggml_tensor * t) {
    int d = 0;
    for (int i = 3; i >= 1; --i) {
        if (t->ne[i] != 1) {
            d = i;
            break;
        }
    }
    std::vector<int64_t> shape;
    for (int i = d; i >= 0; --i) shape.push_back(t->ne[i]);
    return shape;
}

// Each failed condition is logged and skips the dump, so a bad tap does not stop the run.
void dump_tensor(const char * name, const ggml_tensor * tensor, const char * stage) {
    if (!active()) return;
    if (tensor == nullptr) {
        debug_log("dump_tensor(\"%s\"): null tensor", show(name));
        return;
    }
    if (!safe_name(name)) {
        debug_log("dump_tensor: rejecting unsafe name \"%s\"", show(name));
        return;
    }
    if (tensor->type != GGML_TYPE_F32) {
        debug_log("dump_tensor(\"%s\"): only fp32 supported, got %s", name, ggml_type_name(tensor->type));
        return;
    }
    const size_t n = ggml_nbytes(tensor);
    if (n == 0) {
        debug_log("dump_tensor(\"%s\"): tensor has 0 bytes", name);
        return;
    }
    if (n % sizeof(float) != 0) {
        debug_log("dump_tensor(\"%s\"): nbytes (%zu) not a multiple of sizeof(float)", name, n);
        return;
    }
    if (tensor->buffer == nullptr && tensor->data == nullptr) {
        debug_log("dump_tensor(\"%s\"): tensor has no data", name);
        return;
    }
    std::vector<float> host;
    // Running out of memory for the copy costs only this dump.
    try {
        host.resize(n / sizeof(float));
    } catch (const std::bad_alloc &) {
        debug_log("dump_tensor(\"%s\"): malloc failed for %zu bytes", name, n);
        return;
    }
    // A tensor in a backend buffer may live in device memory and has to be fetched through the
    // backend; one without a buffer is plain host memory.
    if (tensor->buffer != nullptr)
        ggml_backend_tensor_get(tensor, host.data(), 0, n);
    else
        std::memcpy(host.data(), tensor->data, n);
    // The file name carries the stage prefix, while the JSON "name" is the bare name.
    write_dump("dump_tensor", name, top_prefix() + name, name, host.data(), host.size(), dump_tensor_shape(tensor),
               stage);
}

void dump_host_f32(const char * name, const float * data, int64_t count, const int64_t * shape, int dims,
                   const char * stage) {
    if (!active()) return;
    if (data == nullptr || count <= 0) {
        debug_log("dump_host_f32(\"%s\"): null data or zero elements", show(name));
        return;
    }
    if (!safe_name(name)) {
        debug_log("dump_host_f32: rejecting unsafe name \"%s\"", show(name));
        return;
    }
    if (shape == nullptr || dims <= 0) {
        debug_log("dump_host_f32(\"%s\"): missing shape", name);
        return;
    }
    int64_t product = 1;
    for (int i = 0; i < dims; ++i) {
        if (shape[i] < 1) {
            debug_log("dump_host_f32(\"%s\"): non-positive shape[%d]=%lld", name, i, static_cast<long long>(shape[i]));
            return;
        }
        // Tested by division before multiplying, so the product cannot overflow. The value -1 then
        // never equals count, which is positive here, and the mismatch below rejects the shape.
        if (product > std::numeric_limits<int64_t>::max() / shape[i]) {
            product = -1;
            break;
        }
        product *= shape[i];
    }
    // Shape {2, 3} needs exactly 6 elements; a count of 5 or 7 is refused.
    if (product != count) {
        debug_log("dump_host_f32(\"%s\"): shape product %lld != n_elem %lld", name, static_cast<long long>(product),
                  static_cast<long long>(count));
        return;
    }
    // Here the prefixed name is used for both the files and the JSON "name".
    const std::string full = top_prefix() + name;
    write_dump("dump_host_f32", name, full, full, data, static_cast<size_t>(count),
               std::vector<int64_t>(shape, shape + dims), stage);
}

}  // namespace transcribe
