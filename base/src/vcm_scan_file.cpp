/*
 * Reads scan-directory files with a size bound and accepts only regular files, and gives
 * type-checked JSON access to what is read. Parse rejects over-deep nesting before the parser
 * runs. ReadJson combines the read and the parse so callers can tell an unreadable file (false)
 * from bad JSON (*parsed false). Member, StringOf and Int32Of let readers test a value's shape
 * before using it, and Compact writes a value back as compact text.
 */
#include "vcm_scan_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <utility>

#include "unique_fd.h"

namespace vcm_scan {

ReadResult ReadFile(const std::string& path, std::string* text) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return ReadResult::kCannotOpen;
  struct stat st;
  // A directory, FIFO or device is reported as kCannotOpen, so callers treat it like a missing
  // file.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ReadResult::kCannotOpen;
  if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) return ReadResult::kTooLarge;
  // The file may grow while it is read: the bound holds for what is read, not for st_size.
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadResult::kCannotOpen;
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > kMaxFileSize) return ReadResult::kTooLarge;
    data.append(buffer, static_cast<size_t>(n));
  }
  *text = std::move(data);
  return ReadResult::kOk;
}

namespace {

// Whether the brackets of text, outside strings, nest no deeper than kMaxDepth.
bool DepthWithinBound(const std::string& text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    // Brackets inside strings are not counted, and escaped tracks a backslash so that \" inside a
    // string does not end it: ["a\"]"] counts a depth of 1.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

bool Parse(const std::string& text, rapidjson::Document* doc) {
  if (!DepthWithinBound(text)) {
    // The doc is nulled on failure so that no partly parsed value is left for the caller.
    doc->SetNull();
    return false;
  }
  doc->Parse(text.c_str(), text.size());
  if (doc->HasParseError()) {
    doc->SetNull();
    return false;
  }
  return true;
}

bool ReadJson(const std::string& path, rapidjson::Document* doc, bool* parsed) {
  *parsed = false;
  std::string text;
  if (ReadFile(path, &text) != ReadResult::kOk) return false;
  *parsed = Parse(text, doc);
  return true;
}

bool IsSafeId(const std::string& id) {
  // With no "/" the id cannot reach another directory, and a NUL is refused because open would
  // stop reading the path at it.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos;
}

const rapidjson::Value* Member(const rapidjson::Value& object, const char* name) {
  if (!object.IsObject()) return nullptr;
  const auto member = object.FindMember(name);
  return member == object.MemberEnd() ? nullptr : &member->value;
}

std::string StringOf(const rapidjson::Value& object, const char* name) {
  const rapidjson::Value* value = Member(object, name);
  if (value == nullptr || !value->IsString()) return std::string();
  return std::string(value->GetString(), value->GetStringLength());
}

bool Int32Of(const rapidjson::Value& value, int32_t* out) {
  // The signed form is tried first, so only a Uint above INT32_MAX goes through the cast:
  // 4294967295 is read as -1.
  if (value.IsInt()) {
    *out = value.GetInt();
    return true;
  }
  if (value.IsUint()) {
    *out = static_cast<int32_t>(value.GetUint());
    return true;
  }
  return false;
}

std::string Compact(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace vcm_scan
