/*
 * Confirms that the service answers before audio is sent, allowing one delayed retry when the
 * failed request never left the machine. The loop in verify_service owns the retry flag and passes
 * it by reference to unsent_retry, which spends it.
 */
#include "transport/detail/service_check.hpp"

#include <fmt/format.h>

#include "diagnostics/diagnostics.hpp"
#include "runtime/timer.hpp"
#include "transport/detail/capability.hpp"

namespace orvi::transport {

// Both reference parameters must outlive the task, which holds when the caller awaits it at once.
runtime::Task<bool> unsent_retry(const TranscribeError& failure, bool& used, bool forbidden, runtime::CancelToken cancel,
                                 std::chrono::milliseconds delay) {
    if (used || !failure.not_sent || forbidden) co_return false;
    used = true;
    const std::string class_name =
        network_failure_class_name(failure.failure_class.value_or(NetworkFailureClass::Unknown), failure.status);
    diagnostics::CommandFields fields;
    fields.name = "unsent_retry:" + class_name;
    fields.duration_ms = static_cast<std::uint64_t>(delay.count());
    diagnostics::log_event(diagnostics::LogCategory::Network, diagnostics::LogLevel::Info, "audio.transcribe",
                           "connection failed before sending; retrying once", fields);
    co_await runtime::sleep_for(delay, cancel);
    // The result is true even if cancellation cut the sleep short, so the caller must test the
    // token before it tries again.
    co_return true;
}

runtime::Task<TranscribeResult<void>> verify_service(std::shared_ptr<http::HttpClient> client, std::string endpoint_url,
                                                     bool no_unsent_retry, runtime::CancelToken cancel,
                                                     std::chrono::milliseconds retry_delay) {
    // Declared outside the loop so that the retry is spent once per call. With a joined check
    // failing in both rounds, that bounds the work to four checks.
    bool retry_used = false;
    for (;;) {
        SharedCheckOutcome checked = co_await shared_capability_check(client, endpoint_url, cancel);
        if (!checked.outcome.ok() && checked.joined && !cancel.cancelled()) {
            // The joined check failed and has finished: one fresh check of our own.
            checked = co_await shared_capability_check(client, endpoint_url, cancel);
        }
        if (checked.outcome.ok()) co_return TranscribeResult<void>{};
        if (cancel.cancelled()) co_return fail(cancelled_error());
        TranscribeError failure = std::move(checked.outcome).error();
        if (co_await unsent_retry(failure, retry_used, no_unsent_retry, cancel, retry_delay)) {
            if (cancel.cancelled()) co_return fail(cancelled_error());
            continue;
        }
        co_return fail(std::move(failure));
    }
}

}  // namespace orvi::transport
