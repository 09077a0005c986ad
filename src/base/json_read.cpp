// Readers for the scalar JSON types and the shared error texts of all readers.
#include "base/json_read.hpp"

namespace orvi {
namespace json_detail {

std::string invalid_type(const Json& value, std::string_view expected) {
    return "invalid type: " + json::describe_unexpected(value) + ", expected " + std::string(expected);
}

// For integers of the right type but outside the range, unlike invalid_type.
std::string invalid_integer(const Json& value, std::string_view expected) {
    return "invalid value: " + json::describe_unexpected(value) + ", expected " + std::string(expected);
}

Result<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view name) {
    switch (json::number_kind(value)) {
        case json::NumberKind::Unsigned: {
            auto v = value.get<std::uint64_t>();
            // With a max of 255, 255 is returned and 300 is refused.
            if (v > max) return fail(invalid_integer(value, name));
            return v;
        }
        // A negative number is still an integer, so -1 is reported as an invalid value. Floats
        // fall to the default as an invalid type, even 1.0.
        case json::NumberKind::Negative: return fail(invalid_integer(value, name));
        default: return fail(invalid_type(value, name));
    }
}

Result<std::int64_t> read_signed(const Json& value, std::int64_t min, std::int64_t max, std::string_view name) {
    switch (json::number_kind(value)) {
        case json::NumberKind::Unsigned: {
            auto v = value.get<std::uint64_t>();
            // A negative max is ruled out first, since its cast to unsigned would be huge and let
            // large values pass. Comparing as unsigned also refuses values above the int64 range
            // before the cast below.
            if (max < 0 || v > static_cast<std::uint64_t>(max)) return fail(invalid_integer(value, name));
            return static_cast<std::int64_t>(v);
        }
        case json::NumberKind::Negative: {
            auto v = value.get<std::int64_t>();
            // For a range of -128 to 127, -128 passes and -129 is refused.
            if (v < min || v > max) return fail(invalid_integer(value, name));
            return v;
        }
        default: return fail(invalid_type(value, name));
    }
}

}  // namespace json_detail

Result<bool> JsonReader<bool>::read(const Json& value) {
    // Nothing is coerced: 0, 1 and "true" are refused.
    if (!value.is_boolean()) return fail(json_detail::invalid_type(value, "a boolean"));
    return value.get<bool>();
}

Result<std::string> JsonReader<std::string>::read(const Json& value) {
    if (!value.is_string()) return fail(json_detail::invalid_type(value, "a string"));
    return value.get<std::string>();
}

Result<double> JsonReader<double>::read(const Json& value) {
    // Integers are accepted too, so 5 reads as 5.0; beyond 2^53 they may be rounded.
    if (!value.is_number()) return fail(json_detail::invalid_type(value, "f64"));
    return value.get<double>();
}

}  // namespace orvi
