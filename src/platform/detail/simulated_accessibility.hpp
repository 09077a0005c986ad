// A deterministic accessibility tree for tests: elements with a process, a parent, a role,
// states, a value or a text with selections, a focused element, top-level window elements, and
// change events fired by the edits the test makes. Any query of an element can be made to fail.
// Safe to use from several threads; watchers are called outside the tree's lock.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/detail/accessibility.hpp"

namespace orvi::platform {

struct SimulatedElement {
    std::uint32_t process_id = 0;
    std::optional<std::string> parent;  // path
    AccessibleRole role = AccessibleRole::Edit;
    bool password = false;
    bool enabled = true;
    bool focusable = true;
    bool offscreen = false;
    bool editable = true;
    // Value pattern: present when set; the value is `text`.
    std::optional<bool> value_read_only;
    bool has_text = true;
    std::u32string text;
    std::vector<TextSpan> selections{TextSpan{0, 0}};
    // nothing: mixed.
    std::optional<bool> read_only = false;
    // Event registration refused.
    bool events_unsupported = false;
};

class SimulatedAccessibility final : public Accessibility {
public:
    static constexpr const char* kBus = ":1.1";

    static Accessible element(const std::string& path) { return {kBus, path}; }

    void add(const std::string& path, SimulatedElement element);
    void remove(const std::string& path);
    void set_window_element(NativeWindow window, const std::string& path);
    // Focus moves: nothing focused when empty.
    void focus(const std::string& path);
    // Queries named like the methods ("process_id", "text", ...) fail for that element.
    void fail_query(const std::string& path, const std::string& query);
    // Edits like a user: the text is replaced, the caret follows, watchers hear of it.
    void set_text(const std::string& path, const std::string& utf8);
    void set_selection(const std::string& path, TextSpan span);
    std::string text_of(const std::string& path) const;
    std::size_t watch_count() const;
    std::size_t text_reads() const;

    Result<std::optional<Accessible>> focused_element() override;
    Result<std::uint32_t> process_id(const Accessible& element) override;
    Result<Accessible> window_element(NativeWindow window) override;
    Result<std::optional<Accessible>> parent(const Accessible& element) override;
    Result<bool> is_password(const Accessible& element) override;
    Result<AccessibleRole> role(const Accessible& element) override;
    Result<bool> state(const Accessible& element, AccessibleState state) override;
    Result<std::optional<bool>> value_read_only(const Accessible& element) override;
    Result<std::string> value(const Accessible& element) override;
    Result<bool> has_text(const Accessible& element) override;
    Result<std::int64_t> character_count(const Accessible& element) override;
    Result<std::string> text(const Accessible& element, TextSpan span) override;
    Result<std::vector<TextSpan>> selections(const Accessible& element) override;
    Result<std::optional<bool>> read_only(const Accessible& element, TextSpan span) override;
    Result<TextSpan> line_at(const Accessible& element, std::int64_t offset) override;
    Status select(const Accessible& element, TextSpan span) override;
    Result<std::unique_ptr<AccessibleWatch>> watch_text(const Accessible& element,
                                                        std::function<void()> changed) override;
    Result<std::unique_ptr<AccessibleWatch>> watch_value(const Accessible& element,
                                                         std::function<void(std::optional<std::string>)> changed) override;

private:
    struct Watcher {
        std::string path;
        std::function<void()> text_changed;
        std::function<void(std::optional<std::string>)> value_changed;
    };
    class Registration;

    Result<const SimulatedElement*> find(const Accessible& element, const char* query) const;
    void unregister(std::uint64_t id);

    mutable std::mutex mutex_;
    std::map<std::string, SimulatedElement> elements_;
    std::map<NativeWindow, std::string> windows_;
    std::set<std::pair<std::string, std::string>> failing_;
    std::optional<std::string> focused_;
    std::map<std::uint64_t, Watcher> watchers_;
    std::uint64_t next_watch_ = 1;
    mutable std::size_t text_reads_ = 0;
};

}  // namespace orvi::platform
