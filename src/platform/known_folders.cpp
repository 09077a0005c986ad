#include "platform/detail/known_folders.hpp"

#include <fstream>
#include <string>

#include "platform/detail/environment.hpp"

namespace orvi::platform {
namespace {

const char* folder_name(KnownFolder folder) {
    switch (folder) {
        case KnownFolder::LocalAppData: return "LocalAppData";
        case KnownFolder::RoamingAppData: return "RoamingAppData";
        case KnownFolder::Downloads: return "Downloads";
    }
    return "unknown";
}

// An XDG variable counts only when it holds an absolute path.
std::optional<std::filesystem::path> absolute_var(const Environment& env, const char* name) {
    auto value = env.get(name);
    if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
    return std::filesystem::path(*value);
}

// XDG_DOWNLOAD_DIR="$HOME/Downloads" in user-dirs.dirs: a quoted value, "$HOME/" expanded.
std::optional<std::filesystem::path> user_dirs_download(const std::filesystem::path& config_home,
                                                        const std::filesystem::path& home) {
    std::ifstream in(config_home / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        static constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
        if (line.rfind(kKey, 0) != 0) continue;
        std::string value = line.substr(kKey.size());
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
        value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME", 0) == 0) {
            std::string rest = value.substr(5);
            if (!rest.empty() && rest[0] != '/') return std::nullopt;
            if (rest == "/" || rest.empty()) return std::nullopt;  // the home folder itself is no download folder
            return home / rest.substr(1);
        }
        if (!value.empty() && value[0] == '/') return std::filesystem::path(value);
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

XdgKnownFolders::XdgKnownFolders(const Environment& env) : env_(env) {}

Result<std::filesystem::path> XdgKnownFolders::resolve(KnownFolder folder) const {
    auto home = absolute_var(env_, "HOME");
    auto need_home = [&]() -> Result<std::filesystem::path> {
        if (!home) return fail(std::string("The folder ") + folder_name(folder) + " could not be found: HOME is not set.");
        return *home;
    };
    switch (folder) {
        case KnownFolder::RoamingAppData: {
            if (auto v = absolute_var(env_, "XDG_DATA_HOME")) return *v;
            ORVI_TRY(auto h, need_home());
            return h / ".local" / "share";
        }
        case KnownFolder::LocalAppData: {
            if (auto v = absolute_var(env_, "XDG_STATE_HOME")) return *v;
            ORVI_TRY(auto h, need_home());
            return h / ".local" / "state";
        }
        case KnownFolder::Downloads: {
            ORVI_TRY(auto h, need_home());
            std::filesystem::path config = absolute_var(env_, "XDG_CONFIG_HOME").value_or(h / ".config");
            if (auto v = user_dirs_download(config, h)) return *v;
            return h / "Downloads";
        }
    }
    return fail(std::string("unknown known folder"));
}

SimulatedKnownFolders::SimulatedKnownFolders(std::filesystem::path root) : root_(std::move(root)) {}

Result<std::filesystem::path> SimulatedKnownFolders::resolve(KnownFolder folder) const {
    auto it = overrides_.find(folder);
    if (it != overrides_.end()) {
        if (!it->second) return orvi::fail(std::string("The folder ") + folder_name(folder) + " could not be found.");
        return *it->second;
    }
    return root_ / folder_name(folder);
}

void SimulatedKnownFolders::set(KnownFolder folder, std::filesystem::path path) { overrides_[folder] = std::move(path); }
void SimulatedKnownFolders::fail(KnownFolder folder) { overrides_[folder] = std::nullopt; }

Result<std::filesystem::path> app_folder(const KnownFolders& folders, KnownFolder folder) {
    ORVI_TRY(auto base, folders.resolve(folder));
    return base / kAppIdentifier;
}

}  // namespace orvi::platform
