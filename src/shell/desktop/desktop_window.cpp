// The table of the desktop shell's windows (see desktop_window.hpp).
#include "shell/desktop/detail/desktop_window.hpp"

#include <string>
#include <utility>

#include "shell/desktop/detail/page_protocols.hpp"

namespace orvi::shell::desktop {

// The mutex covers the lookup only. The pointer handed out is borrowed: the table owns the window
// until `take` gives it away, so it must not be kept past that.
DesktopWindow* WindowTable::find(std::string_view label) {
    std::lock_guard<std::mutex> lk(mutex);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

DesktopWindow* WindowTable::find_id(std::uint64_t id) {
    std::lock_guard<std::mutex> lk(mutex);
    for (auto& [label, w] : windows_)
        if (w->id == id) return w.get();
    return nullptr;
}

// `keep` runs with the mutex held, and one thread cannot lock a std::mutex twice, so it must not
// call a table member that locks.
std::vector<DesktopWindow*> WindowTable::select(const std::function<bool(const DesktopWindow&)>& keep) {
    std::vector<DesktopWindow*> out;
    std::lock_guard<std::mutex> lk(mutex);
    for (auto& [label, w] : windows_)
        if (keep(*w)) out.push_back(w.get());
    return out;
}

std::vector<DesktopWindow*> WindowTable::ready_for(const EventTarget& target) {
    return select([&](const DesktopWindow& w) { return w.ready && target.includes(w.spec.label); });
}

WebKitWebView* WindowTable::any_view() {
    std::lock_guard<std::mutex> lk(mutex);
    for (auto& [label, other] : windows_)
        if (other->view) return other->view;
    return nullptr;
}

std::vector<std::string> WindowTable::labels() const {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lk(mutex);
    for (auto& [label, w] : windows_) out.push_back(label);
    return out;
}

void WindowTable::add(std::unique_ptr<DesktopWindow> window) {
    std::lock_guard<std::mutex> lk(mutex);
    // Ids grow in the order windows are added, which `infos` relies on. The emplace below leaves
    // an existing label's entry as it is, so the label must be free beforehand;
    // `DesktopWindows::create` checks that.
    window->id = next_id_++;
    std::string label = window->spec.label;
    windows_.emplace(std::move(label), std::move(window));
}

std::unique_ptr<DesktopWindow> WindowTable::take(std::string_view label) {
    std::lock_guard<std::mutex> lk(mutex);
    auto it = windows_.find(label);
    if (it == windows_.end()) return nullptr;
    // Ownership passes to the caller and the entry goes in the same locked step, so of two callers
    // taking one label only the first gets the window and the other gets null.
    std::unique_ptr<DesktopWindow> gone = std::move(it->second);
    windows_.erase(it);
    return gone;
}

// Reads fields that the signal handlers change under the mutex, so the caller must hold it, as
// `info` and `infos` do.
WindowInfo WindowTable::describe(const DesktopWindow& w) {
    WindowInfo info;
    info.label = w.spec.label;
    info.url = w.spec.url;
    info.address = page_address(w.spec.url);
    info.visible = w.visible;
    info.focused = w.focused;
    info.minimized = w.minimized;
    info.always_on_top = w.always_on_top;
    info.width = w.width;
    info.height = w.height;
    return info;
}

std::optional<WindowInfo> WindowTable::info(std::string_view label) const {
    std::lock_guard<std::mutex> lk(mutex);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return describe(*it->second);
}

std::vector<WindowInfo> WindowTable::infos() const {
    std::vector<std::pair<std::uint64_t, WindowInfo>> all;
    {
        std::lock_guard<std::mutex> lk(mutex);
        for (auto& [label, w] : windows_) all.emplace_back(w->id, describe(*w));
    }
    // The table's own order need not be the order of creation, so the copies are sorted by id: "b"
    // with id 1 comes before "a" with id 2. The copies make the lock unnecessary here.
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<WindowInfo> out;
    for (auto& [id, info] : all) out.push_back(std::move(info));
    return out;
}

bool WindowTable::page_ready(std::string_view label) const {
    std::lock_guard<std::mutex> lk(mutex);
    auto it = windows_.find(label);
    return it != windows_.end() && it->second->ready;
}

void add_page_script(DesktopWindow& w, const char* script, const char* handler, GCallback on_message) {
    WebKitUserScript* user = webkit_user_script_new(script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w.content, user);
    webkit_user_script_unref(user);
    // The signal's detail picks the handler: "orvi" gives "script-message-received::orvi". It is
    // connected before the handler is registered, so no message can arrive unheard. `w` is the
    // signal's data, by which `DesktopWindows::destroy` disconnects it.
    const std::string signal = std::string("script-message-received::") + handler;
    g_signal_connect(w.content, signal.c_str(), on_message, &w);
    webkit_user_content_manager_register_script_message_handler(w.content, handler);
}

}  // namespace orvi::shell::desktop
