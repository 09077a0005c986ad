// The text insertion as one managed service: the desktop it works on, the field observer (when
// one runs), the deferred clipboard restores, and the foreground target tracking.
//
// Foreground tracking keeps the last window in front that belongs to another process (never a
// taskbar); a watch of the desktop's foreground changes feeds it. States of the tracker:
//   not started --start--> running --stop--> stopped; a failed start is kept and never retried.
// The remembered window is overwritten by each accepted one and never cleared.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/lock.hpp"
#include "base/result.hpp"
#include "insertion/detail/clipboard_ops.hpp"
#include "insertion/detail/target.hpp"

namespace orvi::insertion {

class InsertionContextWorker;

// What the session offers: empty `unavailable_reason` when keys and the clipboard can be reached.
struct InsertionSession {
    bool x11 = false;
    bool wayland = false;
    std::string unavailable_reason;
};

class InsertionService {
public:
    // The platform pieces are kept alive by the service.
    InsertionService(std::shared_ptr<platform::DesktopWindows> windows, std::shared_ptr<platform::Clipboard> clipboard,
                     std::shared_ptr<platform::KeyInput> keys, std::shared_ptr<InsertionClock> clock,
                     std::uint32_t own_process_id);
    ~InsertionService();
    InsertionService(const InsertionService&) = delete;
    InsertionService& operator=(const InsertionService&) = delete;

    const Desktop& desktop() const { return desktop_; }
    void set_session(InsertionSession session) { session_ = std::move(session); }
    const InsertionSession& session() const { return session_; }
    DeferredRestores& deferred_restores() { return deferred_; }

    // The observer, when one runs; the error says why not.
    void set_observer(std::shared_ptr<FieldObserver> observer);
    Result<std::shared_ptr<FieldObserver>> observer() const;

    // The insertion-context worker, when one was started.
    void set_context_worker(std::shared_ptr<InsertionContextWorker> worker);
    std::shared_ptr<InsertionContextWorker> context_worker() const;

    // The application window that last reported a focused text field of its own.
    void set_own_text_field_window(std::optional<NativeWindow> window);
    bool is_own_app_window(NativeWindow window) const;

    bool is_usable_target_class(NativeWindow window) const;
    void remember_external_foreground(NativeWindow window);
    std::optional<NativeWindow> foreground_target_window() const;
    bool foreground_tracking_active() const;
    std::optional<NativeWindow> external_target_window() const;
    TargetIdentity describe_target_window(NativeWindow window, std::optional<std::uint64_t> field_capture) const;
    // The target at the end of a recording, with the field the observer captured in it.
    std::optional<TargetIdentity> capture_insert_target() const { return capture_insert_target(false); }
    // With `adapt_to_context`, a captured field also has the context worker read the text around
    // its insertion point ahead, under the capture id; a refusal is only logged.
    std::optional<TargetIdentity> capture_insert_target(bool adapt_to_context) const;

    // The first call does the work; later calls answer its result.
    Status start_foreground_tracking();
    Status stop_foreground_tracking();

private:
    std::shared_ptr<platform::DesktopWindows> windows_;
    std::shared_ptr<platform::Clipboard> clipboard_;
    std::shared_ptr<platform::KeyInput> keys_;
    std::shared_ptr<InsertionClock> clock_;
    Desktop desktop_;
    InsertionSession session_;
    DeferredRestores deferred_;

    mutable std::mutex observer_mutex_;
    std::shared_ptr<FieldObserver> observer_;
    std::shared_ptr<InsertionContextWorker> context_worker_;

    mutable Poisonable<std::optional<NativeWindow>> remembered_;
    mutable Poisonable<std::optional<NativeWindow>> own_text_field_;

    mutable std::mutex tracker_mutex_;
    std::optional<Status> start_result_;
    bool running_ = false;
    bool stopped_ = false;
};

// The window a dictation's text goes to. A captured target in our own window whose text field
// still has the focus, first. While foreground tracking runs: the remembered external window,
// else the current foreground window (another captured target is not used). Otherwise the
// captured target while its window is usable, belongs to another process, and still runs the
// captured process; else the current foreground window. None when no window qualifies.
std::optional<TargetIdentity> resolve_insert_target(const InsertionService& service,
                                                    const std::optional<TargetIdentity>& captured);

}  // namespace orvi::insertion
