// Trust-store management against stand-ins at the real paths: /usr is overlaid inside the test
// sandbox so the update tools, certutil and the browser directories can be placed and removed.
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "support/appliance_peer.h"
#include "support/files.h"
#include "system_util.h"
#include "vlkc_log.h"
#include "vlkc_shm.h"

namespace {

namespace bu = base::util;

using test_support::Sh;
using test_support::Exists;
using test_support::ReadFile;

void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

const char* kDebTool = "/usr/sbin/update-ca-certificates";
const char* kRhTool = "/usr/bin/update-ca-trust";

// Each test runs on a private writable /usr. SetUp clears every store, tool and browser directory
// and points the log at kLog, so a test sees only what it places and what it logs.
class CertStore : public ::testing::Test {
 protected:
  // Sh's result becomes overlay_. If either mount fails, every test skips in SetUp. The tmpfs
  // holds the overlay's upper and work directories, which must lie on one file system.
  static void SetUpTestSuite() {
    // Writable /usr for this sandbox only.
    overlay_ = Sh("mkdir -p /tmp/usr_ovl && mount -t tmpfs vlk-usr /tmp/usr_ovl && mkdir -p /tmp/usr_ovl/u "
                  "/tmp/usr_ovl/w && mount -t overlay vlk-usr -o lowerdir=/usr,upperdir=/tmp/usr_ovl/u,"
                  "workdir=/tmp/usr_ovl/w /usr");
  }
  void SetUp() override {
    // Skipping here, rather than failing, keeps the tests from writing into the real /usr.
    if (!overlay_) GTEST_SKIP() << "no private writable /usr";
    vlkc_shm_t* shm = vlkc_get_shm();
    ASSERT_NE(shm, nullptr);
    // Every level and module is opened so that each message Logged compares is written to the
    // file.
    shm->log_level = 7;
    shm->log_modules = ~uint64_t{0};
    vlkc_set_log_module(16);
    vlkc_set_full_log_file(kLog);
    // The log is removed after the logger is pointed at it, so Logged reads only the lines of this
    // test.
    unlink(kLog);
    // Every test starts with neither update tool, no certutil and no tool log. system_cert_store
    // therefore finds no store until the test places a tool.
    Sh(std::string("rm -f ") + kDebTool + " " + kRhTool + " /usr/bin/certutil /tmp/tool.log");
    Sh("rm -rf /usr/local/share/ca-certificates/velkarin /etc/pki /usr/lib/firefox /usr/lib64/firefox /etc/firefox");
  }
  // The script appends its own path and arguments to /tmp/tool.log and prints the tag and
  // arguments. For example, Tool(kDebTool, "deb") run with -f logs
  // "/usr/sbin/update-ca-certificates -f" and prints "deb -f".
  static void Tool(const char* path, const char* tag) {
    Write(path, std::string("#!/bin/sh\necho \"$0 $*\" >> /tmp/tool.log\necho \"") + tag + " $*\"\n", 0755);
  }
  // The messages of the lines logged since the test began, without time, level and source.
  static std::vector<std::string> Logged() {
    // The message starts after the first space that follows "] ". A line with no "] ", or no space
    // after it, is kept whole, because `message` then stays npos.
    std::vector<std::string> out;
    std::istringstream in(ReadFile(kLog));
    for (std::string line; std::getline(in, line);) {
      const size_t source = line.find("] ");
      const size_t message = source == std::string::npos ? source : line.find(' ', source + 2);
      out.push_back(message == std::string::npos ? line : line.substr(message + 1));
    }
    return out;
  }
  // A user with a browser database holding the given nicknames, in this order.
  static void NssDatabase(const std::vector<std::string>& nicknames) {
    // The user is added only when missing, so repeated calls within one run leave a single passwd
    // entry.
    ASSERT_TRUE(Sh("grep -q '^certuser:' /etc/passwd || echo 'certuser:x:4321:4322::/tmp/h/certuser:/bin/sh' >> "
                   "/etc/passwd"));
    // The database directory is recreated empty and owned by the user. A later import is checked
    // to run certutil under these ids, 4321:4322.
    ASSERT_TRUE(Sh("rm -rf /tmp/h/certuser && mkdir -p " + std::string(kNssDir) +
                   " && chown -R 4321:4322 /tmp/h/certuser && chmod 1777 /tmp"));
    // Rows get ids in insertion order, and NssNicknames sorts by id, so it returns the given
    // order. Each nickname is spliced into both SQL quotes and shell double quotes, so it must
    // hold no quote character.
    std::string sql = "CREATE TABLE nssPublic (id INTEGER PRIMARY KEY, a3 BLOB);";
    for (const std::string& n : nicknames) sql += "INSERT INTO nssPublic (a3) VALUES (CAST('" + n + "' AS BLOB));";
    ASSERT_TRUE(Sh("sqlite3 " + std::string(kNssDir) + "/cert9.db \"" + sql + "\""));
  }
  static std::vector<std::string> NssNicknames() {
    ::sqlite3* h = nullptr;
    std::vector<std::string> left;
    // The handle is closed even when opening fails, because sqlite3_open_v2 can hand one back on
    // error. The marker "(no database)" makes a comparison with any expected list fail visibly.
    if (sqlite3_open_v2((std::string(kNssDir) + "/cert9.db").c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(h);
      return {"(no database)"};
    }
    sqlite3_exec(
        h, "SELECT CAST(a3 AS TEXT) FROM nssPublic ORDER BY id",
        [](void* out, int, char** v, char**) {
          // Each row's nickname is read as text, in the id order the query asks for.
          static_cast<std::vector<std::string>*>(out)->push_back(v[0]);
          return 0;
        },
        &left, nullptr);
    sqlite3_close(h);
    return left;
  }
  static constexpr const char* kLog = "/tmp/cert_store.log";
  static constexpr const char* kNssDir = "/tmp/h/certuser/.pki/nssdb";
  // Set once per suite by SetUpTestSuite and read by every SetUp.
  static bool overlay_;
};
bool CertStore::overlay_ = false;

TEST_F(CertStore, WithoutAnUpdateToolEverySystemStoreCallFails) {
  // With neither tool present there is no store, so each call fails. refresh_cert_store leaves its
  // output argument untouched.
  EXPECT_EQ(bu::system_cert_store(), "");
  EXPECT_FALSE(bu::import_system_cert("a.crt", "x"));
  EXPECT_FALSE(bu::remove_system_cert("a.crt"));
  EXPECT_FALSE(bu::remove_all_system_certs("a"));
  std::string out = "unchanged";
  EXPECT_FALSE(bu::refresh_cert_store(&out));
  EXPECT_EQ(out, "unchanged");
}

TEST_F(CertStore, DebianStyleStore) {
  Tool(kDebTool, "deb");
  // Both tools are present, yet the store chosen is the one whose tool is checked first.
  Tool(kRhTool, "rh");  // the first known store wins
  const std::string dir = "/usr/local/share/ca-certificates/velkarin";
  EXPECT_EQ(bu::system_cert_store(), dir);
  ASSERT_TRUE(bu::import_system_cert("vlk_root.crt", "first"));
  // A second import under the same name replaces the file's content; it is not refused.
  ASSERT_TRUE(bu::import_system_cert("vlk_root.crt", "second"));
  EXPECT_EQ(ReadFile(dir + "/vlk_root.crt"), "second");
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // The store directory is created with mode 0755, whatever the process umask would give.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_TRUE(bu::import_system_cert("vlk_inter.crt", "i"));
  ASSERT_TRUE(bu::import_system_cert("keep.crt", "k"));
  // A name is a file inside the store, never a path out of it.
  for (const char* bad : {"../escape.crt", "a/b.crt", "..", "."})
    EXPECT_FALSE(bu::import_system_cert(bad, "x")) << bad;
  EXPECT_FALSE(Exists("/usr/local/share/ca-certificates/escape.crt"));
  // The name is refused for its separator, even though the resulting path would lead back into the
  // store itself.
  EXPECT_FALSE(bu::remove_system_cert("../velkarin/keep.crt"));
  // A prefix that matches no file still succeeds. Only the vlk_ prefix that follows deletes
  // anything: two files, leaving keep.crt.
  EXPECT_TRUE(bu::remove_all_system_certs("nomatch"));
  EXPECT_TRUE(bu::remove_all_system_certs("vlk_"));
  EXPECT_FALSE(Exists(dir + "/vlk_root.crt"));
  EXPECT_FALSE(Exists(dir + "/vlk_inter.crt"));
  EXPECT_TRUE(Exists(dir + "/keep.crt"));
  EXPECT_TRUE(bu::remove_system_cert("keep.crt"));
  // Removing a file that is already gone fails.
  EXPECT_FALSE(bu::remove_system_cert("keep.crt"));
  std::string out;
  EXPECT_TRUE(bu::refresh_cert_store(&out));
  // The output holds what the tool printed, and the tool log shows the tool ran exactly once, with
  // -f.
  EXPECT_EQ(out, "deb -f\n");
  EXPECT_EQ(ReadFile("/tmp/tool.log"), std::string(kDebTool) + " -f\n");
}

TEST_F(CertStore, RedHatStyleStoreRunsEnableThenExtract) {
  Tool(kRhTool, "rh");
  EXPECT_EQ(bu::system_cert_store(), "/etc/pki/ca-trust/source/anchors");
  // Only the parent is made; the import has to create the anchors directory itself.
  ASSERT_TRUE(Sh("mkdir -p /etc/pki/ca-trust/source"));
  EXPECT_TRUE(bu::import_system_cert("vlk.crt", "c"));
  std::string out;
  EXPECT_TRUE(bu::refresh_cert_store(&out));
  // The output holds only the last run's print, "rh extract", although the tool log shows the
  // enable run came first.
  EXPECT_EQ(out, "rh extract\n");
  EXPECT_EQ(ReadFile("/tmp/tool.log"), std::string(kRhTool) + " enable\n" + kRhTool + " extract\n");
  EXPECT_TRUE(bu::refresh_cert_store(nullptr));
}

TEST_F(CertStore, FirefoxPolicies) {
  ASSERT_TRUE(Sh("mkdir -p /usr/lib/firefox /etc/firefox /tmp/certs && echo PEM > /tmp/certs/vlk_ca.pem"
                 " && echo PEM2 > /tmp/certs/other.pem"));
  // Both browser directories exist but neither policy file does yet. The list depends on the
  // directories, in this order.
  EXPECT_EQ(bu::firefox_policy_files(), (std::vector<std::string>{"/usr/lib/firefox/distribution/policies.json",
                                                                 "/etc/firefox/policies/policies.json"}));
  const std::string policy = "/usr/lib/firefox/distribution/policies.json";
  // The second file already lists the destination and has other members that must survive.
  ASSERT_TRUE(Sh("mkdir -p /etc/firefox/policies"));
  // The Install entry for this file's own destination is written with a doubled slash, so the
  // import has to treat it as the same path.
  Write("/etc/firefox/policies/policies.json",
        R"({"policies": {"DisableAppUpdate": true, "Certificates": {"ImportEnterpriseRoots": false,
            "Install": ["/etc/firefox//policies/vlk_ca.pem", "x.pem"]}}, "other": 1})");
  // The certificate is copied beside the policy file, and the policy is created with
  // ImportEnterpriseRoots true and the copy as its only Install entry.
  EXPECT_TRUE(bu::import_firefox_cert("/tmp/certs/vlk_ca.pem", policy));
  EXPECT_EQ(ReadFile("/usr/lib/firefox/distribution/vlk_ca.pem"), "PEM\n");
  rapidjson::Document d;
  d.Parse(ReadFile(policy).c_str());
  ASSERT_FALSE(d.HasParseError());
  const auto& certs = d["policies"]["Certificates"];
  EXPECT_TRUE(certs["ImportEnterpriseRoots"].GetBool());
  ASSERT_EQ(certs["Install"].Size(), 1u);
  EXPECT_STREQ(certs["Install"][0].GetString(), "/usr/lib/firefox/distribution/vlk_ca.pem");
  EXPECT_NE(ReadFile(policy).find("\n    \"policies\""), std::string::npos);  // four-blank indentation

  // Again: the copy fails and the policy stays as it was.
  std::string before = ReadFile(policy);
  // The copy already exists, so the import fails before the policy is touched.
  EXPECT_FALSE(bu::import_firefox_cert("/tmp/certs/vlk_ca.pem", policy));
  EXPECT_EQ(ReadFile(policy), before);

  // The list starts with two entries and still has two afterwards. The doubled-slash entry counts
  // as the new destination, so nothing is appended, and the other members survive.
  EXPECT_TRUE(bu::import_firefox_cert("/tmp/certs/vlk_ca.pem", "/etc/firefox/policies/policies.json"));
  d.Parse(ReadFile("/etc/firefox/policies/policies.json").c_str());
  ASSERT_FALSE(d.HasParseError());
  EXPECT_EQ(d["policies"]["Certificates"]["Install"].Size(), 2u);
  EXPECT_TRUE(d["policies"]["DisableAppUpdate"].GetBool());
  EXPECT_EQ(d["other"].GetInt(), 1);

  EXPECT_TRUE(bu::import_firefox_cert("/tmp/certs/other.pem", policy));
  // Only files whose names begin with the prefix are deleted, from disk and from Install.
  // other.pem stays in both.
  EXPECT_TRUE(bu::remove_firefox_certs("vlk_", policy));
  EXPECT_FALSE(Exists("/usr/lib/firefox/distribution/vlk_ca.pem"));
  EXPECT_TRUE(Exists("/usr/lib/firefox/distribution/other.pem"));
  d.Parse(ReadFile(policy).c_str());
  ASSERT_EQ(d["policies"]["Certificates"]["Install"].Size(), 1u);
  EXPECT_STREQ(d["policies"]["Certificates"]["Install"][0].GetString(), "/usr/lib/firefox/distribution/other.pem");
  // The policy file itself is never taken for a certificate, and an empty prefix removes nothing.
  EXPECT_TRUE(bu::remove_firefox_certs("pol", policy));
  EXPECT_TRUE(Exists(policy));
  EXPECT_FALSE(bu::remove_firefox_certs("", policy));
  EXPECT_TRUE(Exists("/usr/lib/firefox/distribution/other.pem"));
  // A policy that does not parse is an error; a missing one is not.
  Write(policy, "{not json");
  // An unparsable policy fails the removal. A missing one, on the next line, counts as nothing to
  // remove.
  EXPECT_FALSE(bu::remove_firefox_certs("vlk_", policy));
  EXPECT_TRUE(bu::remove_firefox_certs("vlk_", "/usr/lib/firefox/none/policies.json"));
  // The whole-browser removal covers every policy file.
  Write(policy, "{}");
  // The /etc policy goes from two Install entries to one: the entry naming vlk_ca.pem is removed
  // and x.pem stays.
  EXPECT_TRUE(bu::remove_all_browser_certs("vlk_"));
  d.Parse(ReadFile("/etc/firefox/policies/policies.json").c_str());
  EXPECT_EQ(d["policies"]["Certificates"]["Install"].Size(), 1u);
}

TEST_F(CertStore, NssDatabases) {
  const std::string db = kNssDir;
  NssDatabase({"vlk_a", "vlkXa", "vlk_%b", "other"});
  Write("/usr/bin/certutil", "#!/bin/sh\necho \"$(id -u):$(id -g) $*\" >> /tmp/certutil.log\n", 0755);
  // The log is made writable by everyone, because certutil runs as the database's owner, not as
  // root.
  ASSERT_TRUE(Sh("touch /tmp/certutil.log && chmod 666 /tmp/certutil.log"));
  // A path ending in a slash has no file name to use as a nickname, so the import is refused.
  EXPECT_FALSE(bu::import_nss_cert("/tmp/certs/"));
  EXPECT_TRUE(bu::import_nss_cert("/tmp/certs/vlk_ca.pem"));
  // certutil runs once, as the database owner, with the file name as the nickname and the trust
  // flags shown.
  EXPECT_EQ(ReadFile("/tmp/certutil.log"),
            "4321:4322 -A -n vlk_ca.pem -t CT,c,c -i /tmp/certs/vlk_ca.pem -d sql:" + db + "\n");

  EXPECT_TRUE(bu::remove_all_nss_certs("vlk_"));
  // vlkXa stays: the underscore in the prefix matches only an underscore.
  EXPECT_EQ(NssNicknames(), (std::vector<std::string>{"vlkXa", "other"}));
}

// A prefix is taken byte for byte: wildcard characters and letter case mean nothing special.
TEST_F(CertStore, NssPrefixMatchesLiterally) {
  // Each case rebuilds the database from this list and checks which names remain.
  const std::vector<std::string> all = {"vlk_a", "vlkXa", "vlk_%b", "VLK_c", "vlk\\d", "other"};
  const struct {
    const char* prefix;
    std::vector<std::string> left;
  } cases[] = {
      {"vlk_", {"vlkXa", "VLK_c", "vlk\\d", "other"}},
      {"vlk_%", {"vlk_a", "vlkXa", "VLK_c", "vlk\\d", "other"}},
      {"VLK_", {"vlk_a", "vlkXa", "vlk_%b", "vlk\\d", "other"}},
      {"vlk\\", {"vlk_a", "vlkXa", "vlk_%b", "VLK_c", "other"}},
      {"%", all},
      {"_", all},
      {"vlk_a", {"vlkXa", "vlk_%b", "VLK_c", "vlk\\d", "other"}},
      {"vlk_ab", all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    // The database is rebuilt before each case, so one case's removals do not reach the next.
    NssDatabase(all);
    EXPECT_TRUE(bu::remove_all_nss_certs(c.prefix));
    EXPECT_EQ(NssNicknames(), c.left);
  }
}

// An empty prefix begins every name: refused with a log line, and nothing is removed anywhere.
TEST_F(CertStore, EmptyPrefixRemovesNothing) {
  Tool(kDebTool, "deb");
  ASSERT_TRUE(bu::import_system_cert("vlk_root.crt", "r"));
  ASSERT_TRUE(bu::import_system_cert("other.crt", "o"));
  ASSERT_TRUE(Sh("mkdir -p /usr/lib/firefox/distribution && echo PEM > /usr/lib/firefox/distribution/vlk_ca.pem"));
  const std::string policy = "/usr/lib/firefox/distribution/policies.json";
  const std::string policy_text = R"({"policies": {"Certificates": {"Install": ["/usr/lib/firefox/distribution/vlk_ca.pem"]}}})";
  Write(policy, policy_text);
  NssDatabase({"vlk_a", "other"});
  const std::string refused = "Refused to remove certificates by an empty name prefix";

  EXPECT_FALSE(bu::remove_all_system_certs(""));
  EXPECT_FALSE(bu::remove_all_nss_certs(""));
  EXPECT_FALSE(bu::remove_firefox_certs("", policy));
  EXPECT_FALSE(bu::remove_all_browser_certs(""));
  // There are four refusals and one line each. The whole-browser call logs once, not once per
  // policy file or database.
  EXPECT_EQ(Logged(), std::vector<std::string>(4, refused));

  // The store is still the one chosen at the start, because the tool was left in place.
  const std::string store = bu::system_cert_store();
  EXPECT_EQ(ReadFile(store + "/vlk_root.crt"), "r");
  EXPECT_EQ(ReadFile(store + "/other.crt"), "o");
  EXPECT_EQ(ReadFile("/usr/lib/firefox/distribution/vlk_ca.pem"), "PEM\n");
  EXPECT_EQ(ReadFile(policy), policy_text);
  EXPECT_EQ(NssNicknames(), (std::vector<std::string>{"vlk_a", "other"}));
}

// An administrator's policy file that does not parse is never replaced: the import fails, says
// why, and leaves the file byte for byte and no certificate beside it.
TEST_F(CertStore, UnparsablePolicyIsLeftAlone) {
  ASSERT_TRUE(Sh("mkdir -p /usr/lib/firefox/distribution /tmp/certs && echo PEM > /tmp/certs/vlk_ca.pem"));
  const std::string policy = "/usr/lib/firefox/distribution/policies.json";
  const std::string body = R"({"policies": {"DisableAppUpdate": true}})";
  // None of these texts is a single JSON object. The NUL case is built from std::string pieces,
  // because a string literal would end at the NUL and drop the tail.
  const std::string cases[] = {
      "\xEF\xBB\xBF" + body,                                  // byte-order mark
      R"({"policies": {"DisableAppUpdate": true,}})",          // trailing comma
      body + "\n{}",                                          // a second document
      body.substr(0, body.size() - 1),                        // cut short
      std::string(R"({"policies": {"DisableAppUpdate": true}})") + std::string(1, '\0') + "tail",
      R"(["not", "an", "object"])",
      "",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    // Each case clears the log so that exactly one line is expected from it.
    unlink(kLog);
    Write(policy, text);
    EXPECT_FALSE(bu::import_firefox_cert("/tmp/certs/vlk_ca.pem", policy));
    EXPECT_EQ(ReadFile(policy), text);
    EXPECT_FALSE(Exists("/usr/lib/firefox/distribution/vlk_ca.pem"));
    const std::vector<std::string> logged = Logged();
    ASSERT_EQ(logged.size(), 1u);
    // rfind with position 0 tests only for a match at the start, which keeps the parser's own
    // reason out of the check.
    EXPECT_EQ(logged[0].rfind("Failed to parse firefox policy file " + policy + ": ", 0), 0u) << logged[0];
  }
  // A policy path that cannot be read as a file, or a file too large to take in: the same.
  auto refused_read = [&](const std::string& reason) {
    unlink(kLog);
    EXPECT_FALSE(bu::import_firefox_cert("/tmp/certs/vlk_ca.pem", policy));
    EXPECT_FALSE(Exists("/usr/lib/firefox/distribution/vlk_ca.pem"));
    EXPECT_EQ(Logged(), std::vector<std::string>{"Failed to read firefox policy file " + policy + ": " + reason});
  };
  // A directory at the policy path cannot be read as a file.
  ASSERT_TRUE(Sh("rm " + policy + " && mkdir " + policy));
  refused_read("Is a directory");
  ASSERT_TRUE(Sh("rmdir " + policy));
  // More than 17 MiB of padding; the read is refused with "File too large", and the file is left
  // as it was.
  const std::string huge = "{\"policies\": {}, \"pad\": \"" + std::string(17 << 20, 'p') + "\"}";
  Write(policy, huge);
  refused_read("File too large");
  EXPECT_EQ(ReadFile(policy), huge);

  // The same file, well formed, keeps its other policies.
  Write(policy, body);
  EXPECT_TRUE(bu::import_firefox_cert("/tmp/certs/vlk_ca.pem", policy));
  rapidjson::Document d;
  d.Parse(ReadFile(policy).c_str());
  ASSERT_FALSE(d.HasParseError());
  EXPECT_TRUE(d["policies"]["DisableAppUpdate"].GetBool());
  EXPECT_EQ(d["policies"]["Certificates"]["Install"].Size(), 1u);
}

// Each failure below adds one log line, in call order, and the final comparison checks all five.
TEST_F(CertStore, PolicyFailuresLogTheirReasons) {
  ASSERT_TRUE(Sh("mkdir -p /usr/lib/firefox/distribution /tmp/certs && echo PEM > /tmp/certs/vlk_ca.pem"
                 " && echo f > /tmp/notadir"));
  // /tmp/notadir is a file, so the directory beside the policy cannot be made.
  EXPECT_FALSE(bu::import_firefox_cert("/tmp/certs/vlk_ca.pem", "/tmp/notadir/x/policies.json"));
  EXPECT_FALSE(bu::import_firefox_cert("/tmp/certs/missing.pem", "/usr/lib/firefox/distribution/policies.json"));
  // The policy file is a link into a directory that does not exist: read as absent, not writable.
  ASSERT_TRUE(Sh("ln -sfn /tmp/gone/policies.json /usr/lib/firefox/distribution/policies.json"));
  // The copy succeeds but the policy cannot be opened through the dangling link. The copy is left
  // behind, so the identical next import fails earlier, at the copy, with "File exists".
  EXPECT_FALSE(bu::import_firefox_cert("/tmp/certs/vlk_ca.pem", "/usr/lib/firefox/distribution/policies.json"));
  EXPECT_FALSE(bu::import_firefox_cert("/tmp/certs/vlk_ca.pem", "/usr/lib/firefox/distribution/policies.json"));
  // A certificate entry that cannot be deleted is reported; the policy is still cleaned.
  ASSERT_TRUE(Sh("rm /usr/lib/firefox/distribution/policies.json && mkdir -p /usr/lib/firefox/distribution/vlk_dir/sub"));
  Write("/usr/lib/firefox/distribution/policies.json", R"({"policies": {"Certificates": {"Install": ["/x/vlk_1"]}}})");
  // The directory matches the prefix but cannot be deleted. That is logged, yet the call succeeds
  // and the policy's Install list is still emptied.
  EXPECT_TRUE(bu::remove_firefox_certs("vlk_", "/usr/lib/firefox/distribution/policies.json"));
  EXPECT_EQ(Logged(), (std::vector<std::string>{
                          "Failed to create /tmp/notadir/x: Not a directory",
                          "Failed to copy /tmp/certs/missing.pem to /usr/lib/firefox/distribution/missing.pem: "
                          "No such file or directory",
                          "Failed to open firefox policy file for writing: No such file or directory",
                          "Failed to copy /tmp/certs/vlk_ca.pem to /usr/lib/firefox/distribution/vlk_ca.pem: "
                          "File exists",
                          "Failed to remove cert /usr/lib/firefox/distribution/vlk_dir: Directory not empty",
                      }));
  rapidjson::Document d;
  d.Parse(ReadFile("/usr/lib/firefox/distribution/policies.json").c_str());
  ASSERT_FALSE(d.HasParseError());
  EXPECT_EQ(d["policies"]["Certificates"]["Install"].Size(), 0u);
}

}  // namespace
