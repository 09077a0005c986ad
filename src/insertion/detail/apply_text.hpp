// The apply-text and copy commands' bodies: text made in the application window goes into the
// external window that had the focus before it (its selection read first, nothing confirmed
// afterwards), or onto the clipboard when that is not possible. Both run as blocking work, never
// on the thread that delivers invocations: the clipboard must stay answerable while they wait.
#pragma once

#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "insertion/detail/key_dispatch.hpp"
#include "insertion/detail/text_insert.hpp"

namespace orvi::insertion {

class InsertionService;

// Nothing (sent) or the error text; "target_requires_elevation" for an elevated target.
Status apply_text_to_target(InsertionService& service, NativeWindow window, const std::string& text,
                            const std::optional<std::string>& html, InsertMethod method);

// "inserted", "copied" or "targetBlocked"; `settings` is the typing settings document.
Result<std::string> apply_text(InsertionService& service, const Json& settings, const std::string& text,
                               const std::optional<std::string>& html);
Status copy_text_to_clipboard(InsertionService& service, const std::string& text);

}  // namespace orvi::insertion
