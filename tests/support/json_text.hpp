// JSON values written as text in tests: j(R"({"a": 1})").
#pragma once

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace orvi::testing {

inline Json j(const char* text) {
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed.ok()) << text;
    return parsed.ok() ? *parsed : Json();
}

}  // namespace orvi::testing
