// JSON conventions of the system.
// - `Json` is a free value: object keys are kept in ascending byte order (upper case before
//   lower case), which is how every free value the core builds is written.
// - `OrderedJson` is a record of fixed shape: keys stay in the order they were added.
// - Integers, negative integers and floats are kept apart: 1 and 1.0 are different values
//   for `same_value`, and each is written back in its own form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace orvi {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace json {

enum class NumberKind { NotANumber, Unsigned, Negative, Float };

// The kind of a number; a non-negative integer is always `Unsigned`, whatever its storage.
NumberKind number_kind(const Json& value);

// Deep equality that tells integers from floats (1 != 1.0) but not signed from unsigned
// storage of the same integer.
bool same_value(const Json& a, const Json& b);

// Compact text: no white space between tokens, UTF-8, standard escapes. Invalid UTF-8 inside
// a string is written as U+FFFD (never thrown).
std::string compact(const Json& value);
std::string compact(const OrderedJson& value);
// Two spaces per level, one member or element per line.
std::string pretty(const Json& value);
std::string pretty(const OrderedJson& value);

// Parses one JSON text (nothing but white space after it); the error is the parser's message,
// e.g. "parse error at line 1, column 5: syntax error while parsing value - ...". Nesting
// deeper than 128 arrays/objects fails with "recursion limit exceeded". Duplicate members:
// the last wins.
Result<Json> parse(std::string_view text);
// As `parse`, but a duplicate member anywhere fails with "duplicate field `x`".
Result<Json> parse_strict(std::string_view text);

// RFC 6901 JSON Pointer ("" is the whole document, "/a/0/b~1c"). Missing or malformed: nullptr.
const Json* pointer(const Json& document, std::string_view json_pointer);
Json* pointer(Json& document, std::string_view json_pointer);

// Converts between the two key orders (a free value's keys come out sorted).
Json to_free(const OrderedJson& value);
OrderedJson to_ordered(const Json& value);

// How a value is named in reader errors: `string "abc"`, `integer `5``, `integer `-5``,
// `floating point `1.5``, `boolean `true``, `null`, `sequence`, `map`.
std::string describe_unexpected(const Json& value);

}  // namespace json
}  // namespace orvi
