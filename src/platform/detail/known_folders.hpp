// Known folders. On this platform: RoamingAppData is $XDG_DATA_HOME (~/.local/share),
// LocalAppData is $XDG_STATE_HOME (~/.local/state), Downloads is the user's download folder
// from ~/.config/user-dirs.dirs (else ~/Downloads). The program's own folders are these joined
// with its identifier.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace orvi::platform {

inline constexpr const char* kAppIdentifier = "de.orvi.typing";

enum class KnownFolder { LocalAppData, RoamingAppData, Downloads };

class KnownFolders {
public:
    virtual ~KnownFolders() = default;
    // The folder itself; it need not exist yet. Error: a text naming the folder.
    virtual Result<std::filesystem::path> resolve(KnownFolder folder) const = 0;
};

class Environment;

// Reads the XDG variables of the given environment and the user's user-dirs.dirs file.
class XdgKnownFolders final : public KnownFolders {
public:
    explicit XdgKnownFolders(const Environment& env);
    Result<std::filesystem::path> resolve(KnownFolder folder) const override;

private:
    const Environment& env_;
};

// Folders below one root, or a failure for the folders told to fail.
class SimulatedKnownFolders final : public KnownFolders {
public:
    explicit SimulatedKnownFolders(std::filesystem::path root);
    Result<std::filesystem::path> resolve(KnownFolder folder) const override;
    void set(KnownFolder folder, std::filesystem::path path);
    void fail(KnownFolder folder);

private:
    std::filesystem::path root_;
    std::map<KnownFolder, std::optional<std::filesystem::path>> overrides_;
};

// `folder` joined with the program's identifier.
Result<std::filesystem::path> app_folder(const KnownFolders& folders, KnownFolder folder);

}  // namespace orvi::platform
