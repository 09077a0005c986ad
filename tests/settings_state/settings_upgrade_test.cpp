// The upgrade of stored documents to version 9, and the repair that brings documents of every
// earlier version into the current shape before they are saved.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "text_action_prompt/detail/text_prompt.hpp"
#include "settings_state/detail/settings_document.hpp"
#include "settings_state/detail/settings_upgrade.hpp"
#include "support/json_text.hpp"

namespace orvi::settings_state {
namespace {

using orvi::testing::j;

// Unwraps the upgrade result for the tests below. A refused document is recorded as a failure and
// comes back as a null value, because the result may only be dereferenced when it is ok; the test
// then runs on with that null.
Json upgraded(const Json& document) {
    auto result = upgrade_typing_settings(document);
    EXPECT_TRUE(result.ok()) << result.error();
    return result.ok() ? *result : Json();
}

// Reads the ids in array order, so a comparison checks the order of the actions as well as their
// presence. Each entry must be an object with a string `id`, which holds for upgraded output but
// not for some of the raw inputs used here.
std::vector<std::string> ids(const Json& actions) {
    std::vector<std::string> out;
    for (const auto& a : actions) out.push_back(a["id"].get<std::string>());
    return out;
}

// The pointer reaches into `document`, so keep that document in a variable while the result is
// used; a temporary would leave it dangling. An absent id gives nullptr, and callers that
// dereference at once rely on the action being there.
const Json* action(const Json& document, const char* id) {
    for (const auto& a : document["textActions"])
        if (a["id"] == id) return &a;
    return nullptr;
}

// Only an unsigned integer counts as a version: -1, 9.0 and "9" are treated like a missing one.
// Below 8 not even a malformed `textActions` such as 5 is touched, since those documents are left
// to the repair.
TEST(UpgradeTest, DocumentsBeforeVersionEightOrWithoutAnUnsignedVersionPassUnchanged) {
    for (const char* text : {R"({"version":7,"textActions":5})", R"({"version":1})", R"({"model":"m"})",
                             R"({"version":-1})", R"({"version":9.0})", R"({"version":"9"})", "[1,2]", "null",
                             "{}"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(json::same_value(upgraded(j(text)), j(text)));
    }
}

TEST(UpgradeTest, NewerVersionsAreRefused) {
    // The second number is the largest unsigned 64-bit value. Read as a signed number it would
    // become -1, and the document would slip through as one without a version.
    for (const char* text : {R"({"version":10})", R"({"version":18446744073709551615})"}) {
        auto result = upgrade_typing_settings(j(text));
        // Must stop the test here, since an ok result has no error to read below.
        ASSERT_FALSE(result.ok()) << text;
        EXPECT_EQ(result.error(), kNewerVersionText);
    }
}

TEST(UpgradeTest, VersionEightGetsTheFullActionLayoutAndLeavesAsNine) {
    Json out = upgraded(j(R"({"version":8,"general":{"x":1},"modelSlots":{},"prompts":[],"custom":true})"));
    EXPECT_TRUE(is_unsigned_integer(out["version"], 9));
    EXPECT_EQ(ids(out["textActions"]), (std::vector<std::string>{"improve", "shorten", "professional", "joke"}));
    // Both lists hold the three enabled builtins; joke starts disabled and is in neither.
    EXPECT_EQ(out["actionLists"], j(R"({"dictation":["improve","shorten","professional"],"selection":["improve","shorten","professional"]})"));
    const Json& joke = *action(out, "joke");
    EXPECT_EQ(joke["enabled"], false);
    // Order numbers are positions: the listed actions take 0 to 2, and joke follows them with 3.
    EXPECT_EQ(joke["dictationOrder"], 3);
    EXPECT_EQ(joke["prompt"], text_action_prompt::default_action_prompt("joke"));
    EXPECT_EQ((*action(out, "shorten"))["selectionOrder"], 1);
    // Removed members go, everything else stays.
    EXPECT_FALSE(out.contains("modelSlots"));
    EXPECT_FALSE(out.contains("prompts"));
    EXPECT_EQ(out["custom"], true);
    EXPECT_EQ(out["general"], j(R"({"x":1})"));
    // The upgrade is settled: a second pass changes nothing.
    EXPECT_TRUE(json::same_value(upgraded(out), out));
}

TEST(UpgradeTest, DuplicateAndUnknownActionsAreDroppedAndMissingBuiltinsAdded) {
    Json out = upgraded(j(R"({"version":9,"textActions":[
        {"id":"joke","prompt":"first","enabled":true},
        {"id":"translate","prompt":"x"},
        {"id":"joke","prompt":"second"},
        "not an action",
        {"id":"improve","prompt":"mine"}]})"));
    // Of five entries the second joke, translate and the bare string go. Joke and improve remain,
    // and the missing shorten and professional bring the count to four.
    EXPECT_EQ(out["textActions"].size(), 4u);
    EXPECT_EQ((*action(out, "joke"))["prompt"], "first");
    EXPECT_EQ((*action(out, "improve"))["prompt"], "mine");
    EXPECT_EQ((*action(out, "shorten"))["prompt"], text_action_prompt::default_action_prompt("shorten"));
    EXPECT_EQ(action(out, "translate"), nullptr);
}

TEST(UpgradeTest, StoredChipListsKeepTheirOrderAndGainNewlyAddedActions) {
    Json out = upgraded(j(R"({"version":9,
        "actionLists":{"dictation":["shorten","shorten","translate","improve",5],"selection":["joke"]},
        "textActions":[{"id":"improve","enabled":true},{"id":"shorten","enabled":true},{"id":"joke","enabled":false}]})"));
    // The repeated shorten, the unknown translate and the number 5 drop out, leaving shorten and
    // improve. Professional is appended because the stored actions did not have it; joke was
    // stored and merely unlisted, so it stays out.
    EXPECT_EQ(out["actionLists"]["dictation"], j(R"(["shorten","improve","professional"])"));
    EXPECT_EQ(out["actionLists"]["selection"], j(R"(["joke","professional"])"));
    // The actions follow the dictation list, with unlisted ones after it.
    EXPECT_EQ(ids(out["textActions"]), (std::vector<std::string>{"shorten", "improve", "professional", "joke"}));
    // Each list sets its own flag: joke is in the selection list only, so `selectionEnabled` is
    // true while `enabled` stays false.
    EXPECT_EQ((*action(out, "joke"))["selectionEnabled"], true);
    EXPECT_EQ((*action(out, "joke"))["enabled"], false);
    EXPECT_EQ((*action(out, "joke"))["dictationOrder"], 3);
}

TEST(UpgradeTest, WithoutListsTheyAreDerivedFromTheOrderNumbersAndCutAtThree) {
    Json out = upgraded(j(R"({"version":9,"textActions":[
        {"id":"improve","enabled":true,"dictationOrder":3},
        {"id":"shorten","enabled":true,"dictationOrder":2},
        {"id":"professional","enabled":true,"dictationOrder":0},
        {"id":"joke","enabled":true,"dictationOrder":1}]})"));
    EXPECT_EQ(out["actionLists"]["dictation"], j(R"(["professional","joke","shorten"])"));
    const Json& improve = *action(out, "improve");
    // Improve has the highest order number and falls to the cut, which also clears its flag. The
    // dictation list has to be settled before the selection list, which falls back on this flag:
    // with the stored flags, improve would come first there and push joke out.
    EXPECT_EQ(improve["enabled"], false);
    EXPECT_EQ(improve["dictationOrder"], 3);
    EXPECT_EQ(ids(out["textActions"]), (std::vector<std::string>{"professional", "joke", "shorten", "improve"}));
    // Selection flags missing: `enabled` (as the dictation list left it) decides, and the
    // missing order keys count 0, so the stored order holds.
    EXPECT_EQ(out["actionLists"]["selection"], j(R"(["shorten","professional","joke"])"));
}

TEST(UpgradeTest, EarlierDefaultPromptsAreRenewedAndCustomPromptsStay) {
    // Needs at least five earlier prompts for shorten in the defaults. The whitespace put around
    // it below shows that padding does not turn an earlier default into a custom prompt.
    Json legacy = text_action_prompt::action_defaults()["legacy"]["shorten"][4];  // a prompt of several paragraphs
    Json doc = j(R"({"version":9})");
    doc["textActions"] = Json::array({
        {{"id", "shorten"}, {"prompt", "  \n" + legacy.get<std::string>() + "\t "}},
        {{"id", "improve"}, {"prompt", 5}},
        {{"id", "professional"}, {"prompt", "Be formal."}},
    });
    Json out = upgraded(doc);
    EXPECT_EQ((*action(out, "shorten"))["prompt"], text_action_prompt::default_action_prompt("shorten"));
    EXPECT_EQ((*action(out, "improve"))["prompt"], text_action_prompt::default_action_prompt("improve"));
    EXPECT_EQ((*action(out, "professional"))["prompt"], "Be formal.");
}

TEST(UpgradeTest, AChipListHolderThatIsNoObjectIsReplaced) {
    Json out = upgraded(j(R"({"version":9,"actionLists":"broken"})"));
    EXPECT_TRUE(out["actionLists"].is_object());
    EXPECT_EQ(out["actionLists"]["dictation"].size(), 3u);
}

// Documents of every earlier version, as the front end stores them after its repair, leave
// the upgrade as version 9 with the rules of their version.
struct VersionCase {
    const char* name;
    const char* version;  // JSON text, or nullptr for no version member
    // True from version 8 on; earlier documents lose their own model source and the slot's model.
    bool keeps_byok;
    // True from version 4 on.
    bool keeps_base_url;
    // True for versions 1 to 7, but not for a document without a version.
    bool quick_deep_notice;
    bool onboarded;
};

// Found by GoogleTest through the argument type; without it a failing case would be shown as raw
// bytes.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class EarlierVersionTest : public ::testing::TestWithParam<VersionCase> {};

// The repair has to run first: the upgrade returns anything below version 8 unchanged, so an early
// document reaches 9 only if the repair has already raised its version.
TEST_P(EarlierVersionTest, RepairThenUpgradeGivesVersionNine) {
    const auto& c = GetParam();
    // The same body serves every case, so differing results come from the version alone.
    Json stored = j(R"({
        "modelSource":"byok",
        "service":{"baseUrl":"https://service.example"},
        "providers":[{"id":"p1","preset":"openai","enabled":false,"pricing":{},"cachedTranscriptionModels":["a",1]}],
        "byokSlots":{"text":{"provider":"p1","model":"gpt","reasoning":"high"}},
        "advanced":{"mockTranscription":true,"mockTranscriptionDelayMs":300},
        "general":{"startSound":false,"stopSound":true},
        "recording":{"soundVolume":33.4},
        "modelSlots":{"quick":{"model":"ov-quick"}},
        "textActions":[{"id":"improve","enabled":false}]})");
    // Parsed rather than assigned as text, because the string "7" would not count as a version.
    if (c.version) stored["version"] = j(c.version);

    Json out = upgraded(repair_typing_settings(stored));
    EXPECT_TRUE(is_unsigned_integer(out["version"], 9));
    EXPECT_EQ(out["modelSource"], c.keeps_byok ? "byok" : "orviki");
    EXPECT_EQ(out["byokSlots"]["text"]["model"], c.keeps_byok ? "gpt" : "");
    // Stored as false: versions 8 and 9 keep that, while earlier ones come out enabled.
    EXPECT_EQ(out["providers"][0]["enabled"], !c.keeps_byok);
    EXPECT_FALSE(out["providers"][0].contains("pricing"));
    // The entry 1 is not a string and is dropped.
    EXPECT_EQ(out["providers"][0]["cachedTranscriptionModels"], j(R"(["a"])"));
    EXPECT_EQ(out["service"]["baseUrl"], c.keeps_base_url ? "https://service.example" : "");
    EXPECT_EQ(out["migrationNotices"].size(), c.quick_deep_notice ? 1u : 0u);
    EXPECT_EQ(out["onboardingCompleted"], c.onboarded);
    // The mock settings move from `advanced` to `lab` with their values.
    EXPECT_EQ(out["lab"]["mockTranscription"], true);
    EXPECT_EQ(out["lab"]["mockTranscriptionDelayMs"], 300);
    EXPECT_EQ(out["general"]["soundEnabled"], true);
    // 33.4 moves over from `recording` as a whole number.
    EXPECT_EQ(out["general"]["soundVolume"], 33);
    EXPECT_FALSE(out.contains("modelSlots"));
    EXPECT_EQ((*action(out, "improve"))["enabled"], false);
    // Improve was stored as disabled, so only the two newly added enabled builtins are listed.
    EXPECT_EQ(out["actionLists"]["dictation"], j(R"(["shorten","professional"])"));
}

// The cases sit on both sides of each change of rules: 3 and 4 for the base URL, 7 and 8 for the
// model source and the notice. Names become part of the test names, so they must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(Versions, EarlierVersionTest,
                         ::testing::Values(VersionCase{"none", nullptr, false, false, false, false},
                                           VersionCase{"v1", "1", false, false, true, true},
                                           VersionCase{"v3", "3", false, false, true, true},
                                           VersionCase{"v4", "4", false, true, true, true},
                                           VersionCase{"v7", "7", false, true, true, true},
                                           VersionCase{"v8", "8", true, true, false, true},
                                           VersionCase{"v9", "9", true, true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvi::settings_state
