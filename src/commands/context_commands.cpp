// Commands that look outside the program for a window (the selection in the application in
// front, the clipboard's text) and the status window's small synchronous commands: ready, its
// latest state and appearance, the own text field's focus and the sound preview.
#include <chrono>
#include <memory>
#include <optional>

#include "app/app.hpp"
#include "base/ignore_result.hpp"
#include "audio/audio.hpp"
#include "base/unicode.hpp"
#include "commands/detail/command_table.hpp"
#include "diagnostics/diagnostics.hpp"
#include "insertion/insertion.hpp"

namespace orvi::commands {
namespace {

using G = WindowGate;
using insertion::InsertionService;

// 16,777,216 bytes. The limit is inclusive and is measured on the raw text, before its ends are
// trimmed.
constexpr std::size_t kClipboardTextLimit = 16 * 1024 * 1024;

// Writes one command record when finished; dropped unfinished, it counts as a success.
class CommandTimer {
public:
    // Timing starts at construction. The clock is kept by reference and both names as bare
    // pointers, so they must outlive the timer; string literals do.
    CommandTimer(const MonotonicClock& clock, const char* module, const char* command)
        : clock_(clock), module_(module), command_(command), began_(clock.now()) {}
    ~CommandTimer() { finish({}); }
    CommandTimer(const CommandTimer&) = delete;
    CommandTimer& operator=(const CommandTimer&) = delete;

    void finish(const Status& status) {
        // The first call wins. After an explicit finish with a failure, the destructor's call does
        // nothing, so no second record claims success.
        if (finished_) return;
        finished_ = true;
        // Cut to whole milliseconds. A negative span is raised to 0 before the unsigned cast,
        // which would otherwise turn -1 into a huge number.
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - began_);
        diagnostics::log_event(diagnostics::LogCategory::Command,
                               status ? diagnostics::LogLevel::Debug : diagnostics::LogLevel::Error, module_, command_,
                               diagnostics::CommandFields{static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count())),
                                                          command_,
                                                          status ? diagnostics::OperationStatus::ok()
                                                                 : diagnostics::OperationStatus::failed(status.error())});
    }

private:
    const MonotonicClock& clock_;
    const char* module_;
    const char* command_;
    MonoTime began_;
    bool finished_ = false;
};

OrderedJson kind_only(const char* kind) {
    OrderedJson out = OrderedJson::object();
    out["kind"] = kind;
    return out;
}

// The focus back to the window that was in front when the calling window opened.
Status return_focus(const Call& call, const std::shared_ptr<InsertionService>& service) {
    // No app state, a poisoned lock and no remembered window all count as success: there is simply
    // no focus to give back. Only a failed activation is an error.
    auto state = call.context.shell.state().try_get<app::AppState>(Presence::Optional);
    if (!state) return {};
    // The handle is copied out so that the lock is released before the activation, which works on
    // another application's window.
    std::optional<platform::NativeWindow> window;
    {
        auto targets = state->restore_targets.lock();
        if (!targets) return {};
        auto it = (*targets)->find(call.window);
        if (it == (*targets)->end()) return {};
        window = it->second;
    }
    return insertion::activate_target_window(service->desktop(), *window);
}

// The order matters: the focus goes back first, so that the foreground check and the capture look
// at the remembered window and not at the one that called. An elevated target is a normal reply
// with its own kind, not an error; a failed activation or capture is an error.
Result<OrderedJson> detect(const Call& call, const std::shared_ptr<InsertionService>& service) {
    ORVI_CHECK(return_focus(call, service));
    const auto& desktop = service->desktop();
    // With no window in front there is nothing to compare, and the capture is tried all the same.
    if (auto front = desktop.windows.foreground_window()) {
        const auto process = insertion::window_process_id(desktop, *front);
        if (insertion::target_more_elevated(desktop, process.known, process.process_id)) {
            OrderedJson blocked = kind_only("targetblocked");
            blocked["issue"] = "elevated";
            return blocked;
        }
    }
    // A capture error leaves the function here. A successful capture without text, or with only
    // white space, becomes "none"; other text is returned untrimmed.
    ORVI_TRY(auto selection, insertion::capture_selected_text(*service));
    if (!selection || unicode::is_blank(*selection)) return kind_only("none");
    OrderedJson text = kind_only("text");
    text["text"] = *selection;
    return text;
}

// Runs in the command's own task: the capture waits for the application in front.
runtime::Task<Outcome> detect_context(const Call& call, std::optional<bool> use_selected_text) {
    CommandTimer timer(call.context.platform.monotonic_clock, "context", "detect_context");
    // A missing argument counts as true. With false the task ends before any window is touched,
    // and the timer's destructor writes the record as a success.
    if (!use_selected_text.value_or(true)) co_return kind_only("none");
    auto service = call.context.shell.state().try_get<InsertionService>(Presence::Optional);
    if (!service) {
        timer.finish(fail(kNoInsertionText));
        co_return fail(OrderedJson(kNoInsertionText));
    }
    auto found = detect(call, service);
    if (!found) {
        // The error text goes both into the log record and into the reply, so the record must be
        // finished before the return, or the destructor would log a success.
        timer.finish(fail(found.error()));
        co_return fail(OrderedJson(found.error()));
    }
    timer.finish({});
    co_return std::move(found).value();
}

// The clipboard's text without NUL, CR and LF at its ends; none when it is unreadable, over
// 16 MiB or blank.
std::optional<std::string> read_clipboard_text_trimmed(platform::Clipboard& clipboard) {
    auto text = clipboard.read_text();
    // The size and UTF-8 checks come before the copy below, so oversized or invalid text is
    // dropped whole, never shortened or repaired.
    if (!text || text->empty() || text->size() > kClipboardTextLimit || !unicode::is_valid_utf8(*text)) return std::nullopt;
    // Only the ends are affected: CR LF "a", LF, "b" LF NUL becomes "a", LF, "b". Spaces at the
    // ends stay.
    const auto is_edge = [](char c) { return c == '\0' || c == '\r' || c == '\n'; };
    // Both loops stop where the two positions meet, so text made only of such characters gives a
    // length of 0 and the subtraction cannot wrap.
    std::size_t begin = 0, end = text->size();
    while (begin < end && is_edge((*text)[begin])) ++begin;
    while (end > begin && is_edge((*text)[end - 1])) --end;
    std::string trimmed = text->substr(begin, end - begin);
    if (unicode::is_blank(trimmed)) return std::nullopt;
    return trimmed;
}

runtime::Task<Outcome> read_clipboard_text(const Call& call) {
    auto service = call.context.shell.state().try_get<InsertionService>(Presence::Optional);
    if (!service) co_return OrderedJson();
    // The read runs on a blocking thread, and the lambda's own copy of the shared pointer keeps
    // the service alive until it has finished.
    auto task = call.context.runtime->spawn_blocking(
        [service] { return Result<std::optional<std::string>>(read_clipboard_text_trimmed(service->desktop().clipboard)); });
    auto text = co_await std::move(task);
    // An error here means the task itself failed. Unusable clipboard content is an empty optional
    // instead and is answered with null below.
    if (!text) co_return fail(OrderedJson("Clipboard task failed: " + text.error()));
    if (!*text) co_return OrderedJson();
    co_return OrderedJson(**text);
}

// --- the status window -------------------------------------------------------------------

Outcome pill_ready(const Call& call) {
    auto state = call.context.shell.state().try_get<app::AppState>(Presence::Optional);
    if (!state) return fail(OrderedJson(kAppStateUnavailableText));
    state->set_pill_ready();
    std::optional<Json> appearance;
    // The appearance is copied under the lock and sent after the guard is gone. A poisoned lock
    // just means that no appearance is sent.
    if (auto stored = state->pill_appearance.lock()) appearance = **stored;
    auto& shell = call.context.shell;
    if (appearance) shell.emit(shell::EventTarget::one("pill"), "pill:appearance", json::to_ordered(*appearance));
    std::optional<bool> visible;
    ignore_result(shell.run_on_main_thread(
                      [&] {
                          if (auto info = shell.window(call.window)) visible = info->visible;
                      },
                      std::chrono::seconds(5)),
                  "without an answer in time the pill is not told it is hidden");
    // Only a known "not visible" sends the event. A window that was not found leaves `visible`
    // empty and sends nothing.
    if (visible && !*visible) shell.emit(shell::EventTarget::one("pill"), "pill:hidden", OrderedJson());
    return OrderedJson();
}

// A poisoned lock and an empty slot both answer null, so the page cannot tell them apart. The
// value is converted while the guard is still held.
Outcome stored_copy(Poisonable<std::optional<Json>>& slot) {
    auto stored = slot.lock();
    if (!stored || !**stored) return OrderedJson();
    return json::to_ordered(***stored);
}

Outcome get_pill_state(const Call& call) {
    auto state = call.context.shell.state().try_get<app::AppState>(Presence::Optional);
    if (!state) return OrderedJson();
    return stored_copy(state->latest_pill_state);
}

Outcome get_pill_appearance(const Call& call) {
    auto state = call.context.shell.state().try_get<app::AppState>(Presence::Optional);
    if (!state) return OrderedJson();
    return stored_copy(state->pill_appearance);
}

// The focused field's window as the desktop names it; a shell whose pages have no native window
// answers why, and the slot stays as it is.
Outcome set_own_text_field_focus(const Call& call, bool focused) {
    auto service = call.context.shell.state().try_get<InsertionService>(Presence::Optional);
    // Losing the focus clears the slot and needs no window handle, so it succeeds even where
    // native_handle would fail.
    if (!focused) {
        if (service) service->set_own_text_field_window(std::nullopt);
        return OrderedJson();
    }
    // The handle is looked up before the service is considered, so a page without a native window
    // gets the error even when there is no service to tell.
    auto handle = call.context.shell.native_handle(call.window);
    if (!handle) return fail(OrderedJson(handle.error()));
    if (service) service->set_own_text_field_window(*handle);
    return OrderedJson();
}

Outcome preview_sound_style(const Call& call, std::string style, std::uint8_t volume) {
    auto output = call.context.shell.state().try_get<audio::SignalOutput>(Presence::Optional);
    // Without a managed output a default-built one is passed. The reply is null in both cases.
    audio::preview_sound_style(style, volume, output ? *output : audio::SignalOutput{});
    return OrderedJson();
}

}  // namespace

// The gates follow the callers: the three pill commands are closed to other windows, and the
// clipboard read is for the controller alone. The task entries are the ones that wait for other
// applications or a blocking thread; the sync ones answer directly.
std::vector<CommandEntry> context_commands() {
    std::vector<CommandEntry> out;
    out.push_back(task_command<std::optional<bool>>("detect_context", G::AppOnly, {"useSelectedText"}, detect_context));
    out.push_back(task_command<>("read_clipboard_text", G::ControllerOnly, {}, read_clipboard_text));
    out.push_back(sync_command<>("pill_ready", G::PillOnly, {}, pill_ready));
    out.push_back(sync_command<>("get_pill_state", G::PillOnly, {}, get_pill_state));
    out.push_back(sync_command<>("get_pill_appearance", G::PillOnly, {}, get_pill_appearance));
    out.push_back(sync_command<bool>("set_own_text_field_focus", G::AppOnly, {"focused"}, set_own_text_field_focus));
    out.push_back(sync_command<std::string, std::uint8_t>("preview_sound_style", G::AppOnly, {"style", "volume"},
                                                          preview_sound_style));
    return out;
}

}  // namespace orvi::commands
