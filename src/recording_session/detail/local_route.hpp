// The local models on the dictation run's local route: the run's local worker over the local
// recognition job, the model's activation as the run's preparation (at the recording's start
// or the run's), and the selected model as the recording start sees it.
//
//   run job (prepared Ogg/Opus audio, stop flag and signal, pending preparation)
//     -> recognition job (decode on the blocking pool, lease, engine, local correction)
//     -> response "local:<model id>" | error (its text is the code: "no_speech", "cancelled", ...)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "dictation_flow/dictation_flow.hpp"
#include "local_models/local_models.hpp"
#include "runtime/runtime.hpp"

namespace orvi::recording_session {

class LocalModelWorker final : public dictation_flow::LocalWorker {
public:
    explicit LocalModelWorker(std::shared_ptr<local_models::LocalRecognition> local) : local_(std::move(local)) {}
    runtime::Task<dictation_flow::LocalOutcome> recognise(dictation_flow::LocalRecognitionJob job) override;

private:
    std::shared_ptr<local_models::LocalRecognition> local_;
};

// Starts activating the catalogue model `model`; none for an index outside the catalogue.
std::optional<runtime::OneshotReceiver<dictation_flow::LeaseDelivery>> prepare_local_model(
    const local_models::LocalRecognition& local, std::uint8_t model);

// The selected installed model as the run's catalogue index.
Result<std::optional<std::uint8_t>> selected_local_model_index(const local_models::LocalRecognition& local);

}  // namespace orvi::recording_session
