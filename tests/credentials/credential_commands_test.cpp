// The key commands end to end through the dispatcher: replies, the cache, removals, invalid ids,
// the window gate and store failures.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "commands/detail/command_table.hpp"
#include "commands/detail/dispatcher.hpp"
#include "commands/detail/window_gate.hpp"
#include "credentials/credential_store.hpp"
#include "support/fake_shell.hpp"
#include "support/small_runtime.hpp"
#include "support/utf16.hpp"
#include "support/temp_dir.hpp"

namespace orvi::commands {
namespace {

using credentials::kRemovalMarker;
using platform::SimulatedCredentialVault;

using orvi::testing::utf16;

using orvi::testing::small_runtime;

// Runs the credential commands against a simulated vault that counts its reads and writes and can
// be told to fail. The store and a fresh CredentialState are registered for each test, so nothing
// cached carries over from another one.
class CredentialCommandsTest : public ::testing::Test {
protected:
    CredentialCommandsTest() : platform_(folder_.path()) {
        shell_.state().manage(store_);
        shell_.state().manage(std::make_shared<credentials::CredentialState>());
    }

    // Invokes and waits for the one answer: {ok, value}.
    std::pair<bool, OrderedJson> call(const std::string& command, Json args, const std::string& window = "main") {
        // Shared with the callback, because call() can give up after ten seconds and a late answer
        // must still find a living promise.
        auto promise = std::make_shared<std::promise<std::pair<bool, OrderedJson>>>();
        auto future = promise->get_future();
        shell::Reply reply([promise](bool ok, OrderedJson v) { promise->set_value({ok, std::move(v)}); });
        EXPECT_TRUE(dispatcher_.dispatch(shell::Invocation{command, std::move(args), window, reply}));
        // A missing answer becomes a failed result, so the test reports it instead of hanging.
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {false, "no answer"};
        return future.get();
    }
    // Looks straight into the vault, past the store and its cache, under the name followed by a
    // dot and the service. An absent entry gives an empty optional, which compares unequal to any
    // expected secret.
    std::optional<std::string> own_secret(const std::string& name) const {
        auto c = vault_.peek(name + "." + credentials::kServiceName);
        if (!c) return std::nullopt;
        return c->secret;
    }

    orvi::testing::TempDir folder_;
    testing::FakeShell shell_;
    platform::SimulatedPlatform platform_;
    runtime::Runtime runtime_{small_runtime()};
    SimulatedCredentialVault vault_;
    // Built on vault_, so it must stay declared after it. Default initialisers run before the
    // constructor body, which is why the constructor can already register it.
    std::shared_ptr<credentials::CredentialStore> store_ = std::make_shared<credentials::CredentialStore>(vault_);
    Dispatcher dispatcher_{credential_commands(), CommandContext{shell_, platform_.get(), &runtime_}};
};

using Reply = std::pair<bool, OrderedJson>;
// Success with a null value. It is the answer to a completed write or removal and also to reading
// a key that does not exist.
const Reply kNull{true, OrderedJson()};

TEST_F(CredentialCommandsTest, ProviderKeyReadIsCachedAndWriteReplacesIt) {
    EXPECT_EQ(call("get_provider_api_key", {{"providerId", "openai"}}), kNull);
    // Taken after the first read. That a key is absent is cached too, so the next read must leave
    // this count unchanged.
    std::size_t reads = vault_.read_count();
    // Blanks around the id are trimmed, so " openai " meets the same cache entry as "openai".
    EXPECT_EQ(call("get_provider_api_key", {{"providerId", " openai "}}), kNull);
    EXPECT_EQ(vault_.read_count(), reads);

    // Unlike the id, the value keeps its blanks. The write must also replace the cached absence,
    // or the next read would still answer null.
    EXPECT_EQ(call("set_provider_api_key", {{"providerId", "openai"}, {"value", " sk-1 "}}), kNull);
    EXPECT_EQ(call("get_provider_api_key", {{"providerId", "openai"}}), Reply(true, " sk-1 "));  // stored unchanged
    EXPECT_EQ(own_secret("provider:openai"), utf16(" sk-1 "));

    EXPECT_EQ(call("delete_provider_api_key", {{"providerId", "openai"}}), kNull);
    EXPECT_EQ(call("get_provider_api_key", {{"providerId", "openai"}}), kNull);
    // A removal overwrites the entry with a marker instead of deleting it. Readers get null,
    // though the vault still holds an entry.
    EXPECT_EQ(own_secret("provider:openai"), utf16(kRemovalMarker));
}

TEST_F(CredentialCommandsTest, RemovalsAndEmptyValuesStoreTheMarker) {
    // Removing a key that was not stored is no error and writes the marker all the same.
    EXPECT_EQ(call("delete_provider_api_key", {{"providerId", "never"}}), kNull);
    EXPECT_EQ(own_secret("provider:never"), utf16(kRemovalMarker));

    EXPECT_EQ(call("set_search_api_key", {{"sourceId", "exa"}, {"value", "k"}}), kNull);
    EXPECT_EQ(call("get_search_api_key", {{"sourceId", "exa"}}), Reply(true, "k"));
    // An empty value counts as a removal: the vault gets the marker, not an empty secret.
    EXPECT_EQ(call("set_search_api_key", {{"sourceId", "exa"}, {"value", ""}}), kNull);
    EXPECT_EQ(own_secret("search:exa"), utf16(kRemovalMarker));
    EXPECT_EQ(call("get_search_api_key", {{"sourceId", "exa"}}), kNull);
    EXPECT_EQ(call("set_search_api_key", {{"sourceId", "tavily"}, {"value", "t"}}), kNull);
    EXPECT_EQ(call("delete_search_api_key", {{"sourceId", "tavily"}}), kNull);
    EXPECT_EQ(call("get_search_api_key", {{"sourceId", "tavily"}}), kNull);
}

TEST_F(CredentialCommandsTest, OlderApiKeyMovesFromLegacyServiceAndEmptyValueRemovesIt) {
    // Stored under the older service name, with nothing under the current one.
    vault_.put({"api-key.de.orvi.ki", "api-key", utf16("old")});
    EXPECT_EQ(call("get_api_key", Json::object()), Reply(true, "old"));
    // Reading copied the older key to the current service.
    EXPECT_EQ(own_secret("api-key"), utf16("old"));
    EXPECT_EQ(call("set_api_key", {{"value", ""}}), kNull);
    // The older entry is still in the vault, as the next line shows. The marker under the current
    // service stops it from coming back after the removal.
    EXPECT_EQ(call("get_api_key", Json::object()), kNull);
    EXPECT_TRUE(vault_.peek("api-key.de.orvi.ki"));
}

TEST_F(CredentialCommandsTest, RefusalsTouchNothing) {
    // An id that is blank after trimming, one with a slash and one with a backslash. Reading,
    // writing and deleting share the same refusal.
    for (auto [command, args] : std::vector<std::pair<std::string, Json>>{
             {"set_provider_api_key", {{"providerId", "  "}, {"value", "k"}}},
             {"get_provider_api_key", {{"providerId", "a/b"}}},
             {"delete_search_api_key", {{"sourceId", "a\\b"}}}}) {
        EXPECT_EQ(call(command, args), Reply(false, credentials::kInvalidIdentifierText)) << command;
    }
    auto gated = call("set_api_key", {{"value", "k"}}, "pill");
    EXPECT_EQ(gated, Reply(false, gate_refusal_text("pill", WindowGate::AppOnly)));
    // The id is valid but the value is missing, so the call fails on its arguments.
    auto missing = call("set_provider_api_key", {{"providerId", "a"}});
    EXPECT_FALSE(missing.first);
    // Checked last, so the two counts cover all five refused calls: none of them got as far as the
    // vault.
    EXPECT_EQ(vault_.write_count(), 0u);
    EXPECT_EQ(vault_.read_count(), 0u);
}

TEST_F(CredentialCommandsTest, StoreErrorsPassThroughAndAFailedWriteDropsTheCacheEntry) {
    EXPECT_EQ(call("set_provider_api_key", {{"providerId", "p"}, {"value", "one"}}), kNull);
    EXPECT_EQ(call("get_provider_api_key", {{"providerId", "p"}}), Reply(true, "one"));

    // The value "one" is cached at this point, and the failing write must drop it.
    vault_.set_failure(SimulatedCredentialVault::Failure::WriteFails);
    EXPECT_EQ(call("set_provider_api_key", {{"providerId", "p"}, {"value", "two"}}),
              Reply(false, platform::kVaultWriteFailedText));
    // Locking the vault makes the cache visible: a leftover entry would answer "one" without
    // touching the vault, so the error proves that the read went there.
    vault_.set_failure(SimulatedCredentialVault::Failure::Locked);
    EXPECT_EQ(call("get_provider_api_key", {{"providerId", "p"}}), Reply(false, platform::kVaultLockedText));

    vault_.set_failure(SimulatedCredentialVault::Failure::None);
    // 1281 ASCII characters take 2562 bytes in the UTF-16 form that is stored, which is refused as
    // too long.
    EXPECT_EQ(call("set_provider_api_key", {{"providerId", "p"}, {"value", std::string(1281, 'x')}}),
              Reply(false, platform::kSecretTooLongText));
    // Neither the failed write nor the refused one changed the vault, so the first value is read
    // again.
    EXPECT_EQ(call("get_provider_api_key", {{"providerId", "p"}}), Reply(true, "one"));
}

// Does not use the fixture, because here nothing may be registered in the shell's state.
TEST(CredentialCommandsSetup, WithoutTheStoreCommandsAnswerAnError) {
    orvi::testing::TempDir folder;
    testing::FakeShell shell;
    platform::SimulatedPlatform platform(folder.path());
    runtime::Runtime rt{small_runtime()};
    Dispatcher dispatcher{credential_commands(), CommandContext{shell, platform.get(), &rt}};
    std::promise<std::pair<bool, OrderedJson>> promise;
    auto future = promise.get_future();
    shell::Reply reply([&promise](bool ok, OrderedJson v) { promise.set_value({ok, std::move(v)}); });
    // The command is known, so dispatch() returns true. The missing store shows up in the reply.
    ASSERT_TRUE(dispatcher.dispatch(shell::Invocation{"get_api_key", Json::object(), "main", reply}));
    // Stops on a timeout, since get() on a future without a value would block for good.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get(), Reply(false, credentials::kStoreMissingText));
}

}  // namespace
}  // namespace orvi::commands
