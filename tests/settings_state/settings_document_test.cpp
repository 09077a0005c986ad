// The default document, its repair and the pointers the core reads from it.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "settings_state/detail/settings_document.hpp"
#include "settings_state/detail/settings_upgrade.hpp"
#include "support/json_text.hpp"

namespace orvi::settings_state {
namespace {

using orvi::testing::j;

// Checks how a stored settings document is brought into its allowed form: the defaults, the repair
// of single values and groups, the rule for accelerators and the upgrade that follows the repair.
// The helper puts one value at a JSON pointer into a document that otherwise holds only its
// version, repairs it and reads the same pointer back; missing groups on the way are created by
// the pointer access. What comes back is therefore the effect of the repair on that one value. The
// other tests pass whole documents through repair and upgrade.
Json repaired_with(const char* pointer, const Json& stored_value) {
    Json stored = j(R"({"version":9})");
    stored[Json::json_pointer(pointer)] = stored_value;
    return repair_typing_settings(stored)[Json::json_pointer(pointer)];
}

TEST(SettingsDocumentTest, EveryListedPointerReadsFromTheCurrentDocument) {
    // Runs repair before upgrade on the defaults, so a listed pointer that no longer matches the
    // document's layout shows up here as a missing or null value.
    auto document = upgrade_typing_settings(repair_typing_settings(default_typing_settings("de")));
    ASSERT_TRUE(document.ok());
    for (std::string_view pointer : kSettingsPointers) {
        const Json* value = json::pointer(*document, pointer);
        ASSERT_NE(value, nullptr) << pointer;
        EXPECT_FALSE(value->is_null()) << pointer;
    }
    EXPECT_EQ(*json::pointer(*document, "/general/language"), "de");
    EXPECT_EQ(*json::pointer(*document, "/recording/accelerator"), "CmdOrCtrl+Space");
    EXPECT_EQ(*json::pointer(*document, "/shortcuts/showWindow/accelerator"), "Alt+5");
    EXPECT_EQ(*json::pointer(*document, "/lab/mockTranscriptionDelayMs"), 1200);
    EXPECT_EQ(*json::pointer(*document, "/text/replacePairs"), Json::array());
    EXPECT_EQ(*json::pointer(*document, "/byokSlots/text/reasoning"), "low");
    EXPECT_EQ(*json::pointer(*document, "/insert/method"), "auto");
}

TEST(SettingsDocumentTest, TheDefaultsAreAFixedPointOfRepairAndUpgrade) {
    const Json defaults = default_typing_settings("en");
    EXPECT_TRUE(json::same_value(repair_typing_settings(defaults), defaults)) << repair_typing_settings(defaults).dump();
    // The core places actions outside a list at the list's length, the front end at 99;
    // that is the only difference, and the upgrade is settled after one pass.
    auto upgraded = upgrade_typing_settings(defaults);
    ASSERT_TRUE(upgraded.ok());
    // The fourth action is outside both lists, each of which holds three actions, so its two order
    // values turn from 99 into 3. Everything else must stay equal to the defaults.
    Json expected = defaults;
    expected["textActions"][3]["dictationOrder"] = 3;
    expected["textActions"][3]["selectionOrder"] = 3;
    EXPECT_TRUE(json::same_value(*upgraded, expected)) << upgraded->dump();
    auto again = upgrade_typing_settings(*upgraded);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(json::same_value(*again, *upgraded));
}

// The stored and expected values are JSON text, so a string needs its own quotes: 34 is a number,
// "\"big\"" a string.
struct RepairCase {
    const char* pointer;
    const char* stored;
    const char* expected;
};

TEST(SettingsDocumentTest, ValuesAreRepairedToTheirAllowedForms) {
    // The rule differs by field. The pill size is rounded to tens and kept within 10 to 100, so 34
    // gives 30, 36 gives 40 and 250 gives 100, while a string falls back to 30. The mock delay is
    // not clamped: 70000 falls back to its default 1200. The theme is not checked at all. Lists
    // lose only their bad elements: of three replace pairs, the one with a blank "from" and the
    // one without "to" go.
    const RepairCase cases[] = {
        {"/general/pillSize", "34", "30"},
        {"/general/pillSize", "36", "40"},
        {"/general/pillSize", "0", "10"},
        {"/general/pillSize", "250", "100"},
        {"/general/pillSize", "\"big\"", "30"},
        {"/general/pillStyle", "\"mini\"", "\"mini\""},
        {"/general/pillStyle", "\"huge\"", "\"normal\""},
        {"/general/soundStyle", "\"ui\"", "\"clean\""},
        {"/general/soundStyle", "\"water\"", "\"water\""},
        {"/general/soundVolume", "120.7", "100"},
        {"/general/theme", "\"anything\"", "\"anything\""},
        {"/recording/prebufferMs", "500", "0"},
        {"/recording/prebufferMs", "3000", "3000"},
        {"/recording/speedFactor", "1.3", "1"},
        {"/recording/speedFactor", "1.25", "1.25"},
        {"/recording/minimumPauseMs", "50", "100"},
        {"/recording/minimumPauseMs", "1500.5", "1000"},
        {"/recording/silenceSensitivity", "140", "100"},
        {"/recording/accelerator", "\"  \"", "\"CmdOrCtrl+Space\""},
        {"/recording/mode", "\"hold\"", "\"toggle\""},
        {"/history/retentionDays", "90", "60"},
        {"/history/retentionDays", "\"forever\"", "\"forever\""},
        {"/history/retentionDays", "14", "30"},
        {"/models/language", "\" de,en \"", "\"de,en\""},
        {"/models/language", "\"\"", "\"auto\""},
        {"/insert/method", "\"paste_shift_insert\"", "\"paste_shift_insert\""},
        {"/insert/method", "\"teleport\"", "\"auto\""},
        {"/advanced/logLevel", "\"trace\"", "\"debug\""},
        {"/lab/mockTranscriptionDelayMs", "70000", "1200"},
        {"/byokSlots/text/reasoning", "\"max\"", "\"low\""},
        {"/byokSlots/transcription/model", "5", "\"\""},
        {"/text/prompt", "\"Bitte\\r\\nförmlich\"", "\"Bitte\\r\\nförmlich\""},
        {"/text/prompt", "\"bad\\u0007\"", "\"\""},
        {"/dictionary/learnedTerms", "[\"Orvi\", \"\", 3]", "[\"Orvi\"]"},
        {"/text/replacePairs", "[{\"from\":\" \",\"to\":\"x\"},{\"from\":\"a\",\"to\":\"b\"},{\"from\":\"c\"}]",
         "[{\"from\":\"a\",\"to\":\"b\"}]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pointer) + " = " + c.stored);
        EXPECT_TRUE(json::same_value(repaired_with(c.pointer, j(c.stored)), j(c.expected)))
            << repaired_with(c.pointer, j(c.stored)).dump();
    }
    // A prompt of 501 characters is emptied as a whole, not cut to a shorter length.
    Json long_prompt = std::string(501, 'a');
    EXPECT_EQ(repaired_with("/text/prompt", long_prompt), "");
}

TEST(SettingsDocumentTest, TheShowWindowShortcutNeedsAModifierOrAFunctionKey) {
    // A key on its own is valid only as a function key, so F5 passes and K does not. F0 and F25
    // are no function keys, and a modifier does not rescue F0. Modifiers without a key and unknown
    // modifiers are refused, and blanks around the parts are ignored.
    const std::pair<const char*, bool> cases[] = {
        {"K", false}, {"F5", true}, {" Alt + 5 ", true}, {"Ctrl+Shift", false}, {"F25", false},
        {"Super+ArrowUp", true}, {"Shift+Numpad7", true}, {"Foo+K", false}, {"", false}, {"Alt+F0", false},
    };
    for (auto [text, valid] : cases) EXPECT_EQ(is_valid_accelerator(text), valid) << text;

    // "K" has no modifier, so the platform's default takes its place and the shortcut comes back
    // enabled, although false was stored. The warning is kept.
    PlatformShortcutDefaults platform{"Super+Alt+5"};
    Json stored = j(R"({"version":9,"shortcuts":{"showWindow":{"accelerator":"K","enabled":false,"warning":"occupied"}}})");
    EXPECT_EQ(repair_typing_settings(stored, platform)["shortcuts"],
              j(R"({"showWindow":{"accelerator":"Super+Alt+5","enabled":true,"warning":"occupied"}})"));
    // A valid accelerator is kept in place of the platform default, but without its outer blanks.
    stored["shortcuts"]["showWindow"]["accelerator"] = " F5 ";
    EXPECT_EQ(repair_typing_settings(stored, platform)["shortcuts"]["showWindow"]["accelerator"], "F5");
}

TEST(SettingsDocumentTest, UnknownTopLevelKeysSurviveAndGroupsDropTheirUnknownKeys) {
    // Unknown top-level members pass through, except "webSearch" and "defaultSlot", which are
    // taken out by name. Inside "general" an unknown key is dropped. A provider entry keeps its
    // extra member and gains keyPresent false, while the list element that is no object
    // disappears.
    Json stored = j(R"({"version":9,"futureGroup":{"a":1},"webSearch":{},"defaultSlot":"x",
        "general":{"oldKey":1},"diagnostics":{"uploadId":"u"},"providers":[{"id":"p","extra":2},"junk"]})");
    Json out = repair_typing_settings(stored);
    EXPECT_EQ(out["futureGroup"], j(R"({"a":1})"));
    EXPECT_FALSE(out.contains("webSearch"));
    EXPECT_FALSE(out.contains("defaultSlot"));
    EXPECT_FALSE(out["general"].contains("oldKey"));
    EXPECT_EQ(out["diagnostics"]["uploadId"], "u");
    EXPECT_EQ(out["providers"].size(), 1u);
    EXPECT_EQ(out["providers"][0]["extra"], 2);
    EXPECT_EQ(out["providers"][0]["keyPresent"], false);
}

}  // namespace
}  // namespace orvi::settings_state
