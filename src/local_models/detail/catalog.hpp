// The local model catalogue: the four models this build knows (three offered), where a model's
// package lives on disk and when it counts as installed, the persisted state file `state.json`
// and the choice of the language a model runs with.
//
// Package layout: <models root>/<model id>/<revision>/<file>, the download beside it as
// "<file>.part", and <models root>/state.json. A package is installed when its file is a
// regular file (links followed) of exactly the catalogue size; its content is verified by
// SHA-256 after a download and when the model is activated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace orvi::local_models {

enum class LocalModelId : std::uint8_t {
    WhisperSmall = 0,
    Canary180mFlash = 1,
    ParakeetTdt06bV3 = 2,
    WhisperLargeV3 = 3,
};
// An optional model id stored as one byte.
inline constexpr std::uint8_t kNoModel = 255;

inline constexpr const char* kRuntimeVersion = "0.1.3";
inline constexpr const char* kStateLockedText = "Modellzustand ist gesperrt";
inline constexpr const char* kModelsFolderName = "local-models";
inline constexpr const char* kStateFileName = "state.json";

struct LocalModelSpec {
    std::string repository;
    std::string revision;
    std::string file;
    std::string sha256;
    std::vector<std::string> languages;
    std::uint64_t size_bytes = 0;
    LocalModelId id = LocalModelId::WhisperSmall;
    bool automatic_language = false;
};

std::string_view model_id_text(LocalModelId id);
// The engine family a model's file must report.
std::string_view expected_family(LocalModelId id);
// "small", "medium", "large" for the offered models; empty for whisper-small.
std::string_view model_tier(LocalModelId id);

// All four rows, in table order.
std::span<const LocalModelSpec> catalog();
// The three offered rows, in table order.
std::span<const LocalModelSpec> offered_models();
const LocalModelSpec& spec_of(LocalModelId id);
// Replaces a row's file name, size and SHA-256, for test packages served by a loopback hub;
// only before the catalogue is in use (set-up, or the start of a test). `restore_catalog`
// brings back the built-in rows.
void override_catalog_file(LocalModelId id, std::string file, std::uint64_t size_bytes, std::string sha256);
void restore_catalog();
// Replaces rows by id with the entries of a JSON array, for a test's own packages; only before
// the catalogue is in use. Each entry: `id` (one of the four), `file` (a plain file name),
// `bytes`, `sha256` (64 lower-case hexadecimal digits), and optionally `repository`, `revision`
// (a plain folder name), `languages` and `automaticLanguage`, which otherwise keep the row's
// values. Any bad entry refuses the whole list and leaves the catalogue as it was.
Status replace_catalog_rows(std::string_view json_text);

// Any of the four rows; else "Unbekanntes lokales Modell: <id>".
Result<const LocalModelSpec*> find_catalog_model(std::string_view id);
// One of the offered rows; else "<id> wird auf diesem Gerät nicht angeboten".
Result<const LocalModelSpec*> find_offered_model(std::string_view id);

std::filesystem::path package_dir(const std::filesystem::path& models_root, const LocalModelSpec& spec);
std::filesystem::path package_file_path(const std::filesystem::path& models_root, const LocalModelSpec& spec);
std::filesystem::path partial_download_path(const std::filesystem::path& models_root, const LocalModelSpec& spec);
bool is_package_installed(const std::filesystem::path& models_root, const LocalModelSpec& spec);
// Deletes the package folder (this revision only, the partial file included). A folder that is
// not there is nothing to delete. Error: "Modellpaket konnte nicht entfernt werden: <os text>".
Status remove_model_package(const std::filesystem::path& models_root, const LocalModelSpec& spec);
// Whole seconds since 1970 of the file's last write; none when unreadable or before 1970.
std::optional<std::uint64_t> file_mtime_seconds(const std::filesystem::path& path);

// The part of the manager's state kept in state.json.
struct PersistedState {
    bool enabled = false;
    std::optional<std::string> selected_model_id;
    std::map<std::string, std::uint64_t> verified_mtimes;
};

std::string persisted_state_json(const PersistedState& state);
// Writes state.json through state.json.tmp beside it (flushed to disk, then renamed). Error:
// the operating system's text; the old file stays.
Status save_local_models_state(const std::filesystem::path& state_file, const PersistedState& state);
// Creates the models root and reads its state file; a file that is not there gives the defaults.
Result<PersistedState> load_local_models_state(const std::filesystem::path& models_root);

// The language to run `id` with for the user's comma-separated language setting; none lets the
// model detect it.
std::optional<std::string> resolve_local_language(LocalModelId id, std::string_view requested);
// The requested codes of a language setting: trimmed, lower-cased, without empties and "auto".
std::vector<std::string> requested_language_codes(std::string_view requested);

// The next item of a comma-separated language text from `cursor` on, white space trimmed,
// skipping empty items and "auto" (ASCII case-insensitive); `cursor` moves past it.
std::optional<std::string> next_explicit_language(std::string_view text, std::size_t& cursor);
// The next of `codes` from `cursor` on that `supported` holds exactly; `cursor` moves past it.
std::optional<std::string> next_supported_language(const std::vector<std::string>& codes,
                                                   const std::vector<std::string>& supported, std::size_t& cursor);

}  // namespace orvi::local_models
