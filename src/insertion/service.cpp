/*
 * Decides which window a dictated text goes to and keeps the state that this decision rests on. A
 * foreground watch remembers the last suitable window of another process, so a target survives
 * while one of our own windows is in front. Callers capture an identity (window, process, field)
 * early and have it resolved later, when the window is checked again, because windows close and
 * handles change owner in between. The observer and its context worker, the tracker's state and
 * the two remembered windows are guarded by separate locks.
 */
#include "insertion/detail/service.hpp"

#include <array>
#include <string_view>

#include "base/ignore_result.hpp"
#include "base/unicode.hpp"
#include "insertion/detail/insertion_context.hpp"
#include "insertion/detail/key_dispatch.hpp"

namespace orvi::insertion {

namespace {

// Entries must be lower case: listed() lowers the window's class name before it compares.
constexpr std::array<std::string_view, 4> kTaskbarClasses{"shell_traywnd", "shell_secondarytraywnd",
                                                          "notifyiconoverflowwindow",
                                                          "toplevelwindowforoverflowxamlisland"};
// Kept apart from the taskbar list because the tracker remembers desktop windows but skips taskbar
// ones, while a usable target may be neither.
constexpr std::array<std::string_view, 2> kDesktopClasses{"progman", "workerw"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, const std::optional<std::string>& name) {
    // A window without a class name matches no list, so is_usable_target_class lets it pass.
    if (!name) return false;
    const std::string lower = unicode::ascii_lower(*name);
    return std::find(list.begin(), list.end(), lower) != list.end();
}

}  // namespace

// The four pointers are dereferenced to build desktop_, so none of them may be null. Members are
// initialised in the order the class declares them: the pointers have to come before desktop_, and
// desktop_ before deferred_.
InsertionService::InsertionService(std::shared_ptr<platform::DesktopWindows> windows,
                                   std::shared_ptr<platform::Clipboard> clipboard,
                                   std::shared_ptr<platform::KeyInput> keys, std::shared_ptr<InsertionClock> clock,
                                   std::uint32_t own_process_id)
    : windows_(std::move(windows)),
      clipboard_(std::move(clipboard)),
      keys_(std::move(keys)),
      clock_(std::move(clock)),
      desktop_{*windows_, *clipboard_, *keys_, *clock_, own_process_id},
      deferred_(desktop_) {}

InsertionService::~InsertionService() {
    ignore_result(stop_foreground_tracking(), "the tracking ends with the service");
}

void InsertionService::set_observer(std::shared_ptr<FieldObserver> observer) {
    std::lock_guard<std::mutex> lk(observer_mutex_);
    observer_ = std::move(observer);
}

// The caller gets its own shared_ptr, so the observer stays alive for it even when set_observer
// puts in another one meanwhile. The error for an unset observer is a fixed value that callers can
// tell apart from real failures.
Result<std::shared_ptr<FieldObserver>> InsertionService::observer() const {
    std::lock_guard<std::mutex> lk(observer_mutex_);
    if (!observer_) return fail(kObserverNotInitialized);
    return observer_;
}

void InsertionService::set_context_worker(std::shared_ptr<InsertionContextWorker> worker) {
    std::lock_guard<std::mutex> lk(observer_mutex_);
    context_worker_ = std::move(worker);
}

std::shared_ptr<InsertionContextWorker> InsertionService::context_worker() const {
    std::lock_guard<std::mutex> lk(observer_mutex_);
    return context_worker_;
}

// Passing nullopt clears the slot, after which is_own_app_window answers false for any window.
void InsertionService::set_own_text_field_window(std::optional<NativeWindow> window) {
    if (auto slot = own_text_field_.lock()) **slot = window;
}

bool InsertionService::is_own_app_window(NativeWindow window) const {
    auto slot = own_text_field_.lock();
    if (!slot || !**slot || ***slot != window) return false;
    // The handle alone proves little: once our window is closed, the system may give the same
    // value to a window of another process.
    const auto process = window_process_id(desktop_, window);
    return process.known && process.process_id == desktop_.own_process_id;
}

bool InsertionService::is_usable_target_class(NativeWindow window) const {
    if (windows_->kind(window) != platform::WindowKind::Normal) return false;
    const auto name = windows_->class_name(window);
    return !listed(kTaskbarClasses, name) && !listed(kDesktopClasses, name);
}

// Called by the foreground watch. Going from an editor to the taskbar and then to one of our
// windows leaves the editor remembered, because neither later window gets past the checks.
void InsertionService::remember_external_foreground(NativeWindow window) {
    if (!is_other_process_window(desktop_, window)) return;
    if (windows_->kind(window) == platform::WindowKind::Dock || listed(kTaskbarClasses, windows_->class_name(window))) {
        return;
    }
    // A desktop window is kept too: it hides the earlier target.
    if (auto slot = remembered_.lock()) **slot = window;
}

std::optional<NativeWindow> InsertionService::foreground_target_window() const {
    auto window = windows_->foreground_window();
    if (!window || !window_is_usable(desktop_, *window)) return std::nullopt;
    // The registered text field is let past both the process check and the class check; other
    // windows of our process are refused.
    const bool own_field = is_own_app_window(*window);
    if (!is_other_process_window(desktop_, *window) && !own_field) return std::nullopt;
    if (!is_usable_target_class(*window) && !own_field) return std::nullopt;
    return window;
}

bool InsertionService::foreground_tracking_active() const {
    std::lock_guard<std::mutex> lk(tracker_mutex_);
    // start_result_ stays set after a stop, so running_ is needed to tell a live tracker from an
    // ended one.
    return start_result_ && start_result_->ok() && running_;
}

std::optional<NativeWindow> InsertionService::external_target_window() const {
    if (!foreground_tracking_active()) return std::nullopt;
    auto slot = remembered_.lock();
    if (!slot || !**slot) return std::nullopt;
    const NativeWindow window = ***slot;
    // The window may have closed since it was remembered. A remembered desktop window is turned
    // down here too, which gives no target rather than an older one.
    if (!window_is_usable(desktop_, window) || !is_other_process_window(desktop_, window) ||
        !is_usable_target_class(window)) {
        return std::nullopt;
    }
    return window;
}

TargetIdentity InsertionService::describe_target_window(NativeWindow window,
                                                        std::optional<std::uint64_t> field_capture) const {
    TargetIdentity identity;
    identity.field_capture = field_capture;
    identity.process_name = target_process_name(desktop_, window);
    const auto process = window_process_id(desktop_, window);
    // An unknown process leaves the id empty; resolve_insert_target then accepts the window
    // without comparing ids.
    if (process.known) identity.process_id = process.process_id;
    identity.window = window;
    identity.has_caret = read_target_focus_info(desktop_, window).caret;
    return identity;
}

std::optional<TargetIdentity> InsertionService::capture_insert_target(bool adapt_to_context) const {
    auto window = foreground_target_window();
    if (!window) return std::nullopt;
    std::optional<std::uint64_t> capture;
    // A failed field capture does not end the whole capture: the identity goes out without a field
    // id, and the context worker is not asked.
    if (auto observer = this->observer()) {
        if (auto id = (*observer)->capture_field(*window)) capture = *id;
    }
    if (capture && adapt_to_context) {
        auto worker = context_worker();
        const Status submitted = worker ? worker->capture(*window, *capture) : Status(fail("not_ready"));
        if (!submitted) log_insertion_context(submitted.error());
    }
    return describe_target_window(*window, capture);
}

// Tracking starts at most once per service. The first result, good or bad, is stored and handed to
// later callers, also after a stop.
Status InsertionService::start_foreground_tracking() {
    std::lock_guard<std::mutex> lk(tracker_mutex_);
    if (start_result_) return *start_result_;
    // The callback must not take tracker_mutex_, because stop_foreground_tracking holds it while
    // waiting for the watch to end.
    Status started = windows_->watch_foreground([this](NativeWindow window) { remember_external_foreground(window); });
    if (!started) {
        start_result_ = fail("Foreground tracking could not start: " + started.error());
    } else {
        start_result_ = Status{};
        running_ = true;
    }
    return *start_result_;
}

Status InsertionService::stop_foreground_tracking() {
    std::lock_guard<std::mutex> lk(tracker_mutex_);
    if (!running_ || stopped_) return {};
    // Both flags change before the wait, so a stop that was not confirmed is not tried again and
    // the destructor's call returns at once.
    stopped_ = true;
    running_ = false;
    if (!windows_->stop_watching(1000)) return fail("Windows foreground tracking did not confirm shutdown in time.");
    return {};
}

// While the tracker is active its window outranks the captured one. Captured in editor A, with the
// user now in editor B: the result is B with tracking and A without it, as long as A still passes
// the checks.
std::optional<TargetIdentity> resolve_insert_target(const InsertionService& service,
                                                    const std::optional<TargetIdentity>& captured) {
    const Desktop& desktop = service.desktop();
    auto current = [&]() -> std::optional<TargetIdentity> {
        auto window = service.foreground_target_window();
        if (!window) return std::nullopt;
        // No field id is passed on, since the captured id belongs to the field seen at capture
        // time.
        return service.describe_target_window(*window, std::nullopt);
    };
    // A dictation stopped in one of our own text fields goes back there while that field still
    // has the focus: the tracker never remembers our windows, so its window would be another's.
    if (captured && window_is_usable(desktop, captured->window) && service.is_own_app_window(captured->window)) {
        return captured;
    }
    if (service.foreground_tracking_active()) {
        if (auto window = service.external_target_window()) return service.describe_target_window(*window, std::nullopt);
        return current();
    }
    if (captured && window_is_usable(desktop, captured->window) &&
        (is_other_process_window(desktop, captured->window) || service.is_own_app_window(captured->window))) {
        if (!captured->process_id) return captured;
        const WindowProcess process = window_process_id(desktop, captured->window);
        // A different id means the handle now belongs to another process, so the window in front
        // is used instead.
        if (process.known && process.process_id == *captured->process_id) return captured;
    }
    return current();
}

}  // namespace orvi::insertion
