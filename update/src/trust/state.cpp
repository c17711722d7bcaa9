#include "trust/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "trust/error.h"
#include "trust/json.h"
#include "trust/json_reader.h"
#include "trust/metadata.h"
#include "unique_fd.h"
#include "vlkc_log.h"

namespace update::trust {

namespace {

constexpr size_t kMaxStateSize = Envelope::kMaxSize * 2 + 4096;

std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// A path the state may live at: no link, owned by root, writable by no one else.
bool Trusted(const struct stat& st, const std::string& path, bool folder) {
  const char* why = nullptr;
  if (S_ISLNK(st.st_mode)) {
    why = "a link";
  } else if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    why = folder ? "not a folder" : "not a regular file";
  } else if (st.st_uid != 0) {
    why = "not owned by root";
  } else if (!folder && st.st_nlink > 1) {
    // A second name elsewhere lets whoever made it rewrite the state through that name.
    why = "more than one hard link";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "writable by others";
  }
  if (why == nullptr) return true;
  VLKC_LOG(VLKC_LOG_ERROR, "Refused trust state %s: %s", path.c_str(), why);
  return false;
}

bool TrustedFolder(const std::string& path) {
  struct stat st {};
  const std::string folder = Folder(path);
  if (::lstat(folder.c_str(), &st) != 0) {
    VLKC_LOG(VLKC_LOG_ERROR, "Refused trust state %s: %s", folder.c_str(), std::strerror(errno));
    return false;
  }
  return Trusted(st, folder, true);
}

std::string Serialise(const TrustState& state) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  w.Key("root");
  Envelope envelope;
  envelope.documents.push_back(state.root);
  const std::string bytes = WriteEnvelope(envelope);
  const std::string hex = ToHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  w.String(hex.c_str(), static_cast<rapidjson::SizeType>(hex.size()));
  w.Key("release_version");
  w.Uint(state.release_version);
  w.Key("response_time");
  const std::string time = FormatTime(state.response_time);
  w.String(time.c_str(), static_cast<rapidjson::SizeType>(time.size()));
  w.EndObject();
  return {buffer.GetString(), buffer.GetSize()};
}

bool Parse(const std::string& text, TrustState& out) {
  rapidjson::Document doc;
  const std::string why = ReadJson(text, doc);
  if (!why.empty()) {
    VLKC_LOG(VLKC_LOG_ERROR, "Refused trust state: %s", why.c_str());
    return false;
  }
  if (!doc.IsObject()) return false;
  const auto root = doc.FindMember("root");
  const auto release = doc.FindMember("release_version");
  const auto time = doc.FindMember("response_time");
  if (root == doc.MemberEnd() || !root->value.IsString() || release == doc.MemberEnd() ||
      !release->value.IsUint() || time == doc.MemberEnd() || !time->value.IsString()) {
    return false;
  }
  const std::string_view hex(root->value.GetString(), root->value.GetStringLength());
  std::string bytes(hex.size() / 2, '\0');
  if (!FromHex(hex, reinterpret_cast<uint8_t*>(&bytes[0]), bytes.size())) return false;
  Envelope envelope;
  std::error_code ec;
  ReadEnvelope(bytes, 1, envelope, ec);
  if (ec || envelope.documents.size() != 1) return false;
  if (!ParseTime({time->value.GetString(), time->value.GetStringLength()}, out.response_time)) {
    return false;
  }
  out.root = std::move(envelope.documents[0]);
  out.has_root = true;
  out.release_version = release->value.GetUint();
  return true;
}

}  // namespace

bool IsStateTemp(const std::string& entry, const std::string& state_name) {
  // mkostemp's six letters and digits after the state's own name and a dot.
  if (entry.size() != state_name.size() + 7 ||
      entry.compare(0, state_name.size(), state_name) != 0 || entry[state_name.size()] != '.') {
    return false;
  }
  for (size_t i = state_name.size() + 1; i < entry.size(); ++i) {
    const char c = entry[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

TrustState LoadState(const std::string& path) {
  TrustState state;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) {
    if (errno != ENOENT) {
      VLKC_LOG(VLKC_LOG_ERROR, "Refused trust state %s: %s", path.c_str(), std::strerror(errno));
    }
    return state;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !Trusted(st, path, false) || !TrustedFolder(path)) {
    return state;
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxStateSize) {
    VLKC_LOG(VLKC_LOG_ERROR, "Refused trust state %s: larger than %zu bytes", path.c_str(),
             kMaxStateSize);
    return state;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t have = 0;
  while (have < text.size()) {
    const ssize_t n = ::read(fd.get(), &text[have], text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  if (have != text.size() || !Parse(text, state)) {
    VLKC_LOG(VLKC_LOG_ERROR, "Refused trust state %s: not a state this program wrote",
             path.c_str());
    return TrustState();
  }
  return state;
}

void SaveState(const std::string& path, const TrustState& state, std::error_code& ec) {
  ec.clear();
  if (!TrustedFolder(path)) {
    ec = error::Code::state;
    return;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !Trusted(st, path, false)) {
    ec = error::Code::state;
    return;
  }
  const std::string text = Serialise(state);
  std::string temp = path + ".XXXXXX";
  base::UniqueFd fd(::mkostemp(&temp[0], O_CLOEXEC));
  if (!fd.ok()) {
    ec = std::error_code(errno, std::system_category());
    return;
  }
  bool ok = ::fchmod(fd.get(), 0644) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd.get()) == 0;
  const int saved = errno;
  ok = ::close(fd.Release()) == 0 && ok;
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return;
  ec = std::error_code(saved != 0 ? saved : EIO, std::system_category());
  ::unlink(temp.c_str());
  VLKC_LOG(VLKC_LOG_ERROR, "Failed to write trust state %s: %s", path.c_str(),
           ec.message().c_str());
}

}  // namespace update::trust
