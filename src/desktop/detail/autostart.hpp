// Autostart and earlier-product detection. The program starts with the user's session
// through the value "OrviTyping" under the Run key of the per-user registry, whose command
// line starts it with --hidden; on this platform the same command line also goes into the
// XDG autostart entry (de.orvi.typing.desktop in the user's autostart folder), which is what
// the desktop actually runs. The registry is the only state: nothing is kept between calls.
//
// Rules: an executable in a temporary folder never enables autostart and never counts as
// enabled; an entry of another copy of the program is never changed; the one-time default
// switches autostart on at the first start from a normal folder and records that it did.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/platform.hpp"

namespace orvi::desktop {

inline constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kAutostartValue = "OrviTyping";
inline constexpr const char* kDefaultMarkerKey = "Software\\orvi\\Orvi Daruza";
inline constexpr const char* kDefaultMarkerValue = "StartupDefaultApplied";
inline constexpr const char* kLegacyAutostartValue = "VarrowDesk";
inline constexpr const char* kLegacyDataFolder = "de.kestin.varrowdesk";
inline constexpr const char* kHiddenSwitch = "--hidden";
inline constexpr const char* kDesktopEntryName = "de.orvi.typing.desktop";

// Missing (no key, no value, another type than text) is not an error.
Result<std::optional<std::string>> read_registry_string(const platform::Registry& registry, std::string_view subkey,
                                                        std::string_view name);
Status write_registry_string(platform::Registry& registry, std::string_view subkey, std::string_view name,
                             std::string_view data);

bool is_temporary_path(const std::string& path, const platform::Environment& env);
bool autostart_command_matches(std::string_view command, const std::string& executable);
// "\"{path}\" --hidden"
std::string canonical_autostart_command(const std::string& executable);
// The XDG desktop entry that starts `executable` hidden.
std::string autostart_desktop_entry(const std::string& executable);

class Autostart {
public:
    Autostart(platform::Registry& registry, const platform::ProcessIdentity& process, const platform::Environment& env,
              const platform::KnownFolders& folders);

    Result<bool> autostart_enabled() const;
    Status write_autostart_entry(bool enabled);
    Status refresh_autostart_entry();
    Status apply_autostart_default_once();
    bool detect_legacy_install() const;

    // $XDG_CONFIG_HOME/autostart (else ~/.config/autostart) with the entry's name.
    std::optional<std::filesystem::path> desktop_entry_path() const;

private:
    Result<std::string> executable() const;
    Status write_canonical(const std::string& executable);

    platform::Registry& registry_;
    const platform::ProcessIdentity& process_;
    const platform::Environment& env_;
    const platform::KnownFolders& folders_;
};

// The registry store of this user: registry.json in the program's roaming folder.
Result<std::filesystem::path> user_registry_file(const platform::KnownFolders& folders);

}  // namespace orvi::desktop
