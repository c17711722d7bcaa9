/*
 * Starts the config service peer binary in a fresh temporary directory, appending a record folder
 * and a ready file to the caller's arguments, and waits up to five seconds for it. A peer that
 * never becomes ready is dropped, so started() reports false. Requests reads the recorded files
 * back by extension, and WriteFixtures lays out text fixtures named by code.
 */
#include "config_service_process.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "c_ptr.h"
#include "support/files.h"

std::string ConfigServiceProcess::FixtureDir() {
  return test_support::SourceDir() + "/tests/peers/config_service/fixtures";
}

ConfigServiceProcess::ConfigServiceProcess(std::vector<std::string> args)
    : dir_(test_support::MakeTempDir("cfgsvc.")) {
  const std::string ready = dir_ + "/ready";
  mkdir((dir_ + "/rec").c_str(), 0755);
  args.insert(args.begin(), test_support::BinaryDir() + "/tests/peers/config_service/config_service");
  args.insert(args.end(), {"--record", dir_ + "/rec", "--ready", ready});
  peer_ = std::make_unique<test_support::Peer>(args, ready, std::chrono::seconds(5));
  if (!peer_->started()) peer_.reset();
}

ConfigServiceProcess::~ConfigServiceProcess() = default;

std::vector<std::string> ConfigServiceProcess::Requests(const std::string& ext) const {
  std::vector<std::string> names;
  // Keeps names that do not start with a dot, are longer than ext and end with it, so "ipc"
  // matches a name like "1.ipc" but not "ipc" itself.
  if (const base::DirPtr d{opendir((dir_ + "/rec").c_str())}) {
    while (dirent* e = readdir(d.get())) {
      std::string n = e->d_name;
      if (n[0] != '.' && n.size() > ext.size() && n.compare(n.size() - ext.size(), ext.size(), ext) == 0)
        names.push_back(n);
    }
  }
  // Files are returned sorted by name.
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
  std::string dir = test_support::MakeTempDir("cfgsvc.");
  for (const auto& [code, text] : files) {
    // Each fixture is named by its code, so {3, text} becomes "3.txtpb".
    std::ofstream(dir + "/" + std::to_string(code) + ".txtpb") << text;
  }
  return dir;
}
