// Helpers shared by the engine adapter and engine component tests: where the stand-ins are, the
// stand-ins' call trace, the program's log file, and small signature fixtures.
#pragma once

#include <string>
#include <vector>

#include "support/files.h"
#include "support/log_file.h"

namespace test_support {

// Path of a stand-in built under the build tree ("libav_good.so", "vmon", ...).
std::string Standin(const std::string& name);

// Points the stand-ins' trace at a fresh file; Lines() reads it back.
class Trace {
 public:
  Trace();
  ~Trace();
  std::vector<std::string> Lines() const;
  void Clear() const;

 private:
  std::string path_;
};

// The program's log file with module 16, as the update program sets it up.
using Log = ProgramLog;

// Antivirus signature and delta files in the stand-in engine's format.
std::string AvSignature(unsigned major, unsigned minor, const std::string& body = "signatures\n");
std::string AvDelta(unsigned from_major, unsigned from_minor, unsigned to_major, unsigned to_minor,
                    const std::string& payload);

// Vulnerability signature file in the stand-in engine's format.
std::string VcmSignature(unsigned major, unsigned minor, const std::string& body = "vulns\n");


// Copies a stand-in library into place ("/opt/velkarin/libav.so", ...); an empty name removes it.
void InstallStandin(const std::string& name, const std::string& target);

// Remounts /tmp noexec, as hardened hosts mount it, for its lifetime (the sandbox's own mount).
class NoexecTmp {
 public:
  NoexecTmp();
  NoexecTmp(const NoexecTmp&) = delete;
  NoexecTmp& operator=(const NoexecTmp&) = delete;
  ~NoexecTmp();
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// The dynamic loader's own reason for refusing the library at path; empty when it loads.
std::string LoaderReason(const std::string& path, int flags);

// Starts the monitor stand-in from /opt/velkarin/vmon and waits until its signal disposition is
// set; the process is killed and reaped on destruction. Given `at`, the ID of a process that has
// ended, it takes that ID (ForkAt, process.h; pid() tells whether it did).
class Monitor {
 public:
  explicit Monitor(bool ignore_term, int at = 0);
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  ~Monitor();
  int pid() const { return pid_; }
  // True while the process runs (not ended, not a zombie).
  bool Running() const;
  // Waits up to five seconds for the process to end; whether it has (it is reaped on
  // destruction).
  bool Ends() const;

 private:
  int pid_ = -1;
};

}  // namespace test_support
