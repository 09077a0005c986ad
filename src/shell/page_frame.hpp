// Reading a frame a page sent over the command channel. A page is outside input: its frame is
// read in one linear pass with limits on nesting, members and values, so that no frame can
// exhaust the stack or hold the thread that serves every window, and a frame over a limit is
// refused before anything acts on it. The page's key order is kept (an emitted payload goes on
// as it came); a repeated member keeps its first place and its last value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace orvi::shell {

struct FrameLimits {
    std::size_t max_depth = 64;          // arrays and objects inside each other
    std::size_t max_members = 10'000;    // members of one object
    std::size_t max_elements = 100'000;  // elements of one array
    std::size_t max_values = 500'000;    // values of the whole frame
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

// The answer to a refused call: "frame refused: <reason>".
std::string refused_frame_text(const FrameRefusal& refusal);
// A warning in the log, with the window's label and the reason.
void log_refused_frame(const std::string& window_label, const FrameRefusal& refusal);

}  // namespace orvi::shell
