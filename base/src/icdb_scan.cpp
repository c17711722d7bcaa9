#include "icdb_scan.h"

#include <string.h>

#include <memory>

#include <rapidjson/filereadstream.h>
#include <rapidjson/reader.h>

#include "db_version.h"

namespace base::icdb {

namespace {

constexpr size_t kReadBuffer = 64 * 1024;

// The file's bytes as the parser takes them. It follows the parser into and out of strings (a
// quote taken outside a string opens one, an unescaped quote inside closes it) and shows a NUL
// where a string would grow past kMaxStringSize bytes: the parser then stops there with an error,
// as at the end of the file, before the string takes more memory.
class BoundedStream {
 public:
  using Ch = char;

  BoundedStream(FILE* in, char* buffer, size_t size) : in_(in, buffer, size) {}

  Ch Peek() const { return HeldBack() ? '\0' : in_.Peek(); }
  Ch Take() {
    if (HeldBack()) return '\0';
    const Ch c = in_.Take();
    Follow(c);
    return c;
  }
  size_t Tell() const { return in_.Tell(); }

  // The parser only reads.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

  // The next byte would make the open string longer than the bound.
  bool HeldBack() const {
    return in_string_ && string_size_ >= kMaxStringSize && (escaped_ || in_.Peek() != '"');
  }

 private:
  void Follow(Ch c) {
    if (!in_string_) {
      if (c == '"') {
        in_string_ = true;
        escaped_ = false;
        string_size_ = 0;
      }
      return;
    }
    if (!escaped_ && c == '"') {
      in_string_ = false;
      return;
    }
    escaped_ = !escaped_ && c == '\\';
    ++string_size_;
  }

  rapidjson::FileReadStream in_;
  bool in_string_ = false;
  bool escaped_ = false;
  size_t string_size_ = 0;
};

// Counts the open objects and arrays and ends the parse past kMaxDepth; with want_meta_info it
// picks out what the first "metaInfo" member of a root object holds, as a document's first
// member of a name would be found.
class Handler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Handler> {
 public:
  explicit Handler(bool want_meta_info) : want_meta_info_(want_meta_info) {}

  bool Default() {
    Value(false, nullptr);
    return true;
  }
  bool String(const char* text, rapidjson::SizeType, bool) {
    Value(false, text);
    return true;
  }
  bool StartObject() { return Open(true); }
  bool StartArray() { return Open(false); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  bool Key(const char* name, rapidjson::SizeType size, bool) {
    pending_ = Field::kNone;
    if (!want_meta_info_) return true;
    if (depth_ == 1 && root_object_) {
      if (Named(name, size, "metaInfo") && !meta_key_seen_) {
        meta_key_seen_ = true;
        pending_ = Field::kMetaInfo;
      }
    } else if (depth_ == 2 && in_meta_info_) {
      if (Named(name, size, "version")) Claim(Field::kVersion);
      if (Named(name, size, "releaseDate")) Claim(Field::kReleaseDate);
      if (Named(name, size, "format")) Claim(Field::kFormat);
    }
    return true;
  }

  bool too_deep() const { return too_deep_; }
  // Filled in result only when the parse succeeded.
  void Fill(ScanResult& result) const {
    result.has_meta_info = meta_info_object_;
    if (!meta_info_object_) return;
    result.major = major_;
    result.minor = minor_;
    result.release_date = release_date_;
    result.format = format_;
  }

 private:
  enum class Field { kNone, kMetaInfo, kVersion, kReleaseDate, kFormat };

  static bool Named(const char* name, rapidjson::SizeType size, const char* wanted) {
    return size == strlen(wanted) && memcmp(name, wanted, size) == 0;
  }

  // Only the first member of each name counts, whatever its value.
  void Claim(Field field) {
    const unsigned bit = 1u << static_cast<unsigned>(field);
    if (fields_seen_ & bit) return;
    fields_seen_ |= bit;
    pending_ = field;
  }

  bool Open(bool object) {
    Value(object, nullptr);
    if (depth_ == kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    if (depth_ == 1) in_meta_info_ = false;
    return true;
  }

  // Every value begins here, before an object or array opens. text is the value of a string
  // (NUL-terminated, so a NUL inside ends it as it would end a C string); null otherwise.
  void Value(bool object, const char* text) {
    const Field field = pending_;
    pending_ = Field::kNone;
    if (!want_meta_info_) return;
    if (depth_ == 0) {
      root_object_ = object;
      return;
    }
    if (field == Field::kMetaInfo) {
      meta_info_object_ = object;
      in_meta_info_ = object;
      return;
    }
    if (text == nullptr) return;
    if (field == Field::kVersion) {
      if (const char* dot = strchr(text, '.')) {
        major_ = ReadVersionNumber(text);
        minor_ = ReadVersionNumber(dot + 1);
      }
    } else if (field == Field::kReleaseDate) {
      release_date_ = text;
    } else if (field == Field::kFormat) {
      format_ = ReadVersionNumber(text);
    }
  }

  const bool want_meta_info_;
  size_t depth_ = 0;
  bool too_deep_ = false;
  bool root_object_ = false;
  bool meta_key_seen_ = false;
  bool meta_info_object_ = false;
  bool in_meta_info_ = false;
  unsigned fields_seen_ = 0;
  Field pending_ = Field::kNone;
  int32_t major_ = 0;
  int32_t minor_ = 0;
  std::string release_date_;
  int32_t format_ = 0;
};

}  // namespace

ScanResult Scan(FILE* in, bool want_meta_info) {
  ScanResult result;
  const std::unique_ptr<char[]> buffer(new char[kReadBuffer]);
  BoundedStream stream(in, buffer.get(), kReadBuffer);
  Handler handler(want_meta_info);
  // The iterative parser keeps its nesting on the heap, where the handler bounds it, not on the
  // thread's stack.
  rapidjson::Reader reader;
  const rapidjson::ParseResult parsed =
      reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler);
  // The stream takes a read error for the end of the file; the parse before it may have passed.
  result.read = ferror(in) == 0;
  result.within_bounds = !handler.too_deep() && !stream.HeldBack();
  result.one_document = !parsed.IsError();
  if (parsed.IsError()) result.error_offset = parsed.Offset();
  if (result.one_document && want_meta_info) handler.Fill(result);
  return result;
}

}  // namespace base::icdb
