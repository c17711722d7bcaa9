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

// Counts the open objects and arrays, ends the parse past the bound, and keeps the names of each
// open object when they must not repeat.
class Checker : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Checker> {
 public:
  explicit Checker(bool unique_names) : unique_names_(unique_names) {}

  bool Default() { return true; }
  bool StartObject() { return Open(); }
  bool StartArray() { return Open(); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }
  bool Key(const char* name, rapidjson::SizeType size, bool) {
    if (!unique_names_) return true;
    repeated_ = !names_.back().emplace(name, size).second;
    return !repeated_;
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
  unsigned depth_ = 0;
  bool too_deep_ = false;
  bool repeated_ = false;
  std::vector<std::set<std::string>> names_;
};

std::string At(const std::string& what, size_t offset) {
  return what + " at byte " + std::to_string(offset);
}

constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag;

template <unsigned kExtraFlags, typename Stream>
std::string Check(Stream& in, bool unique_names) {
  if (in.StartsWith(kByteOrderMark)) return "it begins with a byte-order mark";
  Checker checker(unique_names);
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

template <typename Stream>
std::string CheckBy(Stream& in, JsonRules rules) {
  return rules.utf8 ? Check<rapidjson::kParseValidateEncodingFlag>(in, rules.unique_names)
                    : Check<0>(in, rules.unique_names);
}

}  // namespace

std::string ReadJson(std::string_view text, rapidjson::Document& doc, JsonRules rules) {
  doc.SetNull();
  TextStream in(text);
  std::string why = CheckBy(in, rules);
  if (!why.empty()) return why;
  // Checked whole before anything is built: the second pass only builds.
  if (rules.utf8) {
    doc.Parse<kFlags | rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
  } else {
    doc.Parse<kFlags>(text.data(), text.size());
  }
  if (doc.HasParseError()) {
    return At(std::string("not JSON: ") + rapidjson::GetParseError_En(doc.GetParseError()),
              doc.GetErrorOffset());
  }
  return {};
}

std::string CheckJsonFile(std::FILE* in, JsonRules rules) {
  rules.unique_names = false;
  FileStream stream(in);
  return CheckBy(stream, rules);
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
