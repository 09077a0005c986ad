// Insert and confirm: puts a finished dictation into the target window. It decides whether keys
// may be sent at all, sends them with the configured method while the user's clipboard is
// borrowed, asks the field observer whether the text arrived (on a fixed schedule), and falls
// back to leaving the text on the clipboard whenever anything is doubtful. Every failure is an
// outcome; nothing throws.
//
// Phases: checks -> (lock) prepare field -> snapshot -> dispatch -> confirm -> restore or
// deferred restore -> (unlock) -> log.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "insertion/detail/clipboard_ops.hpp"
#include "insertion/detail/insert_result.hpp"
#include "insertion/detail/key_dispatch.hpp"
#include "insertion/detail/target.hpp"

namespace orvi::insertion {

enum class InsertionStatus : std::uint8_t {
    NoTarget = 0,
    NoEditableField = 1,
    TargetBlocked = 2,
    Uncertain = 3,
    MethodUnavailable = 4,
    ClipboardOnly = 5,
    ClipboardRestoreFailed = 6,
    OperationFailed = 7,
    ContentChanged = 8,
    FrozenInvalid = 9,
    ForegroundDiffers = 10,
    ForegroundIsOwnWindow = 11,
    NoForeground = 12,
};

std::string_view insertion_status_name(InsertionStatus status);

struct InsertOutcome {
    std::optional<std::string> target_app;
    std::optional<std::string> message;
    std::optional<bool> copied;
    InsertResult result = InsertResult::Failed;
    std::optional<InsertionStatus> reason;
    // {result, reason, targetApp, message[, copied]}
    OrderedJson to_json() const;
};

// The delivery guard: given the dispatch, runs it or refuses with a text.
using DispatchGuard = std::function<Status(const std::function<Status()>& dispatch)>;

// The foreground verdicts of `InsertOptions`: the window in front was the program's own, there
// was none, or it may take the text.
inline constexpr std::uint8_t kForegroundIsOwnWindow = 0;
inline constexpr std::uint8_t kNoForegroundWindow = 1;
inline constexpr std::uint8_t kForegroundUsable = 2;

struct InsertOptions {
    std::chrono::milliseconds delay{0};
    std::optional<TargetIdentity> recorded_capture;
    std::optional<DictationReference> dictation;
    DispatchGuard dispatch_guard;
    bool activate_target = true;
    bool replacement = false;
    bool restore_clipboard = true;
    // kForegroundUsable, or why the window in front could not take the text.
    std::uint8_t foreground_verdict = kForegroundUsable;
    InsertMethod method = InsertMethod::Auto;
    std::uint8_t language = 255;
};

// The points of the confirmation schedule, in milliseconds after its start.
inline constexpr std::array<std::uint32_t, 17> kConfirmationScheduleMs{15,  30,  45,  60,  75,  90,  105, 120, 135,
                                                                       150, 165, 180, 240, 320, 450, 650, 1000};

// Settle time after typed input that nothing confirms.
std::chrono::milliseconds typing_settle_time(const std::string& text);

// `/insert/adaptToContext`, true unless it is false.
bool adapt_to_context_setting(const Json& settings);
// `/insert/adaptToContext` off: 254; else the language's code (de 0 ... tr 8), 255 unknown.
std::uint8_t insertion_preferences(const Json& settings, const std::optional<std::string>& requested_language);

std::string_view retry_action_for_error_code(const std::optional<std::string>& code, bool transcription_possible);

class InsertionService;

InsertOutcome clipboard_fallback(const Desktop& desktop, const std::optional<TargetIdentity>& target,
                                 const std::string& text, const std::optional<std::string>& html,
                                 InsertionStatus reason, std::string message, bool preservable);

InsertOutcome insert_and_confirm(InsertionService& service, const std::optional<TargetIdentity>& target,
                                 const std::string& text, const InsertOptions& options);

}  // namespace orvi::insertion
