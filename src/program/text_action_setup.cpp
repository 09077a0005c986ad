#include "program/text_action_setup.hpp"

#include "account/account.hpp"
#include "credentials/credential_store.hpp"
#include "database/database.hpp"
#include "dictation_edits/edits_state.hpp"
#include "http/shared_client.hpp"
#include "text_action_transport/prewarm.hpp"
#include "text_actions/runner.hpp"

namespace orvi::program {

ProgramTextActions::ProgramTextActions(const app::Application& app, std::shared_ptr<ProgramFlowHost> host,
                                       std::shared_ptr<app::AppState> app_state)
    : app_(app), host_(std::move(host)), app_state_(std::move(app_state)) {}

Result<text_actions::TextActionHost> ProgramTextActions::job_host() const {
    auto database = app_.try_state<database::DatabaseState>(Presence::Optional);
    auto edits = app_.try_state<dictation_edits::State>(Presence::Optional);
    runtime::Runtime* rt = app_.runtime();
    if (!database || !edits || rt == nullptr) return fail(kTextActionsUnavailableText);
    text_actions::TextActionHost host;
    host.flow = host_.get();
    host.edits = std::move(edits);
    host.database = std::move(database);
    host.runtime = rt;
    host.vendor_api_base = account::service_base_url();
    host.http_client = [] {
        // The shared client is never destroyed; the job holds it without owning it.
        return std::shared_ptr<http::HttpClient>(&http::shared_http_client(), [](http::HttpClient*) {});
    };
    auto account = app_state_->account;
    host.access_token = [account, rt](bool force) -> runtime::Task<Result<std::optional<std::string>>> {
        if (!account) co_return std::optional<std::string>();
        auto fetch = force ? account::force_refresh_access_token(account, *rt) : account::cached_access_token(account, *rt);
        auto outcome = co_await std::move(fetch);
        if (!outcome) co_return fail(std::move(outcome).error());
        if (!outcome->ok) co_return std::optional<std::string>();
        co_return outcome->access_token;
    };
    const app::Application* app = &app_;
    host.provider_key = [app, rt](std::string provider) -> runtime::Task<Result<std::optional<std::string>>> {
        auto store = app->try_state<credentials::CredentialStore>(Presence::Optional);
        if (!store) co_return std::optional<std::string>();
        auto read = credentials::provider_credential(store, app->shell().state(), *rt, std::move(provider));
        co_return co_await std::move(read);
    };
    auto credentials = app_.try_state<credentials::CredentialStore>(Presence::Optional);
    host.account_epoch = [credentials] { return credentials ? credentials->account_epoch() : 0; };
    host.clock = &app_.platform().monotonic_clock;
    return host;
}

Status ProgramTextActions::spawn_job(Json job) const {
    ORVI_TRY(auto host, job_host());
    text_actions::spawn_text_action_job(host, std::move(job));
    return {};
}

void ProgramTextActions::prewarm(const Json& settings) const {
    runtime::Runtime* rt = app_.runtime();
    if (rt == nullptr) return;
    auto client = std::shared_ptr<http::HttpClient>(&http::shared_http_client(), [](http::HttpClient*) {});
    text_action_transport::maybe_prewarm_text_action_connection(
        settings, account::service_base_url(), std::move(client), [rt](runtime::Task<void> task) { rt->spawn(std::move(task)); },
        app_.platform().monotonic_clock);
}

}  // namespace orvi::program
