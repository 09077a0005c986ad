// Typed readers: scalar type and range errors, containers, and records in object and array form.
#include "base/json_read.hpp"

#include <gtest/gtest.h>

namespace orvi {
namespace {

// Checks how JSON values become typed C++ values, or exact error texts when they do not fit. JSON
// text goes through `parsed`, which records a failure and hands on a null value if the text itself
// is bad, and then into `read_json` for plain types or `read_record` for structs. `read_stage`
// describes `Stage` field by field, and the `JsonReader<Stage>` specialisation leads back to it,
// which is what lets containers hold stages.
Json parsed(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? r.value() : Json();
}

// Success becomes "<ok>", which matches no expected text, so a value accepted by mistake fails the
// table with a readable difference.
template <class T>
std::string error_of(std::string_view text) {
    auto r = read_json<T>(parsed(text));
    return r.ok() ? std::string("<ok>") : r.error();
}

// "Invalid type" means the wrong kind of JSON value, "invalid value" an integer that does not fit
// the target. For u8, 300 is an invalid value, while 1.0 is an invalid type although it is a whole
// number. A container passes on its element's error without adding a position.
TEST(JsonReadScalar, TypeAndRangeErrors) {
    struct Case {
        std::string actual, expected;
    };
    const Case cases[] = {
        {error_of<bool>(R"("abc")"), R"(invalid type: string "abc", expected a boolean)"},
        {error_of<bool>("1"), "invalid type: integer `1`, expected a boolean"},
        {error_of<std::string>("true"), "invalid type: boolean `true`, expected a string"},
        {error_of<std::string>("null"), "invalid type: null, expected a string"},
        {error_of<double>("[]"), "invalid type: sequence, expected f64"},
        {error_of<std::uint8_t>("300"), "invalid value: integer `300`, expected u8"},
        {error_of<std::uint8_t>("-1"), "invalid value: integer `-1`, expected u8"},
        {error_of<std::uint8_t>("1.0"), "invalid type: floating point `1.0`, expected u8"},
        {error_of<std::uint8_t>(R"("1")"), R"(invalid type: string "1", expected u8)"},
        {error_of<std::uint16_t>("65536"), "invalid value: integer `65536`, expected u16"},
        {error_of<std::uint32_t>("{}"), "invalid type: map, expected u32"},
        {error_of<std::uint64_t>("-5"), "invalid value: integer `-5`, expected u64"},
        {error_of<std::int8_t>("128"), "invalid value: integer `128`, expected i8"},
        {error_of<std::int8_t>("-129"), "invalid value: integer `-129`, expected i8"},
        {error_of<std::int32_t>("2.5"), "invalid type: floating point `2.5`, expected i32"},
        {error_of<std::int64_t>("9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64"},
        {error_of<std::vector<int>>("{}"), "invalid type: map, expected a sequence"},
        {error_of<std::vector<int>>("[1, true]"), "invalid type: boolean `true`, expected i32"},
        {error_of<std::map<std::string, bool>>("[]"), "invalid type: sequence, expected a map"},
    };
    // `EXPECT_EQ` rather than `ASSERT_EQ`, so one wrong text does not hide the rows after it.
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(JsonReadScalar, ValuesAtTheLimits) {
    EXPECT_EQ(read_json<std::uint8_t>(parsed("255")).value(), 255);
    EXPECT_EQ(read_json<std::int8_t>(parsed("-128")).value(), -128);
    // -9223372036854775808 has no positive counterpart in 64 bits, so reading the digits first and
    // negating afterwards would overflow.
    EXPECT_EQ(read_json<std::int64_t>(parsed("-9223372036854775808")).value(), INT64_MIN);
    EXPECT_EQ(read_json<std::uint64_t>(parsed("18446744073709551615")).value(), UINT64_MAX);
    // The value is stored unsigned but read into a signed type: what counts is whether 7 fits, not
    // how it is stored.
    EXPECT_EQ(read_json<std::int32_t>(Json(std::uint64_t{7})).value(), 7);
    // Integers are accepted for a double, while the reverse, 1.0 for an integer type, is refused
    // in the table above.
    EXPECT_DOUBLE_EQ(read_json<double>(parsed("3")).value(), 3.0);
    EXPECT_DOUBLE_EQ(read_json<double>(parsed("-2")).value(), -2.0);
    EXPECT_DOUBLE_EQ(read_json<double>(parsed("0.25")).value(), 0.25);
    EXPECT_EQ(read_json<std::string>(parsed(R"("\u00e9")")).value(), "\u00e9");
    // Two layers: the read succeeds, and the optional inside it is empty.
    EXPECT_FALSE(read_json<std::optional<int>>(parsed("null")).value().has_value());
    EXPECT_EQ(read_json<std::optional<int>>(parsed("4")).value(), 4);
    // Readers nest by type: map, then vector, then u8. The empty array still makes an entry, hence
    // the size of 2.
    auto map = read_json<std::map<std::string, std::vector<std::uint8_t>>>(parsed(R"({"b": [1], "a": []})"));
    ASSERT_TRUE(map.ok());
    EXPECT_EQ(map->size(), 2u);
    EXPECT_EQ(map->at("b"), std::vector<std::uint8_t>{1});
}

// Whether a member may be left out depends on its type, not on its initialiser: `ms` starts at 0
// and is still required, while the two optionals may be absent or null.
struct Stage {
    std::string name;
    std::uint32_t ms = 0;
    std::optional<bool> cached;
    std::optional<std::string> note;
};

// The order of the `field` calls is the order of the array form, so swapping two of them changes
// what `["asr", 7]` means while the object form stays the same. Their number appears in the length
// errors as "4 elements".
Result<Stage> read_stage(const Json& value) {
    return read_record<Stage>(value, "Stage", field("name", &Stage::name), field("ms", &Stage::ms),
                              field("cached", &Stage::cached), field("note", &Stage::note));
}

}  // namespace

// A specialisation has to sit in a namespace that encloses the template, so the unnamed namespace
// is closed before it and opened again after. It must also come before the first use that needs
// it, the nested read at the end.
template <>
struct JsonReader<Stage> {
    static Result<Stage> read(const Json& value) { return read_stage(value); }
};

namespace {

TEST(JsonReadRecord, ObjectFormReadsByKeyAndIgnoresUnknownMembers) {
    // The members come in another order than the fields, and `extra` belongs to none of them;
    // neither may matter.
    auto r = read_stage(parsed(R"({"ms": 12, "extra": [1], "name": "asr", "cached": true})"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->name, "asr");
    EXPECT_EQ(r->ms, 12u);
    // Comparing an optional with a plain value is false when the optional is empty, so this checks
    // presence and value at once.
    EXPECT_EQ(r->cached, true);
    EXPECT_FALSE(r->note.has_value());

    // An explicit null counts as absent for an optional field. `ms` is a real 0 here, which must
    // not be taken for missing.
    auto nulls = read_stage(parsed(R"({"name": "x", "ms": 0, "cached": null, "note": null})"));
    ASSERT_TRUE(nulls.ok()) << nulls.error();
    EXPECT_FALSE(nulls->cached.has_value());
    EXPECT_FALSE(nulls->note.has_value());
}

TEST(JsonReadRecord, ArrayFormReadsInDeclarationOrder) {
    auto full = read_stage(parsed(R"(["asr", 7, false, "n"])"));
    ASSERT_TRUE(full.ok()) << full.error();
    EXPECT_EQ(full->name, "asr");
    EXPECT_EQ(full->ms, 7u);
    EXPECT_EQ(full->cached, false);
    EXPECT_EQ(full->note, "n");

    // Two of four elements are enough, because the ones left off the end are both optional.
    auto short_optional = read_stage(parsed(R"(["asr", 7])"));
    ASSERT_TRUE(short_optional.ok()) << short_optional.error();
    EXPECT_FALSE(short_optional->cached.has_value());
}

TEST(JsonReadRecord, Errors) {
    struct Case {
        std::string_view text;
        std::string error;
    };
    // Arrays fail by length when a required element is missing, as in `["a"]`, or when there are
    // too many, as with five. Objects name the missing field instead. When the length is
    // acceptable, a wrong element gives its own type error.
    const Case cases[] = {
        {R"({"ms": 1})", "missing field `name`"},
        {R"({"name": "a"})", "missing field `ms`"},
        {R"({"name": 5, "ms": 1})", "invalid type: integer `5`, expected a string"},
        {R"({"name": "a", "ms": -1})", "invalid value: integer `-1`, expected u32"},
        {R"({"name": "a", "ms": 1, "cached": "yes"})", R"(invalid type: string "yes", expected a boolean)"},
        {R"(["a"])", "invalid length 1, expected struct Stage with 4 elements"},
        {R"([])", "invalid length 0, expected struct Stage with 4 elements"},
        {R"(["a", 1, true, "n", 5])", "invalid length 5, expected struct Stage with 4 elements"},
        {R"(["a", "b"])", R"(invalid type: string "b", expected u32)"},
        {R"("a")", R"(invalid type: string "a", expected struct Stage)"},
        {"null", "invalid type: null, expected struct Stage"},
    };
    for (const auto& c : cases) {
        auto r = read_stage(parsed(c.text));
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

TEST(JsonReadRecord, NestedRecordsThroughAReader) {
    // `Outer` needs no `JsonReader` because it is read by a direct `read_record` call; its
    // elements do, since they are reached through the vector's reader.
    struct Outer {
        std::vector<Stage> stages;
    };
    // The two elements use different forms on purpose: the form is chosen per value, not once for
    // the document.
    auto r = read_record<Outer>(parsed(R"({"stages": [["a", 1], {"name": "b", "ms": 2}]})"), "Outer",
                                field("stages", &Outer::stages));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->stages.size(), 2u);
    EXPECT_EQ(r->stages[1].name, "b");

    // The inner error comes out unchanged, without naming `stages` or the element's position.
    auto bad = read_record<Outer>(parsed(R"({"stages": [{"name": "b"}]})"), "Outer", field("stages", &Outer::stages));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "missing field `ms`");
}

}  // namespace
}  // namespace orvi
