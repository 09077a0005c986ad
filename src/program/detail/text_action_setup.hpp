// The text actions' reach into the running program: the flow host, the edits state, the
// history database, the shared HTTP client, the account's access token and the provider keys.
// Kept as a managed record; the owner intents and the result queue start jobs through it after
// they have registered the job's `actionJobs` entry.
#pragma once

#include <memory>

#include "app/app.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "program/detail/flow_host.hpp"
#include "text_actions/text_actions.hpp"

namespace orvi::program {

inline constexpr const char* kTextActionsUnavailableText = "Text action is unavailable";

class ProgramTextActions {
public:
    ProgramTextActions(const app::Application& app, std::shared_ptr<ProgramFlowHost> host,
                       std::shared_ptr<app::AppState> app_state);

    // The host of a job; fails while the history database or the runtime is missing.
    Result<text_actions::TextActionHost> job_host() const;
    // Spawns the job; the caller has registered its entry with a new generation.
    Status spawn_job(Json job) const;
    // The recording start's prewarm of the vendor connection.
    void prewarm(const Json& settings) const;

private:
    const app::Application& app_;
    std::shared_ptr<ProgramFlowHost> host_;
    std::shared_ptr<app::AppState> app_state_;
};

}  // namespace orvi::program
