// The decisions of a run's recognition race between the cloud and the local model, apart from
// any waiting: the driver feeds the answers of the two sides and the expiry of the one deadline
// it has armed, and the race says what to start, stop or release, what to wait for next, and
// how the run ends. Times are monotonic milliseconds handed in by the driver, so the race runs
// the same over a virtual clock.
//
// Paths (chosen at `start`):
//   cloud alone   : cloud                                   -> cloud result | cloud-alone failure
//   forced local  : local (cloud held back)                 -> outcomes, cloud pending
//   early local   : local + cloud                           -> race
//   head start    : cloud for the head start -> answer      -> cloud result | "no_credits" | local alone
//                                            -> silence     -> local + cloud -> race
//   race: cloud first -> ok: stop local | "no_credits": stop local | failed: local alone
//         local first -> ok and the cloud worth waiting for: hold the local result, wait the cloud
//                     -> otherwise: outcomes, cloud pending
//   local failed, cloud pending: release, wait the cloud a bounded time, then "service_unreachable"
//
// The local side has its own two limits: 45 s until the worker reports its model prepared, then
// the recognition limit; running past either stops the worker with "local_timeout".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "platform/platform.hpp"

namespace orvi::dictation_flow {

inline constexpr std::uint64_t kLocalPreparationLimitMs = 45000;
inline constexpr const char* kLocalTimeoutCode = "local_timeout";
inline constexpr const char* kServiceUnreachableCode = "service_unreachable";
inline constexpr const char* kNoCreditsCode = "no_credits";

// 30000 + min(audioMs / 2, 210000) ms; 30000 ms when audioMs is no non-negative integer.
std::uint64_t local_recognition_limit_ms(const Json& audio_ms);
// 15000 + min(audioMs / 4, 30000) ms; 15000 ms when audioMs is no non-negative integer.
std::uint64_t cloud_wait_after_local_failure_ms(const Json& audio_ms);

// How the run was routed (the run's preparation decides these).
struct RaceRoute {
    bool local_model = false;
    bool forced = false;
    bool early_local = false;
    bool model_ready_mark = false;
    bool own_key = false;
    std::uint64_t head_start_ms = 2000;
    std::uint64_t local_limit_ms = 30000;
    std::uint64_t cloud_after_local_failure_ms = 15000;
    // Connectivity, asked when a local result comes first.
    std::function<bool()> online = [] { return true; };
};

// One side's answer: success, or the failure's code.
struct SideAnswer {
    bool ok = false;
    std::string code;
    static SideAnswer success() { return {true, {}}; }
    static SideAnswer failure(std::string code) { return {false, std::move(code)}; }
};

enum class RaceAction : std::uint8_t {
    StartLocal,   // start the local worker now
    StopLocal,    // set the stop flag and send the stop message
    FireRelease,  // let a held-back cloud call send its request
    AbortCloud,   // stop the cloud task
};

enum class RaceEnd : std::uint8_t {
    Waiting,            // not over: wait as `RaceStep` says
    CloudResult,        // hand the cloud result on; a local result is dropped
    NoCredits,          // the cloud refused for credits and no model was made ready
    CloudFailure,       // the cloud failed and no local result exists
    CloudAloneFailure,  // the cloud failed on a run without a local model
    LocalResult,        // commit and hand on the local result; the cloud is pending or failed
};

struct RaceLog {
    std::string level;    // "info" or "warn"
    std::string message;  // "recognition_race", "local_recognition_failed", ...
    std::string name;
    std::string status;  // empty: none
    std::uint64_t duration_ms = 0;
};

struct RaceStep {
    std::vector<RaceAction> actions;
    bool wait_cloud = false;
    bool wait_local = false;  // the local answer and its prepared signal
    std::optional<std::int64_t> deadline_ms;
    RaceEnd end = RaceEnd::Waiting;
    std::vector<RaceLog> logs;
};

enum class SideState : std::uint8_t { None, Pending, Succeeded, Failed };

class RunRace {
public:
    explicit RunRace(RaceRoute route) : route_(std::move(route)) {}

    RaceStep start(std::int64_t now_ms);
    RaceStep on_cloud(std::int64_t now_ms, const SideAnswer& answer);
    // The local worker reports its model prepared (or dropped the signal without a word).
    RaceStep on_local_prepared(std::int64_t now_ms);
    RaceStep on_local(std::int64_t now_ms, const SideAnswer& answer);
    RaceStep on_deadline(std::int64_t now_ms);

    SideState cloud() const { return cloud_; }
    SideState local() const { return local_; }
    const std::string& cloud_code() const { return cloud_code_; }
    const std::string& local_code() const { return local_code_; }
    // The cloud failure is the race's own "service_unreachable" after the bounded wait.
    bool cloud_timed_out() const { return cloud_timed_out_; }
    bool over() const { return phase_ == Phase::Over; }

private:
    enum class Phase : std::uint8_t { CloudAlone, HeadStart, LocalAlone, Race, HoldLocal, CloudAfterLocal, Over };
    enum class LocalStage : std::uint8_t { Preparing, Recognising };

    void start_local(RaceStep& step, std::int64_t now_ms);
    void fill_wait(RaceStep& step);
    RaceStep& finish(RaceStep& step, RaceEnd end);
    RaceStep& outcomes(RaceStep& step, std::int64_t now_ms);
    RaceStep& local_failed(RaceStep& step, std::int64_t now_ms);
    RaceStep& after_local(RaceStep& step, std::int64_t now_ms);
    bool no_credits_refusal() const;

    RaceRoute route_;
    Phase phase_ = Phase::CloudAlone;
    LocalStage local_stage_ = LocalStage::Preparing;
    SideState cloud_ = SideState::Pending;
    SideState local_ = SideState::None;
    std::string cloud_code_;
    std::string local_code_;
    std::optional<std::int64_t> deadline_;
    std::int64_t local_started_ms_ = 0;
    bool released_ = false;
    bool cloud_timed_out_ = false;
};

// The fair select of two ready sides: true when the cloud is looked at first.
bool cloud_first(platform::RandomSource& random);

}  // namespace orvi::dictation_flow
