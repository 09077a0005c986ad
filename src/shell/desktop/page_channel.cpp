// The command channel between the pages and the core (see page_channel.hpp).
#include "shell/desktop/detail/page_channel.hpp"

#include <cstdio>
#include <utility>
#include <vector>

#include "diagnostics/diagnostics.hpp"
#include "shell/detail/acl.hpp"
#include "shell/detail/channel_frames.hpp"
#include "shell/desktop/detail/page_keeper.hpp"
#include "shell/desktop/detail/shell_impl.hpp"
#include "shell/desktop/detail/window_commands.hpp"

namespace orvi::shell::desktop {

namespace {

constexpr const char* kHandlerName = "orvi";

// The page side of the command channel: a frozen object through which the front end's bridge
// posts frames and receives them. Frames that arrive before the bridge attaches wait for it.
constexpr const char* kChannelScript = R"JS((function () {
  if (window.__orviNative) return;
  var handler = window.webkit.messageHandlers.orvi;
  var listener = null;
  var early = [];
  var channel = Object.freeze({
    post: function (text) { handler.postMessage(String(text)); },
    attach: function (fn) {
      listener = fn;
      var waiting = early;
      early = [];
      waiting.forEach(function (t) { fn(t); });
    },
    deliver: function (text) { if (listener) listener(text); else early.push(text); }
  });
  Object.defineProperty(window, '__orviNative', { value: channel, configurable: false, writable: false });
})();)JS";

// The script that hands a frame to a page (any thread).
std::string delivery_script(const std::string& frame) {
    return "window.__orviNative&&window.__orviNative.deliver(" + dump_frame_value(Json(frame)) + ");";
}

void run_script(DesktopWindow& w, const std::string& script) {
    if (!w.view) return;
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void deliver(DesktopWindow& w, const std::string& frame) { run_script(w, delivery_script(frame)); }

// An emitted event handed to a page: its room at the page is given back once the page ran it.
struct EmitRun {
    std::shared_ptr<EmitShares> shares;
    std::string sender;
    std::size_t bytes = 0;
};

void on_emit_run(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<EmitRun> run(static_cast<EmitRun*>(data));
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
        g_object_unref(value);
    if (error) g_error_free(error);
    run->shares->release(run->sender, run->bytes);
}

}  // namespace

void PageChannel::open(DesktopWindow& w) {
    add_page_script(w, kChannelScript, kHandlerName, G_CALLBACK(on_script_message));
}

void PageChannel::close(DesktopWindow& w) {
    webkit_user_content_manager_unregister_script_message_handler(w.content, kHandlerName);
}

void PageChannel::stop() {
    alive_.reset();
    workers_.stop();
}

// --- frames to pages (main thread) -----------------------------------------------------------

void PageChannel::send_event(const EventTarget& target, std::string frame) {
    if (loop_.on_main()) {
        broadcast(target, frame);
        return;
    }
    loop_.post([this, target, frame = std::move(frame)] { broadcast(target, frame); });
}

void PageChannel::broadcast(const EventTarget& target, const std::string& frame) {
    const std::string script = delivery_script(frame);
    for (DesktopWindow* w : windows_.ready_for(target)) run_script(*w, script);
}

// Hands a page's event to the targeted pages, within the sender's share at each of them:
// answers a receiver that refused it, and then no page gets it.
std::optional<std::string> PageChannel::forward_emit(const std::string& sender, const EventTarget& target,
                                                     const std::string& script, std::size_t bytes) {
    const std::vector<DesktopWindow*> receivers = windows_.ready_for(target);
    std::vector<EmitShares*> shares;
    for (DesktopWindow* w : receivers) shares.push_back(w->emit_shares.get());
    std::vector<std::size_t> taken;
    if (auto full = reserve_emit_everywhere(shares, sender, bytes, taken)) return receivers[*full]->spec.label;
    for (std::size_t t : taken) {
        DesktopWindow& w = *receivers[t];
        if (!w.view) {
            w.emit_shares->release(sender, bytes);
            continue;
        }
        webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, on_emit_run, new EmitRun{w.emit_shares, sender, bytes});
    }
    return std::nullopt;
}

Reply::Sink PageChannel::reply_sink(std::uint64_t window_id, std::uint64_t call_id) {
    return [this, window_id, call_id, alive = std::weak_ptr<bool>(alive_)](bool ok, OrderedJson value) {
        if (alive.expired()) return;
        std::string frame = reply_frame(call_id, ok, value);
        auto send = [this, window_id, frame = std::move(frame)] {
            if (DesktopWindow* w = windows_.find_id(window_id)) deliver(*w, frame);
        };
        if (loop_.on_main()) {
            send();
        } else {
            loop_.post(std::move(send));
        }
    };
}

// --- frames from pages -----------------------------------------------------------------------

void PageChannel::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* w = static_cast<DesktopWindow*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value) return;
    // The context the messages arrive in is kept for the process's life: WebKit would drop
    // it (and its whole script engine) after each quiet spell and build it again.
    static JSCContext* kept = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    (void)kept;
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    auto frame = std::make_shared<std::string>(text ? text : "");
    g_free(text);
    w->impl->channel.take_in(*w, std::move(frame));
}

void PageChannel::take_in(DesktopWindow& w, std::shared_ptr<std::string> frame) {
    // Nothing holds a page back while its frames are read: past its share of frames waiting
    // (or over the size limit) a frame is refused here, from its head alone.
    const std::size_t bytes = frame->size();
    std::optional<ChannelFrame> unread;
    if (bytes > kPageFrameLimits.max_bytes) {
        unread = read_channel_frame(*frame, w.spec.label);
    } else if (!w.waiting.admit(bytes)) {
        unread.emplace();
        unread->kind = ChannelFrame::Kind::Refused;
        unread->refusal = refuse_unread_frame(*frame, kFramesWaitingReason);
    }
    if (unread) {
        frame.reset();
        log_refused_frame(w.spec.label, unread->refusal);
        act(w, std::move(*unread), std::string(), 0);
        return;
    }
    // Read on the window's own worker, so that what one page sends never holds another
    // window's calls or the main loop; acted on back here, in the order the page sent.
    const bool posted =
        workers_.post(w.id, [this, id = w.id, label = w.spec.label, bytes, frame = std::move(frame)]() mutable {
            auto read = std::make_shared<ChannelFrame>(read_channel_frame(*frame, label));
            frame.reset();
            if (read->kind == ChannelFrame::Kind::Refused) log_refused_frame(label, read->refusal);
            auto script = std::make_shared<std::string>(read->event ? delivery_script(*read->event) : std::string());
            const std::size_t emit_bytes = read->event ? read->event->size() : 0;
            read->event.reset();
            loop_.post([this, id, bytes, emit_bytes, read = std::move(read), script = std::move(script)]() mutable {
                DesktopWindow* found = windows_.find_id(id);
                if (!found) return;
                found->waiting.done(bytes);
                act(*found, std::move(*read), *script, emit_bytes);
            });
        });
    if (!posted) w.waiting.done(bytes);
}

// One frame from a page, read in full: acted on here (main thread). The label is the
// window's; nothing the page sends can change it.
void PageChannel::act(DesktopWindow& w, ChannelFrame frame, const std::string& emit_script, std::size_t emit_bytes) {
    using Kind = ChannelFrame::Kind;
    if (frame.kind == Kind::Refused) return answer_refusal(w, frame.refusal);
    if (frame.kind == Kind::Broken) return;
    if (frame.kind == Kind::Open) return page_opened(w);
    if (!w.ready) return drop_call(w, frame.kind);
    if (frame.kind == Kind::Invoke) return invoke(w, std::move(frame));
    // Files the page saw dropped on it (their file addresses), as the window's drop.
    if (frame.kind == Kind::Drop) {
        WindowEvent event{WindowEvent::Kind::Drop, std::move(frame.paths), false};
        handlers_.fire(w.spec.label, event);
        return;
    }
    if (frame.kind == Kind::Emit) emit(w, frame, emit_script, emit_bytes);
}

// A call the frame named gets the refusal as its answer.
void PageChannel::answer_refusal(DesktopWindow& w, const FrameRefusal& refusal) {
    if (w.ready && refusal_is_answered(refusal)) {
        Reply(reply_sink(w.id, *refusal.call_id)).reject(OrderedJson(refused_frame_text(refusal)));
    }
}

void PageChannel::page_opened(DesktopWindow& w) {
    PageKeeper::stop_open_watch(w);
    w.open_reloads = 0;
    {
        std::lock_guard<std::mutex> lk(windows_.mutex);
        w.ready = true;
    }
    deliver(w, hello_frame(w.spec.label));
}

// A page whose calls go nowhere waits for ever: said once, so such a page can be told.
void PageChannel::drop_call(DesktopWindow& w, ChannelFrame::Kind kind) {
    if (kind != ChannelFrame::Kind::Invoke || w.told_dropped) return;
    w.told_dropped = true;
    std::fprintf(stderr, "window %s: a call of its page came while its channel was closed and was dropped\n",
                 w.spec.label.c_str());
    diagnostics::log_event(diagnostics::LogCategory::Window, diagnostics::LogLevel::Warn, "window",
                           "a call of the page came while its channel was closed and was dropped",
                           diagnostics::WindowFields{"page-call-dropped", w.spec.label});
}

void PageChannel::invoke(DesktopWindow& w, ChannelFrame frame) {
    Invocation invocation;
    invocation.command = std::move(frame.command);
    invocation.window_label = w.spec.label;
    invocation.reply = Reply(reply_sink(w.id, *frame.id));
    if (frame.args_invalid) {
        invocation.reply.reject(OrderedJson("invalid args: expected an object"));
        return;
    }
    if (frame.args) invocation.args = std::move(*frame.args);
    dispatch(std::move(invocation));
}

void PageChannel::dispatch(Invocation invocation) {
    const Reply reply = invocation.reply;
    const std::string command = invocation.command;
    const bool shell_command = command.starts_with("plugin:");
    if (shell_command) {
        if (!shell_command_allowed(command, invocation.window_label)) {
            reply.reject(OrderedJson(acl_refusal_text(command)));
            return;
        }
        // The window component is this backend's own; the rest goes to the handler.
        if (command.starts_with("plugin:window|")) {
            if (answer_window_command(shell_, invocation)) return;
            reply.reject(OrderedJson(acl_refusal_text(command)));
            return;
        }
    }
    const InvokeHandler h = handlers_.invoke(shell_command);
    if (shell_command) {
        if (!h || !h(std::move(invocation))) reply.reject(OrderedJson(acl_refusal_text(command)));
        return;
    }
    if (!(h && h(std::move(invocation)))) reply.reject(OrderedJson(command_not_found_text(command)));
}

void PageChannel::emit(DesktopWindow& w, const ChannelFrame& frame, const std::string& script, std::size_t bytes) {
    const std::optional<std::string> refused_by = forward_emit(w.spec.label, frame.target, script, bytes);
    if (!frame.id) return;
    Reply reply(reply_sink(w.id, *frame.id));
    if (refused_by) {
        reply.reject(OrderedJson(emit_refused_text(*refused_by)));
    } else {
        reply.resolve(OrderedJson());
    }
}

}  // namespace orvi::shell::desktop
