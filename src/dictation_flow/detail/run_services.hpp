// What a dictation run reaches outside the flow, as small interfaces: the account and the
// connection, the history, the run's events and trace, and the speech side (the stopped audio,
// the cloud task, the local model's preparation). The program implements each once and hands
// the same objects to every run; tests implement them as fakes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "dictation_flow/detail/account_access.hpp"
#include "dictation_flow/detail/cloud_leg.hpp"
#include "dictation_flow/detail/flow_state.hpp"
#include "dictation_flow/detail/result_events.hpp"
#include "dictation_flow/detail/run_commit.hpp"
#include "dictation_flow/detail/working_phase.hpp"
#include "dictionary/dictionary.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "transport/transport.hpp"

namespace orvi::dictation_flow {

// The cloud side of a run as the driver starts it.
struct CloudTaskStart {
    transport::TranscribeRecordingCall call;
    bool own_key = false;
    bool cloud_blocked = false;
    std::string cloud_block_code;  // what opened the block, while `cloud_blocked`
};

// The history as a run reads and writes it.
class RunHistory {
public:
    virtual ~RunHistory() = default;
    // The stored dictation with its details; none when it does not exist.
    virtual Result<std::optional<LoadedDictation>> load_dictation(std::string_view dictation_id) = 0;
    // The dictionary's terms, read under the database lock; none without a history (no
    // vocabulary is sent).
    virtual Result<std::optional<std::vector<dictionary::DictTermEntry>>> dictionary_terms() = 0;
    // The dictation's stored audio, read and prepared again (blocking).
    virtual Result<transport::PreparedAudio> reload_audio(const std::string& dictation_id) = 0;
    // A local result into the history (blocking).
    virtual Status commit_run(const RunCommit& commit) = 0;
    // A failed run stored for the dictation.
    virtual runtime::Task<Status> save_failed_run(std::string dictation_id, transport::TranscribeError error) = 0;
    // Before a cloud result is shown: a pending edit of a dictation whose delivered text the
    // result may replace is written first.
    virtual runtime::Task<Status> flush_pending_edit(std::string dictation_id) = 0;
};

// The run's result events to the windows and its stage trace.
class RunEvents {
public:
    virtual ~RunEvents() = default;
    virtual void transcribe_failed(std::string_view dictation_id, const transport::TranscribeError& error) = 0;
    virtual void dictations_changed(std::string_view dictation_id) = 0;
    virtual void transcribe_done(const TranscribeDone& done) = 0;
    virtual void timing_mark(std::string_view dictation_id, std::string_view mark) = 0;
    // The stage trace of the dictation leaves the registry.
    virtual void drop_stage_trace(std::string_view dictation_id) = 0;
};

// The speech side of a run: the audio, the cloud task and the local model's preparation.
class RunSpeech {
public:
    virtual ~RunSpeech() = default;
    // The stopped recording's prepared audio; none once it is gone.
    virtual std::optional<transport::PreparedAudio> take_audio(const std::string& dictation_id) = 0;
    // Refusals, token, transcription and the commit of its result.
    virtual runtime::Task<CloudLegResult> cloud(CloudTaskStart start) = 0;
    // The transcription and its commit alone, without the leg's refusals (a lab mock run).
    virtual runtime::Task<CloudLegResult> transcribe(transport::TranscribeRecordingCall call) = 0;
    // Stops the cloud task of a flow run id.
    virtual void abort_cloud(const std::string& run_id) = 0;
    // Starts the preparation of a local model; none when no manager can take it.
    virtual std::optional<runtime::OneshotReceiver<LeaseDelivery>> start_local_preparation(std::uint8_t model) = 0;
};

}  // namespace orvi::dictation_flow
