// Checks of an error category's texts, for the tests of each category.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <system_error>
#include <vector>

namespace test_support {

// The category that `of` returns, one object on every call: its name, the message of each value
// from 0 up, and "unknown error" for each of the values outside it.
inline void ExpectCategory(const std::error_category& (*of)(), const char* name,
                           const std::vector<std::string>& messages, std::initializer_list<int> unknown) {
  const std::error_category& category = of();
  EXPECT_EQ(&category, &of());
  EXPECT_STREQ(category.name(), name);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(category.message(static_cast<int>(i)), messages[i]) << i;
  }
  for (int value : unknown) EXPECT_EQ(category.message(value), "unknown error") << value;
}

}  // namespace test_support
