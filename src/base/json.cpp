// JSON conventions: number kinds, kind-aware equality, text forms, the one parser (with the
// strict duplicate check and a nesting limit), RFC 6901 pointers and reader error names.
#include "base/json.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace orvi::json {
namespace {

// Deeper documents are refused: every walk over a value (dump, compare, convert) recurses.
constexpr std::size_t kMaxDepth = 128;

// The library's default handler throws on invalid UTF-8, so a dump call without this argument
// could throw while an error text is being built.
constexpr auto kUtf8Replace = nlohmann::detail::error_handler_t::replace;

// Builds the document through nlohmann's DOM parser while checking nesting depth and, when
// asked, that no object repeats a member. The first problem stops the parse; `error` tells it.
class CheckingSax {
public:
    enum class Duplicates { Allow, Refuse };

    // The false turns off the DOM parser's own exceptions. dom_ builds straight into root, so root
    // must outlive this object.
    CheckingSax(Json& root, Duplicates duplicates) : dom_(root, false), duplicates_(duplicates) {}

    // The scalar events pass straight through to dom_. Returning false from any event ends the
    // parse.
    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
    bool string(Json::string_t& v) { return dom_.string(v); }
    bool binary(Json::binary_t& v) { return dom_.binary(v); }

    // The depth check runs before dom_ sees the object. Each object gets its own name set, so
    // {"a":{"a":1}} is no duplicate.
    bool start_object(std::size_t n) {
        if (!enter()) return false;
        if (duplicates_ == Duplicates::Refuse) keys_.emplace_back();
        return dom_.start_object(n);
    }
    bool key(Json::string_t& k) {
        // keys_.back() belongs to the innermost open object, and insert reports false for a name
        // already in it. Under Allow, dom_ finds the existing slot again and the later value
        // overwrites it: {"a":1,"a":2} gives 2.
        if (duplicates_ == Duplicates::Refuse && !keys_.back().insert(k).second) {
            error = "duplicate field `" + k + "`";
            return false;
        }
        return dom_.key(k);
    }
    // Undoes start_object step for step. Without the pop, the next key of the outer object would
    // be checked against the names of the closed one.
    bool end_object() {
        --depth_;
        if (duplicates_ == Duplicates::Refuse) keys_.pop_back();
        return dom_.end_object();
    }
    bool start_array(std::size_t n) {
        if (!enter()) return false;
        return dom_.start_array(n);
    }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        // Drop the library's "[json.exception.parse_error.101] " tag; keep its message.
        std::string text = ex.what();
        if (!text.empty() && text.front() == '[') {
            auto close = text.find("] ");
            if (close != std::string::npos) text.erase(0, close + 2);
        }
        error = std::move(text);
        return false;
    }

    std::string error;

private:
    // The count goes up before the test, so 128 open containers pass and the 129th is refused. It
    // is not lowered again on refusal, because the false return ends the parse.
    bool enter() {
        if (++depth_ > kMaxDepth) {
            error = "recursion limit exceeded";
            return false;
        }
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    Duplicates duplicates_;
    std::size_t depth_ = 0;
    // One set per open object, innermost last; arrays add none. Stays empty under Allow.
    std::vector<std::set<std::string>> keys_;
};

Result<Json> parse_checked(std::string_view text, CheckingSax::Duplicates duplicates) {
    Json root;
    CheckingSax sax(root, duplicates);
    // The final true demands the end of input after the value, so "1 2" fails instead of yielding
    // 1.
    bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    // A refusal by enter or key leaves its own text in error; the general text only fills in when
    // no reason was recorded. The half-built root is dropped.
    if (!ok || !sax.error.empty()) {
        if (sax.error.empty()) sax.error = "invalid JSON";
        return fail(std::move(sax.error));
    }
    return root;
}

// Parses an RFC 6901 array index: "0" or digits without a leading zero, in range.
bool array_index(std::string_view token, std::size_t size, std::size_t& out) {
    // "0" passes because only longer tokens are tested for a leading zero; "00" and "01" fail. The
    // "-" token fails at the digit test below.
    if (token.empty() || (token.size() > 1 && token[0] == '0')) return false;
    std::size_t value = 0;
    for (char c : token) {
        if (c < '0' || c > '9') return false;
        std::size_t digit = static_cast<std::size_t>(c - '0');
        // Tested before multiplying, since value * 10 + digit could wrap around to a small index
        // that looks valid.
        if (value > (SIZE_MAX - digit) / 10) return false;
        value = value * 10 + digit;
        if (value >= size) return false;  // digits only make it larger
    }
    out = value;
    return true;
}

// Undoes "~1" -> "/" and "~0" -> "~"; any other use of "~" is malformed.
bool unescape_token(std::string_view raw, std::string& out) {
    out.clear();
    // A single pass from left to right: "~01" becomes "~1", whereas replacing in two passes could
    // turn it into "/".
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '~') {
            out.push_back(raw[i]);
            continue;
        }
        if (i + 1 >= raw.size()) return false;
        char next = raw[++i];
        if (next == '0') out.push_back('~');
        else if (next == '1') out.push_back('/');
        else return false;
    }
    return true;
}

// J is Json or const Json, so one body serves both pointer overloads. It only looks up and never
// adds a member or element.
template <class J>
J* walk(J* node, std::string_view json_pointer) {
    if (json_pointer.empty()) return node;
    if (json_pointer.front() != '/') return nullptr;
    std::string token;
    // Skips the leading slash. "/a/0" gives the tokens "a" and "0"; "/" gives one empty token,
    // which names the member "".
    std::size_t pos = 1;
    while (true) {
        std::size_t slash = json_pointer.find('/', pos);
        std::string_view raw =
            json_pointer.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        // The text is split at slashes first and unescaped after, so "b~1c" stays one token and
        // finds the member "b/c".
        if (!unescape_token(raw, token)) return nullptr;
        if (node->is_object()) {
            auto it = node->find(token);
            if (it == node->end()) return nullptr;
            node = &*it;
        } else if (node->is_array()) {
            std::size_t index = 0;
            if (!array_index(token, node->size(), index)) return nullptr;
            // The index is known to be below size here; on a non-const array, operator[] would
            // otherwise grow it with nulls.
            node = &(*node)[index];
        } else {
            return nullptr;
        }
        if (slash == std::string_view::npos) return node;
        pos = slash + 1;
    }
}

// Rebuilds the value node by node and recurses once per nesting level.
template <class To, class From>
To convert(const From& value) {
    if (value.is_object()) {
        To out = To::object();
        // Works on the underlying container to skip the lookup of operator[]. In a sorted object
        // the end is only a hint: a wrong one costs time, and the key still lands in order.
        auto& members = *out.template get_ptr<typename To::object_t*>();
        for (auto it = value.begin(); it != value.end(); ++it) {
            // The source's names are distinct: an ordered object takes each at its end, where a
            // lookup would search its whole list every time.
            if constexpr (std::is_same_v<To, OrderedJson>) members.emplace_back(it.key(), convert<To>(it.value()));
            else members.emplace_hint(members.end(), it.key(), convert<To>(it.value()));
        }
        return out;
    }
    if (value.is_array()) {
        To out = To::array();
        for (const auto& item : value) out.push_back(convert<To>(item));
        return out;
    }
    // Each number kind is copied through its own C++ type, so 1 does not turn into 1.0 and large
    // integers keep all their digits.
    switch (value.type()) {
        case nlohmann::json::value_t::null: return To(nullptr);
        case nlohmann::json::value_t::boolean: return To(value.template get<bool>());
        case nlohmann::json::value_t::string: return To(value.template get_ref<const std::string&>());
        case nlohmann::json::value_t::number_integer: return To(value.template get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: return To(value.template get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: return To(value.template get<double>());
        case nlohmann::json::value_t::binary: return To::binary(value.get_binary());
        default: return To();
    }
}

}  // namespace

NumberKind number_kind(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_unsigned: return NumberKind::Unsigned;
        case Json::value_t::number_integer:
            // A Json built from the int 5 has signed storage while a parsed 5 has unsigned; both
            // answer Unsigned here.
            return value.get<std::int64_t>() < 0 ? NumberKind::Negative : NumberKind::Unsigned;
        case Json::value_t::number_float: return NumberKind::Float;
        default: return NumberKind::NotANumber;
    }
}

bool same_value(const Json& a, const Json& b) {
    NumberKind ka = number_kind(a);
    NumberKind kb = number_kind(b);
    // Entered when either side is a number, so a number against a string fails on the differing
    // kinds. Past that test both sides share one numeric kind, and the default case is Float.
    if (ka != NumberKind::NotANumber || kb != NumberKind::NotANumber) {
        if (ka != kb) return false;
        switch (ka) {
            case NumberKind::Unsigned: return a.get<std::uint64_t>() == b.get<std::uint64_t>();
            case NumberKind::Negative: return a.get<std::int64_t>() == b.get<std::int64_t>();
            default: return a.get<double>() == b.get<double>();
        }
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_value(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            // With equal sizes and unique keys, finding each key of a in b proves that the key
            // sets match.
            auto other = b.find(it.key());
            if (other == b.end() || !same_value(it.value(), *other)) return false;
        }
        return true;
    }
    // Only types without children get here. Containers are compared above because the library's ==
    // treats 1 and 1.0 as equal, at any depth.
    return a == b;
}

std::string compact(const Json& value) { return value.dump(-1, ' ', false, kUtf8Replace); }
std::string compact(const OrderedJson& value) { return value.dump(-1, ' ', false, kUtf8Replace); }
std::string pretty(const Json& value) { return value.dump(2, ' ', false, kUtf8Replace); }
std::string pretty(const OrderedJson& value) { return value.dump(2, ' ', false, kUtf8Replace); }

Result<Json> parse(std::string_view text) { return parse_checked(text, CheckingSax::Duplicates::Allow); }

Result<Json> parse_strict(std::string_view text) { return parse_checked(text, CheckingSax::Duplicates::Refuse); }

const Json* pointer(const Json& document, std::string_view json_pointer) { return walk(&document, json_pointer); }
Json* pointer(Json& document, std::string_view json_pointer) { return walk(&document, json_pointer); }

Json to_free(const OrderedJson& value) { return convert<Json>(value); }
// The result starts in sorted order: a record sent through to_free and back does not regain its
// original key order.
OrderedJson to_ordered(const Json& value) { return convert<OrderedJson>(value); }

std::string describe_unexpected(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        // Going through compact adds the quotes and escapes, so a line break in the string cannot
        // split the error text.
        case Json::value_t::string: return "string " + compact(value);
        case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float: {
            double d = value.get<double>();
            // NaN and infinities are named before compact is reached, as dump writes them as null.
            if (std::isnan(d)) return "floating point `NaN`";
            if (std::isinf(d)) return d < 0 ? "floating point `-inf`" : "floating point `inf`";
            return "floating point `" + compact(value) + "`";
        }
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "byte array";
        default: return "value";
    }
}

}  // namespace orvi::json
