// Field probes: whether the element with the keyboard focus is a field the insertion may write
// into and read back. It must belong to the target window, be an enabled, focusable edit or
// document element that really has the focus, not a password field, and writable. Each refusal
// is a short code; the callers log it and turn it into their own outcomes. Stateless; runs on the
// caller's accessibility thread with the caller's `Accessibility`.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "insertion/detail/desktop.hpp"
#include "platform/platform.hpp"

namespace orvi::insertion {

using platform::Accessibility;
using platform::Accessible;
using platform::TextSpan;

// Value: the field's whole text is one value; Text: a text with one writable selection.
enum class FieldAccess : std::uint8_t { Value, Text };

struct FocusedFieldProbe {
    FieldAccess access = FieldAccess::Text;
    Accessible element;
    // Present only when asked for and 1 to 64 entries long.
    std::optional<std::vector<std::int32_t>> identity;
    std::uint32_t process_id = 0;
    // The one selection of a text field.
    TextSpan selection;
};

inline constexpr std::size_t kFieldAncestryLimit = 128;
// The target's focused element takes no text (a button has the focus): keys would reach nobody.
inline constexpr const char* kFocusNotEditable = "focus_not_editable";
inline constexpr std::size_t kFieldIdentityLimit = 64;

Result<FocusedFieldProbe> probe_focused_field(Accessibility& access, const Desktop& desktop, NativeWindow target,
                                              bool with_identity);
Result<TextSpan> single_writable_selection(Accessibility& access, const Accessible& element);
Status range_read_only(Accessibility& access, const Accessible& element, TextSpan span);

}  // namespace orvi::insertion
