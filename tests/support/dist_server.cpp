/*
 * Starts the distribution-server peer in a fresh temporary folder after putting the build's root
 * where the program trusts it, and reads back the requests the peer records there. Files that the
 * peer or the program read are written under a .tmp name and then renamed into place, so a reader
 * finds either the old file or the new one whole.
 */
#include "support/dist_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "support/files.h"

namespace test_support {

void InstallDevelopmentRoot() {
  const std::string root = ReadFile(BinaryDir() + "/signing/root.envelope");
  if (root.empty()) throw std::runtime_error("no development root in " + BinaryDir());
  ::mkdir("/opt/velkarin", 0755);
  // Writes only when the installed root differs, so a matching file is left untouched.
  if (ReadFile(kInstalledRoot) != root &&
      (!WriteFile(std::string(kInstalledRoot) + ".tmp", root) ||
       std::rename((std::string(kInstalledRoot) + ".tmp").c_str(), kInstalledRoot) != 0)) {
    throw std::runtime_error(std::string("cannot install ") + kInstalledRoot);
  }
}

DistServer::DistServer(const Options& o) : dir_(MakeTempDir("dist_server.")) {
  if (dir_.empty()) throw std::runtime_error("mkdtemp failed");
  // The program trusts the root installed beside it; the peer signs with the build's keys.
  InstallDevelopmentRoot();
  // The configuration must exist before the peer starts, because its arguments name config.json.
  SetConfig(o.config_json);
  std::vector<std::string> args = {"--port-file", dir_ + "/port", "--config", dir_ + "/config.json",
                                   "--record", dir_};
  if (o.tls) {
    args.insert(args.end(), {"--tls", "--cert", o.cert, "--key", o.key, "--client-ca", o.client_ca});
    if (!o.ocsp.empty()) args.insert(args.end(), {"--ocsp", o.ocsp});
  }
  peer_ = std::make_unique<Peer>(PythonPeer("dist_server/dist_server.py", args), dir_ + "/port");
  if (!peer_->started()) {
    // A constructor that throws runs no destructor, so the peer and the folder are released here.
    peer_.reset();
    RemoveAll(dir_);
    throw std::runtime_error("the distribution-server peer did not start");
  }
  port_ = std::to_string(peer_->port());
}

DistServer::~DistServer() {
  peer_.reset();
  RemoveAll(dir_);
}

void DistServer::SetConfig(const std::string& json) {
  if (!WriteFile(dir_ + "/config.json.tmp", json)) throw std::runtime_error("cannot write " + dir_);
  std::rename((dir_ + "/config.json.tmp").c_str(), (dir_ + "/config.json").c_str());
}

std::string DistServer::Request(int n) const {
  const std::string path = dir_ + "/request-" + std::to_string(n) + ".bin";
  // Waits up to five seconds for the peer to write the file before reading it.
  WaitForFile(path, std::chrono::seconds(5));
  return ReadFile(path);
}

std::string DistServer::RequestJson(int n) const {
  const std::string path = dir_ + "/request-" + std::to_string(n) + ".json";
  WaitForFile(path, std::chrono::seconds(5));
  return ReadFile(path);
}

}  // namespace test_support
