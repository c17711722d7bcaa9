/*
 * Tests the system-information helpers by rewriting the files and tools they read: os-release and
 * redhat-release, passwd, the utmp and wtmp login records, and a scripted realm command on an
 * overlay of /usr/sbin. The host-name check runs in a child with its own UTS namespace. The
 * tray-owner fallback of the login lookup is driven by starting copies of ident_argdump under the
 * tray programs' paths as a chosen user. The tests expect root and write access to those system
 * paths.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "system_util.h"

namespace {

// Built during static initialization, so VLK_BINARY_DIR must be set before the binary starts.
const std::string kArgdump = std::string(std::getenv("VLK_BINARY_DIR")) + "/tests/base/ident/ident_argdump";

void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// /etc/os-release is a link into /usr on many systems: replace the link, never write through it.
void put(const char* path, const std::string& text) {
  unlink(path);
  std::ofstream(path, std::ios::binary) << text;
}

TEST(OsVersion, DistributionTable) {
  const struct { std::string os_release, redhat_release, text; } cases[] = {
      {"NAME=\"Ubuntu\"\nVERSION=\"22.04.3 LTS (Jammy Jellyfish)\"\nID=ubuntu\nID_LIKE=debian\n", "",
       "Ubuntu 22.04.3 LTS"},
      {"NAME=\"Fedora Linux\"\nVERSION=\"39 (Workstation Edition)\"\nID=fedora\n", "", "Fedora Linux 39"},
      {"NAME=\"Red Hat Enterprise Linux\"\nVERSION=\"8.6 (Ootpa)\"\nID=\"rhel\"\n", "", "Red Hat 8.6"},
      {"NAME=\"Oracle Linux Server\"\nVERSION=\"8.6\"\nID=\"ol\"\n", "", "Oracle Linux 8.6"},
      {"NAME=\"CentOS Linux\"\nVERSION=\"7 (Core)\"\nID=\"centos\"\n",
       "CentOS Linux release 7.9.2009 (Core)\n", "CentOS 7.9.2009"},
      {"NAME=\"CentOS Linux\"\nVERSION=\"7 (Core)\"\nID=\"centos\"\n", "CentOS Linux release 7\n\n",
       "CentOS 7"},
      {"NAME=\"CentOS Linux\"\nVERSION=\"7 (Core)\"\nID=\"centos\"\n", "CentOS Linux release (Core)\n", ""},
      {"NAME=\"CentOS Linux\"\nVERSION=\"7 (Core)\"\nID=\"centos\"\n", "-", ""},  // no release file
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
       "VERSION=\"12 (bookworm)\"\nID=debian\n", "", "Debian GNU/Linux 12 (bookworm)"},
      {"NAME=\"Arch Linux\"\nVERSION_ID=rolling\nID=arch\n", "", ""},  // VERSION_ID alone sets nothing
      {"NAME=\"Some \"quoted\" OS\"\nVERSION=1\nID=other\n", "", "Some quoted OS 1"},
      {"NAME=Ubuntu\nVERSION=20.04\nID=ubuntu\nNAME=Kubuntu\n", "", "Kubuntu 20.04"},  // later line wins
      {"NAME=Nameless\nVERSION=1\n", "", ""},                 // no ID
      {"NAME=X\nVERSION=1\nID=\n", "", ""},                   // empty ID
      {" ID=ubuntu\nNAME=X\nVERSION=1\n", "", ""},            // the key must start the line
  };
  // Each case writes os-release and removes redhat-release, so an empty or "-" entry means no
  // release file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os_release + "|" + c.redhat_release);
    put("/etc/os-release", c.os_release);
    unlink("/etc/redhat-release");
    if (c.redhat_release != "-" && !c.redhat_release.empty()) put("/etc/redhat-release", c.redhat_release);
    EXPECT_EQ(base::util::get_os_version(), c.text);
  }
  unlink("/etc/os-release");
  // With no os-release file the version text is empty.
  EXPECT_EQ(base::util::get_os_version(), "");
}

TEST(OsVersion, OutputsUntouchedForUnknownDistributionWithoutVersion) {
  put("/etc/os-release", "NAME=Other\nID=other\n");
  std::string name = "n", version = "v";
  // With an unknown ID and no VERSION the call returns false and leaves both outputs as they were.
  EXPECT_FALSE(base::util::get_os_version(&name, &version));
  EXPECT_EQ(name, "n");
  EXPECT_EQ(version, "v");
}

TEST(HostName, SixtyFourCharactersWhole) {
  pid_t child = fork();
  if (child == 0) {
    // Own host-name namespace, so the machine's name is not touched.
    std::string name(64, 'h');
    // Exit 2 marks a failed setup, which is kept apart from a wrong answer, exit 1.
    if (unshare(CLONE_NEWUTS) != 0 || sethostname(name.data(), name.size()) != 0) _exit(2);
    _exit(base::util::get_hostname() == name ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Zero-filled and one byte longer than the name, so even a 64-character name ends with a NUL.
  char expect[65] = {};
  gethostname(expect, 64);
  // The parent's name must be unchanged, and the helper must agree with gethostname.
  EXPECT_EQ(base::util::get_hostname(), expect);
}

TEST(Users, LookupsByIdAndName) {
  // The 3000-character gecos field makes this entry larger than the first lookup buffer.
  sh("grep -q '^vlkhome:' /etc/passwd || echo 'vlkhome:x:4400:4400:a long gecos field " +
     std::string(3000, 'g') + ":/home/vlkhome:/bin/sh' >> /etc/passwd");
  EXPECT_EQ(base::util::get_uid_user(0u), "root");
  EXPECT_EQ(base::util::get_uid_user(4400u), "vlkhome");  // entry larger than the first buffer
  EXPECT_EQ(base::util::get_uid_user(4999u), "");
  const struct { const char* text; std::string user; } cases[] = {
      {"0", "root"}, {"4400", "vlkhome"}, {" +4400", "vlkhome"}, {"", ""},
      {"12a", ""},   {"abc", ""},         {"4294967296", "root"},  // taken modulo 2^32
  };
  for (const auto& c : cases) EXPECT_EQ(base::util::get_uid_user(c.text), c.user) << c.text;
  EXPECT_EQ(base::util::get_uid_user(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(base::util::get_home_dir("vlkhome"), "/home/vlkhome");
  EXPECT_EQ(base::util::get_home_dir("root"), "/root");
  EXPECT_EQ(base::util::get_home_dir("no-such-user"), "");
  // The tray-owner lookup does not grow its buffer: an overlong entry would spoil it.
  sh("sed -i '/^vlkhome:/d' /etc/passwd");
}

void write_records(const char* path, const std::vector<std::pair<short, std::string>>& records) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const auto& r : records) {
    utmp u{};
    u.ut_type = r.first;
    // Copies at most ut_user's size, so a 32-character name is stored with no NUL.
    std::memcpy(u.ut_user, r.second.data(), std::min(r.second.size(), sizeof(u.ut_user)));
    out.write(reinterpret_cast<const char*>(&u), sizeof(u));
  }
}

pid_t start_as(const std::string& exe, uid_t uid) {
  pid_t pid = fork();
  if (pid == 0) {
    // Exit 3 shows a failed setuid; uid 0 keeps the child as root.
    if (uid != 0 && setuid(uid) != 0) _exit(3);
    setenv("ARGDUMP_WAIT", "1", 1);
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
  // Waits until the first cmdline field is the program path, meaning the exec has happened; gives
  // up after about two seconds.
  for (int i = 0; i < 400; ++i) {
    std::ifstream in(cmdline);
    std::string first;
    std::getline(in, first, '\0');
    if (first == exe) break;
    usleep(5000);
  }
  return pid;
}

using test_support::KillAndReap;

TEST(LoginUser, RecordsThenTrayProcesses) {
  unlink("/var/run/utmp");
  EXPECT_EQ(base::util::get_login_user(), "");
  // Type 8 is DEAD_PROCESS and is skipped; the first USER_PROCESS record wins over the second.
  write_records("/var/run/utmp", {{8, "gone"}, {7, std::string(32, 'z')}, {7, "second"}});
  EXPECT_EQ(base::util::get_login_user(), std::string(32, 'z'));

  // No user-process record: the owner of the tray launcher, if the tray runs too.
  sh("grep -q '^vlktray:' /etc/passwd || echo 'vlktray:x:4500:4500::/tmp:/bin/sh' >> /etc/passwd");
  sh("cp " + kArgdump + " /opt/velkarin/glimtab && cp " + kArgdump + " /opt/velkarin/glimtablauncher");
  write_records("/var/run/utmp", {{6, "LOGIN"}});
  // The launcher runs as uid 4500, vlktray, which the fallback expects to report as the login
  // user.
  pid_t launcher = start_as("/opt/velkarin/glimtablauncher", 4500);
  EXPECT_EQ(base::util::get_login_user(), "");  // launcher alone is not enough
  pid_t tray = start_as("/opt/velkarin/glimtab", 0);
  EXPECT_EQ(base::util::get_login_user(), "vlktray");
  KillAndReap(launcher);
  // Killing the launcher ends the fallback even though the tray still runs.
  EXPECT_EQ(base::util::get_login_user(), "");
  KillAndReap(tray);
}

TEST(KnownUsers, PasswdLoginAndWtmp) {
  // Users from passwd are expected together with the user records of utmp and wtmp; the
  // dead-process record is left out.
  write_records("/var/run/utmp", {{7, "utmpuser"}});
  write_records("/var/log/wtmp", {{7, "wtmpuser"}, {8, "deadproc"}, {7, "root"}});
  auto users = base::util::get_users();
  for (const char* u : {"root", "utmpuser", "wtmpuser"}) EXPECT_EQ(users.count(u), 1u) << u;
  EXPECT_EQ(users.count("deadproc"), 0u);
  // Without /etc/passwd nothing else is consulted.
  sh("mv /etc/passwd /etc/passwd.keep");
  // With passwd gone the result is empty, although utmp and wtmp still hold users.
  EXPECT_TRUE(base::util::get_users().empty());
  sh("mv /etc/passwd.keep /etc/passwd");
}

TEST(DomainName, RealmListOutput) {
  // A stand-in realm tool on a private overlay of /usr/sbin.
  sh("mkdir -p /tmp/sbin/upper /tmp/sbin/work && "
     "mount -t overlay vlk-sbin -o lowerdir=/usr/sbin,upperdir=/tmp/sbin/upper,workdir=/tmp/sbin/work /usr/sbin");
  auto realm = [](const std::string& output) {
    put("/tmp/realm.out", output);
    // The script prints the prepared output only for the list argument.
    put("/usr/sbin/realm", "#!/bin/sh\n[ \"$1\" = list ] && cat /tmp/realm.out\n");
    chmod("/usr/sbin/realm", 0755);
  };
  const struct {
    const char* output;
    const char* domain;
  } cases[] = {
      {"corp.example.com\n  type: kerberos\n  realm-name: CORP.EXAMPLE.COM\n  domain-name: corp.example.com\n",
       "corp.example.com"},
      {"corp.example.com\n  domain-name: other.example.com\n", ""},
      {"", ""},
      // The first 12 characters are skipped wherever "domain-name:" stands.
      {"ab\nab domain-name:\n", ""},
      {"ab\ndomain-name: ab\n", "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    realm(c.output);
    EXPECT_EQ(base::util::get_domain_name(), c.domain);
  }
  // With no realm tool the domain is empty; unmounting the overlay puts the real /usr/sbin back.
  unlink("/usr/sbin/realm");
  EXPECT_EQ(base::util::get_domain_name(), "");
  umount("/usr/sbin");
}

}  // namespace
