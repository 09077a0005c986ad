/*
 * Manages starting the program with the user's session, through a per-user registry value and a
 * desktop entry file that carry the same command. The registry value decides whether autostart
 * counts as enabled; the file is written after it and removed after it. Reads and refreshes
 * compare the stored command with the running executable, so an entry that names another path is
 * reported as not enabled and is not refreshed. Executables in temporary folders are filtered out
 * before autostart is enabled. A separate marker value lets the default be applied once, and
 * traces of an earlier product can be looked up.
 */
#include "desktop/detail/autostart.hpp"

#include <fmt/core.h>

#include "base/files.hpp"
#include "base/unicode.hpp"

namespace orvi::desktop {

namespace {

bool ends_with(std::string_view text, std::string_view tail) {
    // The length is compared first because the subtraction is unsigned and would wrap for a text
    // shorter than the tail.
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Quotes an argument of a desktop entry's Exec key.
std::string exec_quoted(const std::string& argument) {
    // First pass: the argument is put in double quotes, and the four characters that stay special
    // inside them get a backslash. /opt/a$b becomes "/opt/a\$b".
    std::string out = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    // The desktop entry format escapes backslashes once more in string values.
    std::string escaped;
    // Second pass: each backslash is doubled, including those just added, so the example ends as
    // "/opt/a\\$b". The order matters, since the reader undoes the string escaping first and the
    // quoting second.
    for (char c : out) {
        escaped += c;
        if (c == '\\') escaped += '\\';
    }
    return escaped;
}

}  // namespace

// Three outcomes: a text, an empty optional when there is none, and an error when the query itself
// failed. Callers rely on the difference, because a failed query must not pass for an absent
// entry.
Result<std::optional<std::string>> read_registry_string(const platform::Registry& registry, std::string_view subkey,
                                                        std::string_view name) {
    platform::RegistryValue value;
    long status = registry.query_value(subkey, name, value);
    if (status == platform::kRegistryFileNotFound || status == platform::kRegistryPathNotFound) {
        return std::optional<std::string>();
    }
    // The more-data status is let through together with success, and the value is used as it was
    // filled in.
    if (status != platform::kRegistrySuccess && status != platform::kRegistryMoreData) {
        return fail(fmt::format("Windows registry query failed with error {}.", status));
    }
    if (value.type != platform::RegistryType::String) return std::optional<std::string>();
    // The text ends at its first NUL.
    std::string text = value.text.substr(0, value.text.find('\0'));
    // Repairs invalid UTF-8 in the same way as the executable path, so the two can be compared.
    return std::optional<std::string>(unicode::sanitize_utf8(text));
}

// The key is created before the value is set, so a first write works on a registry without it. Any
// status other than zero is an error.
Status write_registry_string(platform::Registry& registry, std::string_view subkey, std::string_view name,
                             std::string_view data) {
    if (long status = registry.create_key(subkey)) {
        return fail(fmt::format("Windows registry key could not be opened (error {}).", status));
    }
    if (long status = registry.set_value(subkey, name, platform::RegistryValue::string(std::string(data)))) {
        return fail(fmt::format("Windows registry value could not be written (error {}).", status));
    }
    return {};
}

// Works on the lower-cased text of the path and does not touch the disk. A path counts as
// temporary if one of its folders is named temp or tmp, or if it starts with a folder given by the
// environment.
bool is_temporary_path(const std::string& path, const platform::Environment& env) {
    const std::string lowered = unicode::ascii_lower(path);
    std::size_t start = 0;
    while (start <= lowered.size()) {
        std::size_t end = lowered.find_first_of("/\\", start);
        // Compares whole components, split at either slash: C:\Users\me\Temp\a.exe has the
        // component temp, while /opt/template/a has none that matches.
        std::string_view component(lowered.data() + start, (end == std::string::npos ? lowered.size() : end) - start);
        if (component == "temp" || component == "tmp") return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    for (const char* inner : {"\\temp\\", "/temp/", "\\tmp\\", "/tmp/"}) {
        if (lowered.find(inner) != std::string::npos) return true;
    }
    if (lowered.size() >= 5 && (ends_with(lowered, "\\temp") || ends_with(lowered, "/temp"))) return true;
    if (lowered.size() >= 4 && (ends_with(lowered, "\\tmp") || ends_with(lowered, "/tmp"))) return true;
    // TMPDIR is this platform's name for the same folder.
    for (const char* variable : {"TEMP", "TMP", "TMPDIR"}) {
        auto value = env.get(variable);
        // An empty value would be a prefix of every path and make each one temporary, so unset and
        // empty variables are skipped, as are values that are not valid UTF-8.
        if (!value || value->empty() || !unicode::is_valid_utf8(*value)) continue;
        if (lowered.rfind(unicode::ascii_lower(*value), 0) == 0) return true;
    }
    return false;
}

// Compares the program's path and ignores what follows a closing quote, so "C:\App\a.exe" --hidden
// matches C:\App\a.exe. Without an opening quote the whole trimmed text is taken as the path, and
// an argument after it prevents a match. Only ASCII letters are compared without regard to case.
bool autostart_command_matches(std::string_view command, const std::string& executable) {
    const std::string trimmed_text = unicode::trim_white_space(command);
    std::string_view trimmed = trimmed_text;
    std::string_view candidate = trimmed;
    if (!trimmed.empty() && trimmed.front() == '"') {
        candidate = trimmed.substr(1);
        std::size_t quote = candidate.find('"');
        if (quote != std::string_view::npos) candidate = candidate.substr(0, quote);
    }
    // The empty check keeps an empty command from matching an empty path. Lower-casing ASCII keeps
    // the length, so differing lengths already rule out a match.
    if (candidate.empty() || candidate.size() != executable.size()) return false;
    return unicode::ascii_lower(candidate) == unicode::ascii_lower(executable);
}

std::string canonical_autostart_command(const std::string& executable) {
    return fmt::format("\"{}\" {}", executable, kHiddenSwitch);
}

std::string autostart_desktop_entry(const std::string& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Orvi Daruza\n"
           "Exec=" +
           exec_quoted(executable) + " " + kHiddenSwitch +
           "\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n";
}

// Keeps references, so the four objects must outlive this one.
Autostart::Autostart(platform::Registry& registry, const platform::ProcessIdentity& process,
                     const platform::Environment& env, const platform::KnownFolders& folders)
    : registry_(registry), process_(process), env_(env), folders_(folders) {}

Result<std::string> Autostart::executable() const {
    ORVI_TRY(auto path, process_.executable_path());
    // The cleaned text is what gets stored and what later calls compare with, so both sides must
    // go through this method.
    return unicode::sanitize_utf8(path.string());
}

std::optional<std::filesystem::path> Autostart::desktop_entry_path() const {
    auto config = env_.get("XDG_CONFIG_HOME");
    std::filesystem::path base;
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules demand, and HOME is
    // used instead: /home/u gives /home/u/.config/autostart. With neither there is no path, and
    // callers must handle that.
    if (config && !config->empty() && std::filesystem::path(*config).is_absolute()) {
        base = *config;
    } else if (auto home = env_.get("HOME"); home && !home->empty()) {
        base = std::filesystem::path(*home) / ".config";
    } else {
        return std::nullopt;
    }
    return base / "autostart" / kDesktopEntryName;
}

// The desktop entry file is not looked at, so a missing file still reads as enabled until a
// refresh writes it again.
Result<bool> Autostart::autostart_enabled() const {
    ORVI_TRY(auto exe, executable());
    if (is_temporary_path(exe, env_)) return false;
    ORVI_TRY(auto entry, read_registry_string(registry_, kRunKey, kAutostartValue));
    if (!entry) return false;
    return autostart_command_matches(*entry, exe);
}

// Writes the registry first and the file second. If the file fails, the registry value stays and
// the error is returned; a later refresh finds the file missing or different and tries both again.
Status Autostart::write_canonical(const std::string& exe) {
    ORVI_CHECK(write_registry_string(registry_, kRunKey, kAutostartValue, canonical_autostart_command(exe)));
    auto path = desktop_entry_path();
    if (!path) return fail("Autostart entry could not be written: no home folder");
    // The autostart folder may not exist yet in a new profile, and the file could not be written
    // without it.
    if (auto created = files::create_folders(path->parent_path()); !created) {
        return fail("Autostart entry could not be written: " + created.error());
    }
    if (auto written = files::write_atomic(*path, autostart_desktop_entry(exe)); !written) {
        return fail("Autostart entry could not be written: " + written.error());
    }
    return {};
}

Status Autostart::write_autostart_entry(bool enabled) {
    if (enabled) {
        ORVI_TRY(auto exe, executable());
        // A temporary folder may be emptied at any time, which would leave an entry pointing at
        // nothing.
        if (is_temporary_path(exe, env_)) return fail("Autostart cannot be enabled from a temporary path: " + exe);
        return write_canonical(exe);
    }
    // Switching off does not need the executable's path. A missing key or a missing value already
    // is the wanted state, so neither is an error and the file is still removed.
    long status = registry_.open_key(kRunKey);
    if (status != platform::kRegistryFileNotFound && status != platform::kRegistryPathNotFound) {
        if (status != platform::kRegistrySuccess) {
            return fail(fmt::format("Windows registry key could not be opened (error {}).", status));
        }
        status = registry_.delete_value(kRunKey, kAutostartValue);
        if (status != platform::kRegistrySuccess && status != platform::kRegistryFileNotFound &&
            status != platform::kRegistryPathNotFound) {
            return fail(fmt::format("Windows registry value could not be removed (error {}).", status));
        }
    }
    if (auto path = desktop_entry_path()) {
        std::error_code ec;
        // Removing a file that does not exist sets no error, so switching off twice succeeds.
        std::filesystem::remove(*path, ec);
        if (ec) return fail("Autostart entry could not be removed: " + files::os_error_text(ec));
    }
    return {};
}

// Renews an entry that is already there and never switches autostart on: a missing entry, or one
// for another path, ends the call with success.
Status Autostart::refresh_autostart_entry() {
    ORVI_TRY(auto exe, executable());
    if (is_temporary_path(exe, env_)) return {};
    ORVI_TRY(auto entry, read_registry_string(registry_, kRunKey, kAutostartValue));
    if (!entry || !autostart_command_matches(*entry, exe)) return {};
    // The match above ignores case and arguments, while this comparison is exact. An entry that
    // names this program without the hidden switch therefore gets past the match and is rewritten
    // below.
    if (*entry == canonical_autostart_command(exe)) {
        // The desktop's own entry may have gone missing or point at an older path.
        auto path = desktop_entry_path();
        // With no path the read counts as failed, so the write below runs and reports the missing
        // home folder.
        auto current = path ? files::read_file(*path) : Result<std::string>(fail("none"));
        if (current && current.value() == autostart_desktop_entry(exe)) return {};
    }
    return write_canonical(exe);
}

Status Autostart::apply_autostart_default_once() {
    ORVI_TRY(auto marker, read_registry_string(registry_, kDefaultMarkerKey, kDefaultMarkerValue));
    // The marker's presence is what counts, not its text. It keeps a user's later choice to switch
    // autostart off from being overruled at the next start.
    if (marker) return {};
    ORVI_TRY(auto exe, executable());
    // Returns before the marker is written, so the default is still open when the program later
    // starts from a normal folder.
    if (is_temporary_path(exe, env_)) return {};
    Status enabled = write_autostart_entry(true);
    // Written even if enabling failed, so the attempt is not repeated at each start. The enabling
    // error is returned afterwards, unless writing the marker fails as well, in which case that
    // error comes first.
    ORVI_CHECK(write_registry_string(registry_, kDefaultMarkerKey, kDefaultMarkerValue, "1"));
    return enabled;
}

// Either trace is enough: the old autostart value or the old data folder. A registry error counts
// as no trace, and the search goes on with the folder.
bool Autostart::detect_legacy_install() const {
    auto entry = read_registry_string(registry_, kRunKey, kLegacyAutostartValue);
    if (entry && entry.value()) return true;
    std::filesystem::path base;
    if (auto appdata = env_.get("APPDATA"); appdata && !appdata->empty()) {
        base = *appdata;
    } else if (auto roaming = folders_.resolve(platform::KnownFolder::RoamingAppData)) {
        // This platform's roaming folder stands where APPDATA points on Windows.
        base = roaming.value();
    } else {
        return false;
    }
    std::error_code ec;
    // The error code form does not throw; a folder that cannot be examined counts as absent.
    return std::filesystem::exists(base / kLegacyDataFolder, ec);
}

Result<std::filesystem::path> user_registry_file(const platform::KnownFolders& folders) {
    ORVI_TRY(auto folder, platform::app_folder(folders, platform::KnownFolder::RoamingAppData));
    return folder / "registry.json";
}

}  // namespace orvi::desktop
