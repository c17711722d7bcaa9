// A package sink that keeps the package's bytes whole, so that the transports' tests, benches
// and fuzz targets can look at what a read delivered.
#pragma once

#include <cstddef>
#include <string>
#include <system_error>

#include "transport/downloader.h"
#include "transport/package_sink.h"

namespace test_support {

class StringSink final : public update::PackageSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void Take(const char* data, std::size_t size, std::error_code& ec) override {
    ec.clear();
    out_.append(data, size);
  }

 private:
  std::string& out_;
};

// Reads the response's package from `d` into `out` (appended to what it holds).
inline void ReadWhole(update::Downloader& d, std::string& out, std::error_code& ec) {
  StringSink sink(out);
  d.Read(sink, ec);
}

}  // namespace test_support
