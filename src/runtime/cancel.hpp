// Cancellation: a `CancelSource` requests it once; every `CancelToken` taken from it sees it.
// Both are cheap to copy and safe to use from any thread. A default token never cancels.
// Callbacks registered with `on_cancel` run exactly once, on the cancelling thread (or at once on
// the registering thread when already cancelled); dropping the registration unregisters and,
// if the callback is running on another thread, waits for it to return.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "runtime/task.hpp"

namespace orvi::runtime {

class [[nodiscard]] CancelRegistration {
public:
    CancelRegistration() = default;

private:
    friend class CancelToken;
    using Callback = std::stop_callback<std::function<void()>>;
    explicit CancelRegistration(std::unique_ptr<Callback> callback) : callback_(std::move(callback)) {}
    std::unique_ptr<Callback> callback_;
};

class CancelToken {
public:
    CancelToken() = default;

    bool cancelled() const { return token_.stop_requested(); }
    // False for a default token: nothing can ever cancel it.
    bool cancellable() const { return token_.stop_possible(); }

    CancelRegistration on_cancel(std::function<void()> callback) const;

    // Completes once cancelled (never, for a token that cannot be cancelled).
    Task<void> until_cancelled() const;

    // For plain threads: waits up to `timeout`; true when cancelled.
    bool wait_for(std::chrono::milliseconds timeout) const;

private:
    friend class CancelSource;
    explicit CancelToken(std::stop_token token) : token_(std::move(token)) {}
    std::stop_token token_;
};

class CancelSource {
public:
    CancelSource() = default;

    CancelToken token() const { return CancelToken(source_.get_token()); }
    // True for the call that did the cancelling.
    bool cancel() { return source_.request_stop(); }
    bool cancelled() const { return source_.stop_requested(); }

private:
    std::stop_source source_;
};

// Run (or recording) id -> the run's cancel source. Registering reuses an existing entry, so a
// cancel that came before the transcription registered is seen at once; entries of other keys
// that nobody else holds are swept.
class CancelRegistry {
public:
    std::shared_ptr<CancelSource> register_signal(const std::string& key);
    void remove_signal(const std::string& key);
    // Cancels the run's signal, creating the entry when the transcription has not registered yet.
    void cancel(const std::string& key);

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<CancelSource>> signals_;
};

}  // namespace orvi::runtime
