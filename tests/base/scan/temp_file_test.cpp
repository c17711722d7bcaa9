// Files that the program itself writes into a scan directory, while they are written and when a
// writer was stopped half-way, are never read as results.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "scan_fixture.h"
#include "vcm_api.h"

namespace {

using namespace scan_test;
using ::testing::HasSubstr;
using ::testing::Not;


// Serialises a rapidjson value with no whitespace, so reports are compared as exact text.
std::string Compact(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return buffer.GetString();
}

// Works like the fixture's HiddenEntries but returns the names, so each name can be checked and
// printed.
std::vector<std::string> HiddenNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name[0] == '.') names.push_back(name);
  }
  return names;
}

// A scan with one selectable operating-system package (5) and one other vulnerability (7).
std::string MakeTwoVulnScan() {
  const std::string dir = MakeScan(kScan);
  WriteFile(dir + "5.json", Vuln(5, "High", "OS", "Five", "libfive", "\"IsOSPackage\":1"));
  WriteFile(dir + "7.json", Vuln(7, "Low", "Browser", "Seven", "web"));
  return dir;
}

// What every reader of the scan makes of the directory, and what the writers write into it.
struct Outcome {
  // Each field records one reader's or writer's result: a count, a returned path, the written
  // file's text or a serialised report.
  int vulnerabilities = 0;
  std::string all_path, all_file;
  std::string above_path, above_file;
  bool summary_written = false;
  std::string summary;
  std::string report;

  // Equality covers every field, so a left-over file that changes any result makes the outcome
  // differ from the clean one.
  bool operator==(const Outcome& o) const {
    return vulnerabilities == o.vulnerabilities && all_path == o.all_path &&
           all_file == o.all_file && above_path == o.above_path && above_file == o.above_file &&
           summary_written == o.summary_written && summary == o.summary && report == o.report;
  }
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << o.vulnerabilities << " | " << o.all_path << " " << o.all_file << " | "
             << o.above_path << " " << o.above_file << " | " << o.summary_written << " "
             << o.summary << " | " << o.report;
}

// Runs the readers and writers in a fixed order. install.json is removed after each install
// writer, so the next writer and the next run start without it.
Outcome ReadAndWrite(const std::string& dir) {
  Outcome o;
  _TVulnScan_ scan;
  o.vulnerabilities = kApi.GetAllVulnerabilitiesFromDir(dir, scan);
  o.all_path = kApi.CreateInstallAllJSONFile();
  o.all_file = ReadFile(dir + "install.json");
  std::remove((dir + "install.json").c_str());
  o.above_path = kApi.CreateInstallAtOrAboveJSONFile(VcmApi::LOW);
  o.above_file = ReadFile(dir + "install.json");
  std::remove((dir + "install.json").c_str());
  o.summary_written = kApi.CreateSummaryJSON(dir, 1, 2, "s", "e");
  o.summary = ReadFile(dir + "summary.json");
  // The allocator has to outlive the value built from it, so Compact serialises the value before
  // the allocator leaves scope.
  rapidjson::MemoryPoolAllocator<> allocator;
  o.report = Compact(kApi.GetAllVulnerabilitiesByProduct(1, allocator, "", ""));
  return o;
}

TEST(LeftOverTemporaryFile, ReadersBehaveAsIfItWereAbsent) {
  Fresh();
  const Outcome clean = ReadAndWrite(MakeTwoVulnScan());
  // These asserts confirm the clean run saw both vulnerabilities before it serves as the reference
  // outcome.
  ASSERT_EQ(clean.vulnerabilities, 2);
  ASSERT_THAT(clean.all_file, HasSubstr("\"VID\":5"));
  ASSERT_THAT(clean.summary, HasSubstr("\"Summary\":{\"Critical\":0,\"High\":1,\"Medium\":0,"
                                       "\"Low\":1}"));

  // Names a stopped writer leaves (this program's and earlier forms), whole or torn.
  const char* left_overs[] = {".install.json.Ab12Cd", ".summary.json.Xy34Zw",
                              ".tmp-install-json-Ab12Cd", ".5.json"};
  for (const char* name : left_overs) {
    // Each name is tried with a torn document and with a whole but empty install list: 4 names by
    // 2 contents gives 8 runs.
    for (const char* content : {"{\"Install\":[{\"VID\":5,\"Sev", "{\"Install\":[]}"}) {
      Fresh();
      const std::string dir = MakeTwoVulnScan();
      WriteFile(dir + name, content);
      EXPECT_EQ(ReadAndWrite(dir), clean) << name << " holding " << content;
      // No reader or writer removes or rewrites the left-over file itself.
      EXPECT_EQ(ReadFile(dir + name), content) << name;
    }
  }
}

// Installs a filter that ends the process with SIGSYS at its first rename: a writer stopped
// between its temporary file and the rename.
void DieAtRename() {
  // The architecture is checked first. A match jumps over the first ALLOW to load the syscall
  // number; a call from any other architecture falls onto that ALLOW and passes.
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
#if defined(__x86_64__)
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
#elif defined(__aarch64__)
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_AARCH64, 1, 0),
#else
#error "no seccomp architecture for this machine"
#endif
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  const unsigned renames[] = {
#ifdef __NR_rename
      __NR_rename,
#endif
      __NR_renameat, __NR_renameat2};
  for (const unsigned nr : renames) {
    // In each pair, a matching number falls through to the kill, and any other number jumps over
    // it to the next pair. The final ALLOW passes everything else.
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  // sock_fprog takes the instruction count as unsigned short.
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  // PR_SET_NO_NEW_PRIVS lets the filter be installed without privilege. Exit code 3 makes a failed
  // install show up in the parent as an exit status rather than SIGSYS.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    _exit(3);
  }
}

template <typename Write>
void RunStoppedWriter(Write write) {
  // The writer runs in a forked child, so the kill ends only the child and leaves its half-done
  // files in the shared directory.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DieAtRename();
    write();
    // Reaching _exit(0) means no rename was attempted, which fails the parent's signal assertions.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  ASSERT_EQ(WTERMSIG(status), SIGSYS);
}

TEST(LeftOverTemporaryFile, AStoppedWritersFileCannotBeTakenForAResult) {
  Fresh();
  const Outcome clean = ReadAndWrite(MakeTwoVulnScan());

  Fresh();
  const std::string dir = MakeTwoVulnScan();
  // Each writer is stopped at its rename, so each leaves one hidden file behind: two writers, two
  // names.
  RunStoppedWriter([] { kApi.CreateInstallSelectedJSONFile({5}); });
  RunStoppedWriter([&dir] { kApi.CreateSummaryJSON(dir, 1, 2, "s", "e"); });
  const std::vector<std::string> left = HiddenNames(dir);
  ASSERT_EQ(left.size(), 2u);
  for (const std::string& name : left) {
    // Not even a lister that looked at hidden names would take it for a vulnerability file.
    EXPECT_THAT(name, Not(HasSubstr(".json"))) << name;
  }
  // The install file was never renamed into place.
  EXPECT_FALSE(Exists(dir + "install.json"));
  // The hidden files stay in the directory during ReadAndWrite, and the outcome must still equal
  // the clean one.
  EXPECT_EQ(ReadAndWrite(dir), clean);
}

TEST(ConcurrentWriter, NoReadOfTheDirectoryFails) {
  Fresh();
  const std::string dir = MakeTwoVulnScan();
  std::atomic<bool> done{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    while (!done.load()) {
      // Removing install.json each round makes every CreateInstallSelectedJSONFile call write it
      // afresh.
      std::remove((dir + "install.json").c_str());
      kApi.CreateInstallSelectedJSONFile({5});
      kApi.CreateSummaryJSON(dir, 1, 2, "s", "e");
      ++writes;
    }
  });
  constexpr int kReads = 3000;
  int failed = 0;
  for (int i = 0; i < kReads; ++i) {
    _TVulnScan_ scan;
    const int read = kApi.GetAllVulnerabilitiesFromDir(dir, scan);
    // Any count other than 2 means this read saw a file being written or missed one of the two
    // vulnerability files.
    if (read != 2) ++failed;
    // Let the writer start before the reads are over.
    if (i == 0) {
      while (writes.load() == 0) std::this_thread::yield();
    }
  }
  done = true;
  writer.join();
  EXPECT_EQ(failed, 0) << "of " << kReads << " reads, during " << writes.load() << " writes";
  // Once the writer has stopped, none of its many rounds has left a hidden file.
  EXPECT_THAT(HiddenNames(dir), ::testing::IsEmpty());
}

}  // namespace
