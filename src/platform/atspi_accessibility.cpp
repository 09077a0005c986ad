// AT-SPI2 backing of the accessibility tree. libatspi is process-wide and not thread-safe, so one
// service thread of ours runs its own GLib main context with the AT-SPI connection on it: every
// call of any `Accessibility` handle is carried out there, and the focus and text-changed events
// arrive there. The focused element is the last one that reported gaining the focus (a bounded
// search of the tree finds it at start). Elements are kept by bus name and object path; an
// element that was never seen by the service is unknown. Every call waits at most 1 s.
#include <atspi/atspi.h>
#include <pthread.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/accessibility.hpp"

namespace orvi::platform {

namespace {

constexpr auto kCallTimeout = std::chrono::milliseconds(1000);
constexpr int kSearchLimit = 1500;

std::string error_text(GError* error, const char* fallback) {
    std::string out = error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
    return out;
}

class AtspiService {
public:
    static Result<std::shared_ptr<AtspiService>> instance() {
        static std::mutex mutex;
        static std::weak_ptr<AtspiService> current;
        std::lock_guard<std::mutex> lk(mutex);
        if (auto live = current.lock()) return live;
        auto service = std::shared_ptr<AtspiService>(new AtspiService());
        ORVI_CHECK(service->start());
        current = service;
        return service;
    }

    ~AtspiService() {
        if (loop_) post([loop = loop_] { g_main_loop_quit(loop); });
        if (thread_.joinable()) thread_.join();
    }

    // Runs `work` on the service thread and waits for its answer. The work holds no share of
    // the service (callers pass it a plain pointer): a task that outlives a timed-out call must
    // not end the service on the service's own thread, which would then join itself.
    template <class T>
    Result<T> call(std::function<Result<T>()> work) {
        auto task = std::make_shared<std::packaged_task<Result<T>()>>(std::move(work));
        auto answer = task->get_future();
        post([task] { (*task)(); });
        if (answer.wait_for(kCallTimeout) != std::future_status::ready) return fail("accessibility_timeout");
        return answer.get();
    }

    // Service thread only.
    std::optional<Accessible> remember(AtspiAccessible* object) {
        if (!object) return std::nullopt;
        AtspiObject* base = ATSPI_OBJECT(object);
        if (!base->app || !base->app->bus_name || !base->path) return std::nullopt;
        Accessible key{base->app->bus_name, base->path};
        auto& slot = elements_[key.bus + "\n" + key.path];
        if (slot != object) {
            if (slot) g_object_unref(slot);
            slot = ATSPI_ACCESSIBLE(g_object_ref(object));
        }
        return key;
    }
    Result<AtspiAccessible*> lookup(const Accessible& element) {
        auto it = elements_.find(element.bus + "\n" + element.path);
        if (it == elements_.end()) return fail("element_unknown");
        return it->second;
    }
    std::optional<Accessible> focused() const { return focused_; }

    std::uint64_t add_text_watch(const Accessible& element, std::function<void()> changed) {
        const std::uint64_t id = next_watch_++;
        watches_[id] = {element, std::move(changed)};
        return id;
    }
    void remove_watch(std::uint64_t id) {
        post([this, id] { watches_.erase(id); });
    }

private:
    AtspiService() = default;

    void post(std::function<void()> work) {
        auto* boxed = new std::function<void()>(std::move(work));
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    Status start() {
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        const std::string runtime_bus = "/run/user/" + std::to_string(::getuid()) + "/bus";
        if ((!address || !*address) && !std::filesystem::exists(runtime_bus)) return fail(kAccessibilityBusUnavailable);
        context_ = g_main_context_new();
        std::promise<Status> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, &ready] {
            pthread_setname_np(pthread_self(), "orvi-atspi");
            g_main_context_push_thread_default(context_);
            const int init = atspi_init();
            // After the init: the connection's dispatch moves onto this thread's context.
            if (init <= 1) atspi_set_main_context(context_);
            AtspiAccessible* desktop = init <= 1 ? atspi_get_desktop(0) : nullptr;
            if (!desktop) {
                ready.set_value(fail(kAccessibilityBusUnavailable));
                g_main_context_pop_thread_default(context_);
                return;
            }
            atspi_set_timeout(800, 2000);
            listener_ = atspi_event_listener_new(&AtspiService::on_event, this, nullptr);
            GError* error = nullptr;
            if (!atspi_event_listener_register(listener_, "object:state-changed:focused", &error) ||
                !atspi_event_listener_register(listener_, "object:text-changed", &error)) {
                ready.set_value(fail(error_text(error, "accessibility events unavailable")));
                g_object_unref(desktop);
                g_main_context_pop_thread_default(context_);
                return;
            }
            find_focus(desktop);
            g_object_unref(desktop);
            loop_ = g_main_loop_new(context_, FALSE);
            ready.set_value(Status{});
            g_main_loop_run(loop_);
            atspi_event_listener_deregister(listener_, "object:state-changed:focused", nullptr);
            atspi_event_listener_deregister(listener_, "object:text-changed", nullptr);
            g_object_unref(listener_);
            for (auto& [key, object] : elements_) g_object_unref(object);
            elements_.clear();
            g_main_loop_unref(loop_);
            g_main_context_pop_thread_default(context_);
        });
        Status result = started.get();
        if (!result) {
            thread_.join();
            loop_ = nullptr;
        }
        return result;
    }

    // A bounded search of the tree for the element that has the focus now.
    void find_focus(AtspiAccessible* desktop) {
        int visited = 0;
        std::function<bool(AtspiAccessible*)> walk = [&](AtspiAccessible* node) -> bool {
            if (++visited > kSearchLimit) return true;
            AtspiStateSet* states = atspi_accessible_get_state_set(node);
            const bool focused = states && atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
            if (states) g_object_unref(states);
            if (focused) {
                focused_ = remember(node);
                return true;
            }
            const int count = atspi_accessible_get_child_count(node, nullptr);
            for (int i = 0; i < count; ++i) {
                AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
                if (!child) continue;
                const bool done = walk(child);
                g_object_unref(child);
                if (done) return true;
            }
            return false;
        };
        walk(desktop);
    }

    static void on_event(AtspiEvent* event, void* data) {
        auto* self = static_cast<AtspiService*>(data);
        if (!event) return;
        std::unique_ptr<AtspiEvent, void (*)(AtspiEvent*)> owned(event, [](AtspiEvent* e) { g_boxed_free(ATSPI_TYPE_EVENT, e); });
        if (!event->source || !event->type) return;
        const std::string type = event->type;
        auto key = self->remember(event->source);
        if (!key) return;
        if (type.rfind("object:state-changed:focused", 0) == 0) {
            if (event->detail1) {
                self->focused_ = key;
            } else if (self->focused_ == key) {
                self->focused_.reset();
            }
        } else if (type.rfind("object:text-changed", 0) == 0) {
            std::vector<std::function<void()>> calls;
            for (auto& [id, watch] : self->watches_) {
                if (watch.first == *key) calls.push_back(watch.second);
            }
            for (auto& c : calls) c();
        }
    }

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    AtspiEventListener* listener_ = nullptr;
    std::thread thread_;
    std::map<std::string, AtspiAccessible*> elements_;
    std::optional<Accessible> focused_;
    std::map<std::uint64_t, std::pair<Accessible, std::function<void()>>> watches_;
    std::uint64_t next_watch_ = 1;
};

class AtspiWatch final : public AccessibleWatch {
public:
    AtspiWatch(std::shared_ptr<AtspiService> service, std::uint64_t id) : service_(std::move(service)), id_(id) {}
    ~AtspiWatch() override { service_->remove_watch(id_); }

private:
    std::shared_ptr<AtspiService> service_;
    std::uint64_t id_;
};

bool has_state(AtspiAccessible* object, AtspiStateType state, bool& ok) {
    AtspiStateSet* states = atspi_accessible_get_state_set(object);
    ok = states != nullptr;
    if (!states) return false;
    const bool out = atspi_state_set_contains(states, state);
    g_object_unref(states);
    return out;
}

class AtspiAccessibility final : public Accessibility {
public:
    explicit AtspiAccessibility(std::shared_ptr<AtspiService> service) : s_(std::move(service)) {}

    Result<std::optional<Accessible>> focused_element() override {
        return s_->call<std::optional<Accessible>>([s = s_.get()]() -> Result<std::optional<Accessible>> { return s->focused(); });
    }
    Result<std::uint32_t> process_id(const Accessible& e) override {
        return on<std::uint32_t>(e, [](AtspiAccessible* o) -> Result<std::uint32_t> {
            GError* error = nullptr;
            const guint pid = atspi_accessible_get_process_id(o, &error);
            if (error) return fail(error_text(error, "process_id"));
            return static_cast<std::uint32_t>(pid);
        });
    }
    Result<Accessible> window_element(NativeWindow) override {
        return fail("window_element_unavailable");
    }
    Result<std::optional<Accessible>> parent(const Accessible& e) override {
        return on<std::optional<Accessible>>(e, [s = s_.get()](AtspiAccessible* o) -> Result<std::optional<Accessible>> {
            GError* error = nullptr;
            AtspiAccessible* up = atspi_accessible_get_parent(o, &error);
            if (error) return fail(error_text(error, "parent"));
            auto key = s->remember(up);
            if (up) g_object_unref(up);
            return key;
        });
    }
    Result<bool> is_password(const Accessible& e) override {
        return on<bool>(e, [](AtspiAccessible* o) -> Result<bool> {
            GError* error = nullptr;
            const AtspiRole role = atspi_accessible_get_role(o, &error);
            if (error) return fail(error_text(error, "role"));
            return role == ATSPI_ROLE_PASSWORD_TEXT;
        });
    }
    Result<AccessibleRole> role(const Accessible& e) override {
        return on<AccessibleRole>(e, [](AtspiAccessible* o) -> Result<AccessibleRole> {
            GError* error = nullptr;
            const AtspiRole role = atspi_accessible_get_role(o, &error);
            if (error) return fail(error_text(error, "role"));
            switch (role) {
                case ATSPI_ROLE_TEXT:
                case ATSPI_ROLE_ENTRY:
                case ATSPI_ROLE_PARAGRAPH:
                case ATSPI_ROLE_EDITBAR:
                case ATSPI_ROLE_TERMINAL: return AccessibleRole::Edit;
                case ATSPI_ROLE_DOCUMENT_TEXT:
                case ATSPI_ROLE_DOCUMENT_FRAME:
                case ATSPI_ROLE_DOCUMENT_WEB:
                case ATSPI_ROLE_DOCUMENT_EMAIL: return AccessibleRole::Document;
                default: return AccessibleRole::Other;
            }
        });
    }
    Result<bool> state(const Accessible& e, AccessibleState state) override {
        return on<bool>(e, [state](AtspiAccessible* o) -> Result<bool> {
            bool ok = false;
            const AtspiStateType type = state == AccessibleState::Enabled     ? ATSPI_STATE_ENABLED
                                        : state == AccessibleState::Focusable ? ATSPI_STATE_FOCUSABLE
                                        : state == AccessibleState::Focused   ? ATSPI_STATE_FOCUSED
                                                                              : ATSPI_STATE_SHOWING;
            const bool present = has_state(o, type, ok);
            if (!ok) return fail("states_unavailable");
            return state == AccessibleState::Offscreen ? !present : present;
        });
    }
    // AT-SPI2 text fields have no separate value.
    Result<std::optional<bool>> value_read_only(const Accessible&) override { return std::optional<bool>(); }
    Result<std::string> value(const Accessible&) override { return fail("value_unavailable"); }
    Result<bool> has_text(const Accessible& e) override {
        return on<bool>(e, [](AtspiAccessible* o) -> Result<bool> {
            AtspiText* text = atspi_accessible_get_text_iface(o);
            if (text) g_object_unref(text);
            return text != nullptr;
        });
    }
    Result<std::int64_t> character_count(const Accessible& e) override {
        return text_call<std::int64_t>(e, [](AtspiText* t) -> Result<std::int64_t> {
            GError* error = nullptr;
            const gint count = atspi_text_get_character_count(t, &error);
            if (error) return fail(error_text(error, "character_count"));
            return static_cast<std::int64_t>(count);
        });
    }
    Result<std::string> text(const Accessible& e, TextSpan span) override {
        return text_call<std::string>(e, [span](AtspiText* t) -> Result<std::string> {
            GError* error = nullptr;
            gchar* got = atspi_text_get_text(t, static_cast<gint>(span.start), static_cast<gint>(span.end), &error);
            if (error) return fail(error_text(error, "text"));
            std::string out = got ? got : "";
            g_free(got);
            return out;
        });
    }
    Result<std::vector<TextSpan>> selections(const Accessible& e) override {
        return text_call<std::vector<TextSpan>>(e, [](AtspiText* t) -> Result<std::vector<TextSpan>> {
            GError* error = nullptr;
            const gint n = atspi_text_get_n_selections(t, &error);
            if (error) return fail(error_text(error, "selections"));
            std::vector<TextSpan> out;
            for (gint i = 0; i < n; ++i) {
                AtspiRange* range = atspi_text_get_selection(t, i, &error);
                if (error || !range) return fail(error_text(error, "selection"));
                out.push_back({range->start_offset, range->end_offset});
                g_free(range);
            }
            if (out.empty()) {
                const gint caret = atspi_text_get_caret_offset(t, &error);
                if (error) return fail(error_text(error, "caret"));
                out.push_back({caret, caret});
            }
            return out;
        });
    }
    Result<std::optional<bool>> read_only(const Accessible& e, TextSpan) override {
        return on<std::optional<bool>>(e, [](AtspiAccessible* o) -> Result<std::optional<bool>> {
            bool ok = false;
            const bool editable = has_state(o, ATSPI_STATE_EDITABLE, ok);
            if (!ok) return fail("states_unavailable");
            return std::optional<bool>(!editable);
        });
    }
    Result<TextSpan> line_at(const Accessible& e, std::int64_t offset) override {
        return text_call<TextSpan>(e, [offset](AtspiText* t) -> Result<TextSpan> {
            GError* error = nullptr;
            AtspiTextRange* range =
                atspi_text_get_string_at_offset(t, static_cast<gint>(offset), ATSPI_TEXT_GRANULARITY_LINE, &error);
            if (error || !range) return fail(error_text(error, "line"));
            TextSpan out{range->start_offset, range->end_offset};
            g_free(range->content);
            g_free(range);
            return out;
        });
    }
    Status select(const Accessible& e, TextSpan span) override {
        auto done = text_call<bool>(e, [span](AtspiText* t) -> Result<bool> {
            GError* error = nullptr;
            gboolean ok = FALSE;
            if (span.start == span.end) {
                ok = atspi_text_set_caret_offset(t, static_cast<gint>(span.start), &error);
            } else if (atspi_text_get_n_selections(t, nullptr) > 0) {
                ok = atspi_text_set_selection(t, 0, static_cast<gint>(span.start), static_cast<gint>(span.end), &error);
            } else {
                ok = atspi_text_add_selection(t, static_cast<gint>(span.start), static_cast<gint>(span.end), &error);
            }
            if (error || !ok) return fail(error_text(error, "select"));
            return true;
        });
        if (!done) return fail(done.error());
        return {};
    }
    Result<std::unique_ptr<AccessibleWatch>> watch_text(const Accessible& e, std::function<void()> changed) override {
        auto id = s_->call<std::uint64_t>([s = s_.get(), e, changed = std::move(changed)]() -> Result<std::uint64_t> {
            ORVI_TRY(auto object, s->lookup(e));
            (void)object;
            return s->add_text_watch(e, changed);
        });
        if (!id) return fail(id.error());
        return std::unique_ptr<AccessibleWatch>(std::make_unique<AtspiWatch>(s_, *id));
    }
    Result<std::unique_ptr<AccessibleWatch>> watch_value(const Accessible&,
                                                         std::function<void(std::optional<std::string>)>) override {
        return fail("value_events_unavailable");
    }

private:
    template <class T>
    Result<T> on(const Accessible& e, std::function<Result<T>(AtspiAccessible*)> work) {
        return s_->call<T>([s = s_.get(), e, work = std::move(work)]() -> Result<T> {
            ORVI_TRY(auto object, s->lookup(e));
            return work(object);
        });
    }
    template <class T>
    Result<T> text_call(const Accessible& e, std::function<Result<T>(AtspiText*)> work) {
        return on<T>(e, [work = std::move(work)](AtspiAccessible* o) -> Result<T> {
            AtspiText* text = atspi_accessible_get_text_iface(o);
            if (!text) return fail("text_unavailable");
            Result<T> out = work(text);
            g_object_unref(text);
            return out;
        });
    }

    std::shared_ptr<AtspiService> s_;
};

}  // namespace

AccessibilityFactory atspi_accessibility_factory() {
    return []() -> Result<std::shared_ptr<Accessibility>> {
        ORVI_TRY(auto service, AtspiService::instance());
        return std::shared_ptr<Accessibility>(std::make_shared<AtspiAccessibility>(service));
    };
}

}  // namespace orvi::platform
