// What the tests of the transports read of the line that names a reply that is no update package
// (transport/reply_excerpt.h), from the log the test captured.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/captured_log.h"

namespace transport_test {

// The lines logged at level 3 from the file that names replies that are no package.
inline std::vector<std::string> NamedNoPackage() {
  std::vector<std::string> found;
  for (const auto& line : test_support::LoggedLines()) {
    if (line.level == 3 && line.source == "reply_excerpt") found.push_back(line.message);
  }
  return found;
}

// Expects `line` to be the one line that named the reply, or no line to have named one when
// `line` is empty.
inline void ExpectNamedAs(const std::string& line) {
  const std::vector<std::string> named = NamedNoPackage();
  if (line.empty()) {
    EXPECT_TRUE(named.empty()) << test_support::LogText();
  } else {
    EXPECT_EQ(named, std::vector<std::string>{line}) << test_support::LogText();
  }
}

}  // namespace transport_test
