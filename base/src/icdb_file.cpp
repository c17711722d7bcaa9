#include "icdb_file.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <rapidjson/document.h>

#include "db_temp_file.h"
#include "db_version.h"

namespace base::icdb {

namespace {

constexpr char kInstalledPath[] = "/opt/velkarin/icdb";
constexpr char kTempPath[] = "/opt/velkarin/icdb-temp";

bool ReadWhole(const char* path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Parsed as text: a NUL byte ends the document like the end of the file does. The iterative
// parser reads the same grammar with a heap stack, so deep nesting cannot exhaust the thread's.
void Parse(rapidjson::Document& doc, const std::string& content) {
  doc.Parse<rapidjson::kParseIterativeFlag>(content.c_str());
}

}  // namespace

std::string Metadata::Version() const { return VersionText(major, minor); }

bool GetMetadata(Metadata& metadata, const std::string& path) {
  metadata = Metadata();
  std::string content;
  if (!ReadWhole(path.empty() ? kInstalledPath : path.c_str(), content)) return false;
  rapidjson::Document doc;
  Parse(doc, content);
  if (doc.HasParseError() || !doc.IsObject()) return false;
  auto meta = doc.FindMember("metaInfo");
  if (meta == doc.MemberEnd() || !meta->value.IsObject()) return false;
  const rapidjson::Value& info = meta->value;

  auto version = info.FindMember("version");
  if (version != info.MemberEnd() && version->value.IsString()) {
    const char* text = version->value.GetString();
    if (const char* dot = strchr(text, '.')) {
      metadata.major = ReadVersionNumber(text);
      metadata.minor = ReadVersionNumber(dot + 1);
    }
  }
  auto date = info.FindMember("releaseDate");
  if (date != info.MemberEnd() && date->value.IsString()) {
    metadata.release_date = date->value.GetString();
  }
  auto format = info.FindMember("format");
  if (format != info.MemberEnd() && format->value.IsString()) {
    metadata.format = ReadVersionNumber(format->value.GetString());
  }
  return true;
}

bool Verify(const char* path) {
  std::string content;
  if (!ReadWhole(path, content)) return false;
  rapidjson::Document doc;
  Parse(doc, content);
  return !doc.HasParseError();
}

bool Install(const char* path) {
  std::string content;
  if (!ReadWhole(path, content)) return false;
  size_t keep = content.size();
  {
    rapidjson::Document doc;
    Parse(doc, content);
    if (doc.HasParseError() && doc.GetErrorOffset() > 0) keep = doc.GetErrorOffset();
  }

  DbTempFile temp(kTempPath, kInstalledPath);
  if (!temp.Open()) return false;
  if (!temp.Write(content.data(), keep)) {
    temp.Discard();
    return false;
  }
  if (!temp.Finish()) return false;
  if (!Verify(kTempPath)) {
    ::unlink(kTempPath);
    return false;
  }
  return temp.Rename();
}

}  // namespace base::icdb
