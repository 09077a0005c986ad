// A machine without any Vulkan driver: the program started with the Vulkan loader pointed at no
// driver finds no Vulkan device, the automatic request runs on the CPU, a Vulkan request is
// refused, and a model loads and transcribes on the CPU.
#include "gpu.hpp"

#include "engine_whisper/tiny_model.hpp"
#include "support/engine_log.hpp"
#include "support/process.hpp"
#include "support/speech_like_audio.hpp"
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char * kChildFlag = "ORVI_TEST_NO_VULKAN";

}  // namespace

// Runs in the child only (the parent sets the flag, hides the drivers and asks for this disabled case).
TEST(NoVulkanDriver, DISABLED_ChildRunsOnTheCpu) {
    if (std::getenv(kChildFlag) == nullptr) GTEST_SKIP() << "runs in the child of NoVulkanDriver.EngineRunsOnTheCpu";
    EXPECT_LT(gpu_test::vulkan_device_index(), 0);
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i)
        EXPECT_EQ(ggml_backend_dev_type(ggml_backend_dev_get(i)), GGML_BACKEND_DEVICE_TYPE_CPU) << i;

    {
        orvi::testing::EngineLogCapture log;
        transcribe::BackendSet set;
        EXPECT_EQ(transcribe::select_backend(TRANSCRIBE_BACKEND_VULKAN, 0, "fam", set), 8);
        EXPECT_TRUE(log.contains("fam: vulkan backend requested but not available")) << log.all();
        transcribe::release_backend_set(set);
    }

    orvi::testing::TempDir dir;
    whisper_test::Geometry g;
    g.heads = 1;
    g.n_text_ctx = 8;
    gguf_writer::GgufBuilder b;
    whisper_test::fill_gguf(b, g);
    const auto path = dir.file("tiny.gguf");
    ASSERT_TRUE(b.write(path.string()));
    orvi::testing::LoadedModel l;
    ASSERT_EQ(gpu_test::load_on(path, TRANSCRIBE_BACKEND_AUTO, l), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_model_backend_name(l.model), "CPU");
    EXPECT_EQ(l.model->backend_set.primary_kind, transcribe::BACKEND_KIND_CPU);
    const std::vector<float> clip = orvi::testing::speech_like_audio(16000, 3);
    transcribe_run_params params = gpu_test::default_params();
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.temperature_increment = 0.0f;  // one decode of the window
    params.ext = &ext;
    const transcribe_status st = transcribe_run(l.session, clip.data(), static_cast<int32_t>(clip.size()), &params);
    EXPECT_TRUE(gpu_test::ok_or_cut(st)) << st;
    EXPECT_FALSE(l.session->text.empty());
}

TEST(NoVulkanDriver, EngineRunsOnTheCpu) {
    if (std::getenv(kChildFlag) != nullptr) GTEST_SKIP() << "the child";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // Both of the loader's variables name a driver list that does not exist; nothing names the
    // software device for ggml.
    // The child runs its one case whole, not a share of it.
    const std::string command =
        "env -u GGML_VK_VISIBLE_DEVICES -u VK_ADD_DRIVER_FILES -u GTEST_TOTAL_SHARDS "
        "-u GTEST_SHARD_INDEX -u GTEST_SHARD_STATUS_FILE " +
        std::string(kChildFlag) +
        "=1 VK_ICD_FILENAMES=/nonexistent/icd.json VK_DRIVER_FILES=/nonexistent/icd.json "
        "timeout 600 " +
        orvi::testing::shell_quote(self) +
        " --gtest_filter=NoVulkanDriver.DISABLED_ChildRunsOnTheCpu --gtest_also_run_disabled_tests";
    const orvi::testing::ToolRun run = orvi::testing::run_tool(command);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
}
