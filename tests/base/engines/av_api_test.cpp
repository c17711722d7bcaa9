// The antivirus engine adapter against the stand-in engine library in its variants.
#include "av_api.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "support/engine_fixture.h"

namespace {

using test_support::AvSignature;
using test_support::Log;
using test_support::Standin;
using test_support::Trace;
using test_support::WriteFile;
using ::testing::ElementsAre;

class AvApiTest : public ::testing::Test {
 protected:
  // Creates the directory whose path the adapter hands to the engine as option 1026 on load. The
  // result is ignored because an earlier test may already have made it.
  void SetUp() override { mkdir("/tmp/.velkarin", 0755); }
  // Unloads after every test so no library stays loaded into the next one. Unloading with nothing
  // loaded returns 0, as the next test shows.
  void TearDown() override { aveng_unload_functions(); }

  // Collects the adapter's own log lines; errors carry the "[LIBAVENG:EROR] av_api:" tag.
  Log log_;
  Trace trace_;
};

TEST_F(AvApiTest, FixedPaths) {
  EXPECT_STREQ(av_get_engine_path(), "/opt/velkarin/libav.so");
  EXPECT_STREQ(av_get_main_sig_path(), "/opt/velkarin/vir_sig/vir_high");
  EXPECT_STREQ(av_get_ext_sig_path(), "/opt/velkarin/vir_sig/vir_ext");
  EXPECT_STREQ(av_get_sandbox_sig_path(), "/opt/velkarin/vir_sig/vir_sandbox_sig");
}

// Checks that a good load calls the two global options before anything else. A second unload still
// returns 0 and adds no trace line.
TEST_F(AvApiTest, LoadSetsEngineOptionsAndUnloadClosesTheLibrary) {
  ASSERT_EQ(aveng_load_functions(Standin("libav_good.so").c_str()), 0);
  uint32_t major = 0, minor = 0, build = 0;
  aveng_avGetEngineVersion(&major, &minor, &build);
  EXPECT_EQ(major, 6u);
  EXPECT_EQ(minor, 4u);
  EXPECT_EQ(build, 258u);
  EXPECT_EQ(aveng_unload_functions(), 0);
  EXPECT_EQ(aveng_unload_functions(), 0);
  // The length in the 1026 line is the path's characters without the terminator: "/tmp/" is 5 and
  // ".velkarin" is 9, giving len=14.
  EXPECT_THAT(trace_.Lines(),
              ElementsAre("av load good 6.4.258", "av avGlobalSet 1025 len=4 int=3",
                          "av avGlobalSet 1026 len=14 text=/tmp/.velkarin", "av avGetEngineVersion",
                          "av unload good"));
  EXPECT_TRUE(log_.Lines().empty());
}

// Each missing entry point is found in resolution order, logged and reported with its own code,
// and the library is closed again before any option is set.
TEST_F(AvApiTest, LoadErrorsInResolutionOrder) {
  struct Case {
    const char* library;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"libav_no_avGetEngineVersion.so", -2, "Unable to find the right tresk_get_sigversion"},
      {"libav_no_avSigPatch.so", -3, "Unable to find the right avSigPatch"},
      {"libav_no_avSigPatchSetOptions.so", -4, "Unable to find the right avSigPatchSetOptions"},
      {"libav_no_avScanLoad.so", -5, "Unable to find the right avScanLoad"},
      {"libav_no_avScanDestroy.so", -6, "Unable to find the right avScanDestroy"},
      {"libav_no_avGetSigFileInfo.so", -7, "Unable to find the right avGetSigFileInfo"},
      {"libav_no_avGetDeltaFileInfo.so", -8, "Unable to find the right avGetDeltaFileInfo"},
      {"libav_no_avGlobalSet.so", -9, "Unable to find the right avGlobalSet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    log_.Clear();
    trace_.Clear();
    EXPECT_EQ(aveng_load_functions(Standin(c.library).c_str()), c.code);
    const std::string variant = std::string(c.library).substr(6, std::strlen(c.library) - 9);
    // Only load and unload appear, so a failed resolution closes the library before either
    // avGlobalSet call runs.
    EXPECT_THAT(trace_.Lines(), ElementsAre("av load " + variant + " 6.4.258", "av unload " + variant));
    const auto lines = log_.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[LIBAVENG:EROR] av_api:"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
    // After a failed load, forwarding returns -1, so no entry point resolved before the failure
    // stays callable.
    EXPECT_EQ(aveng_verifySigFile("/nowhere"), -1);
  }
}

// The log line gives the loader's own reason: a file that is no library, a missing file, and a
// sound library on a file system mounted noexec each say why, never an unrelated errno text.
TEST_F(AvApiTest, LibraryThatCannotBeOpened) {
  const std::string on_noexec = "/tmp/.velkarin/libav.so";
  test_support::InstallStandin("libav_good.so", on_noexec);
  test_support::NoexecTmp noexec;
  // Without the noexec mount, the third path would load like any good library and the case would
  // prove nothing.
  ASSERT_TRUE(noexec.ok());
  for (const std::string& path :
       {Standin("libav_notlib.so"), std::string("/opt/velkarin/none.so"), on_noexec}) {
    SCOPED_TRACE(path);
    // The expected reason is taken from the loader with the same RTLD_LAZY flag. Requiring it to
    // be non-empty makes sure each path really fails to open.
    const std::string reason = test_support::LoaderReason(path, RTLD_LAZY);
    ASSERT_FALSE(reason.empty());
    log_.Clear();
    EXPECT_EQ(aveng_load_functions(path.c_str()), -1);
    const auto lines = log_.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[LIBAVENG:EROR] av_api:"), std::string::npos) << lines[0];
    const std::string text = "failed to load " + path + ": " + reason;
    // Only the line's tail is compared, because the log tag comes first. The min keeps substr from
    // throwing on a line shorter than the expected text; such a line just fails the comparison.
    EXPECT_EQ(lines[0].substr(lines[0].size() - std::min(lines[0].size(), text.size())), text);
    // Unloading after a failed open still returns 0.
    EXPECT_EQ(aveng_unload_functions(), 0);
  }
  EXPECT_TRUE(trace_.Lines().empty());
}

TEST_F(AvApiTest, ForwardingWhileNotLoaded) {
  // Seeds the outputs with known values so the test can see that a call made while not loaded
  // writes nothing.
  uint32_t major = 11, minor = 12, build = 13;
  aveng_avGetEngineVersion(&major, &minor, &build);
  EXPECT_EQ(major, 11u);
  EXPECT_EQ(minor, 12u);
  EXPECT_EQ(build, 13u);
  av_sig_file_info_t sig{};
  av_delta_file_info_t delta{};
  EXPECT_EQ(aveng_avSigPatch("/a", "/b", "\0"), -1);
  EXPECT_EQ(aveng_avSigPatchSetOptions(3), -1);
  EXPECT_EQ(aveng_verifySigFile("/a"), -1);
  EXPECT_EQ(aveng_avGetSigFileInfo("/a", &sig), -1);
  EXPECT_EQ(aveng_avGetDeltaFileInfo("/a", &delta), -1);

  // A library loaded once and unloaded again is not called any more.
  ASSERT_EQ(aveng_load_functions(Standin("libav_good.so").c_str()), 0);
  aveng_unload_functions();
  trace_.Clear();
  // Once unloaded, forwarding returns -1 and the empty trace shows the library is never reached.
  EXPECT_EQ(aveng_verifySigFile("/a"), -1);
  EXPECT_TRUE(trace_.Lines().empty());
}

// The engine's scan context is released also when the engine refuses the file.
TEST_F(AvApiTest, VerifySigFileAlwaysDestroysTheScanContext) {
  const std::string sig = "/tmp/.velkarin/sig";
  WriteFile(sig, AvSignature(1, 2));
  ASSERT_EQ(aveng_load_functions(Standin("libav_good.so").c_str()), 0);
  trace_.Clear();
  EXPECT_EQ(aveng_verifySigFile(sig.c_str()), 0);
  EXPECT_THAT(trace_.Lines(),
              ElementsAre("av avScanLoad " + sig + " size=16", "av avScanDestroy size=16"));
  aveng_unload_functions();

  ASSERT_EQ(aveng_load_functions(Standin("libav_reject.so").c_str()), 0);
  trace_.Clear();
  // The reject variant makes verification fail, yet avScanDestroy is still traced with the same
  // size as avScanLoad.
  EXPECT_NE(aveng_verifySigFile(sig.c_str()), 0);
  EXPECT_THAT(trace_.Lines(),
              ElementsAre("av avScanLoad " + sig + " size=16", "av avScanDestroy size=16"));
}

TEST_F(AvApiTest, SignatureVersionAsTextAndNumbers) {
  ASSERT_EQ(aveng_load_functions(Standin("libav_good.so").c_str()), 0);
  struct Case {
    unsigned major, minor;
    const char* text;
  };
  // The text is the major number, a space, and the minor number zero-padded to five digits. For
  // example, 7 and 3 give "7 00003", and 65535 fills all five places.
  for (const Case& c : {Case{123, 45, "123 00045"}, Case{7, 3, "7 00003"},
                        Case{65535, 65535, "65535 65535"}}) {
    SCOPED_TRACE(c.text);
    const std::string sig = "/tmp/.velkarin/sig";
    WriteFile(sig, AvSignature(c.major, c.minor));
    char text[32];
    ASSERT_EQ(av_get_av_sig_version_full(sig.c_str(), text, sizeof text), 0);
    EXPECT_STREQ(text, c.text);
    int major = -1, minor = -1;
    ASSERT_EQ(av_get_mainsig_version_n(sig.c_str(), &major, &minor), 0);
    EXPECT_EQ(major, static_cast<int>(c.major));
    EXPECT_EQ(minor, static_cast<int>(c.minor));
  }

  // A short buffer cuts the text like snprintf.
  WriteFile("/tmp/.velkarin/sig", AvSignature(1, 234));
  char small[8];
  std::memset(small, 'x', sizeof small);
  // The full text "1 00234" is cut to size 4, that is "1 0" plus a NUL. The fifth byte stays 'x',
  // so nothing is written past the given size.
  ASSERT_EQ(av_get_av_sig_version_full("/tmp/.velkarin/sig", small, 4), 0);
  EXPECT_EQ(std::string(small, 5), std::string("1 0\0x", 5));
}

TEST_F(AvApiTest, UnreadableSignatureVersionLeavesOutputsUntouched) {
  ASSERT_EQ(aveng_load_functions(Standin("libav_good.so").c_str()), 0);
  WriteFile("/tmp/.velkarin/bad", "not a signature");
  char text[8] = "keep";
  // A file that is not a signature returns -1 and leaves the caller's text as it was.
  EXPECT_EQ(av_get_av_sig_version_full("/tmp/.velkarin/bad", text, sizeof text), -1);
  EXPECT_STREQ(text, "keep");
  EXPECT_EQ(av_get_av_sig_version_full(nullptr, text, sizeof text), -1);
  EXPECT_EQ(av_get_av_sig_version_full("/tmp/.velkarin/bad", nullptr, 8), -1);
  int major = 5, minor = 6;
  // The numeric form reports an unreadable or missing file as -2, unlike the -1 it returns for
  // null arguments.
  EXPECT_EQ(av_get_mainsig_version_n("/tmp/.velkarin/bad", &major, &minor), -2);
  EXPECT_EQ(av_get_mainsig_version_n("/tmp/.velkarin/missing", &major, &minor), -2);
  EXPECT_EQ(av_get_mainsig_version_n(nullptr, &major, &minor), -1);
  EXPECT_EQ(av_get_mainsig_version_n("/tmp/.velkarin/bad", nullptr, &minor), -1);
  EXPECT_EQ(av_get_mainsig_version_n("/tmp/.velkarin/bad", &major, nullptr), -1);
  // No failing call above touched the outputs.
  EXPECT_EQ(major, 5);
  EXPECT_EQ(minor, 6);
}

TEST_F(AvApiTest, DeltaInfoAndPatchForwardTheEngineResult) {
  ASSERT_EQ(aveng_load_functions(Standin("libav_good.so").c_str()), 0);
  // Builds a delta from version 1.2 to 1.3 that carries "x", stored under the name "0" that the
  // patch list below points at.
  WriteFile("/tmp/.velkarin/0", test_support::AvDelta(1, 2, 1, 3, "x"));
  av_delta_file_info_t info{};
  ASSERT_EQ(aveng_avGetDeltaFileInfo("/tmp/.velkarin/0", &info), 0);
  EXPECT_EQ(info.from_major, 1);
  EXPECT_EQ(info.from_minor, 2);
  EXPECT_EQ(info.to_major, 1);
  EXPECT_EQ(info.to_minor, 3);
  EXPECT_LT(aveng_avGetDeltaFileInfo("/tmp/.velkarin/missing", &info), 0);
  WriteFile("/tmp/.velkarin/base", AvSignature(1, 2, "a"));
  EXPECT_EQ(aveng_avSigPatchSetOptions(3), 0);
  EXPECT_EQ(aveng_avSigPatch("/tmp/.velkarin/base", "/tmp/.velkarin", "0\0"), 0);
  // Patching moves the base to 1.3 and appends the delta's content to it.
  EXPECT_EQ(test_support::ReadFile("/tmp/.velkarin/base"), AvSignature(1, 3, "ax"));
  // Running the same patch again on the base, which is now 1.3, fails.
  EXPECT_LT(aveng_avSigPatch("/tmp/.velkarin/base", "/tmp/.velkarin", "0\0"), 0);
}

// A second load without an unload replaces the handle; the first library stays open. Kept last:
// the first library stays mapped in this process for good.
TEST_F(AvApiTest, ZZSecondLoadLeavesTheFirstLibraryOpen) {
  ASSERT_EQ(aveng_load_functions(Standin("libav_build0.so").c_str()), 0);
  ASSERT_EQ(aveng_load_functions(Standin("libav_v7.so").c_str()), 0);
  // The unload closes only the v7 handle. The build0 library, whose handle was overwritten, is
  // never traced as unloaded.
  aveng_unload_functions();
  const auto lines = trace_.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "av unload v7"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "av unload build0"), 0);
}

}  // namespace
