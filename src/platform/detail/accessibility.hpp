// The accessibility tree as the field observer and the insertion context read it: the element
// that has the keyboard focus, its process, role and states, its text with the caret and the
// selections as character offsets, its value where it offers one, and change events of its text.
//
// An element is named by its bus name and object path (AT-SPI2's identity); its runtime id, a
// list of signed 32-bit integers, packs those bytes four to an entry. One `Accessibility` object
// is used by one thread at a time, like a UI Automation client; the event callbacks run on a
// thread of the backing and must only post work elsewhere.
//
// Backings: AT-SPI2 on the session's accessibility bus (focus tracked from its focus events), a
// simulated tree for tests, and none where no accessibility bus runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/detail/foreground.hpp"

namespace orvi::platform {

struct Accessible {
    std::string bus;
    std::string path;
    bool operator==(const Accessible&) const = default;
};

// UTF-8 bytes of "bus path", four to an entry (big-endian, the last one zero-padded).
std::vector<std::int32_t> accessible_runtime_id(const Accessible& element);

// Button: push, toggle, check and radio buttons, which take no text.
enum class AccessibleRole : std::uint8_t { Edit, Document, Button, Other };
enum class AccessibleState : std::uint8_t { Enabled, Focusable, Focused, Offscreen, Editable };

// Character offsets [start, end) of an element's text.
struct TextSpan {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool operator==(const TextSpan&) const = default;
};

// A registered change listener; dropping it unregisters.
class AccessibleWatch {
public:
    virtual ~AccessibleWatch() = default;
};

class Accessibility {
public:
    virtual ~Accessibility() = default;

    virtual Result<std::optional<Accessible>> focused_element() = 0;
    // The element that took the focus last within the program `process_id`, while it still holds
    // it there: another program's element may take the accessibility focus without the keyboard
    // (a click into a window that does not take the focus).
    virtual Result<std::optional<Accessible>> focused_element_in(std::uint32_t process_id) {
        ORVI_TRY(auto focused, focused_element());
        if (!focused) return focused;
        ORVI_TRY(std::uint32_t owner, this->process_id(*focused));
        if (owner != process_id) return std::optional<Accessible>();
        return focused;
    }
    virtual Result<std::uint32_t> process_id(const Accessible& element) = 0;
    // The element of a top-level window.
    virtual Result<Accessible> window_element(NativeWindow window) = 0;
    // The parent in the full tree; nothing at the root.
    virtual Result<std::optional<Accessible>> parent(const Accessible& element) = 0;
    virtual Result<bool> is_password(const Accessible& element) = 0;
    virtual Result<AccessibleRole> role(const Accessible& element) = 0;
    virtual Result<bool> state(const Accessible& element, AccessibleState state) = 0;

    // Value: the whole text of a single-value field. Nothing when the element offers no value.
    virtual Result<std::optional<bool>> value_read_only(const Accessible& element) = 0;
    virtual Result<std::string> value(const Accessible& element) = 0;

    // Text: false when the element offers none.
    virtual Result<bool> has_text(const Accessible& element) = 0;
    virtual Result<std::int64_t> character_count(const Accessible& element) = 0;
    // UTF-8 of the characters [start, end).
    virtual Result<std::string> text(const Accessible& element, TextSpan span) = 0;
    // The selections; a collapsed caret is one empty span.
    virtual Result<std::vector<TextSpan>> selections(const Accessible& element) = 0;
    // Whether the span is read-only; nothing when its parts differ.
    virtual Result<std::optional<bool>> read_only(const Accessible& element, TextSpan span) = 0;
    // The line that holds `offset`.
    virtual Result<TextSpan> line_at(const Accessible& element, std::int64_t offset) = 0;
    virtual Status select(const Accessible& element, TextSpan span) = 0;

    // `changed` runs (on a thread of the backing) after each change of the element's text;
    // the value form hands the new value when the event carries it.
    virtual Result<std::unique_ptr<AccessibleWatch>> watch_text(const Accessible& element,
                                                                std::function<void()> changed) = 0;
    virtual Result<std::unique_ptr<AccessibleWatch>> watch_value(
        const Accessible& element, std::function<void(std::optional<std::string>)> changed) = 0;
};

// Opens the backing for one thread: AT-SPI2 when the session's accessibility bus answers.
using AccessibilityFactory = std::function<Result<std::shared_ptr<Accessibility>>()>;
AccessibilityFactory atspi_accessibility_factory();

inline constexpr const char* kAccessibilityBusUnavailable = "no accessibility bus is available";

// The address of the session's accessibility bus once it has answered a greeting, within a few
// seconds; the text that says why not otherwise. Asked before GTK starts: its accessibility
// bridge waits 25 s for each call to a bus that does not answer.
// Once an accessibility bus was found silent, later look-ups answer at once with that reason.
Result<std::string> probe_accessibility_bus();

// An accessibility bus address that no connection can reach (a path below a device file): given
// to the toolkits of this process and its children when no accessibility bus answers, so that
// none of them asks for one and waits.
inline constexpr const char* kNoAccessibilityBusAddress = "unix:path=/dev/null/no-accessibility-bus";

}  // namespace orvi::platform
