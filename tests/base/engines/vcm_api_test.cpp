// The vulnerability engine adapter against the stand-in engine library in its variants, and its
// scanner utilities on fixtures at the real paths inside the sandbox.
#include "vcm_api.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/engine_fixture.h"

// Exported by this program: a library opened without deep binding would call this one instead of
// its own definition.
extern "C" __attribute__((visibility("default"))) const char* standin_bind_probe(void) {
  return "program";
}

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Fixed place GetSignatureVersion loads the engine from; GetEngineVersion takes its library path
// as an argument instead, so tests install a library here only for the signature checks.
constexpr char kEngine[] = "/opt/velkarin/libvcm.so";

// Each test gets an adapter rooted at the scan output directory and a trace whose lines record
// what the loaded library was asked to do: its load, each call by name and its unload.
class VcmApiTest : public ::testing::Test {
 protected:
  VcmApi api_{"/var/log/velkarin/vcm_log"};
  Trace trace_;
};

// The trace shows the whole cycle inside one call: the library is opened with deep binding, asked
// once and closed, so no handle outlives GetEngineVersion.
TEST_F(VcmApiTest, EngineVersionIsTheFirstAndFourthNumber) {
  uint32_t major = 0, second = 0;
  api_.GetEngineVersion(Standin("libvcm_good.so"), &major, &second);
  EXPECT_EQ(major, 3u);
  EXPECT_EQ(second, 7u);
  // Loaded with deep binding and unloaded again.
  EXPECT_THAT(trace_.Lines(), ElementsAre("vcm load good bind=library", "vcm get_engine_version",
                                          "vcm unload good"));
}

// Outputs start at 41 and 42 so any write on a failure path would show. A library that cannot be
// opened gives the loader's message on standard error, a missing function gives a line on standard
// output, and a failing call gives a line on standard error.
TEST_F(VcmApiTest, EngineVersionFailuresLeaveTheOutputs) {
  struct Case {
    std::string library;
    const char* out;
    const char* err;  // null: the loader's own reason and a line feed
  };
  // A sound library on a file system mounted noexec is refused by the loader, with its reason.
  const std::string on_noexec = "/tmp/libvcm_good.so";
  InstallStandin("libvcm_good.so", on_noexec);
  test_support::NoexecTmp noexec;
  ASSERT_TRUE(noexec.ok());
  const Case cases[] = {
      {Standin("libvcm_notlib.so"), "", nullptr},
      {Standin("libvcm_none.so"), "", nullptr},
      {on_noexec, "", nullptr},
      {Standin("libvcm_no_get_engine_version.so"), "Cannot find GetEngineVersion function\n", ""},
      {Standin("libvcm_fails.so"), "", "Failed to retrieve engine version\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    // The expected loader text is produced with RTLD_LAZY | RTLD_DEEPBIND, and the adapter's
    // message must equal it exactly, line feed included.
    const std::string reason =
        c.err != nullptr ? c.err : test_support::LoaderReason(c.library, RTLD_LAZY | RTLD_DEEPBIND) + "\n";
    trace_.Clear();
    uint32_t major = 41, second = 42;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    api_.GetEngineVersion(c.library, &major, &second);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(major, 41u);
    EXPECT_EQ(second, 42u);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, reason);
    if (c.err == nullptr) {
      EXPECT_THAT(err, HasSubstr(c.library));
    }
    // Whenever the library was loaded, the last trace line is its unload, so each failure after a
    // load still closes it.
    const auto lines = trace_.Lines();
    if (!lines.empty()) {
      EXPECT_THAT(lines.back(), HasSubstr("vcm unload"));
    }
  }
}

// The order is checked: load, make the object from the signature file, read its version, delete
// the object, unload; 1 means success.
TEST_F(VcmApiTest, SignatureVersionThroughTheInstalledEngine) {
  InstallStandin("libvcm_good.so", kEngine);
  const std::string sig = "/tmp/vulns.dat";
  WriteFile(sig, VcmSignature(2, 45));
  uint32_t major = 0, minor = 0;
  EXPECT_EQ(api_.GetSignatureVersion(&major, &minor, sig), 1);
  EXPECT_EQ(major, 2u);
  EXPECT_EQ(minor, 45u);
  EXPECT_THAT(trace_.Lines(),
              ElementsAre("vcm load good bind=library", "vcm init_vcm_obj " + sig,
                          "vcm get_signature_version", "vcm delete_vcm_obj", "vcm unload good"));
}

// Return -6 covers an engine that cannot be loaded or lacks one of the three functions, all found
// before any object is made; -7 covers an object that cannot be made or a version that cannot be
// read. Only the last case made an object, so only it calls delete_vcm_obj, and no case touches
// the outputs.
TEST_F(VcmApiTest, SignatureVersionFailures) {
  struct Case {
    const char* engine;  // empty: none installed
    std::string signature;
    int result;
    const char* out;
    const char* err;
    bool released;  // delete_vcm_obj called
  };
  const Case cases[] = {
      {.engine = "", .signature = VcmSignature(1, 1), .result = -6, .out = "", .err = "libvcm.so",
       .released = false},
      {.engine = "libvcm_notlib.so", .signature = VcmSignature(1, 1), .result = -6, .out = "",
       .err = "libvcm.so", .released = false},
      {.engine = "libvcm_no_init_vcm_obj.so", .signature = VcmSignature(1, 1), .result = -6,
       .out = "Cannot find InitVcmObject function\n", .err = "", .released = false},
      {.engine = "libvcm_no_delete_vcm_obj.so", .signature = VcmSignature(1, 1), .result = -6,
       .out = "Cannot find DeleteSigLoader function\n", .err = "", .released = false},
      {.engine = "libvcm_no_get_signature_version.so", .signature = VcmSignature(1, 1),
       .result = -6, .out = "Cannot find GetSignatureVersion function\n", .err = "",
       .released = false},
      {.engine = "libvcm_good.so", .signature = "not a signature\n", .result = -7, .out = "",
       .err = "Failed to initiate vcm object\n", .released = false},
      {.engine = "libvcm_good.so", .signature = "VLKVCMSIG x.y\n", .result = -7, .out = "",
       .err = "Failed to retrieve signature version\n", .released = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.engine) + " " + c.signature);
    InstallStandin(c.engine, kEngine);
    WriteFile("/tmp/vulns.dat", c.signature);
    trace_.Clear();
    uint32_t major = 8, minor = 9;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(api_.GetSignatureVersion(&major, &minor, "/tmp/vulns.dat"), c.result);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, c.out);
    // Loader messages carry more than the library's name, so only that name is looked for; an
    // empty err demands nothing on standard error.
    if (*c.err != '\0') {
      EXPECT_THAT(err, HasSubstr(c.err));
    } else {
      EXPECT_EQ(err, "");
    }
    EXPECT_EQ(major, 8u);
    EXPECT_EQ(minor, 9u);
    const auto lines = trace_.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "vcm delete_vcm_obj"), c.released ? 1 : 0);
    if (!lines.empty()) {
      EXPECT_THAT(lines.back(), HasSubstr("vcm unload"));
    }
  }
}

// Only the exact lower and capitalised spellings are recognised: all capitals or empty text fall
// back to HIGH, and the value 7 reads as Unknown like UNKNOWN itself.
TEST(VcmApiStatic, Severity) {
  EXPECT_EQ(VcmApi::GetEnumSeverity("critical"), VcmApi::CRITICAL);
  EXPECT_EQ(VcmApi::GetEnumSeverity("Critical"), VcmApi::CRITICAL);
  EXPECT_EQ(VcmApi::GetEnumSeverity("CRITICAL"), VcmApi::HIGH);
  EXPECT_EQ(VcmApi::GetEnumSeverity(""), VcmApi::HIGH);
  EXPECT_EQ(VcmApi::GetEnumSeverity("Medium"), VcmApi::MEDIUM);
  EXPECT_EQ(VcmApi::GetEnumSeverity("low"), VcmApi::LOW);
  EXPECT_EQ(VcmApi::GetEnumSeverity("Info"), VcmApi::INFO);
  EXPECT_STREQ(VcmApi::GetStringSeverity(VcmApi::UNKNOWN), "Unknown");
  EXPECT_STREQ(VcmApi::GetStringSeverity(VcmApi::CRITICAL), "Critical");
  EXPECT_STREQ(VcmApi::GetStringSeverity(static_cast<VcmApi::SEVERITY_LEVEL>(7)), "Unknown");
}

// Arguments come as value and filter pairs: an empty filter accepts anything, matching ignores
// case, and both pairs must pass, so os against app fails even though the severities agree.
TEST(VcmApiStatic, Filter) {
  const VcmApi api("/var/log/velkarin/vcm_log");
  EXPECT_TRUE(api.PassFilterBySeverityOrCategory("x", "", "y", ""));
  EXPECT_TRUE(api.PassFilterBySeverityOrCategory("HIGH", "high", "y", ""));
  EXPECT_FALSE(api.PassFilterBySeverityOrCategory("x", "", "medium", "low"));
  EXPECT_FALSE(api.PassFilterBySeverityOrCategory("os", "app", "low", "low"));
  EXPECT_TRUE(api.PassFilterBySeverityOrCategory("App", "app", "LOW", "low"));
}

// A process found by the base name of its first argument.
TEST(VcmApiStatic, ProcessByName) {
  // Each child runs sleep under a chosen first argument; if exec fails it leaves with _exit, so it
  // never runs the test's own code.
  auto start = [](const char* argv0) {
    pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/sleep", argv0, "30", (char*)nullptr);
      _exit(127);
    }
    return pid;
  };
  EXPECT_FALSE(VcmApi::IsVulnRunning());
  const pid_t other = start("vulscan2");
  // The pause gives the child time to exec, so its process entry shows the new first argument.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The whole base name is compared, so vulscan2 does not match vulscan while a path ending in
  // /vulscan does.
  EXPECT_EQ(VcmApi::GetProcIdByName("vulscan"), -1);
  const pid_t scanner = start("/opt/velkarin/vulscan");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(VcmApi::GetProcIdByName("vulscan"), scanner);
  EXPECT_TRUE(VcmApi::IsVulnRunning());
  for (pid_t pid : {other, scanner}) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// Only directories with a summary.json count: the May scan has only a .bak file and the 2099 name
// is a plain file, so March is the newest. Counting starts at 1 for the newest; 0, or more scans
// than exist, gives /.
TEST(VcmApiOutputDirs, NewestScanDirectories) {
  const std::string root = "/var/log/velkarin/vcm_log";
  fs::remove_all(root);
  for (const char* dir : {"2024-01-02 10-00-00", "2024-03-04 09-30-00", "2024-05-06 08-00-00"}) {
    fs::create_directories(root + "/" + dir);
  }
  WriteFile(root + "/2024-01-02 10-00-00/summary.json", "{}");
  WriteFile(root + "/2024-03-04 09-30-00/summary.json", "{}");
  WriteFile(root + "/2024-05-06 08-00-00/summary.json.bak", "{}");
  WriteFile(root + "/2099-01-01 00-00-00.txt", "a file, no directory");
  const VcmApi api(root);
  EXPECT_EQ(api.GetLastOutputDir(), root + "/2024-03-04 09-30-00/");
  EXPECT_EQ(api.GetOutputDirNScansAgo(1), root + "/2024-03-04 09-30-00/");
  EXPECT_EQ(api.GetOutputDirNScansAgo(2), root + "/2024-01-02 10-00-00/");
  EXPECT_EQ(api.GetOutputDirNScansAgo(3), "/");
  EXPECT_EQ(api.GetOutputDirNScansAgo(0), "/");
  // A missing root or an empty root text also gives /.
  EXPECT_EQ(VcmApi("/var/log/velkarin/none").GetLastOutputDir(), "/");
  EXPECT_EQ(VcmApi("").GetOutputDirNScansAgo(1), "/");
  // The same object answers / once the directories are gone, so it reads the directory again on
  // each call.
  fs::remove_all(root);
  fs::create_directories(root);
  EXPECT_EQ(api.GetLastOutputDir(), "/");
}

// The name joins Product and Detected Version of the first detected product with a space; the path
// and icon come from that product too.
TEST(VcmApiJson, ProductFields) {
  const VcmApi api("/var/log/velkarin/vcm_log");
  rapidjson::Document doc;
  doc.Parse(R"({"DetectedProducts":[{"Product":"App","Detected Version":"1.2","Product Path":"/p",
               "Icon":"i.png"},{"Product":"Other"}],"Icon":"top.png"})");
  EXPECT_EQ(api.GetProductNameFromJsonDoc(doc), "App 1.2");
  EXPECT_EQ(api.GetProductPathFromJsonDoc(doc), "/p");
  EXPECT_EQ(api.GetIconFromJsonDoc(doc), "i.png");

  doc.Parse(R"({"DetectedProducts":[{"Product":"App","Detected Version":""}]})");
  EXPECT_EQ(api.GetProductNameFromJsonDoc(doc), "App");
  EXPECT_EQ(api.GetIconFromJsonDoc(doc), "");

  // Without DetectedProducts the icon falls back to the top-level Icon, but an empty
  // DetectedProducts array gives an empty icon instead.
  doc.Parse(R"({"Icon":"top.png"})");
  EXPECT_EQ(api.GetIconFromJsonDoc(doc), "top.png");
  EXPECT_EQ(api.GetProductPathFromJsonDoc(doc), "");
  EXPECT_EQ(api.GetProductNameFromJsonDoc(doc), "");

  doc.Parse(R"({"DetectedProducts":[],"Icon":"top.png"})");
  EXPECT_EQ(api.GetProductNameFromJsonDoc(doc), "");
  EXPECT_EQ(api.GetIconFromJsonDoc(doc), "");

  // Shapes the readers do not expect give empty texts, never a crash.
  for (const char* odd : {R"({"DetectedProducts":{"Product":"App"}})", R"({"DetectedProducts":[1]})",
                          R"({"DetectedProducts":[{"Product":5,"Icon":[]}]})", "[]", "7"}) {
    SCOPED_TRACE(odd);
    doc.Parse(odd);
    EXPECT_EQ(api.GetProductNameFromJsonDoc(doc), "");
    EXPECT_EQ(api.GetProductPathFromJsonDoc(doc), "");
    EXPECT_EQ(api.GetIconFromJsonDoc(doc), "");
  }
}

}  // namespace
