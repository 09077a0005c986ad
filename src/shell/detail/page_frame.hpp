// Reading a frame a page sent over the command channel. A page is outside input: its frame is
// read in one linear pass with limits on nesting, members and values, so that no frame can
// exhaust the stack or hold the thread that serves every window, and a frame over a limit is
// refused before anything acts on it. The page's key order is kept (an emitted payload goes on
// as it came); a repeated member keeps its first place and its last value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "shell/detail/shell.hpp"

namespace orvi::shell {

struct FrameLimits {
    std::size_t max_depth = 64;               // arrays and objects inside each other
    std::size_t max_members = 10'000;         // members of one object
    std::size_t max_elements = 100'000;       // elements of one array
    std::size_t max_values = 500'000;         // values of the whole frame
    std::size_t max_bytes = 4 * 1024 * 1024;  // the frame's text
};

inline constexpr FrameLimits kPageFrameLimits{};

// Why a frame was refused, with its "type" and "id" when the reader got that far, so that the
// refusal of an invoke frame can answer that call.
struct FrameRefusal {
    std::string reason;
    std::optional<std::string> type;
    std::optional<std::uint64_t> call_id;
};

struct PageFrame {
    std::optional<OrderedJson> value;  // absent when refused
    FrameRefusal refusal;
};

PageFrame read_page_frame(std::string_view text, const FrameLimits& limits = kPageFrameLimits);

// A frame as the channel acts on it, read in full where it costs no other window anything: its
// kind and what the serving thread needs to act on it at once.
struct ChannelFrame {
    // Broken: not a frame of the protocol. Refused: over a limit (`refusal`; answered when it
    // named a call). Open: a page of the desktop backend opens its channel.
    enum class Kind { Broken, Refused, Open, Invoke, Drop, Emit } kind = Kind::Broken;
    FrameRefusal refusal;
    // Invoke: the call's id. Emit: set when the page asked for an answer.
    std::optional<std::uint64_t> id;
    std::string command;
    std::optional<Json> args;
    bool args_invalid = false;  // "args" is there but no object
    std::vector<std::string> paths;
    EventTarget target;
    // Emit: the event frame every receiver gets, marked with the sender's label.
    std::shared_ptr<const std::string> event;
};

ChannelFrame read_channel_frame(std::string_view text, const std::string& sender_label,
                                const FrameLimits& limits = kPageFrameLimits);

// A frame refused unread for `reason`: only its "type" and "id" are read (in time bounded by
// the frame's length), so that the refusal can answer the call it names.
FrameRefusal refuse_unread_frame(std::string_view text, std::string reason);

// Whether a refusal is answered: the frame named a call, or an emit that asked for an answer.
bool refusal_is_answered(const FrameRefusal& refusal);

// The answer to an emit that a receiver cannot take yet: the receiver has not read enough of
// what the sender sent it before.
std::string emit_refused_text(std::string_view receiver);

// The answer to a refused call: "frame refused: <reason>".
std::string refused_frame_text(const FrameRefusal& refusal);
// A warning in the log, with the window's label and the reason.
void log_refused_frame(const std::string& window_label, const FrameRefusal& refusal);

}  // namespace orvi::shell
