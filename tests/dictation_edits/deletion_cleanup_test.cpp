// The in-memory clean-up after deletions: pending edits, live text-action entries and the
// credential lookup cache.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "credentials/credential_store.hpp"
#include "dictation_edits/detail/deletion_cleanup.hpp"
#include "support/fake_shell.hpp"

namespace orvi::test {
namespace {

TEST(DeletionCleanup, ForgetsOneOrAllAndRepublishes) {
    testing::FakeShell shell;
    auto edits = std::make_shared<dictation_edits::State>();
    shell.state().manage(edits);
    {
        // The inner block limits the life of both guards. They have to be gone before the clean-up
        // runs on the same state, or it would meet locks this test still holds.
        auto pending = std::move(edits->pending.lock()).value();
        (*pending)["a"] = {"text a", false, "inapp", std::nullopt};
        (*pending)["b"] = {"text b", true, "postread", "chat-1"};
        (*pending)["A"] = {"other case", false, "inapp", std::nullopt};
        // The first part of the key is the dictation id. Two of the three entries belong to "a"
        // with different runs and actions, so forgetting "a" must match on the id alone and leave
        // one entry.
        auto actions = std::move(edits->live_actions.lock()).value();
        (*actions)[{"a", "r1", "improve", 1, std::nullopt}] = "improved a";
        (*actions)[{"b", "r1", "improve", 1, std::nullopt}] = "improved b";
        (*actions)[{"a", "r2", "shorten", 2, "Shorter."}] = "short a";
    }
    ASSERT_TRUE(dictation_edits::forget_deleted_dictations(shell.state(), shell, std::string("a")).ok());
    ASSERT_EQ(shell.events().size(), 1u);
    EXPECT_EQ(shell.events()[0].event, "dictation:edits");
    // The event carries the whole remaining map, not the removed id. "A" is still there because
    // ids are compared with case, and an entry without an editing window is published with null
    // instead of losing the key.
    EXPECT_EQ(json::compact(shell.events()[0].payload),
              R"({"A":{"text":"other case","failed":false,"source":"inapp","editing_window":null},)"
              R"("b":{"text":"text b","failed":true,"source":"postread","editing_window":"chat-1"}})");
    EXPECT_EQ(edits->live_actions.lock().value()->size(), 1u);
    // Nothing to forget still republishes.
    ASSERT_TRUE(dictation_edits::forget_deleted_dictations(shell.state(), shell, std::string("zzz")).ok());
    EXPECT_EQ(shell.events().size(), 2u);
    // No id means all dictations: both maps are emptied and the published map is an empty object.
    ASSERT_TRUE(dictation_edits::forget_deleted_dictations(shell.state(), shell, std::nullopt).ok());
    EXPECT_EQ(json::compact(shell.events()[2].payload), "{}");
    EXPECT_TRUE(edits->live_actions.lock().value()->empty());
}

TEST(DeletionCleanup, PoisonedEditsAreReportedAndTheCacheIsCleared) {
    testing::FakeShell shell;
    auto edits = std::make_shared<dictation_edits::State>();
    shell.state().manage(edits);
    { edits->pending.lock().value().poison(); }
    // The poisoned lock comes back as an error text, and no event goes out, so listeners are not
    // told of a clean-up that did not happen.
    EXPECT_EQ(dictation_edits::forget_deleted_dictations(shell.state(), shell, std::nullopt).error(),
              "poisoned lock: another task failed inside");
    EXPECT_TRUE(shell.events().empty());
    dictation_edits::clear_credential_lookup_cache(shell.state());  // none registered: nothing happens
    auto credentials = std::make_shared<credentials::CredentialState>();
    shell.state().manage(credentials);
    { (*credentials->cache.lock().value())["provider.x"] = "secret"; }
    // The edits are still poisoned at this point, so clearing the credential cache must not depend
    // on their lock.
    dictation_edits::clear_credential_lookup_cache(shell.state());
    EXPECT_TRUE(credentials->cache.lock().value()->empty());
}

}  // namespace
}  // namespace orvi::test
