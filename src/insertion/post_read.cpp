#include "insertion/detail/post_read.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <variant>
#include <vector>

#include "base/ignore_result.hpp"
#include "base/unicode.hpp"
#include "insertion/detail/field_probes.hpp"
#include "insertion/detail/text_insert.hpp"
#include "insertion/detail/insertion_context.hpp"
#include "insertion/detail/text_spans.hpp"

namespace orvi::insertion {

namespace {

using Clock = std::chrono::steady_clock;
using platform::AccessibleRole;
using platform::AccessibleState;

constexpr std::size_t kKeptRecords = 16;

// One answer to one request. The observer fills it once; a request dropped unanswered closes it.
template <class T>
class Reply {
public:
    void set(T value) {
        std::lock_guard<std::mutex> lk(mutex_);
        if (value_ || closed_) return;
        value_ = std::move(value);
        cv_.notify_all();
    }
    void close() {
        std::lock_guard<std::mutex> lk(mutex_);
        closed_ = true;
        cv_.notify_all();
    }
    enum class Wait { Value, Timeout, Closed };
    // `deadline` nothing: without limit.
    Wait wait(std::optional<Clock::time_point> deadline) {
        std::unique_lock<std::mutex> lk(mutex_);
        auto ready = [&] { return value_.has_value() || closed_; };
        if (deadline) {
            if (!cv_.wait_until(lk, *deadline, ready)) return Wait::Timeout;
        } else {
            cv_.wait(lk, ready);
        }
        return value_ ? Wait::Value : Wait::Closed;
    }
    T take() {
        std::lock_guard<std::mutex> lk(mutex_);
        return std::move(*value_);
    }
    // The caller has stopped waiting for good: the observer skips the work.
    void abandon() { abandoned_ = true; }
    bool abandoned() const { return abandoned_; }

private:
    std::atomic<bool> abandoned_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<T> value_;
    bool closed_ = false;
};

// The observer's end of a reply: closes the slot when dropped without an answer.
template <class T>
class Answer {
public:
    Answer() = default;
    explicit Answer(std::shared_ptr<Reply<T>> reply) : reply_(std::move(reply)) {}
    Answer(Answer&&) noexcept = default;
    Answer& operator=(Answer&&) noexcept = default;
    ~Answer() {
        if (reply_) reply_->close();
    }
    void operator()(T value) {
        if (!reply_) return;
        reply_->set(std::move(value));
        reply_.reset();
    }
    bool abandoned() const { return !reply_ || reply_->abandoned(); }

private:
    std::shared_ptr<Reply<T>> reply_;
};

struct CaptureFieldRequest {
    NativeWindow window = 0;
    Answer<Result<std::uint64_t>> answer;
};
struct ConcludeWatchRequest {
    Answer<Status> answer;
};
struct PrepareRequest {
    PrepareInsertRequest request;
    Answer<Result<std::optional<std::uint64_t>>> answer;
};
struct RunRequest {
    RunInsertRequest request;
    std::shared_ptr<std::atomic<std::uint8_t>> claim;
    Answer<Result<std::string>> answer;
};
struct ObserveRequest {
    std::uint64_t prepared_id = 0;
    std::string text;
    std::optional<DictationReference> dictation;
    Answer<Result<ObserveVerdict>> answer;
};
struct DiscardRequest {
    std::uint64_t prepared_id = 0;
    Answer<Status> answer;
};
struct FieldChangedRequest {
    std::uint64_t watch_id = 0;
};
struct ShutdownRequest {
    Answer<Status> answer;
};

using Request = std::variant<CaptureFieldRequest, ConcludeWatchRequest, PrepareRequest, RunRequest, ObserveRequest,
                             DiscardRequest, FieldChangedRequest, ShutdownRequest>;

// The request channel: unbounded, closed once the observer leaves its loop.
class Queue {
public:
    bool send(Request request) {
        std::lock_guard<std::mutex> lk(mutex_);
        if (closed_) return false;
        items_.push_back(std::move(request));
        cv_.notify_one();
        return true;
    }
    // A request, or nothing at `deadline` (never when the queue is closed and empty).
    std::optional<Request> receive(std::optional<Clock::time_point> deadline, bool& closed) {
        std::unique_lock<std::mutex> lk(mutex_);
        auto ready = [&] { return !items_.empty() || closed_; };
        if (deadline) {
            cv_.wait_until(lk, *deadline, ready);
        } else {
            cv_.wait(lk, ready);
        }
        closed = closed_ && items_.empty();
        if (items_.empty()) return std::nullopt;
        Request out = std::move(items_.front());
        items_.pop_front();
        return out;
    }
    // Closes the channel; what is left is dropped (and so answered as closed).
    void close() {
        std::deque<Request> dropped;
        {
            std::lock_guard<std::mutex> lk(mutex_);
            closed_ = true;
            dropped.swap(items_);
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Request> items_;
    bool closed_ = false;
};

// What the watch's listener and the observer share.
struct ChangeState {
    std::mutex mutex;
    // A text, an error code, or nothing (the observer reads the field itself).
    std::optional<Result<std::string>> report;
    std::optional<Clock::time_point> changed_at;
    bool notified = false;
    bool frozen = false;
};

struct FieldCapture {
    Accessible element;
    std::uint64_t id = 0;
    NativeWindow window = 0;
    std::uint32_t process_id = 0;
};

struct PreparedInsert {
    FieldAccess access = FieldAccess::Text;
    Accessible element;
    std::uint32_t process_id = 0;
    std::optional<std::vector<std::int32_t>> identity;
    std::string baseline;
    std::optional<CharRange> replacement;
    std::uint64_t id = 0;
    // The baseline's selection, where the keys put the text.
    std::optional<CharRange> selection;
};

struct ConfirmedInsertion {
    std::optional<std::string> dictation;
    Accessible element;
    FieldAccess access = FieldAccess::Text;
    std::uint32_t process_id = 0;
    std::string text_after;
    CharRange range;
    std::string inserted;
};

struct Watch {
    std::string dictation_id;
    Accessible element;
    FieldAccess access = FieldAccess::Text;
    std::uint32_t process_id = 0;
    std::string inserted;
    std::string current;
    CharRange tracked;
    Clock::time_point start, end;
    std::optional<Clock::time_point> pending;
    std::uint64_t id = 0;
    std::shared_ptr<ChangeState> shared;
    std::unique_ptr<platform::AccessibleWatch> listener;
};

template <class T>
void keep_newest(std::deque<T>& list, T item) {
    list.push_back(std::move(item));
    while (list.size() > kKeptRecords) list.pop_front();
}

Status not_password(Accessibility& access, const Accessible& element) {
    auto password = access.is_password(element);
    if (!password) return fail("field_privacy_unknown");
    if (*password) return fail("password_field");
    return {};
}

}  // namespace

std::string_view post_read_status_name(PostReadStatus status) {
    switch (status) {
        case PostReadStatus::Watching: return "watching";
        case PostReadStatus::Unchanged: return "unchanged";
        case PostReadStatus::Recorded: return "recorded";
        case PostReadStatus::Unsupported: return "unsupported";
        case PostReadStatus::Failed: return "failed";
        case PostReadStatus::Cancelled: break;
    }
    return "cancelled";
}

struct PostReadObserver::Impl {
    Impl(platform::AccessibilityFactory factory, const Desktop& d, PostReadHost h, PostReadTiming t)
        : open(std::move(factory)), desktop(d), host(std::move(h)), timing(t), queue(std::make_shared<Queue>()) {}

    platform::AccessibilityFactory open;
    const Desktop& desktop;
    PostReadHost host;
    PostReadTiming timing;
    std::shared_ptr<Queue> queue;
    std::atomic<std::uint8_t> state{0};
    std::atomic<bool> shutdown_flag{false};
    mutable std::mutex error_mutex;
    std::optional<std::string> startup_error;
    std::thread thread;

    // Callers' side: an ObserveInsert whose answer did not come in time. The next probe of the
    // same insertion waits for that answer instead of queueing a second read behind it.
    struct Overrun {
        std::uint64_t prepared_id = 0;
        std::string text;
        std::shared_ptr<Reply<Result<ObserveVerdict>>> reply;
    };
    std::mutex overrun_mutex;
    std::optional<Overrun> overrun;

    // Observer thread only.
    std::shared_ptr<Accessibility> access;
    std::deque<FieldCapture> captures;
    std::deque<PreparedInsert> prepared;
    std::optional<ConfirmedInsertion> confirmed;
    std::optional<Watch> watch;
    std::uint64_t counter = 1;

    std::uint64_t next_id() {
        const std::uint64_t id = counter++;
        if (counter == 0) counter = 1;
        return id;
    }

    void run();
    void handle(Request& request, bool& leave);
    Result<std::string> read_field(FieldAccess kind, const Accessible& element);
    Result<std::optional<std::uint64_t>> prepare(const PrepareInsertRequest& request);
    Result<std::string> run_insert(RunRequest& request);
    Result<ObserveVerdict> observe(ObserveRequest& request);
    Status check_focused_prepared(const PreparedInsert& p);

    bool learning_enabled() const { return host.learning_enabled && host.learning_enabled(); }
    void publish(const std::string& id, PostReadStatus status, std::optional<std::string> reason = std::nullopt) {
        if (host.publish) host.publish(id, status, reason);
    }
    void open_watch(const ConfirmedInsertion& insertion, const std::string& dictation_id);
    Result<bool> read_watched_field();
    Status conclude();
    void finish();
    void cancel(const std::string& reason);
    void release_watch() {
        if (watch) watch->listener.reset();
        watch.reset();
    }
    std::optional<Clock::time_point> wake_time() const {
        if (!watch) return std::nullopt;
        if (watch->pending) return std::min(*watch->pending + timing.quiet, watch->end);
        return watch->end;
    }
    void note_field_changed(std::uint64_t id);
    void timing_step();
};

void PostReadObserver::Impl::run() {
    auto client = open ? open() : Result<std::shared_ptr<Accessibility>>(fail(platform::kAccessibilityBusUnavailable));
    if (!client || !*client) {
        {
            std::lock_guard<std::mutex> lk(error_mutex);
            startup_error = "Windows UI Automation is unavailable: " +
                            (client ? std::string(platform::kAccessibilityBusUnavailable) : client.error());
        }
        state = static_cast<std::uint8_t>(State::Failed);
        queue->close();
        return;
    }
    access = *client;
    if (shutdown_flag) {
        state = static_cast<std::uint8_t>(State::Stopped);
        bool closed = false;
        while (auto request = queue->receive(Clock::now(), closed)) {
            if (auto* s = std::get_if<ShutdownRequest>(&*request)) s->answer(Status{});
        }
        queue->close();
        access.reset();
        return;
    }
    state = static_cast<std::uint8_t>(State::Running);
    bool leave = false;
    while (!leave) {
        bool closed = false;
        auto wake = wake_time();
        if (wake && *wake < Clock::now()) wake = Clock::now();
        auto request = queue->receive(wake, closed);
        if (request) {
            handle(*request, leave);
            continue;
        }
        if (closed) break;
        if (watch) timing_step();
    }
    state = static_cast<std::uint8_t>(State::Stopped);
    queue->close();
    release_watch();
    prepared.clear();
    captures.clear();
    confirmed.reset();
    access.reset();
}

void PostReadObserver::Impl::handle(Request& request, bool& leave) {
    std::visit(
        [&](auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, CaptureFieldRequest>) {
                if (r.answer.abandoned()) return;
                auto probe = probe_focused_field(*access, desktop, r.window, false);
                if (!probe) {
                    r.answer(Result<std::uint64_t>(fail(probe.error())));
                    return;
                }
                const std::uint64_t id = next_id();
                keep_newest(captures, FieldCapture{probe->element, id, r.window, probe->process_id});
                r.answer(Result<std::uint64_t>(id));
            } else if constexpr (std::is_same_v<T, ConcludeWatchRequest>) {
                r.answer(conclude());
            } else if constexpr (std::is_same_v<T, PrepareRequest>) {
                if (r.answer.abandoned()) {
                    // Nobody reads this baseline; only the end of the last confirmed insertion stays.
                    if (!r.request.replacement) confirmed.reset();
                    return;
                }
                r.answer(prepare(r.request));
            } else if constexpr (std::is_same_v<T, RunRequest>) {
                r.answer(run_insert(r));
            } else if constexpr (std::is_same_v<T, ObserveRequest>) {
                if (r.answer.abandoned()) return;
                r.answer(observe(r));
            } else if constexpr (std::is_same_v<T, DiscardRequest>) {
                std::erase_if(prepared, [&](const PreparedInsert& p) { return p.id == r.prepared_id; });
                r.answer(Status{});
            } else if constexpr (std::is_same_v<T, FieldChangedRequest>) {
                note_field_changed(r.watch_id);
            } else {
                Status concluded = conclude();
                release_watch();
                r.answer(std::move(concluded));
                leave = true;
            }
        },
        request);
}

Result<std::string> PostReadObserver::Impl::read_field(FieldAccess kind, const Accessible& element) {
    if (kind == FieldAccess::Value) {
        auto value = access->value(element);
        if (!value) return fail("field_read_failed");
        if (unicode::utf16_count(*value) > kFieldReadLimitChars) return fail(kFieldTooLarge);
        return field_text(*value);
    }
    auto count = access->character_count(element);
    if (!count) return fail("field_read_failed");
    const std::int64_t end = std::min<std::int64_t>(*count, static_cast<std::int64_t>(kFieldReadLimitChars));
    auto text = access->text(element, TextSpan{0, end});
    if (!text) return fail("field_read_failed");
    if (*count > end) return fail(kFieldTooLarge);
    return field_text(*text);
}

Result<std::optional<std::uint64_t>> PostReadObserver::Impl::prepare(const PrepareInsertRequest& request) {
    auto probe = probe_focused_field(*access, desktop, request.window, request.probe_context);
    Result<std::string> baseline = probe ? read_field(probe->access, probe->element) : Result<std::string>(fail(probe.error()));
    if (!baseline) {
        static constexpr std::string_view kQuiet[] = {"readonly_field", "field_too_large", "unsupported_field",
                                                      "focused_field_unavailable", "field_writability_unknown",
                                                      "focused_selection_unavailable"};
        const bool quiet = std::find(std::begin(kQuiet), std::end(kQuiet), baseline.error()) != std::end(kQuiet);
        if (!request.replacement && !request.field_capture && quiet) return std::optional<std::uint64_t>();
        return fail(baseline.error());
    }
    PreparedInsert p{probe->access, probe->element, probe->process_id, probe->identity, *baseline, std::nullopt, 0,
                     std::nullopt};
    if (probe->access == FieldAccess::Text && probe->selection.start >= 0 &&
        probe->selection.end >= probe->selection.start) {
        p.selection =
            CharRange{static_cast<std::size_t>(probe->selection.start), static_cast<std::size_t>(probe->selection.end)};
    }
    if (!request.replacement && request.field_capture) {
        auto it = std::find_if(captures.begin(), captures.end(),
                               [&](const FieldCapture& c) { return c.id == *request.field_capture; });
        if (it == captures.end()) return fail("captured_field_expired");
        if (it->window != request.window || it->process_id != probe->process_id || !(it->element == probe->element)) {
            return fail("field_identity_changed");
        }
    }
    if (request.replacement) {
        if (!confirmed) return fail("replacement_unconfirmed");
        const std::optional<std::string> wanted =
            request.dictation ? std::optional<std::string>(request.dictation->dictation_id) : std::nullopt;
        if (wanted != confirmed->dictation || !(confirmed->element == probe->element)) return fail("replacement_changed");
        auto found = locate_tracked_text(confirmed->text_after, confirmed->range, p.baseline);
        if (!found) return fail("replacement_changed");
        // The element's own text must still be the baseline, with the range inside it.
        if (p.access != FieldAccess::Text) return fail("replacement_selection_unsupported");
        ORVI_CHECK(single_writable_selection(*access, p.element));
        auto document = read_field(FieldAccess::Text, p.element);
        if (!document) return fail("field_read_failed");
        const bool same = *document == p.baseline ||
                          (*document + "\n" == p.baseline && found->end <= unicode::scalar_count(*document));
        if (!same) return fail("replacement_changed");
        ORVI_TRY(CharRange located, find_replacement_range(*document, p.baseline, *found));
        p.replacement = located;
    } else {
        confirmed.reset();
    }
    p.id = next_id();
    keep_newest(prepared, p);
    return std::optional<std::uint64_t>(p.id);
}

Status PostReadObserver::Impl::check_focused_prepared(const PreparedInsert& p) {
    auto focused = access->focused_element();
    if (focused && !*focused) focused = access->focused_element_in(p.process_id);
    if (!focused || !*focused) return fail("focused_field_unavailable");
    auto process = access->process_id(**focused);
    if (!process) return fail("focused_field_unavailable");
    // As in the probe: the field the target program has focused counts, whatever element of
    // another program holds the accessibility focus.
    if (*process != p.process_id) {
        if (auto own = access->focused_element_in(p.process_id); own && *own) {
            focused = own;
            process = p.process_id;
        }
    }
    if (*process != p.process_id || !(**focused == p.element)) return fail("field_identity_changed");
    ORVI_CHECK(not_password(*access, p.element));
    auto enabled = access->state(p.element, AccessibleState::Enabled);
    if (!enabled) return fail("field_identity_changed");
    auto has_focus = access->state(p.element, AccessibleState::Focused);
    if (!*enabled || !has_focus || !*has_focus) return fail("focus_changed");
    if (p.access == FieldAccess::Value) {
        auto read_only = access->value_read_only(p.element);
        if (!read_only || !*read_only) return fail("field_writability_unknown");
        if (**read_only) return fail("readonly_field");
        return {};
    }
    ORVI_CHECK(single_writable_selection(*access, p.element));
    return {};
}

Result<std::string> PostReadObserver::Impl::run_insert(RunRequest& r) {
    auto it = std::find_if(prepared.begin(), prepared.end(),
                           [&](const PreparedInsert& p) { return p.id == r.request.prepared_id; });
    if (it == prepared.end()) return fail("insert_baseline_expired");
    // Taken up: from here the caller waits for this answer, however long the field takes. A
    // request its caller has given up on runs nothing.
    std::uint8_t waiting = 0;
    if (!r.claim->compare_exchange_strong(waiting, 1)) {
        prepared.erase(it);
        return fail(kFieldProbeTimeout);
    }
    const PreparedInsert p = *it;
    std::string text = r.request.text;
    if (r.request.context) {
        auto context = r.request.context(p.identity, Clock::now());
        std::string word;
        if (context) {
            context->language = r.request.language;
            std::string adapted = prepare_text_for_context(text, *context);
            word = adapted == text ? "preserved" : "adapted";
            text = std::move(adapted);
        } else {
            word = context.error();
            text = context_fallback_text(word, text);
        }
        log_insertion_context(word);
    }
    ORVI_CHECK(check_focused_prepared(p));
    if (r.request.content_check) {
        ORVI_CHECK(check_focused_prepared(p));
        auto now = read_field(p.access, p.element);
        if (!now) return fail(now.error());
        if (now->find(normalize_field_text(text)) != std::string::npos)
            return fail(std::string(insertion_status_name(InsertionStatus::Uncertain)));
        if (*now != p.baseline) return fail(std::string(insertion_status_name(InsertionStatus::ContentChanged)));
    }
    Status done;
    // A replacement selects the earlier text first; the retry of a paste does not.
    if (p.replacement && !r.request.content_check) {
        auto now = read_field(p.access, p.element);
        if (!now || *now != p.baseline) {
            done = fail("replacement_changed");
        } else if (range_text(*now, p.replacement->start, p.replacement->end) != text) {
            if (!access->select(p.element, TextSpan{static_cast<std::int64_t>(p.replacement->start),
                                                    static_cast<std::int64_t>(p.replacement->end)})) {
                done = fail("replacement_selection_failed");
            }
        }
    }
    if (done && r.request.action) done = r.request.action(text);
    if (!done) {
        std::erase_if(prepared, [&](const PreparedInsert& x) { return x.id == p.id; });
        return fail(done.error());
    }
    return text;
}

Result<ObserveVerdict> PostReadObserver::Impl::observe(ObserveRequest& r) {
    auto it = std::find_if(prepared.begin(), prepared.end(), [&](const PreparedInsert& p) { return p.id == r.prepared_id; });
    if (it == prepared.end()) return fail("insert_baseline_expired");
    const PreparedInsert& p = *it;
    auto process = access->process_id(p.element);
    if (!process) return fail("field_read_failed");
    if (*process != p.process_id) return fail("field_identity_changed");
    ORVI_CHECK(not_password(*access, p.element));
    ORVI_TRY(auto now, read_field(p.access, p.element));
    const std::string inserted = normalize_field_text(r.text);
    // A replacement selects the earlier text before the keys go out.
    const LocatedInsert located =
        locate_inserted_text(p.baseline, now, inserted, p.replacement, p.replacement ? p.replacement : p.selection);
    if (located.verdict != ObserveVerdict::Found) return located.verdict;
    confirmed = ConfirmedInsertion{r.dictation ? std::optional<std::string>(r.dictation->dictation_id) : std::nullopt,
                                   p.element, p.access, p.process_id, now, located.range, inserted};
    if (r.dictation && learning_enabled()) open_watch(*confirmed, r.dictation->dictation_id);
    return ObserveVerdict::Found;
}

void PostReadObserver::Impl::open_watch(const ConfirmedInsertion& insertion, const std::string& dictation_id) {
    release_watch();
    Watch w;
    w.dictation_id = dictation_id;
    w.element = insertion.element;
    w.access = insertion.access;
    w.process_id = insertion.process_id;
    w.inserted = insertion.inserted;
    w.current = insertion.text_after;
    w.tracked = insertion.range;
    w.id = next_id();
    w.shared = std::make_shared<ChangeState>();
    std::weak_ptr<Queue> weak_queue = queue;
    auto report = [shared = w.shared, weak_queue, id = w.id](std::optional<Result<std::string>> value) {
        bool notify = false;
        {
            std::lock_guard<std::mutex> lk(shared->mutex);
            if (!shared->frozen) {
                if (value && *value && unicode::is_blank(**value)) {
                    shared->frozen = true;
                } else {
                    shared->changed_at = Clock::now();
                    shared->report = std::move(value);
                }
            }
            if (!shared->notified) notify = shared->notified = true;
        }
        if (!notify) return;
        if (auto q = weak_queue.lock())
            ignore_result(q->send(FieldChangedRequest{id}), "a closed channel means the receiver is gone");
    };
    Result<std::unique_ptr<platform::AccessibleWatch>> listener =
        w.access == FieldAccess::Text
            ? access->watch_text(w.element, [report] { report(std::nullopt); })
            : access->watch_value(w.element, [report](std::optional<std::string> value) {
                  if (!value) return report(std::nullopt);
                  if (unicode::utf16_count(*value) > kFieldReadLimitChars) return report(Result<std::string>(fail(kFieldTooLarge)));
                  report(field_text(*value));
              });
    if (!listener) {
        publish(dictation_id, PostReadStatus::Unsupported, "field_events_unsupported");
        return;
    }
    w.listener = std::move(*listener);
    w.start = Clock::now();
    w.end = w.start + timing.initial;
    watch = std::move(w);
    publish(dictation_id, PostReadStatus::Watching);
}

void PostReadObserver::Impl::note_field_changed(std::uint64_t id) {
    if (!watch || watch->id != id) return;
    std::lock_guard<std::mutex> lk(watch->shared->mutex);
    watch->shared->notified = false;
    if (watch->shared->changed_at && *watch->shared->changed_at < watch->end) watch->pending = watch->shared->changed_at;
}

void PostReadObserver::Impl::timing_step() {
    {
        std::lock_guard<std::mutex> lk(watch->shared->mutex);
        if (watch->shared->changed_at && *watch->shared->changed_at < watch->end) watch->pending = watch->shared->changed_at;
    }
    const auto now = Clock::now();
    if (auto wake = wake_time(); wake && now < *wake) return;
    if (watch->pending) {
        auto finished = read_watched_field();
        if (!finished) return cancel(finished.error());
        if (*finished || Clock::now() >= watch->end) finish();
        return;
    }
    if (now >= watch->end) finish();
}

Result<bool> PostReadObserver::Impl::read_watched_field() {
    if (!learning_enabled()) return fail("learning_disabled");
    std::optional<Result<std::string>> report;
    bool frozen = false;
    {
        std::lock_guard<std::mutex> lk(watch->shared->mutex);
        report = std::move(watch->shared->report);
        watch->shared->report.reset();
        watch->shared->changed_at.reset();
        watch->shared->notified = false;
        frozen = std::exchange(watch->shared->frozen, false);
    }
    const Accessible& element = watch->element;
    auto process = access->process_id(element);
    if (!process) return fail("field_read_failed");
    if (*process != watch->process_id) return fail("field_identity_changed");
    ORVI_CHECK(not_password(*access, element));
    auto role = access->role(element);
    if (!role || (*role != AccessibleRole::Edit && *role != AccessibleRole::Document)) return fail("field_identity_changed");
    if (watch->access == FieldAccess::Value) {
        auto read_only = access->value_read_only(element);
        if (!read_only || !*read_only) return fail("field_read_failed");
        if (**read_only) return fail("readonly_field");
    }
    bool blank = false;
    if (!(frozen && !(report && *report))) {
        std::string text;
        if (report && *report) {
            text = **report;
        } else if (report) {
            return fail(report->error());
        } else {
            if (watch->access == FieldAccess::Text) {
                auto count = access->character_count(element);
                if (!count) return fail("field_read_failed");
                ORVI_CHECK(range_read_only(*access, element, TextSpan{0, *count}));
            }
            ORVI_TRY(auto read, read_field(watch->access, element));
            text = std::move(read);
        }
        if (unicode::is_blank(text)) {
            blank = true;
        } else {
            auto mapped = map_tracked_range(watch->current, text, watch->tracked);
            if (!mapped) return fail("tracked_range_ambiguous");
            const bool changed = text != watch->current;
            watch->current = std::move(text);
            watch->tracked = *mapped;
            const auto now = Clock::now();
            const auto cap = watch->start + timing.max_watch;
            if (changed && watch->pending && *watch->pending < watch->end && now < cap) {
                watch->end = std::min(watch->end + timing.extension, cap);
            }
        }
    }
    watch->pending.reset();
    return frozen || blank;
}

Status PostReadObserver::Impl::conclude() {
    if (!watch) return {};
    bool pending = watch->pending.has_value();
    {
        std::lock_guard<std::mutex> lk(watch->shared->mutex);
        pending = pending || watch->shared->changed_at.has_value() || watch->shared->frozen;
    }
    if (pending) {
        auto read = read_watched_field();
        if (!read) {
            const std::string reason = read.error();
            cancel(reason);
            return fail(reason);
        }
    }
    finish();
    return {};
}

void PostReadObserver::Impl::finish() {
    Watch w = std::move(*watch);
    watch.reset();
    w.listener.reset();
    if (!learning_enabled()) return publish(w.dictation_id, PostReadStatus::Cancelled, "learning_disabled");
    auto tracked = range_text(w.current, w.tracked.start, w.tracked.end);
    if (!tracked) return publish(w.dictation_id, PostReadStatus::Failed, "tracked_range_invalid");
    if (!is_correction(w.inserted, *tracked)) return publish(w.dictation_id, PostReadStatus::Unchanged);
    if (unicode::scalar_count(w.inserted) > kCorrectionLimitChars || unicode::scalar_count(*tracked) > kCorrectionLimitChars) {
        return publish(w.dictation_id, PostReadStatus::Failed, kCorrectionTooLarge);
    }
    Status recorded = host.record_correction ? host.record_correction(w.dictation_id, w.inserted, *tracked)
                                             : Status(fail("dictionary_database_unavailable"));
    if (!recorded) return publish(w.dictation_id, PostReadStatus::Failed, recorded.error());
    publish(w.dictation_id, PostReadStatus::Recorded);
}

void PostReadObserver::Impl::cancel(const std::string& reason) {
    Watch w = std::move(*watch);
    watch.reset();
    w.listener.reset();
    publish(w.dictation_id, PostReadStatus::Cancelled, reason);
}

// --- the callers' side ------------------------------------------------------------------------

namespace {

template <class T>
Result<T> await_reply(Reply<Result<T>>& reply, std::optional<Clock::time_point> deadline) {
    switch (reply.wait(deadline)) {
        case Reply<Result<T>>::Wait::Value: return reply.take();
        case Reply<Result<T>>::Wait::Timeout: return fail(kFieldProbeTimeout);
        case Reply<Result<T>>::Wait::Closed: break;
    }
    return fail(kObserverStoppedUnexpectedly);
}

// As `await_reply`; a request that timed out is given up, so the observer skips it.
template <class T>
Result<T> await_or_abandon(Reply<Result<T>>& reply, Clock::time_point deadline) {
    auto answer = await_reply(reply, deadline);
    if (!answer && answer.error() == kFieldProbeTimeout) reply.abandon();
    return answer;
}

Status await_status(Reply<Status>& reply, std::optional<Clock::time_point> deadline, const char* timeout_text) {
    switch (reply.wait(deadline)) {
        case Reply<Status>::Wait::Value: return reply.take();
        case Reply<Status>::Wait::Timeout: return fail(timeout_text);
        case Reply<Status>::Wait::Closed: break;
    }
    return fail(kObserverStoppedUnexpectedly);
}

}  // namespace

Result<std::shared_ptr<PostReadObserver>> PostReadObserver::start(platform::AccessibilityFactory open,
                                                                  const Desktop& desktop, PostReadHost host,
                                                                  PostReadTiming timing) {
    auto impl = std::make_shared<Impl>(std::move(open), desktop, std::move(host), timing);
    try {
        impl->thread = std::thread([raw = impl.get()] {
            pthread_setname_np(pthread_self(), "orvi-post-read");
            raw->run();
        });
    } catch (const std::system_error& e) {
        return fail(std::string("Post-read observer could not start: ") + e.what());
    }
    return std::shared_ptr<PostReadObserver>(new PostReadObserver(std::move(impl)));
}

PostReadObserver::~PostReadObserver() {
    if (impl_->thread.joinable()) {
        if (impl_->state != static_cast<std::uint8_t>(State::Stopped) &&
            impl_->state != static_cast<std::uint8_t>(State::Failed)) {
            ignore_result(shutdown(), "the destructor joins the worker either way");
        }
        impl_->queue->close();
        impl_->thread.join();
    }
}

PostReadObserver::State PostReadObserver::state() const { return static_cast<State>(impl_->state.load()); }

Status PostReadObserver::sender_status() const {
    if (impl_->shutdown_flag) return fail("Post-read observer is shutting down.");
    switch (state()) {
        case State::Failed: {
            std::lock_guard<std::mutex> lk(impl_->error_mutex);
            return fail("Post-read observer failed during startup: " +
                        impl_->startup_error.value_or("unknown startup error"));
        }
        case State::Starting: return fail("Post-read observer is still starting.");
        case State::Running:
        case State::Stopped: break;
    }
    return {};
}

void PostReadObserver::conclude_watch() {
    auto reply = std::make_shared<Reply<Status>>();
    ignore_result(impl_->queue->send(ConcludeWatchRequest{Answer<Status>(reply)}),
                  "a closed channel means the receiver is gone");
}

Result<std::uint64_t> PostReadObserver::capture_field(NativeWindow window) {
    ORVI_CHECK(sender_status());
    auto reply = std::make_shared<Reply<Result<std::uint64_t>>>();
    const auto deadline = Clock::now() + impl_->timing.reply;
    if (!impl_->queue->send(CaptureFieldRequest{window, Answer<Result<std::uint64_t>>(reply)})) {
        return fail(kObserverUnavailable);
    }
    return await_or_abandon(*reply, deadline);
}

Result<std::optional<std::uint64_t>> PostReadObserver::prepare_insert(const PrepareInsertRequest& request) {
    ORVI_CHECK(sender_status());
    auto reply = std::make_shared<Reply<Result<std::optional<std::uint64_t>>>>();
    const auto deadline = Clock::now() + impl_->timing.reply;
    if (!impl_->queue->send(PrepareRequest{request, Answer<Result<std::optional<std::uint64_t>>>(reply)})) {
        return fail(kObserverUnavailable);
    }
    return await_or_abandon(*reply, deadline);
}

Result<std::string> PostReadObserver::run_insert(RunInsertRequest request) {
    ORVI_CHECK(sender_status());
    auto reply = std::make_shared<Reply<Result<std::string>>>();
    auto claim = std::make_shared<std::atomic<std::uint8_t>>(0);
    const auto deadline = Clock::now() + impl_->timing.reply;
    if (!impl_->queue->send(RunRequest{std::move(request), claim, Answer<Result<std::string>>(reply)})) {
        return fail(kObserverUnavailable);
    }
    auto answer = await_reply(*reply, deadline);
    if (answer || (answer.error() != kFieldProbeTimeout && answer.error() != kObserverStoppedUnexpectedly)) return answer;
    std::uint8_t waiting = 0;
    if (claim->compare_exchange_strong(waiting, 2)) {
        // Never taken up: the request was dropped with the queue, or nothing took it in time.
        return fail(answer.error() == kFieldProbeTimeout ? kFieldProbeTimeout : kObserverUnavailable);
    }
    if (answer.error() == kObserverStoppedUnexpectedly) return answer;
    // The observer is inserting: its answer comes when the keys are out.
    return await_reply(*reply, std::nullopt);
}

Result<ObserveVerdict> PostReadObserver::observe_insert(std::uint64_t prepared_id, const std::string& text,
                                                        const std::optional<DictationReference>& dictation) {
    ORVI_CHECK(sender_status());
    const auto deadline = Clock::now() + impl_->timing.reply;
    std::shared_ptr<Reply<Result<ObserveVerdict>>> reply;
    {
        std::lock_guard<std::mutex> lk(impl_->overrun_mutex);
        if (impl_->overrun && impl_->overrun->prepared_id == prepared_id && impl_->overrun->text == text) {
            reply = impl_->overrun->reply;
        } else if (impl_->overrun) {
            impl_->overrun->reply->abandon();
        }
        impl_->overrun.reset();
    }
    if (!reply) {
        reply = std::make_shared<Reply<Result<ObserveVerdict>>>();
        if (!impl_->queue->send(ObserveRequest{prepared_id, text, dictation, Answer<Result<ObserveVerdict>>(reply)})) {
            return fail(kObserverUnavailable);
        }
    }
    auto answer = await_reply(*reply, deadline);
    if (!answer && answer.error() == kFieldProbeTimeout) {
        std::lock_guard<std::mutex> lk(impl_->overrun_mutex);
        impl_->overrun = Impl::Overrun{prepared_id, text, reply};
    }
    return answer;
}

void PostReadObserver::discard_prepared(std::uint64_t prepared_id) {
    {
        std::lock_guard<std::mutex> lk(impl_->overrun_mutex);
        if (impl_->overrun && impl_->overrun->prepared_id == prepared_id) {
            impl_->overrun->reply->abandon();
            impl_->overrun.reset();
        }
    }
    if (!sender_status()) return;
    auto reply = std::make_shared<Reply<Status>>();
    const auto deadline = Clock::now() + impl_->timing.reply;
    if (!impl_->queue->send(DiscardRequest{prepared_id, Answer<Status>(reply)})) return;
    ignore_result(await_status(*reply, deadline, kFieldProbeTimeout),
                  "a discard that times out is forgotten with the field");
}

Status PostReadObserver::shutdown() {
    impl_->shutdown_flag = true;
    auto reply = std::make_shared<Reply<Status>>();
    if (!impl_->queue->send(ShutdownRequest{Answer<Status>(reply)})) return fail(kObserverUnavailable);
    return await_status(*reply, Clock::now() + impl_->timing.shutdown_reply, "Post-read observer did not respond in time.");
}

void PostReadObserver::join() {
    if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace orvi::insertion
