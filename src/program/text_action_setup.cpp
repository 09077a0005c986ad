/*
 * Connects text action jobs to the states and services of the application. spawn_job builds a
 * fresh host through job_host and starts the job with it; the job's result comes back through
 * host.apply into apply_and_publish, which stores it by way of the delivery side. prewarm stands
 * apart and needs just the runtime. The callbacks hold raw pointers to the application and its
 * runtime, so both must outlive running jobs.
 */
#include "program/detail/text_action_setup.hpp"

#include "account/account.hpp"
#include "credentials/credential_store.hpp"
#include "database/database.hpp"
#include "dictation_edits/dictation_edits.hpp"
#include "delivery/delivery.hpp"
#include "http/http.hpp"
#include "program/detail/delivery_setup.hpp"
#include "text_action_transport/text_action_transport.hpp"
#include "text_actions/text_actions.hpp"

namespace orvi::program {

namespace {

// The apply step as the delivery side runs it: under the edit write lock, then mirrored into the
// live state (the open card shows the result) and announced as a changed dictation.
runtime::Task<Result<text_actions::ApplyOutcome>> apply_and_publish(const app::Application* app,
                                                                    text_actions::ApplyRequest request) {
    delivery::DeliveryContext ctx = delivery_context(*app);
    auto database = app->try_state<database::DatabaseState>(Presence::Optional);
    auto edits = app->try_state<dictation_edits::State>(Presence::Optional);
    // Everything needed is checked before the first write, so a missing state fails with one text
    // and changes nothing.
    if (!ctx.host || !ctx.edits || !ctx.runtime || !database || !edits) co_return fail(std::string(kTextActionsUnavailableText));
    dictation_flow::State* flow = &ctx.host->flow_state();
    // The writer can return only the dictation detail, so whether the result was applied travels
    // through this shared flag, which outlives the move of the writer.
    auto applied = std::make_shared<bool>(false);
    // The parameter is ignored: the writer works from its own copy of the original request, which
    // carries what the apply step needs.
    delivery::ActionResultWriter writer = [edits, flow, database, applied, request](const delivery::ActionResultRequest&)
        -> Result<database::DictationDetail> {
        // The result is applied first, and the live state then overlays the detail that came out
        // of it. A failure in either step returns before the flag is set.
        ORVI_TRY(auto outcome, text_actions::apply_text_action_result(*edits, *flow, *database, request));
        ORVI_CHECK(text_actions::overlay_live_action_state(*edits, outcome.detail));
        *applied = outcome.applied;
        return std::move(outcome.detail);
    };
    // The same request in the delivery side's terms. The fields are copied from request, not
    // moved.
    delivery::ActionResultRequest described;
    described.dictation_id = request.dictation_id;
    described.run_id = request.run_id;
    described.expected_text = request.expected_text;
    described.expected_revision = static_cast<std::int64_t>(request.expected_revision);
    described.prompt = request.prompt;
    described.generated_text = request.generated;
    described.owner_run = request.owner_run;
    described.action_generation = request.action_generation;
    described.action_id = request.action_id;
    auto store = delivery::store_action_result(ctx, std::move(writer), std::move(described));
    auto written = co_await std::move(store);
    if (!written) co_return fail(std::move(written).error());
    text_actions::ApplyOutcome outcome;
    // Read only after the store step has reported success; until the writer sets it, the flag is
    // false.
    outcome.applied = *applied;
    outcome.detail = std::move(written).value();
    co_return outcome;
}

}  // namespace

ProgramTextActions::ProgramTextActions(const app::Application& app, std::shared_ptr<ProgramFlowHost> host,
                                       std::shared_ptr<app::AppState> app_state)
    : app_(app), host_(std::move(host)), app_state_(std::move(app_state)) {}

// Database, edits and runtime are required. Account and credential store may be absent: the
// callbacks then answer with no token, no key and epoch 0.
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
    // Three outcomes: a failed fetch is an error, a missing account or an outcome that is not ok
    // is an empty optional, and otherwise the token is returned. force skips the cached token and
    // refreshes. As a coroutine, the lambda reads its captures from the closure, so the closure
    // must live until the returned task has read them.
    host.access_token = [account, rt](bool force) -> runtime::Task<Result<std::optional<std::string>>> {
        if (!account) co_return std::optional<std::string>();
        auto fetch = force ? account::force_refresh_access_token(account, *rt) : account::cached_access_token(account, *rt);
        auto outcome = co_await std::move(fetch);
        if (!outcome) co_return fail(std::move(outcome).error());
        if (!outcome->ok) co_return std::optional<std::string>();
        co_return outcome->access_token;
    };
    // The callbacks capture the application's address instead of this, so they do not depend on
    // this object's lifetime.
    const app::Application* app = &app_;
    host.apply = [app](text_actions::ApplyRequest request) { return apply_and_publish(app, std::move(request)); };
    // The credential store is looked up on each call, whereas account_epoch below keeps the store
    // found when the host was built.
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

// A success status means the job was handed over, not that it finished; its outcome is not
// reported here.
Status ProgramTextActions::spawn_job(Json job) const {
    ORVI_TRY(auto host, job_host());
    text_actions::spawn_text_action_job(host, std::move(job));
    return {};
}

// Without a runtime this does nothing and reports nothing, since a job can still run without a
// prewarmed connection.
void ProgramTextActions::prewarm(const Json& settings) const {
    runtime::Runtime* rt = app_.runtime();
    if (rt == nullptr) return;
    auto client = std::shared_ptr<http::HttpClient>(&http::shared_http_client(), [](http::HttpClient*) {});
    text_action_transport::maybe_prewarm_text_action_connection(
        settings, account::service_base_url(), std::move(client), [rt](runtime::Task<void> task) { rt->spawn(std::move(task)); },
        app_.platform().monotonic_clock);
}

}  // namespace orvi::program
