// Account commands: login challenge, code exchange, token refresh, account switch decisions and
// the session record. Task commands run their store work in blocking tasks; the reject command
// is sync. Each finds the managed `AccountState` ("AppState fehlt" when the application has none).
#include <memory>

#include "account/account.hpp"
#include "commands/detail/command_table.hpp"

namespace orvi::commands {
namespace {

using G = WindowGate;
using account::AccountState;

// Wraps the lookup so that its failure is already the JSON error a command answers with. Callers
// pass that error on unchanged, while the plain strings of the account functions go through
// error_of first.
Result<std::shared_ptr<AccountState>, OrderedJson> find_account(const Call& call) {
    return find_managed<AccountState>(call, account::kAppStateMissingText);
}

Outcome error_of(std::string text) { return fail(OrderedJson(std::move(text))); }

// Like the other tasks here, this one keeps `call` by reference across its co_await, so the Call
// must outlive the task. The reply carries two values, and exchange later takes a code and a state
// as its arguments.
runtime::Task<Outcome> login_challenge(const Call& call) {
    auto state = find_account(call);
    if (!state) co_return fail(std::move(state).error());
    auto made = co_await account::auth_login_challenge(state.value(), *call.context.runtime);
    if (!made) co_return error_of(std::move(made).error());
    OrderedJson reply = OrderedJson::object();
    reply["challenge"] = made.value().challenge;
    reply["state"] = made.value().state;
    co_return reply;
}

// The code and the login state are taken by value, so they live in the coroutine frame until they
// are moved into the exchange. Taking them by reference could leave them dangling once the task
// suspends.
runtime::Task<Outcome> exchange(const Call& call, std::string code, std::string login_state) {
    auto state = find_account(call);
    if (!state) co_return fail(std::move(state).error());
    auto done = co_await account::auth_exchange(state.value(), *call.context.runtime, call.context.shell, call.window,
                                                std::move(code), std::move(login_state));
    if (!done) co_return error_of(std::move(done).error());
    co_return done.value().to_json();
}

runtime::Task<Outcome> refresh(const Call& call, bool force) {
    auto state = find_account(call);
    if (!state) co_return fail(std::move(state).error());
    // The empty failure is only a starting value. Both branches assign the outcome before it is
    // read, so the empty text does not reach the page.
    Result<account::RefreshOutcome> outcome = fail(std::string());
    // With force true the token is asked for through force_refresh_access_token; with force false
    // cached_access_token decides. Both give the same outcome type, so the reply has one shape
    // whichever branch ran.
    if (force) {
        outcome = co_await account::force_refresh_access_token(state.value(), *call.context.runtime, call.window);
    } else {
        outcome = co_await account::cached_access_token(state.value(), *call.context.runtime, call.window);
    }
    if (!outcome) co_return error_of(std::move(outcome).error());
    co_return outcome.value().to_json();
}

runtime::Task<Outcome> confirm_switch(const Call& call) {
    auto state = find_account(call);
    // Without account state there can be no switch waiting, so this answers with the "no pending
    // switch" text instead of the missing-state error that the other tasks give.
    if (!state) co_return error_of(account::kNoPendingSwitchText);
    auto done = co_await account::auth_confirm_account_switch(state.value(), *call.context.runtime,
                                                              call.context.shell, call.window);
    if (!done) co_return error_of(std::move(done).error());
    co_return done.value().to_json();
}

// Rejecting is idempotent from the page's view: with no account state there is nothing to drop,
// and the reply is null in either case.
Outcome reject_switch(const Call& call) {
    if (auto state = call.context.shell.state().try_get<AccountState>()) account::auth_reject_account_switch(*state);
    return OrderedJson();
}

runtime::Task<Outcome> get_session(const Call& call) {
    auto state = find_account(call);
    if (!state) co_return fail(std::move(state).error());
    auto reply = co_await account::get_auth_session(state.value(), *call.context.runtime);
    if (!reply) co_return error_of(std::move(reply).error());
    // The session reply is handed on as it is, without a to_json step, unlike the outcomes of
    // exchange and refresh.
    co_return reply.value();
}

runtime::Task<Outcome> set_session(const Call& call, std::string value) {
    auto state = find_account(call);
    if (!state) co_return fail(std::move(state).error());
    Status done = co_await account::set_auth_session(state.value(), *call.context.runtime, call.context.shell,
                                                     call.window, std::move(value));
    // The account call yields only a Status, so outcome_of turns it into the command's outcome,
    // carrying a failure on to the page.
    co_return outcome_of(std::move(done));
}

runtime::Task<Outcome> logout(const Call& call) {
    auto state = find_account(call);
    if (!state) co_return fail(std::move(state).error());
    Status done = co_await account::auth_logout(state.value(), *call.context.runtime, call.context.shell, call.window);
    co_return outcome_of(std::move(done));
}

}  // namespace

// The names in braces are the argument keys, matched by position to the template types and to the
// function's parameters after `call`: "code" fills the first string of exchange and "state" the
// second. Swapping two keys of the same type would still compile. The pill window may refresh the
// token and read the session; the other entries are for the app window alone.
std::vector<CommandEntry> account_commands() {
    std::vector<CommandEntry> out;
    out.push_back(task_command<>("auth_confirm_account_switch", G::AppOnly, {}, confirm_switch));
    out.push_back(task_command<std::string, std::string>("auth_exchange", G::AppOnly, {"code", "state"}, exchange));
    out.push_back(task_command<>("auth_login_challenge", G::AppOnly, {}, login_challenge));
    out.push_back(task_command<>("auth_logout", G::AppOnly, {}, logout));
    out.push_back(task_command<bool>("auth_refresh", G::AppOrPill, {"force"}, refresh));
    out.push_back(sync_command<>("auth_reject_account_switch", G::AppOnly, {}, reject_switch));
    out.push_back(task_command<>("get_auth_session", G::AppOrPill, {}, get_session));
    out.push_back(task_command<std::string>("set_auth_session", G::AppOnly, {"value"}, set_session));
    return out;
}

}  // namespace orvi::commands
