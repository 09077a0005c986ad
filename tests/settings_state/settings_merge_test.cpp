// The three-way merge of a window's save into the stored document.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "settings_state/detail/settings_document.hpp"
#include "settings_state/detail/settings_merge.hpp"
#include "support/json_text.hpp"

namespace orvi::settings_state {
namespace {

using orvi::testing::j;

// Runs the three-way merge over a table of small documents written as JSON text: what is stored
// now, the base the window started from and the value it sends. The merge changes the stored
// document in place and answers a status, so each case expects either a merged document or an
// error text. A member the window changed is taken when the stored one still equals the base or
// already equals the new value; otherwise the merge fails. Members the window left alone keep what
// is stored.
struct MergeCase {
    const char* name;
    const char* current;
    const char* base;
    const char* value;
    const char* expected;  // the merged document, or nullptr when `error` is expected
    const char* error = nullptr;
};

// GoogleTest finds this overload through the type's namespace and prints the case name for a
// failing parameter. Without it the output would show the raw bytes of the struct.
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class MergeTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeTest, MergesAsExpected) {
    const auto& c = GetParam();
    // A mutable copy, because the merge writes its result into it. It is compared only after
    // success; for an error case only the text counts.
    Json current = j(c.current);
    Status status = check_settings_conflict(current, j(c.base), j(c.value));
    if (c.error) {
        ASSERT_FALSE(status.ok()) << current.dump();
        EXPECT_EQ(status.error(), c.error);
    } else {
        ASSERT_TRUE(status.ok()) << status.error();
        EXPECT_TRUE(json::same_value(current, j(c.expected))) << current.dump();
    }
}

// In "disjoint edits" x goes from 1 to 2 in the window and is still 1 in the store, so 2 is taken;
// y is 1 in both base and value, so the stored 5 stays. In "collision" the stored 3 is neither the
// base 1 nor the new 2. A member missing from the value is not a deletion, except for the label of
// a text action. Text actions are matched by id, keep their stored order and gain new ones at the
// end. Arrays elsewhere are compared whole, and 1 and 1.0 count as different values.
const MergeCase kCases[] = {
    {"no change keeps what others stored", R"({"a":2,"b":3})", R"({"a":1})", R"({"a":1})", R"({"a":2,"b":3})"},
    {"disjoint edits", R"({"g":{"x":1,"y":5}})", R"({"g":{"x":1,"y":1}})", R"({"g":{"x":2,"y":1}})",
     R"({"g":{"x":2,"y":5}})"},
    {"collision", R"({"g":{"x":3}})", R"({"g":{"x":1}})", R"({"g":{"x":2}})", nullptr, kConflictText},
    {"same change on both sides", R"({"x":2})", R"({"x":1})", R"({"x":2})", R"({"x":2})"},
    {"new member is added", R"({"a":1})", R"({})", R"({"n":{"deep":true}})", R"({"a":1,"n":{"deep":true}})"},
    {"unchanged member absent from the store is not written as null", R"({"a":1})", R"({"a":1,"g":{"x":1}})",
     R"({"a":2,"g":{"x":1}})", R"({"a":2})"},
    {"member removed in the window stays", R"({"a":1,"b":2})", R"({"a":1,"b":2})", R"({"a":5})",
     R"({"a":5,"b":2})"},
    {"base null against stored object fails", R"({"a":1})", "null", R"({"a":2})", nullptr, kConflictText},
    {"base null succeeds when value equals stored", R"({"a":1})", "null", R"({"a":1})", R"({"a":1})"},
    {"shape change of a group", R"({"g":{"x":1}})", R"({"g":{"x":1}})", R"({"g":[1]})", R"({"g":[1]})"},
    {"integer to float is a change", R"({"s":1})", R"({"s":1})", R"({"s":1.0})", R"({"s":1.0})"},
    {"stored float differs from base integer", R"({"s":1.0})", R"({"s":1})", R"({"s":2})", nullptr, kConflictText},
    {"float equal on both sides", R"({"s":1.0})", R"({"s":1})", R"({"s":1.0})", R"({"s":1.0})"},
    {"arrays are leaves", R"({"l":[1,2,3]})", R"({"l":[1,2]})", R"({"l":[1]})", nullptr, kConflictText},
    {"first error ends the merge", R"({"a":9,"b":9})", R"({"a":1,"b":1})", R"({"a":2,"b":2})", nullptr,
     kConflictText},
    // Text actions, matched by id.
    {"added action is appended", R"({"textActions":[{"id":"improve"}]})", R"({"textActions":[{"id":"improve"}]})",
     R"({"textActions":[{"id":"joke","enabled":true},{"id":"improve"}]})",
     R"({"textActions":[{"id":"improve"},{"id":"joke","enabled":true}]})"},
    {"action missing from value is kept", R"({"textActions":[{"id":"improve"},{"id":"shorten"}]})",
     R"({"textActions":[{"id":"improve"},{"id":"shorten"}]})", R"({"textActions":[{"id":"shorten","x":1}]})",
     R"({"textActions":[{"id":"improve"},{"id":"shorten","x":1}]})"},
    {"edits of one action from two windows merge",
     R"({"textActions":[{"id":"improve","enabled":false,"prompt":"p"}]})",
     R"({"textActions":[{"id":"improve","enabled":true,"prompt":"p"}]})",
     R"({"textActions":[{"id":"improve","enabled":true,"prompt":"q"}]})",
     R"({"textActions":[{"id":"improve","enabled":false,"prompt":"q"}]})"},
    {"relabelled chip", R"({"textActions":[{"id":"improve","label":"A"}]})",
     R"({"textActions":[{"id":"improve","label":"A"}]})", R"({"textActions":[{"id":"improve","label":"B"}]})",
     R"({"textActions":[{"id":"improve","label":"B"}]})"},
    {"removed label is removed while unchanged", R"({"textActions":[{"id":"improve","label":"A","p":1}]})",
     R"({"textActions":[{"id":"improve","label":"A","p":1}]})", R"({"textActions":[{"id":"improve","p":1}]})",
     R"({"textActions":[{"id":"improve","p":1}]})"},
    {"removed label renamed meanwhile", R"({"textActions":[{"id":"improve","label":"C"}]})",
     R"({"textActions":[{"id":"improve","label":"A"}]})", R"({"textActions":[{"id":"improve"}]})", nullptr,
     kLabelConflictText},
    {"removed label already gone", R"({"textActions":[{"id":"improve"}]})",
     R"({"textActions":[{"id":"improve","label":"A"}]})", R"({"textActions":[{"id":"improve"}]})",
     R"({"textActions":[{"id":"improve"}]})"},
    {"label set by two windows differently", R"({"textActions":[{"id":"improve","label":"C"}]})",
     R"({"textActions":[{"id":"improve"}]})", R"({"textActions":[{"id":"improve","label":"B"}]})", nullptr,
     kConflictText},
    {"stored action that is no object", R"({"textActions":[5]})", R"({"textActions":[{"label":"A"}]})",
     R"({"textActions":[7]})", nullptr, kConflictText},
};

// GoogleTest accepts only letters, digits and underscores in a parameter name, so "disjoint edits"
// becomes "disjoint_edits". The names must still be unique afterwards: two cases that differ only
// in punctuation would clash when the suite is registered.
INSTANTIATE_TEST_SUITE_P(Cases, MergeTest, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string name = info.param.name;
    // The loop works on a reference and so changes the copy in place. The cast to unsigned char is
    // needed because isalnum is undefined for negative values other than EOF.
    for (auto& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

}  // namespace
}  // namespace orvi::settings_state
