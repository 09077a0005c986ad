// The engine on a Vulkan device. ggml leaves software Vulkan devices (Mesa's lavapipe) out of
// its registry unless GGML_VK_VISIBLE_DEVICES names them; this program names the first device
// before anything reaches the registry, so a machine without a GPU still runs every case on
// the software device. Without a Vulkan device (or a ggml built without its Vulkan backend) the
// cases skip.
#pragma once

#include <gtest/gtest.h>

#include <ggml-backend.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backend.hpp"
#include "model.hpp"
#include "support/engine_model.hpp"
#include "transcribe.h"

namespace gpu_test {

// Index of the first Vulkan device in the registry, or -1.
inline int vulkan_device_index() {
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i)
        if (transcribe::classify_backend_device(ggml_backend_dev_get(i)) == transcribe::BACKEND_KIND_VULKAN)
            return static_cast<int>(i);
    return -1;
}

#define REQUIRE_VULKAN()                                                                                 \
    do {                                                                                                 \
        if (gpu_test::vulkan_device_index() < 0)                                                         \
            GTEST_SKIP() << "no Vulkan device: ggml was built without its Vulkan backend or sees no device"; \
    } while (0)

// Loads `path` with the backend request and opens a one-thread session.
inline transcribe_status load_on(const std::filesystem::path & path, int32_t request,
                                 orvi::testing::LoadedModel & out) {
    transcribe_model_params mp;
    transcribe_model_params_init(&mp);
    mp.backend = request;
    transcribe_status st = transcribe_model_load_file(path.c_str(), &mp, &out.model);
    if (st != TRANSCRIBE_OK) return st;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    return transcribe_session_init(out.model, &sp, &out.session);
}

inline std::vector<int32_t> ids(const std::vector<transcribe::TokenEntry> & tokens) {
    std::vector<int32_t> out;
    for (const auto & t : tokens) out.push_back(t.id);
    return out;
}

}  // namespace gpu_test
