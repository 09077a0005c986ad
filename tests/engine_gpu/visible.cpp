// Makes the first Vulkan device visible to ggml, software devices included, before any case
// reaches ggml's registry (which reads the variable once). It is listed twice, so the registry
// holds two Vulkan devices and a `gpu_device` index can name one that the rules would not pick
// first. A value set by the caller stays.
#include <gtest/gtest.h>

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {
// The child run of the driverless case names nothing.
[[maybe_unused]] const int kVisible = [] {
    return getenv("ORVI_TEST_NO_VULKAN") != nullptr ? 0 : setenv("GGML_VK_VISIBLE_DEVICES", "0,0", 0);
}();
// The software device computes on as many threads as there are processors by default; with the
// cores shared by other tests, its threads crawl. Two keep the tiny graphs quick.
[[maybe_unused]] const int kThreads = [] { return setenv("LP_NUM_THREADS", "2", 0); }();

#if defined(__SANITIZE_ADDRESS__)
// At exit Mesa ends its device's threads (and the shader cache's writer, busy after a cold
// start) while the leak checker's tracer stops every thread; the tracer faulted on one half
// gone. The check runs once the cases are done, every thread still whole, and not again at exit.
class LeakCheckBeforeExit : public ::testing::Environment {
public:
    void TearDown() override { __lsan_do_leak_check(); }
};
[[maybe_unused]] ::testing::Environment * const kLeakCheck =
    ::testing::AddGlobalTestEnvironment(new LeakCheckBeforeExit);
#endif
}  // namespace

// ggml's Vulkan backend keeps its device records for the life of the process; the leak checker
// sees them once the registry's list goes at exit.
extern "C" const char * __lsan_default_suppressions() { return "leak:libggml-vulkan.so\nleak:libvulkan_lvp.so\n"; }

// Mesa's software device allocates and frees large blocks for every graph; the address
// checker's quarantine of freed memory then grows this program to gigabytes. Freed blocks are
// reused at once here; the other test programs keep the checker's default.
extern "C" const char * __asan_default_options() { return "quarantine_size_mb=0"; }
