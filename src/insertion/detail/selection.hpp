// Selection capture: reads the text the user selected in another application by sending it the
// copy chord and reading what lands on the clipboard, then puts the user's clipboard back. It
// runs under the clipboard-operation lock. Terminals are never probed: Ctrl+C there interrupts
// the running program instead of copying.
//
// Phases of a probe: refused (elevation) | snapshot -> chord sent -> polling (unchanged, then
// changed) -> accepted or timed out -> restored -> logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "insertion/detail/desktop.hpp"

namespace orvi::insertion {

class InsertionService;

struct SelectionFiles {
    std::vector<std::string> paths;
};
struct SelectionNone {};
using SelectionProbe = std::variant<SelectionNone, std::string, SelectionFiles>;

// The copy chord's re-sends and deadlines, in milliseconds after the first chord.
inline constexpr std::uint32_t kSelectionResendMs[] = {40, 90, 150, 205};
inline constexpr std::uint32_t kSelectionUnchangedDeadlineMs = 250;
inline constexpr std::uint32_t kSelectionChangedDeadlineMs = 500;

// The selection of the window in front (its process as the owner to expect).
Result<std::optional<std::string>> capture_selected_text(InsertionService& service);
// The selection of `window`; the caller holds the clipboard-operation lock.
Result<std::optional<std::string>> capture_window_selection(InsertionService& service, NativeWindow window);
Result<SelectionProbe> probe_selection(const Desktop& desktop, bool trust_unknown_owner, bool target_known,
                                       std::uint32_t target_process_id);
// The clipboard's text trimmed of NUL, CR and LF at both ends; nothing for no text or blanks.
std::optional<std::string> read_trimmed_clipboard_text(const Desktop& desktop);

}  // namespace orvi::insertion
