#include "hotkey/detail/shortcuts.hpp"

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/ignore_result.hpp"
#include "base/unicode.hpp"
#include "diagnostics/diagnostics.hpp"
#include "platform/platform.hpp"

namespace orvi::hotkey {

namespace keys = platform::keys;
using diagnostics::LogCategory;
using diagnostics::LogLevel;

namespace {

// The refusal once the process has begun to end; a retry cut short by it is not logged.
constexpr const char* kRegistrationEndedText = "shortcut registration has ended";

constexpr std::array<std::string_view, 8> kModifierTokens{"Alt",     "Cmd",     "Ctrl",    "Shift",
                                                          "Super",   "Control", "Command", "CmdOrCtrl"};

std::vector<std::string_view> split_plus(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t plus = text.find('+', start);
        if (plus == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, plus - start));
        start = plus + 1;
    }
}

bool is_lone_function_key(std::string_view piece) {
    if (piece.size() < 2 || piece[0] != 'F') return false;
    std::string_view digits = piece.substr(1);
    if (digits.size() > 2) return false;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
    }
    int n = std::stoi(std::string(digits));
    return n >= 1 && n <= 24;
}

std::optional<std::string> non_empty_text(const Json& document, const char* pointer) {
    auto found = json::pointer(document, pointer);
    if (!found || !found->is_string()) return std::nullopt;
    auto text = found->get<std::string>();
    if (text.empty()) return std::nullopt;
    return text;
}

bool is_win_key_accelerator(const std::string& accelerator) {
    auto parsed = keys::parse_hook_accelerator(accelerator);
    return parsed && (parsed->modifiers & keys::kWin);
}

std::uint32_t id_of(const std::string& accelerator) {
    auto parsed = keys::parse_hook_accelerator(accelerator);
    return parsed ? keys::shortcut_id(*parsed) : 0;
}

}  // namespace

OrderedJson ShortcutWarnings::to_json() const {
    OrderedJson out = OrderedJson::object();
    if (show_window) out["showWindow"] = *show_window;
    if (recording) out["recording"] = *recording;
    return out;
}

Status check_accelerator(std::string_view accelerator) {
    auto pieces = split_plus(accelerator);
    if (pieces.size() == 1) {
        if (!is_lone_function_key(unicode::trim_white_space(pieces[0]))) return fail(kNeedsModifierText);
    } else {
        bool has_modifier = false;
        for (auto piece : pieces) {
            for (auto token : kModifierTokens) has_modifier = has_modifier || piece == token;
        }
        if (!has_modifier) return fail(kNeedsModifierText);
    }
    for (auto piece : pieces) {
        std::string word = unicode::ascii_lower(piece);
        if (word == "escape" || word == "esc") return fail(kEscapeRefusedText);
    }
    if (!keys::parse_hook_accelerator(accelerator)) return fail(kUnsupportedText + std::string(accelerator));
    return {};
}

std::string normalize_shortcut_mode(const std::optional<std::string>& mode) {
    return mode && *mode == kPushToTalkMode ? kPushToTalkMode : kToggleMode;
}

std::string read_recording_mode(const Json& snapshot) {
    auto found = json::pointer(snapshot, "/recording/mode");
    if (!found || !found->is_string()) return kToggleMode;
    return found->get<std::string>();
}

ShortcutAction decide_shortcut_action(std::string_view mode, bool pressed, const std::optional<std::string>& active) {
    const bool push_to_talk = mode == kPushToTalkMode;
    if (pressed) {
        if (!active) return {ShortcutActionKind::Start, {}};
        if (!push_to_talk) return {ShortcutActionKind::Stop, *active};
        return {};
    }
    if (push_to_talk && active) return {ShortcutActionKind::Stop, *active};
    return {};
}

// ---- handler ----

ShortcutHandler::ShortcutHandler(std::shared_ptr<ShortcutBook> book, std::shared_ptr<RecordingControl> recording,
                                 std::function<void()> show_app_window, const MonotonicClock& monotonic,
                                 const WallClock& wall)
    : book_(std::move(book)),
      recording_(std::move(recording)),
      show_app_window_(std::move(show_app_window)),
      monotonic_(monotonic),
      wall_(wall) {}

ShortcutHandler::~ShortcutHandler() { workers_.join_all(); }

void ShortcutHandler::set_recording_control(std::shared_ptr<RecordingControl> recording) {
    std::lock_guard<std::mutex> lk(recording_mutex_);
    recording_ = std::move(recording);
}

std::shared_ptr<RecordingControl> ShortcutHandler::recording() {
    std::lock_guard<std::mutex> lk(recording_mutex_);
    return recording_;
}

void ShortcutHandler::on_shortcut_event(const ShortcutHandlerContext& context, std::uint32_t id, bool pressed) {
    if (context.show_window_id && *context.show_window_id == id) return show_window_event(id, pressed, true);
    if (context.recording_id && *context.recording_id == id) return recording_event(context, id, pressed);
    show_window_event(id, pressed, false);
}

std::shared_ptr<ShortcutBook> ShortcutBook::standalone() {
    struct Fields {
        HeldShortcuts held;
        ReleaseTimes times;
    };
    auto fields = std::make_shared<Fields>();
    auto book = std::make_shared<ShortcutBook>();
    book->held_recording_shortcuts = &fields->held;
    book->show_window_release_times = &fields->times;
    book->owner = fields;
    return book;
}

bool ShortcutHandler::is_held(std::uint32_t id) {
    auto held = book_->held_recording_shortcuts->lock();
    return held && held.value()->count(std::to_string(id)) > 0;
}

void ShortcutHandler::recording_event(const ShortcutHandlerContext& context, std::uint32_t id, bool pressed) {
    if (!book_ || !book_->held_recording_shortcuts) return;
    std::int64_t trigger_ms = 0;
    if (pressed) trigger_ms = std::max<std::int64_t>(0, time::unix_millis(wall_.now()));
    {
        auto held = book_->held_recording_shortcuts->lock();
        if (!held) return;
        auto& set = *held.value();
        if (pressed) {
            if (!set.insert(std::to_string(id)).second) return;  // key repeat
        } else {
            set.erase(std::to_string(id));
        }
    }
    auto control = recording();
    if (!control) return;
    ActiveRecording active = control->try_active_recording_id();
    if (active.kind == ActiveRecording::Kind::Unknown) {
        workers_.spawn(nullptr, [this, control, mode = context.mode, id, pressed, trigger_ms] {
            // A push-to-talk release whose key is down again by now is stale.
            if (mode == kPushToTalkMode && !pressed && is_held(id)) return;
            act(mode, id, pressed, control->recording_state_snapshot(), trigger_ms);
        });
        return;
    }
    std::optional<std::string> current;
    if (active.kind == ActiveRecording::Kind::Active) current = active.id;
    act(context.mode, id, pressed, current, trigger_ms);
}

void ShortcutHandler::act(const std::string& mode, std::uint32_t id, bool pressed,
                          const std::optional<std::string>& active, std::int64_t trigger_ms) {
    ShortcutAction action = decide_shortcut_action(mode, pressed, active);
    switch (action.kind) {
        case ShortcutActionKind::Start:
            workers_.spawn(nullptr, [this, mode, id, trigger_ms] { start_from_shortcut(mode, id, trigger_ms); });
            break;
        case ShortcutActionKind::Stop:
            stop_from_shortcut(action.recording_id);
            break;
        case ShortcutActionKind::Nothing:
            break;
    }
}

void ShortcutHandler::start_from_shortcut(std::string mode, std::uint32_t id, std::int64_t trigger_ms) {
    auto control = recording();
    if (!control) return;
    ShortcutStartRequest request;
    request.triggered_at_ms = trigger_ms;
    auto started = control->start_recording_session(request);
    const bool push_to_talk = mode == kPushToTalkMode;
    if (started) {
        // The key came up while the recording started.
        if (push_to_talk && !is_held(id)) stop_from_shortcut(started.value());
        return;
    }
    if (auto active = control->recording_state_snapshot()) {
        // Another start won the race.
        if (!push_to_talk || !is_held(id)) stop_from_shortcut(*active);
        return;
    }
    control->emit_recording_error(started.error());
}

void ShortcutHandler::forget_held_except(std::optional<std::uint32_t> recording_id) {
    if (!book_ || !book_->held_recording_shortcuts) return;
    auto held = book_->held_recording_shortcuts->lock();
    if (!held) return;
    auto& set = *held.value();
    const std::string keep = recording_id ? std::to_string(*recording_id) : std::string();
    for (auto it = set.begin(); it != set.end();) it = *it == keep ? std::next(it) : set.erase(it);
}

void ShortcutHandler::stop_from_shortcut(const std::string& recording_id) {
    {
        std::lock_guard<std::mutex> lk(stopped_mutex_);
        if (recording_id == last_stopped_) return;
        last_stopped_ = recording_id;
    }
    const MonoTime stop_time = monotonic_.now();
    if (auto control = recording()) control->stop_recording_session(recording_id, stop_time);
}

void ShortcutHandler::show_window_event(std::uint32_t id, bool pressed, bool is_show_window) {
    if (pressed) return;
    const MonoTime now = monotonic_.now();
    bool show = true;
    if (book_ && book_->show_window_release_times) {
        auto times = book_->show_window_release_times->lock();
        if (times) {
            auto& map = *times.value();
            const std::string key = std::to_string(id);
            auto it = map.find(key);
            if (it != map.end() && now - it->second < kShowWindowDebounce) show = false;
            map[key] = now;
        }
    }
    if (show && is_show_window && show_app_window_) show_app_window_();
}

// ---- registration ----

ShortcutRegistrar::ShortcutRegistrar(platform::GlobalShortcuts& service, KeyboardHook& hook,
                                     std::shared_ptr<ShortcutHandler> handler)
    : service_(service), hook_(hook), handler_(std::move(handler)) {}

Result<ShortcutWarnings> ShortcutRegistrar::register_shortcuts(const std::optional<std::string>& show_window,
                                                               const std::optional<std::string>& recording,
                                                               const std::optional<std::string>& mode) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (closed_) return fail(kRegistrationEndedText);
    if (show_window) ORVI_CHECK(check_accelerator(*show_window));
    if (recording) ORVI_CHECK(check_accelerator(*recording));

    const bool show_is_win = show_window && is_win_key_accelerator(*show_window);
    const bool recording_is_win = recording && is_win_key_accelerator(*recording);
    std::optional<std::string> service_show = show_is_win ? std::nullopt : show_window;
    std::optional<std::string> service_recording = recording_is_win ? std::nullopt : recording;
    if (service_show && service_recording && id_of(*service_show) == id_of(*service_recording)) {
        return fail(kDuplicateText);
    }

    ShortcutHandlerContext context;
    context.mode = normalize_shortcut_mode(mode);
    if (service_show) context.show_window_id = id_of(*service_show);
    if (service_recording) context.recording_id = id_of(*service_recording);

    ShortcutWarnings warnings;
    std::weak_ptr<ShortcutHandler> weak = handler_;
    // Presses the hook's capture takes are the capture's, with their releases.
    struct Dropped {
        std::mutex mutex;
        std::set<std::string> held;
    };
    auto dropped = std::make_shared<Dropped>();
    platform::ShortcutHandler on_event = [weak, context, capturing = hook_.capture_flag(), dropped](
                                          const std::string& accelerator, platform::ShortcutState state) {
        const bool pressed = state == platform::ShortcutState::Pressed;
        {
            std::lock_guard<std::mutex> lk(dropped->mutex);
            if (pressed && capturing->load()) {
                auto combination = keys::parse_hook_accelerator(accelerator);
                if (combination && KeyboardHook::capture_takes(*combination)) {
                    dropped->held.insert(accelerator);
                    return;
                }
            }
            if (!pressed && dropped->held.erase(accelerator) > 0) return;
            if (pressed && dropped->held.count(accelerator)) return;  // a repeat of a dropped press
        }
        if (auto handler = weak.lock()) handler->on_shortcut_event(context, id_of(accelerator), pressed);
    };
    std::vector<std::string> all;
    if (service_show) all.push_back(*service_show);
    if (service_recording) all.push_back(*service_recording);
    ignore_result(service_.unregister_all(), "the registration right below reports what is not free");
    // A service that is unavailable in this session holds nothing, so no combination counts as
    // taken by another program; the page says why shortcuts are unavailable instead.
    if (!all.empty() && !service_.register_all(all, on_event) && service_.availability().available) {
        std::vector<std::string> kept;
        if (service_show) {
            if (service_.register_shortcut(*service_show, on_event)) {
                kept.push_back(*service_show);
            } else {
                warnings.show_window = kOccupiedWarning;
            }
        }
        if (service_recording) {
            if (service_.register_shortcut(*service_recording, on_event)) {
                kept.push_back(*service_recording);
            } else {
                warnings.recording = kOccupiedWarning;
            }
        }
        ignore_result(service_.unregister_all(), "the registration right below reports what is not free");
        ignore_result(service_.register_all(kept, on_event),
                      "the warnings already name the shortcuts that were not free");
    }

    // Windows-key shortcuts: the duplicate check over all of them, then the hook's bindings.
    ShortcutHandlerContext hook_context;
    hook_context.mode = context.mode;
    if (show_window) hook_context.show_window_id = id_of(*show_window);
    if (recording) hook_context.recording_id = id_of(*recording);
    if (hook_context.show_window_id && hook_context.recording_id &&
        *hook_context.show_window_id == *hook_context.recording_id) {
        return fail(kDuplicateText);
    }
    std::vector<WinKeyBinding> bindings;
    for (const auto* accelerator : {&show_window, &recording}) {
        if (!*accelerator || !is_win_key_accelerator(**accelerator)) continue;
        auto parsed = keys::parse_hook_accelerator(**accelerator);
        bindings.push_back(WinKeyBinding{parsed->key, parsed->modifiers, keys::shortcut_id(*parsed)});
    }
    hook_.install_bindings(std::move(bindings),
                           std::make_shared<const std::function<void(std::uint32_t, bool)>>(
                               [weak, hook_context](std::uint32_t id, bool pressed) {
                                   if (auto handler = weak.lock()) handler->on_shortcut_event(hook_context, id, pressed);
                               }));
    if (hook_.unavailable()) {
        if (show_is_win) warnings.show_window = kWinKeyUnavailableWarning;
        if (recording_is_win) warnings.recording = kWinKeyUnavailableWarning;
    }
    handler_->forget_held_except(hook_context.recording_id);
    return warnings;
}

void ShortcutRegistrar::close() {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        closed_ = true;
    }
    closed_cv_.notify_all();
}

bool ShortcutRegistrar::wait_unless_closed(std::chrono::milliseconds delay) {
    std::unique_lock<std::mutex> lk(mutex_);
    return !closed_cv_.wait_for(lk, delay, [&] { return closed_; });
}

ConfiguredShortcuts read_configured_shortcuts(const Result<Json>& snapshot) {
    const Json document = snapshot ? snapshot.value() : Json::object();
    ConfiguredShortcuts out;
    auto enabled = json::pointer(document, "/shortcuts/showWindow/enabled");
    const bool disabled = enabled && enabled->is_boolean() && !enabled->get<bool>();
    if (!disabled) out.show_window = non_empty_text(document, "/shortcuts/showWindow/accelerator");
    out.recording = non_empty_text(document, "/recording/accelerator");
    out.mode = read_recording_mode(document);
    return out;
}

std::optional<std::string> startup_shortcut_message(const Result<ShortcutWarnings>& result) {
    if (!result) {
        return "hotkey: default global shortcut registration failed; global shortcuts are unavailable, but the "
               "application will continue: " +
               result.error();
    }
    if (!result->any()) return std::nullopt;
    std::string list;
    if (result->show_window) list = "Alt+5";
    if (result->recording) list += std::string(list.empty() ? "" : ", ") + "Ctrl+Space";
    return "hotkey: shortcut could not be registered yet: " + list + "; a retry runs in the background";
}

RetryOutcome shortcut_retry_worker(ShortcutRegistrar& registrar, const ConfiguredShortcuts& shortcuts,
                                   const Sleeper& sleep) {
    for (std::size_t i = 0; i < kRetryDelays.size(); ++i) {
        const int attempt = static_cast<int>(i) + 1;
        sleep(kRetryDelays[i]);
        auto result = registrar.register_shortcuts(shortcuts.show_window, shortcuts.recording, shortcuts.mode);
        if (!result) return {"failed", attempt, result.error()};
        if (!result->any()) return {"recovered", attempt, std::nullopt};
    }
    return {"exhausted", static_cast<int>(kRetryDelays.size()), std::nullopt};
}

std::string retry_outcome_message(const std::optional<std::string>& recording, const RetryOutcome& outcome) {
    return fmt::format("shortcut registration retry for {}: {} (attempt {})", recording.value_or("(none)"),
                       outcome.outcome, outcome.attempt);
}

void log_retry_outcome(const std::optional<std::string>& recording, const RetryOutcome& outcome) {
    diagnostics::HotkeyFields fields;
    fields.shortcut = recording.value_or("");
    fields.action = "registration-retry";
    fields.status = outcome.outcome == "failed" ? diagnostics::OperationStatus::failed(outcome.error.value_or(""))
                                                : diagnostics::OperationStatus::ok();
    diagnostics::log_event(LogCategory::Hotkey, outcome.outcome == "recovered" ? LogLevel::Info : LogLevel::Warn,
                           "hotkey", retry_outcome_message(recording, outcome), fields);
}

void start_shortcut_retry(std::shared_ptr<ShortcutRegistrar> registrar, ConfiguredShortcuts shortcuts,
                          const SnapshotLoader& load_snapshot) {
    auto snapshot = load_snapshot ? load_snapshot() : Result<Json>(fail("no settings"));
    shortcuts.mode = snapshot ? read_recording_mode(snapshot.value()) : kToggleMode;
    try {
        std::thread([registrar = std::move(registrar), shortcuts = std::move(shortcuts)] {
            platform::set_current_thread_name("hotkey-registration-retry");
            auto outcome = shortcut_retry_worker(*registrar, shortcuts, [&](std::chrono::milliseconds delay) {
                ignore_result(registrar->wait_unless_closed(delay),
                              "woken early or on time, the loop checks its state again");
            });
            // A retry cut short by the end of the process is not worth a record.
            if (outcome.error != kRegistrationEndedText) log_retry_outcome(shortcuts.recording, outcome);
        }).detach();
    } catch (const std::system_error&) {
        // No retry runs.
    }
}

void register_startup_shortcuts(std::shared_ptr<ShortcutRegistrar> registrar, const SnapshotLoader& load_snapshot) {
    auto snapshot = load_snapshot ? load_snapshot() : Result<Json>(fail("no settings"));
    ConfiguredShortcuts configured = read_configured_shortcuts(snapshot);
    auto result = registrar->register_shortcuts(configured.show_window, configured.recording, configured.mode);
    auto message = startup_shortcut_message(result);
    if (!message) return;
    diagnostics::FrontendFields fields;
    fields.source = "startup";
    diagnostics::log_event(LogCategory::Hotkey, LogLevel::Warn, "hotkey", *message, fields);
    start_shortcut_retry(std::move(registrar), std::move(configured), load_snapshot);
}

}  // namespace orvi::hotkey
