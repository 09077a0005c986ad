// The local recognition job: the model's activation and the audio's decoding side by side, the
// lease, the transcription on the blocking pool, local correction with the user's replacement
// pairs, and the result record the dictation run commits. `LocalRecognition` is what the run's
// local worker wraps.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "local_models/detail/activation.hpp"
#include "local_models/detail/transcription.hpp"
#include "runtime/cancel.hpp"

namespace orvi::local_models {

struct LocalJobInput {
    std::shared_ptr<LocalModelManager> manager;
    // The typing settings snapshot (for "/text/replacePairs").
    std::function<Result<Json>()> load_settings;
    std::string dictation_id;
    LocalModelId model = LocalModelId::ParakeetTdt06bV3;
    PreparedAudio audio;
    std::vector<std::string> terms;
    std::optional<std::string> language;
    bool own_instructions = false;
    CancelFlag cancel = std::make_shared<std::atomic<std::uint8_t>>(0);
    // Stops the waits for activation and decoding at once when it fires.
    runtime::CancelToken cancellation;
    // An activation started ahead of need (spawn_model_activation); none starts one.
    std::optional<ActivationReceiver> activation;
    // Told once, when the transcription begins.
    std::function<void()> on_start;
};

struct LocalRecognitionOutcome {
    std::string text;
    std::string model;  // "local:<model id>"
    std::string kind = "transcription";
    std::vector<std::string> segments;  // never filled
    std::string details;                // compact JSON
    std::uint64_t reserved = 0;
    std::uint64_t duration_ms = 0;
};

runtime::Task<Result<LocalRecognitionOutcome>> local_recognition_worker(LocalJobInput input);

// The local route as the dictation run's worker sees it, registered as managed state at set-up:
// which model a dictation may use, loading it ahead of need, and the recognition job with the
// manager and the settings snapshot filled in.
class LocalRecognition {
public:
    LocalRecognition(std::shared_ptr<LocalModelManager> manager, std::function<Result<Json>()> load_settings)
        : manager_(std::move(manager)), load_settings_(std::move(load_settings)) {}

    const std::shared_ptr<LocalModelManager>& manager() const { return manager_; }
    // The selected model when local models are on and its package is installed.
    Result<std::optional<LocalModelId>> usable_model() const { return selected_local_model(*manager_); }
    // The language to run `id` with for the user's language setting (none: the model detects it).
    std::optional<std::string> language_for(LocalModelId id, std::string_view setting) const {
        return resolve_local_language(id, setting);
    }
    // Starts loading `id`; hand the receiver to the job as `activation`.
    ActivationReceiver prepare(LocalModelId id) const { return spawn_model_activation(manager_, id); }
    runtime::Task<Result<LocalRecognitionOutcome>> recognise(LocalJobInput input) const {
        input.manager = manager_;
        if (!input.load_settings) input.load_settings = load_settings_;
        return local_recognition_worker(std::move(input));
    }

private:
    std::shared_ptr<LocalModelManager> manager_;
    std::function<Result<Json>()> load_settings_;
};

std::optional<std::pair<std::string, std::string>> read_replace_pair(const Json& value);

// from-text -> to-text; an absent to-text marks a from-text that is ambiguous.
using CorrectionMap = std::map<std::string, std::optional<std::string>>;
// The user's pairs in their order: blank from-texts are skipped (they would match everywhere),
// a from-text given with two different to-texts is ambiguous.
CorrectionMap build_correction_map(const std::vector<std::pair<std::string, std::string>>& pairs);
struct CorrectedText {
    std::string text;
    std::uint64_t replacements = 0;
};
// Whole-word replacement, longest from-text first, leaving addresses (://, www., mail) alone.
CorrectedText apply_local_correction(std::string_view text, const CorrectionMap& map);

}  // namespace orvi::local_models
