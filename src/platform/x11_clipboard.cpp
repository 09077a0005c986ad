// The X11 clipboard thread (see x11_desktop.hpp): one connection and one thread serve both
// CLIPBOARD and PRIMARY, each selection with its own state of our ownership:
//   not owner --write--> owner (answers requests from `owned`) --SelectionClear--> not owner
// and its own sequence number and count of the data answers given for the content we wrote
// last (so that a paste can tell whether it was read). Large answers go out as INCR transfers,
// each driven by the requestor's property deletions; a transfer whose requestor stops reading is
// dropped after kTransferIdle.
#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "platform/detail/x11_grabs.hpp"
#include "base/ignore_result.hpp"
#include "platform/detail/x11_desktop.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "platform/detail/process.hpp"

namespace orvi::platform {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One conversion (and each INCR chunk) of another owner; a whole read of every format.
constexpr auto kConversionWait = 1000ms;
constexpr auto kReadAllWait = 3000ms;
constexpr auto kTransferIdle = 5000ms;
// Answers above this size go out incrementally.
constexpr std::size_t kIncrChunk = 256 * 1024;
// What a caller waits for the thread at most.
constexpr auto kCallWait = 10s;

// XFixes is loaded when the clipboard opens: without it the sequence number stays unavailable.
struct FixesCalls {
    Bool (*query_extension)(Display*, int*, int*) = nullptr;
    void (*select_selection_input)(Display*, Window, Atom, unsigned long) = nullptr;
};

const FixesCalls& fixes_calls() {
    static const FixesCalls calls = [] {
        FixesCalls c;
        void* library = ::dlopen("libXfixes.so.3", RTLD_NOW | RTLD_LOCAL);
        if (!library) return c;
        c.query_extension = reinterpret_cast<decltype(c.query_extension)>(::dlsym(library, "XFixesQueryExtension"));
        c.select_selection_input =
            reinterpret_cast<decltype(c.select_selection_input)>(::dlsym(library, "XFixesSelectSelectionInput"));
        if (!c.query_extension || !c.select_selection_input) c = FixesCalls{};
        return c;
    }();
    return calls;
}

const char* const kSkippedTargets[] = {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE",
                                       "INSERT_SELECTION", "INSERT_PROPERTY", "_GTK_TEXT_BUFFER_CONTENTS"};
// Types that stand for server resources, meaningless once their owner is gone.
const char* const kHandleTypes[] = {"PIXMAP", "BITMAP", "DRAWABLE", "WINDOW", "COLORMAP", "ATOM"};

class X11Clipboard final : public Clipboard {
public:
    X11Clipboard() : primary_(*this) {
        selections_[kClipboard].name = "clipboard";
        selections_[kPrimary].name = "PRIMARY selection";
    }
    ~X11Clipboard() override { stop(); }

    Status start(const std::string& display_name) {
        ORVI_TRY(display_, x11::open_display(display_name));
        root_ = DefaultRootWindow(display_);
        window_ = XCreateSimpleWindow(display_, root_, -10, -10, 1, 1, 0, 0, 0);
        XSelectInput(display_, window_, PropertyChangeMask);
        selections_[kClipboard].atom = atom("CLIPBOARD");
        selections_[kPrimary].atom = XA_PRIMARY;
        targets_ = atom("TARGETS");
        timestamp_ = atom("TIMESTAMP");
        incr_ = atom("INCR");
        property_ = atom("ORVI_CLIPBOARD");
        stamp_ = atom("ORVI_CLIPBOARD_TIME");
        pid_atom_ = atom("_NET_WM_PID");
        int error_base = 0;
        const FixesCalls& fixes = fixes_calls();
        if (fixes.query_extension && fixes.query_extension(display_, &fixes_event_, &error_base)) {
            for (const Selection& selection : selections_) {
                fixes.select_selection_input(display_, root_, selection.atom,
                                           XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                               XFixesSelectionClientCloseNotifyMask);
            }
            fixes_ = true;
        }
        // Our own window names our process, so our content has a known owner.
        const unsigned long pid = static_cast<unsigned long>(::getpid());
        XChangeProperty(display_, window_, pid_atom_, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        XSync(display_, False);
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return fail("clipboard thread could not be woken");
        thread_ = std::thread([this] { run(); });
        return {};
    }

    std::uint32_t sequence_number() override { return sequence_number_of(kClipboard); }
    Result<std::vector<ClipboardFormat>> read_all(const ClipboardReadLimits& limits) override {
        return read_all_of(kClipboard, limits);
    }
    std::optional<std::string> read_text() override { return read_text_of(kClipboard); }
    Result<std::uint32_t> write(std::vector<ClipboardFormat> formats) override {
        return write_of(kClipboard, std::move(formats));
    }
    std::optional<std::uint32_t> owner_process() override { return owner_process_of(kClipboard); }
    Clipboard* primary_selection() override { return &primary_; }
    std::optional<std::uint32_t> content_reads() override { return content_reads_of(kClipboard); }

private:
    enum Which : std::size_t { kClipboard = 0, kPrimary = 1 };

    // One selection's state; touched on the clipboard thread only (the atom is set before it starts).
    struct Selection {
        Atom atom = None;
        const char* name = "";  // for error texts
        std::uint32_t sequence = 1;
        bool owning = false;
        std::vector<ClipboardFormat> owned;
        Time owned_time = CurrentTime;
        // Data answers given for the content we wrote last, kept after another owner took over.
        std::uint32_t reads = 0;
    };

    // PRIMARY, served by the same thread and connection.
    class PrimarySelection final : public Clipboard {
    public:
        explicit PrimarySelection(X11Clipboard& owner) : owner_(owner) {}
        std::uint32_t sequence_number() override { return owner_.sequence_number_of(kPrimary); }
        Result<std::vector<ClipboardFormat>> read_all(const ClipboardReadLimits& limits) override {
            return owner_.read_all_of(kPrimary, limits);
        }
        std::optional<std::string> read_text() override { return owner_.read_text_of(kPrimary); }
        Result<std::uint32_t> write(std::vector<ClipboardFormat> formats) override {
            return owner_.write_of(kPrimary, std::move(formats));
        }
        std::optional<std::uint32_t> owner_process() override { return owner_.owner_process_of(kPrimary); }
        std::optional<std::uint32_t> content_reads() override { return owner_.content_reads_of(kPrimary); }

    private:
        X11Clipboard& owner_;
    };

    std::uint32_t sequence_number_of(Which which) {
        auto answer = call<std::uint32_t>([this, which] {
            settle();
            return fixes_ ? selections_[which].sequence : 0u;
        });
        return answer ? *answer : 0u;
    }

    Result<std::vector<ClipboardFormat>> read_all_of(Which which, const ClipboardReadLimits& limits) {
        auto answer = call<Result<std::vector<ClipboardFormat>>>(
            [this, which, limits] { return read_all_here(selections_[which], limits); });
        if (!answer) return fail("Clipboard could not be read: " + answer.error());
        return std::move(answer).value();
    }

    std::optional<std::string> read_text_of(Which which) {
        auto answer = call<std::optional<std::string>>([this, which] { return read_text_here(selections_[which]); });
        return answer ? *answer : std::nullopt;
    }

    Result<std::uint32_t> write_of(Which which, std::vector<ClipboardFormat> formats) {
        auto answer = call<Result<std::uint32_t>>(
            [this, which, f = std::move(formats)]() mutable { return write_here(selections_[which], std::move(f)); });
        if (!answer) return fail("Clipboard could not be written: " + answer.error());
        return std::move(answer).value();
    }

    std::optional<std::uint32_t> owner_process_of(Which which) {
        auto answer = call<std::optional<std::uint32_t>>([this, which] { return owner_process_here(selections_[which]); });
        return answer ? *answer : std::nullopt;
    }

    std::optional<std::uint32_t> content_reads_of(Which which) {
        auto answer = call<std::uint32_t>([this, which] {
            settle();
            return selections_[which].reads;
        });
        if (!answer) return std::nullopt;
        return *answer;
    }

    Selection* selection_of(Atom a) {
        for (Selection& selection : selections_) {
            if (selection.atom == a) return &selection;
        }
        return nullptr;
    }

    struct Transfer {
        Window requestor;
        Atom property;
        Atom type;
        int bits;
        std::string data;
        std::size_t offset = 0;
        Clock::time_point last;
    };

    Atom atom(const char* name) { return XInternAtom(display_, name, False); }

    std::string atom_name(Atom a) {
        char* name = XGetAtomName(display_, a);
        if (!name) return {};
        std::string out(name);
        XFree(name);
        return out;
    }

    // Runs `fn` on the clipboard thread and answers its result; error: the thread is gone or
    // did not answer in time.
    template <class R, class F>
    Result<R> call(F fn) {
        if (std::this_thread::get_id() == thread_.get_id()) return fn();
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto future = task->get_future();
        {
            std::lock_guard<std::mutex> lk(mutex_);
            if (stopping_) return fail(std::string("the clipboard thread has ended"));
            tasks_.push_back([task] { (*task)(); });
        }
        ignore_result(::write(wake_[1], "t", 1), "a full wake pipe already wakes the loop");
        if (future.wait_for(kCallWait) != std::future_status::ready) {
            return fail(std::string("the clipboard thread did not answer in time"));
        }
        return future.get();
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            stopping_ = true;
        }
        if (wake_[1] >= 0) ignore_result(::write(wake_[1], "s", 1), "a full wake pipe already wakes the loop");
        if (thread_.joinable()) thread_.join();
        for (int& fd : wake_) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
        if (display_) {
            XDestroyWindow(display_, window_);
            x11::close_display(display_);
            display_ = nullptr;
        }
    }

    void run() {
        set_current_thread_name("orvi-clipboard");
        const int x_fd = ConnectionNumber(display_);
        while (true) {
            drain();
            std::deque<std::function<void()>> tasks;
            {
                std::lock_guard<std::mutex> lk(mutex_);
                if (stopping_) break;
                tasks.swap(tasks_);
            }
            for (auto& task : tasks) task();
            drop_idle_transfers();
            if (!tasks.empty()) continue;
            pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            ::poll(fds, 2, transfers_.empty() ? -1 : 1000);
            if (fds[1].revents) {
                char drained[64];
                while (::read(wake_[0], drained, sizeof(drained)) > 0) {
                }
            }
        }
        // Pending callers get no answer; their futures break.
        std::lock_guard<std::mutex> lk(mutex_);
        tasks_.clear();
    }

    // Handles every event already queued.
    void drain() {
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            handle(event);
        }
    }

    // After a round trip every event the server sent before it has been handled.
    void settle() {
        XSync(display_, False);
        drain();
    }

    void handle(XEvent& event) {
        if (fixes_ && event.type == fixes_event_ + XFixesSelectionNotify) {
            const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
            if (Selection* selection = selection_of(notify.selection)) {
                if (++selection->sequence == 0) selection->sequence = 1;
            }
            return;
        }
        switch (event.type) {
            case SelectionRequest:
                answer_request(event.xselectionrequest);
                break;
            case SelectionClear:
                if (Selection* selection = selection_of(event.xselectionclear.selection)) {
                    selection->owning = false;
                    selection->owned.clear();
                }
                break;
            case PropertyNotify:
                if (event.xproperty.window != window_ && event.xproperty.state == PropertyDelete) {
                    continue_transfer(event.xproperty.window, event.xproperty.atom);
                }
                break;
            default:
                break;
        }
    }

    // Waits for an event `match` accepts, handling all others; false at the deadline.
    bool wait_for(const std::function<bool(const XEvent&)>& match, Clock::time_point deadline, XEvent& out) {
        const int x_fd = ConnectionNumber(display_);
        while (true) {
            while (XPending(display_) > 0) {
                XNextEvent(display_, &out);
                if (match(out)) return true;
                handle(out);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd fd{x_fd, POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 50)));
        }
    }

    // A server time stamp: the time of a change of a property of our window.
    Time server_time() {
        XChangeProperty(display_, window_, stamp_, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XEvent event;
        const bool got = wait_for(
            [this](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == stamp_;
            },
            Clock::now() + kConversionWait, event);
        return got ? event.xproperty.time : CurrentTime;
    }

    Result<std::uint32_t> write_here(Selection& selection, std::vector<ClipboardFormat> formats) {
        const Time now = server_time();
        XSetSelectionOwner(display_, selection.atom, window_, now);
        if (XGetSelectionOwner(display_, selection.atom) != window_) {
            return fail(fmt::format("another client kept the {}", selection.name));
        }
        selection.owning = true;
        selection.owned = std::move(formats);
        selection.owned_time = now;
        selection.reads = 0;
        settle();
        return fixes_ ? selection.sequence : 0u;
    }

    static const ClipboardFormat* owned_format(const Selection& selection, const std::string& name) {
        for (const auto& f : selection.owned) {
            if (f.name == name) return &f;
        }
        return nullptr;
    }

    void put_property(Window requestor, Atom property, Atom type, int bits, const std::string& data) {
        if (bits == 32) {
            std::vector<long> items(data.size() / 4);
            for (std::size_t i = 0; i < items.size(); ++i) {
                std::uint32_t v = 0;
                std::memcpy(&v, data.data() + i * 4, 4);
                items[i] = static_cast<long>(v);
            }
            XChangeProperty(display_, requestor, property, type, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
        } else {
            const int unit = bits / 8;
            XChangeProperty(display_, requestor, property, type, bits, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size() / unit));
        }
    }

    void answer_request(const XSelectionRequestEvent& request) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = request.display;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = None;
        const Atom property = request.property == None ? request.target : request.property;
        Selection* selection = selection_of(request.selection);
        if (selection && selection->owning) {
            if (request.target == targets_) {
                std::vector<Atom> list{targets_, timestamp_};
                for (const auto& f : selection->owned) list.push_back(atom(f.name.c_str()));
                XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
                reply.property = property;
            } else if (request.target == timestamp_) {
                const long stamp = static_cast<long>(selection->owned_time);
                XChangeProperty(display_, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&stamp), 1);
                reply.property = property;
            } else if (const ClipboardFormat* format = owned_format(*selection, atom_name(request.target))) {
                const Atom type = atom(format->type.empty() ? format->name.c_str() : format->type.c_str());
                const int bits = format->item_bits == 16 || format->item_bits == 32 ? format->item_bits : 8;
                if (format->data.size() > kIncrChunk) {
                    XSelectInput(display_, request.requestor, PropertyChangeMask);
                    const long size = static_cast<long>(format->data.size());
                    XChangeProperty(display_, request.requestor, property, incr_, 32, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(&size), 1);
                    transfers_.push_back({request.requestor, property, type, bits, format->data, 0, Clock::now()});
                } else {
                    put_property(request.requestor, property, type, bits, format->data);
                }
                ++selection->reads;
                reply.property = property;
            }
        }
        XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(display_);
    }

    // The requestor took the last chunk: the next one, or the empty end.
    void continue_transfer(Window requestor, Atom property) {
        auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
            return t.requestor == requestor && t.property == property;
        });
        if (it == transfers_.end()) return;
        const std::size_t unit = static_cast<std::size_t>(it->bits / 8);
        std::size_t length = std::min(kIncrChunk, it->data.size() - it->offset);
        length -= length % unit;
        put_property(requestor, property, it->type, it->bits, it->data.substr(it->offset, length));
        it->last = Clock::now();
        if (length == 0) {
            transfers_.erase(it);
            if (std::none_of(transfers_.begin(), transfers_.end(), [&](const Transfer& t) { return t.requestor == requestor; })) {
                XSelectInput(display_, requestor, NoEventMask);
            }
        } else {
            it->offset += length;
        }
        XFlush(display_);
    }

    void drop_idle_transfers() {
        const auto now = Clock::now();
        transfers_.remove_if([&](const Transfer& t) { return now - t.last > kTransferIdle; });
    }

    struct Property {
        Atom type = None;
        int bits = 8;
        std::string data;
    };

    // Reads and deletes our property; nothing when it is not there.
    std::optional<Property> take_property() {
        Atom type = None;
        int bits = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* raw = nullptr;
        if (XGetWindowProperty(display_, window_, property_, 0, 0x1FFFFFFF, True, AnyPropertyType, &type, &bits,
                               &count, &after, &raw) != Success) {
            return std::nullopt;
        }
        Property out;
        out.type = type;
        out.bits = bits == 0 ? 8 : bits;
        if (raw) {
            if (bits == 32) {
                const long* items = reinterpret_cast<const long*>(raw);
                out.data.resize(count * 4);
                for (unsigned long i = 0; i < count; ++i) {
                    const auto v = static_cast<std::uint32_t>(items[i]);
                    std::memcpy(out.data.data() + i * 4, &v, 4);
                }
            } else {
                out.data.assign(reinterpret_cast<const char*>(raw), count * static_cast<unsigned long>(out.bits / 8));
            }
            XFree(raw);
        }
        if (type == None) return std::nullopt;
        return out;
    }

    // Asks the owner for one target. Errors: the owner refused, or did not answer in time.
    Result<Property> convert(const Selection& selection, Atom target, Clock::time_point limit) {
        XDeleteProperty(display_, window_, property_);
        XConvertSelection(display_, selection.atom, target, property_, window_, CurrentTime);
        XFlush(display_);
        XEvent event;
        const auto deadline = std::min(limit, Clock::now() + kConversionWait);
        if (!wait_for([this](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == window_; },
                      deadline, event)) {
            return fail(fmt::format("the {} owner did not answer in time", selection.name));
        }
        if (event.xselection.property == None) return fail(fmt::format("the {} owner refused the format", selection.name));
        auto first = take_property();
        if (!first) return fail(fmt::format("the {} owner sent nothing", selection.name));
        if (first->type != incr_) return std::move(*first);
        // Incremental: every new value of the property is the next chunk, the empty one the end.
        Property whole;
        whole.type = None;
        while (true) {
            const auto chunk_deadline = std::min(limit, Clock::now() + kConversionWait);
            if (!wait_for(
                    [this](const XEvent& e) {
                        return e.type == PropertyNotify && e.xproperty.window == window_ &&
                               e.xproperty.atom == property_ && e.xproperty.state == PropertyNewValue;
                    },
                    chunk_deadline, event)) {
                return fail(fmt::format("the {} owner did not answer in time", selection.name));
            }
            auto chunk = take_property();
            if (!chunk) continue;
            if (whole.type == None) {
                whole.type = chunk->type;
                whole.bits = chunk->bits;
            }
            if (chunk->data.empty()) return whole;
            whole.data += chunk->data;
        }
    }

    Result<std::vector<ClipboardFormat>> read_all_here(const Selection& selection, const ClipboardReadLimits& limits) {
        settle();
        if (selection.owning) {
            std::vector<ClipboardFormat> out;
            for (const auto& f : selection.owned) {
                if (!f.data.empty()) out.push_back(f);
            }
            return out;
        }
        if (XGetSelectionOwner(display_, selection.atom) == None) return std::vector<ClipboardFormat>{};
        const auto limit = Clock::now() + kReadAllWait;
        ORVI_TRY(Property list, convert(selection, targets_, limit));
        std::vector<Atom> targets;
        if (list.bits == 32) {
            for (std::size_t i = 0; i + 4 <= list.data.size(); i += 4) {
                std::uint32_t v = 0;
                std::memcpy(&v, list.data.data() + i, 4);
                targets.push_back(v);
            }
        }
        std::vector<ClipboardFormat> out;
        std::size_t total = 0;
        for (Atom target : targets) {
            const std::string name = atom_name(target);
            if (name.empty() || std::find(std::begin(kSkippedTargets), std::end(kSkippedTargets), name) != std::end(kSkippedTargets)) {
                continue;
            }
            auto got = convert(selection, target, limit);
            if (!got) {
                if (got.error().find("in time") != std::string::npos) return fail(got.error());
                continue;
            }
            const std::string type = atom_name(got->type);
            if (std::find(std::begin(kHandleTypes), std::end(kHandleTypes), type) != std::end(kHandleTypes)) continue;
            if (got->data.empty()) continue;
            if (got->data.size() > limits.max_format_bytes || total + got->data.size() > limits.max_total_bytes) {
                return fail(std::string(kClipboardTooLargeText));
            }
            if (out.size() == limits.max_formats) return fail(std::string(kClipboardTooManyFormatsText));
            total += got->data.size();
            out.push_back({name, std::move(got->data), type == name ? std::string() : type, got->bits});
        }
        return out;
    }

    std::optional<std::string> read_text_here(const Selection& selection) {
        settle();
        if (selection.owning) {
            if (const ClipboardFormat* f = owned_format(selection, kUtf8TextFormat)) return f->data;
            return std::nullopt;
        }
        if (XGetSelectionOwner(display_, selection.atom) == None) return std::nullopt;
        const auto limit = Clock::now() + kConversionWait;
        for (const char* name : {kUtf8TextFormat, "text/plain;charset=utf-8"}) {
            auto got = convert(selection, atom(name), limit);
            if (got) return std::move(got->data);
            if (got.error().find("in time") != std::string::npos) return std::nullopt;
        }
        return std::nullopt;
    }

    std::optional<std::uint32_t> owner_process_here(const Selection& selection) {
        settle();
        const Window owner = XGetSelectionOwner(display_, selection.atom);
        if (owner == None) return std::nullopt;
        if (owner == window_) return static_cast<std::uint32_t>(::getpid());
        Atom type = None;
        int bits = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* raw = nullptr;
        std::optional<std::uint32_t> pid;
        if (XGetWindowProperty(display_, owner, pid_atom_, 0, 1, False, XA_CARDINAL, &type, &bits, &count, &after,
                               &raw) == Success &&
            raw) {
            if (type == XA_CARDINAL && bits == 32 && count == 1) {
                const auto value = static_cast<std::uint32_t>(*reinterpret_cast<const unsigned long*>(raw));
                if (value != 0) pid = value;
            }
            XFree(raw);
        }
        return pid;
    }

    Display* display_ = nullptr;
    Window root_ = 0;
    Window window_ = 0;
    Atom targets_ = None, timestamp_ = None, incr_ = None, property_ = None, stamp_ = None,
         pid_atom_ = None;
    int fixes_event_ = 0;
    bool fixes_ = false;

    // Clipboard thread only.
    Selection selections_[2];
    std::list<Transfer> transfers_;
    PrimarySelection primary_;

    std::mutex mutex_;
    bool stopping_ = false;
    std::deque<std::function<void()>> tasks_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace

Result<std::shared_ptr<Clipboard>> open_x11_clipboard(const std::string& display_name) {
    auto clipboard = std::make_shared<X11Clipboard>();
    ORVI_CHECK(clipboard->start(display_name));
    return std::shared_ptr<Clipboard>(std::move(clipboard));
}

}  // namespace orvi::platform
