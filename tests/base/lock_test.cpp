// The single-instance lock between real processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "one_instance.h"
#include "test_util.h"

using testutil::Child;
using testutil::ReadFile;
using testutil::WriteFile;

namespace {

constexpr uid_t kNobody = 65534;
constexpr const char kLock[] = "/var/run/velkarin/update.pid";
constexpr const char kRefusal[] = "Another instance of this program is running.\n";

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(system("rm -rf /var/run/velkarin && mkdir -m 0751 /var/run/velkarin"), 0);
  }
};

TEST_F(LockTest, HolderWritesItsPidWithoutNewlineAndMode0600) {
  testutil::ScopedUmask mask(0);  // the holder inherits it: 0600 must not become 0666
  Child holder({BASE_HELPER, "lock", kLock});
  ASSERT_EQ(holder.ReadLine(), "locked");
  EXPECT_EQ(ReadFile(kLock), std::to_string(holder.pid()));
  EXPECT_EQ(testutil::ModeOf(kLock), S_IFREG | 0600u);
  EXPECT_EQ(one_instance_running(kLock), 1);

  // A normal exit removes the file.
  EXPECT_EQ(holder.Finish().status, 0);
  EXPECT_FALSE(testutil::Exists(kLock));
  EXPECT_EQ(one_instance_running(kLock), 0);
}

TEST_F(LockTest, SecondProcessIsRefusedAndLeavesTheFileAlone) {
  Child holder({BASE_HELPER, "lock", kLock});
  ASSERT_EQ(holder.ReadLine(), "locked");

  testutil::Result second = testutil::Run({BASE_HELPER, "lock", kLock, "/tmp/second.log"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, kRefusal);
  EXPECT_EQ(ReadFile(kLock), std::to_string(holder.pid()));

  // Its log line, in the lock's own module.
  const std::string log = ReadFile("/tmp/second.log");
  const size_t at = log.find(" [");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.substr(at + 1),
            "[one_instance:INFO] one_instance:87 Another instance of this program is running.\n");

  // The holder still holds: the refused process did not disturb it.
  EXPECT_EQ(testutil::Run({BASE_HELPER, "lock", kLock}).status, 1);
  holder.Finish();
}

// The same words as the refusal above, in the lock's own module, and the caller goes on; the
// holder's lock and file stay as they are.
TEST_F(LockTest, RefusalSaidWithoutEndingTheProcess) {
  Child holder({BASE_HELPER, "lock", kLock});
  ASSERT_EQ(holder.ReadLine(), "locked");

  testutil::Result said = testutil::Run({BASE_HELPER, "say-refused", "/tmp/said.log"});
  EXPECT_EQ(said.status, 0);
  EXPECT_EQ(said.out, std::string(kRefusal) + "returned\n");
  const std::string log = ReadFile("/tmp/said.log");
  const size_t at = log.find(" [");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at + 1);
  EXPECT_EQ(line.rfind("[one_instance:INFO] one_instance:", 0), 0u) << line;
  EXPECT_EQ(line.substr(line.find(' ', line.find("] ") + 2) + 1), kRefusal) << line;

  EXPECT_EQ(ReadFile(kLock), std::to_string(holder.pid()));
  EXPECT_EQ(one_instance_running(kLock), 1);
  holder.Finish();
}

TEST_F(LockTest, StaleFileOfAKilledHolderIsTakenOver) {
  {
    Child first({BASE_HELPER, "lock", kLock});
    ASSERT_EQ(first.ReadLine(), "locked");
    first.Kill();
  }
  ASSERT_TRUE(testutil::Exists(kLock));  // left behind, unlocked
  EXPECT_EQ(one_instance_running(kLock), 0);

  WriteFile(kLock, "4194303 and some longer leftover text");
  Child next({BASE_HELPER, "lock", kLock});
  ASSERT_EQ(next.ReadLine(), "locked");
  EXPECT_EQ(ReadFile(kLock), std::to_string(next.pid()));
  next.Finish();
}

// A file left by a holder that was killed, which another user could open: that user's read lock
// is no running instance, and the start that finds it puts a private file in its place.
TEST_F(LockTest, AnotherUsersLockOnALeftOverFileDoesNotStopAStart) {
  const struct {
    mode_t mode;
    uid_t owner;
    const char* holder;  // how uid 65534 holds a read lock on it; "" for no lock
  } cases[] = {
      {0644, 0, "plain"},      {0644, 0, "hidden"},      {0644, 0, ""},
      {0666, 0, "plain"},      {0600, kNobody, "plain"}, {0600, kNobody, ""},
  };
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.mode) + " " + std::to_string(c.owner) + " " +
                             c.holder;
    ASSERT_EQ(system("rm -f /var/run/velkarin/update.pid*"), 0);
    WriteFile(kLock, "4194303");
    ASSERT_EQ(chmod(kLock, c.mode), 0);
    ASSERT_EQ(chown(kLock, c.owner, c.owner), 0);
    std::unique_ptr<Child> other;
    if (*c.holder != '\0') {
      other = std::make_unique<Child>(std::vector<std::string>{
          BASE_HELPER, "as-user", std::to_string(kNobody), "read-lock", kLock, c.holder});
      ASSERT_EQ(other->ReadLine(), "held") << what;
      EXPECT_EQ(one_instance_running(kLock), 0) << what;
    }

    Child start({BASE_HELPER, "lock", kLock});
    ASSERT_EQ(start.ReadLine(), "locked") << what;
    struct stat st = {};
    ASSERT_EQ(lstat(kLock, &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0600u) << what;
    EXPECT_EQ(st.st_uid, 0u) << what;
    EXPECT_EQ(ReadFile(kLock), std::to_string(start.pid())) << what;
    EXPECT_EQ(one_instance_running(kLock), 1) << what;
    // No other file is left beside it.
    EXPECT_EQ(system("ls /var/run/velkarin/update.pid.* 2>/dev/null"), 512) << what;
    // The file in place now is out of that user's reach.
    EXPECT_EQ(testutil::Run({BASE_HELPER, "as-user", std::to_string(kNobody), "read-lock", kLock})
                  .status,
              3)
        << what;
    start.Finish();
  }
}

// A lock held by a process of our own user is a running instance, whatever the file's mode.
TEST_F(LockTest, OwnUsersLockOnAnOpenFileStillMeansRunning) {
  WriteFile(kLock, "1");
  ASSERT_EQ(chmod(kLock, 0644), 0);
  Child reader({BASE_HELPER, "read-lock", kLock});
  ASSERT_EQ(reader.ReadLine(), "held");
  EXPECT_EQ(one_instance_running(kLock), 1);
  testutil::Result start = testutil::Run({BASE_HELPER, "lock", kLock});
  EXPECT_EQ(start.status, 1);
  EXPECT_EQ(start.out, kRefusal);
  EXPECT_EQ(ReadFile(kLock), "1");
  reader.Finish();
}

TEST_F(LockTest, HolderAskingAboutItsOwnLockKeepsIt) {
  // In the holder, one_instance_running answers 0 (its own lock) without closing anything, and a
  // second only_one_instance returns at once: the lock must survive both.
  Child holder({BASE_HELPER, "lock-twice", kLock});
  EXPECT_EQ(holder.ReadLine(), "0");
  ASSERT_EQ(holder.ReadLine(), "locked");
  testutil::Result second = testutil::Run({BASE_HELPER, "lock", kLock});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, kRefusal);
  EXPECT_EQ(one_instance_running(kLock), 1);
  holder.Finish();
}

TEST_F(LockTest, UnlinkedFileDoesNotBlockANewInstance) {
  Child old_holder({BASE_HELPER, "lock", kLock});
  ASSERT_EQ(old_holder.ReadLine(), "locked");
  // The file the old holder locked is gone from the path: a new file is created and locked.
  ASSERT_EQ(unlink(kLock), 0);
  Child fresh({BASE_HELPER, "lock", kLock});
  ASSERT_EQ(fresh.ReadLine(), "locked");
  EXPECT_EQ(ReadFile(kLock), std::to_string(fresh.pid()));
  fresh.Finish();
  old_holder.Finish();
}

TEST_F(LockTest, UnanswerableQuestionCountsAsRunning) {
  EXPECT_EQ(one_instance_running("/var/run/velkarin/none.pid"), 0);
  WriteFile("/tmp/plain", "x");
  EXPECT_EQ(one_instance_running("/tmp/plain/update.pid"), 1);  // ENOTDIR
  // An unreadable file, for a user without the right to open it.
  WriteFile("/tmp/secret.pid", "1");
  chmod("/tmp/secret.pid", 0600);
  EXPECT_EQ(testutil::Run({BASE_HELPER, "as-user", "65534", "lock", "/tmp/secret.pid"}).out,
            kRefusal);
}

TEST_F(LockTest, FileThatCannotBeCreatedEndsTheProcess) {
  ASSERT_EQ(system("rm -rf /var/run/velkarin"), 0);
  ::testing::internal::CaptureStderr();
  testutil::Result r = testutil::Run({BASE_HELPER, "lock", kLock});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(err, "Failed to create instance lock file [2]\n");
}

// Every open of one file waits until the test lets it through (fanotify's FAN_OPEN_PERM): the
// test acts between two opens of another process.
class OpenGate {
 public:
  explicit OpenGate(const char* path)
      : fd_(fanotify_init(FAN_CLOEXEC | FAN_CLASS_CONTENT, O_RDONLY)) {
    ok_ = fd_ >= 0 && fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path) == 0;
  }
  ~OpenGate() {
    if (fd_ >= 0) close(fd_);
  }
  OpenGate(const OpenGate&) = delete;
  OpenGate& operator=(const OpenGate&) = delete;
  bool ok() const { return ok_; }

  // The opener of the next open asked, its event in `event`; -1 when none comes in 30 s.
  pid_t Next(int& event) {
    struct pollfd p = {fd_, POLLIN, 0};
    fanotify_event_metadata meta = {};
    if (poll(&p, 1, 30000) != 1 || read(fd_, &meta, sizeof meta) != sizeof meta) return -1;
    event = meta.fd;
    return meta.pid;
  }
  void Allow(int event) {
    const fanotify_response response = {event, FAN_ALLOW};
    EXPECT_EQ(write(fd_, &response, sizeof response), static_cast<ssize_t>(sizeof response));
    close(event);
  }

 private:
  int fd_;
  bool ok_ = false;
};

// Another start takes the lock after this one asked whether it is free and before this one
// opens the file to lock it: the gate holds this one at that open until the other has it. The
// returning form says so to its caller; only_one_instance refuses as it does at the question.
TEST_F(LockTest, StartThatLosesTheLockAfterAskingIsRefused) {
  const struct {
    const char* command;
    int status;
    std::string out;
  } cases[] = {{"take", 0, "-1\n"}, {"lock", 1, kRefusal}};
  for (const auto& c : cases) {
    WriteFile(kLock, "");  // a file a killed holder left
    ASSERT_EQ(chmod(kLock, 0600), 0);
    Child other({BASE_HELPER, "lock-on-cue", kLock});
    ASSERT_EQ(other.ReadLine(), "open");
    std::unique_ptr<Child> start;
    {
      // Gone before this process opens the file itself: it would wait on its own gate.
      OpenGate gate(kLock);
      ASSERT_TRUE(gate.ok()) << strerror(errno);
      start = std::make_unique<Child>(std::vector<std::string>{BASE_HELPER, c.command, kLock});
      int asked = 0;
      while (asked < 2) {
        int event = -1;
        const pid_t opener = gate.Next(event);
        ASSERT_GT(opener, 0) << c.command;
        if (opener == start->pid() && ++asked == 2) {
          other.CloseInput();  // the question was the first open: the lock's is this one
          EXPECT_EQ(other.ReadLine(), "locked");
        }
        gate.Allow(event);
      }
    }
    const testutil::Result r = start->Finish();
    EXPECT_EQ(r.status, c.status) << c.command;
    EXPECT_EQ(r.out, c.out) << c.command;
    // The other start's lock and file stay as they are.
    EXPECT_EQ(one_instance_running(kLock), 1) << c.command;
    other.Kill();
  }
}

// The form that returns: each end only_one_instance takes is a result the caller decides on,
// nothing said, no lock kept, the process going on.
TEST_F(LockTest, ReturningFormTellsEachEndAndGoesOn) {
  // A folder at the file's name.
  ASSERT_EQ(mkdir(kLock, 0700), 0);
  ::testing::internal::CaptureStderr();
  testutil::Result folder = testutil::Run({BASE_HELPER, "take", kLock});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(folder.status, 0);
  EXPECT_EQ(folder.out, "-2 21\n");
  ASSERT_EQ(rmdir(kLock), 0);

  // Another instance holds it.
  {
    Child holder({BASE_HELPER, "lock", kLock});
    ASSERT_EQ(holder.ReadLine(), "locked");
    testutil::Result held = testutil::Run({BASE_HELPER, "take", kLock});
    EXPECT_EQ(held.status, 0);
    EXPECT_EQ(held.out, "-1\n");
    EXPECT_EQ(ReadFile(kLock), std::to_string(holder.pid()));
    holder.Finish();
  }

  // Room for the file but not for its pid.
  ASSERT_EQ(system("mount -t tmpfs -o size=4k,mode=0751 vlk-lock-full /var/run/velkarin && "
                   "(dd if=/dev/zero of=/var/run/velkarin/filler bs=4k 2>/dev/null; true)"),
            0);
  testutil::Result full = testutil::Run({BASE_HELPER, "take", kLock});
  EXPECT_EQ(full.status, 0);
  EXPECT_EQ(full.out, "-3 28\n");
  // The lock was let go: a start with room takes it.
  ASSERT_EQ(system("rm -f /var/run/velkarin/filler"), 0);
  Child next({BASE_HELPER, "take", kLock});
  EXPECT_EQ(next.ReadLine(), "0");
  next.Finish();
  ASSERT_EQ(system("umount /var/run/velkarin"), 0);

  // And free: taken, held for the process's life, the file gone at its exit.
  Child taker({BASE_HELPER, "take", kLock});
  ASSERT_EQ(taker.ReadLine(), "0");
  EXPECT_EQ(ReadFile(kLock), std::to_string(taker.pid()));
  EXPECT_EQ(one_instance_running(kLock), 1);
  EXPECT_EQ(taker.Finish().status, 0);
  EXPECT_FALSE(testutil::Exists(kLock));
}

// What the caller of the returning form says of a result: the words only_one_instance says
// before it ends on it.
TEST_F(LockTest, EachEndSaidAsOnlyOneInstanceSaysIt) {
  const struct {
    int result;
    int err;
    const char* out;
    const char* err_text;
    const char* logged;
  } cases[] = {
      {ONE_INSTANCE_RUNNING, 0, kRefusal, "", kRefusal},
      {ONE_INSTANCE_NO_FILE, 21, "", "Failed to create instance lock file [21]\n",
       "Failed to create instance lock file\n"},
      {ONE_INSTANCE_NO_PID, 28, "", "write() failed: No space left on device\n",
       "write() failed with errno 28\n"},
  };
  for (const auto& c : cases) {
    (void)unlink("/tmp/say.log");
    ::testing::internal::CaptureStderr();
    testutil::Result said = testutil::Run({BASE_HELPER, "say", std::to_string(c.result),
                                           std::to_string(c.err), "/tmp/say.log"});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err_text) << c.result;
    EXPECT_EQ(said.status, 0);
    EXPECT_EQ(said.out, std::string(c.out) + "returned\n");
    const std::string log = ReadFile("/tmp/say.log");
    ASSERT_GE(log.size(), std::strlen(c.logged)) << log;
    EXPECT_EQ(log.substr(log.size() - std::strlen(c.logged)), c.logged) << log;
    EXPECT_NE(log.find("[one_instance:"), std::string::npos) << log;
  }
}

// Every end of only_one_instance ends the process with exit status 1 and its words, as before
// there was a returning form: a folder at the file's name, no room for the pid.
TEST_F(LockTest, OnlyOneInstanceStillEndsTheProcess) {
  ASSERT_EQ(mkdir(kLock, 0700), 0);
  ::testing::internal::CaptureStderr();
  testutil::Result folder = testutil::Run({BASE_HELPER, "lock", kLock});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to create instance lock file [21]\n");
  EXPECT_EQ(folder.status, 1);
  EXPECT_EQ(folder.out, "");
  ASSERT_EQ(rmdir(kLock), 0);

  ASSERT_EQ(system("mount -t tmpfs -o size=4k,mode=0751 vlk-lock-full /var/run/velkarin && "
                   "(dd if=/dev/zero of=/var/run/velkarin/filler bs=4k 2>/dev/null; true)"),
            0);
  ::testing::internal::CaptureStderr();
  testutil::Result full = testutil::Run({BASE_HELPER, "lock", kLock});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "write() failed: No space left on device\n");
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.out, "");
  ASSERT_EQ(system("umount /var/run/velkarin"), 0);
}

}  // namespace
