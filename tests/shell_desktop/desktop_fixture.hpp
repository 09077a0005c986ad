// A real desktop for the desktop shell's tests: one Xvfb with openbox for the test program
// (GTK opens its display once per process), a private session bus, a web root holding the
// probe page, and a shell whose main loop runs on a thread of its own. The probe page answers
// events: "probe" invokes a command and reports the reply, "hostile" does so with arguments nested,
// wide or long up to or beyond the channel's limits, "img" loads an image, "drop" posts its frame, "emit" emits
// an event of its own, "drag" makes every primary press ask for a window move (its reply comes
// back as "drag-reply"), "route" changes the address's fragment, "burst" posts many costly calls at
// once, "emits" posts large emits at once and may then hold the page's process; every event it gets
// (a long text payload as its length) and its greeting (with the fragment it was loaded at) come
// back as "report" commands.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "insertion_x11/desktop_session.hpp"
#include "shell/detail/acl.hpp"
#include "shell/desktop/desktop_shell.hpp"
#include "support/temp_dir.hpp"

// Xlib last: its macros would replace the core's type names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace orvi::shell::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// WebKit starts a web process and a network process per context: under the sanitizers on a
// loaded machine the first page takes seconds.
constexpr auto kPageLimit = 60s;

inline const char* kProbeScript = R"JS((function () {
  var ch = window.__orviNative;
  var next = 1;
  var pending = {};
  function invoke(cmd, args, extra) {
    var id = next++;
    var m = { type: 'invoke', id: id, cmd: cmd, args: args || {} };
    if (extra) for (var k in extra) m[k] = extra[k];
    ch.post(JSON.stringify(m));
    return new Promise(function (resolve) { pending[id] = resolve; });
  }
  function report(body) { invoke('report', body); }
  // Arguments nested `depth` arrays, holding `members` members (`copies` objects of them in a
  // list) or a text of `bytes` bytes, as raw text.
  function hostileValue(p) {
    var value = '';
    if (p.depth) value = '['.repeat(p.depth) + '0' + ']'.repeat(p.depth);
    else if (p.bytes) value = '"' + 'x'.repeat(p.bytes) + '"';
    else {
      for (var i = 0; i < p.members; i++) value += (i ? ',"k' : '{"k') + i + '":0';
      value += '}';
      if (p.copies) value = '[' + new Array(p.copies).fill(value).join(',') + ']';
    }
    return value;
  }
  var dragging = false;
  document.addEventListener('mousedown', function (e) {
    if (!dragging || e.button !== 0) return;
    invoke('plugin:window|start_dragging').then(function (rep) {
      report({ kind: 'drag-reply', ok: rep.ok, value: rep.ok ? null : rep.error });
    });
  });
  ch.attach(function (text) {
    var m = JSON.parse(text);
    if (m.type === 'hello') {
      report({ kind: 'hello', label: m.label, hash: location.hash, search: location.search, inlineRan: !!window.inlineRan, inlineStyle: getComputedStyle(document.body).color });
    } else if (m.type === 'reply') {
      var r = pending[m.id];
      delete pending[m.id];
      if (r) r(m);
    } else if (m.type === 'event') {
      var p = m.payload || {};
      if (m.event === 'probe') {
        invoke(p.cmd, p.args || {}, p.extra).then(function (rep) {
          report({ kind: 'probe', tag: p.tag, ok: rep.ok, value: rep.ok ? rep.value : rep.error });
        });
      } else if (m.event === 'hostile') {
        // A call with hostile arguments to `cmd` (else "echo").
        var id = next++;
        var value = hostileValue(p);
        pending[id] = function (rep) { report({ kind: 'probe', tag: p.tag, ok: rep.ok, value: rep.ok ? rep.value : rep.error }); };
        ch.post('{"type":"invoke","id":' + id + ',"cmd":"' + (p.cmd || 'echo') + '","args":{"a":' + value + '}}');
      } else if (m.event === 'burst') {
        // `count` such calls posted at once; each answer comes back as "burst" with its number.
        var args = hostileValue(p);
        for (var n = 0; n < p.count; n++) {
          var bid = next++;
          pending[bid] = (function (n) {
            return function (rep) { report({ kind: 'burst', tag: p.tag, n: n, ok: rep.ok, value: rep.ok ? rep.value : rep.error }); };
          })(n);
          ch.post('{"type":"invoke","id":' + bid + ',"cmd":"' + p.cmd + '","args":{"a":' + args + '}}');
        }
      } else if (m.event === 'emits') {
        // Emits of a text of `bytes` bytes to each of `targets` ("" for every window) posted at
        // once, each answer back as "emitted"; then a "mark" report; then, with `hold`, a call to
        // that address that holds the page's process until it is answered.
        var big = 'x'.repeat(p.bytes);
        p.targets.forEach(function (t, n) {
          var out = { type: 'emit', id: next++, event: 'from-page', payload: big };
          if (t) out.target = t;
          pending[out.id] = function (rep) { report({ kind: 'emitted', tag: p.tag, n: n, ok: rep.ok, value: rep.ok ? rep.value : rep.error }); };
          ch.post(JSON.stringify(out));
        });
        report({ kind: 'mark', tag: p.tag });
        if (p.hold) {
          var x = new XMLHttpRequest();
          x.open('GET', p.hold, false);
          try { x.send(); } catch (e) {}
        }
      } else if (m.event === 'img') {
        var img = new Image();
        img.onload = function () { report({ kind: 'img', tag: p.tag, ok: true }); };
        img.onerror = function () { report({ kind: 'img', tag: p.tag, ok: false }); };
        img.src = p.src;
      } else if (m.event === 'drop') {
        ch.post(JSON.stringify(p.frame));
      } else if (m.event === 'emit') {
        var out = { type: 'emit', event: 'from-page', payload: p.payload };
        if (p.target) out.target = p.target;
        if (p.tag) {
          // An emit that asks for an answer, reported as a probe.
          out.id = next++;
          pending[out.id] = function (rep) { report({ kind: 'probe', tag: p.tag, ok: rep.ok, value: rep.ok ? rep.value : rep.error }); };
        }
        ch.post(JSON.stringify(out));
      } else if (m.event === 'route') {
        history.replaceState(null, '', p.hash);
        report({ kind: 'routed', hash: location.hash });
      } else if (m.event === 'drag') {
        dragging = true;
        report({ kind: 'drag-armed' });
      } else {
        var payload = typeof m.payload === 'string' && m.payload.length > 1000 ? { length: m.payload.length } : m.payload;
        report({ kind: 'event', event: m.event, payload: payload, sender: m.sender === undefined ? null : m.sender });
      }
    }
  });
  ch.post(JSON.stringify({ type: 'open' }));
})();
)JS";

inline void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// 1×1 PNG.
inline std::string tiny_png() {
    static const unsigned char bytes[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
        0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff,
        0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// The process's desktop: Xvfb, openbox and a session bus, made once and kept to the end.
class DesktopEnvironment {
public:
    // Kept to the process's end: its programs end with the process (they are started with a
    // parent-death signal), so GTK never sees its display go away while it still runs.
    static DesktopEnvironment& get() {
        static DesktopEnvironment* env = new DesktopEnvironment();
        return *env;
    }
    bool ok() const { return ok_; }
    const std::string& display() const { return display_; }
    const fs::path& home() const { return home_.path(); }
    const std::string& bus_address() const { return bus_address_; }

    // Runs `job` on the one thread that uses GTK and WebKit in this process (WebKit binds
    // itself to the first thread that uses it); jobs run one after the other.
    std::future<void> on_ui(std::function<void()> job) {
        auto task = std::make_shared<std::packaged_task<void()>>(std::move(job));
        auto done = task->get_future();
        {
            std::lock_guard<std::mutex> lk(jobs_mutex_);
            jobs_.push_back([task] { (*task)(); });
        }
        jobs_changed_.notify_all();
        return done;
    }

private:
    void ui_loop() {
        while (true) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lk(jobs_mutex_);
                jobs_changed_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    DesktopEnvironment() {
        xvfb_ = std::make_unique<orvi::test::Child>(
            std::vector<std::string>{"setpriv", "--pdeathsig", "TERM", "Xvfb", "-displayfd", "1", "-nolisten", "tcp",
                                     "-screen", "0", "640x480x24"},
            "");
        if (auto number = xvfb_->line(10s); number && !number->empty()) display_ = ":" + *number;
        if (display_.empty()) return;
        ::setenv("DISPLAY", display_.c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("GDK_BACKEND", "x11", 1);
        // As on a user's desktop: no switch that changes how WebKit draws.
        ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
        ::setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home_.path() / "cache").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
        // A session bus of our own: notifications and the indicator talk over it.
        bus_ = std::make_unique<orvi::test::Child>(
            std::vector<std::string>{"setpriv", "--pdeathsig", "TERM", "dbus-daemon", "--session", "--nofork",
                                     "--print-address"},
            display_);
        if (auto address = bus_->line(10s)) {
            bus_address_ = *address;
            ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
        }
        wm_ = std::make_unique<orvi::test::Child>(
            std::vector<std::string>{"setpriv", "--pdeathsig", "TERM", "openbox", "--sm-disable"}, display_);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!wm_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
        // GDK's complaints are faults of ours (an unbalanced freeze of a window's updates, a
        // call on a window that is gone): they end the test program.
        g_log_set_fatal_mask("Gdk", static_cast<GLogLevelFlags>(G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL));
        ui_ = std::thread([this] { ui_loop(); });
        bool display = false;
        on_ui([&] { display = desktop_display_available(); }).wait();
        ok_ = wm_running() && display;
    }
    bool wm_running() const {
        Display* d = XOpenDisplay(display_.c_str());
        if (!d) return false;
        Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
        Atom type = 0;
        int bits = 0;
        unsigned long count = 0, after = 0;
        unsigned char* raw = nullptr;
        const bool found = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &bits,
                                              &count, &after, &raw) == Success &&
                           count == 1;
        if (raw) XFree(raw);
        XCloseDisplay(d);
        return found;
    }

    std::unique_ptr<orvi::test::Child> xvfb_;
    std::string display_;
    orvi::testing::TempDir home_;
    std::unique_ptr<orvi::test::Child> bus_;
    std::string bus_address_;
    std::unique_ptr<orvi::test::Child> wm_;
    bool ok_ = false;
    std::mutex jobs_mutex_;
    std::condition_variable jobs_changed_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread ui_;
};

// What the pages reported, in arrival order.
class Reports {
public:
    void push(json report) {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            items_.push_back(std::move(report));
        }
        changed_.notify_all();
    }
    // The first report (taken out) that `match` accepts, waiting up to `limit`.
    std::optional<json> take(const std::function<bool(const json&)>& match, std::chrono::milliseconds limit = kPageLimit) {
        std::unique_lock<std::mutex> lk(mutex_);
        std::optional<json> found;
        changed_.wait_for(lk, limit, [&] {
            for (auto it = items_.begin(); it != items_.end(); ++it) {
                if (match(*it)) {
                    found = std::move(*it);
                    items_.erase(it);
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<json> items_;
};

class DesktopFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (!DesktopEnvironment::get().ok()) GTEST_SKIP() << "no Xvfb with openbox on this machine";
        write_text(web() / "index.html",
                   "<!doctype html><html><head><meta charset=utf-8><script src=\"probe.js\"></script>"
                   "<script>window.inlineRan = true;</script></head>"
                   "<body style=\"color: rgb(1, 2, 3); margin: 0; background: #2d6cdf\"><h1>probe</h1></body></html>");
        write_text(web() / "probe.js", kProbeScript);
        // The program's icon beside the pages, as the built front end carries it.
        write_text(web() / "icons" / "hicolor" / "scalable" / "apps" / "orvi-daruza.svg",
                   "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\">"
                   "<circle cx=\"32\" cy=\"32\" r=\"30\" fill=\"#1a73e8\"/></svg>");
        // A page whose visible part is one rounded bar in a larger, transparent window.
        write_text(web() / "shape.html",
                   "<!doctype html><html><head><meta charset=utf-8><script src=\"probe.js\"></script></head>"
                   "<body style=\"margin: 0; background: transparent\"><div data-window-shape style=\"position: absolute;"
                   " left: 4px; top: 9px; width: 300px; height: 36px; border-radius: 18px; background: #fff\"></div>"
                   "</body></html>");
        write_text(audio() / "sub" / "dot.png", tiny_png());
        write_text(dir.path() / "outside" / "dot.png", tiny_png());
        std::promise<void> ready;
        auto started = ready.get_future();
        ui = DesktopEnvironment::get().on_ui([this, &ready] {
            DesktopShellConfig config{web(), app_id};
            config.page_open_limit = page_open_limit;
            config.room_poll = room_poll;
            shell = std::make_unique<DesktopShell>(std::move(config));
            start_status = shell->start();
            shell->allow_asset_folder(audio().string());
            shell->set_invoke_handler([this](Invocation inv) { return handle(std::move(inv)); });
            shell->set_shell_command_handler([](Invocation inv) {
                inv.reply.resolve(OrderedJson("handled"));
                return true;
            });
            ready.set_value();
            shell->run();
            extra_teardown_on_ui();
            shell.reset();
        });
        started.wait();
        ASSERT_TRUE(start_status) << start_status.error();
    }

    void TearDown() override {
        if (!ui.valid()) return;
        shell->exit(0);
        ui.wait();
    }

    // Hooks for the tests; run on the main thread.
    virtual bool handle(Invocation inv) {
        if (inv.command == "report") {
            json r = inv.args;
            r["window"] = inv.window_label;
            reports.push(std::move(r));
            inv.reply.resolve(OrderedJson());
            return true;
        }
        if (inv.command == "echo") {
            {
                std::lock_guard<std::mutex> lk(seen_mutex);
                seen.push_back(inv.window_label);
            }
            inv.reply.resolve(OrderedJson(inv.args));
            return true;
        }
        return false;
    }
    virtual void extra_teardown_on_ui() {}

    fs::path web() const { return dir.path() / "web"; }
    fs::path audio() const { return dir.path() / "roaming" / "audio"; }

    // Creates a window on the probe page and waits for its greeting.
    json open_window(WindowSpec spec) {
        if (spec.url == "index.html") spec.url = "index.html";
        const std::string label = spec.label;
        auto created = shell->create_window(spec);
        EXPECT_TRUE(created) << created.error();
        auto hello = reports.take([&](const json& r) { return r["kind"] == "hello" && r["window"] == label; });
        EXPECT_TRUE(hello) << "the page of " << label << " did not greet";
        return hello.value_or(json());
    }
    json open_window(const std::string& label) {
        WindowSpec spec;
        spec.label = label;
        spec.visible = true;
        spec.width = 320;
        spec.height = 240;
        return open_window(spec);
    }

    // The reply the page of `label` got for `cmd`.
    // A call with arguments nested `depth` deep, or (depth 0) an object of `members` members.
    json hostile_probe(const std::string& label, int depth, int members, OrderedJson more = OrderedJson::object()) {
        const std::string tag = start_hostile(label, depth, members, std::move(more));
        auto r = reports.take([&](const json& x) { return x["kind"] == "probe" && x["tag"] == tag; });
        EXPECT_TRUE(r) << "no reply to the hostile call in " << label;
        return r.value_or(json{{"ok", true}, {"value", "no reply"}});
    }

    // Sends the hostile call; answers the tag its report will carry.
    std::string start_hostile(const std::string& label, int depth, int members,
                              OrderedJson more = OrderedJson::object()) {
        const std::string tag = label + "#" + std::to_string(++tags);
        OrderedJson payload{{"tag", tag}, {"depth", depth}, {"members", members}};
        for (auto& [key, value] : more.items()) payload[key] = value;
        shell->emit(EventTarget::one(label), "hostile", payload);
        return tag;
    }

    json probe(const std::string& label, const std::string& cmd, json args = json::object(), json extra = nullptr) {
        const std::string tag = label + "#" + std::to_string(++tags);
        json payload{{"tag", tag}, {"cmd", cmd}, {"args", std::move(args)}};
        if (!extra.is_null()) payload["extra"] = std::move(extra);
        shell->emit(EventTarget::one(label), "probe", OrderedJson(payload));
        auto r = reports.take([&](const json& x) { return x["kind"] == "probe" && x["tag"] == tag; });
        EXPECT_TRUE(r) << "no reply to " << cmd << " in " << label;
        return r.value_or(json{{"ok", false}, {"value", "no reply"}});
    }

    orvi::testing::TempDir dir;
    // Set before SetUp by a test that waits for a page to be loaded again.
    std::chrono::milliseconds page_open_limit{15000};
    // Set before SetUp by a test that keeps the web engine's data elsewhere or waits for room.
    std::string app_id = "de.orvi.typing.test";
    std::chrono::milliseconds room_poll{2000};
    std::unique_ptr<DesktopShell> shell;
    Status start_status;
    std::future<void> ui;
    Reports reports;
    std::mutex seen_mutex;
    std::vector<std::string> seen;
    int tags = 0;
};

// X11 facts about a window, read as the window manager and other clients see them.
struct XWindowFacts {
    bool above = false;
    bool skip_taskbar = false;
    bool accepts_input = true;
    bool decorated = true;
    int x = 0, y = 0, width = 0, height = 0;
};

inline XWindowFacts x_facts(const std::string& display, unsigned long id) {
    XWindowFacts f;
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return f;
    auto atom = [&](const char* name) { return XInternAtom(d, name, False); };
    Atom type = 0;
    int bits = 0;
    unsigned long count = 0, after = 0;
    unsigned char* raw = nullptr;
    if (XGetWindowProperty(d, id, atom("_NET_WM_STATE"), 0, 64, False, XA_ATOM, &type, &bits, &count, &after, &raw) ==
            Success &&
        raw) {
        auto* atoms = reinterpret_cast<Atom*>(raw);
        for (unsigned long i = 0; i < count; ++i) {
            if (atoms[i] == atom("_NET_WM_STATE_ABOVE")) f.above = true;
            if (atoms[i] == atom("_NET_WM_STATE_SKIP_TASKBAR")) f.skip_taskbar = true;
        }
        XFree(raw);
    }
    if (XWMHints* hints = XGetWMHints(d, id)) {
        if (hints->flags & InputHint) f.accepts_input = hints->input != 0;
        XFree(hints);
    }
    raw = nullptr;
    if (XGetWindowProperty(d, id, atom("_MOTIF_WM_HINTS"), 0, 5, False, AnyPropertyType, &type, &bits, &count, &after,
                           &raw) == Success &&
        raw && count >= 3) {
        auto* values = reinterpret_cast<unsigned long*>(raw);
        if (values[0] & 2) f.decorated = values[2] != 0;
        XFree(raw);
    }
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(d, id, &attrs)) {
        Window child = 0;
        XTranslateCoordinates(d, id, DefaultRootWindow(d), 0, 0, &f.x, &f.y, &child);
        f.width = attrs.width;
        f.height = attrs.height;
    }
    XCloseDisplay(d);
    return f;
}

// Asks the window manager to close the window, as its close button does.
inline bool wm_close(const std::string& display, unsigned long id) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = id;
    e.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = 2;  // a pager or taskbar, as a user's request
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(d);
    XCloseDisplay(d);
    return true;
}

// Waits up to `limit` for `done`.
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// The colour of one pixel of the screen, as a person would see it: 0xRRGGBB.
inline unsigned long screen_pixel(const std::string& display, int x, int y) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return ~0UL;
    unsigned long rgb = ~0UL;
    if (XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap)) {
        rgb = XGetPixel(image, 0, 0) & 0xffffffUL;
        XDestroyImage(image);
    }
    XCloseDisplay(d);
    return rgb;
}

// A screenshot of the whole screen into the test log folder (ORVI_TEST_LOG_DIR, else the
// build's test-results/screenshots), for a person to look at.
inline fs::path screenshot(const std::string& display, const std::string& name) {
    const char* dir = std::getenv("ORVI_TEST_LOG_DIR");
    fs::path folder = dir ? fs::path(dir) : fs::current_path().parent_path() / "test-results" / "screenshots";
    fs::create_directories(folder);
    const fs::path file = folder / (name + ".png");
    const std::string command = "DISPLAY=" + display + " import -window root " + file.string() + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) return {};
    return file;
}

}  // namespace orvi::shell::test
