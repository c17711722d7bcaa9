// The vulnerability engine and signature components against the stand-in engine library, at the
// real paths inside the sandbox.
#include "component/vuln.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "component/error.h"
#include "component/factory.h"
#include "support/component_fixture.h"

namespace update::component {
namespace {

namespace fs = std::filesystem;
using test_support::Exists;
using test_support::InstallStandin;
using test_support::ReadFile;
using test_support::Standin;
using test_support::VcmSignature;
using test_support::WriteFile;
using ::testing::IsEmpty;

constexpr char kEngine[] = "/opt/velkarin/libvcm.so";
constexpr char kSignature[] = "/opt/velkarin/vcm_sig/vulns.dat";

std::error_code ComponentError(int code) { return {code, error::component_category()}; }

// Temporary engine copies left in the installation directory.
std::vector<std::string> Leftovers() {
  std::vector<std::string> found = test_support::NamesStartingWith("/opt/velkarin", "libvcm.so.");
  for (std::string& name : test_support::NamesStartingWith("/opt/velkarin", ".libvcm.so.")) {
    found.push_back(std::move(name));
  }
  return found;
}

class VulnComponentTest : public test_support::ComponentTest {
 protected:
  VulnComponentTest() : ComponentTest("/opt/velkarin/vcm_sig", kEngine, "libvcm_good.so") {}

  static std::error_code InstallEngine(const std::string& library) {
    return test_support::AddAndInstall<VulnEngine>(ReadFile(Standin(library)));
  }
  static std::error_code InstallSignature(const std::string& data) {
    return test_support::AddAndInstall<VulnSignature>(data);
  }
};

TEST_F(VulnComponentTest, EngineVersionText) {
  EXPECT_EQ(VulnEngine::ZRVVersion(""), "00003.00007-9999999999");
  const ComponentVersion v = VulnEngine::Version(Standin("libvcm_v4.so"));
  EXPECT_EQ(v.major, 4u);
  EXPECT_EQ(v.minor, 0u);
  EXPECT_EQ(v.build, 9u);
  InstallStandin("", kEngine);
  EXPECT_EQ(VulnEngine::ZRVVersion(""), "00000.00000-9999999999");
  EXPECT_THAT(Leftovers(), IsEmpty());
  // Each reading loads a temporary copy and unloads it.
  const auto lines = trace_.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "vcm unload good"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "vcm unload v4"), 1);
}

// The work area and the installation lie on different file systems here, as they often do; the
// engine still gets into place, whole.
TEST_F(VulnComponentTest, EngineAccepted) {
  struct stat work, opt;
  fs::create_directories(WorkDirRoot());
  ASSERT_EQ(stat(WorkDirRoot().c_str(), &work), 0);
  ASSERT_EQ(stat("/opt/velkarin", &opt), 0);
  EXPECT_NE(work.st_dev, opt.st_dev);

  EXPECT_FALSE(InstallEngine("libvcm_v4.so"));
  EXPECT_EQ(ReadFile(kEngine), ReadFile(Standin("libvcm_v4.so")));
  EXPECT_EQ(log_.Matching("[update:INFO] vuln:", "New vuln engine version: 4.9").size(), 1u);
  EXPECT_FALSE(Exists(WorkDir<VulnEngine>()));
  EXPECT_THAT(Leftovers(), IsEmpty());
  EXPECT_EQ(VulnEngine::ZRVVersion(""), "00004.00009-9999999999");
}

TEST_F(VulnComponentTest, EngineWithFourthNumberZeroIsAccepted) {
  EXPECT_FALSE(InstallEngine("libvcm_build0.so"));
  EXPECT_EQ(log_.Matching("New vuln engine version: 3.0").size(), 1u);
}

TEST_F(VulnComponentTest, EngineRefusals) {
  for (const char* library : {"libvcm_zero.so", "libvcm_fails.so", "libvcm_no_get_engine_version.so",
                              "libvcm_notlib.so"}) {
    SCOPED_TRACE(library);
    EXPECT_EQ(InstallEngine(library), ComponentError(1));
    EXPECT_EQ(ReadFile(kEngine), ReadFile(Standin("libvcm_good.so")));
    EXPECT_EQ(ReadFile((WorkDir<VulnEngine>() / "libvcm.so").string()), ReadFile(Standin(library)));
    EXPECT_THAT(Leftovers(), IsEmpty());
  }
  EXPECT_THAT(log_.Matching("vuln:"), IsEmpty());
}

// Without room for the temporary copy the version reads 0, 0 and the engine is refused.
TEST_F(VulnComponentTest, EngineRefusedWhenInstallationDirectoryIsReadOnly) {
  VulnEngine engine;
  std::error_code ec;
  engine.AddData(test_support::Received(ReadFile(Standin("libvcm_v4.so"))), ec);
  ASSERT_EQ(mount("/opt/velkarin", "/opt/velkarin", nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(mount(nullptr, "/opt/velkarin", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  engine.Install(ec);
  umount("/opt/velkarin");
  EXPECT_EQ(ec, ComponentError(1));
  EXPECT_EQ(ReadFile(kEngine), ReadFile(Standin("libvcm_good.so")));
  EXPECT_TRUE(Exists(WorkDir<VulnEngine>() / "libvcm.so"));
}

TEST_F(VulnComponentTest, EngineCopyFailureIsLoggedAndWorkDirRemoved) {
  test_support::BlockWithFolder(kEngine);
  const std::error_code ec = InstallEngine("libvcm_v4.so");
  EXPECT_TRUE(ec);
  EXPECT_NE(ec.category(), error::component_category());
  EXPECT_EQ(log_.Matching("[update:EROR] vuln:", "Failed to move VCM engine to client directory: " + ec.message()).size(), 1u);
  EXPECT_FALSE(Exists(WorkDir<VulnEngine>()));
  EXPECT_THAT(Leftovers(), IsEmpty());
  fs::remove_all(kEngine);
}

// On a host whose /tmp is mounted noexec both install: the engine is loaded from its copy
// beside the installed one, and a signature is only read.
TEST_F(VulnComponentTest, EngineAndSignatureOnANoexecTmp) {
  test_support::NoexecTmp noexec;
  ASSERT_TRUE(noexec.ok());
  EXPECT_FALSE(InstallEngine("libvcm_v4.so"));
  EXPECT_EQ(ReadFile(kEngine), ReadFile(Standin("libvcm_v4.so")));
  EXPECT_EQ(InstallEngine("libvcm_notlib.so"), ComponentError(1));
  EXPECT_FALSE(InstallSignature(VcmSignature(2, 45)));
  EXPECT_EQ(ReadFile(kSignature), VcmSignature(2, 45));
  EXPECT_THAT(Leftovers(), IsEmpty());
}

// Copies left by a killed version reading ("libvcm.so." and 20 characters) go with the next
// reading, those of a killed installation ("." before it) with the next installation; names of
// another shape stay.
TEST_F(VulnComponentTest, LeftoverCopiesGoWithTheNextOfTheirKind) {
  const std::string suffix = "Ab3dEf6hIj9lMn2pQr5t";
  const std::string reading = "libvcm.so." + suffix;
  const std::string installing = ".libvcm.so." + suffix;
  for (const std::string& name : {reading, installing, std::string("libvcm.so.1")}) {
    WriteFile("/opt/velkarin/" + name, "partial");
  }
  EXPECT_EQ(VulnEngine::ZRVVersion(""), "00003.00007-9999999999");
  EXPECT_THAT(Leftovers(), ::testing::UnorderedElementsAre(installing, "libvcm.so.1"));
  EXPECT_FALSE(InstallEngine("libvcm_v4.so"));
  EXPECT_THAT(Leftovers(), ::testing::ElementsAre("libvcm.so.1"));
  EXPECT_EQ(ReadFile("/opt/velkarin/libvcm.so.1"), "partial");
}

TEST_F(VulnComponentTest, SignatureAccepted) {
  WriteFile(kSignature, VcmSignature(1, 0));
  EXPECT_EQ(VulnSignature::ZRVVersion(""), "00001.00000-9999999999");
  EXPECT_FALSE(InstallSignature(VcmSignature(2, 45)));
  EXPECT_EQ(ReadFile(kSignature), VcmSignature(2, 45));
  EXPECT_EQ(log_.Matching("[update:INFO] vuln:", "New vuln signature version: 2.45").size(), 1u);
  EXPECT_FALSE(Exists(WorkDir<VulnSignature>()));
  EXPECT_EQ(VulnSignature::ZRVVersion(""), "00002.00045-9999999999");
  const ComponentVersion v = VulnSignature::Version("");
  EXPECT_EQ(v.major, 2u);
  EXPECT_EQ(v.minor, 0u);
  EXPECT_EQ(v.build, 45u);
}

TEST_F(VulnComponentTest, SignatureRefusals) {
  struct Case {
    const char* engine;
    std::string data;
  };
  const Case cases[] = {
      {"libvcm_good.so", "not a signature\n"},
      {"libvcm_good.so", "VLKVCMSIG x.y\n"},
      {"", VcmSignature(2, 1)},
      {"libvcm_no_get_signature_version.so", VcmSignature(2, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.engine) + " " + c.data);
    InstallStandin(c.engine, kEngine);
    WriteFile(kSignature, VcmSignature(1, 0));
    EXPECT_EQ(InstallSignature(c.data), ComponentError(2));
    EXPECT_EQ(ReadFile(kSignature), VcmSignature(1, 0));
    EXPECT_EQ(ReadFile((WorkDir<VulnSignature>() / "vulns.dat").string()), c.data);
  }
  InstallStandin("", kEngine);
  EXPECT_EQ(VulnSignature::ZRVVersion(""), "00000.00000-9999999999");
}

TEST_F(VulnComponentTest, SignatureCopyFailure) {
  fs::remove_all("/opt/velkarin/vcm_sig");
  const std::error_code ec = InstallSignature(VcmSignature(2, 1));
  EXPECT_EQ(ec, std::error_code(ENOENT, std::generic_category()));
  EXPECT_EQ(log_.Matching("[update:EROR] vuln:", "Failed to copy VCM signature to client directory: " + ec.message()).size(), 1u);
  EXPECT_FALSE(Exists(WorkDir<VulnSignature>()));
  EXPECT_FALSE(Exists("/opt/velkarin/vcm_sig"));
}

// The signature's ID sorts before the engine's: in one response the signature is judged by the
// engine installed before the run, and the new engine is installed after it.
TEST_F(VulnComponentTest, OneResponseWithEngineAndSignature) {
  InstallStandin("", kEngine);
  const std::map<std::string, std::string> response = {
      {"07002000VVEN05600", ReadFile(Standin("libvcm_v4.so"))},
      {"07002000VVDB05600", VcmSignature(2, 1)},
  };
  std::vector<std::pair<std::string, std::error_code>> results;
  for (const auto& [id, data] : response) {
    auto c = NewComponent(id);
    ASSERT_TRUE(c) << id;
    std::error_code ec;
    c->AddData(test_support::Received(data), ec);
    c->Install(ec);
    results.emplace_back(c->GetName(), ec);
  }
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].first, "Vulnerability Signature");
  EXPECT_EQ(results[0].second, ComponentError(2));
  EXPECT_EQ(results[1].first, "Vulnerability Engine");
  EXPECT_FALSE(results[1].second);
  EXPECT_EQ(ReadFile(kEngine), ReadFile(Standin("libvcm_v4.so")));
  // The next run's signature is judged by the new engine.
  EXPECT_FALSE(InstallSignature(VcmSignature(2, 1)));
}

}  // namespace
}  // namespace update::component
