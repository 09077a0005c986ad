#include "shell/detail/page_frame.hpp"

#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "diagnostics/diagnostics.hpp"
#include "shell/detail/channel_frames.hpp"

namespace orvi::shell {

namespace {

using Members = OrderedJson::object_t;
using MemberList = std::vector<std::pair<const std::string, OrderedJson>>;

// Builds the frame's value from nlohmann's (iterative) event parser. Each open object keeps an
// index of its member names, so a member is found in constant time where the ordered map
// itself would search its list; the first problem stops the parse.
class FrameBuilder {
public:
    // `head_refusal`: the frame is refused unread (over the size limit, say) for this reason; only
    // its "type" and "id" are read, so that its refusal can answer the call it names.
    FrameBuilder(OrderedJson& root, const FrameLimits& limits, std::optional<std::string> head_refusal)
        : root_(root), limits_(limits), head_only_(head_refusal.has_value()), head_refusal_(std::move(head_refusal)) {}

    bool null() { return put(OrderedJson()); }
    bool boolean(bool v) { return put(OrderedJson(v)); }
    bool number_integer(OrderedJson::number_integer_t v) { return put(OrderedJson(v)); }
    bool number_unsigned(OrderedJson::number_unsigned_t v) {
        if (open_.size() == 1 && top_key_ == "id") refusal.call_id = v;
        return put(OrderedJson(v));
    }
    bool number_float(OrderedJson::number_float_t v, const OrderedJson::string_t&) { return put(OrderedJson(v)); }
    bool string(OrderedJson::string_t& v) {
        if (open_.size() == 1 && top_key_ == "type") refusal.type = v;
        return put(OrderedJson(std::move(v)));
    }
    bool binary(OrderedJson::binary_t&) { return refuse("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(OrderedJson::object()); }
    bool start_array(std::size_t) { return open(OrderedJson::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(OrderedJson::string_t& k) {
        Open& top = open_.back();
        if (open_.size() == 1) {
            if (head_only_ && ((refusal.type && refusal.call_id) || (k != "type" && k != "id"))) return refuse_head();
            top_key_ = k;
        }
        auto found = top.index.find(k);
        if (found != top.index.end()) {
            slot_ = &member_list(*top.value)[found->second].second;
            return true;
        }
        if (top.index.size() >= limits_.max_members) {
            return refuse(fmt::format("an object has more than {} members", limits_.max_members));
        }
        MemberList& list = member_list(*top.value);
        top.index.emplace(k, list.size());
        list.emplace_back(std::move(k), nullptr);
        slot_ = &list.back().second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        if (head_only_) return refuse_head();
        if (refusal.reason.empty()) refusal.reason = "the frame is not valid JSON";
        return false;
    }

    bool refuse_head() { return refuse(*head_refusal_); }

    FrameRefusal refusal;

private:
    struct Open {
        OrderedJson* value;
        std::unordered_map<std::string, std::size_t> index;  // objects only
    };

    static MemberList& member_list(OrderedJson& object) {
        return static_cast<MemberList&>(*object.get_ptr<Members*>());
    }

    bool refuse(std::string reason) {
        refusal.reason = std::move(reason);
        return false;
    }

    // Where the next value goes: the root, the slot of the member just named, or the end of the
    // open array.
    OrderedJson* place(OrderedJson value) {
        if (++values_ > limits_.max_values) {
            refuse(fmt::format("the frame has more than {} values", limits_.max_values));
            return nullptr;
        }
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        OrderedJson& top = *open_.back().value;
        if (top.is_array()) {
            if (top.size() >= limits_.max_elements) {
                refuse(fmt::format("an array has more than {} elements", limits_.max_elements));
                return nullptr;
            }
            top.get_ptr<OrderedJson::array_t*>()->push_back(std::move(value));
            return &top.get_ptr<OrderedJson::array_t*>()->back();
        }
        OrderedJson* slot = std::exchange(slot_, nullptr);
        *slot = std::move(value);
        return slot;
    }

    bool put(OrderedJson value) { return place(std::move(value)) != nullptr; }

    bool open(OrderedJson empty) {
        // Unread: a value inside the head is not read either.
        if (head_only_ && !open_.empty()) return refuse_head();
        if (open_.size() >= limits_.max_depth) {
            return refuse(fmt::format("the frame is nested deeper than {} levels", limits_.max_depth));
        }
        OrderedJson* made = place(std::move(empty));
        if (made == nullptr) return false;
        open_.push_back(Open{made, {}});
        return true;
    }

    bool close() {
        open_.pop_back();
        if (head_only_ && open_.empty()) return refuse_head();
        return true;
    }

    OrderedJson& root_;
    const FrameLimits& limits_;
    const bool head_only_;
    const std::optional<std::string> head_refusal_;
    std::vector<Open> open_;
    OrderedJson* slot_ = nullptr;
    std::size_t values_ = 0;
    std::string top_key_;  // the member of the frame's own object being read
};

}  // namespace

PageFrame read_page_frame(std::string_view text, const FrameLimits& limits) {
    PageFrame frame;
    OrderedJson root;
    std::optional<std::string> head_refusal;
    if (text.size() > limits.max_bytes)
        head_refusal = fmt::format("the frame is larger than {} bytes", limits.max_bytes);
    FrameBuilder builder(root, limits, std::move(head_refusal));
    const bool ok = OrderedJson::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    if (!ok || !builder.refusal.reason.empty()) {
        frame.refusal = std::move(builder.refusal);
        if (frame.refusal.reason.empty()) frame.refusal.reason = "the frame is not valid JSON";
        return frame;
    }
    frame.value = std::move(root);
    return frame;
}

ChannelFrame read_channel_frame(std::string_view text, const std::string& sender_label, const FrameLimits& limits) {
    ChannelFrame out;
    PageFrame frame = read_page_frame(text, limits);
    if (!frame.value) {
        out.kind = ChannelFrame::Kind::Refused;
        out.refusal = std::move(frame.refusal);
        return out;
    }
    OrderedJson& message = *frame.value;
    if (!message.is_object()) return out;
    auto type = message.find("type");
    if (type == message.end() || !type->is_string()) return out;
    auto id = message.find("id");
    const bool has_id = id != message.end() && id->is_number_unsigned();
    if (*type == "open") {
        out.kind = ChannelFrame::Kind::Open;
        return out;
    }
    if (*type == "invoke") {
        auto cmd = message.find("cmd");
        if (!has_id || cmd == message.end() || !cmd->is_string()) return out;
        out.id = id->get<std::uint64_t>();
        out.command = cmd->get<std::string>();
        if (auto args = message.find("args"); args != message.end()) {
            if (args->is_object()) out.args = Json(*args);
            else out.args_invalid = true;
        }
        out.kind = ChannelFrame::Kind::Invoke;
        return out;
    }
    if (*type == "drop") {
        auto paths = message.find("paths");
        if (paths == message.end() || !paths->is_array()) return out;
        for (const auto& p : *paths) {
            if (!p.is_string()) {
                out.paths.clear();
                return out;
            }
            out.paths.push_back(p.get<std::string>());
        }
        out.kind = ChannelFrame::Kind::Drop;
        return out;
    }
    if (*type == "emit") {
        auto event = message.find("event");
        if (event == message.end() || !event->is_string()) return out;
        if (id != message.end() && !has_id) return out;
        out.target = EventTarget::all();
        if (auto to = message.find("target"); to != message.end()) {
            if (!to->is_string()) return out;
            out.target = EventTarget::one(to->get<std::string>());
        }
        if (has_id) out.id = id->get<std::uint64_t>();
        auto payload = message.find("payload");
        const OrderedJson none;
        out.event = std::make_shared<const std::string>(
            page_event_frame(event->get<std::string>(), payload == message.end() ? none : *payload, sender_label));
        out.kind = ChannelFrame::Kind::Emit;
        return out;
    }
    return out;
}

FrameRefusal refuse_unread_frame(std::string_view text, std::string reason) {
    OrderedJson root;
    FrameBuilder builder(root, kPageFrameLimits, std::move(reason));
    OrderedJson::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    return std::move(builder.refusal);
}

bool refusal_is_answered(const FrameRefusal& refusal) {
    return refusal.call_id &&
           (refusal.type == std::optional<std::string>("invoke") || refusal.type == std::optional<std::string>("emit"));
}

std::string emit_refused_text(std::string_view receiver) {
    return fmt::format("emit refused: the window {} has not yet read the events this window sent it", receiver);
}

std::string refused_frame_text(const FrameRefusal& refusal) { return "frame refused: " + refusal.reason; }

void log_refused_frame(const std::string& window_label, const FrameRefusal& refusal) {
    diagnostics::log_event(diagnostics::LogCategory::Window, diagnostics::LogLevel::Warn, "window",
                           "a frame from the page was refused: " + refusal.reason,
                           diagnostics::WindowFields{"frame-refused", window_label});
}

}  // namespace orvi::shell
