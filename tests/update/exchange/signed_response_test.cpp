// The signed response's judgement of a package after its documents have passed (the order of
// checks of docs/signing.md, steps 5 to 8): packages built in memory, byte by byte by the
// protocol tests' own wire writer (not the client's encoder), carrying documents signed by the
// maker's signing library, fed to the push reader in pieces with SignedResponse as both of its
// gates. The good package passes; each further case breaks or tests one rule and must end as
// that rule says, with its line. Runs in the sandbox: the installed version of step 6 is a real
// installed list under /opt/velkarin, the free space of step 5 a small tmpfs.
#include "exchange/signed_response.h"

#include <openssl/evp.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "exchange/trust_state.h"
#include "kzo/package.h"
#include "kzo/package_head.h"
#include "kzo/package_reader.h"
#include "support/captured_log.h"
#include "support/files.h"
#include "support/kzo_writer.h"
#include "trust/error.h"
#include "trust/state.h"
#include "update/trust/repository.h"

namespace {

using namespace update;
using kzo_test::RawObject;
using trust::error::Code;
using trust_test::Repository;
using trust_test::SignWith;

constexpr char kWork[] = "/tmp/vlk-signed-response";
// A tmpfs of 64 KiB: too small for what the free-space case lists.
constexpr char kSmall[] = "/tmp/vlk-signed-response-small";
// The SaaS application list: a component whose installed version is read from its file.
constexpr char kListID[] = "07002000VLIC00101";
constexpr char kInstalledList[] = R"({"metaInfo":{"version":"3.27"},"apps":[]})";

// SHA-256 by OpenSSL directly, beside the client's own digest code.
trust::Digest Sha256Of(const std::string& data) {
  trust::Digest digest{};
  if (EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  return digest;
}

// An object of the package: `id` is firmware (8), type (4), category (3), group (2); the header
// version is the 10 characters given (major and minor), five zeros, the group and the category.
RawObject Object(const std::string& id, const std::string& major_minor, const std::string& data,
                 uint32_t flags = 0) {
  RawObject o = RawObject::With(data, flags);
  o.firmware = id.substr(0, 8);
  o.type = id.substr(8, 4);
  o.version = major_minor + "00000" + id.substr(15, 2) + id.substr(12, 3);
  return o;
}

trust::Entry EntryFor(const RawObject& o, const std::string& data) {
  const std::string id = o.firmware + o.type + o.version.substr(17, 3) + o.version.substr(15, 2);
  return {id, o.version, data.size(), Sha256Of(data)};
}

const char kA[] = "07002000TEST04000";
const char kB[] = "07002000TEST05300";
const std::string kDataA = "the first object's plain data";
const std::string kDataB = "the second object's plain data, longer";

// One package as a case shapes it: the objects after the signature object, the entries the
// release and the response list, and what the run around the exchange sets.
struct Scene {
  std::vector<RawObject> objects{Object(kA, "0000100002", kDataA),
                                 Object(kB, "0000100002", kDataB),
                                 Params()};
  std::vector<trust::Entry> entries{EntryFor(objects[0], kDataA),
                                    EntryFor(objects[1], kDataB)};
  int64_t objects_length_change = 0;  // added to the true length in the signed response
  bool release_version_kept = false;
  std::optional<ObjectPlaces> places;

  static RawObject Params() {
    RawObject o = RawObject::With("PEER_IP=192.0.2.1\r\n\r\n", 0);
    o.type = "KZOR";
    o.firmware = "00000000";
    o.version = std::string(20, '0');
    return o;
  }
};

struct Outcome {
  std::error_code ec;
  std::vector<std::string> unpacked;  // object IDs, when accepted
  size_t opened = 0;                  // objects the store was asked to keep
};

class MemoryStore final : public kzo::ObjectStore {
 public:
  std::unique_ptr<kzo::PlainSink> Open(const kzo::Object&, std::error_code& ec) override {
    ec.clear();
    ++opened;
    return kzo::MemorySink();
  }
  // Objects given a place: what a spool would have written.
  size_t opened = 0;
};

class SignedResponseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::filesystem::create_directories(kSmall);
    ASSERT_EQ(0, ::mount("vlk-small", kSmall, "tmpfs", 0, "size=64k,mode=0700"));
    std::filesystem::create_directories("/opt/velkarin");
    ASSERT_TRUE(test_support::WriteFile("/opt/velkarin/icdb", kInstalledList));
  }
  static void TearDownTestSuite() { ::umount(kSmall); }

  void SetUp() override {
    test_support::RemoveAll(kWork);
    std::filesystem::create_directories(kWork);
    std::filesystem::permissions(kWork, std::filesystem::perms::owner_all);
    trust::Envelope installed;
    installed.documents.push_back(repo_.Root1());
    ASSERT_TRUE(test_support::WriteFile(root_path_, trust::WriteEnvelope(installed)));
    test_support::ClearLog();
  }
  void TearDown() override { test_support::RemoveAll(kWork); }

  // The package the scene describes, signed for the nonce of `response`, through the reader.
  Outcome Run(const Scene& scene) {
    Outcome out;
    std::filesystem::remove(state_path_);
    if (scene.release_version_kept) {
      trust::TrustState kept;
      kept.has_root = true;
      kept.root = repo_.Root1();
      kept.release_version = 1;
      SaveTrustState(state_path_, kept, out.ec);
      if (out.ec) return out;
    }
    SignedResponse response;
    response.Start(root_path_, state_path_, out.ec);
    if (out.ec) return out;
    if (scene.places) response.SetObjectPlaces(*scene.places);

    trust::Digest nonce{};
    if (!trust::FromHex(response.NonceText(), nonce)) std::abort();
    std::string rest;
    for (const RawObject& o : scene.objects) rest += o.Bytes();
    repo_.objects = scene.entries;
    const std::string response_text = signer::ResponseText(
        1, repo_.now + 3600, nonce, repo_.now, repo_.release_version,
        static_cast<uint64_t>(static_cast<int64_t>(rest.size()) + scene.objects_length_change),
        scene.entries);
    const std::string envelope =
        repo_.Envelope({}, repo_.Release(), SignWith(response_text, {&repo_.response_key}));

    kzo_test::RawPackage package;
    RawObject signature = RawObject::With(envelope, 0);
    signature.type = SignedResponse::kSignatureType;
    signature.firmware = "00000000";
    signature.version = std::string(20, '0');
    package.objects.push_back(signature);
    package.objects.insert(package.objects.end(), scene.objects.begin(), scene.objects.end());
    const std::string bytes = package.Bytes();

    MemoryStore store;
    kzo::PackageReader reader(store, &response, &response);
    // In pieces, as a transport hands them on.
    constexpr size_t kPiece = 700;
    for (size_t at = 0; at < bytes.size() && !out.ec; at += kPiece) {
      reader.Feed(bytes.data() + at, std::min(kPiece, bytes.size() - at), out.ec);
    }
    if (!out.ec) reader.Finish(out.ec);
    out.opened = store.opened;
    if (!out.ec) response.JudgeUnpacked(reader.Objects(), out.ec);
    if (out.ec) return out;
    for (const auto& object : reader.Objects()) out.unpacked.push_back(object->ID());
    return out;
  }

  const std::string root_path_ = std::string(kWork) + "/root.envelope";
  const std::string state_path_ = std::string(kWork) + "/trust.json";
  Repository repo_;
};

// Every object installs into the small tmpfs.
std::filesystem::path InSmall(const std::string&) { return kSmall; }

// A copy of the scene's first object, to break or to send again.
RawObject First(const Scene& s) { return s.objects[0]; }

// The list of the installed version (3.27) at version `major_minor`.
RawObject List(const std::string& major_minor) {
  return Object(kListID, major_minor, "{\"apps\":[]}");
}

struct Case {
  const char* name;
  std::function<void(Scene&)> change;
  std::error_code expected;             // none: the package is accepted
  const char* source;                   // the file that logs the line, or ""
  const char* line;                     // a part of the line
  std::vector<std::string> unpacked{};  // object IDs, when accepted
};

const std::string kParamsID = "00000000KZOR00000";

TEST_F(SignedResponseTest, EachRuleOfTheObjectChecks) {
  const Case cases[] = {
      {"good package; the parameter object is unpacked unmatched", [](Scene&) {},
       std::error_code(), "", "", {kA, kB, kParamsID}},

      // Step 5: length.
      {"announced length other than the signed one",
       [](Scene& s) { s.objects_length_change = -1; }, Code::total_length,
       "signed_response", "Refused package: it announces "},
      {"too little free space for the listed objects",
       [](Scene& s) {
         // Claimed by a component, so written once in each place: 2 x 40000 bytes.
         s.entries.push_back({kListID, List("0000300027").version, 40000, Sha256Of("")});
         s.places = ObjectPlaces{kSmall, InSmall};
       },
       error::Code::not_enough_space, "free_space",
       "Not enough space in /tmp/vlk-signed-response-small: 80000"},
      {"too little free space where the component installs, on a file system of its own",
       [](Scene& s) {
         // The work area has room; the install folder's own file system of 64 KiB has not.
         s.entries.push_back({kListID, List("0000300027").version, 70000, Sha256Of("")});
         s.places = ObjectPlaces{kWork, InSmall};
       },
       error::Code::not_enough_space, "free_space",
       "Not enough space in /tmp/vlk-signed-response-small: 70000 bytes needed, "},

      // Step 6: installed versions, only when no release version is kept.
      {"object older than the installed version",
       [](Scene& s) {
         s.objects.push_back(List("0000300026"));
         s.entries.push_back(EntryFor(s.objects.back(), "{\"apps\":[]}"));
       },
       Code::rollback, "installed_floor", "is older than the installed version 00003.00027-"},
      {"object version that holds no major and minor",
       [](Scene& s) {
         s.objects.push_back(List("00003x0027"));
         s.entries.push_back(EntryFor(s.objects.back(), "{\"apps\":[]}"));
       },
       Code::rollback, "installed_floor", "cannot be compared with the installed version 00003.00027-"},
      {"older object with a release version kept",
       [](Scene& s) {
         s.objects.push_back(List("0000300026"));
         s.entries.push_back(EntryFor(s.objects.back(), "{\"apps\":[]}"));
         s.release_version_kept = true;
       },
       std::error_code(), "", "", {kA, kB, kParamsID, kListID}},

      // Step 7: objects, judged by their headers before they are unpacked.
      {"object not in the signed response is dropped",
       [](Scene& s) { s.objects.insert(s.objects.begin(), Object(kA, "0000900002", "other")); },
       std::error_code(), "signed_response",
       "Dropped object 07002000TEST04000 version 00009000020000000040: not in",
       {kA, kB, kParamsID}},
      {"a copy past the entries of its ID and version is dropped",
       [](Scene& s) { s.objects.push_back(First(s)); },
       std::error_code(), "signed_response",
       "Dropped object 07002000TEST04000 version 00001000020000000040: not in",
       {kA, kB, kParamsID}},
      {"a header that does not check uses up no entry",
       [](Scene& s) {
         RawObject broken = First(s);
         broken.break_header_checksum = true;
         s.objects.insert(s.objects.begin(), broken);
       },
       std::error_code(), "package_reader", "Failed to unpack object: ", {kA, kB, kParamsID}},
      {"an object that failed used up its turn",
       [](Scene& s) {
         RawObject broken = First(s);
         broken.data_checksum ^= 1;
         s.objects.insert(s.objects.begin(), broken);
       },
       Code::object_missing, "signed_response", "Dropped object 07002000TEST04000 version 00001000020000000040: not in"},
      {"inflated past its signed length: cut while unpacked",
       [](Scene& s) {
         s.objects[0] = Object(kA, "0000100002", kDataA + "!", 0x1);
       },
       Code::object_missing, "package_reader",
       "Refused object 07002000TEST04000 version 00001000020000000040: cut at its signed length "
       "of 29 bytes"},
      {"stored longer than its signed length: refused by its header",
       [](Scene& s) { s.objects[0] = Object(kA, "0000100002", kDataA + "!"); },
       Code::object_missing, "package_reader",
       "Refused object 07002000TEST04000 version 00001000020000000040: 30 stored bytes "
       "announced, longer than its signed length of 29 bytes"},
      {"dropped objects past those with lines of their own: one line",
       [](Scene& s) {
         // After the signature object, A, B and the parameters: the last five have no line.
         for (uint32_t i = 0; i <= kzo::PackageFormat::kMaxObjectsLogged; ++i) {
           s.objects.push_back(Object(kA, "0000900002", ""));
         }
       },
       std::error_code(), "signed_response",
       "Dropped objects not in the signed response past the first 256: 5",
       {kA, kB, kParamsID}},

      // Step 7: objects, matched once unpacked.
      {"SHA-256 other than the signed one",
       [](Scene& s) { s.entries[0].sha256 = Sha256Of("the first object's plain dat!"); },
       Code::object_mismatch, "signed_response",
       "Refused package: object 07002000TEST04000 version 00001000020000000040 differs from the "
       "signed one (29 bytes"},
      {"length other than the signed one, same SHA-256",
       [](Scene& s) { s.entries[0].length += 1; }, Code::object_mismatch,
       "signed_response", "differs from the signed one (29 bytes"},
      {"an entry is matched by one object only",
       [](Scene& s) {
         // Two entries of one ID and version, two copies of the first's object.
         s.entries.push_back(EntryFor(s.objects[0], "another copy's data"));
         s.objects.push_back(First(s));
       },
       Code::object_mismatch, "signed_response", "differs from the signed one (29 bytes"},

      // Step 8: completeness.
      {"a listed object that never came",
       [](Scene& s) { s.objects.erase(s.objects.begin() + 1); }, Code::object_missing, "signed_response",
       "Refused package: signed object 07002000TEST05300 version 00001000020000000053 is "
       "missing or did not unpack"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ClearLog();
    Scene scene;
    c.change(scene);
    const Outcome out = Run(scene);
    EXPECT_EQ(out.ec, c.expected) << out.ec.message() << "\n" << test_support::LogText();
    EXPECT_EQ(out.unpacked, c.unpacked);
    if (*c.line != '\0') {
      const auto lines = test_support::LoggedLines();
      const bool found = std::any_of(lines.begin(), lines.end(), [&](const auto& line) {
        return line.source == c.source && line.message.find(c.line) != std::string::npos;
      });
      EXPECT_TRUE(found) << c.source << ": " << c.line << "\n" << test_support::LogText();
    }
  }
}

// The objects the signed response lists may come together to the budget of one package, and
// the parameter object is not counted in it: at the budget the package is read (and here fails
// only because the first object is not as long as it is listed); one byte past it, it is
// refused from its head, naming the budget and the sum, before the store is asked for a place
// for any object. Nothing near the budget is sent: only the signed lengths say it.
TEST_F(SignedResponseTest, ListedLengthsPastThePlainBudgetAreRefusedBeforeAnyObject) {
  const uint64_t budget = uint64_t{1} << 30;
  ASSERT_EQ(kzo::PackageFormat::kMaxPlainSize, budget);
  const struct {
    const char* name;
    uint64_t first;   // the first entry's length
    uint64_t second;  // the second's
    std::error_code expected;
  } cases[] = {
      {"at the budget", budget - kDataB.size(), kDataB.size(), Code::object_mismatch},
      {"one byte past the budget", budget - kDataB.size() + 1, kDataB.size(),
       Code::plain_budget},
      {"two objects of the whole budget each", budget, budget, Code::plain_budget},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ClearLog();
    Scene scene;
    scene.entries[0].length = c.first;
    scene.entries[1].length = c.second;
    const uint64_t listed = c.first + c.second;
    const Outcome out = Run(scene);
    EXPECT_EQ(out.ec, c.expected) << out.ec.message() << "\n" << test_support::LogText();
    const std::string line = "Refused package: the objects the signed response version 1 lists "
                             "come to " + std::to_string(listed) +
                             " bytes of plain data, past the budget of 1073741824 bytes of one "
                             "package";
    const auto lines = test_support::LoggedLines();
    const bool found = std::any_of(lines.begin(), lines.end(), [&](const auto& logged) {
      return logged.source == "signed_response" && logged.message == line;
    });
    if (c.expected == Code::plain_budget) {
      EXPECT_TRUE(found) << line << "\n" << test_support::LogText();
      EXPECT_EQ(out.opened, 0u);
      EXPECT_EQ(out.ec.message(), "signed objects past the plain-data budget of a package");
    } else {
      EXPECT_FALSE(found) << test_support::LogText();
      EXPECT_EQ(out.opened, 3u);  // A, B and the parameter object
    }
  }
}

// The head of a package without a signature object there: the line says why none was found,
// and a first object whose header checksum fails is named as such (its type cannot be read).
TEST_F(SignedResponseTest, TheLineSaysWhyNoSignatureObjectHeadsThePackage) {
  const auto signature = [] {
    RawObject o = RawObject::With("VSE1", 0);
    o.type = SignedResponse::kSignatureType;
    o.firmware = "00000000";
    o.version = std::string(20, '0');
    return o;
  };
  const std::string head = "Refused package: no signature object (00000000VSIG00000) at its head";
  const struct {
    const char* name;
    RawObject first;
    size_t cut;  // bytes of the package at hand; 0: all of it
    std::string line;
  } cases[] = {
      {"its header checksum fails",
       [&] {
         RawObject o = signature();
         o.break_header_checksum = true;
         return o;
       }(),
       0, head + ": the first object's header checksum does not match"},
      {"the parameter object first", Scene::Params(), 0, head},
      {"the package ends inside the first object's header", signature(), 64 + 100, head},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ClearLog();
    kzo_test::RawPackage package;
    package.objects.push_back(c.first);
    const std::string bytes = package.Bytes();
    std::error_code ec;
    const kzo::PackageHead head(bytes.data(), c.cut ? c.cut : bytes.size());
    EXPECT_EQ(CheckSignatureObject(head, ec), 0u);
    EXPECT_EQ(ec, Code::no_envelope);
    const auto lines = test_support::LoggedLines();
    ASSERT_EQ(lines.size(), 1u) << test_support::LogText();
    EXPECT_EQ(lines[0].message, c.line);
  }
  // The same object with its checksum right heads the package.
  kzo_test::RawPackage package;
  package.objects.push_back(signature());
  const std::string bytes = package.Bytes();
  std::error_code ec;
  EXPECT_EQ(CheckSignatureObject(kzo::PackageHead(bytes.data(), bytes.size()), ec),
            64u + 128u + 4u);
  EXPECT_FALSE(ec) << test_support::LogText();
}

}  // namespace
