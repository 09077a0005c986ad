#include "platform/detail/x11_grabs.hpp"

#include <X11/Xproto.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include "base/ignore_result.hpp"
#include "platform/detail/keys.hpp"
#include "platform/detail/x11_desktop.hpp"

namespace orvi::platform::x11 {

namespace {

std::mutex g_batch_mutex;
// The display of the batch in progress and the serials of its refused requests; only the
// batch's thread (holding `g_batch_mutex`) meets errors of that display.
std::atomic<Display*> g_batch_display{nullptr};
std::vector<unsigned long> g_refused;

// The connections opened here; errors of other ones (a toolkit's) go to the handler that was
// there before.
std::mutex g_displays_mutex;
std::vector<Display*> g_displays;
XErrorHandler g_previous_handler = nullptr;

bool is_ours(Display* display) {
    std::lock_guard<std::mutex> lk(g_displays_mutex);
    return std::find(g_displays.begin(), g_displays.end(), display) != g_displays.end();
}

// The toolkit's own connection, once it is open: its errors no longer go to the toolkit's
// handler, which ends the process on any error it did not trap.
std::atomic<Display*> g_toolkit_display{nullptr};
std::mutex g_install_mutex;
bool g_installed = false;

// Another client may take a window away between two requests (a tray host or a panel that
// restarts); the toolkit does not trap every such request. The program goes on; the first
// errors are logged.
void note_toolkit_error(const XErrorEvent& error) {
    static std::atomic<int> logged{0};
    constexpr int kLogged = 20;
    const int n = logged.fetch_add(1);
    if (n >= kLogged) return;
    std::fprintf(stderr,
                 "orvi-daruza: X error %d on the desktop toolkit's connection (request %d.%d, resource 0x%lx), "
                 "passed over%s\n",
                 error.error_code, error.request_code, error.minor_code, error.resourceid,
                 n + 1 == kLogged ? " (further ones are not logged)" : "");
}

int on_x_error(Display* display, XErrorEvent* error) {
    if (display == g_batch_display.load()) {
        if (error->request_code == X_GrabKey) g_refused.push_back(error->serial);
        return 0;
    }
    // Ours are dropped: Xlib's own handler would end the process.
    if (is_ours(display)) return 0;
    // Errors inside the toolkit's own traps never reach this handler: it sets its own for them.
    if (display == g_toolkit_display.load()) {
        note_toolkit_error(*error);
        return 0;
    }
    return g_previous_handler ? g_previous_handler(display, error) : 0;
}

// Xlib ends the process from whichever thread finds its display gone. With connections on
// several threads, two of them would run the process's exit handlers at once (and free the same
// memory twice): the first one ends the process at once, the others wait for that.
int on_lost_display(Display*) {
    static std::atomic<bool> ending{false};
    if (!ending.exchange(true)) {
        static const char kText[] = "The connection to the X display was lost.\n";
        ignore_result(::write(2, kText, sizeof kText - 1), "nothing is left to tell when stderr is gone");
        ::_exit(1);
    }
    for (;;) ::pause();
}

// Once in place these stay: setting a handler again from another thread could land inside one
// of the toolkit's error traps, which save and restore the handler around them.
void set_handlers() {
    const XErrorHandler before = XSetErrorHandler(on_x_error);
    if (before != on_x_error) g_previous_handler = before;
    XSetIOErrorHandler(on_lost_display);
    g_installed = true;
}

void install_error_handler() {
    std::lock_guard<std::mutex> lk(g_install_mutex);
    if (!g_installed) set_handlers();
}

void guard_toolkit_display(Display* display) {
    std::lock_guard<std::mutex> lk(g_install_mutex);
    if (!display || g_toolkit_display.exchange(display) == display) return;
    // The toolkit put its handlers in place when it opened its display, over any of ours.
    set_handlers();
}

}  // namespace

std::string display_label(const std::string& name) {
    if (!name.empty()) return name;
    const char* env = std::getenv("DISPLAY");
    return env ? env : "(unset)";
}

Result<Display*> open_display(const std::string& name) {
    XInitThreads();
    install_error_handler();
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!display) return fail(fmt::format("X display {} could not be opened", display_label(name)));
    std::lock_guard<std::mutex> lk(g_displays_mutex);
    g_displays.push_back(display);
    return display;
}

void close_display(Display* display) {
    if (!display) return;
    {
        std::lock_guard<std::mutex> lk(g_displays_mutex);
        g_displays.erase(std::remove(g_displays.begin(), g_displays.end(), display), g_displays.end());
    }
    XCloseDisplay(display);
}

unsigned modifier_mask(std::uint8_t modifiers) {
    unsigned mask = 0;
    if (modifiers & keys::kCtrl) mask |= ControlMask;
    if (modifiers & keys::kAlt) mask |= Mod1Mask;
    if (modifiers & keys::kShift) mask |= ShiftMask;
    if (modifiers & keys::kWin) mask |= Mod4Mask;
    return mask;
}

GrabBatch::GrabBatch(Display* display, Window root) : display_(display), root_(root), lock_(g_batch_mutex) {
    install_error_handler();
    // Answers to earlier requests are not this batch's.
    XSync(display_, False);
    g_refused.clear();
    g_batch_display.store(display_);
}

GrabBatch::~GrabBatch() {
    if (g_batch_display.load() == display_)
        ignore_result(finish(), "a destructor has nowhere to report a failed ungrab");
}

void GrabBatch::grab(const KeyGrab& grab, GrabMode mode) {
    std::vector<unsigned long> serials;
    const int keyboard_mode = mode == GrabMode::Sync ? GrabModeSync : GrabModeAsync;
    for (unsigned variant : kLockVariants) {
        serials.push_back(NextRequest(display_));
        XGrabKey(display_, grab.keycode, grab.mask | variant, root_, False, GrabModeAsync, keyboard_mode);
        if (grab.mask == AnyModifier) break;  // holds the lock variants already
    }
    sent_.emplace_back(grab, std::move(serials));
}

std::vector<KeyGrab> GrabBatch::finish() {
    std::vector<KeyGrab> refused;
    if (g_batch_display.load() != display_) return refused;
    XSync(display_, False);
    for (const auto& [grab, serials] : sent_) {
        const bool failed = std::any_of(serials.begin(), serials.end(), [](unsigned long serial) {
            return std::find(g_refused.begin(), g_refused.end(), serial) != g_refused.end();
        });
        if (failed) refused.push_back(grab);
    }
    g_batch_display.store(nullptr);
    for (const auto& grab : refused) ungrab(display_, root_, grab);
    XFlush(display_);
    sent_.clear();
    return refused;
}

void ungrab(Display* display, Window root, const KeyGrab& grab) {
    for (unsigned variant : kLockVariants) {
        XUngrabKey(display, grab.keycode, grab.mask | variant, root);
        if (grab.mask == AnyModifier) break;
    }
}

}  // namespace orvi::platform::x11

namespace orvi::platform {

void guard_toolkit_x11_errors(void* xlib_display) { x11::guard_toolkit_display(static_cast<Display*>(xlib_display)); }

}  // namespace orvi::platform
