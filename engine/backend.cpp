// Backend selection, guarded release, and copying weights from model files into tensors.
#include "backend.hpp"

#include "api.hpp"
#include "debug.hpp"
#include "mel.hpp"
#include "threads.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace transcribe {
namespace {

// Compares case-sensitively over the length of prefix, so "Vulkan0" starts with "Vulkan" but
// "vulkan" does not. A null s answers false, which lets classify_backend_device pass a registry
// name it could not get.
bool starts_with(const char * s, const char * prefix) {
    return s != nullptr && std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Does not return null: a null device or a device without a name gives "?". The log lines print
// the result with %s and switch_matches builds a std::string from it, and neither may be given a
// null pointer.
const char * device_name(ggml_backend_dev_t dev) {
    const char * n = dev != nullptr ? ggml_backend_dev_name(dev) : nullptr;
    return n != nullptr ? n : "?";
}

// TRANSCRIBE_TEST_* fault switches: set, not empty, and "*" or a part of the device name.
bool switch_matches(const char * var, const char * name) {
    // An unset variable matches no device. Otherwise the value is searched for inside the name,
    // case-sensitively: "GPU" matches a device called "GPU1", while "GPU1" does not match one
    // called "GPU".
    std::optional<std::string> v = env_value(var);
    if (!v) return false;
    return *v == "*" || std::string(name).find(*v) != std::string::npos;
}

// The answer comes from the environment variable alone; the device contributes just its name.
// Without the variable, Metal devices pass through pick_gpu_backend and select_gpu_device with no
// warning.
bool metal_lacks_simdgroup_mm(ggml_backend_dev_t dev) {
    return switch_matches("TRANSCRIBE_TEST_METAL_NO_SIMDGROUP_MM", device_name(dev));
}

// Throws when the variable is set, so that the catch branches of guarded_release can be exercised
// without a backend that really fails.
void teardown_fault() {
    if (env_value("TRANSCRIBE_TEST_TEARDOWN_THROW")) throw std::runtime_error("TRANSCRIBE_TEST_TEARDOWN_THROW fault injection");
}

// Runs one ggml free call and keeps any exception from leaving. The release functions below are
// reached from ~PromotedMatrices and from error paths, and an exception leaving a destructor would
// end the process. The failure is logged as a warning and the caller carries on as if the release
// had worked.
template <class F> void guarded_release(const char * fn_name, F && body) {
    try {
        body();
        // Comes after body(), so an injected exception finds the resource already freed and the
        // test switch does not itself cause a leak.
        teardown_fault();
    } catch (const std::exception & e) {
        engine_log(LOG_WARN, "%s threw during teardown (contained; resource may leak): %s", fn_name, e.what());
    } catch (...) {
        engine_log(LOG_WARN, "%s threw an unknown exception during teardown (contained; resource may leak)", fn_name);
    }
}

// Appends the primary GPU, the accelerators and then the CPU backend.
transcribe_status finish_with_cpu(BackendSet & out, const char * family) {
    // The order of the list matters: ggml's scheduler prefers earlier backends and expects the CPU
    // last. A caller that has a GPU pushes it before calling this, which gives GPU, accelerators,
    // CPU.
    add_accel_backends(out.backends, family);
    ggml_backend_t cpu = init_cpu_backend(family);
    // Accelerators appended above stay in out here. select_backend sees the error status and
    // releases the whole set, so nothing is freed at this point.
    if (cpu == nullptr) return TRANSCRIBE_ERR_BACKEND;
    // Without a GPU the CPU becomes the primary backend. It is still appended once, below, because
    // release_backend_set frees what the list holds and primary is merely a second pointer to one
    // of its entries.
    if (out.primary == nullptr) {
        out.primary = cpu;
        out.primary_kind = BACKEND_KIND_CPU;
    }
    out.backends.push_back(cpu);
    return TRANSCRIBE_OK;
}

// Maps a request number to the device kind it asks for. select_backend handles 0, 1 and 4 before a
// kind is needed, so from there this is reached with 2, 3 or 5.
int32_t wanted_kind_for(int32_t request) {
    switch (request) {
        case 2: return BACKEND_KIND_METAL;
        case 3: return BACKEND_KIND_VULKAN;
        case 5: return BACKEND_KIND_CUDA;
        default: return BACKEND_KIND_GPU;
    }
}

}  // namespace

// The names go into log lines, and a value outside the known kinds gives "unknown" rather than
// null, so the result can be passed to %s directly.
const char * backend_kind_name(int32_t kind) {
    switch (kind) {
        case BACKEND_KIND_CPU: return "cpu";
        case BACKEND_KIND_METAL: return "metal";
        case BACKEND_KIND_VULKAN: return "vulkan";
        case BACKEND_KIND_CUDA: return "cuda";
        case BACKEND_KIND_SYCL: return "sycl";
        case BACKEND_KIND_ACCEL: return "accel";
        case BACKEND_KIND_GPU: return "gpu";
        default: return "unknown";
    }
}

// CPU and accelerator devices are told apart by ggml's device type alone. A GPU, discrete or
// integrated, is narrowed down by the prefix of its registry name; with a null or unfamiliar name
// it stays BACKEND_KIND_GPU. Such a device can be picked by an automatic request but does not
// satisfy one for Metal, Vulkan or CUDA.
int32_t classify_backend_device(ggml_backend_dev_t dev) {
    if (dev == nullptr) return BACKEND_KIND_UNKNOWN;
    switch (ggml_backend_dev_type(dev)) {
        case GGML_BACKEND_DEVICE_TYPE_CPU: return BACKEND_KIND_CPU;
        case GGML_BACKEND_DEVICE_TYPE_ACCEL: return BACKEND_KIND_ACCEL;
        case GGML_BACKEND_DEVICE_TYPE_GPU:
        case GGML_BACKEND_DEVICE_TYPE_IGPU: {
            ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
            const char * rn = reg != nullptr ? ggml_backend_reg_name(reg) : nullptr;
            if (starts_with(rn, "MTL") || starts_with(rn, "Metal")) return BACKEND_KIND_METAL;
            if (starts_with(rn, "Vulkan")) return BACKEND_KIND_VULKAN;
            if (starts_with(rn, "CUDA")) return BACKEND_KIND_CUDA;
            if (starts_with(rn, "SYCL")) return BACKEND_KIND_SYCL;
            return BACKEND_KIND_GPU;
        }
        default: return BACKEND_KIND_UNKNOWN;
    }
}

// Returns null both when ggml reports failure by a null result and when the initialisation throws,
// so callers need a single test. Just the throwing case is logged here; a plain null is passed on
// silently and callers decide whether it is an error.
ggml_backend_t init_device_guarded(ggml_backend_dev_t dev, const char * family) {
    const char * name = device_name(dev);
    try {
        if (switch_matches("TRANSCRIBE_TEST_DEV_INIT_THROW", name))
            throw std::runtime_error("TRANSCRIBE_TEST_DEV_INIT_THROW fault injection");
        return ggml_backend_dev_init(dev, nullptr);
    } catch (const std::exception & e) {
        engine_log(LOG_WARN, "%s: device \"%s\" init threw: %s - skipping it", family, name, e.what());
    } catch (...) {
        engine_log(LOG_WARN, "%s: device \"%s\" init threw an unknown exception - skipping it", family, name);
    }
    return nullptr;
}

// Accelerators are optional: one that fails to start is passed over and the rest are still tried.
// The backends are appended in device order, and whoever owns the vector has to release them.
void add_accel_backends(std::vector<ggml_backend_t> & backends, const char * family) {
    const size_t n = ggml_backend_dev_count();
    for (size_t i = 0; i < n; ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        if (ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_ACCEL) continue;
        ggml_backend_t b = init_device_guarded(dev, family);
        if (b == nullptr) continue;
        engine_log(LOG_INFO, "%s: using accel backend: %s", family, device_name(dev));
        backends.push_back(b);
    }
}

// Returns the first GPU that matches wanted and starts, or null. BACKEND_KIND_GPU accepts every
// GPU kind, while another value must equal the device's kind. *out_kind is written on success
// only, and the caller owns the returned backend.
ggml_backend_t pick_gpu_backend(int32_t wanted, const char * family, int32_t * out_kind) {
    // Two passes put discrete GPUs ahead of integrated ones and keep device order within each
    // group. With device 0 integrated, 1 a CPU and 2 discrete, order becomes {2, 0}.
    std::vector<size_t> order;
    const size_t n = ggml_backend_dev_count();
    for (size_t i = 0; i < n; ++i)
        if (ggml_backend_dev_type(ggml_backend_dev_get(i)) == GGML_BACKEND_DEVICE_TYPE_GPU) order.push_back(i);
    for (size_t i = 0; i < n; ++i)
        if (ggml_backend_dev_type(ggml_backend_dev_get(i)) == GGML_BACKEND_DEVICE_TYPE_IGPU) order.push_back(i);
    for (size_t i : order) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        const int32_t kind = classify_backend_device(dev);
        if (wanted != BACKEND_KIND_GPU && kind != wanted) continue;
        ggml_backend_t b = init_device_guarded(dev, family);
        if (b == nullptr) continue;
        // A Metal device without the matrix multiply is passed over in an automatic choice, where
        // another GPU or the CPU can take its place. When Metal was asked for by name there is no
        // such substitute, so the device is used with a warning.
        if (kind == BACKEND_KIND_METAL && metal_lacks_simdgroup_mm(dev)) {
            if (wanted == BACKEND_KIND_GPU) {
                engine_log(LOG_WARN, "%s: skipping Metal device \"%s\": no simdgroup matrix multiply (pre-Apple7 GPU)",
                           family, device_name(dev));
                // The backend was already started above, so it has to be freed before moving on to
                // the next device.
                release_backend(b);
                continue;
            }
            engine_log(LOG_WARN,
                       "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may "
                       "be incorrect and very slow",
                       family, device_name(dev));
        }
        engine_log(LOG_INFO, "%s: using %s backend: %s", family, backend_kind_name(kind), device_name(dev));
        if (out_kind != nullptr) *out_kind = kind;
        return b;
    }
    return nullptr;
}

// Unlike the optional devices, the CPU backend is required: a null result is logged as an error
// and callers turn it into TRANSCRIBE_ERR_BACKEND.
ggml_backend_t init_cpu_backend(const char * family) {
    ggml_backend_t b = nullptr;
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (dev != nullptr) b = ggml_backend_dev_init(dev, nullptr);
    if (b == nullptr) engine_log(LOG_ERROR, "%s: failed to initialize CPU backend", family);
    return b;
}

// Uses exactly the device the caller named, with no fallback to another one: a wrong index, a
// device that is not a GPU or a kind that contradicts the request is an invalid argument, and a
// device that fails to start is a backend error. On success the accelerators and the CPU are added
// behind it.
transcribe_status select_gpu_device(int32_t request, int32_t gpu_device, const char * family, BackendSet & out) {
    const size_t count = ggml_backend_dev_count();
    // The index counts all ggml devices, CPU and accelerators included, not just the GPUs. With 3
    // devices, 2 is the last valid index. A negative value would become a huge size_t and fail
    // this test as well.
    if (static_cast<size_t>(gpu_device) >= count) {
        engine_log(LOG_ERROR, "%s: gpu_device %d out of range [0, %zu)", family, gpu_device, count);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    ggml_backend_dev_t dev = ggml_backend_dev_get(static_cast<size_t>(gpu_device));
    const auto type = ggml_backend_dev_type(dev);
    if (type != GGML_BACKEND_DEVICE_TYPE_GPU && type != GGML_BACKEND_DEVICE_TYPE_IGPU) {
        engine_log(LOG_ERROR, "%s: gpu_device %d (%s) is not a GPU device", family, gpu_device, device_name(dev));
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const int32_t kind = classify_backend_device(dev);
    // Request 0 takes a GPU of any kind. Request 3 with the index of a CUDA device ends here,
    // since the index and the requested kind must agree.
    if (request != 0 && kind != wanted_kind_for(request)) {
        engine_log(LOG_ERROR, "%s: gpu_device %d is a %s device but %s was requested", family, gpu_device,
                   backend_kind_name(kind), backend_kind_name(wanted_kind_for(request)));
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    ggml_backend_t b = init_device_guarded(dev, family);
    if (b == nullptr) {
        engine_log(LOG_ERROR, "%s: failed to initialize gpu_device %d (%s)", family, gpu_device, device_name(dev));
        return TRANSCRIBE_ERR_BACKEND;
    }
    engine_log(LOG_INFO, "%s: using %s backend (gpu_device %d): %s", family, backend_kind_name(kind), gpu_device,
               device_name(dev));
    if (kind == BACKEND_KIND_METAL && metal_lacks_simdgroup_mm(dev))
        engine_log(LOG_WARN,
                   "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may be "
                   "incorrect and very slow",
                   family, device_name(dev));
    // Recorded before finish_with_cpu runs, for two reasons: the GPU then stands first in the
    // list, and a non-null primary stops the CPU from taking its place. If the CPU then fails,
    // select_backend finds the GPU in the list and releases it.
    out.primary = b;
    out.primary_kind = kind;
    out.backends.push_back(b);
    return finish_with_cpu(out, family);
}

// Request values: 0 picks automatically, 1 is the CPU alone, 4 is the CPU with accelerators, and
// 2, 3 and 5 ask for Metal, Vulkan and CUDA. On success out lists the backends in scheduling order
// with the CPU last; on failure it holds none, so the caller has nothing to release.
transcribe_status select_backend(int32_t request, int32_t gpu_device, const char * family, BackendSet & out) {
    out = BackendSet{};
    // Set before the checks, so out.request is within 0 to 5 even when the call fails: a request
    // of 9 is refused below but recorded as 0.
    out.request = (request >= 0 && request <= 5) ? request : 0;
    if (gpu_device < 0) {
        engine_log(LOG_ERROR, "%s: gpu_device must be >= 0 (got %d)", family, gpu_device);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    if (request > 5 || request < 0) {
        engine_log(LOG_ERROR, "%s: invalid transcribe_backend_request value %d", family, request);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    transcribe_status st = TRANSCRIBE_OK;
    // A gpu_device of 0 means that no device was named, so index 0 cannot be demanded this way;
    // device 0 is still a candidate in the automatic choice.
    if (gpu_device > 0) {
        if (request == 1 || request == 4) {
            engine_log(LOG_ERROR, "%s: gpu_device %d is invalid for a CPU backend request", family, gpu_device);
            return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        }
        st = select_gpu_device(request, gpu_device, family, out);
    } else if (request == 0) {
        // In automatic mode a missing GPU is no error: primary stays null and finish_with_cpu
        // makes the CPU the primary backend.
        int32_t kind = 0;
        ggml_backend_t gpu = pick_gpu_backend(BACKEND_KIND_GPU, family, &kind);
        if (gpu != nullptr) {
            out.primary = gpu;
            out.primary_kind = kind;
            out.backends.push_back(gpu);
        }
        st = finish_with_cpu(out, family);
    } else if (request == 1 || request == 4) {
        ggml_backend_t cpu = init_cpu_backend(family);
        if (cpu == nullptr) return TRANSCRIBE_ERR_BACKEND;
        engine_log(LOG_INFO, "%s: using cpu backend (%s)", family, request == 1 ? "strict" : "with accel");
        out.primary = cpu;
        out.primary_kind = BACKEND_KIND_CPU;
        // The CPU is primary here, yet the accelerators go in front of it in the list, so that
        // they are offered operations first.
        if (request == 4) add_accel_backends(out.backends, family);
        out.backends.push_back(cpu);
    } else {
        const int32_t wanted = wanted_kind_for(request);
        int32_t kind = 0;
        ggml_backend_t gpu = pick_gpu_backend(wanted, family, &kind);
        // A kind requested by name does not fall back to the CPU; the caller gets an error instead
        // of an unexpectedly slow run.
        if (gpu == nullptr) {
            engine_log(LOG_ERROR, "%s: %s backend requested but not available", family, backend_kind_name(wanted));
            return TRANSCRIBE_ERR_BACKEND;
        }
        out.primary = gpu;
        out.primary_kind = kind;
        out.backends.push_back(gpu);
        st = finish_with_cpu(out, family);
    }
    // Covers a failure late in the selection, for example a CPU backend that does not start after
    // a GPU and two accelerators did: all three are released here.
    if (st != TRANSCRIBE_OK) release_backend_set(out);
    return st;
}

// Frees in the reverse of the order of creation. primary points to an entry of the list and is
// therefore just cleared, since freeing it too would free it twice. A second call finds an empty
// list and does nothing; request keeps its value.
void release_backend_set(BackendSet & set) {
    for (auto it = set.backends.rbegin(); it != set.backends.rend(); ++it) release_backend(*it);
    set.backends.clear();
    set.primary = nullptr;
    set.primary_kind = BACKEND_KIND_UNKNOWN;
}

// Takes the pointer by value, so the caller's copy still holds the old address afterwards and must
// be cleared or dropped by the caller.
void release_backend(ggml_backend_t backend) {
    if (backend == nullptr) return;
    guarded_release("ggml_backend_free", [&] { ggml_backend_free(backend); });
}

void release_backend_buffer(ggml_backend_buffer_t buffer) {
    if (buffer == nullptr) return;
    guarded_release("ggml_backend_buffer_free", [&] { ggml_backend_buffer_free(buffer); });
}

void release_backend_sched(ggml_backend_sched_t sched) {
    if (sched == nullptr) return;
    guarded_release("ggml_backend_sched_free", [&] { ggml_backend_sched_free(sched); });
}

namespace {

// Closes the file on every way out of the loaders, including their many early returns. A failed
// open leaves f null, which each user tests before calling seek.
struct File {
    std::FILE * f = nullptr;
    explicit File(const std::string & path) : f(std::fopen(path.c_str(), "rb")) {}
    ~File() {
        if (f != nullptr) std::fclose(f);
    }
    // The bound keeps an unsigned offset from turning negative in the cast to off_t. Seeking past
    // the end of a file can succeed, so a bad offset may show up just later, as a short read.
    bool seek(uint64_t offset) { return offset <= INT64_MAX && fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0; }
};

}  // namespace

// Fills the tensors of the context from the model file, looking each one up by name in the gguf
// metadata. Entries in the file that have no tensor in the context are ignored. The tensors need
// their backend buffers before this call. After an error some tensors already hold their data and
// others do not, so the set should not be used.
transcribe_status load_tensor_data(const std::string & path, const gguf_context * gguf, ggml_context * tensors,
                                   const char * family) {
    File file(path);
    if (file.f == nullptr) {
        engine_log(LOG_ERROR, "%s: failed to reopen %s for tensor data", family, path.c_str());
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Tensor offsets in gguf are relative to the data section, not to the start of the file. With
    // data_start 4096 and a tensor offset of 512, the read begins at byte 4608.
    const size_t data_start = gguf_get_data_offset(gguf);
    std::vector<uint8_t> staging;
    for (ggml_tensor * t = ggml_get_first_tensor(tensors); t != nullptr; t = ggml_get_next_tensor(tensors, t)) {
        const int64_t id = gguf_find_tensor(gguf, t->name);
        if (id < 0) {
            engine_log(LOG_ERROR, "%s: tensor \"%s\" not in gguf data", family, t->name);
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        const size_t nbytes = ggml_nbytes(t);
        // The file's entry must describe this very tensor, or the copy would take another's bytes
        // (or run past the file); and the tensor must have storage, or ggml would abort.
        if (gguf_get_tensor_type(gguf, id) != t->type || gguf_get_tensor_size(gguf, id) != nbytes) {
            engine_log(LOG_ERROR, "%s: tensor \"%s\" in the file does not match its type or size", family, t->name);
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        if (t->buffer == nullptr) {
            engine_log(LOG_ERROR, "%s: tensor \"%s\" has no backend storage", family, t->name);
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        if (!file.seek(uint64_t{data_start} + gguf_get_tensor_offset(gguf, id))) {
            engine_log(LOG_ERROR, "%s: seek failed for tensor \"%s\"", family, t->name);
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        // The buffer grows and does not shrink, so its peak is the largest tensor. Sizes of 10, 4
        // and 20 MB cause two resizes, and the 4 MB tensor uses the front of the 10 MB buffer.
        if (staging.size() < nbytes) staging.resize(nbytes);
        if (std::fread(staging.data(), 1, nbytes, file.f) != nbytes) {
            engine_log(LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", family, t->name, nbytes);
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        // Copies through the backend rather than through t->data, because the tensor may lie in
        // device memory that the host cannot address.
        ggml_backend_tensor_set(t, staging.data(), 0, nbytes);
    }
    return TRANSCRIBE_OK;
}

// The counterpart of load_tensor_data for files without gguf metadata: the slots say where each
// tensor's bytes lie. The offset is used as an absolute file position, with no data start added,
// and the size is the only property of the entry that is compared with the tensor.
transcribe_status load_bin_tensor_data(const std::string & path, const std::vector<StreamSlot> & slots,
                                       const char * family) {
    File file(path);
    if (file.f == nullptr) {
        engine_log(LOG_ERROR, "%s: failed to reopen %s for tensor data", family, path.c_str());
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    std::vector<uint8_t> staging;
    for (const StreamSlot & slot : slots) {
        if (slot.dst == nullptr) {
            engine_log(LOG_ERROR, "%s: stream slot has null dst tensor", family);
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        const size_t nbytes = ggml_nbytes(slot.dst);
        if (slot.size_bytes != nbytes) {
            engine_log(LOG_ERROR, "%s: tensor \"%s\" byte-size mismatch (.bin says %llu, ggml expects %zu)", family,
                       slot.dst->name, static_cast<unsigned long long>(slot.size_bytes), nbytes);
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        if (slot.dst->buffer == nullptr) {
            engine_log(LOG_ERROR, "%s: tensor \"%s\" has no backend storage", family, slot.dst->name);
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        if (!file.seek(slot.offset)) {
            engine_log(LOG_ERROR, "%s: seek failed for tensor \"%s\"", family, slot.dst->name);
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        if (staging.size() < nbytes) staging.resize(nbytes);
        if (std::fread(staging.data(), 1, nbytes, file.f) != nbytes) {
            engine_log(LOG_ERROR, "%s: short read for tensor \"%s\"", family, slot.dst->name);
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        ggml_backend_tensor_set(slot.dst, staging.data(), 0, nbytes);
    }
    return TRANSCRIBE_OK;
}

// Reads one F32 tensor straight into host memory without a ggml tensor or backend. Any result
// except HOST_READ_OK leaves out empty. HOST_READ_ABSENT is returned without a log line, since the
// caller may treat a missing tensor as normal; the other failures log an error.
int read_host_f32_tensor(const gguf_context * gguf, const std::string & path, const char * name,
                         size_t expected_count, const char * family, std::vector<float> & out) {
    out.clear();
    const int64_t id = gguf_find_tensor(gguf, name);
    if (id < 0) return HOST_READ_ABSENT;
    const ggml_type type = gguf_get_tensor_type(gguf, id);
    if (type != GGML_TYPE_F32) {
        engine_log(LOG_ERROR, "%s: tensor \"%s\" has type %d, expected F32 (%d)", family, name, static_cast<int>(type),
                   static_cast<int>(GGML_TYPE_F32));
        return HOST_READ_TYPE;
    }
    const size_t size = gguf_get_tensor_size(gguf, id);
    if (size == 0 || size % sizeof(float) != 0) {
        engine_log(LOG_ERROR, "%s: tensor \"%s\" has %zu bytes (not a multiple of %zu)", family, name, size,
                   sizeof(float));
        return HOST_READ_SIZE;
    }
    // An expected_count of 0 accepts any length. Otherwise the count is in elements, not bytes: a
    // 1600-byte tensor has 400 floats and passes with expected_count 400.
    if (expected_count != 0 && size / sizeof(float) != expected_count) {
        engine_log(LOG_ERROR, "%s: tensor \"%s\" has %zu elements, expected %zu", family, name, size / sizeof(float),
                   expected_count);
        return HOST_READ_SIZE;
    }
    File file(path);
    if (file.f == nullptr) {
        engine_log(LOG_ERROR, "%s: failed to open %s for tensor \"%s\"", family, path.c_str(), name);
        return HOST_READ_FILE;
    }
    if (!file.seek(uint64_t{gguf_get_data_offset(gguf)} + gguf_get_tensor_offset(gguf, id))) {
        engine_log(LOG_ERROR, "%s: seek failed for tensor \"%s\"", family, name);
        return HOST_READ_FILE;
    }
    out.resize(size / sizeof(float));
    const size_t got = std::fread(out.data(), 1, size, file.f);
    if (got != size) {
        engine_log(LOG_ERROR, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", family, name, got, size);
        // The vector was already resized for the read, so it is emptied again to keep a partly
        // filled table from being taken for a complete one.
        out.clear();
        return HOST_READ_FILE;
    }
    return HOST_READ_OK;
}

// Both tables are optional: a missing one leaves its vector empty and the load goes on, while one
// that is present but has the wrong type, size or data fails the load.
transcribe_status read_mel_frontend_tables(const gguf_context * gguf, const std::string & path, const char * family,
                                           MelFrontendConfig & fc) {
    // A real transform of n_fft samples has n_fft / 2 + 1 distinct bins. For n_fft 400 and 80 mels
    // that is 201 bins, so the filterbank must hold 16080 values.
    const size_t n_bins = static_cast<size_t>(fc.n_fft / 2 + 1);
    const struct {
        const char * name;
        size_t count;
        std::vector<float> & out;
    } tables[] = {{"frontend.mel_filterbank", n_bins * static_cast<size_t>(fc.num_mels), fc.mel_filterbank},
                  {"frontend.window", static_cast<size_t>(fc.win_length), fc.window_values}};
    for (const auto & t : tables) {
        const int r = read_host_f32_tensor(gguf, path, t.name, t.count, family, t.out);
        if (r == HOST_READ_ABSENT) t.out.clear();
        else if (r != HOST_READ_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    return TRANSCRIBE_OK;
}

// Gives the memory behind a tensor back to the system while its buffer stays allocated, and
// returns the number of bytes released. 0 means nothing was released: no host storage, no whole
// page inside, or a refused call. In ordinary anonymous memory the released pages read as zeros
// afterwards, so nobody may still need the tensor's contents.
size_t release_tensor_pages(const ggml_tensor * t) {
    if (t == nullptr || t->data == nullptr || t->buffer == nullptr || !ggml_backend_buffer_is_host(t->buffer)) return 0;
    const long page_size = sysconf(_SC_PAGESIZE);
    if (page_size <= 0) return 0;
    const auto page = static_cast<uintptr_t>(page_size);
    const auto start = reinterpret_cast<uintptr_t>(t->data);
    // The start is rounded up and the end down to page borders. With 4096-byte pages, a tensor of
    // 10000 bytes at address 4100 spans 4100 to 14100; begin is 8192 and end is 12288, so one page
    // is released.
    const uintptr_t begin = (start + page - 1) / page * page;
    const uintptr_t end = (start + ggml_nbytes(t)) / page * page;
    if (end <= begin) return 0;
    // Whole pages inside the tensor only: its neighbours in the buffer keep their contents.
    (void)madvise(reinterpret_cast<void *>(begin), end - begin, MADV_NOHUGEPAGE);
    if (madvise(reinterpret_cast<void *>(begin), end - begin, MADV_DONTNEED) != 0) return 0;
    return end - begin;
}

// Asks for huge pages behind a plain CPU buffer. It is a hint whose result is ignored: a refusal
// leaves the buffer working with normal pages. Buffers of other types are left alone.
void advise_huge_pages(ggml_backend_buffer_t buf) {
    if (buf == nullptr || ggml_backend_buffer_get_type(buf) != ggml_backend_cpu_buffer_type()) return;
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    const auto start = reinterpret_cast<uintptr_t>(ggml_backend_buffer_get_base(buf));
    // Only whole 2 MiB blocks inside the buffer are advised. A 4 MiB buffer that starts at 3 MiB
    // covers 3 to 7 MiB, so the range is 4 to 6 MiB; a buffer without a whole block gets no call.
    const uintptr_t begin = (start + kHuge - 1) / kHuge * kHuge;
    const uintptr_t end = (start + ggml_backend_buffer_get_size(buf)) / kHuge * kHuge;
    if (end > begin) (void)madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
}

namespace {

// Tells which step failed, because callers log an error for a missing buffer but return without a
// line when the tensors could not be created.
enum class CopiesMade { Ok, NoTensors, NoBuffer };

// Tensors of `type` (GGML_TYPE_COUNT: each original's own) shaped and named as `originals`, in
// a new context without data and one weights buffer of `buft`; on failure nothing is left
// allocated.
CopiesMade new_weight_copies(ggml_backend_buffer_type_t buft, const std::vector<ggml_tensor *> & originals,
                             ggml_type type, ggml_context *& ctx, ggml_backend_buffer_t & buf,
                             std::vector<ggml_tensor *> & copies) {
    ggml_init_params ip{};
    // With no_alloc the context holds just tensor headers, so its size depends on the number of
    // tensors and not on their data. The extra 256 bytes are headroom.
    ip.mem_size = ggml_tensor_overhead() * originals.size() + 256;
    ip.mem_buffer = nullptr;
    ip.no_alloc = true;
    ctx = ggml_init(ip);
    if (ctx == nullptr) return CopiesMade::NoTensors;
    copies.clear();
    for (const ggml_tensor * original : originals) {
        ggml_tensor * t =
            ggml_new_tensor(ctx, type == GGML_TYPE_COUNT ? original->type : type, ggml_n_dims(original), original->ne);
        if (t == nullptr) {
            ggml_free(ctx);
            ctx = nullptr;
            return CopiesMade::NoTensors;
        }
        ggml_set_name(t, original->name);
        copies.push_back(t);
    }
    // Allocates one buffer for all the tensors of the context and gives each its place in it. If
    // this fails, freeing the context also invalidates the pointers in copies, so copies may be
    // used after CopiesMade::Ok only.
    buf = ggml_backend_alloc_ctx_tensors_from_buft(ctx, buft);
    if (buf == nullptr) {
        ggml_free(ctx);
        ctx = nullptr;
        return CopiesMade::NoBuffer;
    }
    // Marks the buffer as weights, which ggml's scheduler takes into account when it decides where
    // an operation runs.
    ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    return CopiesMade::Ok;
}

}  // namespace

// Replaces F16 weights by F32 copies when the CPU is the primary backend, and points each entry's
// slot at its copy. TRANSCRIBE_OK does not prove that anything was promoted: with another primary
// or no entries the outputs stay null and the slots unchanged. On promotion the context and buffer
// go to the caller, who must keep them as long as the slots are used.
transcribe_status promote_conv_pw_to_f32(const BackendSet & set, const std::vector<PromotionEntry> & entries,
                                         const char * family, ggml_context ** out_ctx,
                                         ggml_backend_buffer_t * out_buffer) {
    if (out_ctx != nullptr) *out_ctx = nullptr;
    if (out_buffer != nullptr) *out_buffer = nullptr;
    if (set.primary == nullptr || set.primary_kind != BACKEND_KIND_CPU || entries.empty()) return TRANSCRIBE_OK;
    std::vector<ggml_tensor *> originals;
    for (const PromotionEntry & e : entries) {
        // All entries are checked before anything is allocated or changed, so a bad one leaves
        // every slot as it was.
        if (e.slot == nullptr || e.f16 == nullptr || e.f16->type != GGML_TYPE_F16) return TRANSCRIBE_ERR_BACKEND;
        originals.push_back(e.f16);
    }
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    std::vector<ggml_tensor *> promoted;
    switch (new_weight_copies(ggml_backend_get_default_buffer_type(set.primary), originals, GGML_TYPE_F32, ctx, buf,
                              promoted)) {
        case CopiesMade::Ok: break;
        case CopiesMade::NoTensors: return TRANSCRIBE_ERR_BACKEND;
        case CopiesMade::NoBuffer:
            engine_log(LOG_ERROR, "%s: conv_pw f32 promotion buffer alloc failed", family);
            return TRANSCRIBE_ERR_BACKEND;
    }
    const ggml_type_traits * traits = ggml_get_type_traits(GGML_TYPE_F16);
    // Without a converter the model can still run on its F16 weights, so this gives up the copies
    // and reports success with the outputs null.
    if (traits == nullptr || traits->to_float == nullptr) {
        engine_log(LOG_WARN, "%s: no f16 to_float trait — skipping conv pw promotion", family);
        release_backend_buffer(buf);
        ggml_free(ctx);
        return TRANSCRIBE_OK;
    }
    std::vector<uint8_t> half;
    std::vector<float> full;
    size_t released = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const int64_t n = ggml_nelements(entries[i].f16);
        half.resize(ggml_nbytes(entries[i].f16));
        full.resize(static_cast<size_t>(n));
        // Each tensor is read through the backend, widened on the host and written to its copy.
        // The two host buffers are reused; a tensor of 1000 elements takes 2000 bytes in half and
        // 4000 in full.
        ggml_backend_tensor_get(entries[i].f16, half.data(), 0, half.size());
        traits->to_float(half.data(), full.data(), n);
        ggml_backend_tensor_set(promoted[i], full.data(), 0, full.size() * sizeof(float));
        *entries[i].slot = promoted[i];
        released += release_tensor_pages(entries[i].f16);
    }
    if (out_ctx != nullptr) *out_ctx = ctx;
    if (out_buffer != nullptr) *out_buffer = buf;
    engine_log(LOG_INFO, "%s: promoted %zu conv pointwise weights from F16 → F32 for CPU backend", family,
               entries.size());
    if (released > 0) engine_log(LOG_INFO, "%s: released %zu bytes of the F16 originals", family, released);
    return TRANSCRIBE_OK;
}

namespace {

// Takes both by reference and nulls them, so a second release does nothing. The buffer goes first,
// while the context whose tensors point into it still exists.
void release_copies(ggml_backend_buffer_t & buffer, ggml_context *& ctx) {
    release_backend_buffer(buffer);
    buffer = nullptr;
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
}

}  // namespace

// Each pair of buffer and context is released on its own, and pairs that were not filled are null
// and skipped. Slots that were pointed at these copies dangle afterwards, so the object has to
// outlive all use of the weights.
PromotedMatrices::~PromotedMatrices() {
    release_copies(buffer, ctx);
    release_copies(int8_buffer, int8_ctx);
    release_copies(interleaved_buffer, interleaved_ctx);
    release_copies(joined_buffer, joined_ctx);
    release_copies(halves_buffer, halves_ctx);
}

// Reads lines such as "MemAvailable: 8000000 kB" and returns bytes, here 8192000000. getline drops
// the unit, which some lines lack. -1 means the figure could not be found, and
// promote_quantised_matrices then applies no memory limit.
int64_t available_memory_bytes() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    int64_t kib = 0;
    std::string unit;
    while (in >> key >> kib) {
        std::getline(in, unit);
        if (key == "MemAvailable:") return kib * 1024;
    }
    return -1;
}

namespace {

// Dequantises `from` into the F16 tensor `to` (both in host memory), a block of rows at a time.
bool dequantise_to_f16(const ggml_tensor * from, ggml_tensor * to) {
    const ggml_type_traits * traits = ggml_get_type_traits(from->type);
    if (traits == nullptr || traits->to_float == nullptr) return false;
    const int64_t width = from->ne[0];
    const int64_t rows = ggml_nrows(from);
    const size_t row_bytes = ggml_row_size(from->type, width);
    // Going through floats in blocks keeps the temporary buffer at 32 rows instead of a whole
    // matrix. A tensor of 70 rows is converted in blocks of 32, 32 and 6.
    constexpr int64_t kBlock = 32;
    std::vector<float> values(static_cast<size_t>(width * kBlock));
    const auto * src = static_cast<const uint8_t *>(from->data);
    auto * dst = static_cast<ggml_fp16_t *>(to->data);
    for (int64_t r = 0; r < rows; r += kBlock) {
        const int64_t n = std::min(kBlock, rows - r);
        // Several rows are converted in one call, which relies on them lying without gaps;
        // promote_quantised_matrices accepts contiguous tensors only for this reason.
        traits->to_float(src + static_cast<size_t>(r) * row_bytes, values.data(), n * width);
        ggml_fp32_to_fp16_row(values.data(), dst + r * width, n * width);
    }
    return true;
}

}  // namespace

// True for a tensor whose bytes can be read directly through t->data as one gapless block.
// ggml_n_dims leaves out trailing dimensions of size one, so the last test turns away tensors of a
// single element.
bool usable_host_weight(const ggml_tensor * t) {
    return t != nullptr && t->data != nullptr && t->buffer != nullptr && ggml_backend_buffer_is_host(t->buffer) &&
           ggml_is_contiguous(t) && t->ne[ggml_n_dims(t) - 1] >= 2;
}

// Groups slots by the tensor they point to, with holders[i] listing the slots of originals[i]. It
// returns true just when a new tensor is taken, so callers can add up sizes without counting a
// shared one twice: two slots with the same matrix give true, then false. Null slots and unwanted
// tensors are left out and keep their value.
bool WeightSlotGroups::add(ggml_tensor ** slot, const std::function<bool(const ggml_tensor *)> & wanted) {
    ggml_tensor * t = slot != nullptr ? *slot : nullptr;
    if (t == nullptr) return false;
    // Looked up before wanted is asked, since a tensor already in the list has passed that test.
    if (const auto at = std::find(originals.begin(), originals.end(), t); at != originals.end()) {
        holders[static_cast<size_t>(at - originals.begin())].push_back(slot);
        return false;
    }
    if (!wanted(t)) return false;
    originals.push_back(t);
    holders.push_back({slot});
    return true;
}

// Takes over ctx and buf on failure and frees them; on success they stay with the caller. Every
// place that uses an original must be among the groups' slots, because the original's pages are
// given back after the swap.
transcribe_status swap_in_weight_copies(const char * family, const char * what, const WeightSlotGroups & groups,
                                        const std::vector<ggml_tensor *> & copies, ggml_context * ctx,
                                        ggml_backend_buffer_t buf,
                                        const std::function<bool(const ggml_tensor *, ggml_tensor *)> & convert,
                                        size_t & released) {
    const std::vector<ggml_tensor *> & originals = groups.originals;
    // All copies are filled before the first slot changes, so a failed conversion leaves the model
    // entirely on its originals. convert is handed one pair per index and should touch nothing
    // shared between pairs.
    const bool converted = parallel_for(static_cast<int>(originals.size()), 0, [&](int i) {
        return convert(originals[static_cast<size_t>(i)], copies[static_cast<size_t>(i)]);
    });
    if (!converted) {
        engine_log(LOG_ERROR, "%s: %s failed", family, what);
        release_backend_buffer(buf);
        ggml_free(ctx);
        return TRANSCRIBE_ERR_BACKEND;
    }
    released = 0;
    for (size_t i = 0; i < originals.size(); ++i) {
        // Slots move to the copy before the original's pages are released, and all holders move
        // together, so a shared weight stays shared.
        for (ggml_tensor ** slot : groups.holders[i]) *slot = copies[i];
        released += release_tensor_pages(originals[i]);
    }
    return TRANSCRIBE_OK;
}

transcribe_status promote_quantised_matrices(const BackendSet & set, const std::vector<ggml_tensor **> & slots,
                                             const char * family, PromotedMatrices & out) {
    return promote_quantised_matrices(set, slots, family, out, available_memory_bytes());
}

// Taking the available memory as a parameter lets the limit be set by the caller; the overload
// above passes the system's figure. Keeping the quantised weights is a normal outcome: another
// primary, the keep_quantised option, no suitable tensor or too little memory all return
// TRANSCRIBE_OK with out untouched.
transcribe_status promote_quantised_matrices(const BackendSet & set, const std::vector<ggml_tensor **> & slots,
                                             const char * family, PromotedMatrices & out, int64_t available) {
    if (set.primary == nullptr || set.primary_kind != BACKEND_KIND_CPU || current_options().load.keep_quantised)
        return TRANSCRIBE_OK;
    // The distinct tensors to copy, each with the slots that hold it (a shared one is copied once).
    WeightSlotGroups groups;
    size_t bytes = 0;
    for (ggml_tensor ** slot : slots) {
        const bool taken = groups.add(slot, [](const ggml_tensor * t) {
            if (!ggml_is_quantized(t->type) || t->data == nullptr || t->buffer == nullptr ||
                !ggml_backend_buffer_is_host(t->buffer) || !ggml_is_contiguous(t))
                return false;
            const ggml_type_traits * traits = ggml_get_type_traits(t->type);
            return traits != nullptr && traits->to_float != nullptr;
        });
        // Counts the size of the F16 copies, two bytes per element, not that of the originals: a
        // 1024 by 1024 matrix adds 2 MiB.
        if (taken) bytes += static_cast<size_t>(ggml_nelements(*slot)) * sizeof(ggml_fp16_t);
    }
    const std::vector<ggml_tensor *> & originals = groups.originals;
    if (originals.empty()) return TRANSCRIBE_OK;
    // The copies may take up to a quarter of the available memory. With 8 GiB available, 2 GiB
    // still passes and anything above keeps the originals. A negative figure means unknown and
    // skips the test.
    if (available >= 0 && static_cast<int64_t>(bytes) > available / 4) {
        engine_log(LOG_INFO, "%s: quantised matrix weights kept (%zu MB in F16, %lld MB available)", family,
                   bytes >> 20, static_cast<long long>(available >> 20));
        return TRANSCRIBE_OK;
    }
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    std::vector<ggml_tensor *> copies;
    const CopiesMade made =
        new_weight_copies(ggml_backend_get_default_buffer_type(set.primary), originals, GGML_TYPE_F16, ctx, buf, copies);
    if (made == CopiesMade::NoTensors) return TRANSCRIBE_ERR_BACKEND;
    // dequantise_to_f16 writes through to->data, so the buffer must be host memory. When
    // allocation failed, both pointers are already null and the cleanup does nothing; it matters
    // for a buffer that exists but is not host memory.
    if (made == CopiesMade::NoBuffer || !ggml_backend_buffer_is_host(buf)) {
        engine_log(LOG_ERROR, "%s: F16 matrix promotion buffer alloc failed", family);
        release_backend_buffer(buf);
        if (ctx != nullptr) ggml_free(ctx);
        return TRANSCRIBE_ERR_BACKEND;
    }
    size_t released = 0;
    if (const transcribe_status st =
            swap_in_weight_copies(family, "F16 matrix promotion", groups, copies, ctx, buf, dequantise_to_f16, released);
        st != TRANSCRIBE_OK)
        return st;
    // Ownership passes to out after the slots have been switched, and its destructor then frees
    // the copies.
    out.ctx = ctx;
    out.buffer = buf;
    out.count = originals.size();
    engine_log(LOG_INFO, "%s: promoted %zu quantised matrix weights to F16 for the CPU backend (%zu MB, %zu MB released)",
               family, originals.size(), bytes >> 20, released >> 20);
    return TRANSCRIBE_OK;
}

namespace {

// ggml's CPU buffer type whose matrices are stored interleaved for its many-row kernels; null
// where this ggml has none.
ggml_backend_buffer_type_t interleaved_buffer_type(ggml_backend_t cpu) {
    ggml_backend_dev_t dev = ggml_backend_get_device(cpu);
    ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
    if (reg == nullptr) return nullptr;
    // The list of extra buffer types is not part of ggml's common interface, so it is looked up by
    // name in the CPU registry. A build that lacks it gives null, and interleave_cpu_matrices then
    // leaves the weights as they are.
    auto extra = reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_dev_get_extra_bufts"));
    if (extra == nullptr) return nullptr;
    // The list ends with a null entry. The type is recognised by its name, so the result depends
    // on ggml using exactly this one.
    for (ggml_backend_buffer_type_t * b = extra(dev); b != nullptr && *b != nullptr; ++b)
        if (std::string_view(ggml_backend_buft_name(*b)) == "CPU_REPACK") return *b;
    return nullptr;
}

}  // namespace

// Unlike the F16 promotion, the copies keep their Q4_0 type and change just the layout, so no
// memory limit is applied. It has to come before promote_quantised_matrices to have an effect on
// the same slots, because a promoted matrix is F16 and no longer matches. A second call with the
// same out does nothing once interleaved_ctx is set.
transcribe_status interleave_cpu_matrices(const BackendSet & set, const std::vector<ggml_tensor **> & slots,
                                          const char * family, PromotedMatrices & out) {
    const transcribe_model_params options = current_options().load;
    if (set.primary == nullptr || set.primary_kind != BACKEND_KIND_CPU || options.keep_quantised ||
        options.no_interleave || out.interleaved_ctx != nullptr)
        return TRANSCRIBE_OK;
    ggml_backend_buffer_type_t buft = interleaved_buffer_type(set.primary);
    if (buft == nullptr) return TRANSCRIBE_OK;
    // ggml interleaves Q4_0 rows in eights; other matrices would be kept as they are there.
    WeightSlotGroups groups;
    size_t bytes = 0;
    for (ggml_tensor ** slot : slots) {
        const bool taken = groups.add(slot, [](const ggml_tensor * t) {
            // The row count must be a multiple of eight: 1024 rows qualify, while 1020 leave a
            // remainder of 4 and stay as they are.
            return t->type == GGML_TYPE_Q4_0 && ggml_n_dims(t) == 2 && t->ne[1] % 8 == 0 && usable_host_weight(t);
        });
        if (taken) bytes += ggml_nbytes(*slot);
    }
    const std::vector<ggml_tensor *> & originals = groups.originals;
    if (originals.empty()) return TRANSCRIBE_OK;
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    std::vector<ggml_tensor *> copies;
    // GGML_TYPE_COUNT makes each copy keep its original's type, and buft rather than the type
    // brings the new layout.
    const CopiesMade made = new_weight_copies(buft, originals, GGML_TYPE_COUNT, ctx, buf, copies);
    if (made == CopiesMade::NoTensors) return TRANSCRIBE_ERR_BACKEND;
    if (made == CopiesMade::NoBuffer) {
        engine_log(LOG_ERROR, "%s: interleaved matrix buffer alloc failed", family);
        return TRANSCRIBE_ERR_BACKEND;
    }
    size_t released = 0;
    // Writing a tensor of that buffer interleaves it.
    const auto interleave = [](const ggml_tensor * from, ggml_tensor * to) {
        // Passes the whole tensor at offset 0, since the rows are regrouped during the write and a
        // part of the tensor would not be enough. It reads from->data directly, which
        // usable_host_weight has made sure of.
        ggml_backend_tensor_set(to, from->data, 0, ggml_nbytes(from));
        return true;
    };
    if (const transcribe_status st =
            swap_in_weight_copies(family, "matrix interleaving", groups, copies, ctx, buf, interleave, released);
        st != TRANSCRIBE_OK)
        return st;
    out.interleaved_ctx = ctx;
    out.interleaved_buffer = buf;
    out.interleaved_count = originals.size();
    engine_log(LOG_INFO, "%s: interleaved %zu matrix weights for the CPU's many-row products (%zu MB, %zu MB released)",
               family, originals.size(), bytes >> 20, released >> 20);
    return TRANSCRIBE_OK;
}

}  // namespace transcribe
