// Owners for handles of C libraries: a unique_ptr whose deleter is fixed by the type, so that
// every early return closes or frees what was opened.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <memory>

namespace base {

template <auto F>
struct CFree {
  template <typename T>
  void operator()(T* p) const {
    F(p);
  }
};

template <typename T, auto F>
using CPtr = std::unique_ptr<T, CFree<F>>;

using FilePtr = CPtr<std::FILE, std::fclose>;
using DirPtr = CPtr<DIR, closedir>;

}  // namespace base
