// The post-read observer: one thread, `orvi-dictionary-post-read`, that owns an accessibility
// client and does everything the program asks of the field that receives a dictation. It
// captures the focused field when a recording ends, reads the field before an insertion (the
// baseline), runs the insertion on its own thread so that nothing else touches the field between
// the baseline and the keys, confirms that the text appeared, and then watches the field for the
// user's own corrections, which go to dictionary learning.
//
// Other threads reach it only through its request queue and per-request reply slots with
// deadlines (180 ms; 2 s for the shutdown). A request whose caller stopped waiting is skipped, so
// late work never piles up in front of the next insertion; a RunInsert is claimed as soon as the
// observer takes it up, and its caller then waits for the keys. An ObserveInsert that overran its
// deadline is not sent again: the next probe of the same insertion waits for its answer.
// States of the observer:
//   starting (0) --client opened--> running (1) --queue closed or Shutdown--> stopped (3)
//   starting (0) --client failed--> failed (2)  (start_post_read_observer may replace it)
// Invariants: at most 16 field captures and 16 prepared inserts (the oldest falls out), at most
// one confirmed insertion and at most one watch; a watch lasts at most `max_watch` from its start
// and is read at most once per quiet period, and every end of a watch unregisters its listener.
// Only the watch's change listener runs elsewhere; it touches the shared change state and posts
// `FieldChanged` at most once until the observer has taken it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "insertion/detail/desktop.hpp"
#include "insertion/detail/target.hpp"
#include "platform/platform.hpp"

namespace orvi::insertion {

enum class PostReadStatus : std::uint8_t { Watching, Unchanged, Recorded, Unsupported, Failed, Cancelled };
std::string_view post_read_status_name(PostReadStatus status);

// What the watch hands on and reads; the program's host stores statuses and corrections.
struct PostReadHost {
    // `/dictionary/learningEnabled` not false and `/dictionary/postReadEnabled` true.
    std::function<bool()> learning_enabled;
    // Publishes one status of a dictation's watch.
    std::function<void(const std::string& dictation_id, PostReadStatus status, const std::optional<std::string>& reason)>
        publish;
    // Records the user's correction of `before` into `after`; the failure text otherwise.
    // "dictionary_database_unavailable" when no history database is open.
    std::function<Status(const std::string& dictation_id, const std::string& before, const std::string& after)>
        record_correction;
};

struct PostReadTiming {
    std::chrono::milliseconds quiet{1500};
    std::chrono::milliseconds initial{60000};
    std::chrono::milliseconds extension{15000};
    std::chrono::milliseconds max_watch{180000};
    std::chrono::milliseconds reply{180};
    std::chrono::milliseconds shutdown_reply{2000};
};

class PostReadObserver final : public FieldObserver {
public:
    enum class State : std::uint8_t { Starting = 0, Running = 1, Failed = 2, Stopped = 3 };

    // Spawns the thread; the start does not wait for it. `desktop` outlives the observer.
    static Result<std::shared_ptr<PostReadObserver>> start(platform::AccessibilityFactory open, const Desktop& desktop,
                                                           PostReadHost host, PostReadTiming timing = {});
    ~PostReadObserver() override;

    State state() const;
    // Nothing when requests can be sent, else the text that says why not.
    Status sender_status() const;

    void conclude_watch() override;
    Result<std::uint64_t> capture_field(NativeWindow window) override;
    Result<std::optional<std::uint64_t>> prepare_insert(const PrepareInsertRequest& request) override;
    Result<std::string> run_insert(RunInsertRequest request) override;
    Result<ObserveVerdict> observe_insert(std::uint64_t prepared_id, const std::string& text,
                                          const std::optional<DictationReference>& dictation) override;
    void discard_prepared(std::uint64_t prepared_id) override;
    // The exit path: concludes the open watch and ends the thread (waits 2 s for the answer).
    Status shutdown();
    // Waits for the thread to end (after `shutdown`).
    void join();

    struct Impl;

private:
    explicit PostReadObserver(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

inline constexpr const char* kObserverUnavailable = "Post-read observer is unavailable.";
inline constexpr const char* kObserverStoppedUnexpectedly = "Post-read observer stopped unexpectedly.";
inline constexpr const char* kFieldProbeTimeout = "field_probe_timeout";

}  // namespace orvi::insertion
