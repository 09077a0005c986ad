// Incremental reader of a server-sent event stream: body chunks go in, dispatched events come
// out. Only "data:" and "event:" fields are used; other lines are ignored, and a trailing event
// without its blank line is never dispatched.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "transport/detail/transcribe_records.hpp"

namespace orvi::transport {

struct StreamEvent {
    std::string name;  // empty when the event named none
    std::string data;
};

class EventStreamReader {
public:
    void push(std::string_view chunk) { lines_.append(chunk); }
    // Bytes held: the unread line buffer plus the data of the event being assembled.
    std::size_t buffered_bytes() const { return lines_.size() - taken_ + data_.size(); }
    // The next complete event, none once no complete line remains; a line that is not UTF-8
    // fails with "Invalid transcription stream encoding.".
    TranscribeResult<std::optional<StreamEvent>> next();

private:
    std::string lines_;
    std::size_t taken_ = 0;  // bytes of `lines_` already read
    std::string event_;
    std::string data_;
};

}  // namespace orvi::transport
