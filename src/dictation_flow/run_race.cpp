/*
 * Decides, as a state machine, whether a run takes its text from the cloud or from the local
 * model. The caller calls start first, then reports answers, local readiness and expired
 * deadlines; each call returns a step with actions to carry out, logs, the sides to wait for and
 * the next deadline. Nothing here sleeps or reads a clock, since the time is passed in. Each
 * side's state, the phase and one shared deadline carry over between calls, and finish closes the
 * race.
 */
#include "dictation_flow/detail/run_race.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/error_codes.hpp"
#include "dictation_flow/detail/flow_state.hpp"

namespace orvi::dictation_flow {

namespace {

constexpr const char* kPreparationLimitName = "local_preparation_limit";
constexpr const char* kRecognitionLimitName = "local_recognition_limit";

// Saturates at the largest int64 instead of overflowing. A negative now_ms is counted as 0 when
// measuring the room left, so that subtraction cannot overflow either.
std::int64_t deadline_after(std::int64_t now_ms, std::uint64_t ms) {
    const auto room = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - std::max<std::int64_t>(now_ms, 0));
    return ms >= room ? std::numeric_limits<std::int64_t>::max() : now_ms + static_cast<std::int64_t>(ms);
}

std::uint64_t since(std::int64_t from_ms, std::int64_t now_ms) {
    return now_ms > from_ms ? static_cast<std::uint64_t>(now_ms - from_ms) : 0;
}

// The local side's word in the race record.
std::string local_word(SideState local, const std::string& code) {
    if (local == SideState::Succeeded) return "ok";
    if (is_code(code, TranscribeErrorCode::Cancelled)) return "cancelled";
    // Short codes without a space go into the record as they are; a space would blur the "local=…
    // cloud=…" fields.
    if (code.size() < 41 && code.find(' ') == std::string::npos) return code;
    return "fail";
}

std::string cloud_word(SideState cloud) {
    if (cloud == SideState::Succeeded) return "ok";
    return cloud == SideState::Failed ? "failed" : "pending";
}

}  // namespace

// Half the audio length on top of 30 seconds, with the extra capped at 210 seconds. One minute of
// audio gives 30000 + 30000 = 60000 ms; from seven minutes on the limit stays at 240000 ms.
// Without a usable length it is 30000 ms.
std::uint64_t local_recognition_limit_ms(const Json& audio_ms) {
    const std::optional<std::uint64_t> ms = json_u64(&audio_ms);
    return 30000 + (ms ? std::min<std::uint64_t>(*ms / 2, 210000) : 0);
}

// A quarter of the audio length on top of 15 seconds: one minute gives 15000 + 15000 = 30000 ms,
// and from two minutes on it stays at 45000 ms.
std::uint64_t cloud_wait_after_local_failure_ms(const Json& audio_ms) {
    const std::optional<std::uint64_t> ms = json_u64(&audio_ms);
    return 15000 + (ms ? std::min<std::uint64_t>(*ms / 4, 30000) : 0);
}

// The low bit of one random byte makes this an even choice; if no randomness is available, the
// cloud goes first.
bool cloud_first(platform::RandomSource& random) {
    std::array<std::uint8_t, 1> byte{};
    if (!random.fill(byte)) return true;
    return (byte[0] & 1) == 0;
}

// The order of the tests matters: without a local model the cloud runs alone even when the route
// is forced. In the head start the deadline is not a failure limit but the moment the local side
// joins in.
RaceStep RunRace::start(std::int64_t now_ms) {
    RaceStep step;
    if (!route_.local_model) {
        phase_ = Phase::CloudAlone;
    } else if (route_.forced) {
        phase_ = Phase::LocalAlone;
        start_local(step, now_ms);
    } else if (route_.early_local) {
        phase_ = Phase::Race;
        start_local(step, now_ms);
    } else {
        phase_ = Phase::HeadStart;
        deadline_ = deadline_after(now_ms, route_.head_start_ms);
    }
    fill_wait(step);
    return step;
}

// Replaces any head-start deadline with the preparation limit. The start time also covers
// preparation, so the elapsed time in later logs includes it.
void RunRace::start_local(RaceStep& step, std::int64_t now_ms) {
    step.actions.push_back(RaceAction::StartLocal);
    local_ = SideState::Pending;
    local_stage_ = LocalStage::Preparing;
    local_started_ms_ = now_ms;
    deadline_ = deadline_after(now_ms, kLocalPreparationLimitMs);
}

// LocalAlone does not ask the caller to wait for the cloud, yet on_cloud still records an answer
// that arrives then. HoldLocal waits for the cloud only, as the local answer is already in.
void RunRace::fill_wait(RaceStep& step) {
    step.end = RaceEnd::Waiting;
    step.wait_cloud = phase_ == Phase::CloudAlone || phase_ == Phase::HeadStart || phase_ == Phase::Race ||
                      phase_ == Phase::HoldLocal || phase_ == Phase::CloudAfterLocal;
    step.wait_local = phase_ == Phase::LocalAlone || phase_ == Phase::Race;
    step.deadline_ms = deadline_;
}

RaceStep& RunRace::finish(RaceStep& step, RaceEnd end) {
    phase_ = Phase::Over;
    deadline_.reset();
    step.wait_cloud = false;
    step.wait_local = false;
    step.deadline_ms.reset();
    step.end = end;
    return step;
}

// A no-credits failure counts as a refusal only while the route lacks model_ready_mark; with the
// mark it is treated like any other cloud failure.
bool RunRace::no_credits_refusal() const {
    return cloud_ == SideState::Failed && cloud_code_ == kNoCreditsCode && !route_.model_ready_mark;
}

RaceStep RunRace::on_cloud(std::int64_t now_ms, const SideAnswer& answer) {
    RaceStep step;
    // The first cloud answer is final: repeats, and answers after the end, change nothing.
    if (phase_ == Phase::Over || cloud_ != SideState::Pending) {
        fill_wait(step);
        if (phase_ == Phase::Over) step.end = RaceEnd::Waiting;
        return step;
    }
    cloud_ = answer.ok ? SideState::Succeeded : SideState::Failed;
    cloud_code_ = answer.ok ? std::string() : answer.code;
    switch (phase_) {
        case Phase::CloudAlone:
            return finish(step, answer.ok ? RaceEnd::CloudResult : RaceEnd::CloudAloneFailure);
        case Phase::HeadStart:
            deadline_.reset();
            if (answer.ok) return finish(step, RaceEnd::CloudResult);
            if (no_credits_refusal()) return finish(step, RaceEnd::NoCredits);
            // A cloud failure during the head start brings the local side in at once instead of
            // waiting out the deadline.
            phase_ = Phase::LocalAlone;
            start_local(step, now_ms);
            fill_wait(step);
            return step;
        case Phase::Race:
            if (answer.ok || no_credits_refusal()) {
                step.actions.push_back(RaceAction::StopLocal);
                // Settling the local side here makes on_local ignore an answer that still arrives
                // after the stop.
                local_ = SideState::Failed;
                local_code_ = "cancelled";
                deadline_.reset();
                return outcomes(step, now_ms);
            }
            // The local side keeps running under the deadline it already has.
            phase_ = Phase::LocalAlone;
            fill_wait(step);
            return step;
        case Phase::HoldLocal:
            return outcomes(step, now_ms);
        case Phase::CloudAfterLocal:
            deadline_.reset();
            return finish(step, answer.ok ? RaceEnd::CloudResult : RaceEnd::CloudFailure);
        case Phase::LocalAlone:
            // A held-back or already answered cloud: kept for the outcomes.
            fill_wait(step);
            return step;
        case Phase::Over:
            break;
    }
    fill_wait(step);
    return step;
}

RaceStep RunRace::on_local_prepared(std::int64_t now_ms) {
    RaceStep step;
    if (local_ != SideState::Pending || local_stage_ != LocalStage::Preparing) {
        fill_wait(step);
        return step;
    }
    local_stage_ = LocalStage::Recognising;
    // Recognition gets its own full limit from this moment, whatever preparation used up. A limit
    // of 0 is due immediately, so it is handled as a timeout right here.
    deadline_ = deadline_after(now_ms, route_.local_limit_ms);
    if (route_.local_limit_ms == 0) return on_deadline(now_ms);
    fill_wait(step);
    return step;
}

RaceStep RunRace::on_local(std::int64_t now_ms, const SideAnswer& answer) {
    RaceStep step;
    if (local_ != SideState::Pending || (phase_ != Phase::LocalAlone && phase_ != Phase::Race)) {
        fill_wait(step);
        return step;
    }
    local_ = answer.ok ? SideState::Succeeded : SideState::Failed;
    local_code_ = answer.ok ? std::string() : answer.code;
    deadline_.reset();
    return after_local(step, now_ms);
}

RaceStep& RunRace::after_local(RaceStep& step, std::int64_t now_ms) {
    // A local success in the race is held back when the cloud could still answer with a no-credits
    // refusal, which would override it. An unset online probe counts as offline, and then the
    // local text is used without waiting.
    if (phase_ == Phase::Race && local_ == SideState::Succeeded && !route_.own_key && !route_.model_ready_mark &&
        !route_.forced && route_.online && route_.online()) {
        phase_ = Phase::HoldLocal;
        fill_wait(step);
        return step;
    }
    return outcomes(step, now_ms);
}

RaceStep RunRace::on_deadline(std::int64_t now_ms) {
    RaceStep step;
    // An early or stale timer call is harmless: it just returns the current waits and deadline
    // again.
    if (!deadline_ || now_ms < *deadline_) {
        fill_wait(step);
        return step;
    }
    deadline_.reset();
    switch (phase_) {
        case Phase::HeadStart:
            phase_ = Phase::Race;
            start_local(step, now_ms);
            fill_wait(step);
            return step;
        case Phase::LocalAlone:
        case Phase::Race: {
            const bool preparing = local_stage_ == LocalStage::Preparing;
            const std::uint64_t limit = preparing ? kLocalPreparationLimitMs : route_.local_limit_ms;
            step.actions.push_back(RaceAction::StopLocal);
            step.logs.push_back(RaceLog{"warn", "local_recognition_timed_out",
                                        preparing ? kPreparationLimitName : kRecognitionLimitName, kLocalTimeoutCode,
                                        limit == 0 ? kLocalPreparationLimitMs : limit});
            local_ = SideState::Failed;
            local_code_ = kLocalTimeoutCode;
            // With the local side marked failed, this passes on to outcomes, which may still wait
            // for the cloud.
            return after_local(step, now_ms);
        }
        case Phase::CloudAfterLocal:
            step.actions.push_back(RaceAction::AbortCloud);
            step.logs.push_back(RaceLog{"warn", "cloud_wait_after_local_failure_timed_out", "cloud_after_local_failure",
                                        kServiceUnreachableCode, route_.cloud_after_local_failure_ms});
            cloud_ = SideState::Failed;
            cloud_code_ = kServiceUnreachableCode;
            cloud_timed_out_ = true;
            return finish(step, RaceEnd::CloudFailure);
        default:
            break;
    }
    fill_wait(step);
    return step;
}

// Cloud success is tested first, so it wins even over a finished local text; a no-credits refusal
// comes next. Both return before the race record is logged. With a local code of "busy" and no
// cloud answer yet, the record reads "race:local=busy cloud=pending" and the race moves on to
// local_failed.
RaceStep& RunRace::outcomes(RaceStep& step, std::int64_t now_ms) {
    if (cloud_ == SideState::Succeeded) return finish(step, RaceEnd::CloudResult);
    if (no_credits_refusal()) return finish(step, RaceEnd::NoCredits);
    const std::uint64_t elapsed = since(local_started_ms_, now_ms);
    if (local_ == SideState::Failed && !is_code(local_code_, TranscribeErrorCode::Cancelled)) {
        step.logs.push_back(RaceLog{"warn", "local_recognition_failed", "local_recognition", local_code_, elapsed});
    }
    step.logs.push_back(RaceLog{"info", "recognition_race",
                                fmt::format("race:local={} cloud={}", local_word(local_, local_code_), cloud_word(cloud_)),
                                "", elapsed});
    if (local_ == SideState::Succeeded) return finish(step, RaceEnd::LocalResult);
    return local_failed(step, now_ms);
}

RaceStep& RunRace::local_failed(RaceStep& step, std::int64_t now_ms) {
    if (cloud_ == SideState::Failed) return finish(step, RaceEnd::CloudFailure);
    // A forced route fires its release once, before the wait for the cloud begins; released_
    // prevents a second one.
    if (route_.forced && !released_) {
        released_ = true;
        step.actions.push_back(RaceAction::FireRelease);
    }
    phase_ = Phase::CloudAfterLocal;
    deadline_ = deadline_after(now_ms, route_.cloud_after_local_failure_ms);
    fill_wait(step);
    return step;
}

}  // namespace orvi::dictation_flow
