// Handles of engine models and sessions in tests, which free what they hold whatever way a
// test ends, and the loading of a model file with a session on it.
#pragma once

#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include "transcribe.h"

namespace orvi::testing {

struct ModelDeleter {
    void operator()(transcribe_model* m) const { transcribe_model_free(m); }
};
struct SessionDeleter {
    void operator()(transcribe_session* s) const { transcribe_session_free(s); }
};
using ModelPtr = std::unique_ptr<transcribe_model, ModelDeleter>;
using SessionPtr = std::unique_ptr<transcribe_session, SessionDeleter>;

// A model and a session on it, filled through the C interface's out-parameters; the session
// is freed before the model.
struct LoadedModel {
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;

    LoadedModel() = default;
    ~LoadedModel() {
        transcribe_session_free(session);
        transcribe_model_free(model);
    }
    LoadedModel(const LoadedModel&) = delete;
    LoadedModel& operator=(const LoadedModel&) = delete;
};

// Loads `path` with default model parameters, then opens a session with `params` (the
// defaults when null); the first failing status, or 0.
inline transcribe_status load_with_session(const std::filesystem::path& path, LoadedModel& out,
                                           const transcribe_session_params* params,
                                           const transcribe_model_params* model_params = nullptr) {
    transcribe_status st = transcribe_model_load_file(path.c_str(), model_params, &out.model);
    if (st != TRANSCRIBE_OK) return st;
    return transcribe_session_init(out.model, params, &out.session);
}

// One run of `audio` on the session of `loaded`, with `params` (the defaults when null).
inline transcribe_status run_audio(const LoadedModel& loaded, const std::vector<float>& audio,
                                   const transcribe_run_params* params = nullptr) {
    return transcribe_run(loaded.session, audio.data(), static_cast<int32_t>(audio.size()), params);
}

// A family's batched run over `audio` on the session of `loaded`; an empty clip is passed as a
// null array of length 0.
template <class RunBatch>
transcribe_status run_batch_audio(RunBatch run_batch, const LoadedModel& loaded,
                                  const std::vector<std::vector<float>>& audio, const transcribe_run_params& params) {
    std::vector<const float*> arrays;
    std::vector<int32_t> counts;
    for (const auto& a : audio) {
        arrays.push_back(a.empty() ? nullptr : a.data());
        counts.push_back(static_cast<int32_t>(a.size()));
    }
    return run_batch(loaded.session, arrays.data(), counts.data(), static_cast<int32_t>(audio.size()), params);
}

// ‖got − want‖ / ‖want‖ over the common length, in double precision.
inline double relative_error(const std::vector<float>& got, const std::vector<float>& want) {
    double num = 0, den = 0;
    for (size_t i = 0; i < want.size() && i < got.size(); ++i) {
        num += std::pow(static_cast<double>(got[i]) - want[i], 2);
        den += std::pow(static_cast<double>(want[i]), 2);
    }
    return std::sqrt(num / den);
}

// A run that gave its text: complete, or cut at its budget.
inline bool ok_or_cut(transcribe_status status) { return status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_TRUNCATED; }

}  // namespace orvi::testing
