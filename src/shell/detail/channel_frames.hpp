// The frames of the command channel between a page and the core, the same in every backend:
// {"type":"hello","label"}, {"type":"reply","id","ok","value"|"error"} and {"type":"event",
// "event","payload"[,"sender"]}. Invalid UTF-8 in a value is replaced rather than thrown over.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace orvi::shell {

template <class J>
std::string dump_frame_value(const J& value) {
    return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

inline std::string hello_frame(const std::string& label) {
    return R"({"type":"hello","label":)" + dump_frame_value(Json(label)) + "}";
}

inline std::string reply_frame(std::uint64_t id, bool ok, const OrderedJson& value) {
    return R"({"type":"reply","id":)" + std::to_string(id) +
           (ok ? R"(,"ok":true,"value":)" : R"(,"ok":false,"error":)") + dump_frame_value(value) + "}";
}

inline std::string event_frame(std::string_view event, const OrderedJson& payload) {
    return R"({"type":"event","event":)" + dump_frame_value(Json(std::string(event))) + R"(,"payload":)" +
           dump_frame_value(payload) + "}";
}

// An event a page emitted: marked with the sending window's label, which the core's own
// events never carry, so a receiver can tell the two apart.
inline std::string page_event_frame(std::string_view event, const OrderedJson& payload, const std::string& sender) {
    return R"({"type":"event","event":)" + dump_frame_value(Json(std::string(event))) + R"(,"payload":)" +
           dump_frame_value(payload) + R"(,"sender":)" + dump_frame_value(Json(sender)) + "}";
}

}  // namespace orvi::shell
