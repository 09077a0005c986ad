/*
 * Turns buffered stream text into events, one per call: complete lines are taken from lines_,
 * their fields gather in data_ and event_, and a blank line hands both out once there is data. An
 * unfinished line or event stays in the members, so a later call carries on from it.
 */
#include "transport/detail/event_stream.hpp"

#include "base/unicode.hpp"

namespace orvi::transport {

using namespace orvi::unicode;

namespace {
std::string_view field_value(std::string_view line, std::string_view prefix) {
    line.remove_prefix(prefix.size());
    if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    return line;
}
}  // namespace

TranscribeResult<std::optional<StreamEvent>> EventStreamReader::next() {
    for (;;) {
        const std::size_t end = lines_.find('\n', taken_);
        if (end == std::string::npos) {
            // Consumed text is dropped only when no complete line is left, so several buffered
            // events cost one shift.
            lines_.erase(0, taken_);
            taken_ = 0;
            return std::optional<StreamEvent>();
        }
        std::string_view line(lines_.data() + taken_, end + 1 - taken_);
        taken_ = end + 1;
        // Checked per complete line, because a buffer may end in the middle of a character.
        if (!is_valid_utf8(line)) {
            return fail(TranscribeError::of("internal", "Invalid transcription stream encoding.", false));
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.starts_with("data:")) {
            if (!data_.empty()) data_ += '\n';
            data_ += field_value(line, "data:");
        } else if (line.starts_with("event:")) {
            event_ = std::string(field_value(line, "event:"));
        } else if (line.empty() && !data_.empty()) {
            StreamEvent event{std::move(event_), std::move(data_)};
            event_.clear();
            data_.clear();
            return std::optional<StreamEvent>(std::move(event));
        }
    }
}

}  // namespace orvi::transport
