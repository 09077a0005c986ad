// JSON conventions: number kinds, kind-aware equality, text forms, parsing (strict duplicates,
// nesting limit), pointers, key-order conversion and reader names of values.
#include "base/json.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace orvi {
namespace {

// Pins the JSON rules that other code can build on: which number kind a value has, when two values
// are the same, how text is written and parsed, and how pointers and conversions behave. Two
// document types take part: `Json` keeps its members sorted by name, `OrderedJson` in the order
// they were added, and `to_free` and `to_ordered` lead from one to the other. Many tests compare
// the compact text, since it shows key order and number form together. `parsed` turns a parse
// failure into a test failure and a null value.
Json parsed(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? r.value() : Json();
}

// A non-negative integer is Unsigned however it is stored, so 5 has the same kind as int64 and as
// uint64. Floats stay floats even when whole, and -0.0 must not become the integer 0.
TEST(JsonNumberKind, TellsKindsApartWhateverTheStorage) {
    EXPECT_EQ(json::number_kind(Json(std::int64_t{5})), json::NumberKind::Unsigned);
    EXPECT_EQ(json::number_kind(Json(std::uint64_t{5})), json::NumberKind::Unsigned);
    EXPECT_EQ(json::number_kind(Json(std::int64_t{0})), json::NumberKind::Unsigned);
    EXPECT_EQ(json::number_kind(Json(-5)), json::NumberKind::Negative);
    EXPECT_EQ(json::number_kind(Json(1.0)), json::NumberKind::Float);
    EXPECT_EQ(json::number_kind(parsed("-0.0")), json::NumberKind::Float);
    EXPECT_EQ(json::number_kind(Json("5")), json::NumberKind::NotANumber);
    EXPECT_EQ(json::number_kind(Json(true)), json::NumberKind::NotANumber);
    EXPECT_EQ(json::number_kind(parsed("18446744073709551615")), json::NumberKind::Unsigned);
}

// Stricter than the library's own `==`, which takes 1 and 1.0 as equal. The difference counts at
// any depth, as in `[3]` against `[3.0]`. Key order does not count, but element order in arrays
// does.
TEST(JsonSameValue, IntegersAndFloatsDifferButStorageDoesNot) {
    struct Case {
        Json a, b;
        bool same;
    };
    const Case cases[] = {
        {Json(1), Json(1.0), false},
        {Json(std::int64_t{1}), Json(std::uint64_t{1}), true},
        {Json(-1), Json(-1), true},
        {Json(-1), Json(-1.0), false},
        {Json(1.5), Json(1.5), true},
        {Json("a"), Json("a"), true},
        {Json("1"), Json(1), false},
        {Json(nullptr), Json(false), false},
        {parsed(R"([1, 2.0, {"a": [3]}])"), Json::array({std::uint64_t{1}, 2.0, {{"a", {3}}}}), true},
        {parsed(R"([1, 2, {"a": [3]}])"), parsed(R"([1, 2, {"a": [3.0]}])"), false},
        {parsed(R"({"a": 1, "b": 2})"), parsed(R"({"b": 2, "a": 1})"), true},
        {parsed(R"({"a": 1})"), parsed(R"({"a": 1, "b": 2})"), false},
        {parsed(R"({"a": 1, "c": 2})"), parsed(R"({"a": 1, "b": 2})"), false},
        {parsed("[1, 2]"), parsed("[2, 1]"), false},
        {parsed("{}"), parsed("[]"), false},
    };
    // Both directions are tried, because a comparison that walks just one side's members can miss
    // a name that exists only on the other.
    for (const auto& c : cases) {
        EXPECT_EQ(json::same_value(c.a, c.b), c.same) << c.a.dump() << " vs " << c.b.dump();
        EXPECT_EQ(json::same_value(c.b, c.a), c.same) << c.b.dump() << " vs " << c.a.dump();
    }
}

TEST(JsonText, CompactAndPrettyKeepKeyOrderAndNumberForms) {
    // Sorting goes by byte value, so "B" (0x42) comes before "a" (0x61) and "b" last.
    Json free = {{"b", 1}, {"B", 2.0}, {"a", Json::array({-3, "x\"\n\u00e9"})}};
    EXPECT_EQ(json::compact(free), R"({"B":2.0,"a":[-3,"x\"\n)" "\u00e9" R"("],"b":1})");
    // Two spaces per level, and an empty object stays on one line as {}.
    EXPECT_EQ(json::pretty(Json{{"a", Json::array({1, 2})}, {"b", Json::object()}}),
              "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}");

    OrderedJson record;
    record["z"] = 1;
    record["a"] = true;
    EXPECT_EQ(json::compact(record), R"({"z":1,"a":true})");
    EXPECT_EQ(json::pretty(record), "{\n  \"z\": 1,\n  \"a\": true\n}");
}

TEST(JsonText, InvalidUtf8InAStringIsReplacedNotThrown) {
    // The literal is split because a hex escape takes every hex digit that follows: without the
    // gap, the b would be read as part of it.
    Json value = std::string("a\xFF" "b");
    // The bad byte becomes U+FFFD, in UTF-8 the bytes EF BF BD. The library's default when writing
    // text is to throw instead.
    EXPECT_EQ(json::compact(value), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(JsonParse, ReportsTheParserMessageAndLastMemberWins) {
    EXPECT_EQ(json::compact(parsed(R"({"a": 1, "a": 2})")), R"({"a":2})");
    // Not all of these are broken grammar: 1e400 is well formed but too large for a double, and
    // the last one has a raw control character inside a string.
    for (std::string_view bad : {"", "{", "[1,]", "tru", "{} x", "1e400", "\"\x01\""}) {
        auto r = json::parse(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_FALSE(r.error().empty());
        // The library starts its messages with an exception tag; callers are to get the message
        // without it.
        EXPECT_EQ(r.error().find("[json.exception"), std::string::npos) << r.error();
    }
    auto r = json::parse("[1,\n x]");
    ASSERT_FALSE(r.ok());
    // `rfind` with position 0 tests for a prefix, so the wording after the position stays free.
    // The x follows one space on the second line, hence column 2.
    EXPECT_EQ(r.error().rfind("parse error at line 2, column 2", 0), 0u) << r.error();
}

TEST(JsonParse, StrictRefusesDuplicateMembersAtAnyDepth) {
    struct Case {
        std::string_view text;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {R"({"a": 1, "a": 2})", "duplicate field `a`"},
        {R"({"x": {"inner": 1, "inner": 2}})", "duplicate field `inner`"},
        {R"([{"k": 1}, {"k": 1, "k": 1}])", "duplicate field `k`"},
        {R"({"a\u0062": 1, "ab": 2})", "duplicate field `ab`"},
        {R"({"a": {"a": 1}, "b": {"a": 2}})", ""},  // same key in sibling objects
        {R"([{"a": 1}, {"a": 2}])", ""},
        {R"({"x": {"k": 1}, "k": 2})", ""},  // an inner object's keys are its own
        {R"({"A": 1, "a": 2})", ""},
    };
    for (const auto& c : cases) {
        auto r = json::parse_strict(c.text);
        if (c.error.empty()) {
            // `r.error()` is evaluated only when the expectation fails, which is when there is an
            // error to show.
            EXPECT_TRUE(r.ok()) << c.text << ": " << r.error();
        } else {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_EQ(r.error(), c.error);
        }
    }
    auto ok = json::parse_strict(R"({"b": [1, 2.5, -3], "a": null})");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(json::compact(ok.value()), R"({"a":null,"b":[1,2.5,-3]})");
    // Strict parsing still reports ordinary syntax errors, here a missing closing brace.
    EXPECT_FALSE(json::parse_strict("{\"a\": 1").ok());
}

TEST(JsonParse, RefusesNestingDeeperThan128Levels) {
    // `nested(n)` is n opening brackets and n closing ones, so the innermost array lies at level
    // n: 128 must pass and 129 must fail.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(json::parse(nested(128)).ok());
    auto r = json::parse(nested(129));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "recursion limit exceeded");
    // Far beyond the limit the answer must still be an ordinary error; a parser that recursed
    // through all 100,000 levels could run out of stack.
    EXPECT_FALSE(json::parse_strict(nested(100000)).ok());
    std::string objects;
    // Objects count towards the limit as arrays do: this builds 129 of them around a single 1.
    for (int i = 0; i < 129; ++i) objects += "{\"a\":";
    objects += "1" + std::string(129, '}');
    EXPECT_FALSE(json::parse(objects).ok());
}

// In a token, ~1 stands for a slash and ~0 for a tilde; any other use of ~ finds nothing. Array
// indexes are plain digits without sign or leading zero. 18446744073709551616 is 2^64, which would
// wrap to 0 in 64 bits and wrongly find the 10. A pointer ending in a slash names the member with
// the empty name.
TEST(JsonPointer, FollowsRfc6901) {
    const Json doc = parsed(R"({"a": [10, {"b/c": 1, "m~n": 2, "": 3}], "insert": {"method": "paste"}, "01": 4})");
    struct Case {
        std::string_view pointer;
        const char* expected;  // compact form, nullptr: no value
    };
    const Case cases[] = {
        {"", nullptr},  // checked below: the whole document
        {"/insert/method", "\"paste\""},
        {"/a/0", "10"},
        {"/a/1/b~1c", "1"},
        {"/a/1/m~0n", "2"},
        {"/a/1/", "3"},
        {"/01", "4"},  // a leading zero is fine for an object key
        {"/a/01", nullptr},
        {"/a/-", nullptr},
        {"/a/2", nullptr},
        {"/a/+1", nullptr},
        {"/a/18446744073709551616", nullptr},
        {"/a/1/m~2n", nullptr},
        {"/a/1/m~", nullptr},
        {"/insert/method/x", nullptr},
        {"/missing", nullptr},
        {"insert", nullptr},
    };
    // Compares addresses: the empty pointer gives the document itself, not a copy.
    EXPECT_EQ(json::pointer(doc, ""), &doc);
    for (const auto& c : cases) {
        if (c.pointer.empty()) continue;
        const Json* found = json::pointer(doc, c.pointer);
        if (c.expected == nullptr) {
            EXPECT_EQ(found, nullptr) << c.pointer;
        } else {
            ASSERT_NE(found, nullptr) << c.pointer;
            EXPECT_EQ(found->dump(), c.expected) << c.pointer;
        }
    }

    // `doc` is const, so the writable overload needs a copy. Its result points into that copy, and
    // assigning through it changes the document.
    Json doc2 = doc;
    Json* method = json::pointer(doc2, "/insert/method");
    ASSERT_NE(method, nullptr);
    *method = "type";
    EXPECT_EQ(doc2["insert"]["method"], "type");
}

TEST(JsonConvert, ChangesKeyOrderAndKeepsNumberKinds) {
    OrderedJson record;
    record["z"] = std::uint64_t{1};
    record["a"] = Json::array({-2, 3.0});
    record["m"] = OrderedJson::object({{"y", nullptr}, {"b", "x"}});
    // Sorting reaches the inner object too: z, a, m becomes a, m, z, and y, b becomes b, y.
    Json free = json::to_free(record);
    EXPECT_EQ(json::compact(free), R"({"a":[-2,3.0],"m":{"b":"x","y":null},"z":1})");
    EXPECT_EQ(json::number_kind(free["a"][1]), json::NumberKind::Float);

    // The way back does not restore the first order: sorted names go in, so sorted names come out.
    OrderedJson back = json::to_ordered(free);
    EXPECT_EQ(json::compact(back), R"({"a":[-2,3.0],"m":{"b":"x","y":null},"z":1})");
    EXPECT_TRUE(json::same_value(json::to_free(back), free));
}

// A command's wide argument (a pill appearance, an owner intent) is converted for its event:
// 100,000 members take well under a second linearly and many minutes when every member is
// looked up in the ordered list, under the sanitizers more.
TEST(JsonConvert, AWideObjectIsConvertedInOnePass) {
    constexpr int kMembers = 100'000;
    Json wide = Json::object();
    for (int i = 0; i < kMembers; ++i) wide["k" + std::to_string(i)] = i;
    // On a thread of its own, so that a slow conversion fails the test instead of holding it.
    auto done = std::make_shared<std::promise<OrderedJson>>();
    std::future<OrderedJson> converted = done->get_future();
    // Both captures are copies, because a detached thread may still be running after a failed
    // assertion has ended the test.
    std::thread([done, wide] { done->set_value(json::to_ordered(wide)); }).detach();
    // A timeout returns here, before `get()` could block. Destroying a future that comes from a
    // promise does not wait, so the test can end while the thread goes on.
    ASSERT_EQ(converted.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "converting " << kMembers << " members searched the ordered list for each";
    const OrderedJson ordered = converted.get();
    ASSERT_EQ(ordered.size(), static_cast<std::size_t>(kMembers));
    // The free object's order (sorted names) is kept, and every value with its name.
    EXPECT_EQ(ordered.begin().key(), "k0");
    // Names sort as text, so after "k1" comes "k10" and not "k2".
    EXPECT_EQ(std::next(ordered.begin()).key(), "k1");
    EXPECT_EQ(std::next(ordered.begin(), 2).key(), "k10");
    EXPECT_EQ(ordered.at("k99999"), 99'999);
    EXPECT_TRUE(json::same_value(json::to_free(ordered), wide));
}

TEST(JsonDescribe, NamesValuesAsReaderErrorsDo) {
    struct Case {
        Json value;
        std::string expected;
    };
    const Case cases[] = {
        {Json("abc"), R"(string "abc")"},
        {Json("a\"b\n"), R"(string "a\"b\n")"},
        {Json(5), "integer `5`"},
        {Json(std::uint64_t{18446744073709551615ull}), "integer `18446744073709551615`"},
        {Json(-5), "integer `-5`"},
        {Json(1.5), "floating point `1.5`"},
        {Json(2.0), "floating point `2.0`"},
        {Json(true), "boolean `true`"},
        {Json(false), "boolean `false`"},
        {Json(nullptr), "null"},
        {Json::array({1}), "sequence"},
        {Json::object(), "map"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::describe_unexpected(c.value), c.expected);
}

}  // namespace
}  // namespace orvi
