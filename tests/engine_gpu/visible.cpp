// Makes the first Vulkan device visible to ggml, software devices included, before any case
// reaches ggml's registry (which reads the variable once). It is listed twice, so the registry
// holds two Vulkan devices and a `gpu_device` index can name one that the rules would not pick
// first. A value set by the caller stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <tuple>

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
// The shader cache's files: their count, total size and latest change.
std::tuple<std::size_t, std::uintmax_t, std::filesystem::file_time_type> cache_state(const std::filesystem::path & dir) {
    std::tuple<std::size_t, std::uintmax_t, std::filesystem::file_time_type> out{};
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        ++std::get<0>(out);
        std::get<1>(out) += it->file_size(ec);
        std::get<2>(out) = std::max(std::get<2>(out), it->last_write_time(ec));
    }
    return out;
}

// At exit Mesa ends its device's threads (and the shader cache's writer, busy after a cold
// start) while the leak checker's tracer stops every thread; the tracer faulted on one half
// gone, and once on a cold two-core run while the writer was still at work. The check runs
// once the cases are done and the cache has been still for a second (20 s at most), every
// thread whole, and not again at exit.
class LeakCheckBeforeExit : public ::testing::Environment {
public:
    void TearDown() override {
        if (const char * dir = std::getenv("MESA_SHADER_CACHE_DIR")) {
            using clock = std::chrono::steady_clock;
            const auto give_up = clock::now() + std::chrono::seconds(20);
            auto seen = cache_state(dir);
            auto still_since = clock::now();
            while (clock::now() < give_up && clock::now() - still_since < std::chrono::seconds(1)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                const auto now = cache_state(dir);
                if (now != seen) {
                    seen = now;
                    still_since = clock::now();
                }
            }
        }
        __lsan_do_leak_check();
    }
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
