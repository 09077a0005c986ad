// The typing settings document (schema version 9): its texts and limits, the JSON pointers
// the core reads from it, the top-level members it no longer has, the default document and
// the repair that brings any stored object into the current shape.
//
// The repair is the same contract the front end applies when it loads settings: a value of
// the wrong type or outside its allowed values takes its default, each group is rebuilt from
// its keys (except `diagnostics` and provider entries, which keep unknown keys), unknown
// top-level keys are carried through, and the removed members are dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace orvi::settings_state {

inline constexpr std::uint64_t kSchemaVersion = 9;
inline constexpr std::size_t kMaxDocumentSizeBytes = 524288;

inline constexpr const char* kInvalidSettingsText = "Ungültige Einstellungen.";
inline constexpr const char* kInvalidVersionText = "Ungültige Einstellungsversion.";
inline constexpr const char* kNewerStoredText = "Neuere Einstellungen dürfen nicht überschrieben werden.";
inline constexpr const char* kNewerVersionText =
    "Die Einstellungen stammen aus einer neueren App-Version. Bitte aktualisiere Orvi Daruza.";
inline constexpr const char* kDamagedText = "Einstellungen beschädigt. Die Originaldatei bleibt erhalten.";
inline constexpr const char* kInvalidFileText = "Ungültige Einstellungsdatei.";
inline constexpr const char* kNotSetUpText = "Öffne Orvi Daruza, um die Einrichtung der Einstellungen abzuschließen.";
inline constexpr const char* kConflictText =
    "Die Einstellungen wurden inzwischen geändert. Öffne die Seite erneut, bevor du speicherst.";
inline constexpr const char* kLabelConflictText = "Der Chipname wurde inzwischen geändert. Öffne die Seite erneut.";

// Every pointer other parts of the core read from the current document.
inline constexpr std::array<std::string_view, 25> kSettingsPointers = {
    "/general/pillChips",
    "/general/language",
    "/insert/method",
    "/insert/autoInsert",
    "/insert/adaptToContext",
    "/insert/alwaysCopyToClipboard",
    "/text/prompt",
    "/text/replacePairs",
    "/models/language",
    "/dictionary/learningEnabled",
    "/dictionary/postReadEnabled",
    "/byokSlots/transcription/provider",
    "/byokSlots/transcription/model",
    "/byokSlots/text/provider",
    "/byokSlots/text/model",
    "/byokSlots/text/reasoning",
    "/lab/mockTranscription",
    "/lab/mockTranscriptionDelayMs",
    "/lab/artificialError",
    "/lab/keepTrimmedAudio",
    "/lab/forceLocalFirst",
    "/recording/accelerator",
    "/recording/mode",
    "/shortcuts/showWindow/accelerator",
    "/shortcuts/showWindow/enabled",
};

// Top-level members of earlier documents that schema 9 no longer has.
inline constexpr std::array<std::string_view, 7> kRemovedTopLevelKeys = {
    "modelSlots", "defaultSlot", "webSearch", "parkedSlots", "parkedWebSearch", "prompts", "promptChips",
};

// The four text actions offered as chips, in their default order.
inline constexpr std::array<std::string_view, 4> kBuiltinActionIds = {"improve", "shorten", "professional", "joke"};

// True for a non-negative integer (whatever its storage) equal to `expected`.
bool is_unsigned_integer(const Json& value, std::uint64_t expected);
// The `version` member of an object when it is a non-negative integer.
std::optional<std::uint64_t> unsigned_version(const Json& document);

// Compact JSON size of `value` in bytes.
std::size_t compact_size_bytes(const Json& value);

// The front end's accelerator rule: pieces split at "+" and trimmed; the last is a main key,
// with a modifier before it or alone as F1..F24.
bool is_valid_accelerator(std::string_view text);

struct PlatformShortcutDefaults {
    std::string show_window = "Alt+5";
};

// `/insert/alwaysCopyToClipboard`: the stored boolean, else its default (on), the value the
// settings screen shows for a document that lacks it.
bool always_copy_to_clipboard(const Json& settings);

// The default document; `general.language` is the given interface language.
Json default_typing_settings(std::string_view language = "en");

// The repair of a stored object (anything else counts as the empty object) into the current
// shape. Version-dependent rules read the stored `version`; the result has `version` = the
// larger of 9 and the stored unsigned version.
Json repair_typing_settings(const Json& stored, const PlatformShortcutDefaults& platform = {});

}  // namespace orvi::settings_state
