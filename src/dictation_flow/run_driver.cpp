/*
 * Runs one dictation from its inputs to a delivered result or a published failure.
 * `run_dictation_task` starts `run_dictation_flow`, which reads the fixed facts once and then
 * steps a `DriverRun` through audio loading, the cloud call, the race and the end. `RunRace`
 * decides what happens next, while `DriverRun` carries out its actions and feeds answers back. The
 * two sides run as separate tasks and reach the driver only through a mutex-guarded `Answers`.
 * Failures travel upward as code strings in a `Status`, and `end_failed_run` turns the code into
 * the state the user sees.
 */
#include "dictation_flow/detail/run_driver.hpp"

#include <chrono>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/error_codes.hpp"
#include "base/ignore_result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "dictation_flow/detail/co_result.hpp"
#include "dictation_flow/detail/recording_flow.hpp"
#include "dictation_flow/detail/run_marks.hpp"
#include "dictation_flow/detail/service_memory.hpp"
#include "runtime/resume.hpp"
#include "transport/transport.hpp"

namespace orvi::dictation_flow {

using transport::TranscribeError;
using transport::TranscribeResponse;

// The number is an index into the table, so the order of the entries is part of the contract: 1
// gives "canary-180m-flash", while 4 or no model gives "none". The text also ends up as the recipe
// name of a committed local result.
std::string local_model_id(std::optional<std::uint8_t> model) {
    static const char* const kIds[] = {"whisper-small", "canary-180m-flash", "parakeet-tdt-0.6b-v3", "whisper-large-v3"};
    if (!model || *model >= std::size(kIds)) return "none";
    return kIds[*model];
}

// Handles that point to the same `Shared` also share its once flag, so the callback completes at
// most once however many of them there are.
PreparedSignal::PreparedSignal(std::function<void()> on_prepared) : shared_(std::make_shared<Shared>()) {
    shared_->on_prepared = std::move(on_prepared);
}

// An empty callback is accepted and still uses up the once flag. The callback runs on the calling
// thread, inside `call_once`.
void PreparedSignal::fire() const {
    std::call_once(shared_->once, [this] {
        if (shared_->on_prepared) shared_->on_prepared();
    });
}

// When the last handle goes away without `fire`, the callback runs here, so a driver waiting for
// the preparation is told even if the job was dropped early. After a `fire` the once flag turns
// this into a no-op.
PreparedSignal::Shared::~Shared() {
    std::call_once(once, [this] {
        if (on_prepared) on_prepared();
    });
}

namespace {

// The answers of the two sides as they arrive, and the driver waiting for them.
struct Answers {
    // Guards every field below; the tasks of both sides, the timer handler and the driver all
    // touch them.
    std::mutex mutex;
    std::optional<CloudLegResult> cloud;
    bool prepared = false;
    std::optional<LocalOutcome> local;
    // There is room for one waiter, as only the driver waits, with one wait at a time.
    runtime::detail::Resume waiter;
    // `wait_seq` numbers the waits and `expired_seq` names the one whose timer ran out. The first
    // wait gets number 1, so the initial 0 in `expired_seq` matches no wait.
    std::uint64_t wait_seq = 0;
    std::uint64_t expired_seq = 0;

    // An answer counts only when the caller asked for it; with all three flags false this stays
    // false, and only a deadline or a wake-up ends the wait.
    bool ready(bool want_cloud, bool want_local, bool want_prepared) const {
        return (want_cloud && cloud) || (want_local && local) || (want_prepared && prepared);
    }
    // Must be entered with the lock held and returns with it released. The unlock comes before the
    // resume because the resumed coroutine may take the same mutex. With no waiter stored nothing
    // is lost: the answer stays in its field, and the next `ready` check finds it.
    void wake(std::unique_lock<std::mutex>& lock) {
        runtime::detail::Resume resume = std::move(waiter);
        lock.unlock();
        if (resume) resume();
    }
    // The value is stored before the wake, under one lock, so whoever is woken finds it in place.
    // The two other `put_` methods keep the same order.
    void put_cloud(CloudLegResult result) {
        std::unique_lock lock(mutex);
        cloud = std::move(result);
        wake(lock);
    }
    void put_prepared() {
        std::unique_lock lock(mutex);
        prepared = true;
        wake(lock);
    }
    void put_local(LocalOutcome result) {
        std::unique_lock lock(mutex);
        local = std::move(result);
        wake(lock);
    }
};

// Until an awaited answer is there or `deadline` has passed.
runtime::Task<void> wait_for(std::shared_ptr<Answers> answers, bool want_cloud, bool want_local, bool want_prepared,
                             std::optional<MonoTime> deadline, const MonotonicClock* clock) {
    // The timer runs on the executor of the waiting coroutine.
    auto executor = co_await boost::asio::this_coro::executor;
    std::uint64_t seq = 0;
    {
        std::lock_guard lock(answers->mutex);
        // An answer that came between two waits is found here, without suspending or starting a
        // timer.
        if (answers->ready(want_cloud, want_local, want_prepared)) co_return;
        // The number ties the timer handler below to this wait. A handler left over from an
        // earlier wait sees a different number and does nothing.
        seq = ++answers->wait_seq;
    }
    // A deadline already passed ends the wait at once. The function does not report why it
    // returned, so the caller has to look at the answers and the clock itself.
    if (deadline && clock->now() >= *deadline) co_return;
    boost::asio::steady_timer timer(executor);
    if (deadline) {
        // The deadline belongs to the injected clock and the timer to the steady clock, so only
        // the remaining span is carried over: a deadline 250 ms ahead becomes a 250 ms timer.
        timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(*deadline - clock->now()));
        // The handler owns a share of `answers`, because it can run after the waiting coroutine
        // has finished. Cancelling the timer reaches it as an error code and ends it.
        timer.async_wait([answers, seq](const boost::system::error_code& ec) {
            if (ec) return;
            std::unique_lock lock(answers->mutex);
            if (answers->wait_seq != seq) return;
            // Written down before the wake, since the timer can fire before the waiter is stored;
            // `arm` then sees the expiry instead of sleeping past it.
            answers->expired_seq = seq;
            answers->wake(lock);
        });
    }
    // An answer or the expiry can arrive after the first check and before the suspension. Checking
    // again and storing the waiter under one lock closes that gap; without the second check the
    // wake-up would be lost and the driver could sleep on.
    auto arm = [answers, want_cloud, want_local, want_prepared, seq](runtime::detail::Resume resume) {
        std::unique_lock lock(answers->mutex);
        if (answers->ready(want_cloud, want_local, want_prepared) || answers->expired_seq == seq) {
            // Released before resuming for the same reason as in `wake`.
            lock.unlock();
            resume();
            return;
        }
        answers->waiter = std::move(resume);
    };
    co_await runtime::detail::suspend(std::move(arm));
    // A handler that was already queued as a success can still run after this; the sequence check
    // drops it once a later wait has begun.
    timer.cancel();
}

// The race works with success or an error code alone. The full result stays with the driver, which
// needs its text and timing later.
SideAnswer answer_of(const CloudLegResult& result) {
    return result ? SideAnswer::success() : SideAnswer::failure(result.error().code);
}
SideAnswer answer_of(const LocalOutcome& result) {
    return result ? SideAnswer::success() : SideAnswer::failure(result.error().code);
}

// A given `status` marks the record as failed with that text; without one the status field stays
// unset.
void log_record(diagnostics::LogLevel level, std::string message, std::string name, std::optional<std::string> status,
                std::uint64_t duration_ms) {
    diagnostics::CommandFields fields;
    fields.name = std::move(name);
    fields.duration_ms = duration_ms;
    if (status) fields.status = diagnostics::OperationStatus::failed(*status);
    diagnostics::log_event(diagnostics::LogCategory::Dictation, level, "dictation_flow", std::move(message), fields);
}

// No audio row, or a file that is no longer there (ENOENT): nothing a retry could send.
bool stored_audio_gone(std::string_view error) {
    // The closing parenthesis is part of the match, so "(os error 2)" is found but "(os error 20)"
    // is not.
    return error == kStoredAudioUnavailableText || error.find("(os error 2)") != std::string_view::npos;
}

void log_stored_audio_failure(const std::string& text) {
    diagnostics::CommandFields fields;
    fields.name = "stored_audio";
    fields.status = diagnostics::OperationStatus::failed(text);
    diagnostics::log_event(diagnostics::LogCategory::Dictation, diagnostics::LogLevel::Warn, "dictation_flow",
                           "Stored dictation audio could not be reloaded", fields);
}

void log_race(const RaceLog& log) {
    // Any level other than "warn" is logged as Info, and an empty status becomes no status, so
    // such a record is not marked as failed.
    log_record(log.level == "warn" ? diagnostics::LogLevel::Warn : diagnostics::LogLevel::Info, log.message, log.name,
               log.status.empty() ? std::nullopt : std::optional<std::string>(log.status), log.duration_ms);
}

std::uint32_t mock_delay_ms(const Json& settings) {
    const Json* value = json::pointer(settings, "/lab/mockTranscriptionDelayMs");
    const std::optional<std::uint64_t> ms = json_u64(value);
    // The cap is applied in 64 bits before narrowing, so a huge setting cannot wrap: 90000 becomes
    // 60000, 0 stays 0, and a setting that yields no number gives 1200.
    return ms ? static_cast<std::uint32_t>(std::min<std::uint64_t>(*ms, 60000)) : 1200;
}

const char* word(bool value) { return value ? "true" : "false"; }

// The run's fixed facts, read once at its start.
struct Prepared {
    // Stays a JSON object even when the loaded settings are something else, so lookups by path
    // find nothing and fall back to their defaults.
    Json settings = Json::object();
    // The account epoch at the start; `still_ours` compares it with the current one before a
    // result or failure is delivered.
    std::uint64_t epoch = 0;
    bool mock = false;
    bool own_key = false;
    std::string language;
    // Kept as JSON because the head start, the two time limits and the cloud record take the
    // length in this form.
    Json audio_ms;
    RaceRoute route;
    CloudTaskStart cloud;
    std::optional<std::string> local_language;
    std::vector<std::string> vocabulary;
    // Whether a note goes out with the request; the local job gets just this flag, not the text.
    bool style_note = false;
};

// The failure is saved before anyone hears of it: if saving fails, neither event is sent and the
// caller gets the save's error instead. `s` is held by reference across the wait, so the caller
// must keep the services alive.
runtime::Task<Status> record_run_failure(RunDriverServices& s, std::string dictation_id, TranscribeError error) {
    auto save = s.history->save_failed_run(dictation_id, error);
    ORVI_CO_CHECK(co_await std::move(save));
    s.events->dictations_changed(dictation_id);
    s.events->transcribe_failed(dictation_id, error);
    co_return Status{};
}

// Runs without suspending, so `in` can be a reference that the caller moves from afterwards. An
// early return ends the run before audio is taken or a task is started.
Result<Prepared> prepare_run(RunDriverServices& s, const RunDriverInputs& in) {
    Prepared p;
    s.events->timing_mark(in.dictation_id, "flowStarted");
    ORVI_TRY(p.settings, s.host->load_settings());
    if (!p.settings.is_object()) p.settings = Json::object();
    p.mock = pointer_true(p.settings, "/lab/mockTranscription");
    p.epoch = s.account->account_epoch();
    // The run may have been dropped by now; it then ends as "cancelled", before its state is
    // touched.
    if (!is_known_run(s.host->flow_state(), in.run)) return fail("cancelled");
    p.language = transport::resolve_dictation_language(in.request.language, p.settings);
    const transport::LanguageSelection languages = transport::parse_language_list(p.language);
    ORVI_TRY(auto terms, s.history->dictionary_terms());
    if (terms) {
        // The current time goes into the selection, so the same dictionary can give a different
        // vocabulary later. What was left out is noted in the run's state, and a false answer
        // there means the run is gone.
        const RecognitionVocabulary vocabulary =
            build_recognition_vocabulary(*terms, time::unix_millis(s.wall_clock->now()));
        ORVI_TRY(bool known, set_vocabulary_omitted(*s.host, in.run, vocabulary.omitted));
        if (!known) return fail("cancelled");
        p.vocabulary = vocabulary.terms;
    }
    p.audio_ms = audio_ms_json(in.request);

    transport::TranscribeRecordingRequest& request = p.cloud.call.request;
    request.recording_id = in.dictation_id;
    request.run_id = in.run_id;
    request.slot = in.request.slot.value_or(Slot::Transcription);
    request.recipe_id = in.request.recipe_id;
    request.recipe_name = in.request.recipe_name;
    // The first language goes out as the single one and the whole list beside it, but only when
    // the list has entries; an empty list leaves `languages` unset.
    request.language = languages.first;
    if (!p.vocabulary.empty()) request.vocabulary = p.vocabulary;
    if (!languages.codes.empty()) request.languages = languages.codes;
    request.resume = in.request.resume;
    request.mock_transcription = p.mock;
    request.mock_delay_ms = mock_delay_ms(p.settings);
    request.artificial_error = pointer_true(p.settings, "/lab/artificialError");
    request.keep_trimmed_audio = pointer_true(p.settings, "/lab/keepTrimmedAudio");
    // A note in the request wins even when it is empty: a request with "" suppresses the prompt
    // from the settings, and only a missing note falls back to it.
    const std::string note = in.request.style_note.value_or(pointer_text(p.settings, "/text/prompt").value_or(""));
    const transport::StyleNoteOutcome style = transport::validate_style_note(note);
    // A refusal does not stop the run. The record carries the code and the length, not the note
    // itself.
    if (style.refusal) {
        log_record(diagnostics::LogLevel::Warn, "style_note_not_sent",
                   fmt::format("style_note_limit:{}:{}", style.refusal->code, style.refusal->length_chars),
                   style.refusal->code, 0);
    }
    request.style_note = style.note;
    p.style_note = style.note.has_value();
    // A mock run skips the provider lookup, so it has no snapshot and counts as a run without an
    // own key, whatever the settings hold.
    if (!p.mock) {
        auto byok = transport::resolve_byok_transcription_provider(
            p.settings, request.resume ? transport::SelectionFor::Resume : transport::SelectionFor::NewTranscription);
        // The message is preferred as the failure text; the code steps in when it is empty, so the
        // failure is not blank for that reason.
        if (!byok) return fail(byok.error().message.empty() ? byok.error().code : byok.error().message);
        request.byok_snapshot = std::move(byok).value();
    }
    p.own_key = request.byok_snapshot.has_value();
    p.cloud.own_key = p.own_key;
    p.cloud.call.account_epoch = p.epoch;

    // A working copy, because the model can be dropped further down while `in` stays as it was
    // given.
    std::optional<std::uint8_t> model = in.local_model;
    // Forcing local first needs a local model; without one the lab setting has no effect.
    const bool forced = model.has_value() && transport::lab_force_local_first(p.settings, Origin::App, p.mock);
    RaceRoute& route = p.route;
    bool service_down = false;
    {
        // Head start, service state, cloud block and ready mark are read under one lock, so they
        // describe the same moment. The block ends before the account is asked, which keeps the
        // lock short.
        ORVI_TRY(auto guard, lock_flow(s.host->flow_state()));
        FlowInner& inner = *guard;
        route.head_start_ms = cloud_head_start(inner, p.audio_ms);
        service_down = service_failure_recheck_ms(inner).value_or(0) != 0;
        p.cloud.cloud_blocked = cloud_block_active(inner);
        p.cloud.cloud_block_code = cloud_block_cause(inner).value_or("");
        // A ready mark set under another account epoch does not count.
        route.model_ready_mark = inner.model_ready_mark.ready && inner.model_ready_mark.epoch == p.epoch;
    }
    const bool online = s.account->online();
    const bool no_account = s.account->session_presence() == credentials::SessionPresence::Absent;
    route.forced = forced;
    // A single reason is enough to go local early. It is worked out before the model may be
    // dropped below, so it can be true for a run that ends up without one.
    route.early_local = p.cloud.cloud_blocked || no_account || service_down || !online || forced;
    route.own_key = p.own_key;
    // Handed over as a function, so the race can ask for the network state at a later moment
    // instead of relying on the value read here.
    route.online = [account = s.account] { return account->online(); };
    // With the cloud blocked, no ready mark and no own key, the run goes on without a local model.
    // `local_model`, `run_has_local_model` and the logged id have to be set after this line so
    // that they agree with it.
    if (p.cloud.cloud_blocked && !route.model_ready_mark && !p.own_key) model.reset();
    route.local_model = model.has_value();
    route.local_limit_ms = local_recognition_limit_ms(p.audio_ms);
    route.cloud_after_local_failure_ms = cloud_wait_after_local_failure_ms(p.audio_ms);
    request.run_has_local_model = model.has_value();
    if (!p.mock) {
        // The record's duration field carries the cloud's head start, not a measured time.
        log_record(diagnostics::LogLevel::Info, "recognition_route",
                   fmt::format("route:local_model={} early_local={} warm=false forced={} network={} cloud_blocked={} "
                               "prepared={}",
                               local_model_id(model), word(route.early_local), word(forced), word(s.account->online()),
                               word(p.cloud.cloud_blocked), word(in.pending_preparation.has_value())),
                   std::nullopt, route.head_start_ms);
    }
    p.local_language = languages.first;
    return p;
}

// Truncates toward zero, so 1.9 ms counts as 1. An `origin_` plus whole milliseconds therefore
// reads back as the same number once the clock stands there.
std::int64_t ms_between(MonoTime from, MonoTime to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// The held-back cloud call's wait for its release; `on_dropped` when the run drops it unfired.
runtime::Task<void> await_release(std::shared_ptr<runtime::OneshotReceiver<Unit>> held, std::function<void()> on_dropped) {
    // The receiver is shared, so it lives as long as this wait even if the lambda that started it
    // is gone. `recv` fails when the sender is destroyed without sending, and that is the only
    // case in which `on_dropped` is called.
    auto wait = held->recv();
    Result<Unit> released = co_await std::move(wait);
    if (!released && on_dropped) on_dropped();
}

// Awaits one side of the race and hands its answer on; a side that fails by an exception
// answers "internal" with the failure's text. `put` keeps what the side's task refers to alive.
template <class R>
runtime::Task<void> answer_into(runtime::Task<R> side, std::function<void(R)> put) {
    // `folded` turns an exception into a failed result. Without it a throwing side would never
    // call `put`, and the race would wait for an answer that cannot come.
    auto outcome = co_await runtime::detail::folded(std::move(side), "task failed: ");
    put(outcome ? std::move(outcome).value() : R(fail(TranscribeError::local("internal", outcome.error()))));
}

}  // namespace

// Stop handle and stage are written in one update, so nobody sees the stage "Local" without a
// handle to stop it. False means that the flow does not know the run.
Result<bool> register_local_recognition(FlowHost& host, std::uint64_t run, const LocalStop& stop) {
    return update_run_state(host, run, [&stop](FlowInner& inner) {
        inner.current.local_stop = stop;
        inner.current.state["stage"] = "Local";
        inner.current.state["localFallbackStatus"] = "preparing";
    });
}

Status record_cloud_outcome_of_run(FlowHost& host, const RunRequest& request, std::uint64_t run_epoch, bool own_key,
                                   const CloudOutcome& outcome) {
    // An own-key run leaves the flow's record of cloud outcomes untouched.
    if (own_key) return {};
    const Json audio_ms = audio_ms_json(request);
    ORVI_TRY(bool found, update_run_state(host, std::nullopt, [&](FlowInner& inner) {
        record_cloud_outcome(inner, run_epoch, audio_ms, outcome);
    }));
    // Only a failing update is passed on; a run that was not found counts as success.
    ignore_result(found, "a run that moved on keeps its own state");
    return {};
}

namespace {

// One run of the driver between its steps: what it was given, what `prepare_run` read, its
// audio, the two sides' answers and the race between them. The steps run in the order of
// `run_dictation_flow`; the sides' tasks hold none of this, only what they share with it.
class DriverRun {
public:
    // Members are initialised in the order they are declared, not in the order of this list: `s_`
    // needs `services_`, `host_` and `queue_` need `s_`, and `race_` needs `p_`. Moving the
    // declarations can break that.
    DriverRun(std::shared_ptr<RunDriverServices> services, RunDriverInputs in, Prepared p)
        : services_(std::move(services)),
          s_(*services_),
          host_(*s_.host),
          in_(std::move(in)),
          p_(std::move(p)),
          queue_(s_.queue),
          race_(p_.route) {}

    bool mock() const { return p_.mock; }
    // The local model's preparation the run goes on with: the one handed in, or one started
    // now when the route goes local early; none without a local model.
    void choose_preparation();
    // The recording's audio, for both sides: from memory, else the stored audio.
    runtime::Task<Status> load_audio();
    // The direct call: no cloud task, so neither the account nor the cloud block matters.
    runtime::Task<Status> transcribe_directly();
    // The cloud side's task; held back until released when the route forces local first.
    void start_cloud();
    // The race, until it is over or the run is gone.
    runtime::Task<void> race();
    // What the race's end makes of the run.
    runtime::Task<Status> finish();

private:
    State& flow() { return host_.flow_state(); }
    // Counts from `origin_`, which `race` sets, so the value means nothing before the race has
    // started. The race's deadlines use the same scale.
    std::int64_t now_ms() const { return ms_between(origin_, s_.clock->now()); }
    void fire_release();
    void perform(const RaceStep& step);
    // False (and the run gone) when the flow no longer knows the run.
    bool start_local();
    // The next step from an answer that came or the deadline that passed; false for neither.
    bool take_next_step(const std::optional<MonoTime>& deadline);
    runtime::Task<Result<std::uint64_t>> hand_on(const TranscribeResponse& response);
    Status record_cloud(const CloudOutcome& outcome);
    TranscribeError cloud_error();
    bool still_ours();
    // A refusal that ended the session moved the epoch on itself: the user is still told.
    bool failure_ours(const TranscribeError& error);
    runtime::Task<Status> deliver_cloud_result();
    runtime::Task<Status> end_without_result(RaceEnd end);
    runtime::Task<Status> deliver_local_result();
    runtime::Task<Status> commit_local_result(const TranscribeResponse& response);
    // The cloud's answer after a delivered local result, awaited without limit.
    runtime::Task<Status> settle_cloud_after_local(std::uint64_t handed);

    std::shared_ptr<RunDriverServices> services_;
    RunDriverServices& s_;
    FlowHost& host_;
    RunDriverInputs in_;
    Prepared p_;
    ResultQueueServices queue_;
    // Can be empty although `in_` names a model, because `prepare_run` may have dropped it; the
    // later steps use this one.
    std::optional<std::uint8_t> model_;
    std::optional<runtime::OneshotReceiver<LeaseDelivery>> pending_;
    std::optional<transport::PreparedAudio> audio_;
    std::shared_ptr<Answers> answers_ = std::make_shared<Answers>();
    // Present only while the cloud call is held back. Destroying it unsent counts as a dropped
    // release and aborts that call.
    std::optional<runtime::OneshotSender<Unit>> release_;
    RunRace race_;
    // The step being waited on; it stays in place until an answer or a deadline replaces it.
    RaceStep step_;
    MonoTime origin_;
    std::optional<LocalStop> stop_;
    bool local_started_ = false;
    // Ends the race loop without a result and makes `finish` answer "cancelled".
    bool gone_ = false;
    // Copies taken from `answers_` when the race is told of them. A set value means that this
    // answer has been used and is not waited for again.
    std::optional<CloudLegResult> cloud_;
    std::optional<LocalOutcome> local_;
    bool prepared_seen_ = false;
};

void DriverRun::choose_preparation() {
    model_ = p_.route.local_model ? in_.local_model : std::nullopt;
    pending_ = std::move(in_.pending_preparation);
    // A preparation handed in for a model that the run no longer uses is given up here.
    if (!model_) pending_.reset();
    // Only starts one when none was handed in, so the model is not prepared twice. A route that is
    // not early gets no preparation here, and the local job may then receive none.
    if (model_ && p_.route.early_local && !p_.mock && !pending_) {
        pending_ = s_.speech->start_local_preparation(*model_);
    }
}

runtime::Task<Status> DriverRun::load_audio() {
    audio_ = s_.speech->take_audio(in_.dictation_id);
    if (!audio_) {
        // Gone from memory (a retry after a restart, or of an older dictation): the stored audio.
        auto reload_job = [services = services_, id = in_.dictation_id] { return services->history->reload_audio(id); };
        Result<transport::PreparedAudio> reloaded = co_await s_.runtime->spawn_blocking(std::move(reload_job));
        if (!reloaded) {
            log_stored_audio_failure(reloaded.error());
            // Audio that is gone for good gets its own code; any other read failure becomes
            // "internal", with its text left in the log.
            co_return fail(stored_audio_gone(reloaded.error()) ? kAudioUnavailableCode : "internal");
        }
        audio_ = std::move(reloaded).value();
    }
    // Both sides need the audio: this copy goes with the cloud call, and `audio_` stays for the
    // local job.
    p_.cloud.call.audio = *audio_;
    co_return Status{};
}

// Settings, language and epoch are those read at the start, so a change made during the run does
// not affect how its result is processed. The number that comes back is what the follow-up calls
// for a local fallback or a late cloud text expect.
runtime::Task<Result<std::uint64_t>> DriverRun::hand_on(const TranscribeResponse& response) {
    RunResult result;
    result.dictation_id = in_.dictation_id;
    result.run = in_.run;
    result.run_epoch = p_.epoch;
    result.language = p_.language;
    result.request = in_.request;
    result.settings = p_.settings;
    result.response = response;
    return process_run_result(queue_, std::move(result));
}

runtime::Task<Status> DriverRun::transcribe_directly() {
    auto transcribe = [speech = s_.speech](transport::TranscribeRecordingCall call) {
        return speech->transcribe(std::move(call));
    };
    // The call is moved out of `p_`, so `start_cloud` must not follow. This path starts no race
    // and records no cloud outcome; a failure leaves as its bare code.
    auto call = request_cloud_transcription(std::move(transcribe), std::move(p_.cloud.call));
    CloudLegResult mocked = co_await std::move(call);
    if (!mocked) co_return fail(mocked.error().code);
    auto queued = hand_on(mocked->response);
    Result<std::uint64_t> handed = co_await std::move(queued);
    if (!handed) co_return fail(handed.error());
    co_return Status{};
}

void DriverRun::start_cloud() {
    // When local goes first, the call is set up now but waits for `fire_release`. `release_wait`
    // has to be in place before the call is handed to the task below.
    if (p_.route.forced) {
        auto [sender, receiver] = runtime::make_oneshot<Unit>();
        release_.emplace(std::move(sender));
        auto held = std::make_shared<runtime::OneshotReceiver<Unit>>(std::move(receiver));
        // A release dropped without firing (the run ended) stops the held-back call.
        std::function<void()> on_dropped = [speech = s_.speech, run_id = in_.run_id] { speech->abort_cloud(run_id); };
        p_.cloud.call.release_wait = [held, on_dropped] { return await_release(held, on_dropped); };
    }
    auto put = [services = services_, answers = answers_](CloudLegResult result) {
        answers->put_cloud(std::move(result));
    };
    s_.runtime->spawn(answer_into<CloudLegResult>(s_.speech->cloud(p_.cloud), std::move(put)));
}

// The exchange empties `release_` first, so a second call does nothing. That matters because a
// race action and `deliver_local_result` can both ask for the release in one run.
void DriverRun::fire_release() {
    if (auto sender = std::exchange(release_, std::nullopt))
        ignore_result(sender->send(Unit{}), "a closed channel means the receiver is gone");
}

// --- the race --------------------------------------------------------------------------------

runtime::Task<void> DriverRun::race() {
    // Has to be set before `start`, since every time the race sees is measured from here.
    origin_ = s_.clock->now();
    step_ = race_.start(now_ms());
    perform(step_);
    while (!race_.over() && !gone_) {
        std::optional<MonoTime> deadline;
        // The largest value stands for no limit; added to `origin_` it would overflow, so it is
        // treated like a missing deadline.
        if (step_.deadline_ms && *step_.deadline_ms != std::numeric_limits<std::int64_t>::max()) {
            deadline = origin_ + std::chrono::milliseconds(*step_.deadline_ms);
        }
        // A side that has already been heard is masked out. Otherwise its stored answer would end
        // every later wait at once and the loop would spin.
        auto wait = wait_for(answers_, step_.wait_cloud && !cloud_, step_.wait_local && !local_,
                             step_.wait_local && !prepared_seen_, deadline, s_.clock);
        co_await std::move(wait);
        // A wake-up can find nothing due, for example an answer this step does not ask for; the
        // loop then waits on the unchanged step again.
        if (take_next_step(deadline)) perform(step_);
    }
}

// At most one event is passed on per call, in the order answer, preparation, deadline. An answer
// that has arrived therefore beats a deadline that passed meanwhile.
bool DriverRun::take_next_step(const std::optional<MonoTime>& deadline) {
    bool cloud_due = false, local_due = false, prepared_due = false;
    {
        // The flags are read under the lock and used after it. They cannot go stale, because the
        // fields of `answers_` are set but never cleared.
        std::lock_guard lock(answers_->mutex);
        cloud_due = step_.wait_cloud && !cloud_ && answers_->cloud.has_value();
        local_due = step_.wait_local && !local_ && answers_->local.has_value();
        prepared_due = step_.wait_local && !prepared_seen_ && answers_->prepared;
    }
    // Both sides ready: a fair choice of the one looked at first; the other stays for later.
    if (cloud_due && local_due) (cloud_first(*s_.random) ? local_due : cloud_due) = false;
    // If both were ready, the side not chosen stays in `answers_`, and the next wait returns at
    // once if the new step still asks for it.
    if (cloud_due) {
        {
            std::lock_guard lock(answers_->mutex);
            cloud_ = *answers_->cloud;
        }
        step_ = race_.on_cloud(now_ms(), answer_of(*cloud_));
    } else if (local_due) {
        {
            std::lock_guard lock(answers_->mutex);
            local_ = *answers_->local;
        }
        step_ = race_.on_local(now_ms(), answer_of(*local_));
    } else if (prepared_due) {
        // Remembered so that the preparation is reported to the race once and no longer wakes it.
        prepared_seen_ = true;
        step_ = race_.on_local_prepared(now_ms());
    } else if (deadline && s_.clock->now() >= *deadline) {
        step_ = race_.on_deadline(now_ms());
    } else {
        // `step_` is left as it is, so the caller must not perform it a second time.
        return false;
    }
    return true;
}

// Actions run in the order the race lists them. If the local side cannot start because the run is
// gone, the remaining ones are skipped; the held release and `gone_` take care of the end.
void DriverRun::perform(const RaceStep& step) {
    for (const RaceLog& log : step.logs) log_race(log);
    for (RaceAction action : step.actions) {
        switch (action) {
            case RaceAction::StartLocal:
                if (!start_local()) return;
                break;
            case RaceAction::StopLocal:
                // Empty until `start_local` has run, so a stop before that has nothing to do.
                if (stop_) stop_->fire();
                break;
            case RaceAction::FireRelease: fire_release(); break;
            case RaceAction::AbortCloud: s_.speech->abort_cloud(in_.run_id); break;
        }
    }
}

// Requires `model_` and `audio_` to be set, as both are dereferenced for the job. The stop handle
// comes in two forms, a flag to poll and a channel to wait on, and is registered before the job
// starts so that a stop can reach it from the beginning.
bool DriverRun::start_local() {
    auto [sender, receiver] = runtime::make_watch<bool>(false);
    stop_ = LocalStop{std::make_shared<std::atomic<bool>>(false),
                      std::make_shared<runtime::WatchSender<bool>>(std::move(sender))};
    auto registered = register_local_recognition(host_, in_.run, *stop_);
    // A failed update is treated like an unknown run: both end the race as gone.
    if (!registered || !*registered) {
        gone_ = true;
        return false;
    }
    local_started_ = true;
    if (!s_.local_worker) {
        // A missing worker is reported as an ordinary local failure through `answers_`, so the
        // race can go on with the cloud without a special case.
        answers_->put_local(fail(TranscribeError::local(kNoLocalEngineCode, kNoLocalEngineText)));
        return true;
    }
    // The job takes copies or shares, plus the preparation itself, which leaves `pending_` empty.
    // Its prepared signal also fires when the job is destroyed, so the race hears of it either
    // way.
    LocalRecognitionJob job{in_.dictation_id,
                            *model_,
                            *audio_,
                            p_.local_language,
                            p_.vocabulary,
                            p_.style_note,
                            stop_->flag,
                            std::move(receiver),
                            std::exchange(pending_, std::nullopt),
                            PreparedSignal([answers = answers_] { answers->put_prepared(); })};
    auto put = [worker = s_.local_worker, answers = answers_](LocalOutcome result) {
        answers->put_local(std::move(result));
    };
    s_.runtime->spawn(answer_into<LocalOutcome>(s_.local_worker->recognise(std::move(job)), std::move(put)));
    return true;
}

// --- the run's end ---------------------------------------------------------------------------

Status DriverRun::record_cloud(const CloudOutcome& outcome) {
    return record_cloud_outcome_of_run(host_, in_.request, p_.epoch, p_.own_key, outcome);
}

// A time-out decided by the race comes first, since there may be no answer to read an error from.
// "internal" is left for a call made without a stored failure.
TranscribeError DriverRun::cloud_error() {
    if (race_.cloud_timed_out()) return TranscribeError::of(kServiceUnreachableCode, "", true);
    return cloud_ && !*cloud_ ? cloud_->error() : TranscribeError::local("internal", "");
}

// Both must hold: the flow still knows the run, and the account epoch is the one from the start. A
// result from before an account change is therefore not delivered.
bool DriverRun::still_ours() { return is_known_run(flow(), in_.run) && s_.account->account_epoch() == p_.epoch; }

bool DriverRun::failure_ours(const TranscribeError& error) {
    return error.session_ended ? is_known_run(flow(), in_.run) : still_ours();
}

runtime::Task<Status> DriverRun::finish() {
    // The stop handle is taken out of the flow's state on every kind of end, including a cancelled
    // one, so that it does not outlast the recognition it stops.
    if (local_started_) {
        ignore_result(update_run_state(host_, in_.run, [](FlowInner& inner) { inner.current.local_stop.reset(); }),
                      "a poisoned flow lock fails every later command; the next publish carries this state");
    }
    if (gone_) co_return fail("cancelled");
    // The race loop ends only when the race is over or the run is gone, so `Waiting` is a fallback
    // that leads to "internal".
    const RaceEnd end = race_.over() ? step_.end : RaceEnd::Waiting;
    if (end == RaceEnd::CloudResult) {
        auto delivered = deliver_cloud_result();
        co_return co_await std::move(delivered);
    }
    if (end == RaceEnd::LocalResult) {
        auto delivered = deliver_local_result();
        co_return co_await std::move(delivered);
    }
    auto ended = end_without_result(end);
    co_return co_await std::move(ended);
}

// Needs a successful `cloud_`. The reference stays valid across the waits because nothing here
// reassigns that member.
runtime::Task<Status> DriverRun::deliver_cloud_result() {
    const transport::TranscribeOutcome& outcome = cloud_->value();
    // Recorded before the run is checked, so a cloud success counts even when the run has been
    // dropped meanwhile.
    ORVI_CO_CHECK(record_cloud(CloudOutcome::succeeded(outcome.elapsed_ms)));
    if (!is_known_run(flow(), in_.run)) co_return fail("cancelled");
    auto flush = s_.history->flush_pending_edit(in_.dictation_id);
    // A pending edit is written out before the new result is processed; if that fails, the result
    // is not handed on.
    ORVI_CO_CHECK(co_await std::move(flush));
    auto queued = hand_on(outcome.response);
    Result<std::uint64_t> handed = co_await std::move(queued);
    if (!handed) co_return fail(handed.error());
    co_return apply_late_cloud_result(queue_, in_.dictation_id, *handed, outcome.response.text);
}

// Each case records the cloud outcome first, so a cancelled run is recorded as well. The code
// returned is what `end_failed_run` later chooses its branch by.
runtime::Task<Status> DriverRun::end_without_result(RaceEnd end) {
    switch (end) {
        // Unlike the next two cases, this one saves and reports the failure without checking that
        // the run is still current.
        case RaceEnd::NoCredits: {
            const TranscribeError error = cloud_error();
            ORVI_CO_CHECK(record_cloud(CloudOutcome::failed(error)));
            auto failure = record_run_failure(s_, in_.dictation_id, error);
            ORVI_CO_CHECK(co_await std::move(failure));
            co_return fail(kNoCreditsCode);
        }
        case RaceEnd::CloudFailure: {
            const TranscribeError error = cloud_error();
            ORVI_CO_CHECK(record_cloud(CloudOutcome::failed(error)));
            if (is_code(error.code, TranscribeErrorCode::Cancelled) || !failure_ours(error))
                co_return fail("cancelled");
            auto failure = record_run_failure(s_, in_.dictation_id, error);
            ORVI_CO_CHECK(co_await std::move(failure));
            co_return fail(error.code);
        }
        case RaceEnd::CloudAloneFailure: {
            TranscribeError error = cloud_error();
            ORVI_CO_CHECK(record_cloud(CloudOutcome::failed(error)));
            if (is_code(error.code, TranscribeErrorCode::Cancelled) || !failure_ours(error))
                co_return fail("cancelled");
            const bool cloud_only = in_.request.cloud_only;
            // The network is asked again at this point. The replacement comes after
            // `record_cloud`, so the record keeps the real cloud error while the user is told that
            // the offline model is missing.
            if (!cloud_only && !s_.account->online())
                error = TranscribeError::of("offline_model_missing", kOfflineModelMissingText, false);
            // A cloud-only request leaves no failed run in the history and sends no failure event;
            // only the code goes back.
            if (!cloud_only) {
                auto failure = record_run_failure(s_, in_.dictation_id, error);
                ORVI_CO_CHECK(co_await std::move(failure));
            }
            co_return fail(error.code);
        }
        // `finish` handles both results itself, so arriving here with one of them is answered with
        // "internal".
        case RaceEnd::LocalResult:
        case RaceEnd::CloudResult:
        case RaceEnd::Waiting: break;
    }
    co_return fail("internal");
}

// A local result: committed here, then handed on; the cloud is awaited afterwards.
runtime::Task<Status> DriverRun::deliver_local_result() {
    if (!still_ours()) co_return fail("cancelled");
    // A copy, as it is used on both sides of several waits.
    const TranscribeResponse response = local_->value();
    auto committed = commit_local_result(response);
    ORVI_CO_CHECK(co_await std::move(committed));
    // A held-back cloud call may go only once the local result is stored. If the commit fails,
    // this line is not reached, and the unsent release aborts the call when the run is destroyed.
    fire_release();
    auto queued = hand_on(response);
    Result<std::uint64_t> handed = co_await std::move(queued);
    if (!handed) co_return fail(handed.error());
    // Needs the number from `hand_on`, so it cannot come earlier.
    ORVI_CO_CHECK(mark_local_fallback(host_, *handed));
    auto settled = settle_cloud_after_local(*handed);
    co_return co_await std::move(settled);
}

runtime::Task<Status> DriverRun::commit_local_result(const TranscribeResponse& response) {
    const std::optional<std::int64_t> audio_ms = in_.request.audio_ms;
    RunCommit commit;
    commit.dictation_id = in_.dictation_id;
    commit.response = response;
    // The stored row gets 0 for an unknown length, while the event below keeps it as missing.
    commit.duration_ms_sent = audio_ms.value_or(0);
    commit.language = p_.local_language;
    commit.recipe_name = local_model_id(model_);
    commit.is_local = true;
    // The commit is copied into the job together with a share of the services, because it runs on
    // a blocking thread.
    auto commit_job = [services = services_, commit] { return services->history->commit_run(commit); };
    Status committed = co_await s_.runtime->spawn_blocking(std::move(commit_job));
    if (!committed) co_return fail(committed.error());
    // The events follow the commit, so a listener that reloads the dictation finds the new result;
    // a failed commit sends none of them.
    s_.events->timing_mark(in_.dictation_id, "localResultSaved");
    s_.events->dictations_changed(in_.dictation_id);
    TranscribeDone done;
    done.dictation_id = in_.dictation_id;
    done.response = response;
    done.duration_ms_raw = audio_ms;
    done.duration_ms_sent = audio_ms;
    s_.events->transcribe_done(done);
    co_return Status{};
}

runtime::Task<Status> DriverRun::settle_cloud_after_local(std::uint64_t handed) {
    // Pending means that the race ended before the cloud was heard. The outcome is still recorded,
    // and a success offers its text as a late replacement for the local one.
    if (race_.cloud() == SideState::Pending) {
        auto wait = wait_for(answers_, true, false, false, std::nullopt, s_.clock);
        co_await std::move(wait);
        {
            std::lock_guard lock(answers_->mutex);
            cloud_ = *answers_->cloud;
        }
        if (*cloud_) {
            ORVI_CO_CHECK(record_cloud(CloudOutcome::succeeded((*cloud_)->elapsed_ms)));
            ORVI_CO_CHECK(apply_late_cloud_result(queue_, in_.dictation_id, handed, (*cloud_)->response.text));
        } else {
            // A late failure is only recorded. The local result has been delivered, so the run
            // still ends as a success.
            ORVI_CO_CHECK(record_cloud(CloudOutcome::failed(cloud_->error())));
        }
    } else if (race_.cloud() == SideState::Failed) {
        // Goes through `cloud_error` because the side may have failed by time-out, with no answer
        // stored.
        ORVI_CO_CHECK(record_cloud(CloudOutcome::failed(cloud_error())));
    }
    co_return Status{};
}

}  // namespace

// The order is fixed: the preparation must be chosen before the race can start the local side, and
// the audio must be loaded before the cloud call is passed on. `run` lives in this coroutine's
// frame, so it outlasts all its steps, and its end drops an unsent release.
runtime::Task<Status> run_dictation_flow(std::shared_ptr<RunDriverServices> services, RunDriverInputs in) {
    ORVI_CO_TRY(Prepared p, prepare_run(*services, in));
    DriverRun run(std::move(services), std::move(in), std::move(p));
    run.choose_preparation();
    auto loaded = run.load_audio();
    ORVI_CO_CHECK(co_await std::move(loaded));
    if (run.mock()) {
        auto direct = run.transcribe_directly();
        co_return co_await std::move(direct);
    }
    run.start_cloud();
    auto raced = run.race();
    co_await std::move(raced);
    auto ended = run.finish();
    co_return co_await std::move(ended);
}

// The first matching branch wins: cancelled, then restored, then a quiet end for missing or too
// short speech, then a visible error. A cancelled run is therefore not restored even if `restored`
// is set.
void end_failed_run(FlowHost& host, std::uint64_t run, const std::string& code, const Json& base, bool restored) {
    State& flow = host.flow_state();
    if (is_code(code, TranscribeErrorCode::Cancelled)) {
        const bool owner = is_active_run(flow, run);
        bool from_file = false;
        ignore_result(update_run_state(host, run,
                                       [&](FlowInner& inner) {
                                           set_run_phase(inner.current.state, RunPhase::Ready);
                                           from_file = is_text(inner.current.state, "source", "file");
                                       }),
                      "a poisoned flow lock fails every later command; the next publish carries this state");
        // Only the active run may hide the pill, as otherwise it would take away the pill of
        // another run; a run from a file leaves it alone.
        if (owner && !from_file)
            ignore_result(host.hide_pill_window(), "a pill left shown is hidden by the next state it receives");
    } else if (restored) {
        ignore_result(update_run_state(host, run,
                                       [&](FlowInner& inner) {
                                           Json& state = inner.current.state;
                                           for (const char* key :
                                                {"text", "textOriginal", "dictation", "recognitionSource",
                                                 "cloudUpgrade", "textActions", "insertedAt", "delivery", "error",
                                                 "errorShort", "retryAction"}) {
                                               // Puts back what the state held before the run. A
                                               // key missing from `base` becomes null instead of
                                               // keeping the run's value: with "text" but no
                                               // "error" in `base`, the old text returns and the
                                               // error is cleared.
                                               state[key] = base.is_object() && base.contains(key) ? base[key] : Json();
                                           }
                                           set_run_phase(state, RunPhase::Ready);
                                       }),
                      "a poisoned flow lock fails every later command; the next publish carries this state");
        ignore_result(settle_parked_run(host, run, SettleKind::QuietOrRestore),
                      "a poisoned flow lock fails every later command; the next publish carries this state");
    } else if (is_code(code, TranscribeErrorCode::NoSpeech) || is_code(code, TranscribeErrorCode::AudioTooShort)) {
        ignore_result(update_run_state(host, run,
                                       [&](FlowInner& inner) {
                                           const bool from_file = is_text(inner.current.state, "source", "file");
                                           // For a file every quiet end is shown as "no_speech",
                                           // so a recording that was too short is not reported as
                                           // such there.
                                           apply_quiet_end(inner.current.state, from_file ? "no_speech" : code);
                                       }),
                      "a poisoned flow lock fails every later command; the next publish carries this state");
        auto settled = settle_parked_run(host, run, SettleKind::QuietOrRestore);
        // Settling can yield another run's number, and the timer is then armed for that one; if it
        // fails, this run's own number is used.
        ignore_result(arm_auto_close(host, kReadyAutoCloseMs, settled ? *settled : run),
                      "without the timer the pill stays until the user closes it");
    } else {
        ignore_result(update_run_state(host, run,
                                       [&](FlowInner& inner) {
                                           apply_error_end(inner.current.state, code);
                                           inner.current.state["autoCloseMs"] = nullptr;
                                       }),
                      "a poisoned flow lock fails every later command; the next publish carries this state");
        // Read before settling, so the timer below depends on which run was active when the error
        // was published.
        const bool current = is_active_run(flow, run);
        ignore_result(settle_parked_run(host, run, SettleKind::ErrorEnd),
                      "a poisoned flow lock fails every later command; the next publish carries this state");
        // An error closes the pill too (a pointer on it holds it); the history keeps the retry.
        // A parked run that failed leaves the pill to the run it shows.
        if (current)
            ignore_result(arm_auto_close(host, kResultAutoCloseMs, run),
                          "without the timer the pill stays until the user closes it");
    }
}

// The outermost step: it returns no status, so every outcome has to end up in the flow's state
// here. It keeps its own share of `services`, which keeps `host` and `flow` valid across the wait.
runtime::Task<void> run_dictation_task(std::shared_ptr<RunDriverServices> services, RunDriverInputs inputs) {
    FlowHost& host = *services->host;
    State& flow = host.flow_state();
    // These values are copied out because `inputs` is moved into the flow below.
    const std::string dictation_id = inputs.dictation_id;
    const std::uint64_t run = inputs.run;
    const bool cloud_only = inputs.request.cloud_only;
    const Json base = inputs.base_state;
    auto driver = run_dictation_flow(services, std::move(inputs));
    Status outcome = co_await std::move(driver);
    // Dropped for every outcome, including a run that the flow has already forgotten.
    services->events->drop_stage_trace(dictation_id);
    if (!is_known_run(flow, run)) co_return;
    if (!outcome) {
        // Ownership is given up before `end_failed_run` publishes the end.
        ignore_result(update_run_state(host, run, [](FlowInner& inner) { release_run_ownership(inner); }),
                      "a poisoned flow lock fails every later command; the next publish carries this state");
        // A run that could not record its end on a full disk says so by the disk's code.
        const std::string code = is_disk_full_text(outcome.error()) ? std::string(kDiskFullCode) : outcome.error();
        // True only for a cloud-only request whose stored dictation came from local recognition:
        // the earlier result is shown again instead of an error. If loading fails it stays false,
        // and the failure takes the normal path.
        bool restored = false;
        if (cloud_only && services->queue.load_dictation) {
            auto loaded = services->queue.load_dictation(dictation_id);
            restored = loaded && *loaded && (*loaded)->recognition_source == std::optional<std::string>("local");
        }
        end_failed_run(host, run, code, base, restored);
    }
    // Reached after success and failure alike, and last, so a parked run is settled only after its
    // end has been written.
    ignore_result(settle_parked_run(host, run, SettleKind::DeliveryOver),
                  "a poisoned flow lock fails every later command; the next publish carries this state");
}

}  // namespace orvi::dictation_flow
