// The AT-SPI2 backing in a process that is itself a GTK program with the accessibility bridge
// loaded, as the desktop program is: Xvfb with openbox, a private session bus whose
// accessibility bus the bridge starts, and GTK on a thread of its own holding an entry, a
// password entry and a text view. Reads, selections, the focus event and the text watch are
// checked against these fields, the fields' own accessibility code must only ever run on GTK's
// thread, and a missing or silent accessibility bus makes the backing unavailable, never a hang
// or a crash. GTK binds to one display and one bus for the process: one process a test.
#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "insertion_x11/desktop_session.hpp"
#include "platform/detail/accessibility.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace orvi::platform {
namespace {

using namespace std::chrono_literals;
using test::Child;
using testing::eventually;

// An entry whose accessible text counts on which thread it is read.
std::atomic<std::thread::id> gtk_thread{};
// Atomic because the probe may run on several threads while the test's thread reads the counts.
std::atomic<int> reads_on_gtk_thread{0};
std::atomic<int> reads_elsewhere{0};
// Filled in by the interface initialiser below, which GObject runs before an instance can be used,
// so probe_get_text finds it set.
AtkTextIface* entry_text_parent = nullptr;

// Notes the calling thread and then passes the call on to GTK's own method, so the bridge still
// gets the entry's real text. The conditional picks one of the two counters itself, not a copy,
// and the increment goes to that one.
gchar* probe_get_text(AtkText* text, gint start, gint end) {
    ++(std::this_thread::get_id() == gtk_thread.load() ? reads_on_gtk_thread : reads_elsewhere);
    return entry_text_parent->get_text(text, start, end);
}

// Registers a subclass of GTK's entry accessible that differs only in get_text. The static local
// runs the registration once even when threads meet here; GObject does not accept a second type of
// the same name.
GType probe_accessible_type() {
    static const GType type = [] {
        GTypeQuery query;
        // Asks for the parent's sizes at run time. The subclass adds no fields, so the same class
        // and instance sizes fit it.
        g_type_query(GTK_TYPE_ENTRY_ACCESSIBLE, &query);
        const GType t = g_type_register_static_simple(GTK_TYPE_ENTRY_ACCESSIBLE, "OrviProbeEntryAccessible",
                                                       query.class_size, nullptr, query.instance_size, nullptr,
                                                       GTypeFlags{});
        static const GInterfaceInfo text{[](gpointer iface, gpointer) {
                                             auto* own = static_cast<AtkTextIface*>(iface);
                                             // The parent's methods are copied over, so that reads
                                             // other than get_text work as in GTK. The copy leaves
                                             // out the leading GTypeInterface, which holds the
                                             // type ids of this very table and must keep its own
                                             // values.
                                             entry_text_parent = static_cast<AtkTextIface*>(g_type_interface_peek_parent(own));
                                             std::memcpy(reinterpret_cast<char*>(own) + sizeof(GTypeInterface),
                                                         reinterpret_cast<char*>(entry_text_parent) + sizeof(GTypeInterface),
                                                         sizeof(AtkTextIface) - sizeof(GTypeInterface));
                                             // Has to follow the copy, which would overwrite it
                                             // with the parent's method.
                                             own->get_text = probe_get_text;
                                         },
                                         nullptr, nullptr};
        // Done before the type is handed out, as an interface has to be in place before the first
        // instance is made.
        g_type_add_interface_static(t, ATK_TYPE_TEXT, &text);
        return t;
    }();
    return type;
}

// A GtkEntry in every respect but its accessible, which GTK creates from the type named in the
// class. The test form can use it like any other entry.
GType probe_entry_type() {
    static const GType type = [] {
        GTypeQuery query;
        g_type_query(GTK_TYPE_ENTRY, &query);
        return g_type_register_static_simple(
            GTK_TYPE_ENTRY, "OrviProbeEntry", query.class_size,
            [](gpointer klass, gpointer) {
                // GTK takes only a type derived from the parent class's accessible type here,
                // which is why the probe derives from GTK_TYPE_ENTRY_ACCESSIBLE.
                gtk_widget_class_set_accessible_type(static_cast<GtkWidgetClass*>(klass), probe_accessible_type());
            },
            query.instance_size, nullptr, GTypeFlags{});
    }();
    return type;
}

// GTK on a thread of its own, as a GTK program's main loop.
class GtkForm {
public:
    // True once GTK's main loop runs, false when GTK finds no display. The other thread sets the
    // widget pointers before it fulfils the promise, so the caller may read them after a true
    // answer.
    bool start() {
        std::promise<bool> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, &ready] { main(ready); });
        if (started.wait_for(30s) != std::future_status::ready || !started.get()) return false;
        return true;
    }
    // A test skipped before start has no thread to stop. Otherwise the quit call is handed over
    // like other work, since it ends the loop it runs in, and join waits until main has taken the
    // window down.
    ~GtkForm() {
        if (!thread_.joinable()) return;
        run([] { gtk_main_quit(); });
        thread_.join();
    }

    // Runs `work` on GTK's thread and answers its result.
    template <class F>
    auto run(F work) -> decltype(work()) {
        using R = decltype(work());
        // The packaged task carries a result or an exception back through its future. It can only
        // be moved, while std::function wants something copyable, hence the shared pointer. Never
        // call run on GTK's thread: it would wait for work that only it can do.
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
        auto answer = task->get_future();
        // GLib lets other threads add a source to the main loop, which is the way in here. At
        // default priority the work is not put off behind redraws, as it would be at idle
        // priority.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                // One run is enough; on removal GLib calls the last argument, which deletes the
                // function object.
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>([task] { (*task)(); }),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        EXPECT_EQ(answer.wait_for(20s), std::future_status::ready) << "GTK's thread did not answer";
        return answer.get();
    }

    void set_text(GtkWidget* field, const std::string& text) {
        run([field, text] {
            if (GTK_IS_TEXT_VIEW(field)) {
                gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(field)), text.c_str(), -1);
            } else {
                gtk_entry_set_text(GTK_ENTRY(field), text.c_str());
            }
        });
    }
    // Offsets count characters, not bytes, for both kinds of field: in "Grüße aus Köln" 6 to 9 is
    // "aus", although ü and ß take two bytes each.
    void select(GtkWidget* field, int start, int end) {
        run([field, start, end] {
            if (GTK_IS_TEXT_VIEW(field)) {
                GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(field));
                GtkTextIter a, b;
                gtk_text_buffer_get_iter_at_offset(buffer, &a, start);
                gtk_text_buffer_get_iter_at_offset(buffer, &b, end);
                // The first position is where the caret goes, so it lands at the end of the
                // selection.
                gtk_text_buffer_select_range(buffer, &b, &a);
            } else {
                gtk_editable_select_region(GTK_EDITABLE(field), start, end);
            }
        });
    }
    // The field's selection as GTK has it: [start, end), or the caret twice.
    std::pair<int, int> selection(GtkWidget* field) {
        return run([field] {
            if (GTK_IS_TEXT_VIEW(field)) {
                GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(field));
                GtkTextIter a, b;
                // Without a selection both iterators are set to the caret, so the view needs no
                // case of its own, unlike the entry below.
                gtk_text_buffer_get_selection_bounds(buffer, &a, &b);
                return std::pair<int, int>(gtk_text_iter_get_offset(&a), gtk_text_iter_get_offset(&b));
            }
            int a = 0, b = 0;
            // An entry without a selection answers false; its caret position then serves as both
            // ends.
            if (!gtk_editable_get_selection_bounds(GTK_EDITABLE(field), &a, &b)) a = b = gtk_editable_get_position(GTK_EDITABLE(field));
            return std::pair<int, int>(std::min(a, b), std::max(a, b));
        });
    }
    void focus(GtkWidget* field) {
        run([field] { gtk_widget_grab_focus(field); });
    }
    // Changes the entry's text every few milliseconds until stopped.
    void keep_typing(bool on) {
        // typing_ is touched only on GTK's thread, here and at the end of main, so it needs no
        // lock. A second call with the same value changes nothing, so there is at most one timer.
        run([this, on] {
            if (on && !typing_) {
                typing_ = g_timeout_add(3, [](gpointer data) -> gboolean {
                    auto* self = static_cast<GtkForm*>(data);
                    // The growing number makes every text differ from the one before, so each tick
                    // is a real change. The fixed start "Wert " is what the readers check.
                    const std::string text = "Wert " + std::to_string(++self->typed_);
                    gtk_entry_set_text(GTK_ENTRY(self->entry), text.c_str());
                    return G_SOURCE_CONTINUE;
                }, this);
            } else if (!on && typing_) {
                g_source_remove(typing_);
                // Zero means that no timer runs; a stale id would be removed a second time when
                // main ends.
                typing_ = 0;
            }
        });
    }

    // Made on GTK's thread and owned by GTK. Other threads only pass these pointers around and use
    // the widgets inside run.
    GtkWidget* window = nullptr;
    GtkWidget* entry = nullptr;
    GtkWidget* secret = nullptr;
    GtkWidget* view = nullptr;

private:
    void main(std::promise<bool>& ready) {
        // Stored before any widget exists, so the probe can tell the threads apart from the first
        // read on.
        gtk_thread = std::this_thread::get_id();
        if (!gtk_init_check(nullptr, nullptr)) {
            ready.set_value(false);
            return;
        }
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), "Orvi form");
        gtk_window_set_default_size(GTK_WINDOW(window), 400, 240);
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        entry = GTK_WIDGET(g_object_new(probe_entry_type(), nullptr));
        secret = gtk_entry_new();
        gtk_entry_set_visibility(GTK_ENTRY(secret), FALSE);
        gtk_entry_set_text(GTK_ENTRY(secret), "hunter2");
        view = gtk_text_view_new();
        gtk_widget_set_size_request(view, 380, 120);
        gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), secret, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(window), box);
        gtk_widget_show_all(window);
        gtk_window_present(GTK_WINDOW(window));
        gtk_widget_grab_focus(entry);
        // Ready once the main loop runs: work handed over from then on runs on this thread.
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer data) -> gboolean {
                static_cast<std::promise<bool>*>(data)->set_value(true);
                return G_SOURCE_REMOVE;
            },
            &ready, nullptr);
        gtk_main();
        // Still on GTK's thread, so no handing over is needed. The timer goes before the window,
        // because the loop below could still fire it and it would write to a destroyed entry.
        if (typing_) g_source_remove(typing_);
        gtk_widget_destroy(window);
        while (gtk_events_pending()) gtk_main_iteration();
    }

    std::thread thread_;
    guint typing_ = 0;
    int typed_ = 0;
};

// An error comes back in angle brackets, so a comparison fails without a special case. Count and
// text are two calls, and a change between them can give a cut text; a caller that polls simply
// asks again.
std::string whole_text(Accessibility& access, const Accessible& element) {
    auto count = access.character_count(element);
    if (!count) return "<" + count.error() + ">";
    auto text = access.text(element, {0, *count});
    return text ? *text : "<" + text.error() + ">";
}

class AtspiGtkTest : public ::testing::Test {
protected:
    // The order counts. The window manager needs the display, and GTK reads DISPLAY and
    // DBUS_SESSION_BUS_ADDRESS when it starts, so both are set before the form. The backing is
    // opened last, with GTK already running.
    void SetUp() override {
        if (xvfb.display.empty()) GTEST_SKIP() << "Xvfb could not start on this machine";
        if (!std::filesystem::exists("/usr/libexec/at-spi-bus-launcher")) GTEST_SKIP() << "at-spi2-core is not installed";
        // On a bare X server nobody hands a new window the keyboard focus, and the fields need it
        // to count as focused.
        wm = std::make_unique<Child>(std::vector<std::string>{"openbox", "--sm-disable"}, xvfb.display);
        bus = std::make_unique<Child>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
            xvfb.display);
        // The daemon writes its address to standard output, as asked by --print-address=1, and
        // this line is also the sign that it is up.
        auto address = bus->line(10s);
        ASSERT_TRUE(address && !address->empty()) << "dbus-daemon gave no address";
        bus_env = std::make_unique<test::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address->c_str());
        display_env = std::make_unique<test::ScopedEnv>("DISPLAY", xvfb.display.c_str());
        ASSERT_TRUE(form.start()) << "GTK could not start on " << xvfb.display;
        auto opened = atspi_accessibility_factory()();
        ASSERT_TRUE(opened) << opened.error();
        access = *opened;
    }
    void TearDown() override { access.reset(); }

    // The element of `field` once it has the focus, found by the text it shows.
    std::optional<Accessible> focused_as(GtkWidget* field, const std::string& text) {
        // The text is the only mark by which the element is recognised, so it must be one that no
        // other field shows.
        form.set_text(field, text);
        form.focus(field);
        std::optional<Accessible> found;
        // Focus and text reach the backing over a bus, some time after GTK changed them, so both
        // are asked for again until they fit. After 20 s the answer stays empty.
        eventually(
            [&] {
                // Two layers are checked before the element is used: whether the call worked, and
                // whether anything has the focus.
                auto focused = access->focused_element();
                if (focused && *focused && whole_text(*access, **focused) == text) found = **focused;
                return found.has_value();
            },
            20s);
        return found;
    }

    // NO_AT_BRIDGE would keep GTK from loading its bridge, and AT_SPI_BUS_ADDRESS would lead past
    // the private session bus. Declared first, both settings hold before a child process or GTK
    // starts.
    test::ScopedEnv bridge_env{"NO_AT_BRIDGE", nullptr};
    test::ScopedEnv bus_override_env{"AT_SPI_BUS_ADDRESS", nullptr};
    test::Xvfb xvfb;
    // Members go in reverse order: the backing, then the form with GTK's thread, then the
    // environment, and only then the bus, the window manager and the X server they relied on.
    std::unique_ptr<Child> wm, bus;
    std::unique_ptr<test::ScopedEnv> bus_env, display_env;
    GtkForm form;
    std::shared_ptr<Accessibility> access;
};

// Reads of this process's own field from other threads while GTK changes it: the bridge answers
// them on GTK's thread, which stays the only one running the field's accessibility code.
TEST_F(AtspiGtkTest, ReadsFromOtherThreadsLeaveTheBridgeOnGtksThread) {
    // The first text already begins with "Wert ", so a read that comes before the timer's first
    // tick fits as well.
    auto entry = focused_as(form.entry, "Wert 0");
    ASSERT_TRUE(entry) << "the entry never became the focused element";
    form.keep_typing(true);
    std::atomic<int> failed{0};
    std::atomic<int> odd{0};
    std::string last_error;
    std::mutex error_mutex;
    // Each reader calls the factory itself and uses the element found through the fixture's
    // backing.
    auto reader = [&] {
        auto opened = atspi_accessibility_factory()();
        if (!opened) {
            ++failed;
            return;
        }
        Accessibility& mine = **opened;
        for (int i = 0; i < 150; ++i) {
            auto focused = mine.focused_element();
            // The range reaches past the end of the text on purpose; such a read must succeed and
            // bring what there is.
            auto text = mine.text(*entry, {0, 64});
            auto spans = mine.selections(*entry);
            auto focus = mine.state(*entry, AccessibleState::Focused);
            if (!focused || !text || !spans || !focus) {
                ++failed;
                std::lock_guard<std::mutex> lk(error_mutex);
                // Both readers may write here, hence the mutex. The test reads the string after
                // joining them and needs no lock.
                last_error = !focused ? focused.error() : !text ? text.error() : !spans ? spans.error() : focus.error();
            } else if (text->rfind("Wert ", 0) != 0 || !*focus) {
                // Counts answers that arrived but do not fit: a text with another beginning, or an
                // entry that seems to have lost the focus.
                ++odd;
            }
        }
    };
    std::thread a(reader), b(reader);
    a.join();
    b.join();
    // Typing stops only after both readers have ended, so the text keeps changing during all their
    // rounds.
    form.keep_typing(false);
    EXPECT_EQ(failed.load(), 0) << last_error;
    EXPECT_EQ(odd.load(), 0);
    // Two readers of 150 rounds with one text read each make 300. The lower bound also shows that
    // the probe was in use; without it, zero reads elsewhere would prove nothing.
    EXPECT_GE(reads_on_gtk_thread.load(), 300);
    EXPECT_EQ(reads_elsewhere.load(), 0) << "the entry's accessible was read off GTK's thread";
}

struct FieldCase {
    const char* name;
    // A pointer to member, so the table only names the field and the widget is taken from the
    // running form.
    GtkWidget* GtkForm::*field;
    const char* text;
    // A selection set in GTK and the text it covers.
    TextSpan selected;
    const char* selected_text;
    // The line of an offset.
    std::int64_t offset;
    // Ends are excluded. In "erste Zeile\nzweite Zeile" the line break is character 11, so offset
    // 15 lies in the line from 12 to 24. An entry has a single line: offset 11 of "Grüße aus Köln"
    // gives 0 to 14.
    TextSpan line;
};

TEST_F(AtspiGtkTest, FieldReadsSelectionsAndLinesOfAnEntryAndATextView) {
    auto probed = probe_accessibility_bus();
    ASSERT_TRUE(probed.ok()) << probed.error();
    EXPECT_FALSE(probed->empty());
    const FieldCase cases[] = {
        {"entry", &GtkForm::entry, "Grüße aus Köln", {6, 9}, "aus", 11, {0, 14}},
        {"text view", &GtkForm::view, "erste Zeile\nzweite Zeile", {6, 11}, "Zeile", 15, {12, 24}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GtkWidget* field = form.*c.field;
        auto element = focused_as(field, c.text);
        ASSERT_TRUE(element) << "the field never became the focused element";
        // The fallbacks from here on differ from the expected values, so a failed call fails its
        // check instead of passing for a right answer.
        EXPECT_EQ(access->role(*element).value_or(AccessibleRole::Other), AccessibleRole::Edit);
        EXPECT_EQ(access->is_password(*element).value_or(true), false);
        EXPECT_EQ(access->has_text(*element).value_or(false), true);
        EXPECT_EQ(access->process_id(*element).value_or(0), static_cast<std::uint32_t>(::getpid()));
        EXPECT_EQ(access->state(*element, AccessibleState::Focused).value_or(false), true);
        EXPECT_EQ(access->state(*element, AccessibleState::Enabled).value_or(false), true);
        EXPECT_EQ(access->state(*element, AccessibleState::Offscreen).value_or(true), false);
        EXPECT_EQ(access->read_only(*element, {0, 1}).value_or(true), false);
        // "Grüße aus Köln" has 14 characters in 17 bytes, so a count of bytes would show here.
        EXPECT_EQ(access->character_count(*element).value_or(-1),
                  static_cast<std::int64_t>(g_utf8_strlen(c.text, -1)));

        // Set in GTK and read through the backing; further down the same path is checked the other
        // way round.
        form.select(field, static_cast<int>(c.selected.start), static_cast<int>(c.selected.end));
        auto spans = access->selections(*element);
        ASSERT_TRUE(spans) << spans.error();
        EXPECT_EQ(*spans, (std::vector<TextSpan>{c.selected}));
        EXPECT_EQ(access->text(*element, c.selected).value_or("<failed>"), c.selected_text);
        auto line = access->line_at(*element, c.offset);
        ASSERT_TRUE(line) << line.error();
        EXPECT_EQ(*line, c.line);

        // Selecting from here moves GTK's selection, and an empty span places the caret.
        ASSERT_TRUE(access->select(*element, {0, 5}));
        EXPECT_EQ(form.selection(field), std::make_pair(0, 5));
        ASSERT_TRUE(access->select(*element, {3, 3}));
        EXPECT_EQ(form.selection(field), std::make_pair(3, 3));
        spans = access->selections(*element);
        ASSERT_TRUE(spans) << spans.error();
        EXPECT_EQ(*spans, (std::vector<TextSpan>{TextSpan{3, 3}}));

        // Up the tree to the application within a few steps.
        std::optional<Accessible> up = *element;
        // The walk ends at an element without a parent. Asking the field itself is step one, so
        // two steps mean that it has at least one ancestor, and the limit of 20 ends a walk that
        // goes in circles.
        int steps = 0;
        while (up && steps < 20) {
            auto parent = access->parent(*up);
            ASSERT_TRUE(parent) << parent.error();
            up = *parent;
            ++steps;
        }
        EXPECT_GE(steps, 2);
        EXPECT_LT(steps, 20);
    }
    // The password entry shows no text to find it by: the focus moves to a password element.
    form.focus(form.secret);
    EXPECT_TRUE(eventually(
        [&] {
            // A failed password query counts as no, so the wait goes on until a clear yes.
            auto focused = access->focused_element();
            return focused && *focused && access->is_password(**focused).value_or(false);
        },
        20s));
}

TEST_F(AtspiGtkTest, FocusEventsMoveTheFocusedElementAndTextWatchesSeeChangesUntilDropped) {
    auto entry = focused_as(form.entry, "eins");
    ASSERT_TRUE(entry);
    auto view = focused_as(form.view, "zwei");
    ASSERT_TRUE(view);
    EXPECT_NE(*entry, *view);
    form.focus(form.entry);
    // The text is not touched this time: the entry must be recognised as the same element it was
    // before. A failed query counts as no focus and is repeated.
    EXPECT_TRUE(eventually([&] { return access->focused_element().value_or(std::nullopt) == entry; }, 20s));

    // Declared before the watches, so the counters are still there when the last callback is
    // dropped.
    std::atomic<int> first{0}, second{0}, entry_changes{0};
    auto one = access->watch_text(*view, [&] { ++first; });
    ASSERT_TRUE(one) << one.error();
    // A control: only the view's text changes after this, so this count has to stay at zero.
    auto on_entry = access->watch_text(*entry, [&] { ++entry_changes; });
    ASSERT_TRUE(on_entry) << on_entry.error();
    form.set_text(form.view, "zwei drei");
    EXPECT_TRUE(eventually([&] { return first.load() > 0; }, 20s));

    auto two = access->watch_text(*view, [&] { ++second; });
    ASSERT_TRUE(two) << two.error();
    one->reset();
    // One set_text may be reported more than once, so the later check compares with the count at
    // this point and not with 1.
    const int before = first.load();
    form.set_text(form.view, "zwei drei vier");
    // The second watch sees the same change, so its call shows that the news has arrived. Without
    // this wait, an unchanged first count might only mean that nothing had come in yet.
    EXPECT_TRUE(eventually([&] { return second.load() > 0; }, 20s));
    EXPECT_EQ(first.load(), before) << "a dropped watch still ran";
    EXPECT_EQ(entry_changes.load(), 0) << "a watch ran for another element's change";
}

// A socket that takes connections and never says a word.
class SilentSocket {
public:
    // The kernel completes connections to a listening socket without an accept call. A client
    // therefore connects at once, sends its greeting and waits for an answer that does not come.
    explicit SilentSocket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0) {
            ADD_FAILURE() << "the silent socket could not listen: " << std::strerror(errno);
        }
    }
    // Closing a Unix socket leaves its file behind, so the file is removed too. The error code
    // overload reports a failure without throwing, which a destructor must not do.
    ~SilentSocket() {
        if (fd_ >= 0) ::close(fd_);
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }

private:
    std::string path_;
    int fd_ = -1;
};

// Owns org.a11y.Bus on a session bus and never answers a call.
class SilentA11yOwner {
public:
    explicit SilentA11yOwner(const std::string& address) {
        GError* error = nullptr;
        // A connection of its own, so closing it later affects nobody else. The bus flag makes
        // GDBus send the opening Hello, without which a message bus accepts no other call.
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!connection_) {
            ADD_FAILURE() << (error ? error->message : "no connection");
            g_clear_error(&error);
            return;
        }
        // Installed before the name is requested, so no call can arrive ahead of it. Without the
        // filter GDBus would answer an unknown call with an error at once, and the caller would
        // never meet silence.
        g_dbus_connection_add_filter(
            connection_,
            [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
                // Only calls are dropped. Replies have to pass, or the name request below would
                // wait for its answer until it times out.
                if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
                    // The filter owns the message: it either hands it back or releases it, and
                    // returning null ends its handling.
                    g_object_unref(message);
                    return nullptr;
                }
                return message;
            },
            nullptr, nullptr);
        // A blocking call, limited to 5 s: once the constructor is done the bus has answered the
        // request, and the case can start.
        GVariant* owned = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", "org.a11y.Bus", 4u), G_VARIANT_TYPE("(u)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!owned) {
            ADD_FAILURE() << (error ? error->message : "RequestName failed");
            g_clear_error(&error);
            return;
        }
        g_variant_unref(owned);
    }
    // Closing the connection gives the name back to the bus, so the cases that follow on the same
    // bus meet no owner.
    ~SilentA11yOwner() {
        if (connection_) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
    }

private:
    GDBusConnection* connection_ = nullptr;
};

// A session bus that offers no services, so nothing can start an accessibility bus.
std::string bare_bus_config(const std::filesystem::path& dir) {
    // The configuration names no service folders, so the bus has nothing to start on demand. The
    // open policy is needed because a bus refuses what no rule allows, owning a name included.
    const auto file = dir / "bare-session.conf";
    std::ofstream(file) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:tmpdir="
                        << dir.string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\""
                           " eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    return file.string();
}

// Runs the factory on a thread of its own and answers its result, or nothing when it hangs.
std::optional<Result<std::shared_ptr<Accessibility>>> open_with_limit(std::chrono::seconds limit) {
    // Shared with the thread, so a factory that answers after the limit still finds a valid
    // promise.
    auto done = std::make_shared<std::promise<Result<std::shared_ptr<Accessibility>>>>();
    auto answer = done->get_future();
    // Detached, because joining would wait out the very hang this is meant to detect.
    std::thread([done] { done->set_value(atspi_accessibility_factory()()); }).detach();
    // An empty answer means a hang; a factory that failed in time still gives a Result, with its
    // error inside.
    if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

TEST(AtspiUnavailableTest, AMissingOrSilentAccessibilityBusIsUnavailableWithoutAHangOrACrash) {
    testing::TempDir dir;
    auto bare = std::make_unique<Child>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + bare_bus_config(dir.path()), "--nofork",
                                 "--nopidfile", "--print-address=1"},
        "");
    const auto bare_address = bare->line(10s);
    ASSERT_TRUE(bare_address && !bare_address->empty()) << "dbus-daemon gave no address";
    const std::string silent_path = (dir.path() / "silent").string();
    SilentSocket silent_socket(silent_path);

    struct Case {
        const char* name;
        // Without a value the variable is unset for the case, which differs from an empty address.
        std::optional<std::string> session_bus;
        std::optional<std::string> a11y_bus;
        bool silent_owner;
    };
    const Case cases[] = {
        {"no session bus", std::nullopt, std::nullopt, false},
        {"a session bus without an accessibility bus", *bare_address, std::nullopt, false},
        {"an accessibility bus owner that never answers", *bare_address, std::nullopt, true},
        {"an accessibility bus address that accepts and never answers", *bare_address, "unix:path=" + silent_path, false},
        {"an accessibility bus address nobody listens on", *bare_address,
         "unix:path=" + (dir.path() / "nobody").string(), false},
    };
    // Without DBUS_SESSION_BUS_ADDRESS, D-Bus clients look for a socket named bus in this folder.
    // Pointing it at the temporary folder keeps the machine's real session bus out of the test.
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
    // With a display, a bus address could still be found through the X server, so that way is
    // closed too.
    test::ScopedEnv display("DISPLAY", nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", c.session_bus ? c.session_bus->c_str() : nullptr);
        test::ScopedEnv a11y("AT_SPI_BUS_ADDRESS", c.a11y_bus ? c.a11y_bus->c_str() : nullptr);
        // Lives for one round of the loop, and goes before the two variables are restored.
        std::unique_ptr<SilentA11yOwner> owner;
        if (c.silent_owner) owner = std::make_unique<SilentA11yOwner>(*bare_address);
        // The limit only separates a hang from a slow answer and says nothing about how long
        // opening should take.
        auto opened = open_with_limit(60s);
        ASSERT_TRUE(opened) << "the accessibility backing did not answer";
        ASSERT_FALSE(*opened) << "opened without an accessibility bus";
        // rfind with position 0 checks the beginning only: the message must start with the fixed
        // text and may go on with details.
        EXPECT_EQ(opened->error().rfind(kAccessibilityBusUnavailable, 0), 0u) << opened->error();
        // The probe made before GTK starts gives up within its own limits too.
        auto probed = probe_accessibility_bus();
        ASSERT_FALSE(probed.ok()) << "found " << *probed;
        EXPECT_EQ(probed.error().rfind(kAccessibilityBusUnavailable, 0), 0u) << probed.error();
    }
}

}  // namespace
}  // namespace orvi::platform
