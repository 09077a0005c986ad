// Updater commands of the application windows (the controller window may not ask them):
// `updater_check` answers null or the update with a handle; `updater_download_and_install`
// downloads, verifies and installs it, sending
// "updater-download-progress" events {handle, event, data} to the calling window as the
// package arrives; `updater_close` releases the handle. Restarting afterwards is the caller's:
// `restart_app` ends the program through its exit path and starts the program file again.
#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "app/app.hpp"
#include "commands/detail/command_table.hpp"
#include "commands/detail/updater_commands.hpp"
#include "updater/update_service.hpp"

namespace orvi::commands {

// The handle is what the front end passes back to install or release this update. The "date" key
// is present even without a publication date and is then null.
OrderedJson update_found_value(const updater::HeldUpdate& held) {
    OrderedJson out = OrderedJson::object();
    out["handle"] = held.handle;
    out["version"] = held.info.version;
    out["currentVersion"] = held.info.current_version;
    out["date"] = held.info.pub_date ? OrderedJson(*held.info.pub_date) : OrderedJson();
    out["body"] = held.info.notes;
    return out;
}

// Every event has the same three members in the order handle, event, data. A start of unknown
// length under handle 7 gives {"handle":7,"event":"Started","data":{"contentLength":null}}; for
// Finished, data is an empty object.
OrderedJson progress_payload(std::uint64_t handle, const updater::DownloadEvent& event) {
    using updater::DownloadEvent;
    OrderedJson out = OrderedJson::object();
    out["handle"] = handle;
    OrderedJson data = OrderedJson::object();
    switch (event.kind) {
        case DownloadEvent::Kind::Started:
            out["event"] = "Started";
            data["contentLength"] = event.content_length ? OrderedJson(*event.content_length) : OrderedJson();
            break;
        case DownloadEvent::Kind::Progress:
            out["event"] = "Progress";
            // Passed on as it arrives; the payload carries no running total.
            data["chunkLength"] = event.chunk_length;
            break;
        case DownloadEvent::Kind::Finished:
            out["event"] = "Finished";
            break;
    }
    out["data"] = std::move(data);
    return out;
}

namespace {

using G = WindowGate;
using updater::DownloadEvent;
using updater::UpdateService;

constexpr const char* kServiceMissingText = "the updater is not initialised";
constexpr const char* kProgressEvent = "updater-download-progress";
constexpr std::uint64_t kMaxCheckTimeoutMs = 60'000;

runtime::Task<Outcome> check(const Call& call, std::optional<std::map<std::string, std::string>> headers,
                             std::optional<std::uint64_t> timeout_ms) {
    // ORVI_TRY is not used in the coroutines here: a coroutine may not contain a plain return, so
    // the error is passed on with co_return.
    auto service = find_managed<UpdateService>(call, kServiceMissingText, Presence::Optional);
    if (!service) co_return fail(service.error());
    std::vector<http::HttpHeader> request_headers;
    // Without headers the loop runs over an empty map. Each header given is marked Sensitive
    // whatever its name.
    for (const auto& [name, value] : headers.value_or(std::map<std::string, std::string>{})) {
        request_headers.push_back({name, value, http::HeaderPrivacy::Sensitive});
    }
    // The caller may shorten the time limit but not raise it above the maximum: 5000 stays 5000
    // and 90000 becomes 60000. A limit of 0 is passed on as 0; the default applies only when no
    // value was given.
    const auto limit = std::chrono::milliseconds(timeout_ms ? std::min(*timeout_ms, kMaxCheckTimeoutMs)
                                                            : updater::kDefaultCheckTimeoutMs.count());
    auto found = co_await service.value()->check(call.window, std::move(request_headers), limit);
    // The result has two layers: an outer error means the check itself failed, while an empty
    // optional inside a success means there is no update and answers null.
    if (!found) co_return fail(OrderedJson(std::move(found).error()));
    if (!found->has_value()) co_return OrderedJson();
    co_return update_found_value(**found);
}

runtime::Task<Outcome> download_and_install(const Call& call, std::uint64_t handle) {
    auto service = find_managed<UpdateService>(call, kServiceMissingText, Presence::Optional);
    if (!service) co_return fail(service.error());
    shell::Shell& shell = call.context.shell;
    const std::string window = call.window;
    // Runs for each download event and sends it to the calling window alone. The label and handle
    // are copied into the listener, but the shell is held by reference and must outlive the
    // download.
    auto listener = [&shell, window, handle](const DownloadEvent& event) {
        shell.emit(shell::EventTarget::one(window), kProgressEvent, progress_payload(handle, event));
    };
    // The listener lives in this coroutine's frame, which stays alive while the download is
    // awaited. The command answers only once the service has finished or failed; until then the
    // window hears of it through the events alone.
    co_return outcome_of(co_await service.value()->download_and_install(call.window, handle, listener));
}

// The window label goes to the service with the handle, as in the other two updater calls. The
// answer is null whatever the service does with the handle.
Outcome close(const Call& call, std::uint64_t handle) {
    ORVI_TRY(auto service, find_managed<UpdateService>(call, kServiceMissingText, Presence::Optional));
    service->close(call.window, handle);
    return OrderedJson();
}

// Answers as soon as the restart has been requested, without a result from it.
Outcome restart(const Call& call) {
    ORVI_TRY(auto app, find_managed<app::Application>(call, "the application is unavailable"));
    app::request_restart(*app);
    return OrderedJson();
}

}  // namespace

std::vector<CommandEntry> updater_commands() {
    std::vector<CommandEntry> out;
    out.push_back(task_command<std::optional<std::map<std::string, std::string>>, std::optional<std::uint64_t>>(
        "updater_check", G::ApplicationWindowOnly, {"headers", "timeoutMs"}, check));
    out.push_back(task_command<std::uint64_t>("updater_download_and_install", G::ApplicationWindowOnly, {"handle"},
                                              download_and_install));
    out.push_back(sync_command<std::uint64_t>("updater_close", G::ApplicationWindowOnly, {"handle"}, close));
    out.push_back(sync_command<>("restart_app", G::ApplicationWindowOnly, {}, restart));
    return out;
}

}  // namespace orvi::commands
