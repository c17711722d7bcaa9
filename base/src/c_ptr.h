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

// For a handle its library releases together with the context it was made in, F(context, p):
// the context rides in the owner and must outlive it.
template <typename Context, auto F>
struct CFreeIn {
  Context context;
  template <typename T>
  void operator()(T* p) const {
    F(context, p);
  }
};

template <typename T, typename Context, auto F>
using CPtrIn = std::unique_ptr<T, CFreeIn<Context, F>>;

using FilePtr = CPtr<std::FILE, std::fclose>;
using DirPtr = CPtr<DIR, closedir>;
// A stream popen() opened: closing it waits for the command.
using PipePtr = CPtr<std::FILE, pclose>;

}  // namespace base
