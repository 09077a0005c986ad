// ASCII text as UTF-16LE, the form in which the store keeps secrets.
#pragma once

#include <string>
#include <string_view>

namespace orvi::testing {

inline std::string utf16(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

}  // namespace orvi::testing
