#include "hotkey/detail/keyboard_hook.hpp"

#include <algorithm>
#include <array>

namespace orvi::hotkey {

namespace keys = platform::keys;

namespace {

bool contains(const std::vector<VirtualKey>& list, VirtualKey key) {
    return std::find(list.begin(), list.end(), key) != list.end();
}

void remove_all(std::vector<VirtualKey>& list, VirtualKey key) {
    list.erase(std::remove(list.begin(), list.end(), key), list.end());
}

constexpr std::array<VirtualKey, 8> kSidedModifiers{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0x5B, 0x5C};

// "CmdOrCtrl", "Super", "Alt", "Shift" (those held), then the key.
std::string captured_accelerator(std::uint8_t modifiers, const std::string& key_name) {
    std::string text;
    auto add = [&](const char* piece) {
        if (!text.empty()) text += '+';
        text += piece;
    };
    if (modifiers & keys::kCtrl) add("CmdOrCtrl");
    if (modifiers & keys::kWin) add("Super");
    if (modifiers & keys::kAlt) add("Alt");
    if (modifiers & keys::kShift) add("Shift");
    add(key_name.c_str());
    return text;
}

// Shift alone does not count.
bool capture_applies(std::uint8_t modifiers, VirtualKey key) {
    return (modifiers & (keys::kCtrl | keys::kAlt | keys::kWin)) != 0 || (key >= 0x70 && key <= 0x87);
}

std::vector<InjectedKey> start_menu_mask() {
    return {InjectedKey{keys::kStartMenuMask, true, kInjectedInputMarker},
            InjectedKey{keys::kStartMenuMask, false, kInjectedInputMarker}};
}

}  // namespace

KeyboardHook::KeyboardHook(KeyboardInput& input) : input_(input) {}

KeyboardHook::~KeyboardHook() {
    std::shared_ptr<KeyboardHookSource> source;
    {
        std::lock_guard<std::mutex> lk(source_mutex_);
        source = source_;
    }
    if (source) source->stop();
    if (hook_thread_.joinable()) hook_thread_.join();
    workers_.join_all();
    {
        std::lock_guard<std::mutex> lk(queue_mutex_);
        closing_ = true;
    }
    queue_cv_.notify_all();
    if (delivery_.joinable()) delivery_.join();
}

void KeyboardHook::set_escape_target(std::shared_ptr<RecordingControl> target) {
    {
        std::lock_guard<std::mutex> lk(escape_mutex_);
        escape_initialised_ = true;
        escape_target_ = std::move(target);
    }
    notify_keys_changed();
}

void KeyboardHook::start(std::shared_ptr<KeyboardHookSource> source, std::shared_ptr<RecordingControl> escape_target) {
    {
        std::lock_guard<std::mutex> lk(source_mutex_);
        source_ = source;
    }
    set_escape_target(std::move(escape_target));
    struct Settled {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        void mark() {
            {
                std::lock_guard<std::mutex> lk(mutex);
                done = true;
            }
            cv.notify_all();
        }
    };
    auto settled = std::make_shared<Settled>();
    hook_thread_ = std::thread([this, source = std::move(source), settled] {
        platform::set_current_thread_name("keyboard-hook");
        ensure_delivery_thread();
        HookCallbacks callbacks;
        callbacks.proc = [this](int code, const KeyEvent& event) { return process(code, event); };
        callbacks.taken_keys = [this] { return taken_keys(); };
        callbacks.installed = [settled] { settled->mark(); };
        Status ran = source->run(callbacks);
        if (!ran) mark_unavailable();
        settled->mark();
    });
    std::unique_lock<std::mutex> lk(settled->mutex);
    settled->cv.wait_for(lk, kInstallWait, [&] { return settled->done; });
}

TakenKeys KeyboardHook::taken_keys() {
    TakenKeys keys;
    {
        auto locked = state_.lock();
        if (locked) {
            for (const auto& binding : locked.value()->bindings) {
                keys.bindings.push_back(keys::KeyCombination{binding.key, binding.modifiers});
            }
            keys.capture = static_cast<bool>(locked.value()->capture);
        }
    }
    std::lock_guard<std::mutex> lk(escape_mutex_);
    keys.escape = escape_initialised_ && escape_target_ != nullptr;
    return keys;
}

bool KeyboardHook::capture_takes(keys::KeyCombination combination) {
    return capture_applies(combination.modifiers, combination.key) && keys::capture_key_name(combination.key);
}

void KeyboardHook::notify_keys_changed() {
    std::shared_ptr<KeyboardHookSource> source;
    {
        std::lock_guard<std::mutex> lk(source_mutex_);
        source = source_;
    }
    if (source) source->keys_changed();
}

bool KeyboardHook::ensure_delivery_thread() {
    std::lock_guard<std::mutex> lk(queue_mutex_);
    if (queue_exists_) return true;
    if (delivery_refused_ || closing_) return false;
    try {
        delivery_ = std::thread([this] {
            platform::set_current_thread_name("windows-key-shortcuts");
            delivery_loop();
        });
    } catch (const std::system_error&) {
        delivery_refused_ = true;
        return false;
    }
    queue_exists_ = true;
    return true;
}

void KeyboardHook::send(Message message) {
    if (!ensure_delivery_thread()) return;
    {
        std::lock_guard<std::mutex> lk(queue_mutex_);
        queue_.push_back(std::move(message));
    }
    queue_cv_.notify_all();
}

void KeyboardHook::delivery_loop() {
    while (true) {
        Message message;
        {
            std::unique_lock<std::mutex> lk(queue_mutex_);
            queue_cv_.wait(lk, [&] { return closing_ || !queue_.empty(); });
            if (queue_.empty()) return;
            message = std::move(queue_.front());
            queue_.pop_front();
            ++in_flight_;
        }
        try {
            if (auto* event = std::get_if<Event>(&message)) {
                if (event->handler && *event->handler) (*event->handler)(event->id, event->pressed);
            } else if (auto* captured = std::get_if<Captured>(&message)) {
                if (captured->callback && *captured->callback) (*captured->callback)(captured->accelerator);
            }
        } catch (...) {
            // A failing handler fails on this thread only; the hook goes on.
        }
        {
            std::lock_guard<std::mutex> lk(queue_mutex_);
            --in_flight_;
        }
        queue_cv_.notify_all();
    }
}

void KeyboardHook::drain() {
    workers_.join_all();
    std::unique_lock<std::mutex> lk(queue_mutex_);
    queue_cv_.wait(lk, [&] { return !queue_exists_ || (queue_.empty() && in_flight_ == 0); });
}

bool KeyboardHook::escape(const KeyEvent& event) {
    std::shared_ptr<RecordingControl> target;
    {
        std::lock_guard<std::mutex> lk(escape_mutex_);
        if (!escape_initialised_ || !escape_target_) return false;
        target = escape_target_;
    }
    (void)event;
    if (std::uint64_t marker = target->escape_marker(); marker != 0) {
        workers_.spawn(nullptr, [target, marker] { target->cancel_run_on_escape(marker - 1); });
        return true;
    }
    ActiveRecording active = target->try_active_recording_id();
    switch (active.kind) {
        case ActiveRecording::Kind::Active:
            workers_.spawn(nullptr, [target, id = active.id] { target->cancel_active_recording(id); });
            return true;
        case ActiveRecording::Kind::Unknown:
            workers_.spawn(nullptr, [target] {
                if (auto id = target->recording_state_snapshot()) target->cancel_active_recording(*id);
            });
            return true;
        case ActiveRecording::Kind::None:
            return false;
    }
    return false;
}

bool KeyboardHook::process(int code, const KeyEvent& event) {
    if (code < 0) return false;
    const bool down = event.message == kKeyDown || event.message == kSysKeyDown;
    if (down && event.key == keys::kEscape && escape(event)) return true;
    if (event.extra_info == kInjectedInputMarker) return false;
    if (event.message != kKeyDown && event.message != kKeyUp && event.message != kSysKeyDown &&
        event.message != kSysKeyUp) {
        return false;
    }
    if (event.key >= 0x10000) return false;
    const auto key = static_cast<VirtualKey>(event.key);

    auto locked = state_.lock();
    if (!locked) return false;
    // Released before a report is sent or input is injected.
    std::optional<Poisonable<HookState>::Guard> guard(std::move(locked).value());
    HookState& st = **guard;

    // Modifiers pressed before the hook existed, or whose events went elsewhere, count too.
    st.held_modifiers.erase(std::remove_if(st.held_modifiers.begin(), st.held_modifiers.end(),
                                           [&](VirtualKey held) {
                                               return held != key && !contains(st.swallowed_win_keys, held) &&
                                                      !input_.key_down_now(held);
                                           }),
                            st.held_modifiers.end());
    for (VirtualKey side : kSidedModifiers) {
        if (side != key && !contains(st.held_modifiers, side) && input_.key_down_now(side)) {
            st.held_modifiers.push_back(side);
        }
    }
    const bool modifier = keys::is_modifier_key(key);
    if (modifier) {
        remove_all(st.held_modifiers, key);
        if (down) st.held_modifiers.push_back(key);
    }
    std::uint8_t modifiers = 0;
    for (VirtualKey held : st.held_modifiers) modifiers |= keys::modifier_bit(held);

    if (st.bindings.empty() && !st.capture && st.active_presses.empty() && st.swallowed_win_keys.empty()) return false;

    if (key == keys::kLeftWin || key == keys::kRightWin) {
        if (contains(st.swallowed_win_keys, key)) {
            if (!down) remove_all(st.swallowed_win_keys, key);
            return true;
        }
        if (down && st.capture) {
            st.swallowed_win_keys.push_back(key);
            return true;
        }
    }
    if (modifier) return false;

    auto active = std::find_if(st.active_presses.begin(), st.active_presses.end(),
                               [&](const ActivePress& p) { return p.key == key; });
    if (active != st.active_presses.end()) {
        if (down) return true;  // key repeat
        ActivePress press = *active;
        st.active_presses.erase(active);
        ShortcutEventHandler handler = st.handler;
        guard.reset();
        if (press.delivered == 1 && handler) send(Event{handler, press.id, false});
        return true;
    }
    if (!down) return false;

    if (st.capture) {
        if (!capture_applies(modifiers, key)) return false;
        auto name = keys::capture_key_name(key);
        if (!name) return false;
        std::string accelerator = captured_accelerator(modifiers, *name);
        st.active_presses.push_back(ActivePress{key, 0, 0});
        CaptureCallback callback = st.capture;
        guard.reset();
        if (modifiers & keys::kWin) input_.inject(start_menu_mask());
        send(Captured{callback, std::move(accelerator)});
        return true;
    }

    if (!(modifiers & keys::kWin)) return false;
    auto binding = std::find_if(st.bindings.begin(), st.bindings.end(), [&](const WinKeyBinding& b) {
        return b.key == key && b.modifiers == modifiers;
    });
    if (binding == st.bindings.end()) return false;
    const std::uint32_t id = binding->id;
    st.active_presses.push_back(ActivePress{key, 1, id});
    ShortcutEventHandler handler = st.handler;
    guard.reset();
    input_.inject(start_menu_mask());
    if (handler) send(Event{handler, id, true});
    return true;
}

void KeyboardHook::install_bindings(std::vector<WinKeyBinding> bindings, ShortcutEventHandler handler) {
    ShortcutEventHandler old_handler;
    std::vector<std::uint32_t> released;
    {
        auto locked = state_.lock();
        if (!locked) return;
        auto& st = *locked.value();
        st.bindings = std::move(bindings);
        old_handler = std::exchange(st.handler, std::move(handler));
        for (auto& press : st.active_presses) {
            if (press.delivered == 1) {
                press.delivered = 0;
                released.push_back(press.id);
            }
        }
    }
    for (std::uint32_t id : released) send(Event{old_handler, id, false});
    notify_keys_changed();
}

Status KeyboardHook::install_shortcut_capture(CaptureCallback callback) {
    if (callback && unavailable()) return fail(kCaptureUnavailableText);
    if (!ensure_delivery_thread()) return fail(kDeliveryUnavailableText);
    {
        auto locked = state_.lock();
        if (!locked) return fail(kCaptureLockText);
        capturing_->store(static_cast<bool>(callback));
        locked.value()->capture = std::move(callback);
    }
    notify_keys_changed();
    return {};
}

}  // namespace orvi::hotkey
