// The delivery's one way into the insertion service: the target of a dictation's text, the
// insertion of a delivery under the run's ownership (a stored dictation's text inserted as
// `insert_dictation` inserts it, over the services the program composes), the insertion with the
// configured method under the account-session lock, the cloud text in place of an earlier
// inserted one, and the record of a replacement's outcome. Each insertion takes its options from the settings
// through `insert_options_from_settings`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error_codes.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "credentials/credential_store.hpp"
#include "database/database.hpp"
#include "delivery/detail/context.hpp"
#include "delivery/detail/dictation_insert.hpp"
#include "delivery/detail/text_writes.hpp"
#include "dictation_flow/dictation_flow.hpp"
#include "insertion/insertion.hpp"

namespace orvi::delivery {

inline const std::string kInsertUnavailableText{code_text(InsertErrorCode::InsertUnavailable)};

// The guard of a delivery's input: the input goes out under the flow lock and the account-session
// lock while the run (current, or parked unless `only_current`) still shows "inserting" and the
// account is the one of `account_epoch`; otherwise "Insertion owner changed before input
// dispatch." (a poisoned session lock gives its text). Neither lock is waited for: a session held
// by an account operation refuses at once, a flow lock still busy after 100 ms of tries refuses.
// No credential store: no account can change, epoch 0.
insertion::DispatchGuard delivery_dispatch_guard(std::shared_ptr<FlowHost> host,
                                                 std::shared_ptr<credentials::CredentialStore> credentials,
                                                 std::uint64_t run, std::uint64_t account_epoch, bool only_current);

// An insertion with the configured method while the signed-in account cannot change: the
// account-session lock is held across it ("auth_session_busy" when another holder has it,
// "unauthorized" when the account changed since `account_epoch`).
struct ConfiguredInsertion {
    std::string text;
    std::optional<std::string> dictation_id;
    std::optional<std::string> language;
    std::optional<insertion::InsertMethod> method;
    std::optional<std::string> clipboard;  // "keep" or another mode
    Json settings;
    std::chrono::milliseconds delay{0};
    bool no_adaptation = false;
    bool replacement = true;
};

// What a replacement expected of the run when it started.
struct ExpectedState {
    DeliveryOwner owner;
    std::string text;
};

// What the inserter reaches; every member may be missing, and what needs it then refuses.
struct InserterServices {
    std::shared_ptr<insertion::InsertionService> service;
    std::shared_ptr<FlowHost> host;
    std::shared_ptr<credentials::CredentialStore> credentials;
    std::shared_ptr<database::DatabaseState> database;
    // What the insertion of a delivery's dictation reaches (no shell: it refuses).
    DictationInsertServices dictation;
    // The window and field the recording's stop captured for a dictation.
    std::function<std::optional<insertion::TargetIdentity>(std::string_view dictation_id)> recorded_target;
    // The cue of a text that reached its target.
    std::function<Status()> completion_cue;
};

class Inserter {
public:
    explicit Inserter(InserterServices services) : s_(std::move(services)) {}

    // The target of a dictation's text: the window and field its recording's stop captured
    // (also set as the options' recorded capture), else the window in front now.
    std::optional<insertion::TargetIdentity> target(std::string_view dictation_id,
                                                    insertion::InsertOptions& options) const;

    // Blocking: a delivery's insertion, `insert_dictation_text` run automatically under the
    // delivery's guard (target, history, timing record and cue are its own); fails with the
    // owner-changed text when the run no longer owned the dictation as the input was to go out.
    Result<DeliveryOutcome> insert_for_delivery(const InsertRequest& request) const;

    // Blocking.
    Result<DeliveryOutcome> insert_with_configured_method(std::uint64_t account_epoch,
                                                          const ConfiguredInsertion& job) const;

    // Blocking: the cloud-only run's text in place of the earlier inserted one, while the run
    // still owns the dictation's "delivery" record of `job.generation` and the stored text is
    // still `job.text`; a failed outcome when the replacement did not happen.
    DeliveryOutcome replace_with_cloud_text(const dictation_flow::CloudReplacement& job) const;

    // A replacement's outcome: into the run state while the run still shows that dictation,
    // text and owner, then into the history (`dictations-changed` "meta" when the row changed).
    Status record_replacement_outcome(const std::string& dictation_id, const DeliveryOutcome& outcome,
                                      const ExpectedState& expected, const std::string& inserted_text, bool undo) const;

private:
    InserterServices s_;
};

}  // namespace orvi::delivery
