// The sandbox signature component against the stand-in antivirus engine.
#include "component/sandbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "component/error.h"
#include "support/component_fixture.h"

namespace update::component {
namespace {

namespace fs = std::filesystem;
using test_support::AvSignature;
using test_support::Exists;
using test_support::InstallStandin;
using test_support::ReadFile;
using test_support::WriteFile;

constexpr char kEngine[] = "/opt/velkarin/libav.so";
constexpr char kInstalled[] = "/opt/velkarin/vir_sig/vir_sandbox_sig";

class SandboxSignatureTest : public test_support::ComponentTest {
 protected:
  SandboxSignatureTest() : ComponentTest("/opt/velkarin/vir_sig", kEngine, "libav_good.so") {}

  // Returns the error code of AddAndInstall for SandboxSignature; a false (empty) code means the
  // data was installed.
  static std::error_code Install(const std::string& data) {
    return test_support::AddAndInstall<SandboxSignature>(data);
  }
};

TEST_F(SandboxSignatureTest, InstalledAndLoggedWithItsVersion) {
  EXPECT_FALSE(Install(AvSignature(3, 42)));
  EXPECT_EQ(ReadFile(kInstalled), AvSignature(3, 42));
  // Version 3, 42 is logged as "3.00042": the minor number is padded to five digits.
  EXPECT_EQ(log_.Matching("[update:INFO] sandbox:", "Installed sandbox signature version 3.00042").size(), 1u);
  // The staged file stays behind.
  EXPECT_EQ(ReadFile((WorkDir<SandboxSignature>() / "vir_sandbox_sig").string()), AvSignature(3, 42));
  // An empty path reads the installed file at kInstalled, which now holds version 3, 42; a path
  // with no file there reads major 0.
  const ComponentVersion v = SandboxSignature::Version("");
  EXPECT_EQ(v.major, 3u);
  EXPECT_EQ(v.minor, 42u);
  EXPECT_EQ(SandboxSignature::ZRVVersion(""), "");
  EXPECT_EQ(SandboxSignature::Version("/opt/velkarin/vir_sig/none").major, 0u);
  // The engine is unloaded after every reading.
  const auto lines = trace_.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "av load good 6.4.258"),
            std::count(lines.begin(), lines.end(), "av unload good"));
}

TEST_F(SandboxSignatureTest, WithoutEngineTheFileIsInstalledUnchecked) {
  // With no engine in place, the data is not checked and is installed as it is, and its version
  // reads 0.00000.
  InstallStandin("", kEngine);
  EXPECT_FALSE(Install("anything at all"));
  EXPECT_EQ(ReadFile(kInstalled), "anything at all");
  EXPECT_EQ(log_.Matching("Installed sandbox signature version 0.00000").size(), 1u);
  EXPECT_EQ(SandboxSignature::Version("").major, 0u);
}

TEST_F(SandboxSignatureTest, UnreadableVersionIsRefused) {
  WriteFile(kInstalled, AvSignature(1, 1));
  // Data whose version the engine cannot read is refused with component error 2: the installed
  // file keeps its old bytes, the staged copy stays, and nothing is logged under "sandbox:".
  EXPECT_EQ(Install("garbage"), std::error_code(2, error::component_category()));
  EXPECT_EQ(ReadFile(kInstalled), AvSignature(1, 1));
  EXPECT_TRUE(Exists(WorkDir<SandboxSignature>() / "vir_sandbox_sig"));
  EXPECT_TRUE(log_.Matching("sandbox:").empty());
}

TEST_F(SandboxSignatureTest, CopyFailureIsLogged) {
  // Removing the target directory makes the copy fail with ENOENT, a generic error rather than a
  // component one, and its message goes into the logged line.
  fs::remove_all("/opt/velkarin/vir_sig");
  const std::error_code ec = Install(AvSignature(3, 1));
  EXPECT_EQ(ec, std::error_code(ENOENT, std::generic_category()));
  EXPECT_EQ(log_.Matching("[update:EROR] sandbox:",
                          "Failed to copy sandbox signature to client directory: " + ec.message())
                .size(),
            1u);
  EXPECT_TRUE(Exists(WorkDir<SandboxSignature>() / "vir_sandbox_sig"));
}

}  // namespace
}  // namespace update::component
