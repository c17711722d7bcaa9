// update-sign: the maker's signing command. It makes Ed25519 keys and writes signed root,
// release and response documents, each as an envelope of one document, and joins such envelopes
// into the one a response package carries. Its usage (kUsage below, printed with every usage
// error) and what each command writes are in docs/signing.md, section 15.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "documents.h"
#include "sign.h"
#include "trust/envelope.h"
#include "trust/metadata.h"
#include "utc_time.h"

namespace {

using namespace update;

// docs/signing.md quotes this text as it is; docs_signer_test holds the two together.
constexpr char kUsage[] =
    "usage: update-sign keygen KEY\n"
    "       update-sign root --version N --expires TIME --root KEY... --release KEY...\n"
    "                        --response KEY... [--threshold ROLE=N]... --sign KEY... --out FILE\n"
    "       update-sign release --version N --expires TIME [--object ID:VERSION:FILE]...\n"
    "                           --sign KEY... --out FILE\n"
    "       update-sign response --release FILE --nonce HEX [--time TIME] [--expires TIME]\n"
    "                            --objects-length N [--object ID:VERSION:FILE]...\n"
    "                            --sign KEY... --out FILE\n"
    "       update-sign join --out FILE ENVELOPE...\n"
    "TIME is \"YYYY-MM-DDTHH:MM:SSZ\" (UTC) or \"+SECONDS\" from now. KEY is a PEM file: a private\n"
    "key for --sign and keygen, a private or public key for the roles. A rotation's root is\n"
    "signed by the root keys before it and by its own: name both with --sign.\n";

// Every usage error prints its reason and the full usage to stderr and exits with 2; other
// failures in this file return 1.
int Usage(const std::string& why) {
  std::cerr << "update-sign: " << why << "\n" << kUsage;
  return 2;
}

// Reads the whole file as bytes; false when it cannot be opened or a read error sets badbit, while
// an empty file yields true with out empty.
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Writes to path plus ".tmp" and then renames it onto path, so path never holds a half-written
// file; the inner block closes the stream before the rename.
bool WriteFile(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out || !out.write(data.data(), static_cast<std::streamsize>(data.size())).flush()) {
      return false;
    }
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Accepts "+SECONDS" relative to now, e.g. "+3600" at time T gives T+3600, and rejects trailing
// text or a negative delta; any other text must make base::ParseUtcTime return 0.
bool Time(const std::string& text, int64_t& out) {
  if (!text.empty() && text[0] == '+') {
    char* end = nullptr;
    const long long delta = std::strtoll(text.c_str() + 1, &end, 10);
    if (*end != '\0' || delta < 0) return false;
    out = static_cast<int64_t>(std::time(nullptr)) + delta;
    return true;
  }
  return base::ParseUtcTime(text, out) == 0;
}

// Only decimal digits pass, so an empty value, a sign or spaces all fail.
bool Number(const std::string& text, uint64_t& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::strtoull(text.c_str(), nullptr, 10);
  return true;
}

// Options: each "--name" takes one value; repeated names collect.
using Options = std::map<std::string, std::vector<std::string>>;

// Every argument starting with "--" consumes the next one as its value, even if that also starts
// with "--"; others go to rest in order. Example: "--sign a --sign b x" gives sign [a, b] and rest
// [x]. An option as the last argument fails.
bool ParseOptions(int argc, char** argv, int first, Options& out, std::vector<std::string>& rest) {
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) == 0) {
      if (i + 1 >= argc) return false;
      out[arg.substr(2)].push_back(argv[++i]);
    } else {
      rest.push_back(arg);
    }
  }
  return true;
}

// Returns the last value given, so a repeated single-valued option takes its final use; an absent
// option gives an empty string, which callers treat as missing.
std::string One(const Options& options, const std::string& name) {
  const auto it = options.find(name);
  return it == options.end() || it->second.empty() ? std::string() : it->second.back();
}

std::vector<std::string> All(const Options& options, const std::string& name) {
  const auto it = options.find(name);
  return it == options.end() ? std::vector<std::string>() : it->second;
}

// Stores the raw public key of each file, so a private or a public PEM both serve a role. Fails
// with a message on the first unreadable key, and silently when no path was given.
bool Keys(const std::vector<std::string>& paths, signer::RoleKeys& out) {
  for (const auto& path : paths) {
    const signer::Key key = signer::ReadKey(path);
    if (!key) {
      std::cerr << "update-sign: no Ed25519 key in " << path << "\n";
      return false;
    }
    out.keys.push_back(signer::RawPublicKey(key));
  }
  return !out.keys.empty();
}

// Splits at the first two colons, so ID and VERSION hold no colon but FILE may: "app:1.2:/d/a:b"
// gives id "app", version "1.2", file "/d/a:b". Length and sha256 come from the file's bytes.
bool Objects(const std::vector<std::string>& specs, std::vector<trust::Entry>& out) {
  for (const auto& spec : specs) {
    const size_t first = spec.find(':');
    const size_t second = first == std::string::npos ? first : spec.find(':', first + 1);
    if (second == std::string::npos) {
      std::cerr << "update-sign: --object wants ID:VERSION:FILE, not " << spec << "\n";
      return false;
    }
    trust::Entry entry;
    entry.id = spec.substr(0, first);
    entry.version = spec.substr(first + 1, second - first - 1);
    std::string data;
    if (!ReadFile(spec.substr(second + 1), data)) {
      std::cerr << "update-sign: cannot read " << spec.substr(second + 1) << "\n";
      return false;
    }
    entry.length = data.size();
    entry.sha256 = trust::Sha256(data.data(), data.size());
    out.push_back(std::move(entry));
  }
  return true;
}

// Wraps payload as the one document of a new envelope and adds one signature per --sign key in the
// order given. A missing, public-only or failing key ends with 1 before anything is written; no
// --sign key at all, or no --out, is a usage error.
int SignAndWrite(const Options& options, const std::string& payload) {
  trust::Envelope envelope;
  envelope.documents.push_back({payload, {}});
  for (const auto& path : All(options, "sign")) {
    const signer::Key key = signer::ReadKey(path);
    trust::Signature sig;
    if (!key || !signer::IsPrivate(key) || !signer::Sign(key, payload, sig)) {
      std::cerr << "update-sign: cannot sign with " << path << "\n";
      return 1;
    }
    envelope.documents.back().signatures.push_back(sig);
  }
  if (envelope.documents.back().signatures.empty()) return Usage("no --sign key");
  const std::string out = One(options, "out");
  if (out.empty()) return Usage("no --out file");
  if (!WriteFile(out, trust::WriteEnvelope(envelope))) {
    std::cerr << "update-sign: cannot write " << out << "\n";
    return 1;
  }
  return 0;
}

// The single positional argument is the key file; the new key's hex ID goes to stdout.
int KeyGen(const std::vector<std::string>& rest) {
  if (rest.size() != 1) return Usage("keygen wants one file name");
  const signer::Key key = signer::GenerateKey();
  if (!key || !signer::WritePrivateKey(key, rest[0])) {
    std::cerr << "update-sign: cannot write a key to " << rest[0] << "\n";
    return 1;
  }
  std::cout << trust::ToHex(trust::KeyIDOf(signer::RawPublicKey(key))) << "\n";
  return 0;
}

// Version must be a nonzero decimal. Each role starts at threshold 1, and each --threshold ROLE=N
// overrides it, a later one for the same role winning.
int Root(const Options& options) {
  uint64_t version = 0;
  int64_t expires = 0;
  if (!Number(One(options, "version"), version) || version == 0) return Usage("bad --version");
  if (!Time(One(options, "expires"), expires)) return Usage("bad --expires");
  signer::RoleKeys root, release, response;
  if (!Keys(All(options, "root"), root) || !Keys(All(options, "release"), release) ||
      !Keys(All(options, "response"), response)) {
    return Usage("each role needs at least one key");
  }
  for (const auto& spec : All(options, "threshold")) {
    const size_t eq = spec.find('=');
    uint64_t n = 0;
    if (eq == std::string::npos || !Number(spec.substr(eq + 1), n)) return Usage("bad --threshold");
    const std::string role = spec.substr(0, eq);
    signer::RoleKeys* target = role == "root" ? &root
                               : role == "release" ? &release
                               : role == "response" ? &response : nullptr;
    if (target == nullptr) return Usage("no role " + role);
    target->threshold = static_cast<uint32_t>(n);
  }
  return SignAndWrite(options, signer::RootText(static_cast<uint32_t>(version), expires, root,
                                                release, response));
}

int Release(const Options& options) {
  uint64_t version = 0;
  int64_t expires = 0;
  std::vector<trust::Entry> objects;
  if (!Number(One(options, "version"), version) || version == 0) return Usage("bad --version");
  if (!Time(One(options, "expires"), expires)) return Usage("bad --expires");
  // Objects has already printed its reason, so this exits with 1 rather than the usage text.
  if (!Objects(All(options, "object"), objects)) return 1;
  return SignAndWrite(options,
                      signer::ReleaseText(static_cast<uint32_t>(version), expires, objects));
}

// Takes the last document of the --release envelope as the release and copies its version into the
// response as release_version; the response's own version is always 1.
int Response(const Options& options) {
  std::string bytes;
  trust::Envelope release_envelope;
  std::error_code ec;
  if (!ReadFile(One(options, "release"), bytes)) return Usage("cannot read --release");
  trust::ReadEnvelope(bytes, 1, release_envelope, ec);
  trust::Release release;
  if (!ec) trust::ParseRelease(release_envelope.documents.back().payload, release, ec);
  if (ec) return Usage("--release holds no release document");
  trust::Digest nonce{};
  if (!trust::FromHex(One(options, "nonce"), nonce)) return Usage("bad --nonce");
  int64_t time = static_cast<int64_t>(std::time(nullptr));
  // The default expiry is the current time plus an hour, fixed before --time is read, so giving
  // --time does not move it; pass --expires as well to set it.
  int64_t expires = time + 3600;
  if (!One(options, "time").empty() && !Time(One(options, "time"), time)) {
    return Usage("bad --time");
  }
  if (!One(options, "expires").empty() && !Time(One(options, "expires"), expires)) {
    return Usage("bad --expires");
  }
  uint64_t objects_length = 0;
  if (!Number(One(options, "objects-length"), objects_length)) {
    return Usage("bad --objects-length");
  }
  std::vector<trust::Entry> objects;
  if (!Objects(All(options, "object"), objects)) return 1;
  return SignAndWrite(options, signer::ResponseText(1, expires, nonce, time, release.version,
                                                    objects_length, objects));
}

// Concatenates the documents of each envelope in argument order, each keeping its signatures;
// nothing is signed or checked beyond reading. A failed write returns 1 with no message.
int Join(const Options& options, const std::vector<std::string>& rest) {
  trust::Envelope joined;
  for (const auto& path : rest) {
    std::string bytes;
    trust::Envelope part;
    std::error_code ec;
    if (!ReadFile(path, bytes)) return Usage("cannot read " + path);
    trust::ReadEnvelope(bytes, 1, part, ec);
    if (ec) return Usage(path + " is no envelope");
    for (auto& doc : part.documents) joined.documents.push_back(std::move(doc));
  }
  const std::string out = One(options, "out");
  if (out.empty() || joined.documents.empty()) return Usage("join wants --out and envelopes");
  return WriteFile(out, trust::WriteEnvelope(joined)) ? 0 : 1;
}

}  // namespace

// The command is argv[1] and options are parsed from argv[2] on. keygen is dispatched before the
// positional check because only keygen and join take positional arguments.
int main(int argc, char** argv) {
  if (argc < 2) return Usage("no command");
  const std::string command = argv[1];
  Options options;
  std::vector<std::string> rest;
  if (!ParseOptions(argc, argv, 2, options, rest)) return Usage("an option lacks its value");
  if (command == "keygen") return KeyGen(rest);
  if (!rest.empty() && command != "join") return Usage("unexpected " + rest[0]);
  if (command == "root") return Root(options);
  if (command == "release") return Release(options);
  if (command == "response") return Response(options);
  if (command == "join") return Join(options, rest);
  return Usage("no command " + command);
}
