/*
 * Reads the text around the selection of the focused field and confirms it again shortly before
 * use. One worker thread owns the accessibility client and serves a queue: a capture fills slot_a
 * ahead of time, a take moves it or a fresh read into slot_b under a new generation number, and a
 * validation uses up slot_b. Callers must start the worker with ensure before they submit, and
 * in_flight admits one request at a time, the rest being refused as busy. Answers come back
 * through shared reply slots with a deadline, and contexts expire after kContextLifetime.
 */
#include "insertion/detail/insertion_context.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "base/ignore_result.hpp"
#include "base/unicode.hpp"
#include "diagnostics/diagnostics.hpp"
#include "insertion/detail/key_dispatch.hpp"
#include "insertion/detail/service.hpp"

namespace orvi::insertion {

namespace {

std::string failure_text(ContextFailure failure) { return std::string(context_failure_text(failure)); }

using Clock = std::chrono::steady_clock;
using platform::AccessibleState;

// Process names in lower case and without .exe, because the lookup compares a lowered and stripped
// name.
constexpr std::array<std::string_view, 10> kStructuredEditors{"cmd",         "code",     "pwsh",         "mintty",
                                                              "conhost",     "alacritty", "powershell", "wezterm-gui",
                                                              "code - insiders", "windowsterminal"};

void log_context(std::string_view code, std::uint64_t elapsed) {
    diagnostics::log_event(diagnostics::LogCategory::PlatformCall, diagnostics::LogLevel::Debug, "insertion_context",
                           std::string(code),
                           diagnostics::PlatformCallFields{elapsed, "insertion_context", diagnostics::OperationStatus::ok()});
}

// With "ab " the trim of "xab " leaves 3 characters where 4 went in, so the answer is true; with "
// a" nothing is lost and it is false. Text of nothing but spaces also gives true.
bool ends_in_white_space(const std::string& text) {
    if (text.empty()) return false;
    // A leading letter shields the start from the trim.
    return unicode::trim_white_space("x" + text).size() != text.size() + 1;
}

// Text that reaches the limit counts as truncated, since a full read cannot be told from a cut
// one. The length is in UTF-16 units, so a character beyond U+FFFF counts twice.
Result<std::string> read_limited(Accessibility& access, const Accessible& element, TextSpan span) {
    auto text = access.text(element, span);
    if (!text) return fail(failure_text(ContextFailure::ContextUnavailable));
    if (unicode::utf16_count(*text) >= kContextReadLimitUtf16)
        return fail(failure_text(ContextFailure::TruncatedRange));
    return *text;
}

}  // namespace

// Compares the text parts and flags; where the selection stood in the document is not part of it,
// so validate_insertion_context compares the spans separately.
bool same_text_context(const InsertionTextContext& a, const InsertionTextContext& b) {
    return a.before == b.before && a.after == b.after && a.selection == b.selection &&
           a.before_at_document_start == b.before_at_document_start &&
           a.after_at_document_end == b.after_at_document_end && a.language == b.language;
}

// Takes up to kContextChars on both sides of the selection, plus the selected text. If that reach
// were 50, a caret at 20 in a text of 200 would give 0 to 20 before it, at the document start, and
// 20 to 70 after it, not at the end. One piece that fails or is too long fails the whole read.
Result<InsertionTextContext> read_text_context(Accessibility& access, const Accessible& element, TextSpan selection) {
    auto count = access.character_count(element);
    if (!count) return fail(failure_text(ContextFailure::ContextUnavailable));
    const std::int64_t size = *count;
    const auto reach = static_cast<std::int64_t>(kContextChars);
    // The clamps keep both spans inside the text when the selection lies near an edge or past the
    // reported count.
    const TextSpan before{std::clamp<std::int64_t>(selection.start - reach, 0, size), std::clamp<std::int64_t>(selection.start, 0, size)};
    const TextSpan after{std::clamp<std::int64_t>(selection.end, 0, size), std::clamp<std::int64_t>(selection.end + reach, 0, size)};
    InsertionTextContext out;
    out.before_at_document_start = before.start == 0;
    out.after_at_document_end = after.end == size;
    ORVI_TRY(auto before_text, read_limited(access, element, before));
    out.before = std::move(before_text);
    // Handles a caret on an empty line whose break is missing from the text before it. With "abc"
    // before, a line that starts at the caret and a line break as the next character, the result
    // is "abc\n", so the caret does not seem to follow the c directly. Empty text before the caret
    // passes this test too.
    if (!ends_in_white_space(out.before) && selection.start <= size) {
        auto line = access.line_at(element, selection.start);
        if (!line) return fail(failure_text(ContextFailure::ContextUnavailable));
        if (line->start == selection.start) {
            // At the end of the text the span is empty, and then nothing is added.
            auto first = access.text(element, TextSpan{selection.start, std::min(selection.start + 2, size)});
            if (!first) return fail(failure_text(ContextFailure::ContextUnavailable));
            if (!first->empty() && ((*first)[0] == '\r' || (*first)[0] == '\n')) out.before += '\n';
        }
    }
    ORVI_TRY(auto after_text, read_limited(access, element, after));
    out.after = std::move(after_text);
    ORVI_TRY(auto selected, read_limited(access, element, selection));
    out.selection = std::move(selected);
    // The same value for each read, so the language never makes two contexts read here differ.
    out.language = 255;
    return out;
}

// Builds a context for the window in front, or tells why none can be had. The probe's own error
// code is replaced by one general failure, so the finer reason does not reach the log.
Result<InsertionContext> capture_insertion_context(Accessibility& access, const Desktop& desktop, NativeWindow window) {
    if (desktop.windows.foreground_window() != window) return fail(failure_text(ContextFailure::FocusChanged));
    // A process name that cannot be read skips the editor test, and the capture goes on.
    if (auto name = target_process_name(desktop, window)) {
        std::string lower = unicode::ascii_lower(*name);
        // The name is already a file stem; this cuts an .exe that is still left at its end. The
        // length test keeps a bare ".exe" from becoming empty.
        if (lower.size() > 4 && lower.ends_with(".exe")) lower.resize(lower.size() - 4);
        if (std::find(kStructuredEditors.begin(), kStructuredEditors.end(), lower) != kStructuredEditors.end()) {
            return fail(failure_text(ContextFailure::StructuredEditor));
        }
    }
    auto probe = probe_focused_field(access, desktop, window, true);
    if (!probe) return fail(failure_text(ContextFailure::UnsupportedField));
    auto offscreen = access.state(probe->element, AccessibleState::Offscreen);
    if (!offscreen) return fail(failure_text(ContextFailure::ContextVisibilityUnknown));
    if (*offscreen) return fail(failure_text(ContextFailure::OffscreenContext));
    if (!probe->identity) return fail(failure_text(ContextFailure::IdentityUnavailable));
    auto has_text = access.has_text(probe->element);
    if (!has_text || !*has_text) return fail(failure_text(ContextFailure::SelectionUnavailable));
    // Read anew because the probe fills in its selection just for text access, while a field taken
    // by value may offer text as well.
    auto selection = single_writable_selection(access, probe->element);
    if (!selection) return fail(failure_text(ContextFailure::ReadonlyOrUnknown));
    ORVI_TRY(auto text, read_text_context(access, probe->element, *selection));
    // The lifetime counts from the end of the reads, not from the request.
    return InsertionContext{*probe->identity, std::move(text), Clock::now(), probe->element, *selection, window};
}

// Confirms that the captured field is still the one to write to and returns its text as read now,
// not the captured text. A selection or text that changed since the capture is accepted and
// logged; a selection that moves during this call is refused.
Result<InsertionTextContext> validate_insertion_context(Accessibility& access, const Desktop& desktop,
                                                        const InsertionContext& context,
                                                        const std::vector<std::int32_t>& expected, MonoTime deadline) {
    auto now = [] { return Clock::now(); };
    if (now() > deadline || now() - context.captured_at >= kContextLifetime)
        return fail(failure_text(ContextFailure::Expired));
    // The identity comes from the caller's later look at the focused field, so a mismatch means
    // that the focus went to another field.
    if (expected != context.identity || desktop.windows.foreground_window() != context.window)
        return fail(failure_text(ContextFailure::FieldChanged));
    // Asked again before text is read, as the field may have become a password field since the
    // capture.
    auto password = access.is_password(context.element);
    if (!password) return fail(failure_text(ContextFailure::PrivacyUnknown));
    if (*password) return fail(failure_text(ContextFailure::FieldChanged));
    auto focused = access.state(context.element, AccessibleState::Focused);
    if (!focused || !*focused) return fail(failure_text(ContextFailure::FieldChanged));
    auto offscreen = access.state(context.element, AccessibleState::Offscreen);
    if (!offscreen) return fail(failure_text(ContextFailure::ContextVisibilityUnknown));
    if (*offscreen) return fail(failure_text(ContextFailure::FieldChanged));
    auto selection = single_writable_selection(access, context.element);
    if (!selection) return fail(failure_text(ContextFailure::ReadonlyOrUnknown));
    ORVI_TRY(auto fresh, read_text_context(access, context.element, *selection));
    const auto age = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now() - context.captured_at).count());
    if (!(*selection == context.selection)) {
        log_context("selection_refreshed", age);
    } else if (!same_text_context(fresh, context.text)) {
        log_context("context_refreshed", age);
    }
    // Reading the text can use up the deadline or let another window come forward, so both are
    // tested again.
    if (now() > deadline || desktop.windows.foreground_window() != context.window)
        return fail(failure_text(ContextFailure::Expired));
    auto again = single_writable_selection(access, context.element);
    if (!again) return fail(failure_text(ContextFailure::ReadonlyOrUnknown));
    // Compared with the selection read earlier in this call, not the captured one: the fresh text
    // fits just that position.
    if (!(*again == *selection)) return fail(failure_text(ContextFailure::SelectionChanged));
    auto still = access.state(context.element, AccessibleState::Focused);
    if (!still) return fail(failure_text(ContextFailure::FieldChanged));
    if (!*still) return fail(failure_text(ContextFailure::SelectionChanged));
    if (now() > deadline) return fail(failure_text(ContextFailure::Expired));
    return fresh;
}

// --- the worker ------------------------------------------------------------------------------

template <class T>
struct ReplySlot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    // Runs on the worker; the request and the caller share ownership of the slot, so an answer
    // after the caller's timeout still lands in live memory.
    void set(T v) {
        std::lock_guard<std::mutex> lk(mutex);
        value = std::move(v);
        cv.notify_all();
    }
    // Returns at once if the value is already there, and nothing at the deadline. The value is
    // copied out, so a second wait can still find it.
    std::optional<T> wait(MonoTime deadline) {
        std::unique_lock<std::mutex> lk(mutex);
        cv.wait_until(lk, deadline, [&] { return value.has_value(); });
        return value;
    }
};

struct InsertionContextWorker::GenerationReply : ReplySlot<Generation> {};
struct InsertionContextWorker::ValidationReply : ReplySlot<Validation> {};

namespace {

struct ContextCapture {
    NativeWindow window = 0;
    std::uint64_t key = 0;
};
// Without a key, or with one that does not match the prepared capture, the worker reads the field
// afresh.
struct ContextTake {
    std::optional<std::uint64_t> key;
    NativeWindow window = 0;
    std::shared_ptr<InsertionContextWorker::GenerationReply> reply;
};
struct ContextValidate {
    std::shared_ptr<InsertionContextWorker::ValidationReply> reply;
    std::vector<std::int32_t> identity;
    MonoTime deadline{};
    std::uint64_t generation = 0;
};
// Travels through the queue like the others, so requests queued before it are served first.
struct ContextShutdown {};
using ContextRequest = std::variant<ContextCapture, ContextTake, ContextValidate, ContextShutdown>;

}  // namespace

// State shared by the callers and the worker thread. The mutex guards the queue, gone, client_open
// and start_result, while the two atomics are used without it. The desktop is held by reference
// and must outlive the worker.
struct InsertionContextWorker::Impl {
    Impl(platform::AccessibilityFactory f, const Desktop& d) : open(std::move(f)), desktop(d) {}
    platform::AccessibilityFactory open;
    const Desktop& desktop;

    std::mutex mutex;
    std::condition_variable cv;
    std::deque<ContextRequest> queue;
    // Set when the thread ends or cannot open its client, and not cleared again; from then on send
    // refuses.
    bool gone = false;
    bool client_open = false;
    // Set by admit, and cleared by the worker once a request is done or by submit when it cannot
    // be queued.
    std::atomic<bool> in_flight{false};
    std::atomic<bool> stopped{false};
    // Empty until ensure has run, then the lasting outcome of the start.
    std::optional<Status> start_result;
    std::thread thread;

    bool send(ContextRequest request) {
        std::lock_guard<std::mutex> lk(mutex);
        if (gone) return false;
        queue.push_back(std::move(request));
        cv.notify_one();
        return true;
    }

    // The body of the thread. The client is opened here, so a slow or failing accessibility bus
    // does not hold up ensure; a failure shows later, when serving is false and requests are
    // refused.
    void run() {
        auto client = open ? open() : Result<std::shared_ptr<Accessibility>>(fail(platform::kAccessibilityBusUnavailable));
        if (!client || !*client) {
            std::lock_guard<std::mutex> lk(mutex);
            gone = true;
            // A dropped request leaves its reply unset, and the caller's wait then ends at its
            // deadline.
            queue.clear();
            return;
        }
        {
            std::lock_guard<std::mutex> lk(mutex);
            client_open = true;
        }
        Accessibility& access = **client;
        // Local to the thread, so the slots need no lock. slot_a is keyed by the caller's capture
        // key, slot_b by the generation.
        std::optional<std::pair<std::uint64_t, InsertionContext>> slot_a, slot_b;
        std::uint64_t generation = 0;
        while (true) {
            std::optional<ContextRequest> request;
            {
                std::unique_lock<std::mutex> lk(mutex);
                std::optional<MonoTime> wake;
                for (auto* s : {&slot_a, &slot_b}) {
                    // The wake-up is the earlier of the two expiries, so captured text does not
                    // stay in memory past its lifetime while the queue is idle. With both slots
                    // empty the wait has no limit.
                    if (*s) wake = std::min(wake.value_or(MonoTime::max()), (*s)->second.captured_at + kContextLifetime);
                }
                auto ready = [&] { return !queue.empty(); };
                if (wake) {
                    cv.wait_until(lk, *wake, ready);
                } else {
                    cv.wait(lk, ready);
                }
                if (!queue.empty()) {
                    request = std::move(queue.front());
                    queue.pop_front();
                }
            }
            const MonoTime now = Clock::now();
            // Expired slots go before the request is served, so a take cannot pick up a context
            // that ran out while it was queued.
            for (auto* s : {&slot_a, &slot_b}) {
                if (*s && now - (*s)->second.captured_at >= kContextLifetime) s->reset();
            }
            // Woken by an expiry alone: the slots are swept and there is nothing to serve.
            if (!request) continue;
            if (std::holds_alternative<ContextShutdown>(*request)) break;
            if (auto* c = std::get_if<ContextCapture>(&*request)) {
                auto captured = capture_insertion_context(access, desktop, c->window);
                if (captured) {
                    slot_a.emplace(c->key, std::move(*captured));
                } else {
                    // A failed capture also drops the earlier one, so a later take does not get
                    // text from before it.
                    slot_a.reset();
                    log_context(captured.error(), 0);
                }
                in_flight = false;
            } else if (auto* t = std::get_if<ContextTake>(&*request)) {
                std::optional<InsertionContext> context;
                // Both key and window must match. The prepared capture is used up or thrown away
                // by this take, whichever way the test goes.
                if (t->key && slot_a && slot_a->first == *t->key && slot_a->second.window == t->window) {
                    context = std::move(slot_a->second);
                }
                slot_a.reset();
                Result<InsertionContext> got = context ? Result<InsertionContext>(std::move(*context))
                                                       : capture_insertion_context(access, desktop, t->window);
                // Counts failed takes too, so a number is not given out twice.
                ++generation;
                Generation answer = got ? Generation(generation) : Generation(fail(got.error()));
                if (got) slot_b.emplace(generation, std::move(*got));
                // Cleared before the reply is set: the waiting caller goes straight on to submit
                // its validation, which would be refused as busy if the flag were still up.
                in_flight = false;
                t->reply->set(std::move(answer));
            } else if (auto* v = std::get_if<ContextValidate>(&*request)) {
                // Stays the answer if slot_b has expired or a newer take has replaced it.
                Validation answer = fail(failure_text(ContextFailure::Expired));
                if (slot_b && slot_b->first == v->generation) {
                    answer = validate_insertion_context(access, desktop, slot_b->second, v->identity, v->deadline);
                }
                // A taken context can be validated once, whatever the outcome; a second try needs
                // a new take.
                slot_b.reset();
                in_flight = false;
                v->reply->set(std::move(answer));
            }
        }
        std::lock_guard<std::mutex> lk(mutex);
        gone = true;
        queue.clear();
    }

    // On success in_flight is left set, so the caller must queue a request or clear the flag
    // itself.
    Status admit() {
        {
            std::lock_guard<std::mutex> lk(mutex);
            if (!start_result || !start_result->ok()) return fail(failure_text(ContextFailure::NotReady));
        }
        if (stopped) return fail(failure_text(ContextFailure::Stopped));
        bool expected = false;
        // The exchange lets exactly one of several callers through at the same moment; the others
        // get busy instead of waiting.
        if (!in_flight.compare_exchange_strong(expected, true)) return fail(failure_text(ContextFailure::Busy));
        return {};
    }
    Status submit(ContextRequest request) {
        ORVI_CHECK(admit());
        if (!send(std::move(request))) {
            in_flight = false;
            return fail(failure_text(ContextFailure::Unavailable));
        }
        return {};
    }
};

InsertionContextWorker::InsertionContextWorker(platform::AccessibilityFactory open, const Desktop& desktop)
    : impl_(std::make_shared<Impl>(std::move(open), desktop)) {}

// Waits for the thread, which first finishes the request in hand and those queued before the
// shutdown.
InsertionContextWorker::~InsertionContextWorker() {
    stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

// Starts the thread once. Later calls return the first outcome, so a failed start is not tried
// again.
Status InsertionContextWorker::ensure() {
    std::lock_guard<std::mutex> lk(impl_->mutex);
    if (impl_->start_result) return *impl_->start_result;
    try {
        // The thread holds a plain pointer, so Impl must outlive it; the destructor joins before
        // it lets go of impl_.
        impl_->thread = std::thread([impl = impl_.get()] {
            // Linux takes thread names of at most 15 characters, and this one uses all 15.
            pthread_setname_np(pthread_self(), "orvi-insert-ctx");
            impl->run();
        });
        impl_->start_result = Status{};
    } catch (const std::system_error& e) {
        impl_->start_result = fail(std::string(e.what()));
    }
    return *impl_->start_result;
}

// Returns once the request is queued. There is no reply: a capture that fails is logged by the
// worker and leaves slot_a empty.
Status InsertionContextWorker::capture(NativeWindow window, std::uint64_t key) {
    return impl_->submit(ContextCapture{window, key});
}

// The reply carries the generation that validate needs later, or the reason why the capture
// failed.
Result<std::shared_ptr<InsertionContextWorker::GenerationReply>> InsertionContextWorker::take_context(
    NativeWindow window, std::optional<std::uint64_t> key) {
    auto reply = std::make_shared<GenerationReply>();
    ORVI_CHECK(impl_->submit(ContextTake{key, window, reply}));
    return reply;
}

Result<std::shared_ptr<InsertionContextWorker::ValidationReply>> InsertionContextWorker::validate(
    std::uint64_t generation, std::vector<std::int32_t> identity, MonoTime deadline) {
    auto reply = std::make_shared<ValidationReply>();
    ORVI_CHECK(impl_->submit(ContextValidate{reply, std::move(identity), deadline, generation}));
    return reply;
}

// A good start is not enough, as the thread opens its client afterwards; this turns true once the
// client is open and false again when the thread ends.
bool InsertionContextWorker::serving() const {
    if (impl_->stopped) return false;
    std::lock_guard<std::mutex> lk(impl_->mutex);
    return impl_->start_result && impl_->start_result->ok() && impl_->client_open && !impl_->gone;
}

// Does not wait for the thread. The flag goes up first so that new requests are refused while the
// shutdown is on its way; without a started thread there is nobody to tell.
void InsertionContextWorker::stop() {
    impl_->stopped = true;
    bool started = false;
    {
        std::lock_guard<std::mutex> lk(impl_->mutex);
        started = impl_->start_result && impl_->start_result->ok();
    }
    if (started) ignore_result(impl_->send(ContextShutdown{}), "a closed channel means the receiver is gone");
}

std::optional<InsertionContextWorker::Generation> InsertionContextWorker::wait(GenerationReply& reply, MonoTime deadline) {
    return reply.wait(deadline);
}

std::optional<InsertionContextWorker::Validation> InsertionContextWorker::wait(ValidationReply& reply, MonoTime deadline) {
    return reply.wait(deadline);
}

// Reuses a worker that is already managed, in which case the given factory is dropped. The service
// gets the worker just after a good start.
Status ensure_insertion_context_worker(ManagedState& state, InsertionService& service,
                                       platform::AccessibilityFactory open) {
    if (!state.try_get<InsertionContextWorker>(Presence::Optional)) {
        state.manage(std::make_shared<InsertionContextWorker>(std::move(open), service.desktop()));
    }
    auto worker = state.try_get<InsertionContextWorker>(Presence::Optional);
    ORVI_CHECK(worker->ensure());
    service.set_context_worker(worker);
    return {};
}

void log_insertion_context(std::string_view word) { log_context(word, 0); }

// Queues the take now and returns a function that finishes the work, so the worker can read the
// field while the caller prepares its text. The function holds the worker, which keeps it alive
// until the function is gone.
Result<std::function<Result<InsertionTextContext>(const std::optional<std::vector<std::int32_t>>&, MonoTime)>>
take_insertion_context(const std::shared_ptr<InsertionContextWorker>& worker, NativeWindow window,
                       std::optional<std::uint64_t> key) {
    ORVI_TRY(auto reply, worker->take_context(window, key));
    return std::function<Result<InsertionTextContext>(const std::optional<std::vector<std::int32_t>>&, MonoTime)>(
        [worker, reply](const std::optional<std::vector<std::int32_t>>& identity, MonoTime began) -> Result<InsertionTextContext> {
            // One limit of 100 ms from began covers both waits: if the generation arrives after 70
            // ms, 30 ms are left for the validation.
            const MonoTime deadline = began + std::chrono::milliseconds(100);
            auto generation = InsertionContextWorker::wait(*reply, deadline);
            if (!generation) return fail(failure_text(ContextFailure::PreparationTimeout));
            if (!*generation) return fail(generation->error());
            if (!identity) return fail(failure_text(ContextFailure::IdentityUnavailable));
            ORVI_TRY(auto validation, worker->validate(**generation, *identity, deadline));
            auto answer = InsertionContextWorker::wait(*validation, deadline);
            if (!answer) return fail(failure_text(ContextFailure::ValidationTimeout));
            return *answer;
        });
}

std::shared_ptr<InsertionContextWorker> insertion_context_worker(const ManagedState& state) {
    return state.try_get<InsertionContextWorker>(Presence::Optional);
}

// Asks the worker to end without waiting for it; the join comes with its destructor.
void stop_insertion_context_worker(const ManagedState& state) {
    if (auto worker = insertion_context_worker(state)) worker->stop();
}

}  // namespace orvi::insertion
