#include "vcm_scan_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "unique_fd.h"
#include "write_all.h"

namespace vcm_scan {

ReadResult ReadFile(const std::string& path, std::string* text) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return ReadResult::kCannotOpen;
  struct stat st;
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

// mkstemp pattern of the temporary file that stands for name while it is written.
std::string TempPattern(const std::string& name) {
  // Readers take every name holding ".json" for a vulnerability file. The only "." of this name
  // is its first character, followed by "t", and the random tail holds no ".", so a left-over
  // can never be listed, whatever the target's name.
  std::string stem = name;
  for (char& c : stem) {
    if (c == '.') c = '-';
  }
  return ".tmp-" + stem + "-XXXXXX";
}

}  // namespace

bool Parse(const std::string& text, rapidjson::Document* doc) {
  if (!DepthWithinBound(text)) {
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

int WriteFileAtomic(const std::string& path, const std::string& text, unsigned mode) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::vector<char> temp(dir.begin(), dir.end());
  const std::string pattern = TempPattern(name);
  temp.insert(temp.end(), pattern.begin(), pattern.end());
  temp.push_back('\0');
  base::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.ok()) return -1;
  bool ok = ::fchmod(fd.get(), static_cast<mode_t>(mode)) == 0;
  ok = ok && base::WriteAll(fd.get(), text.data(), text.size());
  ok = ok && ::fsync(fd.get()) == 0;
  ok = (::close(fd.Release()) == 0) && ok;
  ok = ok && ::rename(temp.data(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.data());
    return -2;
  }
  return 0;
}

bool IsSafeId(const std::string& id) {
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
