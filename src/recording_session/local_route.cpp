#include "recording_session/detail/local_route.hpp"

#include <atomic>
#include <chrono>
#include <utility>

#include "base/ignore_result.hpp"
#include "local_models/local_models.hpp"
#include "runtime/timer.hpp"

namespace orvi::recording_session {

namespace {

using dictation_flow::LeaseDelivery;
using local_models::ActivationOutcome;
using transport::TranscribeError;

constexpr std::uint8_t kLastCatalogIndex = static_cast<std::uint8_t>(local_models::LocalModelId::WhisperLargeV3);
constexpr std::chrono::milliseconds kStopPoll{20};
constexpr const char* kForeignLeaseText = "Modell-Vorbereitung ist fehlgeschlagen: fremde Modellfreigabe";

// The run's lease over the local models' lease: releasing the last reference releases it.
struct HeldLease final : dictation_flow::ModelLease {
    explicit HeldLease(std::unique_ptr<local_models::ModelLease> lease) : lease(std::move(lease)) {}
    std::unique_ptr<local_models::ModelLease> lease;
};

LeaseDelivery run_lease(ActivationOutcome outcome) {
    if (!outcome) return fail(outcome.error());
    return std::shared_ptr<dictation_flow::ModelLease>(std::make_shared<HeldLease>(std::move(outcome).value()));
}

// A preparation the run started, handed on to the recognition job. A closed channel stays
// closed; a lease the job no longer waits for is released when the send fails.
runtime::Task<void> hand_on_preparation(runtime::OneshotReceiver<LeaseDelivery> pending,
                                        runtime::OneshotSender<ActivationOutcome> to) {
    auto delivered = co_await pending.recv();
    if (!delivered) co_return;
    if (!*delivered) {
        ignore_result(to.send(ActivationOutcome(fail(delivered->error()))), "a requester that has gone needs no answer");
        co_return;
    }
    std::shared_ptr<dictation_flow::ModelLease> lease = std::move(*delivered).value();
    auto* held = dynamic_cast<HeldLease*>(lease.get());
    if (!held || !held->lease) {
        ignore_result(to.send(ActivationOutcome(fail(kForeignLeaseText))), "a requester that has gone needs no answer");
        co_return;
    }
    ignore_result(to.send(ActivationOutcome(std::move(held->lease))), "a requester that has gone needs no answer");
}

// The run's stop flag as the job's cancel flag and cancellation, looked at every 20 ms until the
// job ends. (A wait on the run's stop signal would outlive the job until the run lets go of its
// stop handle.)
runtime::Task<void> follow_stop(std::shared_ptr<std::atomic<bool>> flag, std::shared_ptr<std::atomic<bool>> job_done,
                                local_models::CancelFlag cancel, std::shared_ptr<runtime::CancelSource> source) {
    while (!job_done->load()) {
        if (flag->load()) {
            cancel->store(1);
            source->cancel();
            co_return;
        }
        co_await runtime::sleep_for(kStopPoll);
    }
}

}  // namespace

runtime::Task<dictation_flow::LocalOutcome> LocalModelWorker::recognise(dictation_flow::LocalRecognitionJob job) {
    if (job.model > kLastCatalogIndex) {
        co_return fail(TranscribeError::local(dictation_flow::kNoLocalEngineCode, dictation_flow::kNoLocalEngineText));
    }
    const auto id = static_cast<local_models::LocalModelId>(job.model);
    runtime::Runtime& rt = local_->manager()->runtime();
    const bool stopped = job.stop_flag && job.stop_flag->load();
    auto cancel = std::make_shared<std::atomic<std::uint8_t>>(stopped ? 1 : 0);
    auto source = std::make_shared<runtime::CancelSource>();
    if (stopped) source->cancel();
    auto job_done = std::make_shared<std::atomic<bool>>(false);
    if (job.stop_flag && !stopped) rt.spawn(follow_stop(job.stop_flag, job_done, cancel, source));

    local_models::LocalJobInput input;
    input.dictation_id = job.dictation_id;
    input.model = id;
    input.audio = local_models::PreparedAudio{job.audio.archive, local_models::kLocalSampleRate};
    input.terms = job.vocabulary;
    if (job.language) input.language = local_->language_for(id, *job.language);
    input.own_instructions = job.style_note;
    input.cancel = cancel;
    input.cancellation = source->token();
    if (job.pending_preparation) {
        auto [to, from] = runtime::make_oneshot<ActivationOutcome>();
        rt.spawn(hand_on_preparation(std::move(*job.pending_preparation), std::move(to)));
        input.activation.emplace(std::move(from));
    }
    input.on_start = [prepared = job.prepared] { prepared.fire(); };
    auto recognition = local_->recognise(std::move(input));
    auto outcome = co_await std::move(recognition);
    job_done->store(true);
    // The job's texts are the run's codes: "no_speech" and "cancelled" keep their meaning, any
    // other text is shown as it is.
    if (!outcome) co_return fail(TranscribeError::local(outcome.error(), outcome.error()));
    transport::TranscribeResponse response;
    response.text = std::move(outcome->text);
    response.recipe_id = std::move(outcome->model);
    response.slot = Slot::Transcription;
    response.total_ms = outcome->duration_ms;
    // How the text was made (capabilities, source "local"): the run's raw response.
    response.raw_response_json = std::move(outcome->details);
    co_return response;
}

std::optional<runtime::OneshotReceiver<LeaseDelivery>> prepare_local_model(const local_models::LocalRecognition& local,
                                                                           std::uint8_t model) {
    if (model > kLastCatalogIndex) return std::nullopt;
    auto [sender, receiver] = runtime::make_oneshot<LeaseDelivery>();
    auto to = std::make_shared<runtime::OneshotSender<LeaseDelivery>>(std::move(sender));
    local_models::ActivationDelivery delivery{[to] { return to->receiver_gone(); },
                                              [to](ActivationOutcome outcome) {
                                                  ignore_result(to->send(run_lease(std::move(outcome))),
                                                                "a requester that has gone needs no answer");
                                              }};
    local_models::spawn_model_activation_to(local.manager(), static_cast<local_models::LocalModelId>(model),
                                            std::move(delivery));
    return std::move(receiver);
}

Result<std::optional<std::uint8_t>> selected_local_model_index(const local_models::LocalRecognition& local) {
    ORVI_TRY(auto model, local.usable_model());
    if (!model) return std::optional<std::uint8_t>();
    return std::optional<std::uint8_t>(static_cast<std::uint8_t>(*model));
}

}  // namespace orvi::recording_session
