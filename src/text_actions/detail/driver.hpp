// The text-action driver: one job from start to finish. It checks that the job is still wanted,
// loads the dictation (with its unsaved state overlaid), decides whether a model call is needed
// (an undo or a stored result needs none), chooses the spellings, builds the prompt, sends the
// request with streamed previews, checks the answer, hands the result to the apply step,
// replaces the delivered text when the action came from the status window and the pill still
// shows the dictation, and reports completion. It never retries. The runner stops it by its
// cancel token; work already handed to a blocking task runs to its end.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "database/database.hpp"
#include "runtime/cancel.hpp"
#include "runtime/task.hpp"
#include "text_actions/detail/host.hpp"

namespace orvi::text_actions {

inline constexpr const char* kPreviewEvent = "dictation:action-preview";
inline constexpr const char* kCompletedEvent = "typing-action-completed";

// The marks of one job in milliseconds since its start; filled by the driver and its transport
// while the runner may read it, hence the lock.
struct TextActionTiming {
    struct Fields {
        std::string kind = "unknown";
        std::optional<std::uint64_t> loaded, prepared, request, saved, replaced;
        // Counted from the `request` mark.
        std::optional<std::uint64_t> auth, headers, first_text, last_text, stream_end;
        std::uint64_t source_chars = 0, result_chars = 0, spellings = 0;
        std::optional<std::string> configuration;
    };
    MonoTime start{};
    mutable std::mutex mutex;
    Fields fields;

    Fields snapshot() const {
        std::lock_guard lock(mutex);
        return fields;
    }
    template <class F>
    void update(F&& change) {
        std::lock_guard lock(mutex);
        change(fields);
    }
};

// "kind=... loaded=... ... configuration=..." with every mark counted from the job's start.
std::string text_action_phase_line(const TextActionTiming::Fields& fields);

// Success with whether the result was applied, or a failure code.
runtime::Task<Result<bool>> run_text_action(TextActionHost host, Json job, std::shared_ptr<TextActionTiming> timing,
                                            runtime::CancelToken cancel);

// Overlays the dictation's pending edit and its live results on a loaded detail.
Status overlay_live_action_state(dictation_edits::State& edits, database::DictationDetail& detail);

// The job's prompt when it is a text, else the prompt of the settings' matching action.
std::optional<std::string> resolve_action_prompt(const Json* job_prompt, const Json& settings,
                                                 const std::optional<std::string>& action_id);

// The lab's substitute answer.
std::string mock_text_action_result(std::string_view action_id, std::string_view text);

// Is the job still the one its dictation's entry names (dictation, owner run, generation and
// account)? A poisoned lock answers false.
bool text_action_job_is_current(dictation_flow::State& flow, const Json& job);

// Emits `name` with the payload null to every window; refused for a name with characters other
// than letters, digits, "-", "/", ":" and "_".
Status emit_event(dictation_flow::FlowHost& host, std::string_view name);

// Announces the dictionary changes of an applied result when it goes.
class DictionaryRefreshGuard {
public:
    explicit DictionaryRefreshGuard(dictation_flow::FlowHost* host) : host_(host) {}
    DictionaryRefreshGuard(const DictionaryRefreshGuard&) = delete;
    DictionaryRefreshGuard& operator=(const DictionaryRefreshGuard&) = delete;
    ~DictionaryRefreshGuard();

private:
    dictation_flow::FlowHost* host_;
};

}  // namespace orvi::text_actions
