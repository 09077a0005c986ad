// Reading a page's frame: the page's key order and the last value of a repeated member, the
// limits at their edges, and what a refusal keeps of the call it named.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/detail/page_frame.hpp"

namespace orvi::shell {
namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(PageFrame, KeepsThePagesOrderAndTheLastValueOfARepeatedMember) {
    const PageFrame frame = read_page_frame(R"({"z":1,"a":{"y":[1,{"b":2}],"x":null},"z":3,"m":"t"})");
    ASSERT_TRUE(frame.value) << frame.refusal.reason;
    EXPECT_EQ(frame.value->dump(), R"({"z":3,"a":{"y":[1,{"b":2}],"x":null},"m":"t"})");
    EXPECT_EQ(read_page_frame("[1,2.5,-3,true,\"\\u00e4\"]").value->dump(), "[1,2.5,-3,true,\"ä\"]");
    EXPECT_EQ(read_page_frame("7").value->dump(), "7");
}

TEST(PageFrame, RefusesWhatGoesOverALimitAndKeepsTheCallItNamed) {
    const FrameLimits limits{4, 3, 5, 12};
    struct Case {
        std::string text;
        const char* refusal;  // nullptr: taken
    };
    const Case cases[] = {
        {nested(4), nullptr},
        {nested(5), "the frame is nested deeper than 4 levels"},
        {R"({"a":1,"b":2,"c":3,"a":4})", nullptr},
        {R"({"a":1,"b":2,"c":3,"d":4})", "an object has more than 3 members"},
        {"[1,2,3,4,5]", nullptr},
        {"[1,2,3,4,5,6]", "an array has more than 5 elements"},
        {R"([[1,2],[1,2],[1,2],[1]])", nullptr},  // twelve values, the arrays counted
        {R"([[1,2],[1,2],[1,2],[1,2]])", "the frame has more than 12 values"},
        {R"({"a":)", "the frame is not valid JSON"},
        {"", "the frame is not valid JSON"},
        {"[1] [2]", "the frame is not valid JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const PageFrame frame = read_page_frame(c.text, limits);
        if (c.refusal == nullptr) {
            EXPECT_TRUE(frame.value) << frame.refusal.reason;
        } else {
            EXPECT_FALSE(frame.value);
            EXPECT_EQ(frame.refusal.reason, c.refusal);
        }
    }
    const PageFrame call = read_page_frame(R"({"type":"invoke","id":12,"args":{"a":)" + nested(80) + "}}");
    EXPECT_FALSE(call.value);
    EXPECT_EQ(call.refusal.type, std::optional<std::string>("invoke"));
    EXPECT_EQ(call.refusal.call_id, std::optional<std::uint64_t>(12));
    // Only the frame's own members count: an "id" further in names no call.
    const PageFrame inner = read_page_frame(R"({"type":"emit","payload":{"id":5,"x":)" + nested(80) + "}}");
    EXPECT_EQ(inner.refusal.type, std::optional<std::string>("emit"));
    EXPECT_FALSE(inner.refusal.call_id);
}

// A frame refused unread keeps the call its head names, and reads nothing past the head: a value
// under "type" is not taken apart either.
TEST(PageFrame, AFrameRefusedUnreadKeepsTheCallItsHeadNames) {
    struct Case {
        std::string text;
        std::optional<std::string> type;
        std::optional<std::uint64_t> call_id;
    };
    const Case cases[] = {
        {R"({"type":"invoke","id":7,"cmd":"x","args":{"a":)" + nested(80) + "}}", "invoke", 7},
        {R"({"id":8,"type":"emit","payload":)" + nested(80) + "}", "emit", 8},
        {R"({"cmd":"x","type":"invoke","id":9})", std::nullopt, std::nullopt},
        {R"({"type":)" + nested(100'000) + R"(,"id":3})", std::nullopt, std::nullopt},
        {R"({"type":"invoke","id":)", "invoke", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        const FrameRefusal refusal = refuse_unread_frame(c.text, "busy");
        EXPECT_EQ(refusal.reason, "busy");
        EXPECT_EQ(refusal.type, c.type);
        EXPECT_EQ(refusal.call_id, c.call_id);
    }
}

}  // namespace
}  // namespace orvi::shell
