// The program's updater: checks the release manifest, downloads the package for this platform,
// verifies its minisign signature and replaces the program's own executable.
//
// Manifest: {"version", "notes", "pub_date", "platforms": {"linux-x86_64": {"url", "signature"}}}.
//   check:   GET the endpoint (caller's headers, 5 s limit) -> no update | UpdateInfo
//   install: download (Started, Progress…, Finished) -> verify -> check the signed version
//            -> replace the executable atomically (temporary beside it, then rename)
//            -> the caller restarts the process.
// The manifest is unsigned; the version that counts is the "version:" field of the signature's
// trusted comment, among minisign's tab-separated fields ("timestamp:…\tfile:…\tversion:2.2.0";
// spaces are taken too). A package is installed only when that version is newer than the running
// one and equal to the manifest's; a comment without one refuses the package. A package that
// does not verify or is refused is never written anywhere. An executable that the system's
// package manager owns is never replaced: the outcome says so and no file changes.
// Error texts keep the wording the front end classifies ("timed out", "signature verification
// failed", "must use a secure protocol", "error decoding response body", …).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "http/http.hpp"
#include "runtime/task.hpp"

namespace orvi::updater {

inline constexpr const char* kPlatformTarget = "linux-x86_64";
inline constexpr std::chrono::milliseconds kDefaultCheckTimeoutMs{5000};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string public_key;  // base64 of the minisign key file (or the file's text)
    std::string current_version;
    std::string target = kPlatformTarget;
    std::filesystem::path executable;
    // dpkg's lists of installed files; an executable named in one belongs to the system.
    std::filesystem::path package_database = "/var/lib/dpkg/info";
    std::uint64_t max_package_bytes = 512ull * 1024 * 1024;
    std::uint64_t max_manifest_bytes = 1024 * 1024;
};

// A test peer on this machine in place of the release server: `endpoint` replaces the
// endpoints only when it is an http address of 127.0.0.1 or localhost, and `public_key` replaces
// the key only together with such an endpoint, so the release server's key cannot be swapped.
// Answers whether the settings changed.
bool apply_loopback_override(Json& settings, const std::optional<std::string>& endpoint,
                             const std::optional<std::string>& public_key);

// The endpoints and key from the updater plugin's settings {"endpoints": [...], "pubkey": ...}.
Result<UpdaterConfig> config_from_plugin_settings(const Json& settings, std::string current_version,
                                                  std::filesystem::path executable);

struct UpdateInfo {
    std::string version;
    std::string current_version;
    std::string notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;
};

// -1, 0 or 1 for semantic versions (a leading "v" allowed, build metadata ignored); none when
// either is no version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// The update the manifest offers over `current_version` for `target`, or none when it is not newer.
Result<std::optional<UpdateInfo>> read_manifest(std::string_view body, std::string_view current_version,
                                                std::string_view target);

struct DownloadEvent {
    enum class Kind { Started, Progress, Finished };
    Kind kind = Kind::Started;
    std::optional<std::uint64_t> content_length;  // Started
    std::uint64_t chunk_length = 0;               // Progress
};
using DownloadListener = std::function<void(const DownloadEvent&)>;

enum class InstallOutcome {
    Installed,        // the new executable is in place; restart to run it
    ManagedBySystem,  // the package manager owns the executable: reported, nothing changed
};

class Updater {
public:
    Updater(UpdaterConfig config, http::HttpClient& client);

    const UpdaterConfig& config() const { return config_; }

    runtime::Task<Result<std::optional<UpdateInfo>>> check(std::vector<http::HttpHeader> headers,
                                                           std::chrono::milliseconds timeout_ms = kDefaultCheckTimeoutMs);
    // Downloads, verifies and installs `update`. Events reach `listener` on the calling task.
    runtime::Task<Result<InstallOutcome>> download_and_install(UpdateInfo update, DownloadListener listener,
                                                               std::vector<http::HttpHeader> headers = {});

    // True when dpkg lists the executable as a file of an installed package.
    bool managed_by_system() const;

private:
    runtime::Task<Result<std::string>> download(const UpdateInfo& update, const DownloadListener& listener,
                                                std::vector<http::HttpHeader> headers);
    Status replace_executable(const std::string& package) const;

    UpdaterConfig config_;
    http::HttpClient& client_;
};

// Why a URL may not serve updates (none when it may): https, or plain http to the loopback host.
std::optional<std::string> endpoint_refusal(std::string_view url);

}  // namespace orvi::updater
