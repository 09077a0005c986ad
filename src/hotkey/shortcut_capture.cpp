#include "hotkey/shortcut_capture.hpp"

#include <memory>

namespace orvi::hotkey {

void emit_shortcut_captured(shell::Shell& shell, const std::string& label, const std::string& session_id,
                            const std::string& accelerator) {
    OrderedJson payload = OrderedJson::object();
    payload["sessionId"] = session_id;
    payload["accelerator"] = accelerator;
    shell.emit(shell::EventTarget::one(label), "shortcut-captured", payload);
}

Status set_shortcut_capture(shell::Shell& shell, KeyboardHook& hook, CaptureSessionSlot& slot,
                            const std::string& label, bool active, const std::string& session_id) {
    if (session_id.empty() || session_id.size() > kMaxCaptureSessionBytes) return fail(kInvalidCaptureSessionText);
    ORVI_TRY(auto stored, slot.session.lock());
    if (active) {
        auto callback = std::make_shared<const std::function<void(const std::string&)>>(
            [&shell, label, session_id](const std::string& accelerator) {
                emit_shortcut_captured(shell, label, session_id, accelerator);
            });
        ORVI_CHECK(hook.install_shortcut_capture(std::move(callback)));
        *stored = CaptureSession{label, session_id};
        return {};
    }
    if (!stored->has_value() || (*stored)->label != label || (*stored)->session_id != session_id) return {};
    ORVI_CHECK(hook.install_shortcut_capture(nullptr));
    stored->reset();
    return {};
}

void end_shortcut_capture_for_window(KeyboardHook& hook, CaptureSessionSlot& slot, std::string_view label) {
    auto stored = slot.session.lock();
    if (!stored) return;
    auto& session = *stored.value();
    if (!session || session->label != label) return;
    if (hook.install_shortcut_capture(nullptr)) session.reset();
}

}  // namespace orvi::hotkey
