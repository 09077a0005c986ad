// The insertion options a delivery uses, made from the typing settings: the method
// (`/insert/method`), whether the clipboard keeps the text (`/insert/alwaysCopyToClipboard`)
// and the language adaptation (`/insert/adaptToContext`), each overridable by the caller.
#pragma once

#include <optional>
#include <string>

#include "base/json.hpp"
#include "insertion/insertion.hpp"

namespace orvi::delivery {

// A request's clipboard mode: "keep" keeps the text on the clipboard, any other mode restores
// the user's clipboard; without a mode, the setting decides.
bool keeps_clipboard(const Json& settings, const std::optional<std::string>& mode = std::nullopt);

// What a caller sets in place of the settings.
struct InsertChoices {
    std::optional<insertion::InsertMethod> method;
    std::optional<bool> keep_clipboard;
    // The language adaptation off whatever the settings say.
    bool no_adaptation = false;
};

// Method, clipboard and language from the settings (the choices win); the rest default.
insertion::InsertOptions insert_options_from_settings(const Json& settings, const std::optional<std::string>& language,
                                                      const InsertChoices& choices = {});

}  // namespace orvi::delivery
