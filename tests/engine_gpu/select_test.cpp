// Backend selection with a real Vulkan device in the registry: the automatic, CPU, Vulkan and
// accelerator requests, device indices, a device whose start fails, and a model whose weights
// land in the device's memory.
#include "gpu.hpp"

#include "support/engine_log.hpp"
#include "support/temp_dir.hpp"
#include "engine_whisper/tiny_model.hpp"
#include "whisper/whisper.hpp"

#include <cstdlib>
#include <cstring>

using namespace transcribe;
using orvi::testing::EngineLogCapture;

namespace {

// Gives SIZE_MAX when the registry has no CPU device. A caller that casts the result to int then
// sees -1, which the check that the index is above 0 also catches.
size_t cpu_device_index() {
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i)
        if (ggml_backend_dev_type(ggml_backend_dev_get(i)) == GGML_BACKEND_DEVICE_TYPE_CPU) return i;
    return SIZE_MAX;
}

// Only the first six characters are compared, because a Vulkan backend's name goes on with its
// device number; the CPU backend's name has no such ending and is compared whole. A null backend
// is neither.
bool is_vulkan(ggml_backend_t b) { return b != nullptr && std::strncmp(ggml_backend_name(b), "Vulkan", 6) == 0; }
bool is_cpu(ggml_backend_t b) { return b != nullptr && std::strcmp(ggml_backend_name(b), "CPU") == 0; }

}  // namespace

// Runs one table of requests through select_backend, each with a new set and a new log. Success
// gives status 0 and a filled set. A kind that is not present gives 8 and a bad index gives 1,
// both with an empty set of kind 0.
TEST(GpuSelect, RequestsWithAVulkanDevice) {
    REQUIRE_VULKAN();
    const int vk = gpu_test::vulkan_device_index();
    const std::string vk_name = ggml_backend_dev_name(ggml_backend_dev_get(static_cast<size_t>(vk)));
    const size_t count = ggml_backend_dev_count();
    // The end of the range is the device count itself, which is excluded: with three devices the
    // text reads "[0, 3)" and index 3 is the first one refused.
    const std::string range = "out of range [0, " + std::to_string(count) + ")";
    const int cpu = static_cast<int>(cpu_device_index());
    // The CPU's index must not be 0, because the table passes gpu_device 0 where no particular
    // device is meant: a strict CPU request with 0 succeeds, while the same request with the CPU's
    // own index is refused.
    ASSERT_GT(cpu, 0) << "the CPU device comes after the GPU devices";
    const struct {
        const char * label;
        int32_t request, gpu_device;
        int status;
        int32_t kind;  // of the primary
        size_t n_backends;
        std::string message;  // a line the log must hold
    } cases[] = {
        {"automatic", 0, 0, 0, BACKEND_KIND_VULKAN, 2, "fam: using vulkan backend: " + vk_name},
        {"vulkan", 3, 0, 0, BACKEND_KIND_VULKAN, 2, "fam: using vulkan backend: " + vk_name},
        {"strict cpu", 1, 0, 0, BACKEND_KIND_CPU, 1, "fam: using cpu backend (strict)"},
        {"cpu with accelerators", 4, 0, 0, BACKEND_KIND_CPU, 1, "fam: using cpu backend (with accel)"},
        {"metal", 2, 0, 8, 0, 0, "fam: metal backend requested but not available"},
        {"cuda", 5, 0, 8, 0, 0, "fam: cuda backend requested but not available"},
        {"index past the devices", 0, static_cast<int32_t>(count), 1, 0, 0,
         "fam: gpu_device " + std::to_string(count) + " " + range},
        {"vulkan, index past the devices", 3, static_cast<int32_t>(count) + 5, 1, 0, 0, range},
        {"index of the cpu", 0, cpu, 1, 0, 0, "fam: gpu_device " + std::to_string(cpu) + " (CPU) is not a GPU device"},
        {"cpu request with an index", 1, cpu, 1, 0, 0, "is invalid for a CPU backend request"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.label);
        EngineLogCapture log;
        BackendSet set;
        EXPECT_EQ(select_backend(c.request, c.gpu_device, "fam", set), c.status);
        EXPECT_TRUE(log.contains(c.message)) << log.all();
        EXPECT_EQ(set.primary_kind, c.kind);
        // Fatal, so that front() and back() below are not called on an empty vector when a request
        // that should succeed gave no backends.
        ASSERT_EQ(set.backends.size(), c.n_backends);
        if (c.status == 0) {
            // The primary leads the list and the CPU closes it. For the two CPU requests the list
            // has one entry, which is both. Vulkan requests hold exactly two entries although the
            // device may be listed twice, so the loop below also checks that no second Vulkan
            // backend was started.
            EXPECT_EQ(set.backends.front(), set.primary);
            EXPECT_TRUE(is_cpu(set.backends.back())) << "the CPU backend comes last";
            EXPECT_EQ(is_vulkan(set.primary), c.kind == BACKEND_KIND_VULKAN);
            for (ggml_backend_t b : set.backends) EXPECT_TRUE(b == set.primary || !is_vulkan(b));
        }
        release_backend_set(set);
    }
}

// The second listing of the device: an index names it; a request of another GPU kind refuses it.
TEST(GpuSelect, DeviceIndexNamesAVulkanDevice) {
    REQUIRE_VULKAN();
    const int vk = gpu_test::vulkan_device_index();
    // The index right after the first Vulkan device holds either its second listing or a device of
    // another kind, such as the CPU. The kind check below tells them apart and skips in the latter
    // case.
    const int second = vk + 1;
    ggml_backend_dev_t dev = ggml_backend_dev_get(static_cast<size_t>(second));
    if (classify_backend_device(dev) != BACKEND_KIND_VULKAN) GTEST_SKIP() << "one Vulkan device only";
    const std::string name = ggml_backend_dev_name(dev);
    // The automatic and the Vulkan request must both honour the index. Comparing the started
    // backend's name with the name of the second device shows that the first one was not taken in
    // its place.
    for (int32_t request : {0, 3}) {
        EngineLogCapture log;
        BackendSet set;
        ASSERT_EQ(select_backend(request, second, "fam", set), 0);
        EXPECT_TRUE(log.contains("fam: using vulkan backend (gpu_device " + std::to_string(second) + "): " + name))
            << log.all();
        EXPECT_EQ(set.primary_kind, BACKEND_KIND_VULKAN);
        EXPECT_EQ(std::string(ggml_backend_name(set.primary)), name);
        ASSERT_EQ(set.backends.size(), 2u);
        EXPECT_TRUE(is_cpu(set.backends.back()));
        release_backend_set(set);
    }
    // Metal (2) and CUDA (5) without an index end in 8 because no such device is there. With an
    // index that names a Vulkan device the request contradicts itself, so the status is 1 and the
    // log names both kinds.
    for (int32_t request : {2, 5}) {
        EngineLogCapture log;
        BackendSet set;
        EXPECT_EQ(select_backend(request, second, "fam", set), 1);
        EXPECT_TRUE(log.contains("fam: gpu_device " + std::to_string(second) + " is a vulkan device but " +
                                 backend_kind_name(request == 2 ? BACKEND_KIND_METAL : BACKEND_KIND_CUDA) +
                                 " was requested"))
            << log.all();
        EXPECT_TRUE(set.backends.empty());
    }
}

// A Vulkan device whose start throws is skipped: the automatic request falls back to the CPU,
// the Vulkan request and an index naming the device fail with 8.
TEST(GpuSelect, DeviceThatFailsToStart) {
    REQUIRE_VULKAN();
    const char * old = std::getenv("TRANSCRIBE_TEST_DEV_INIT_THROW");
    // The variable is removed at the end rather than restored, so the case insists that the caller
    // had not set it.
    ASSERT_EQ(old, nullptr);
    setenv("TRANSCRIBE_TEST_DEV_INIT_THROW", "Vulkan", 1);
    EngineLogCapture log;
    BackendSet set;
    // The same set is released and passed in again, and one log collects the messages of the whole
    // case. Each message searched for is different, so an earlier call cannot satisfy a later
    // check.
    EXPECT_EQ(select_backend(0, 0, "fam", set), 0);
    EXPECT_EQ(set.primary_kind, BACKEND_KIND_CPU);
    EXPECT_EQ(set.backends.size(), 1u);
    EXPECT_TRUE(log.contains("init threw: TRANSCRIBE_TEST_DEV_INIT_THROW fault injection - skipping it")) << log.all();
    release_backend_set(set);
    EXPECT_EQ(select_backend(3, 0, "fam", set), 8);
    EXPECT_TRUE(log.contains("fam: vulkan backend requested but not available"));
    const int second = gpu_test::vulkan_device_index() + 1;
    if (classify_backend_device(ggml_backend_dev_get(static_cast<size_t>(second))) == BACKEND_KIND_VULKAN) {
        // The index is valid and its kind fits the request, so this is not the status 1 of a bad
        // index: the named device could not be started and there is no fallback to the CPU.
        EXPECT_EQ(select_backend(3, second, "fam", set), 8);
        EXPECT_TRUE(log.contains("fam: failed to initialize gpu_device " + std::to_string(second)));
    }
    // Later cases in this process need the device to start again. The checks since setenv are
    // EXPECTs, so a failed one still reaches this line.
    unsetenv("TRANSCRIBE_TEST_DEV_INIT_THROW");
}

// A model loaded with the Vulkan request keeps its weights in the device's memory, each as the
// file has it; the strict CPU request keeps them in host memory.
TEST(GpuSelect, WeightsLoadOntoTheDevice) {
    REQUIRE_VULKAN();
    orvi::testing::TempDir dir;
    whisper_test::Geometry g;
    g.n_vocab = 51864;  // English only: the smaller vocabulary
    // The builder outlives the loop because its values are what the loaded tensors are compared
    // with.
    gguf_writer::GgufBuilder b;
    whisper_test::fill_gguf(b, g);
    const auto path = dir.file("tiny.gguf");
    ASSERT_TRUE(b.write(path.string()));
    for (int32_t request : {TRANSCRIBE_BACKEND_VULKAN, TRANSCRIBE_BACKEND_CPU}) {
        SCOPED_TRACE(request);
        orvi::testing::LoadedModel l;
        ASSERT_EQ(gpu_test::load_on(path, request, l), TRANSCRIBE_OK);
        const bool vulkan = request == TRANSCRIBE_BACKEND_VULKAN;
        auto & m = *dynamic_cast<whisper::WhisperModel *>(l.model);
        EXPECT_EQ(m.backend_set.primary_kind, vulkan ? BACKEND_KIND_VULKAN : BACKEND_KIND_CPU);
        // The model names the device it runs on, as the selection's log line does.
        const std::string device =
            vulkan ? ggml_backend_dev_name(ggml_backend_dev_get(static_cast<size_t>(gpu_test::vulkan_device_index())))
                   : "CPU";
        EXPECT_EQ(m.backend_name, device);
        // The interface says the same, with the device's own description.
        EXPECT_EQ(std::string(transcribe_model_backend_name(l.model)), device);
        const std::string description = transcribe_model_device_description(l.model);
        EXPECT_EQ(description, ggml_backend_dev_description(ggml_backend_get_device(m.backend_set.primary)));
        EXPECT_FALSE(description.empty());
        if (vulkan) {
            // Rules out a description taken from the CPU device while the weights sit on the
            // Vulkan one.
            EXPECT_NE(description, ggml_backend_dev_description(ggml_backend_dev_get(cpu_device_index())));
        }
        ASSERT_NE(m.weights_buffer, nullptr);
        EXPECT_EQ(ggml_backend_buffer_get_type(m.weights_buffer),
                  ggml_backend_get_default_buffer_type(m.backend_set.primary));
        EXPECT_EQ(ggml_backend_buffer_is_host(m.weights_buffer), !vulkan);
        EXPECT_EQ(ggml_backend_buffer_get_usage(m.weights_buffer), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        size_t checked = 0;
        for (ggml_tensor * t = ggml_get_first_tensor(m.weights_ctx); t != nullptr;
             t = ggml_get_next_tensor(m.weights_ctx, t)) {
            const std::vector<float> * want = b.values(t->name);
            // The builder returns float values, so only tensors stored as F32 can be compared
            // exactly. Names it does not know are passed over.
            if (want == nullptr || t->type != GGML_TYPE_F32) continue;
            EXPECT_EQ(t->buffer, m.weights_buffer) << t->name;
            std::vector<float> got(static_cast<size_t>(ggml_nelements(t)));
            // Copies through the backend, since a tensor in device memory cannot be read through
            // its data pointer.
            ggml_backend_tensor_get(t, got.data(), 0, ggml_nbytes(t));
            EXPECT_EQ(got, *want) << t->name;
            ++checked;
        }
        // Keeps the loop from passing without having compared anything, for example if names no
        // longer matched.
        EXPECT_GT(checked, 20u);
    }
}
