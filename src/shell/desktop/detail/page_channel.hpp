// The command channel between the pages and the core, through the script-message handler
// "orvi": the page side's script, run before any page script in the top frame; the frames of
// the headless WebSocket channel, each read on its window's own worker and acted on back on the
// main thread in the order the page sent them; calls handed to the core's handlers, window
// commands answered by the shell itself; replies and events handed to pages as evaluated script.
// The calling window's label is that of the view the message arrived on, never anything the
// page sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shell/desktop/detail/core_handlers.hpp"
#include "shell/desktop/detail/desktop_window.hpp"
#include "shell/desktop/detail/main_loop.hpp"
#include "shell/detail/page_frame.hpp"
#include "shell/detail/window_workers.hpp"

namespace orvi::shell::desktop {

class PageChannel {
public:
    PageChannel(DesktopShell& shell, MainLoop& loop, WindowTable& windows, CoreHandlers& handlers)
        : shell_(shell), loop_(loop), windows_(windows), handlers_(handlers) {}

    // Puts the channel into a new window's page (the window is the signal's data).
    void open(DesktopWindow& w);
    // The window goes: its page's messages are not taken any more.
    static void close(DesktopWindow& w);
    // Hands an event frame to the pages the target names that opened their channel (any thread).
    void send_event(const EventTarget& target, std::string frame);
    // No reply reaches a page from here; frames under way are read to their end, the others dropped.
    void stop();

private:
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
    // A frame the page posted: refused at once past the page's share, else read on its worker.
    void take_in(DesktopWindow& w, std::shared_ptr<std::string> frame);
    void act(DesktopWindow& w, ChannelFrame frame, const std::string& emit_script, std::size_t emit_bytes);
    void answer_refusal(DesktopWindow& w, const FrameRefusal& refusal);
    void page_opened(DesktopWindow& w);
    void drop_call(DesktopWindow& w, ChannelFrame::Kind kind);
    void invoke(DesktopWindow& w, ChannelFrame frame);
    void dispatch(Invocation invocation);
    void emit(DesktopWindow& w, const ChannelFrame& frame, const std::string& script, std::size_t bytes);
    std::optional<std::string> forward_emit(const std::string& sender, const EventTarget& target,
                                            const std::string& script, std::size_t bytes);
    void broadcast(const EventTarget& target, const std::string& frame);
    Reply::Sink reply_sink(std::uint64_t window_id, std::uint64_t call_id);

    DesktopShell& shell_;
    MainLoop& loop_;
    WindowTable& windows_;
    CoreHandlers& handlers_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Declared after everything its jobs use, and stopped before the windows go.
    WindowWorkers workers_;
};

}  // namespace orvi::shell::desktop
