/*
 * Opens a connection to the vendor's service ahead of the next text action and remembers when that
 * was last tried or known to work. The trigger claims the shared mark first and only then hands a
 * coroutine to the caller's `spawn`. A failed request takes the claim back; a successful one
 * leaves the mark as it is.
 */
#include "text_action_transport/detail/prewarm.hpp"

#include <mutex>

#include "diagnostics/diagnostics.hpp"

namespace orvi::text_action_transport {
namespace {

struct WarmMark {
    std::mutex mutex;
    std::optional<MonoTime> at;
};
WarmMark& warm_mark() {
    static WarmMark mark;
    return mark;
}

// Takes client and URL by value, so the coroutine owns both after the trigger has returned. The
// outcome is dropped, as `spawn` accepts a task without a result.
runtime::Task<void> run_prewarm(std::shared_ptr<http::HttpClient> client, std::string url) {
    co_await text_action_prewarm(std::move(client), std::move(url));
}

}  // namespace

std::optional<MonoTime> text_connection_warm_mark() {
    std::lock_guard lock(warm_mark().mutex);
    return warm_mark().at;
}

void set_text_connection_warm_mark(std::optional<MonoTime> at) {
    std::lock_guard lock(warm_mark().mutex);
    warm_mark().at = at;
}

void mark_text_connection_warm(const MonotonicClock& clock) { set_text_connection_warm_mark(clock.now()); }

runtime::Task<PrewarmOutcome> text_action_prewarm(std::shared_ptr<http::HttpClient> client, std::string url,
                                                 const MonotonicClock* clock) {
    const MonoTime start = clock->now();
    PrewarmOutcome outcome = PrewarmOutcome::Unreachable;
    if (client) {
        http::HttpRequest request;
        request.method = http::HttpMethod::Get;
        request.url = std::move(url);
        request.total_time_limit_ms = kPrewarmLimitMs;
        auto sent = co_await client->send(std::move(request));
        if (sent) {
            std::size_t read = 0;
            // A read error ends the loop just as the end of the body does: the response head has
            // already shown the service to be reachable. A long body is cut at the first chunk
            // that takes the count past 65,535 bytes.
            for (;;) {
                auto chunk = co_await sent->next_body_chunk();
                if (!chunk || !chunk.value()) break;
                read += chunk.value()->size();
                if (read > 65'535) break;
            }
            outcome = PrewarmOutcome::Ok;
        }
    }
    if (outcome == PrewarmOutcome::Unreachable) set_text_connection_warm_mark(std::nullopt);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start).count();
    diagnostics::CommandFields fields;
    fields.name = "text_action_prewarm";
    fields.duration_ms = took < 0 ? 0 : static_cast<std::uint64_t>(took);
    fields.status = outcome == PrewarmOutcome::Ok ? diagnostics::OperationStatus::ok()
                                                  : diagnostics::OperationStatus::failed("unreachable");
    diagnostics::log_event(diagnostics::LogCategory::Command, diagnostics::LogLevel::Debug, "text_action_transport",
                           "text action connection prewarm finished", std::move(fields));
    co_return outcome;
}

bool maybe_prewarm_text_action_connection(const Json& settings, std::string_view vendor_api_base,
                                          std::shared_ptr<http::HttpClient> client,
                                          const std::function<void(runtime::Task<void>)>& spawn,
                                          const MonotonicClock& clock) {
    const Json* source = json::pointer(settings, "/modelSource");
    if (source && source->is_string() && source->get_ref<const std::string&>() == "byok") return false;
    const Json* mock = json::pointer(settings, "/lab/mockTranscription");
    if (mock && mock->is_boolean() && mock->get<bool>()) return false;
    {
        // Check and claim share one lock, so of two starts at the same moment only one spawns.
        // With the mark at 100 s, a start at 129 s is refused and one at 130 s goes ahead. Calling
        // `set_text_connection_warm_mark` in here would lock the same non-recursive mutex twice.
        std::lock_guard lock(warm_mark().mutex);
        const MonoTime now = clock.now();
        if (warm_mark().at && now - *warm_mark().at < kWarmFreshness) return false;
        warm_mark().at = now;
    }
    std::string base(vendor_api_base);
    while (!base.empty() && base.back() == '/') base.pop_back();
    spawn(run_prewarm(std::move(client), base + "/capabilities"));
    return true;
}

}  // namespace orvi::text_action_transport
