// Managed state lookups before and after set-up seals the registry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/managed_state.hpp"

namespace orvi {
namespace {

// Checks that a `ManagedState` keeps the first object given for a type, and when a lookup that
// finds nothing is reported. Before `seal` a miss just gives null; afterwards it also calls the
// report function passed to `seal`, unless the caller marked the lookup as optional.
struct Registered {
    int value = 0;
};
struct NeverRegistered {};
struct LeftOutByDesign {};

TEST(ManagedState, SealedLookupsOfUnregisteredTypesAreReportedOptionalOnesAreNot) {
    ManagedState state;
    std::vector<std::string> missed;
    EXPECT_TRUE(state.manage(std::make_shared<Registered>(Registered{4})));
    EXPECT_FALSE(state.manage(std::make_shared<Registered>(Registered{5})));  // the first stays
    EXPECT_EQ(state.try_get<NeverRegistered>(), nullptr);                      // open: not a fault

    state.seal([&](const char* name) { missed.emplace_back(name); });
    EXPECT_TRUE(state.sealed());
    ASSERT_NE(state.try_get<Registered>(), nullptr);
    EXPECT_EQ(state.try_get<Registered>()->value, 4);
    EXPECT_EQ(state.try_get<LeftOutByDesign>(Presence::Optional), nullptr);
    EXPECT_TRUE(missed.empty());

    // The same miss twice gives two reports: repeats are not filtered out.
    EXPECT_EQ(state.try_get<NeverRegistered>(), nullptr);
    EXPECT_EQ(state.try_get<NeverRegistered>(), nullptr);
    ASSERT_EQ(missed.size(), 2u);
    // Searches for a part of the name, because how a type name is spelled depends on the compiler.
    EXPECT_NE(missed[0].find("NeverRegistered"), std::string::npos);
}

TEST(ManagedStateDeathTest, TheDefaultReportEndsADebugBuild) {
#ifdef NDEBUG
    GTEST_SKIP() << "release builds only print the report";
#else
    ManagedState state;
    state.seal();
    // The lookup runs in a child process, so its end does not stop the test program; the text is
    // matched against what the child wrote to stderr.
    EXPECT_DEATH((void)state.try_get<NeverRegistered>(), "managed state looked up but never registered");
#endif
}

}  // namespace
}  // namespace orvi
