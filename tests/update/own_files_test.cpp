// The program's own files: which entries are not its alone, how one is moved aside (kept whole,
// under a fresh name beside it, with its line), a folder reached without following a link at
// any component of its name, by openat2 and by the walk that stands in for it where the kernel
// has no openat2 (a seccomp filter of the case's own says so), and which left-overs go.
#include "own_files.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "support/captured_log.h"
#include "support/files.h"
#include "support/process.h"
#include "vlkc_log.h"

namespace update::own_files {
namespace {

// Builds a stat with only the mode, owner and link count set and every other field zero, so the
// checks under test see just these three; for example Entry(S_IFREG | 0644, me, 2) stands for a
// regular file of ours with a second hard link.
struct stat Entry(mode_t mode, uid_t uid, nlink_t links) {
  struct stat st {};
  st.st_mode = mode;
  st.st_uid = uid;
  st.st_nlink = links;
  return st;
}

// Each case pairs a hand-made stat and the kind expected at that name with the text Fault must
// return, where nullptr means nothing is wrong; the owner checked against is the effective uid, so
// me + 1 stands for any other user.
TEST(OwnFiles, FaultNamesWhatIsNotOursAlone) {
  const uid_t me = ::geteuid();
  struct Case {
    const char* name;
    struct stat st;
    Kind kind;
    const char* fault;
  };
  // A folder's link count above one passes (5 here), while a file with two links does not. Group
  // write counts as others writing too: a folder at 0775 is refused.
  const Case cases[] = {
      {"our file", Entry(S_IFREG | 0644, me, 1), Kind::kFile, nullptr},
      {"our folder", Entry(S_IFDIR | 0755, me, 5), Kind::kFolder, nullptr},
      {"a link", Entry(S_IFLNK | 0777, me, 1), Kind::kFile, "it is a link"},
      {"a link for a folder", Entry(S_IFLNK | 0777, me, 1), Kind::kFolder, "it is a link"},
      {"another user's file", Entry(S_IFREG | 0644, me + 1, 1), Kind::kFile,
       "it is another user's"},
      {"another user's folder", Entry(S_IFDIR | 0700, me + 1, 2), Kind::kFolder,
       "it is another user's"},
      {"two hard links", Entry(S_IFREG | 0644, me, 2), Kind::kFile,
       "it has more than one hard link"},
      {"a file others may write", Entry(S_IFREG | 0666, me, 1), Kind::kFile,
       "others may write to it"},
      {"a folder its group may write", Entry(S_IFDIR | 0775, me, 2), Kind::kFolder,
       "others may write to it"},
      {"a folder at a file's name", Entry(S_IFDIR | 0755, me, 2), Kind::kFile,
       "it is not a regular file"},
      {"a file at a folder's name", Entry(S_IFREG | 0644, me, 1), Kind::kFolder,
       "it is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* fault = Fault(c.st, c.kind);
    // A null pointer on either side becomes "none", so the texts are compared as strings and a
    // missing fault reads plainly against an expected one.
    EXPECT_EQ(std::string(fault != nullptr ? fault : "none"),
              std::string(c.fault != nullptr ? c.fault : "none"));
  }
}

// The flaws a state file of root's is read against: the same checks, for one given owner.
TEST(OwnFiles, FlawOfNamesTheFirstFlawForTheOwnerGiven) {
  struct Case {
    const char* name;
    struct stat st;
    Kind kind;
    uid_t owner;
    Flaw flaw;
  };
  // The last two cases trace the checks' order. uid 1234, 0666, two links gives kOwner, so the
  // owner is checked before links and write bits. Root's 0666 with two links gives kHardLinks, so
  // links come before write bits. A FIFO counts as the wrong kind, the same as a folder.
  const Case cases[] = {
      {"root's file", Entry(S_IFREG | 0644, 0, 1), Kind::kFile, 0, Flaw::kNone},
      {"root's folder", Entry(S_IFDIR | 0755, 0, 4), Kind::kFolder, 0, Flaw::kNone},
      {"a user's file, for the user", Entry(S_IFREG | 0600, 1234, 1), Kind::kFile, 1234,
       Flaw::kNone},
      {"a user's file, for root", Entry(S_IFREG | 0644, 1234, 1), Kind::kFile, 0, Flaw::kOwner},
      {"root's file, for a user", Entry(S_IFREG | 0644, 0, 1), Kind::kFile, 1234, Flaw::kOwner},
      {"a link of root's", Entry(S_IFLNK | 0777, 0, 1), Kind::kFile, 0, Flaw::kLink},
      {"a folder at a file's name", Entry(S_IFDIR | 0755, 0, 2), Kind::kFile, 0,
       Flaw::kWrongKind},
      {"a FIFO at a file's name", Entry(S_IFIFO | 0644, 0, 1), Kind::kFile, 0, Flaw::kWrongKind},
      {"a file at a folder's name", Entry(S_IFREG | 0644, 0, 1), Kind::kFolder, 0,
       Flaw::kWrongKind},
      {"a second hard link", Entry(S_IFREG | 0644, 0, 2), Kind::kFile, 0, Flaw::kHardLinks},
      {"a folder's many links", Entry(S_IFDIR | 0755, 0, 9), Kind::kFolder, 0, Flaw::kNone},
      {"a file its group may write", Entry(S_IFREG | 0664, 0, 1), Kind::kFile, 0,
       Flaw::kWritable},
      {"a folder others may write", Entry(S_IFDIR | 0757, 0, 2), Kind::kFolder, 0,
       Flaw::kWritable},
      // The first flaw in the checks' order.
      {"another's file with two names", Entry(S_IFREG | 0666, 1234, 2), Kind::kFile, 0,
       Flaw::kOwner},
      {"root's file with two names that others may write", Entry(S_IFREG | 0666, 0, 2),
       Kind::kFile, 0, Flaw::kHardLinks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both flaws are cast to int so that a mismatch prints as a number, because the enum has no
    // printer of its own.
    EXPECT_EQ(static_cast<int>(FlawOf(c.st, c.kind, c.owner)), static_cast<int>(c.flaw));
  }
}

// The one wording of each flaw, whichever line names it (an entry moved aside, a refused trust
// state).
TEST(OwnFiles, FlawTextIsTheOneWordingOfEachFlaw) {
  struct Case {
    Flaw flaw;
    Kind kind;
    const char* text;
  };
  // kNone has no text for either kind, and only kWrongKind's wording depends on the kind asked
  // for.
  const Case cases[] = {
      {Flaw::kNone, Kind::kFile, nullptr},
      {Flaw::kNone, Kind::kFolder, nullptr},
      {Flaw::kLink, Kind::kFile, "it is a link"},
      {Flaw::kLink, Kind::kFolder, "it is a link"},
      {Flaw::kWrongKind, Kind::kFile, "it is not a regular file"},
      {Flaw::kWrongKind, Kind::kFolder, "it is not a folder"},
      {Flaw::kOwner, Kind::kFile, "it is another user's"},
      {Flaw::kOwner, Kind::kFolder, "it is another user's"},
      {Flaw::kHardLinks, Kind::kFile, "it has more than one hard link"},
      {Flaw::kWritable, Kind::kFile, "others may write to it"},
      {Flaw::kWritable, Kind::kFolder, "others may write to it"},
  };
  for (const Case& c : cases) {
    // The cases have no names, so the trace shows the flaw's number instead.
    SCOPED_TRACE(static_cast<int>(c.flaw));
    const char* text = FlawText(c.flaw, c.kind);
    EXPECT_EQ(std::string(text != nullptr ? text : "none"),
              std::string(c.text != nullptr ? c.text : "none"));
  }
}

// Each test gets a fresh temporary folder set to 0755, with no group or other write bit, whatever
// mode it was created with. The log is cleared so each test's checks see only its own lines, and
// TearDown removes the whole tree.
class OwnFilesDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::MakeTempDir("own_files.");
    ASSERT_FALSE(dir_.empty());
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    test_support::ClearLog();
  }
  void TearDown() override { test_support::RemoveAll(dir_); }
  std::string dir_;
};

TEST_F(OwnFilesDir, MovedAsideWholeWithOneLine) {
  const std::string path = dir_ + "/state.json";
  ASSERT_TRUE(test_support::WriteFile(path, "kept"));
  // The chmod after writing gives the file the other-write bit that the log line below names,
  // whatever the umask left at creation.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  struct stat before {};
  // The inode is recorded first so the entry found aside can be shown to be the same file, renamed
  // rather than copied.
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);
  std::error_code ec;
  ClaimOrSay(dir_, "state.json", Kind::kFile, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_FALSE(test_support::Exists(path));
  // The fresh name is not known ahead, so a glob finds it. The regex then requires exactly six
  // letters or digits after ".aside-", and two matches printed together would fail it.
  const std::string aside =
      test_support::ShellOutput("ls -d " + dir_ + "/state.json.aside-*");
  EXPECT_TRUE(std::regex_match(aside, std::regex(".*/state\\.json\\.aside-[0-9A-Za-z]{6}")))
      << aside;
  struct stat after {};
  ASSERT_EQ(::lstat(aside.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(test_support::ReadFile(aside), "kept");
  // Exactly one line is logged, at warning level, naming both paths and the flaw.
  EXPECT_EQ(test_support::LoggedLines().size(), 1u);
  EXPECT_TRUE(test_support::Logged(VLKC_LOG_WARNING, "own_files",
                                   "Moved " + path + " aside to " + aside +
                                       ": others may write to it"))
      << test_support::LogText();

  // Ours alone, or missing: left as it is, without a line.
  test_support::ClearLog();
  ASSERT_TRUE(test_support::WriteFile(path, "ours"));
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // An entry with no flaw, and a name that does not exist, both come back with an empty `to` and
  // no error.
  Moved moved = MoveAside(dir_, "state.json", Kind::kFile, ec);
  EXPECT_FALSE(ec);
  EXPECT_TRUE(moved.to.empty());
  moved = MoveAside(dir_, "missing", Kind::kFile, ec);
  EXPECT_FALSE(ec);
  EXPECT_TRUE(moved.to.empty());
  EXPECT_EQ(test_support::ReadFile(path), "ours");
  EXPECT_EQ(test_support::LogText(), "");

  // A link goes as a link; what it points to is not touched.
  const std::string link = dir_ + "/area";
  // "area" is a link to the state file and is asked for as a folder. The link itself is moved, and
  // moved.why carries the flaw text.
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  moved = MoveAside(dir_, "area", Kind::kFolder, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_STREQ(moved.why, "it is a link");
  // readlink writes no terminating NUL. The buffer starts zeroed and at most size - 1 bytes are
  // read, so `target` stays terminated.
  char target[256] = {};
  ASSERT_GT(::readlink(moved.to.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), path);
  EXPECT_EQ(test_support::ReadFile(path), "ours");
}

// What stands at a state file's name and is no file, whoever runs the test: nothing, a link (not
// followed), a folder (opened, then refused).
TEST_F(OwnFilesDir, AStateFileIsReadOnlyWhereAFileStands) {
  const std::string path = dir_ + "/state.json";
  std::error_code ec;
  // A missing name leaves the file unopened with ENOENT in ec.
  StateFile file = ReadStateFile(path, 1024, ec);
  EXPECT_FALSE(file.opened);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);

  ASSERT_TRUE(test_support::WriteFile(dir_ + "/elsewhere", "{}"));
  ASSERT_EQ(::symlink((dir_ + "/elsewhere").c_str(), path.c_str()), 0);
  file = ReadStateFile(path, 1024, ec);
  EXPECT_FALSE(file.opened);
  // ELOOP is what an open that refuses to follow a final link reports. The link's target is never
  // read, so text stays empty.
  EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(file.text, "");

  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  file = ReadStateFile(path, 1024, ec);
  // A folder can be opened for reading, so opened is true. The refusal comes after, with EPERM and
  // the flaw recorded as kWrongKind.
  EXPECT_TRUE(file.opened);
  EXPECT_EQ(ec, std::errc::operation_not_permitted);
  EXPECT_EQ(static_cast<int>(file.flaw), static_cast<int>(Flaw::kWrongKind));
}

// Each path opened, with what it must end in: a link at the folder's own name, at a parent, a
// file on the way.
std::string OpenEach(const std::string& dir) {
  // The failures are returned as text, not asserted, so the same cases can run both here and in
  // the child below, whose only way back is a string.
  struct Case {
    std::string path;
    int error;
  };
  // The cases show that a trailing slash, "." and doubled slashes are accepted. parent-link points
  // at ".", so dir/parent-link/real would reach real if it were followed; ELOOP shows that a link
  // at any component is refused. A path that passes through real/file gives ENOTDIR.
  const Case cases[] = {
      {dir + "/real", 0},
      {dir + "/real/", 0},
      {dir + "/./real//inner", 0},
      {dir + "/link", ELOOP},
      {dir + "/parent-link/real", ELOOP},
      {dir + "/parent-link/real/inner", ELOOP},
      {dir + "/real/file/inner", ENOTDIR},
      {dir + "/missing", ENOENT},
  };
  std::string failures;
  for (const Case& c : cases) {
    std::error_code ec;
    const base::UniqueFd fd = OpenFolderNoLinks(c.path, ec);
    // A case passes only if both the error number and whether a descriptor came back match:
    // success means value 0 and fd.ok().
    if (ec.value() != c.error || fd.ok() != (c.error == 0)) {
      failures += c.path + ": " + ec.message() + "\n";
    }
  }
  return failures;
}

TEST_F(OwnFilesDir, FolderOpenedWithoutFollowingALink) {
  ASSERT_EQ(test_support::Shell("cd " + dir_ + " && mkdir -p real/inner && touch real/file && "
                                "ln -s real link && ln -s . parent-link"),
            0);
  // In the test's own process the kernel's openat2 is used wherever it exists.
  EXPECT_EQ(OpenEach(dir_), "");

  // Where the kernel has no openat2, the walk does the same.
  const std::string result = test_support::InChild([this] {
    // The filter loads the syscall number. For openat2 the jump falls through (offset 0) to return
    // ENOSYS; any other number skips one instruction to ALLOW.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                                 filter};
    // PR_SET_NO_NEW_PRIVS must be set before an unprivileged process may install a filter. Failing
    // either call returns a text that makes the EXPECT below fail.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      return std::string("no filter");
    }
    // This probe checks that the filter answers openat2 itself. The null argument would not give
    // ENOSYS from the kernel, so ENOSYS here means the filter holds.
    if (::syscall(SYS_openat2, AT_FDCWD, "/", nullptr, 0) != -1 || errno != ENOSYS) {
      return std::string("the filter does not hold");
    }
    return OpenEach(dir_);
  });
  EXPECT_EQ(result, "");
}

TEST_F(OwnFilesDir, LeftoversAreOurRegularFilesThatMatch) {
  // The setup makes two matching regular files, a matching folder (left-3), a matching link
  // (left-4) and a non-matching file.
  ASSERT_EQ(test_support::Shell("cd " + dir_ + " && touch left-1 left-2 other && mkdir left-3 && "
                                "ln -s other left-4"),
            0);
  const base::UniqueFd fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.ok());
  // RemoveLeftovers gets the folder's descriptor and its path, which appears in the log line. The
  // predicate matches names that start with "left-".
  RemoveLeftovers(fd.get(), dir_,
                  [](const std::string& name) { return name.rfind("left-", 0) == 0; });
  // Only left-1 and left-2 go; the matching folder and link stay. ls -A lists in sorted order, and
  // tr turns each newline into a space, hence the trailing space.
  EXPECT_EQ(test_support::ShellOutput("cd " + dir_ + " && ls -A | tr '\\n' ' '"),
            "left-3 left-4 other ");
  EXPECT_NE(test_support::LogText().find("Removed what an earlier run left: " + dir_ + "/left-1"),
            std::string::npos);
}

}  // namespace
}  // namespace update::own_files
