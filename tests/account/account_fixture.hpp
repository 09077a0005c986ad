// The account tests' fixture: a simulated vault and credential store, a simulated platform with a
// manual clock, a fake shell with three windows, a runtime, the vendor peer, and the account
// state pointed at the peer; plus helpers to run commands and read the stored session.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

#include "account/detail/account.hpp"
#include "commands/detail/command_table.hpp"
#include "commands/detail/dispatcher.hpp"
#include "http/detail/shared_client.hpp"
#include "platform/detail/credential_vault.hpp"
#include "support/fake_shell.hpp"
#include "vendor_peer.hpp"
#include "support/small_runtime.hpp"
#include "support/temp_dir.hpp"

namespace orvi::account::testing {

inline runtime::RuntimeOptions small_runtime() { return orvi::testing::small_runtime(3, 4); }

// Member order matters here. folder_ comes first because platform_ is built from its path, and
// runtime_ comes last so that it is destroyed first, while the members its tasks may use still
// exist.
class AccountTest : public ::testing::Test {
protected:
    AccountTest() : platform_(folder_.path()) {
        for (const char* label : {"main", "chat-1", "pill"}) {
            shell::WindowSpec spec;
            spec.label = label;
            (void)shell_.create_window(spec);
        }
        store_ = std::make_shared<credentials::CredentialStore>(vault_);
        account_ = make_account();
        shell_.state().manage(account_);
    }

    // Builds a further account state over the same store_ and platform_, without registering it
    // with the shell; the constructor does that for account_ alone. The state keeps pointers into
    // the fixture, so it must not be used after the test ends.
    std::shared_ptr<AccountState> make_account() {
        AccountOptions options;
        options.service_base_url = peer_.base_url();
        // Counts the calls and answers with reset_result_, so a test can set a failure there and
        // see how the account code reacts.
        options.reset_dictation = [this]() -> Status {
            ++resets_;
            return reset_result_;
        };
        options.windows = &shell_;
        return std::make_shared<AccountState>(store_, platform_.get(), std::move(options));
    }

    // The value of a task that must succeed.
    template <class T>
    T run(runtime::Task<Result<T>> task) {
        auto result = runtime_.block_on(std::move(task));
        if (!result) {
            // The failure is not fatal: the test goes on with a default value, so T must be
            // default constructible.
            ADD_FAILURE() << "task failed: " << result.error();
            return T{};
        }
        return std::move(result).value();
    }

    // Invokes a command through the dispatcher and waits for its answer.
    std::pair<bool, OrderedJson> invoke(const std::string& name, Json args = Json::object(),
                                        const std::string& window = "main") {
        // Shared with the reply callback, so an answer that comes after the wait below has given
        // up still finds a live promise.
        auto promise = std::make_shared<std::promise<std::pair<bool, OrderedJson>>>();
        auto future = promise->get_future();
        commands::Dispatcher dispatcher(commands::account_commands(),
                                        commands::CommandContext{shell_, platform_.get(), &runtime_});
        EXPECT_TRUE(dispatcher.dispatch(shell::Invocation{
            name, std::move(args), window,
            shell::Reply([promise](bool ok, OrderedJson v) { promise->set_value({ok, std::move(v)}); })}));
        // Bounds the wait in real time, which the manual clock does not affect, so a command that
        // never answers fails the test instead of hanging it.
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer from " << name;
            return {false, OrderedJson("no answer")};
        }
        return future.get();
    }

    // The raw stored session secret (UTF-16LE in the vault), as the store reads it.
    std::optional<std::string> stored_session() {
        auto guard = store_->lock_credentials();
        auto value = store_->read_auth_credential(credentials::kSessionId);
        EXPECT_TRUE(value.ok());
        // A failed read is reported above and then looks like an absent session to the caller.
        return value.ok() ? value.value() : std::nullopt;
    }
    // Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this helper, and
    // the calling test continues.
    void store_session(const std::string& record) {
        {
            // The guard is held across the write and released at the end of the inner block.
            auto guard = store_->lock_credentials();
            ASSERT_TRUE(store_->write_auth_credential(credentials::kSessionId, record).ok());
        }
    }

    // A challenge, the front end's login post to the peer, and the code the service hands back.
    struct Started {
        std::string state;
        std::string code;
    };
    // Plays the whole login up to the code: the challenge command supplies state and challenge,
    // the post passes both to the peer, and the peer is then asked for the code that belongs to
    // that state. The account has to be set before the post.
    Started start_login(const VendorPeer::Account& who) {
        peer_.set_login_account(who);
        auto [ok, reply] = invoke("auth_login_challenge");
        EXPECT_TRUE(ok) << reply.dump();
        const std::string state = reply.value("state", "");
        Json body = {{"state", state}, {"code_challenge", reply.value("challenge", "")}, {"code_challenge_method", "S256"}};
        // A coroutine lambda keeps its captures in the closure, not in the coroutine frame. post
        // is therefore a named local that outlives the block_on call below.
        auto post = [this, body]() -> runtime::Task<Status> {
            http::HttpRequest request;
            request.method = http::HttpMethod::Post;
            request.url = peer_.base_url() + "/auth/login";
            request.json_body(json::compact(body));
            auto sent = co_await http::shared_http_client().send(std::move(request));
            if (!sent) co_return fail(sent.error().text);
            if (sent.value().status() != 200) co_return fail("login refused");
            co_return Status{};
        };
        EXPECT_TRUE(runtime_.block_on(post()).ok());
        return {state, peer_.code_for(state)};
    }

    // The code is wrapped in a space and a newline, so signing in works only if auth_exchange
    // tolerates pasted whitespace. The window applies to the exchange alone; the challenge is
    // always requested from main.
    std::pair<bool, OrderedJson> sign_in(const VendorPeer::Account& who, const std::string& window = "main") {
        Started s = start_login(who);
        return invoke("auth_exchange", Json{{"code", " " + s.code + "\n"}, {"state", s.state}}, window);
    }

    // from is the number of events recorded earlier, and only later ones are returned, each as
    // window label and payload. Any other kind of event in that range fails the test.
    std::vector<std::pair<std::string, OrderedJson>> events_since(std::size_t from) {
        std::vector<std::pair<std::string, OrderedJson>> out;
        auto all = shell_.events();
        for (std::size_t i = from; i < all.size(); ++i) {
            EXPECT_EQ(all[i].event, kAuthSessionChangedEvent);
            out.push_back({all[i].target.label, all[i].payload});
        }
        return out;
    }

    // Moves only the simulated clock, so expiry can be tested without waiting.
    void advance(std::chrono::seconds by) { platform_.clock().advance(by); }

    orvi::testing::TempDir folder_;
    VendorPeer peer_;
    orvi::testing::FakeShell shell_;
    platform::SimulatedPlatform platform_;
    platform::SimulatedCredentialVault vault_;
    std::shared_ptr<credentials::CredentialStore> store_;
    std::shared_ptr<AccountState> account_;
    int resets_ = 0;
    // Default constructed, which means success, until a test assigns a failure.
    Status reset_result_;
    runtime::Runtime runtime_{small_runtime()};
};

}  // namespace orvi::account::testing
