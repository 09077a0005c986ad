// Downloading a catalogue model's package from the model hub: resumed from the partial file with
// a Range request, refused unless size and SHA-256 match the catalogue, reported per MiB as
// `local-models-changed` (with the receiving speed), cancellable at any time. Only a complete,
// verified partial file is renamed to the model file; nothing else ever counts as a model.
// The hub's redirects to its content hosts are followed (the Range goes along). A lost
// connection is tried again after the manager's retry delays, from what the partial file holds;
// a full disk removes the partial file. Each failure has a kind (`ModelErrorKind`) beside its
// text, and reaches the diagnostics log with the connection's or the system's own words.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "local_models/detail/manager.hpp"
#include "runtime/task.hpp"

namespace orvi::local_models {

// "<hub>/<repository>/resolve/<revision>/<file>".
std::string download_address(std::string_view hub_base_url, const LocalModelSpec& spec);
// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string_view http_reason_phrase(long status);

// The transfer itself; `progress` hears the bytes in the partial file (once per MiB and at the end).
// A transfer that fails on the network tries again after each of the manager's retry delays
// (cancellable), resuming from the partial file. The error says what kind of failure it was.
runtime::Task<Result<void, ModelError>> download_model_package(LocalModelManager& manager, const LocalModelSpec& spec,
                                                               std::string address,
                                                               std::shared_ptr<std::atomic<bool>> cancelled,
                                                               std::shared_ptr<runtime::CancelSource> cancel_signal,
                                                               std::function<void(std::uint64_t)> progress);
void publish_download_progress(LocalModelManager& manager, std::string_view model_id, std::uint64_t downloaded);
// Deletes the folders of other revisions of the model.
Status remove_old_revisions(const std::filesystem::path& models_root, const LocalModelSpec& spec);

// The command body: job, transfer, outcome, state.json, selection.
runtime::Task<Result<LocalModelsSnapshot>> local_models_download(std::shared_ptr<LocalModelManager> manager,
                                                                 std::string model_id, bool activate);

}  // namespace orvi::local_models
