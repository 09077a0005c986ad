// Makes the first Vulkan device visible to ggml, software devices included, before any case
// reaches ggml's registry (which reads the variable once). It is listed twice, so the registry
// holds two Vulkan devices and a `gpu_device` index can name one that the rules would not pick
// first. A value set by the caller stays.
#include <cstdlib>

namespace {
[[maybe_unused]] const int kVisible = [] { return setenv("GGML_VK_VISIBLE_DEVICES", "0,0", 0); }();
}  // namespace
