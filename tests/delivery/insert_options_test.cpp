// The insertion options made from the typing settings, and the caller's choices over them.
#include <gtest/gtest.h>

#include "delivery/detail/insert_options.hpp"

namespace orvi::delivery {
namespace {

using insertion::InsertMethod;

// Each row gives stored settings, an optional language and the caller's choices to one function
// and checks the resulting method, clipboard handling and language code. A choice the caller
// leaves empty falls back to the setting, and a missing setting to its default.
TEST(InsertOptions, SettingsDecideUnlessTheCallerChose) {
    const Json keep_off =
        Json::parse(R"({"insert":{"method":"send_input","alwaysCopyToClipboard":false,"adaptToContext":false}})");
    struct Case {
        const char* name;
        Json settings;
        std::optional<std::string> language;
        InsertChoices choices;
        InsertMethod method;
        // The inverse of keeping the text on the clipboard: the caller's true in the fourth row
        // beats the stored false, so nothing is restored.
        bool restore_clipboard;
        // In these rows "de" gives 0, no language gives 255, and adaptation switched off gives 254
        // even though "de" is known.
        std::uint8_t language_code;
    };
    const Case cases[] = {
        {"defaults: auto, clipboard kept, language adapted", Json::object(), "de", {}, InsertMethod::Auto, false, 0},
        {"unknown language", Json::object(), std::nullopt, {}, InsertMethod::Auto, false, 255},
        {"the stored settings", keep_off, "de", {}, InsertMethod::SendInput, true, 254},
        {"the caller's method and clipboard win",
         keep_off,
         "de",
         {InsertMethod::PasteShiftInsert, true, false},
         InsertMethod::PasteShiftInsert,
         false,
         254},
        {"the adaptation switched off by the caller",
         Json::object(),
         "de",
         {std::nullopt, false, true},
         InsertMethod::Auto,
         true,
         254},
    };
    for (const Case& c : cases) {
        const insertion::InsertOptions options = insert_options_from_settings(c.settings, c.language, c.choices);
        EXPECT_EQ(options.method, c.method) << c.name;
        EXPECT_EQ(options.restore_clipboard, c.restore_clipboard) << c.name;
        EXPECT_EQ(options.language, c.language_code) << c.name;
    }
}

TEST(InsertOptions, ARequestsClipboardModeOverridesTheSetting) {
    const Json keep_off = Json::parse(R"({"insert":{"alwaysCopyToClipboard":false}})");
    EXPECT_TRUE(keeps_clipboard(Json::object()));
    EXPECT_FALSE(keeps_clipboard(keep_off));
    EXPECT_TRUE(keeps_clipboard(keep_off, "keep"));
    // A given mode replaces the setting entirely: anything other than "keep" here, even unknown
    // text, turns the default of keeping into false.
    EXPECT_FALSE(keeps_clipboard(Json::object(), "restore"));
    EXPECT_FALSE(keeps_clipboard(Json::object(), "anything else"));
}

}  // namespace
}  // namespace orvi::delivery
