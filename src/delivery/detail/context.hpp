// What the delivery code reaches: the flow host (flow state, publishing, events, timers), the
// pending edits with the edit write lock, the history, the async runtime and the program's
// facilities that live above this module (insertion, clipboard, windows, the recording and the
// text-action runner). The program builds one for its lifetime; tests build theirs over a
// simulated host and a real database.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "database/database.hpp"
#include "dictation_edits/dictation_edits.hpp"
#include "dictation_flow/dictation_flow.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"

namespace orvi::delivery {

using dictation_flow::DeliveryOutcome;
using dictation_flow::FlowHost;
using dictation_flow::FlowInner;

inline constexpr const char* kTextActionUnavailableText = "Text action is unavailable";
inline constexpr const char* kControllerWindow = "main";

// One insertion as the delivery asks for it.
struct InsertRequest {
    std::string dictation_id;
    std::string text;
    std::optional<std::string> language;
    // The clipboard keeps the text instead of getting the user's back.
    bool keep_clipboard = false;
    Json settings;
    // The owner: the insertion refuses when the run no longer owns the dictation.
    std::uint64_t run = 0;
    std::uint64_t account_epoch = 0;
    bool only_if_active = false;
};

// Why an application window's audio import failed: the file did not become a stored recording
// (`message` is the import error's code, or its text when it has no code of its own), or the
// stored recording's transcription run could not start.
struct ImportFailure {
    enum class Step { Import, Start };
    Step step = Step::Import;
    std::string message;
};

// The recordings as the delivery reaches them; the recording session implements it.
class DeliveryRecordings {
public:
    virtual ~DeliveryRecordings() = default;
    // Starts a recording from a start request (blocking).
    virtual Status start_recording(const Json& request) = 0;
    // Stops the active recording `id` (the stop's failure texts).
    virtual runtime::Task<Status> stop_recording(std::string id) = 0;
    // Pauses or resumes the active recording `id`.
    virtual Status set_recording_paused(const std::string& id, bool paused) = 0;
    // The audio import of an application window: the request read (the file's path, or the
    // reader's message), and the import of the window's previewed file whose transcription then
    // starts in the given run.
    virtual Result<std::string> read_import_request(const Json& request) = 0;
    virtual runtime::Task<Result<Unit, ImportFailure>> import_file(Json request, std::string window,
                                                                   std::uint64_t run) = 0;
    // Starts a transcription run for a stored recording (request JSON, run).
    virtual Status start_transcription_run(const dictation_flow::RunRequest& request,
                                           std::optional<std::uint64_t> run) = 0;
    // Stores a dictation that a full disk kept out of the history (blocking); nothing when `id`
    // is not such a one, "disk_full" while there is still no room.
    virtual Status store_unstored_dictation(const std::string& id) {
        (void)id;
        return {};
    }
};

struct DeliveryContext {
    FlowHost* host = nullptr;
    dictation_edits::State* edits = nullptr;
    runtime::Runtime* runtime = nullptr;
    // The history; none before it is opened.
    std::function<std::shared_ptr<database::DatabaseState>()> database = [] {
        return std::shared_ptr<database::DatabaseState>();
    };
    std::function<std::uint64_t()> account_epoch = [] { return std::uint64_t{0}; };
    // Deliveries never overlap.
    std::shared_ptr<runtime::AsyncMutex<Unit>> delivery_lock = std::make_shared<runtime::AsyncMutex<Unit>>();

    // Blocking: inserts the text into the target (on the pool for blocking work).
    std::function<Result<DeliveryOutcome>(const InsertRequest&)> insert_text;
    // Blocking: the text on the clipboard as plain text.
    std::function<Status(const std::string& text)> copy_text;
    // The status window's stored appearance (JSON, none when not set).
    std::function<Result<Json>()> pill_appearance = [] { return Result<Json>(Json()); };
    // Shows the application window; answers the label of the window shown, none when a new one
    // was only queued.
    std::function<std::optional<std::string>()> show_app_window;
    // Blocking: the flow reset (cancel the recording, hide the pill, back to "ready").
    std::function<Status()> reset_flow;
    // Runs a started text-action job; none while no runner is installed.
    std::function<Status(const OrderedJson& payload)> run_text_action;
    // Whether the sending window of an import is still open.
    std::function<bool(const std::string& window)> window_alive;
    // The recordings; none before the recording session is set up.
    std::function<std::shared_ptr<DeliveryRecordings>()> recordings = [] {
        return std::shared_ptr<DeliveryRecordings>();
    };
    // Closes the service-down window and publishes.
    std::function<Status()> forget_service_failure;

    FlowHost& flow_host() const { return *host; }
    std::int64_t now_unix_ms() const;
};

// The run-state update of the flow (current run published, a parked run changed in place, a
// gone run untouched) as a status.
Status update_run(const DeliveryContext& ctx, dictation_flow::RunTarget run, const dictation_flow::FlowUpdate& update);

// Events to every window (failures are the emitter's text).
Status emit_all(const DeliveryContext& ctx, std::string_view event, const OrderedJson& payload);
// `dictations-changed` {kind "content", id}.
Status emit_content_changed(const DeliveryContext& ctx, std::string_view dictation_id);

// The history, or "history_unavailable".
Result<std::shared_ptr<database::DatabaseState>> require_database(const DeliveryContext& ctx);

}  // namespace orvi::delivery
