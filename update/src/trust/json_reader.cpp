#include "trust/json_reader.h"

#include <cstring>
#include <memory>
#include <set>
#include <vector>

namespace update::trust {

namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// The text's bytes as the parser takes them. A NUL byte looks to the parser like the end: the
// parse stops there, and the checks below tell it from the real end, so that a NUL anywhere is
// refused and named.
class TextStream {
 public:
  using Ch = char;

  explicit TextStream(std::string_view text) : text_(text) {}

  Ch Peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  Ch Take() { return at_ < text_.size() ? text_[at_++] : '\0'; }
  size_t Tell() const { return at_; }
  bool AtEnd() { return at_ >= text_.size(); }
  bool StartsWith(std::string_view prefix) { return text_.substr(0, prefix.size()) == prefix; }
  bool Failed() const { return false; }

  // The parser only reads.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

// A file's bytes through one buffer, as TextStream shows a text's.
class FileStream {
 public:
  using Ch = char;
  static constexpr size_t kBuffer = 64 * 1024;

  explicit FileStream(std::FILE* in) : in_(in), buffer_(new char[kBuffer]) {}

  Ch Peek() { return Fill() ? buffer_[at_] : '\0'; }
  Ch Take() { return Fill() ? buffer_[at_++] : '\0'; }
  size_t Tell() const { return before_ + at_; }
  bool AtEnd() { return !Fill(); }
  // Only at the start, while the first buffer holds the prefix (a file shorter than the prefix
  // does not begin with it).
  bool StartsWith(std::string_view prefix) {
    Fill();
    return have_ >= prefix.size() && std::memcmp(buffer_.get(), prefix.data(), prefix.size()) == 0;
  }
  bool Failed() const { return failed_; }

  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

 private:
  bool Fill() {
    if (at_ < have_) return true;
    if (ended_) return false;
    before_ += have_;
    at_ = 0;
    have_ = std::fread(buffer_.get(), 1, kBuffer, in_);
    if (have_ == 0) {
      ended_ = true;
      failed_ = std::ferror(in_) != 0;
    }
    return have_ > 0;
  }

  std::FILE* in_;
  std::unique_ptr<char[]> buffer_;
  size_t have_ = 0;
  size_t at_ = 0;
  size_t before_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

// What the file check hands its events to: it keeps no document.
struct Discard : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Discard> {};

// Counts the open objects and arrays, ends the parse past the bound, and keeps the names of each
// open object when they must not repeat; hands every event on to `Inner`, so that a text is
// checked and built in the one pass.
template <typename Inner>
class Checker {
 public:
  Checker(bool unique_names, Inner& inner) : unique_names_(unique_names), inner_(inner) {}

  bool Null() { return inner_.Null(); }
  bool Bool(bool b) { return inner_.Bool(b); }
  bool Int(int i) { return inner_.Int(i); }
  bool Uint(unsigned u) { return inner_.Uint(u); }
  bool Int64(int64_t i) { return inner_.Int64(i); }
  bool Uint64(uint64_t u) { return inner_.Uint64(u); }
  bool Double(double d) { return inner_.Double(d); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) {
    return inner_.RawNumber(s, n, copy);
  }
  bool String(const char* s, rapidjson::SizeType n, bool copy) { return inner_.String(s, n, copy); }
  bool StartObject() { return Open() && inner_.StartObject(); }
  bool StartArray() { return Open() && inner_.StartArray(); }
  bool EndObject(rapidjson::SizeType n) { return Close() && inner_.EndObject(n); }
  bool EndArray(rapidjson::SizeType n) { return Close() && inner_.EndArray(n); }
  bool Key(const char* name, rapidjson::SizeType size, bool copy) {
    if (unique_names_) {
      repeated_ = !names_.back().emplace(name, size).second;
      if (repeated_) return false;
    }
    return inner_.Key(name, size, copy);
  }

  bool too_deep() const { return too_deep_; }
  bool repeated() const { return repeated_; }

 private:
  bool Open() {
    if (depth_ == kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    if (unique_names_) names_.emplace_back();
    return true;
  }
  bool Close() {
    --depth_;
    if (unique_names_) names_.pop_back();
    return true;
  }

  const bool unique_names_;
  Inner& inner_;
  unsigned depth_ = 0;
  bool too_deep_ = false;
  bool repeated_ = false;
  std::vector<std::set<std::string>> names_;
};

std::string At(const std::string& what, size_t offset) {
  return what + " at byte " + std::to_string(offset);
}

constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag;

template <unsigned kExtraFlags, typename Stream, typename Inner>
std::string Check(Stream& in, bool unique_names, Inner& inner) {
  if (in.StartsWith(kByteOrderMark)) return "it begins with a byte-order mark";
  Checker<Inner> checker(unique_names, inner);
  rapidjson::Reader reader;
  const rapidjson::ParseResult parsed = reader.Parse<kFlags | kExtraFlags>(in, checker);
  if (in.Failed()) return At("a read error", in.Tell());
  if (parsed.IsError()) {
    if (checker.too_deep()) {
      return At("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels",
                parsed.Offset());
    }
    if (checker.repeated()) return At("a member name appears twice", parsed.Offset());
    if (!in.AtEnd() && in.Peek() == '\0') return At("a NUL byte", in.Tell());
    return At(std::string("not JSON: ") + rapidjson::GetParseError_En(parsed.Code()),
              parsed.Offset());
  }
  // JSON's own white space may follow the value; nothing else.
  for (char c = in.Peek(); !in.AtEnd() && (c == ' ' || c == '\t' || c == '\n' || c == '\r');
       c = in.Peek()) {
    in.Take();
  }
  if (in.Failed()) return At("a read error", in.Tell());
  if (in.AtEnd()) return {};
  return At(in.Peek() == '\0' ? "a NUL byte" : "bytes after the JSON value", in.Tell());
}

template <typename Stream, typename Inner>
std::string CheckBy(Stream& in, JsonRules rules, Inner& inner) {
  return rules.utf8 ? Check<rapidjson::kParseValidateEncodingFlag>(in, rules.unique_names, inner)
                    : Check<0>(in, rules.unique_names, inner);
}

}  // namespace

std::string ReadJson(std::string_view text, rapidjson::Document& doc, JsonRules rules) {
  doc.SetNull();
  TextStream in(text);
  std::string why;
  // The document keeps what the parse built only when the whole text passed.
  auto build = [&](rapidjson::Document& handler) {
    why = CheckBy(in, rules, handler);
    return why.empty();
  };
  doc.Populate(build);
  if (!why.empty()) doc.SetNull();
  return why;
}

std::string CheckJsonFile(std::FILE* in, JsonRules rules) {
  rules.unique_names = false;
  FileStream stream(in);
  Discard discard;
  return CheckBy(stream, rules, discard);
}

std::string Escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '"' || c == '\\') {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace update::trust
