// Strict readers from JSON values into typed values and records.
//
// Error texts (the ones the front end sees inside argument errors):
//   "invalid type: string \"abc\", expected a boolean"
//   "invalid value: integer `300`, expected u8"
//   "missing field `name`"
//   "invalid length 1, expected struct Foo with 2 elements"
//
// A record is read from an object (members by key, unknown members ignored) or from an array
// (elements in declaration order). Optional fields (std::optional) accept a missing member and
// null, both meaning absent. Duplicate members cannot exist in a parsed `Json` object; texts
// are checked for them by `json::parse_strict`.
//
//   struct Args { std::string source; std::optional<bool> force; };
//   auto args = read_record<Args>(value, "Args",
//       field("source", &Args::source), field("force", &Args::force));
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace orvi {

template <class T, class = void>
struct JsonReader;  // specialise with: static Result<T> read(const Json&);

template <class T>
Result<T> read_json(const Json& value) {
    return JsonReader<T>::read(value);
}

namespace json_detail {
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_integer(const Json& value, std::string_view expected);
Result<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view name);
Result<std::int64_t> read_signed(const Json& value, std::int64_t min, std::int64_t max, std::string_view name);
}  // namespace json_detail

template <>
struct JsonReader<Json> {
    static Result<Json> read(const Json& value) { return value; }
};
template <>
struct JsonReader<bool> {
    static Result<bool> read(const Json& value);
};
template <>
struct JsonReader<std::string> {
    static Result<std::string> read(const Json& value);
};
template <>
struct JsonReader<double> {
    static Result<double> read(const Json& value);
};

template <class T>
struct JsonReader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static constexpr std::string_view type_name() {
        if constexpr (std::is_signed_v<T>) {
            if constexpr (sizeof(T) == 1) return "i8";
            else if constexpr (sizeof(T) == 2) return "i16";
            else if constexpr (sizeof(T) == 4) return "i32";
            else return "i64";
        } else {
            if constexpr (sizeof(T) == 1) return "u8";
            else if constexpr (sizeof(T) == 2) return "u16";
            else if constexpr (sizeof(T) == 4) return "u32";
            else return "u64";
        }
    }
    static Result<T> read(const Json& value) {
        if constexpr (std::is_signed_v<T>) {
            auto r = json_detail::read_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), type_name());
            if (!r) return fail(std::move(r).error());
            return static_cast<T>(r.value());
        } else {
            auto r = json_detail::read_unsigned(value, std::numeric_limits<T>::max(), type_name());
            if (!r) return fail(std::move(r).error());
            return static_cast<T>(r.value());
        }
    }
};

template <class T>
struct JsonReader<std::optional<T>> {
    static Result<std::optional<T>> read(const Json& value) {
        if (value.is_null()) return std::optional<T>{};
        auto r = read_json<T>(value);
        if (!r) return fail(std::move(r).error());
        return std::optional<T>(std::move(r).value());
    }
};

template <class T>
struct JsonReader<std::vector<T>> {
    static Result<std::vector<T>> read(const Json& value) {
        if (!value.is_array()) return fail(json_detail::invalid_type(value, "a sequence"));
        std::vector<T> out;
        out.reserve(value.size());
        for (const auto& item : value) {
            auto r = read_json<T>(item);
            if (!r) return fail(std::move(r).error());
            out.push_back(std::move(r).value());
        }
        return out;
    }
};

template <class T>
struct JsonReader<std::map<std::string, T>> {
    static Result<std::map<std::string, T>> read(const Json& value) {
        if (!value.is_object()) return fail(json_detail::invalid_type(value, "a map"));
        std::map<std::string, T> out;
        for (auto it = value.begin(); it != value.end(); ++it) {
            auto r = read_json<T>(it.value());
            if (!r) return fail(std::move(r).error());
            out.emplace(it.key(), std::move(r).value());
        }
        return out;
    }
};

template <class R, class M>
struct RecordField {
    const char* key;
    M R::*member;
};

template <class R, class M>
constexpr RecordField<R, M> field(const char* key, M R::*member) {
    return {key, member};
}

template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};

namespace json_detail {

template <class R, class M>
Status read_member(R& out, const RecordField<R, M>& f, const Json* member) {
    if (member == nullptr) {
        if constexpr (is_optional<M>::value) {
            out.*(f.member) = std::nullopt;
            return {};
        } else {
            return fail(std::string("missing field `") + f.key + "`");
        }
    }
    auto r = read_json<M>(*member);
    if (!r) return fail(std::move(r).error());
    out.*(f.member) = std::move(r).value();
    return {};
}

}  // namespace json_detail

// Reads a record from an object or an array; `record_name` appears in length errors.
template <class R, class... M>
Result<R> read_record(const Json& value, const char* record_name, RecordField<R, M>... fields) {
    R out{};
    Status status;
    if (value.is_object()) {
        auto read_one = [&](const auto& f) {
            if (!status) return;
            auto it = value.find(f.key);
            status = json_detail::read_member(out, f, it == value.end() ? nullptr : &*it);
        };
        (read_one(fields), ...);
    } else if (value.is_array()) {
        constexpr std::size_t expected = sizeof...(M);
        // Trailing optional fields may be left out of the array form.
        std::size_t index = 0;
        auto read_one = [&](const auto& f) {
            if (!status) return;
            const Json* member = index < value.size() ? &value[index] : nullptr;
            ++index;
            if (member == nullptr && !is_optional<std::remove_cvref_t<decltype(out.*(f.member))>>::value) {
                status = fail("invalid length " + std::to_string(value.size()) + ", expected struct " +
                              record_name + " with " + std::to_string(expected) + " elements");
                return;
            }
            status = json_detail::read_member(out, f, member);
        };
        (read_one(fields), ...);
        if (status && value.size() > expected)
            status = fail("invalid length " + std::to_string(value.size()) + ", expected struct " + record_name +
                          " with " + std::to_string(expected) + " elements");
    } else {
        return fail(json_detail::invalid_type(value, std::string("struct ") + record_name));
    }
    if (!status) return fail(std::move(status).error());
    return out;
}

}  // namespace orvi
