// The local recognition of one run as the run driver sees it: a worker that takes the prepared
// audio, reports once that its model is prepared, listens to the stop handle and ends with a
// response (its recipe id begins with "local:") or an error (for example "no_speech").
//
// The worker is told to stop by the flag and a wake-up on the stop signal; it then ends by
// itself, with any outcome (the driver has stopped listening).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dictation_flow/detail/flow_state.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "transport/transport.hpp"

namespace orvi::dictation_flow {

using LocalOutcome = transport::TranscribeResult<transport::TranscribeResponse>;

// The catalogue ids of the local models, by index: "whisper-small", "canary-180m-flash",
// "parakeet-tdt-0.6b-v3", "whisper-large-v3"; "none" for anything else.
std::string local_model_id(std::optional<std::uint8_t> model);

// Fires once: by `fire`, or when the last copy goes without having fired (a worker that drops
// it without a word counts as prepared).
class PreparedSignal {
public:
    explicit PreparedSignal(std::function<void()> on_prepared);
    void fire() const;

private:
    struct Shared {
        std::once_flag once;
        std::function<void()> on_prepared;
        ~Shared();
    };
    std::shared_ptr<Shared> shared_;
};

struct LocalRecognitionJob {
    std::string dictation_id;
    std::uint8_t model = 0;
    transport::PreparedAudio audio;  // shares the samples with the cloud side
    std::optional<std::string> language;
    std::vector<std::string> vocabulary;
    bool style_note = false;
    std::shared_ptr<std::atomic<bool>> stop_flag;
    runtime::WatchReceiver<bool> stop_signal;
    // The model preparation started while recording, handed over; none: the worker prepares.
    std::optional<runtime::OneshotReceiver<LeaseDelivery>> pending_preparation;
    PreparedSignal prepared;
};

class LocalWorker {
public:
    virtual ~LocalWorker() = default;
    virtual runtime::Task<LocalOutcome> recognise(LocalRecognitionJob job) = 0;
};

}  // namespace orvi::dictation_flow
