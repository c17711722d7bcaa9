// Where the push reader of packages (package_reader.h) puts the objects it admits: in memory in
// Package::Unpack, on disk in the run.
#pragma once

#include <memory>
#include <system_error>

#include "kzo/plain_sink.h"

namespace update::kzo {

class Object;

// Where the reader puts the plain data of the objects it admits.
class ObjectStore {
 public:
  virtual ~ObjectStore() = default;
  // A sink for the object described (type, description, version and firmware from its header).
  // Null without an error: the object is unpacked and checked as any other, its data counted
  // but not kept. An error here or in a sink is the store's own fault (a full disk): the package
  // fails with it.
  virtual std::unique_ptr<PlainSink> Open(const Object& described, std::error_code& ec) = 0;
};

}  // namespace update::kzo
