// RapidJSON, as the verifier and the signing command use it. Debian's RapidJSON 1.1 computes
// `stackTop_ + n` on its still empty (null) stack at the first value it parses or writes: pointer
// arithmetic on null that never dereferences, but that UndefinedBehaviorSanitizer's
// pointer-overflow check stops. Under clang that one check is left out of the library's own
// functions; everything of ours around them stays checked.
#pragma once

#if defined(__clang__)
// (Functions declared before, outside the library, keep their checks: clang says so, and that
// is meant.)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wignored-attributes"
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), \
                             apply_to = function)
#endif
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#if defined(__clang__)
#pragma clang attribute pop
#pragma clang diagnostic pop
#endif
