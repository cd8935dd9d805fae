#pragma once
// JSON that a test expects to be well formed: a text that does not parse fails
// the test with the text shown, and the test goes on with a null value.
#include <gtest/gtest.h>

#include <string_view>

#include "support/json.hpp"

namespace corvantis::testing {

inline json::Value parse_json(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

}  // namespace corvantis::testing
