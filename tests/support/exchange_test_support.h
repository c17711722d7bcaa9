// Shared pieces of the tests that make real exchanges with the distribution-server peer: the
// peer and the captured log, the log levels they look for, the peer's object descriptions, and the crypto providers the
// program loads before a run.
#pragma once

#include <openssl/provider.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "component/work_dir.h"
#include "kzo/object.h"
#include "support/transport.h"

namespace test_support {

constexpr int kError = 3;
constexpr int kInfo = 6;

// One response object of the peer's configuration. The version's positions 16-17 hold the group
// ("00") and 18-20 the category; `data_field` is the JSON member that gives its data.
inline std::string ObjectJson(const std::string& type, const std::string& firmware,
                              const std::string& category, const std::string& data_field) {
  return R"({"type": ")" + type + R"(", "firmware": ")" + firmware +
         R"(", "version": "00001000020000000)" + category +
         R"(", "description": "Test object", "flags": 65537, )" + data_field + "}";
}

// The "data" member for a text (JSON escapes already applied).
inline std::string Data(const std::string& text) { return R"("data": ")" + text + R"(")"; }

// The plain data of a received object: in memory (the parameter object) or in its spool file.
inline std::string PlainData(const update::kzo::Object& object) {
  if (object.DataFile().empty()) return object.Data();
  std::ifstream in(object.DataFile(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the program loads before a run: DES for the protocol objects, and everything else; and
// the work area that the run makes before its first exchange.
class ExchangeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(OSSL_PROVIDER_load(nullptr, "/opt/velkarin/legacy.so"));
    ASSERT_TRUE(OSSL_PROVIDER_load(nullptr, "default"));
    std::error_code ec;
    update::component::ChooseWorkArea(ec);
    ASSERT_FALSE(ec) << ec.message();
  }
};

}  // namespace test_support
