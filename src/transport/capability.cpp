/*
 * Asks a transcription service's catalog whether it supports idempotent requests, and lets
 * concurrent callers for one origin share a single probe. The probe runs as a detached task that
 * publishes its outcome through a watch channel; a registry guarded by a mutex holds the receivers
 * by origin, so a later caller joins a probe in flight. The overload with a cancel token puts the
 * wait in a further task, so a cancelled caller can leave while the probe goes on for the others.
 * A probe that passes also records the endpoint as verified and warm.
 */
#include "transport/detail/capability.hpp"

#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/unicode.hpp"
#include "runtime/watch.hpp"

namespace orvi::transport {

namespace {

constexpr std::string_view kConflictMessage =
    "The service must be updated before this recording can be processed safely.";

// Replaces whatever class the error had. The check uses it for failures found after the response
// head arrived, so these do not count as connection failures.
TranscribeError unknown_class(TranscribeError error) {
    error.failure_class = NetworkFailureClass::Unknown;
    return error;
}

TranscribeError status_error(std::string code, std::string_view message, bool retryable, long status) {
    TranscribeError error = TranscribeError::of(std::move(code), std::string(message), retryable);
    error.failure_class = NetworkFailureClass::HttpStatus;
    error.status = static_cast<std::uint16_t>(status);
    return error;
}

// The channel starts with finished false. Once finished is true, an empty error means the check
// passed.
struct CheckOutcome {
    bool finished = false;
    std::optional<TranscribeError> error;
};

struct RunningCheck {
    runtime::WatchReceiver<CheckOutcome> outcome;
};

// A probe does not remove its own entry; the next shared check sweeps finished ones. A finished
// outcome is therefore never handed to a new caller, who starts a fresh probe instead. Hold the
// mutex for any access to the map.
struct CheckRegistry {
    std::mutex mutex;
    std::map<std::string, RunningCheck> running;
};
CheckRegistry& check_registry() {
    static CheckRegistry registry;
    return registry;
}

// Runs detached, so it takes its arguments by value and owns the sender until the outcome is sent.
runtime::Task<void> drive_check(std::shared_ptr<http::HttpClient> client, std::string endpoint_url,
                                runtime::WatchSender<CheckOutcome> sender) {
    auto result = co_await check_transcription_capabilities(std::move(client), std::move(endpoint_url));
    CheckOutcome outcome;
    outcome.finished = true;
    if (!result.ok()) outcome.error = std::move(result).error();
    sender.send(std::move(outcome));
}

}  // namespace

// The client is created on the first call and shared afterwards. A failed creation is kept as
// well: later calls return the same error without trying again.
Result<std::shared_ptr<http::HttpClient>, TranscribeError> transcription_http_client() {
    static const Result<std::shared_ptr<http::HttpClient>> built = [] {
        http::HttpClientOptions options;
        options.connect_time_limit_ms = std::chrono::milliseconds(3'000);
        options.total_time_limit_ms = std::chrono::milliseconds(90'000);
        options.idle_connection_limit_ms = std::chrono::milliseconds(900'000);
        options.tcp_keepalive_ms = std::chrono::milliseconds(60'000);
        return http::HttpClient::create(options);
    }();
    if (!built.ok()) return fail(TranscribeError::of("internal", built.error(), false));
    return built.value();
}

// A path of /v1/transcribe becomes /v1/catalog. The loop also strips a repeated suffix, and a URL
// without the suffix just gets /catalog appended.
std::string catalog_url(std::string_view endpoint_url) {
    while (endpoint_url.ends_with("/transcribe")) endpoint_url.remove_suffix(std::string_view("/transcribe").size());
    return std::string(endpoint_url) + "/catalog";
}

runtime::Task<TranscribeResult<void>> check_transcription_capabilities(std::shared_ptr<http::HttpClient> client,
                                                                       std::string endpoint_url) {
    http::HttpRequest request;
    request.url = catalog_url(endpoint_url);
    request.total_time_limit_ms = std::chrono::milliseconds(4'500);
    // The check's own cancellation is never raised: a run's cancel does not stop a check.
    auto sent = co_await client->send(std::move(request));
    // No response head arrived, so the class found by the classifier is kept here, unlike in the
    // failures below.
    if (!sent.ok()) co_return fail(classify_network_failure(sent.error()));
    http::HttpResponse response = std::move(sent).value();
    const long status = response.status();

    auto body = co_await response.read_all(kTranscriptionBodyLimitBytes);
    if (!body.ok()) {
        if (body.error().kind == http::HttpFailureKind::BodyTooLarge) {
            co_return fail(unknown_class(TranscribeError::of("internal", "The transcription response is too large.", false)));
        }
        co_return fail(unknown_class(classify_network_failure(body.error())));
    }
    if (!unicode::is_valid_utf8(*body)) {
        co_return fail(unknown_class(TranscribeError::of("internal", "Invalid transcription response encoding.", false)));
    }
    // The body is judged before the status: an error page that is not JSON fails as such.
    auto parsed = json::parse(*body);
    if (!parsed.ok()) co_return fail(unknown_class(TranscribeError::of("internal", "Invalid service capabilities.", false)));
    // A 503 with a JSON body ends here as request_conflict with status 503, while a 503 with an
    // HTML body has already failed above as internal without a status.
    if (status < 200 || status > 299) co_return fail(status_error("request_conflict", kConflictMessage, false, status));
    const Json* flag = json::pointer(*parsed, "/transcription/idempotency");
    // The flag must be the unsigned number 1; a missing flag, a string or 2 is refused. The kind
    // is tested first so that get is reached only for a matching type.
    if (flag == nullptr || json::number_kind(*flag) != json::NumberKind::Unsigned || flag->get<std::uint64_t>() != 1) {
        co_return fail(unknown_class(TranscribeError::of("request_conflict", std::string(kConflictMessage), false)));
    }
    remember_verified_origin(endpoint_url);
    remember_warm_origin(endpoint_url);
    co_return TranscribeResult<void>{};
}

runtime::Task<SharedCheckOutcome> shared_capability_check(std::shared_ptr<http::HttpClient> client,
                                                          std::string endpoint_url) {
    const std::string origin = url_origin(endpoint_url);
    std::optional<runtime::WatchReceiver<CheckOutcome>> receiver;
    bool joined = false;
    // Fetched before the lock is taken, so that the coroutine never suspends while holding the
    // mutex.
    auto executor = co_await boost::asio::this_coro::executor;
    {
        auto& registry = check_registry();
        std::lock_guard lock(registry.mutex);
        // Sweeps the finished probes of every origin, so the lookup below can only find one that
        // is still running.
        for (auto it = registry.running.begin(); it != registry.running.end();) {
            it = it->second.outcome.borrow().finished ? registry.running.erase(it) : std::next(it);
        }
        if (auto it = registry.running.find(origin); it != registry.running.end()) {
            receiver = it->second.outcome;
            joined = true;
        } else {
            auto [sender, fresh] = runtime::make_watch(CheckOutcome{});
            // Lookup and insertion happen under one lock, so two callers cannot both start a probe
            // for an origin. The key is the origin alone: callers with different paths on it share
            // the probe of the first caller's URL.
            registry.running.emplace(origin, RunningCheck{fresh});
            receiver = fresh;
            boost::asio::co_spawn(executor, drive_check(std::move(client), endpoint_url, std::move(sender)),
                                  boost::asio::detached);
        }
    }
    for (;;) {
        // The value is read before waiting, so an outcome published in the meantime is returned
        // without a wait.
        CheckOutcome now = receiver->borrow_and_mark();
        if (now.finished) {
            SharedCheckOutcome out{TranscribeResult<void>{}, joined};
            if (now.error) out.outcome = fail(std::move(*now.error));
            co_return out;
        }
        auto changed = co_await receiver->changed();
        if (!changed.ok()) {
            co_return SharedCheckOutcome{fail(TranscribeError::of("internal", changed.error(), false)), joined};
        }
    }
}

namespace {
// Waits for the shared check in a task of its own and wakes the caller's channel when it ends.
runtime::Task<void> forward_outcome(std::shared_ptr<http::HttpClient> client, std::string endpoint_url,
                                    std::shared_ptr<runtime::WatchSender<int>> wake,
                                    std::shared_ptr<std::optional<SharedCheckOutcome>> slot) {
    // This task can outlive a cancelled caller, which is why it shares ownership of the channel
    // and the slot.
    SharedCheckOutcome outcome = co_await shared_capability_check(std::move(client), std::move(endpoint_url));
    wake->modify([&](int& value) {
        *slot = std::move(outcome);
        value = 2;
    });
}
}  // namespace

runtime::Task<SharedCheckOutcome> shared_capability_check(std::shared_ptr<http::HttpClient> client,
                                                          std::string endpoint_url, runtime::CancelToken cancel) {
    // An already cancelled caller neither starts nor joins a probe.
    if (cancel.cancelled()) co_return SharedCheckOutcome{fail(cancelled_error()), false};
    // The channel's value is 0 while waiting, 1 after a cancel and 2 once the slot holds an
    // outcome.
    auto [sender, receiver] = runtime::make_watch(0);
    auto wake = std::make_shared<runtime::WatchSender<int>>(std::move(sender));
    auto slot = std::make_shared<std::optional<SharedCheckOutcome>>();
    // Only 0 may become 1, so a cancel that comes after the outcome leaves the 2 in place.
    auto on_cancel = [wake] { wake->modify([](int& value) { value = value == 0 ? 1 : value; }); };
    const runtime::CancelRegistration registration = cancel.on_cancel(std::move(on_cancel));
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, forward_outcome(std::move(client), std::move(endpoint_url), wake, slot),
                          boost::asio::detached);
    for (;;) {
        // The slot is written under the channel's lock, so reading it after a value of 2 is safe.
        const int state = receiver.borrow_and_mark();
        // Tested before the cancel, so an outcome that is already there wins over a cancel
        // arriving at the same time.
        if (state == 2) co_return std::move(**slot);
        if (state == 1 || cancel.cancelled()) co_return SharedCheckOutcome{fail(cancelled_error()), false};
        auto changed = co_await receiver.changed();
        if (!changed.ok()) co_return SharedCheckOutcome{fail(TranscribeError::of("internal", changed.error(), false)), false};
    }
}

}  // namespace orvi::transport
