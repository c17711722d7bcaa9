// File and JSON helpers of the scan-result operations of VcmApi: bounded reads and type-checked
// member access, so that a damaged or hostile scan directory is an error, never a crash or an
// unbounded allocation. The operations write their files through base::WriteFileAtomic
// (write_file_atomic.h), whose temporary names no reader of a scan directory takes for a
// ".json" file.
#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vcm_scan {

// No file of a scan directory is read when it is larger than this.
constexpr size_t kMaxFileSize = 16u << 20;

// Deepest nesting of arrays and objects accepted in a scan file. The parser, the writer and deep
// copies recurse once per level, so without a bound a small hostile file exhausts the stack.
constexpr int kMaxDepth = 256;

enum class ReadResult { kOk, kCannotOpen, kTooLarge };

// Reads the whole regular file at path into *text (untouched unless kOk).
ReadResult ReadFile(const std::string& path, std::string* text);

// Parses text into doc: false, with a null doc, when it is not valid JSON or nests deeper than
// kMaxDepth.
bool Parse(const std::string& text, rapidjson::Document* doc);

// Reads and parses path: false when it cannot be read or is too large. A text that is not valid
// JSON (see Parse) leaves false in *parsed and a null doc.
bool ReadJson(const std::string& path, rapidjson::Document* doc, bool* parsed);

// Whether id can name a file inside a scan directory: not empty, no "/", not "." or "..".
bool IsSafeId(const std::string& id);

// Member name of object, or null when object is not an object or has no such member.
const rapidjson::Value* Member(const rapidjson::Value& object, const char* name);

// The text of a string member, or empty.
std::string StringOf(const rapidjson::Value& object, const char* name);

// A number as the scanner writes 32-bit values: a signed 32-bit integer or its unsigned 32-bit
// form (read back as the same bits). False for any other value.
bool Int32Of(const rapidjson::Value& value, int32_t* out);

// Compact JSON text of value.
std::string Compact(const rapidjson::Value& value);

}  // namespace vcm_scan
