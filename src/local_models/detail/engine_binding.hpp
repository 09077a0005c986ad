// The application's one way into the speech engine: owned handles over its C interface, owned
// copies of results, text conversion both ways, the once-per-process version check and the
// mapping of every non-zero engine status to an `EngineError` with a fixed English text.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

struct transcribe_model;
struct transcribe_session;

namespace orvi::local_models {

inline constexpr const char* kExpectedEngineVersion = "0.1.3";

enum class EngineErrorKind {
    InvalidArgument,
    NotImplemented,
    ModelFileNotFound,
    ModelLoadFailed,
    OutOfMemory,
    BackendFailure,
    UnsupportedRequest,
    StructSizeMismatch,
    InputTooLong,
    Aborted,
    OutputTruncated,
    VersionMismatch,
    InteriorNul,
    ModelBusy,
    OtherStatus,
};

struct EngineEntry {
    std::string text;
    // The numeric fields of the engine's view, in its order (segment: t0, t1, first_word,
    // n_words, first_token, n_tokens; word: t0, t1, segment, first_token, n_tokens; token: id,
    // t0, t1, segment, word, with the confidence apart).
    std::vector<std::int64_t> numbers;
    float confidence = 0.0f;
};

struct EngineResult {
    std::string text;
    std::optional<std::string> language;
    std::vector<EngineEntry> segments, tokens, words;
    std::int32_t kind = 0;
    std::array<float, 4> timings{};
    // The CPU threads the run's graphs and its decoder steps took (the session's count is a ceiling).
    std::array<std::int32_t, 2> threads{};
};

struct EngineError {
    EngineErrorKind kind = EngineErrorKind::OtherStatus;
    std::string message;
    std::optional<EngineResult> partial;  // Aborted and OutputTruncated
    // The text shown, e.g. "operation aborted: run: ... (status 13)".
    std::string text() const;
};

template <class T>
using EngineOutcome = Result<T, EngineError>;

// The kind an engine status maps to.
EngineErrorKind kind_of_status(std::int32_t status);
// "{context}: {status text} (status {n})", or without the context when it is empty.
EngineError error_from_status(std::int32_t status, std::string_view context);
// The version rule: both texts cut to their leading digits and dots, trailing dots dropped.
EngineOutcome<void> check_version_text(std::string_view reported);
// Once per process against the linked engine; every call answers the first outcome.
EngineOutcome<void> check_engine_version();

// A loaded engine model, shared by the loaded-model record and every open session.
class EngineModel {
public:
    explicit EngineModel(transcribe_model* model) : model_(model) {}
    ~EngineModel();
    EngineModel(const EngineModel&) = delete;
    EngineModel& operator=(const EngineModel&) = delete;
    transcribe_model* raw() const { return model_; }
    // Held for each engine run; `stream_active` is read under it.
    std::mutex& run_lock() { return lock_; }
    bool stream_active() const { return stream_active_; }

private:
    transcribe_model* model_;
    std::mutex lock_;
    bool stream_active_ = false;  // no streaming session is ever opened by this program
};

using CancelFlag = std::shared_ptr<std::atomic<std::uint8_t>>;

class EngineSession {
public:
    EngineSession(std::shared_ptr<EngineModel> model, transcribe_session* session)
        : model_(std::move(model)), session_(session) {}
    ~EngineSession();
    EngineSession(const EngineSession&) = delete;
    EngineSession& operator=(const EngineSession&) = delete;
    transcribe_session* raw() const { return session_; }
    EngineModel& model() const { return *model_; }

private:
    friend void set_abort_flag(EngineSession&, CancelFlag);
    std::shared_ptr<EngineModel> model_;
    transcribe_session* session_;
    CancelFlag cancel_;
};

struct WhisperOptions {
    std::optional<std::string> initial_prompt;
};

struct RunOptions {
    std::optional<std::string> language;
    std::optional<WhisperOptions> whisper;
};

struct SessionLimits {
    std::int32_t n_ctx = 0;
    std::int64_t max_audio_ms = 0;
    std::int64_t kv_cache_bytes = 0;
};

EngineOutcome<std::shared_ptr<EngineModel>> load_model(std::string_view path);
std::string model_name(const EngineModel& model);

// Where a loaded model computes: its backend's name ("CPU", "Vulkan0", ...) and the device's
// description as the engine reports them.
struct EngineDevice {
    std::string backend;
    std::string name;
    bool operator==(const EngineDevice&) const = default;
};
EngineDevice model_device(const EngineModel& model);
bool model_supports(const EngineModel& model, std::uint32_t feature_bit);
bool model_supports_extension(const EngineModel& model, std::int32_t context, std::string_view tag);
EngineOutcome<std::unique_ptr<EngineSession>> create_session(std::shared_ptr<EngineModel> model);
void set_abort_flag(EngineSession& session, CancelFlag flag);
EngineOutcome<SessionLimits> session_limits(const EngineSession& session);
EngineOutcome<EngineResult> run(EngineSession& session, std::span<const float> samples, const RunOptions& options);
EngineResult read_result(const EngineSession& session);

// A NUL-terminated copy for the engine; a NUL inside gives InteriorNul at its byte position.
EngineOutcome<std::string> to_engine_text(std::string_view text);
// Text from the engine: a null pointer reads as empty, invalid UTF-8 becomes U+FFFD.
std::string from_engine_text(const char* text);

}  // namespace orvi::local_models
