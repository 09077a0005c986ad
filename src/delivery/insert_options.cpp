/*
 * Combines the saved settings with the choices made for one insertion; a choice that is present
 * wins over its setting.
 */
#include "delivery/detail/insert_options.hpp"

#include "settings_state/settings_state.hpp"

namespace orvi::delivery {

namespace {

// The value the language adaptation takes when it is off.
constexpr std::uint8_t kNoAdaptation = 254;

}  // namespace

// A given mode decides alone: "keep" keeps the text on the clipboard, and any other value does
// not, whatever the setting says.
bool keeps_clipboard(const Json& settings, const std::optional<std::string>& mode) {
    if (mode) return *mode == "keep";
    return settings_state::always_copy_to_clipboard(settings);
}

insertion::InsertOptions insert_options_from_settings(const Json& settings, const std::optional<std::string>& language,
                                                      const InsertChoices& choices) {
    insertion::InsertOptions options;
    options.method = choices.method.value_or(insertion::insert_method_setting(settings));
    // Inverted, since keeping the new text means not restoring the old.
    options.restore_clipboard = !choices.keep_clipboard.value_or(settings_state::always_copy_to_clipboard(settings));
    options.language = choices.no_adaptation ? kNoAdaptation : insertion::insertion_preferences(settings, language);
    return options;
}

}  // namespace orvi::delivery
