// The engine on a Vulkan device. ggml leaves software Vulkan devices (Mesa's lavapipe) out of
// its registry unless GGML_VK_VISIBLE_DEVICES names them; this program names the first device
// before anything reaches the registry, so a machine without a GPU still runs every case on
// the software device. Without a Vulkan device (or a ggml built without its Vulkan backend) the
// cases skip.
#pragma once

#include <gtest/gtest.h>

#include <ggml-backend.h>

#include <algorithm>
#include <filesystem>
#include <functional>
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

#define REQUIRE_VULKAN()                                                                                     \
    do {                                                                                                     \
        if (gpu_test::vulkan_device_index() < 0)                                                             \
            GTEST_SKIP() << "no Vulkan device: ggml was built without its Vulkan backend or sees no device"; \
    } while (0)

// Loads `path` with the backend request and opens a one-thread session.
inline transcribe_status load_on(const std::filesystem::path & path, int32_t request, orvi::testing::LoadedModel & out) {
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

namespace gpu_test {

// What one utterance gave: its status, its text and the ids of its tokens (those the family
// keeps in the result).
struct Outcome {
    transcribe_status status = TRANSCRIBE_OK;
    std::string text;
    std::vector<int32_t> ids;
};

inline std::vector<Outcome> run_each(const orvi::testing::LoadedModel & l, const std::vector<std::vector<float>> & clips,
                                     const transcribe_run_params & params) {
    std::vector<Outcome> out;
    for (const auto & clip : clips) {
        Outcome o;
        o.status = transcribe_run(l.session, clip.data(), static_cast<int32_t>(clip.size()), &params);
        o.text = l.session->text;
        o.ids = ids(l.session->tokens);
        out.push_back(std::move(o));
    }
    return out;
}

inline std::vector<Outcome> run_together(const orvi::testing::LoadedModel & l,
                                         const std::vector<std::vector<float>> & clips,
                                         const transcribe_run_params & params, transcribe_status * status) {
    std::vector<const float *> arrays;
    std::vector<int32_t> counts;
    for (const auto & c : clips) {
        arrays.push_back(c.data());
        counts.push_back(static_cast<int32_t>(c.size()));
    }
    l.session->batch_results.clear();
    *status = l.model->descriptor->run_batch(l.session, arrays.data(), counts.data(),
                                             static_cast<int32_t>(clips.size()), params);
    std::vector<Outcome> out;
    for (const auto & r : l.session->batch_results)
        out.push_back({static_cast<transcribe_status>(r.status), r.text, ids(r.tokens)});
    return out;
}

inline bool ok_or_cut(transcribe_status st) { return st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_TRUNCATED; }

// The model at `path` loaded once for the CPU and once for the Vulkan device: each clip run
// alone on the device (its GPU-class decoding loop) and all clips as one batch on the device
// (the lock-step decode, where the family has one) give the token ids of the CPU's runs.
// `tweak` (optional) adjusts both sessions before their runs; `batch_ids` false: the family's
// lock-step batch keeps no token entries, its texts are compared.
inline void expect_device_matches_cpu(const std::filesystem::path & path, const std::vector<std::vector<float>> & clips,
                                      const transcribe_run_params & params, bool batch = true,
                                      const std::function<void(transcribe_session *)> & tweak = {},
                                      bool batch_ids = true) {
    orvi::testing::LoadedModel cpu, vk;
    ASSERT_EQ(load_on(path, TRANSCRIBE_BACKEND_CPU, cpu), TRANSCRIBE_OK);
    ASSERT_EQ(load_on(path, TRANSCRIBE_BACKEND_VULKAN, vk), TRANSCRIBE_OK);
    if (tweak) {
        tweak(cpu.session);
        tweak(vk.session);
    }
    ASSERT_EQ(vk.model->backend_set.primary_kind, transcribe::BACKEND_KIND_VULKAN);
    const std::vector<Outcome> want = run_each(cpu, clips, params);
    size_t longest = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_TRUE(ok_or_cut(want[i].status)) << "CPU run " << i << ": " << want[i].status;
        longest = std::max(longest, std::max(want[i].ids.size(), want[i].text.size()));
    }
    ASSERT_GE(longest, 3u) << "the fixture should decode several tokens";
    const std::vector<Outcome> alone = run_each(vk, clips, params);
    for (size_t i = 0; i < clips.size(); ++i) {
        EXPECT_EQ(alone[i].status, want[i].status) << "utterance " << i << " alone";
        EXPECT_EQ(alone[i].text, want[i].text) << "utterance " << i << " alone";
        EXPECT_EQ(alone[i].ids, want[i].ids) << "utterance " << i << " alone";
    }
    if (!batch || vk.model->descriptor->run_batch == nullptr) return;
    transcribe_status st = TRANSCRIBE_OK;
    const std::vector<Outcome> together = run_together(vk, clips, params, &st);
    ASSERT_TRUE(ok_or_cut(st)) << st;
    ASSERT_EQ(together.size(), clips.size());
    for (size_t i = 0; i < clips.size(); ++i) {
        EXPECT_EQ(together[i].status, want[i].status) << "utterance " << i << " in the batch";
        EXPECT_EQ(together[i].text, want[i].text) << "utterance " << i << " in the batch";
        if (batch_ids) {
            EXPECT_EQ(together[i].ids, want[i].ids) << "utterance " << i << " in the batch";
        }
    }
}

inline transcribe_run_params default_params() {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    return p;
}

}  // namespace gpu_test
