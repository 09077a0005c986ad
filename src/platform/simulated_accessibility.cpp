/*
 * Plays an accessibility tree from memory: elements are stored by path, and text is held as code
 * points so that offsets count characters, not bytes. Setup methods change elements, focus and
 * injected failures, while most query methods go through find, which checks the element and any
 * failure set for that query. One mutex guards all state. A watch is an entry in watchers_ tied to
 * a Registration object, and set_text collects the matching callbacks under the lock but runs them
 * after releasing it.
 */
#include "platform/detail/simulated_accessibility.hpp"

#include <algorithm>

#include "base/ignore_result.hpp"
#include "base/unicode.hpp"

namespace orvi::platform {

namespace {

// Converts UTF-8 to one char32_t per character, the unit in which spans and offsets are measured.
// The input is not validated.
std::u32string decode(const std::string& utf8) {
    std::u32string out;
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        // The top bits of the first byte give the length. For the bytes C3 A9, C3 shifted right by
        // 5 is 6, so the length is 2; the low bits 3 and 29 (hex) then combine to E9.
        const int length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
        char32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
        // The second bound stops a sequence that is cut off at the end of the string from reading
        // past it.
        for (int k = 1; k < length && i + k < utf8.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        out.push_back(c);
        i += static_cast<std::size_t>(length);
    }
    return out;
}

std::string encode(std::u32string_view chars) {
    std::string out;
    for (char32_t c : chars) unicode::append_utf8(out, c);
    return out;
}

}  // namespace

// Ties a watch to the lifetime of this object: destroying it removes the entry. It holds a
// reference, so the tree must outlive it, and its destructor takes the tree's mutex, so it must
// not be destroyed while that mutex is held.
class SimulatedAccessibility::Registration final : public AccessibleWatch {
public:
    Registration(SimulatedAccessibility& tree, std::uint64_t id) : tree_(tree), id_(id) {}
    ~Registration() override { tree_.unregister(id_); }

private:
    SimulatedAccessibility& tree_;
    std::uint64_t id_;
};

// An element already stored under the path is replaced as a whole.
void SimulatedAccessibility::add(const std::string& path, SimulatedElement element) {
    std::lock_guard<std::mutex> lk(mutex_);
    elements_[path] = std::move(element);
}

void SimulatedAccessibility::remove(const std::string& path) {
    std::lock_guard<std::mutex> lk(mutex_);
    elements_.erase(path);
    // Focus must not keep pointing at the removed element. Window links and watches for the path
    // are left in place.
    if (focused_ == path) focused_.reset();
}

void SimulatedAccessibility::set_window_element(NativeWindow window, const std::string& path) {
    std::lock_guard<std::mutex> lk(mutex_);
    windows_[window] = path;
}

// An empty path clears the focus. The path is not checked, so focus may name an element that does
// not exist; later queries on it then fail with "element_gone".
void SimulatedAccessibility::focus(const std::string& path) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (path.empty()) {
        focused_.reset();
    } else {
        focused_ = path;
    }
}

// The query name must be the exact string that the query method passes to find, such as "role", or
// for states a name like "enabled".
void SimulatedAccessibility::fail_query(const std::string& path, const std::string& query) {
    std::lock_guard<std::mutex> lk(mutex_);
    failing_.emplace(path, query);
}

// Replaces the text and tells the watchers of this path. An unknown path is ignored, and nobody is
// told.
void SimulatedAccessibility::set_text(const std::string& path, const std::string& utf8) {
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        auto it = elements_.find(path);
        if (it == elements_.end()) return;
        it->second.text = decode(utf8);
        const auto end = static_cast<std::int64_t>(it->second.text.size());
        // Selections may not reach past the new end: with six characters left, a selection of 4 to
        // 9 becomes 4 to 6.
        for (auto& s : it->second.selections) s = {std::min(s.start, end), std::min(s.end, end)};
        const bool value = it->second.value_read_only.has_value();
        for (auto& [id, w] : watchers_) {
            if (w.path != path) continue;
            // Value watchers are told only if the element has a value, which is the case when
            // value_read_only is set; text watchers are told either way. The callbacks are copied
            // because watchers_ may change once the lock is gone.
            if (value && w.value_changed) {
                calls.push_back([f = w.value_changed, utf8] { f(utf8); });
            } else if (w.text_changed) {
                calls.push_back(w.text_changed);
            }
        }
    }
    // Run without the lock, since a callback may query this object or drop its watch, and both
    // take the same non-recursive mutex.
    for (auto& call : calls) call();
}

void SimulatedAccessibility::set_selection(const std::string& path, TextSpan span) {
    std::lock_guard<std::mutex> lk(mutex_);
    // Replaces all selections with this one and stores the span as given, without limiting it to
    // the text.
    if (auto it = elements_.find(path); it != elements_.end()) it->second.selections = {span};
}

// Reads the text without adding to text_reads_, so checking the outcome does not disturb the
// count.
std::string SimulatedAccessibility::text_of(const std::string& path) const {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = elements_.find(path);
    return it == elements_.end() ? std::string() : encode(it->second.text);
}

std::size_t SimulatedAccessibility::watch_count() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return watchers_.size();
}

std::size_t SimulatedAccessibility::text_reads() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return text_reads_;
}

// Common entry check for queries; the caller must hold mutex_. The returned pointer leads into
// elements_, so it may be used only while the lock is held. A missing element is reported ahead of
// an injected failure, which reads like "role_failed".
Result<const SimulatedElement*> SimulatedAccessibility::find(const Accessible& element, const char* query) const {
    if (element.bus != kBus) return fail("element_unknown");
    auto it = elements_.find(element.path);
    if (it == elements_.end()) return fail("element_gone");
    if (failing_.count({element.path, query})) return fail(std::string(query) + "_failed");
    return &it->second;
}

void SimulatedAccessibility::unregister(std::uint64_t id) {
    std::lock_guard<std::mutex> lk(mutex_);
    watchers_.erase(id);
}

Result<std::optional<Accessible>> SimulatedAccessibility::focused_element() {
    std::lock_guard<std::mutex> lk(mutex_);
    // Having no focus is a successful empty answer, not an error.
    if (!focused_) return std::optional<Accessible>();
    if (failing_.count({*focused_, "focused_element"})) return fail("focused_element_failed");
    return std::optional<Accessible>(element(*focused_));
}

Result<std::uint32_t> SimulatedAccessibility::process_id(const Accessible& e) {
    std::lock_guard<std::mutex> lk(mutex_);
    ORVI_TRY(auto found, find(e, "process_id"));
    return found->process_id;
}

Result<Accessible> SimulatedAccessibility::window_element(NativeWindow window) {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return fail("window_element_unavailable");
    // The linked path is not looked up here, so a removed element shows only at the next query on
    // it.
    return element(it->second);
}

Result<std::optional<Accessible>> SimulatedAccessibility::parent(const Accessible& e) {
    std::lock_guard<std::mutex> lk(mutex_);
    ORVI_TRY(auto found, find(e, "parent"));
    if (!found->parent) return std::optional<Accessible>();
    return std::optional<Accessible>(element(*found->parent));
}

Result<bool> SimulatedAccessibility::is_password(const Accessible& e) {
    std::lock_guard<std::mutex> lk(mutex_);
    ORVI_TRY(auto found, find(e, "is_password"));
    return found->password;
}

Result<AccessibleRole> SimulatedAccessibility::role(const Accessible& e) {
    std::lock_guard<std::mutex> lk(mutex_);
    ORVI_TRY(auto found, find(e, "role"));
    return found->role;
}

Result<bool> SimulatedAccessibility::state(const Accessible& e, AccessibleState s) {
    std::lock_guard<std::mutex> lk(mutex_);
    // Indexed by the numeric value of the state, so the order here must match the enum. The names
    // double as the query names for fail_query.
    static constexpr const char* kNames[] = {"enabled", "focusable", "focused", "offscreen", "editable"};
    ORVI_TRY(auto found, find(e, kNames[static_cast<int>(s)]));
    switch (s) {
        case AccessibleState::Enabled: return found->enabled;
        case AccessibleState::Focusable: return found->focusable;
        // Derived from the tree's single focus rather than stored, so two elements can never both
        // report it.
        case AccessibleState::Focused: return focused_ == e.path;
        case AccessibleState::Offscreen: break;
        case AccessibleState::Editable: return found->editable;
    }
    return found->offscreen;
}

Result<std::optional<bool>> SimulatedAccessibility::value_read_only(const Accessible& e) {
    std::lock_guard<std::mutex> lk(mutex_);
    ORVI_TRY(auto found, find(e, "value_read_only"));
    return found->value_read_only;
}

Result<std::string> SimulatedAccessibility::value(const Accessible& e) {
    std::lock_guard<std::mutex> lk(mutex_);
    ORVI_TRY(auto found, find(e, "value"));
    // Counted only after find succeeded, so failed reads do not show in text_reads().
    ++text_reads_;
    return encode(found->text);
}

Result<bool> SimulatedAccessibility::has_text(const Accessible& e) {
    std::lock_guard<std::mutex> lk(mutex_);
    ORVI_TRY(auto found, find(e, "has_text"));
    return found->has_text;
}

Result<std::int64_t> SimulatedAccessibility::character_count(const Accessible& e) {
    std::lock_guard<std::mutex> lk(mutex_);
    ORVI_TRY(auto found, find(e, "character_count"));
    return static_cast<std::int64_t>(found->text.size());
}

// Accepts any span and cuts it to the text. With five characters, 3 to 99 gives the last two, and
// the reversed span 4 to 2 gives an empty string because the end is held at or above the start.
Result<std::string> SimulatedAccessibility::text(const Accessible& e, TextSpan span) {
    std::lock_guard<std::mutex> lk(mutex_);
    ORVI_TRY(auto found, find(e, "text"));
    ++text_reads_;
    const auto size = static_cast<std::int64_t>(found->text.size());
    const std::int64_t start = std::clamp<std::int64_t>(span.start, 0, size);
    const std::int64_t end = std::clamp<std::int64_t>(span.end, start, size);
    return encode(std::u32string_view(found->text).substr(static_cast<std::size_t>(start),
                                                          static_cast<std::size_t>(end - start)));
}

Result<std::vector<TextSpan>> SimulatedAccessibility::selections(const Accessible& e) {
    std::lock_guard<std::mutex> lk(mutex_);
    ORVI_TRY(auto found, find(e, "selections"));
    return found->selections;
}

// The element has one answer for its whole text, so the span is ignored.
Result<std::optional<bool>> SimulatedAccessibility::read_only(const Accessible& e, TextSpan) {
    std::lock_guard<std::mutex> lk(mutex_);
    ORVI_TRY(auto found, find(e, "read_only"));
    return found->read_only;
}

// Returns the line around the offset, including its closing newline. In "ab\ncd" offsets 0 to 2
// give 0 to 3, and offsets 3 to 5 give 3 to 5. Offsets outside the text are moved to its nearest
// end.
Result<TextSpan> SimulatedAccessibility::line_at(const Accessible& e, std::int64_t offset) {
    std::lock_guard<std::mutex> lk(mutex_);
    ORVI_TRY(auto found, find(e, "line_at"));
    const std::u32string& t = found->text;
    const auto at = static_cast<std::size_t>(std::clamp<std::int64_t>(offset, 0, static_cast<std::int64_t>(t.size())));
    std::size_t start = at;
    while (start > 0 && t[start - 1] != U'\n') --start;
    std::size_t end = at;
    while (end < t.size() && t[end] != U'\n') ++end;
    // Takes in the newline where there is one; the last line may end without it.
    if (end < t.size()) ++end;
    return TextSpan{static_cast<std::int64_t>(start), static_cast<std::int64_t>(end)};
}

Status SimulatedAccessibility::select(const Accessible& e, TextSpan span) {
    std::lock_guard<std::mutex> lk(mutex_);
    ORVI_TRY(auto found, find(e, "select"));
    ignore_result(found, "only the element's presence is checked");
    // find hands out a const pointer, so the write goes through the map. The entry is known to
    // exist by now, so the index does not insert a new one.
    elements_[e.path].selections = {span};
    return {};
}

Result<std::unique_ptr<AccessibleWatch>> SimulatedAccessibility::watch_text(const Accessible& e,
                                                                            std::function<void()> changed) {
    std::lock_guard<std::mutex> lk(mutex_);
    ORVI_TRY(auto found, find(e, "watch_text"));
    // Reported when the watch is requested, so the caller learns at once that no events will come.
    if (found->events_unsupported) return fail("events_unsupported");
    const std::uint64_t id = next_watch_++;
    // Only the text callback is filled in; watch_value fills the other one. set_text tells the two
    // kinds of watch apart by which callback is present.
    watchers_[id] = Watcher{e.path, std::move(changed), {}};
    return std::unique_ptr<AccessibleWatch>(std::make_unique<Registration>(*this, id));
}

Result<std::unique_ptr<AccessibleWatch>> SimulatedAccessibility::watch_value(
    const Accessible& e, std::function<void(std::optional<std::string>)> changed) {
    std::lock_guard<std::mutex> lk(mutex_);
    ORVI_TRY(auto found, find(e, "watch_value"));
    if (found->events_unsupported) return fail("events_unsupported");
    const std::uint64_t id = next_watch_++;
    watchers_[id] = Watcher{e.path, {}, std::move(changed)};
    return std::unique_ptr<AccessibleWatch>(std::make_unique<Registration>(*this, id));
}

}  // namespace orvi::platform
