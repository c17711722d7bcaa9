// The antivirus components against the stand-in engine library and the stand-in monitor, at the
// real paths inside the sandbox.
#include "component/av.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "component/error.h"
#include "component/factory.h"
#include "component/install_file.h"
#include "component/work_dir.h"
#include "support/component_fixture.h"
#include "unique_fd.h"

namespace update::component {
namespace {

namespace fs = std::filesystem;
using test_support::AvDelta;
using test_support::AvSignature;
using test_support::Exists;
using test_support::InstallStandin;
using test_support::Log;
using test_support::Monitor;
using test_support::NamesStartingWith;
using test_support::ReadFile;
using test_support::Standin;
using test_support::Trace;
using test_support::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kEngine[] = "/opt/velkarin/libav.so";
constexpr char kMainSig[] = "/opt/velkarin/vir_sig/vir_high";
constexpr char kExtSig[] = "/opt/velkarin/vir_sig/vir_ext";

std::error_code ComponentError(int code) { return {code, error::component_category()}; }

class AvComponentTest : public test_support::ComponentTest {
 protected:
  AvComponentTest() : ComponentTest("/opt/velkarin/vir_sig", kEngine, "libav_good.so") {}

  void SetUp() override {
    ComponentTest::SetUp();
    InstallStandin("vmon", "/opt/velkarin/vmon");
  }
};

// ---------------------------------------------------------------- engine

TEST_F(AvComponentTest, EngineVersionText) {
  EXPECT_EQ(AVEngine::ZRVVersion(""), "00006.00258-9999999999");
  InstallStandin("libav_build0.so", kEngine);
  const ComponentVersion v = AVEngine::Version("");
  EXPECT_EQ(v.major, 6u);
  EXPECT_EQ(v.minor, 4u);
  EXPECT_EQ(v.build, 0u);
  EXPECT_EQ(AVEngine::ZRVVersion(""), "00006.00004-9999999999");
  EXPECT_EQ(AVEngine::Version(Standin("libav_v7.so")).build, 300u);
  InstallStandin("", kEngine);
  EXPECT_EQ(AVEngine::ZRVVersion(""), "00000.00000-9999999999");
  // Each reading loads and unloads its library.
  const auto lines = trace_.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("av load", 0) == 0; }),
            std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("av unload", 0) == 0; }));
}

TEST_F(AvComponentTest, EngineAcceptedWithoutMonitor) {
  AVEngine engine;
  std::error_code ec;
  engine.AddData(test_support::Received(ReadFile(Standin("libav_v7.so"))), ec);
  ASSERT_FALSE(ec);
  engine.Install(ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(ReadFile(kEngine), ReadFile(Standin("libav_v7.so")));
  EXPECT_EQ(log_.Matching("New AV engine version: 7.300").size(), 1u);
  EXPECT_THAT(log_.Matching("vmon"), IsEmpty());
  EXPECT_FALSE(Exists(WorkDir<AVEngine>()));
  EXPECT_FALSE(Exists(AVEngine::LockFile()));
  EXPECT_EQ(AVEngine::ZRVVersion(""), "00007.00300-9999999999");
  EXPECT_EQ(fs::status(kEngine).permissions(), static_cast<fs::perms>(kInstalledMode));
}

// An engine that the loader refuses, or that lacks an entry point, never reaches the monitor or
// the installed library.
TEST_F(AvComponentTest, EngineThatDoesNotLoadIsRefusedBeforeTheMonitorStops) {
  Monitor monitor(false);
  for (const char* variant : {"libav_notlib.so", "libav_no_avGlobalSet.so", "libav_no_avSigPatch.so"}) {
    SCOPED_TRACE(variant);
    log_.Clear();
    AVEngine engine;
    std::error_code ec;
    engine.AddData(test_support::Received(ReadFile(Standin(variant))), ec);
    ASSERT_FALSE(ec);
    engine.Install(ec);
    EXPECT_EQ(ec, ComponentError(1));
    EXPECT_EQ(ReadFile(kEngine), ReadFile(Standin("libav_good.so")));
    EXPECT_TRUE(Exists(WorkDir<AVEngine>() / "libav.so"));
    EXPECT_FALSE(Exists(AVEngine::LockFile()));
    EXPECT_THAT(log_.Matching("vmon"), IsEmpty());
    EXPECT_TRUE(monitor.Running());
  }
}

TEST_F(AvComponentTest, EngineStopsRunningMonitors) {
  Monitor first(false);
  Monitor second(false);
  AVEngine engine;
  std::error_code ec;
  engine.AddData(test_support::Received(ReadFile(Standin("libav_v7.so"))), ec);
  engine.Install(ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(first.Running());
  EXPECT_FALSE(second.Running());
  EXPECT_EQ(log_.Matching("Stopping vmon instance with PID " + std::to_string(first.pid())).size(), 1u);
  EXPECT_EQ(log_.Matching("Stopping vmon instance with PID " + std::to_string(second.pid())).size(), 1u);
  EXPECT_THAT(log_.Matching("Failed to shutdown"), IsEmpty());
  EXPECT_EQ(ReadFile(kEngine), ReadFile(Standin("libav_v7.so")));
  EXPECT_FALSE(Exists(AVEngine::LockFile()));
}

// A monitor that ignores SIGTERM is signalled in each of the ten passes, then the engine is
// replaced all the same.
TEST_F(AvComponentTest, EngineReplacedAfterTenPassesWhenMonitorIgnoresSigterm) {
  Monitor stubborn(true);
  AVEngine engine;
  std::error_code ec;
  engine.AddData(test_support::Received(ReadFile(Standin("libav_v7.so"))), ec);
  const auto start = std::chrono::steady_clock::now();
  engine.Install(ec);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(stubborn.Running());
  EXPECT_EQ(log_.Matching("[update:INFO]", "Stopping vmon instance with PID " + std::to_string(stubborn.pid())).size(),
            10u);
  EXPECT_EQ(log_.Matching("[update:WARN]",
                          "Failed to shutdown some vmon instances, it may be unstable after the update")
                .size(),
            1u);
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_EQ(ReadFile(kEngine), ReadFile(Standin("libav_v7.so")));
  EXPECT_FALSE(Exists(AVEngine::LockFile()));
  EXPECT_FALSE(Exists(WorkDir<AVEngine>()));
}

TEST_F(AvComponentTest, EngineCopyFailureStillCleansUp) {
  test_support::BlockWithFolder(kEngine);
  const std::error_code ec = test_support::AddAndInstall<AVEngine>(ReadFile(Standin("libav_v7.so")));
  EXPECT_TRUE(ec);
  EXPECT_NE(ec.category(), error::component_category());
  EXPECT_EQ(log_.Matching("[update:EROR]", "Failed to copy AV engine to client directory: " + ec.message()).size(), 1u);
  EXPECT_FALSE(Exists(WorkDir<AVEngine>()));
  EXPECT_FALSE(Exists(AVEngine::LockFile()));
  // No temporary file is left beside the installed engine.
  for (const auto& entry : fs::directory_iterator("/opt/velkarin")) {
    EXPECT_EQ(entry.path().filename().string().rfind(".libav.so.", 0), std::string::npos) << entry.path();
  }
  fs::remove_all(kEngine);
}

// A work directory that cannot be removed is a warning; the installation stands and the lock file
// still goes.
TEST_F(AvComponentTest, FailedWorkDirRemovalIsAWarning) {
  AVEngine engine;
  std::error_code ec;
  engine.AddData(test_support::Received(ReadFile(Standin("libav_v7.so"))), ec);
  const fs::path busy = WorkDir<AVEngine>() / "busy";
  fs::create_directories(busy);
  ASSERT_EQ(mount("busy", busy.c_str(), "tmpfs", 0, nullptr), 0);
  engine.Install(ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(log_.Matching("[update:WARN]", "Failed to remove " + WorkDir<AVEngine>().string()).size(), 1u);
  EXPECT_FALSE(Exists(AVEngine::LockFile()));
  EXPECT_EQ(ReadFile(kEngine), ReadFile(Standin("libav_v7.so")));
  umount(busy.c_str());
}

TEST_F(AvComponentTest, LockFileThatCannotBeCreatedIsAWarning) {
  fs::create_directories(fs::path(AVEngine::LockFile()) / "in-the-way");
  AVEngine engine;
  std::error_code ec;
  engine.AddData(test_support::Received(ReadFile(Standin("libav_v7.so"))), ec);
  engine.Install(ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(log_.Matching("[update:WARN]",
                          "Failed to create vmon lock file. Any vmon instances may be unstable after "
                          "the update")
                .size(),
            1u);
  EXPECT_EQ(ReadFile(kEngine), ReadFile(Standin("libav_v7.so")));
}

// A hardened host mounts /tmp, and with it the work area, noexec: no library loads from there.
// The engine is judged by loading the copy that is to replace the installed one, so a sound
// engine goes in and one that does not load is still refused, with the loader's reason about
// that copy.
TEST_F(AvComponentTest, EngineUpdateOnANoexecTmp) {
  test_support::NoexecTmp noexec;
  ASSERT_TRUE(noexec.ok());
  AVEngine engine;
  std::error_code ec;
  engine.AddData(test_support::Received(ReadFile(Standin("libav_v7.so"))), ec);
  ASSERT_FALSE(ec);
  ASSERT_FALSE(test_support::LoaderReason((WorkDir<AVEngine>() / "libav.so").string(), RTLD_LAZY).empty());
  engine.Install(ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(ReadFile(kEngine), ReadFile(Standin("libav_v7.so")));
  EXPECT_EQ(log_.Matching("New AV engine version: 7.300").size(), 1u);
  EXPECT_FALSE(Exists(WorkDir<AVEngine>()));
  EXPECT_FALSE(Exists(AVEngine::LockFile()));
  EXPECT_THAT(NamesStartingWith("/opt/velkarin", ".libav.so."), IsEmpty());

  const std::pair<const char*, const char*> refusals[] = {
      {"libav_notlib.so", "failed to load /opt/velkarin/.libav.so."},
      {"libav_no_avGlobalSet.so", "Unable to find the right avGlobalSet"},
  };
  for (const auto& [variant, line] : refusals) {
    SCOPED_TRACE(variant);
    log_.Clear();
    AVEngine refused;
    refused.AddData(test_support::Received(ReadFile(Standin(variant))), ec);
    refused.Install(ec);
    EXPECT_EQ(ec, ComponentError(1));
    EXPECT_EQ(ReadFile(kEngine), ReadFile(Standin("libav_v7.so")));
    EXPECT_TRUE(Exists(WorkDir<AVEngine>() / "libav.so"));
    EXPECT_FALSE(Exists(AVEngine::LockFile()));
    EXPECT_THAT(NamesStartingWith("/opt/velkarin", ".libav.so."), IsEmpty());
    EXPECT_EQ(log_.Lines().size(), 1u);
    EXPECT_EQ(log_.Matching("[LIBAVENG:EROR]", line).size(), 1u);
  }

  // The signatures are read, not loaded: they install from the noexec work area as before.
  WriteFile(kMainSig, AvSignature(1, 0, "base"));
  AVMainSignature sig;
  sig.AddData(test_support::Received(AvSignature(1, 5, "base")), ec);
  sig.Install(ec);
  EXPECT_FALSE(ec) << ec.message();
  AVMainSignatureDelta delta;
  delta.AddData(test_support::Received(AvDelta(1, 5, 1, 6, "+d")), ec);
  delta.Install(ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(ReadFile(kMainSig), AvSignature(1, 6, "base+d"));
}

// The lock file is there while the monitor is stopped and while the engine is replaced: the
// monitor finds it when its SIGTERM comes, and the kernel reports the lock's creation before the
// new engine's arrival and its removal after.
TEST_F(AvComponentTest, LockFileSpansTheStopAndTheReplacement) {
  AVEngine engine;
  std::error_code ec;
  engine.AddData(test_support::Received(ReadFile(Standin("libav_v7.so"))), ec);
  ASSERT_FALSE(ec);
  Monitor monitor(false);
  trace_.Clear();
  base::UniqueFd events(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(events.ok());
  const int work_watch = inotify_add_watch(events.get(), WorkDirRoot().c_str(), IN_CREATE | IN_DELETE);
  const int opt_watch = inotify_add_watch(events.get(), "/opt/velkarin", IN_MOVED_TO);
  ASSERT_GE(work_watch, 0);
  ASSERT_GE(opt_watch, 0);

  engine.Install(ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(monitor.Running());
  EXPECT_THAT(trace_.Lines(), ::testing::Contains("vmon term lock=present"));

  std::vector<std::string> order;
  alignas(inotify_event) char buffer[1 << 16];
  for (ssize_t n; (n = read(events.get(), buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      const std::string name = event->len > 0 ? event->name : "";
      if (event->wd == work_watch && name == "vmon-lock") {
        order.push_back((event->mask & IN_CREATE) ? "lock created" : "lock removed");
      } else if (event->wd == opt_watch && name == "libav.so") {
        order.push_back("engine replaced");
      }
      at += sizeof(inotify_event) + event->len;
    }
  }
  EXPECT_THAT(order, ElementsAre("lock created", "engine replaced", "lock removed"));
  EXPECT_EQ(ReadFile(kEngine), ReadFile(Standin("libav_v7.so")));
}

// An engine installation killed while it waits for a monitor leaves its copy beside the installed
// engine; the next installation takes that copy away and leaves the look-alikes of other names.
TEST_F(AvComponentTest, KilledEngineInstallLeavesNoCopyAfterTheNext) {
  const std::vector<std::string> others = {"libav.so.1", ".libav.so.bak", ".libav.so.Ab3dEf6hIj9lMn2pQr5",
                                           "libav.so.Ab3dEf6hIj9lMn2pQr5t"};
  for (const std::string& name : others) WriteFile("/opt/velkarin/" + name, name);
  for (int attempt = 0; attempt < 2; ++attempt) {
    Monitor stubborn(true);
    AVEngine engine;
    std::error_code ec;
    engine.AddData(test_support::Received(ReadFile(Standin("libav_v7.so"))), ec);
    ASSERT_FALSE(ec);
    const pid_t child = fork();
    if (child == 0) {
      engine.Install(ec);
      _exit(ec ? 1 : 0);
    }
    // The child holds its copy while the monitor ignores SIGTERM, ten seconds at most.
    while (log_.Matching("Stopping vmon instance with PID").empty()) {
      ASSERT_EQ(waitpid(child, nullptr, WNOHANG), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(kill(child, SIGKILL), 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_EQ(ReadFile(kEngine), ReadFile(Standin("libav_good.so")));
    // The look-alikes and the killed installation's copy; an earlier attempt's copy is gone.
    EXPECT_EQ(NamesStartingWith("/opt/velkarin", ".libav.so.").size(), 3u);
    log_.Clear();
  }

  AVEngine engine;
  std::error_code ec;
  engine.AddData(test_support::Received(ReadFile(Standin("libav_v7.so"))), ec);
  engine.Install(ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(ReadFile(kEngine), ReadFile(Standin("libav_v7.so")));
  EXPECT_THAT(NamesStartingWith("/opt/velkarin", ".libav.so."),
              ElementsAre(".libav.so.Ab3dEf6hIj9lMn2pQr5", ".libav.so.bak"));
  for (const std::string& name : others) EXPECT_EQ(ReadFile("/opt/velkarin/" + name), name);
}

// The descriptors that a program started by a loaded stand-in engine inherited, as "N -> target"
// (the listing's own view of /proc left out), read from the listing file, which is then emptied.
std::vector<std::string> InheritedByChild(const std::string& listing) {
  std::vector<std::string> inherited;
  std::istringstream lines(ReadFile(listing));
  for (std::string line; std::getline(lines, line);) {
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos || line.compare(arrow + 4, 6, "/proc/") == 0) continue;
    inherited.push_back(line.substr(line.rfind(' ', arrow - 1) + 1));
  }
  fs::remove(listing);
  return inherited;
}

// The check of a new engine runs the engine's own code in this process, and that code may start a
// program. The program inherits nothing of the installation: above all no descriptor that could
// write into the copy that becomes the installed engine.
TEST_F(AvComponentTest, ProgramStartedByTheEngineCheckInheritsNothingOfTheInstallation) {
  const std::string listing = "/tmp/child-fds";
  ASSERT_EQ(setenv("VLK_STANDIN_CHILD_FDS", listing.c_str(), 1), 0);
  struct Unset {
    ~Unset() { unsetenv("VLK_STANDIN_CHILD_FDS"); }
  } unset;
  // What every child of this process inherits, installation or not.
  AVEngine::Version(Standin("libav_v7.so"));
  const std::vector<std::string> always = InheritedByChild(listing);
  ASSERT_THAT(always, ::testing::Not(IsEmpty()));

  const std::error_code ec = test_support::AddAndInstall<AVEngine>(ReadFile(Standin("libav_v7.so")));
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(InheritedByChild(listing), always);
  EXPECT_EQ(ReadFile(kEngine), ReadFile(Standin("libav_v7.so")));
}

// ---------------------------------------------------------------- full signatures

struct SignatureCase {
  std::shared_ptr<Component> (*make)();
  const char* installed;
  const char* id;
  const char* version_log;
  const char* copy_log;
};

template <typename T>
std::shared_ptr<Component> Make() {
  return std::make_shared<T>();
}

const SignatureCase kSignatures[] = {
    {&Make<AVMainSignature>, kMainSig, "07002000VVDB04000", "New AV main signature version: ",
     "Failed to copy AV main signature to client directory: "},
    {&Make<AVExtSignature>, kExtSig, "07002000VVDB05300", "New AV extended signature version: ",
     "Failed to copy AV extended signature to client directory: "},
};

fs::path WorkOf(const char* id) { return WorkDirRoot() / id; }

TEST_F(AvComponentTest, SignatureAccepted) {
  for (const SignatureCase& c : kSignatures) {
    SCOPED_TRACE(c.id);
    WriteFile(c.installed, AvSignature(1, 0));
    auto sig = c.make();
    EXPECT_EQ(sig->GetZRVVersion(""), "00001.00000-9999999999");
    std::error_code ec;
    sig->AddData(test_support::Received(AvSignature(2, 17, "new")), ec);
    ASSERT_FALSE(ec);
    sig->Install(ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(ReadFile(c.installed), AvSignature(2, 17, "new"));
    EXPECT_EQ(log_.Matching(std::string(c.version_log) + "2.17").size(), 1u);
    EXPECT_FALSE(Exists(WorkOf(c.id)));
    EXPECT_EQ(sig->GetZRVVersion(""), "00002.00017-9999999999");
    const ComponentVersion v = sig->GetVersion("");
    EXPECT_EQ(v.major, 2u);
    EXPECT_EQ(v.minor, 17u);
    EXPECT_EQ(v.build, 0u);
    EXPECT_EQ(sig->GetVersion("/opt/velkarin/vir_sig/none").major, 0u);
  }
}

// What the engine does not accept leaves the installed signature alone and the staged file where
// it is.
TEST_F(AvComponentTest, SignatureRefusals) {
  struct Refusal {
    const char* engine;  // empty: no engine installed
    std::string staged;
    int code;
  };
  const Refusal refusals[] = {
      {"libav_reject.so", AvSignature(2, 1), 2},
      {"libav_good.so", "garbage", 2},
      {"libav_good.so", AvSignature(0, 5), 2},
      {"libav_noinfo.so", AvSignature(2, 1), 2},
      {"", AvSignature(2, 1), 1},
  };
  for (const SignatureCase& c : kSignatures) {
    for (const Refusal& r : refusals) {
      SCOPED_TRACE(std::string(c.id) + " " + r.engine + " " + r.staged);
      InstallStandin(r.engine, kEngine);
      WriteFile(c.installed, AvSignature(1, 0));
      auto sig = c.make();
      std::error_code ec;
      sig->AddData(test_support::Received(r.staged), ec);
      sig->Install(ec);
      EXPECT_EQ(ec, ComponentError(r.code));
      EXPECT_EQ(ReadFile(c.installed), AvSignature(1, 0));
      EXPECT_EQ(ReadFile((WorkOf(c.id) / fs::path(c.installed).filename()).string()), r.staged);
      if (*r.engine == '\0') {
        EXPECT_EQ(sig->GetZRVVersion(""), "00000.00000-9999999999");
      }
    }
  }
}

TEST_F(AvComponentTest, SignatureCopyFailureRemovesWorkDir) {
  for (const SignatureCase& c : kSignatures) {
    SCOPED_TRACE(c.id);
    fs::remove_all("/opt/velkarin/vir_sig");
    auto sig = c.make();
    std::error_code ec;
    sig->AddData(test_support::Received(AvSignature(2, 1)), ec);
    sig->Install(ec);
    EXPECT_EQ(ec, std::error_code(ENOENT, std::generic_category()));
    EXPECT_EQ(log_.Matching("[update:EROR]", c.copy_log + ec.message()).size(), 1u);
    EXPECT_FALSE(Exists(WorkOf(c.id)));
  }
}

// An install killed after its temporary file is written and before the rename leaves the installed
// signature whole; a later install is not blocked by the leftover.
TEST_F(AvComponentTest, InterruptedInstallLeavesTheOldFile) {
  const std::string old_sig = AvSignature(1, 0, std::string(1 << 20, 'o'));
  const std::string new_sig = AvSignature(2, 0, std::string(48 << 20, 'n'));
  WriteFile(kMainSig, old_sig);
  int interrupted = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    AVMainSignature sig;
    std::error_code ec;
    sig.AddData(test_support::Received(new_sig), ec);
    ASSERT_FALSE(ec);
    const pid_t child = fork();
    if (child == 0) {
      sig.Install(ec);
      _exit(ec ? 1 : 0);
    }
    // Kill the child as soon as its temporary file shows up beside the installed one.
    bool seen = false;
    while (!seen) {
      for (const auto& entry : fs::directory_iterator("/opt/velkarin/vir_sig")) {
        if (entry.path().filename().string().rfind(".vir_high.", 0) == 0) seen = true;
      }
      int status = 0;
      if (!seen && waitpid(child, &status, WNOHANG) == child) break;
    }
    if (seen) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      ++interrupted;
      const std::string now = ReadFile(kMainSig);
      EXPECT_TRUE(now == old_sig || now == new_sig);
      if (now == new_sig) WriteFile(kMainSig, old_sig);
    }
  }
  EXPECT_GT(interrupted, 0);
  // Each interrupted attempt took the one before's copy away: one at most is left.
  EXPECT_LE(NamesStartingWith("/opt/velkarin/vir_sig", ".vir_high.").size(), 1u);
  // Look-alikes of other names and shapes are not the writer's and stay.
  const std::vector<std::string> others = {".vir_ext.Ab3dEf6hIj9lMn2pQr5t", ".vir_high.Ab3dEf6hIj9lMn2pQr5t1",
                                           "vir_high.Ab3dEf6hIj9lMn2pQr5t"};
  for (const std::string& name : others) WriteFile("/opt/velkarin/vir_sig/" + name, name);
  AVMainSignature sig;
  std::error_code ec;
  sig.AddData(test_support::Received(new_sig), ec);
  sig.Install(ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(ReadFile(kMainSig), new_sig);
  std::vector<std::string> expected = others;
  expected.push_back("vir_high");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(NamesStartingWith("/opt/velkarin/vir_sig", ""), expected);
}

// ---------------------------------------------------------------- deltas

// A delta is described as its full signature is: what it patches, its ID and its log lines.
using DeltaCase = SignatureCase;

const DeltaCase kDeltas[] = {
    {&Make<AVMainSignatureDelta>, kMainSig, "07002000VVDB14000", "New AV main signature version: ",
     "Failed to copy patched AV main signature to client directory: "},
    {&Make<AVExtSignatureDelta>, kExtSig, "07002000VVDB15300", "New AV extended signature version: ",
     "Failed to copy patched AV extended signature to client directory: "},
};

std::vector<std::string> TraceCalls(const std::vector<std::string>& lines, const std::string& call) {
  std::vector<std::string> found;
  for (const std::string& l : lines) {
    if (l.rfind("av " + call, 0) == 0) found.push_back(l);
  }
  return found;
}

// A new delta object over an installed signature 1.0 "base", with the trace and the log emptied.
std::shared_ptr<Component> FreshDelta(const DeltaCase& c, const Trace& trace, const Log& log) {
  trace.Clear();
  log.Clear();
  WriteFile(c.installed, AvSignature(1, 0, "base"));
  return c.make();
}

TEST_F(AvComponentTest, DeltasAccumulateAndApplyInOneCall) {
  for (const DeltaCase& c : kDeltas) {
    SCOPED_TRACE(c.id);
    auto delta = FreshDelta(c, trace_, log_);
    EXPECT_EQ(delta->GetZRVVersion(""), "");
    std::error_code ec;
    delta->AddData(test_support::Received(AvDelta(1, 0, 1, 1, "+a")), ec);
    delta->AddData(test_support::Received(AvDelta(1, 1, 1, 2, "+b")), ec);
    delta->AddData(test_support::Received(AvDelta(1, 2, 2, 0, "+c")), ec);
    ASSERT_FALSE(ec);
    EXPECT_TRUE(Exists(WorkOf(c.id) / "0"));
    EXPECT_TRUE(Exists(WorkOf(c.id) / "2"));
    delta->Install(ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(ReadFile(c.installed), AvSignature(2, 0, "base+a+b+c"));
    const auto patched = log_.Matching("Patch verified: ");
    ASSERT_EQ(patched.size(), 3u);
    EXPECT_NE(patched[0].find("Patch verified: 1.0 -> 1.1"), std::string::npos);
    EXPECT_NE(patched[1].find("Patch verified: 1.1 -> 1.2"), std::string::npos);
    EXPECT_NE(patched[2].find("Patch verified: 1.2 -> 2.0"), std::string::npos);
    EXPECT_EQ(log_.Matching(std::string(c.version_log) + "2.0").size(), 1u);
    const auto lines = trace_.Lines();
    const std::string dir = WorkOf(c.id).string();
    EXPECT_THAT(TraceCalls(lines, "avSigPatchSetOptions"), ElementsAre("av avSigPatchSetOptions 3"));
    EXPECT_THAT(TraceCalls(lines, "avSigPatch "),
                ElementsAre("av avSigPatch " + dir + "/" + fs::path(c.installed).filename().string() +
                            " " + dir + " 0\\01\\02\\0\\0"));
    EXPECT_FALSE(Exists(WorkOf(c.id)));
    EXPECT_EQ(lines.back(), "av unload good");
  }
}

TEST_F(AvComponentTest, DeltaFailures) {
  struct Failure {
    const char* name;
    std::vector<std::string> deltas;
    int code;
    size_t verified;   // "Patch verified" lines
    bool patch_call;   // the engine's patch was called
  };
  const Failure failures[] = {
      {.name = "second delta rejected",
       .deltas = {AvDelta(1, 0, 1, 1, "a"), "junk", AvDelta(1, 1, 1, 2, "c")}, .code = 3,
       .verified = 1, .patch_call = false},
      {.name = "chain does not fit",
       .deltas = {AvDelta(1, 0, 1, 1, "a"), AvDelta(1, 5, 1, 6, "b")}, .code = 4, .verified = 2,
       .patch_call = true},
      {.name = "result rejected", .deltas = {AvDelta(1, 0, 0, 1, "a")}, .code = 2, .verified = 1,
       .patch_call = true},
  };
  for (const DeltaCase& c : kDeltas) {
    for (const Failure& f : failures) {
      SCOPED_TRACE(std::string(c.id) + " " + f.name);
      trace_.Clear();
      log_.Clear();
      WriteFile(c.installed, AvSignature(1, 0, "base"));
      auto delta = c.make();
      std::error_code ec;
      for (const std::string& d : f.deltas) delta->AddData(test_support::Received(d), ec);
      delta->Install(ec);
      EXPECT_EQ(ec, ComponentError(f.code));
      EXPECT_EQ(ReadFile(c.installed), AvSignature(1, 0, "base"));
      EXPECT_EQ(log_.Matching("Patch verified: ").size(), f.verified);
      EXPECT_EQ(TraceCalls(trace_.Lines(), "avSigPatch ").size(), f.patch_call ? 1u : 0u);
      EXPECT_TRUE(Exists(WorkOf(c.id) / "0"));
      EXPECT_EQ(trace_.Lines().back(), "av unload good");
    }
  }
}

TEST_F(AvComponentTest, DeltaWithoutInstalledSignatureNeverLoadsTheEngine) {
  for (const DeltaCase& c : kDeltas) {
    SCOPED_TRACE(c.id);
    fs::remove(c.installed);
    trace_.Clear();
    log_.Clear();
    auto delta = c.make();
    std::error_code ec;
    delta->AddData(test_support::Received(AvDelta(1, 0, 1, 1, "a")), ec);
    delta->Install(ec);
    EXPECT_EQ(ec, std::error_code(ENOENT, std::generic_category()));
    EXPECT_THAT(trace_.Lines(), IsEmpty());
    EXPECT_THAT(log_.Lines(), IsEmpty());
    EXPECT_FALSE(Exists(c.installed));
  }
}

TEST_F(AvComponentTest, DeltaWithoutEngine) {
  InstallStandin("", kEngine);
  for (const DeltaCase& c : kDeltas) {
    SCOPED_TRACE(c.id);
    WriteFile(c.installed, AvSignature(1, 0));
    auto delta = c.make();
    std::error_code ec;
    delta->AddData(test_support::Received(AvDelta(1, 0, 1, 1, "a")), ec);
    delta->Install(ec);
    EXPECT_EQ(ec, ComponentError(1));
    EXPECT_EQ(ReadFile(c.installed), AvSignature(1, 0));
  }
}

// The patched result cannot be put in place: the copy's error, the table's failed-copy line, the
// installed signature as it was, and the work directory gone.
TEST_F(AvComponentTest, DeltaFinalCopyFailure) {
  for (const DeltaCase& c : kDeltas) {
    SCOPED_TRACE(c.id);
    auto delta = FreshDelta(c, trace_, log_);
    std::error_code ec;
    delta->AddData(test_support::Received(AvDelta(1, 0, 1, 1, "+a")), ec);
    ASSERT_FALSE(ec);
    ASSERT_EQ(mount("/opt/velkarin/vir_sig", "/opt/velkarin/vir_sig", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, "/opt/velkarin/vir_sig", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    delta->Install(ec);
    umount("/opt/velkarin/vir_sig");
    EXPECT_EQ(ec, std::error_code(EROFS, std::generic_category()));
    EXPECT_EQ(log_.Matching(std::string(c.version_log) + "1.1").size(), 1u);
    EXPECT_EQ(log_.Matching("[update:EROR]", c.copy_log + ec.message()).size(), 1u);
    EXPECT_EQ(ReadFile(c.installed), AvSignature(1, 0, "base"));
    EXPECT_FALSE(Exists(WorkOf(c.id)));
    EXPECT_EQ(trace_.Lines().back(), "av unload good");
  }
}

// A delta object left over from an earlier run is emptied by the first staging of a new object,
// never by a later one.
TEST_F(AvComponentTest, OnlyTheFirstDeltaEmptiesTheWorkDirectory) {
  fs::create_directories(WorkOf("07002000VVDB14000"));
  WriteFile((WorkOf("07002000VVDB14000") / "stale").string(), "x");
  AVMainSignatureDelta delta;
  std::error_code ec;
  delta.AddData(test_support::Received("first"), ec);
  EXPECT_FALSE(Exists(WorkOf("07002000VVDB14000") / "stale"));
  delta.AddData(test_support::Received("second"), ec);
  EXPECT_EQ(ReadFile((WorkOf("07002000VVDB14000") / "0").string()), "first");
  EXPECT_EQ(ReadFile((WorkOf("07002000VVDB14000") / "1").string()), "second");
  EXPECT_THAT(delta.delta_files, ElementsAre("0", "1"));
  EXPECT_EQ(delta.work_directory, WorkOf("07002000VVDB14000").string());
}

// Delta files are staged as every other received file is: readable by this program alone, whatever
// umask it inherited, since the engine trusts what it finds there.
TEST_F(AvComponentTest, DeltaFilesAreStagedForThisProgramAlone) {
  const mode_t old_mask = umask(0);
  AVMainSignatureDelta delta;
  std::error_code ec;
  delta.AddData(test_support::Received("first"), ec);
  umask(old_mask);
  ASSERT_FALSE(ec) << ec.message();
  struct stat st {};
  ASSERT_EQ(stat((WorkOf("07002000VVDB14000") / "0").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// ---------------------------------------------------------------- one response

TEST_F(AvComponentTest, FactoryMakesEveryAntivirusComponent) {
  const std::pair<const char*, const char*> known[] = {
      {"07002000VVEN04100", "AV Engine"},
      {"07002000VVDB04000", "AV Main Signature"},
      {"07002000VVDB14000", "AV Main Signature Delta"},
      {"07002000VVDB05300", "AV Extended Signature"},
      {"07002000VVDB15300", "AV Extended Signature Delta"},
      {"07002000SABX00000", "Sandbox Signature"},
  };
  for (const auto& [id, name] : known) {
    auto c = NewComponent(id);
    ASSERT_TRUE(c) << id;
    EXPECT_EQ(c->GetName(), name);
    EXPECT_EQ(c->GetFirmware() + c->GetType() + c->GetCategory() + c->GetGroup(), id);
    EXPECT_TRUE(c->GetEnabled());
  }
}

// In one response the signature's ID sorts before the engine's, so the signature is judged by the
// engine installed before the run.
TEST_F(AvComponentTest, SignatureIsJudgedByTheEngineInstalledBeforeTheRun) {
  InstallStandin("libav_reject.so", kEngine);
  WriteFile(kMainSig, AvSignature(1, 0));
  std::map<std::string, std::string> response = {
      {"07002000VVEN04100", ReadFile(Standin("libav_good.so"))},
      {"07002000VVDB04000", AvSignature(2, 0)},
  };
  std::map<std::string, std::error_code> results;
  for (const auto& [id, data] : response) {
    auto c = NewComponent(id);
    std::error_code ec;
    c->AddData(test_support::Received(data), ec);
    c->Install(ec);
    results[id] = ec;
  }
  EXPECT_EQ(results["07002000VVDB04000"], ComponentError(2));
  EXPECT_FALSE(results["07002000VVEN04100"]);
  EXPECT_EQ(ReadFile(kMainSig), AvSignature(1, 0));
  EXPECT_EQ(ReadFile(kEngine), ReadFile(Standin("libav_good.so")));
}

}  // namespace
}  // namespace update::component
