// Atomic replacement of typing-settings.json: the new text goes to a fresh temporary file in
// the same folder (".tmp" and 6 random letters or digits, created exclusively), is flushed to
// disk and renamed over the target in one step. Until the rename the old file is untouched;
// a temporary file whose write did not complete is removed.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/platform.hpp"

namespace orvi::settings_state {

inline constexpr const char* kSettingsFileName = "typing-settings.json";
inline constexpr std::size_t kMaxTemporaryNames = 65536;

// Creates `folder` with its parents and writes `value` (two-space indented) as
// `folder`/typing-settings.json. Errors: the system's text; "too many temporary files exist
// at path {folder}"; "failed to persist temporary file: {error}".
Status write_file_atomically(const std::filesystem::path& folder, const Json& value, platform::RandomSource& random);

// Whether `name` has the form of this writer's temporary files.
bool is_settings_temporary_name(std::string_view name);

}  // namespace orvi::settings_state
