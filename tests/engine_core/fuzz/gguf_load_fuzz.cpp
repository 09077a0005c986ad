// libFuzzer target: a mutated model file goes through the whole GGUF load path (structural
// check, ggml's reader, the registry, the metadata readers, weight checks, backend allocation
// and the weight copy). Any input must end in a status, never an abort or a memory error.
#include "backend.hpp"
#include "gguf_kv.hpp"
#include "model.hpp"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

using namespace transcribe;

// Writes each fuzz input to a scratch file and loads it through the public loader, with a family
// of its own whose load function touches every key and tensor. LLVMFuzzerInitialize silences the
// log and registers that family before the first input arrives. fuzz_load stores the new model in
// the output pointer before any step can fail, so a half-built model still has an owner on an
// early return. The model's destructor then releases the weight buffer before the context that
// holds the tensor headers.
struct FuzzModel : transcribe_model {
    ~FuzzModel() override {
        release_backend_buffer(buffer);
        if (tensors != nullptr) ggml_free(tensors);
    }
    ggml_context * tensors = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
};

// Declared ahead because fuzz_load and the descriptor refer to each other.
const FamilyDescriptor & fuzz_family();

// Reads every key with every reader (types are checked first), then binds, allocates and
// copies every tensor of the file.
transcribe_status fuzz_load(ModelLoadContext & ctx, const transcribe_model_params & params, transcribe_model ** out) {
    auto * m = new FuzzModel();
    *out = m;
    m->descriptor = &fuzz_family();
    const gguf_context * g = ctx.gguf;
    // The results are ignored: a wrong type is an expected answer here, and the next key must
    // still be read.
    for (int64_t i = 0; i < gguf_get_n_kv(g); ++i) {
        const char * key = gguf_get_key(g, i);
        uint32_t u;
        int32_t n;
        float f;
        bool b;
        std::string s;
        std::vector<std::string> sa;
        std::vector<int32_t> ia;
        std::vector<float> fa;
        kv_find_u32(g, key, u);
        kv_find_int(g, key, n);
        kv_find_f32(g, key, f);
        kv_find_string(g, key, s);
        kv_get_string_array(g, key, sa);
        kv_get_i32_array(g, key, ia);
        kv_get_f32_array(g, key, fa);
        kv_optional_bool(g, key, "fuzz", false, b);
        kv_optional_i32(g, key, "fuzz", 0, n);
    }
    if (transcribe_status st = read_capability_flags(g, *m)) return st;
    if (transcribe_status st = read_language_lists(g, *m)) return st;
    if (transcribe_status st = select_backend(params.backend, params.gpu_device, "fuzz", m->backend_set)) return st;
    const int64_t n_tensors = gguf_get_n_tensors(g);
    // Only headers are reserved, with one to spare: three tensors get room for four, and a file
    // without tensors still asks for a size above zero.
    ggml_init_params ip{ggml_tensor_overhead() * static_cast<size_t>(n_tensors + 1), nullptr, true};
    m->tensors = ggml_init(ip);
    for (int64_t i = 0; i < n_tensors; ++i) {
        const int64_t * ne = gguf_get_tensor_ne(g, i);
        ggml_tensor * t = ggml_new_tensor(m->tensors, gguf_get_tensor_type(g, i), GGML_MAX_DIMS, ne);
        ggml_set_name(t, gguf_get_tensor_name(g, i));
        if (check_weight_tensor(m->tensors, t->name, {t->type}, {ne[0], ne[1], ne[2], ne[3]}, "fuzz") == nullptr)
            return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // ggml returns a null buffer when there is nothing to allocate, which would be mistaken for
    // lack of memory.
    if (n_tensors > 0) {
        m->buffer = ggml_backend_alloc_ctx_tensors(m->tensors, m->backend_set.primary);
        if (m->buffer == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        // The copy has to follow the allocation, since the tensors have no storage before it.
        if (transcribe_status st = load_tensor_data(ctx.path, g, m->tensors, "fuzz")) return st;
        std::vector<float> host;
        for (int64_t i = 0; i < n_tensors; ++i) read_host_f32_tensor(g, ctx.path, gguf_get_tensor_name(g, i), 0, "fuzz", host);
    }
    return TRANSCRIBE_OK;
}

const FamilyDescriptor & fuzz_family() {
    // Built once and kept for the whole run, so the pointer given to the registry stays valid.
    static const FamilyDescriptor d = [] {
        FamilyDescriptor f;
        f.name = "fuzz";
        f.load = &fuzz_load;
        return f;
    }();
    return d;
}

std::string scratch_path() {
    // Shared memory avoids disk writes for each input, and the process id keeps parallel fuzzers
    // off each other's file.
    const char * dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/engine-gguf-fuzz-" + std::to_string(getpid()) + ".gguf";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    engine_set_log_sink(&engine_silent_log_sink, nullptr);
    register_family(&fuzz_family());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static const std::string path = scratch_path();
    std::FILE * f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    // Starts as null so that the free call gets a defined pointer even if loading stops before a
    // model exists.
    transcribe_model * model = nullptr;
    transcribe_model_load_file(path.c_str(), nullptr, &model);
    transcribe_model_free(model);
    std::remove(path.c_str());
    return 0;
}
