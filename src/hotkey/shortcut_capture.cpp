#include "hotkey/detail/shortcut_capture.hpp"

#include <memory>

namespace orvi::hotkey {

void emit_shortcut_captured(shell::Shell& shell, const std::string& label, const std::string& session_id,
                            const std::string& accelerator) {
    OrderedJson payload = OrderedJson::object();
    payload["sessionId"] = session_id;
    payload["accelerator"] = accelerator;
    shell.emit(shell::EventTarget::one(label), "shortcut-captured", payload);
}

std::string capture_session_id(const ShortcutCapture& capture) {
    const Json* id = json::pointer(capture.detail, "/sessionId");
    return id && id->is_string() ? id->get<std::string>() : std::string();
}

Status set_shortcut_capture(shell::Shell& shell, KeyboardHook& hook, CaptureSessionSlot& slot,
                            const std::string& label, bool active, const std::string& session_id) {
    if (session_id.empty() || session_id.size() > kMaxCaptureSessionBytes) return fail(kInvalidCaptureSessionText);
    auto locked = slot.lock();
    if (!locked) return fail(kCaptureLockText);
    auto stored = std::move(locked).value();
    if (active) {
        auto callback = std::make_shared<const std::function<void(const std::string&)>>(
            [&shell, label, session_id](const std::string& accelerator) {
                emit_shortcut_captured(shell, label, session_id, accelerator);
            });
        ORVI_CHECK(hook.install_shortcut_capture(std::move(callback)));
        *stored = ShortcutCapture{label, Json{{"sessionId", session_id}}};
        return {};
    }
    if (!stored->has_value() || (*stored)->window_label != label || capture_session_id(**stored) != session_id) {
        return {};
    }
    ORVI_CHECK(hook.install_shortcut_capture(nullptr));
    stored->reset();
    return {};
}

void end_shortcut_capture_for_window(KeyboardHook& hook, CaptureSessionSlot& slot, std::string_view label) {
    auto stored = slot.lock();
    if (!stored) return;
    auto& session = *stored.value();
    if (!session || session->window_label != label) return;
    if (hook.install_shortcut_capture(nullptr)) session.reset();
}

}  // namespace orvi::hotkey
