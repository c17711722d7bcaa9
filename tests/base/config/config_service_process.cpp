#include "config_service_process.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

std::string MakeTempDir() {
  char tmpl[] = "/tmp/cfgsvc.XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "";
}

}  // namespace

std::string ConfigServiceProcess::FixtureDir() {
  return Env("VLK_SOURCE_DIR", ".") + "/tests/peers/config_service/fixtures";
}

ConfigServiceProcess::ConfigServiceProcess(std::vector<std::string> args) {
  dir_ = MakeTempDir();
  std::string ready = dir_ + "/ready";
  mkdir((dir_ + "/rec").c_str(), 0755);
  std::string exe = Env("VLK_BINARY_DIR", ".") + "/tests/peers/config_service/config_service";
  args.insert(args.begin(), exe);
  args.insert(args.end(), {"--record", dir_ + "/rec", "--ready", ready});
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  pid_ = pid;
  for (int i = 0; i < 100 && pid_ > 0; ++i) {
    if (access(ready.c_str(), F_OK) == 0) return;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

ConfigServiceProcess::~ConfigServiceProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::vector<std::string> ConfigServiceProcess::Requests(const std::string& ext) const {
  std::vector<std::string> names;
  if (DIR* d = opendir((dir_ + "/rec").c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n[0] != '.' && n.size() > ext.size() && n.compare(n.size() - ext.size(), ext.size(), ext) == 0)
        names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const auto& n : names) {
    std::ifstream in(dir_ + "/rec/" + n, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    out.push_back(s.str());
  }
  return out;
}

std::string WriteFixtures(const std::vector<std::pair<int, std::string>>& files) {
  std::string dir = MakeTempDir();
  for (const auto& [code, text] : files) {
    std::ofstream(dir + "/" + std::to_string(code) + ".txtpb") << text;
  }
  return dir;
}
