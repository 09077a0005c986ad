// Compute backends and weight loading: the caller's backend request becomes a set of ggml
// backends (primary first), weights are copied from the model file into allocated tensors, and
// every release of a backend, buffer or scheduler is guarded so teardown never throws.
#pragma once

#include "transcribe.h"

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace transcribe {

enum BackendKind : int32_t {
    BACKEND_KIND_UNKNOWN = 0,
    BACKEND_KIND_CPU = 1,
    BACKEND_KIND_METAL = 2,
    BACKEND_KIND_VULKAN = 3,
    BACKEND_KIND_CUDA = 4,
    BACKEND_KIND_SYCL = 5,
    BACKEND_KIND_ACCEL = 6,
    BACKEND_KIND_GPU = 7,
};

// The chosen backends. `backends` is in scheduler preference order: GPU, accelerators, CPU
// last. Whoever holds the set owns every backend in it (the model base releases them).
struct BackendSet {
    int32_t request = 0;
    ggml_backend_t primary = nullptr;
    int32_t primary_kind = BACKEND_KIND_UNKNOWN;
    std::vector<ggml_backend_t> backends;
};

// Releases every backend of the set, last first, and empties it.
void release_backend_set(BackendSet & set);

transcribe_status select_backend(int32_t request, int32_t gpu_device, const char * family, BackendSet & out);
int32_t classify_backend_device(ggml_backend_dev_t device);
const char * backend_kind_name(int32_t kind);
ggml_backend_t init_device_guarded(ggml_backend_dev_t device, const char * family);
void add_accel_backends(std::vector<ggml_backend_t> & backends, const char * family);
// Returns the first usable GPU backend of the wanted kind (7 = any GPU kind), or null.
ggml_backend_t pick_gpu_backend(int32_t wanted_kind, const char * family, int32_t * out_kind);
transcribe_status select_gpu_device(int32_t request, int32_t gpu_device, const char * family, BackendSet & out);
ggml_backend_t init_cpu_backend(const char * family);

// A function the backend's registry offers by name (ggml_threadpool_new, ...), as type Fn; null
// when the backend, its device or its registry has none.
template <class Fn>
Fn registry_proc(ggml_backend_t backend, const char * name) {
    ggml_backend_dev_t dev = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
    return reg != nullptr ? reinterpret_cast<Fn>(ggml_backend_reg_get_proc_address(reg, name)) : nullptr;
}

void release_backend(ggml_backend_t backend);
void release_backend_buffer(ggml_backend_buffer_t buffer);
void release_backend_sched(ggml_backend_sched_t sched);

// Copies the bytes of every tensor of `tensors` (allocated on a backend) from the GGUF file.
transcribe_status load_tensor_data(const std::string & path, const gguf_context * gguf, ggml_context * tensors,
                                   const char * family);

// One tensor of an older Whisper file: where its bytes lie in the file.
struct StreamSlot {
    ggml_tensor * dst = nullptr;
    uint64_t offset = 0;
    uint64_t size_bytes = 0;
};
transcribe_status load_bin_tensor_data(const std::string & path, const std::vector<StreamSlot> & slots,
                                       const char * family);

// Reads one F32 tensor into host memory. 0 read, 1 absent, 2 wrong type, 3 wrong size, 4 file.
enum HostTensorRead : int { HOST_READ_OK = 0, HOST_READ_ABSENT = 1, HOST_READ_TYPE = 2, HOST_READ_SIZE = 3,
                            HOST_READ_FILE = 4 };
int read_host_f32_tensor(const gguf_context * gguf, const std::string & path, const char * name,
                         size_t expected_count, const char * family, std::vector<float> & out);

struct MelFrontendConfig;
// Reads a mel front end's optional tables into its settings: "frontend.mel_filterbank"
// (num_mels x (n_fft/2 + 1) values) and "frontend.window" (win_length values). A table that is
// absent stays empty, so the front end computes it; one of the wrong type or size refuses the load.
transcribe_status read_mel_frontend_tables(const gguf_context * gguf, const std::string & path, const char * family,
                                           MelFrontendConfig & fc);

// Gives the memory of the whole pages inside a host tensor's data back to the system; the tensor
// reads as zeros afterwards, so only for data nothing reads again. Returns the bytes released.
// The released pages are kept out of transparent huge pages, which would fill them again.
size_t release_tensor_pages(const ggml_tensor * t);

// Asks for transparent huge pages on the whole 2 MiB extents of a CPU buffer, before anything is
// written to it: a decoder step streams every weight and cache row once, and on 4 KiB pages each
// page costs a walk of the page tables and stops the processor's prefetchers. Where the system
// gives no huge pages the buffer stays as it is. Only for buffers none of whose tensors are
// released: pages released from part of a huge page go back to the system only when the kernel
// splits it, under memory pressure.
void advise_huge_pages(ggml_backend_buffer_t buf);

// Whether t is a contiguous weight in host memory with at least two rows.
bool usable_host_weight(const ggml_tensor * t);

// The distinct weight tensors behind a list of slots, each with the slots that hold it, so that
// a tensor shared by several slots is copied once.
struct WeightSlotGroups {
    std::vector<ggml_tensor *> originals;
    std::vector<std::vector<ggml_tensor **>> holders;
    // Adds the slot to its tensor's group; a tensor not seen before joins only when `wanted`
    // says so. True when the slot's tensor is new and taken.
    bool add(ggml_tensor ** slot, const std::function<bool(const ggml_tensor *)> & wanted);
};
// Fills each copy from its original with `convert` on the worker threads, then points every
// holder at its copy and releases the originals' pages. On a failed conversion it logs
// "<family>: <what> failed", frees `buf` and `ctx` and answers the backend status; `released`
// gets the bytes given back.
transcribe_status swap_in_weight_copies(const char * family, const char * what, const WeightSlotGroups & groups,
                                        const std::vector<ggml_tensor *> & copies, ggml_context * ctx,
                                        ggml_backend_buffer_t buf,
                                        const std::function<bool(const ggml_tensor *, ggml_tensor *)> & convert,
                                        size_t & released);

// A weight reference to repoint and the F16 tensor it holds now.
struct PromotionEntry {
    ggml_tensor ** slot = nullptr;
    ggml_tensor * f16 = nullptr;
};
// On a CPU primary, copies F16 pointwise-convolution weights into new F32 tensors and repoints
// the entries, releasing the pages of the F16 originals (release_tensor_pages); the caller frees
// *out_ctx and *out_buffer with the model.
transcribe_status promote_conv_pw_to_f32(const BackendSet & set, const std::vector<PromotionEntry> & entries,
                                         const char * family, ggml_context ** out_ctx,
                                         ggml_backend_buffer_t * out_buffer);

// Copies of quantised matrix weights made at load (half precision, or the 8-bit product's form),
// with their contexts and buffers.
struct PromotedMatrices {
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    size_t count = 0;
    // The weights repacked for the 8-bit product (repack_int8_matrices).
    ggml_context * int8_ctx = nullptr;
    ggml_backend_buffer_t int8_buffer = nullptr;
    size_t int8_count = 0;
    // The weights held in ggml's interleaved CPU layout (interleave_cpu_matrices).
    ggml_context * interleaved_ctx = nullptr;
    ggml_backend_buffer_t interleaved_buffer = nullptr;
    size_t interleaved_count = 0;
    // The biases of joined 8-bit products, one row a group (join_int8_biases).
    ggml_context * joined_ctx = nullptr;
    ggml_backend_buffer_t joined_buffer = nullptr;
    // Half-precision matrices copied one after another, so that they join (join_half_matrices).
    ggml_context * halves_ctx = nullptr;
    ggml_backend_buffer_t halves_buffer = nullptr;
    PromotedMatrices() = default;
    PromotedMatrices(const PromotedMatrices &) = delete;
    PromotedMatrices & operator=(const PromotedMatrices &) = delete;
    ~PromotedMatrices();
};

// On a CPU primary, moves the Q4_0 matrix weights of `slots` into ggml's interleaved CPU buffer
// (several rows' blocks side by side, read by its many-row products), so that a decoder step's
// matrix-vector products run at the memory's pace. Only for weights that nothing but a product
// reads. The originals' pages are released; TRANSCRIBE_KEEP_QUANTISED or
// TRANSCRIBE_NO_INTERLEAVE keep them as they are.
transcribe_status interleave_cpu_matrices(const BackendSet & set, const std::vector<ggml_tensor **> & slots,
                                          const char * family, PromotedMatrices & out);
// On a CPU primary, replaces the quantised weights among the slots by F16 copies and releases
// the originals' pages (release_tensor_pages). For the encoders' products over hundreds of
// frames ggml's half-precision kernel runs 1.4-2.5 times faster than its quantised ones on
// processors without 8-bit dot-product instructions. Nothing happens when the copies would take
// more than a quarter of the memory available, or with TRANSCRIBE_KEEP_QUANTISED set.
transcribe_status promote_quantised_matrices(const BackendSet & set, const std::vector<ggml_tensor **> & slots,
                                             const char * family, PromotedMatrices & out);
// The same with the memory available given (bytes, -1 unknown) instead of read from the system.
transcribe_status promote_quantised_matrices(const BackendSet & set, const std::vector<ggml_tensor **> & slots,
                                             const char * family, PromotedMatrices & out, int64_t available);

// The memory the system has available (MemAvailable of /proc/meminfo) in bytes; -1 when unknown.
int64_t available_memory_bytes();

}  // namespace transcribe
