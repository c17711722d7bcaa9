// The update program: one update run per invocation.
#include <malloc.h>
#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

#include "client_util.h"
#include "exception_code.h"
#include "feature/features.h"
#include "ssl_ptr.h"
#include "updater.h"
#include "vlkc_log.h"

namespace {

// Providers are unloaded in load order when the list goes.
class ProviderList {
 public:
  ~ProviderList() {
    for (auto& provider : providers_) provider.reset();
  }
  OSSL_PROVIDER* Load(const char* name) {
    providers_.emplace_back(OSSL_PROVIDER_load(nullptr, name));
    return providers_.back().get();
  }

 private:
  std::vector<update::ProviderPtr> providers_;
};

int RunProgram(int argc, const char** argv) {
  if (!update::SetupEnvironment()) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to setup environment for update");
    return 1;
  }
  update::Updater updater;
  updater.ParseArguments(argc, argv);

  ProviderList providers;
  if (providers.Load("/opt/velkarin/legacy.so") == nullptr) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to load openssl legacy provider");
    return 1;
  }
  if (providers.Load("default") == nullptr) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to load openssl default provider");
    return 1;
  }

  updater.RunComponentUpdate();
  updater.RunProgressMonitor();
  updater.Run();

  const update::ComponentUpdate& run = updater.GetComponentUpdate();
  if (run.HasUpdateError()) {
    VLKC_LOG(VLKC_LOG_ERROR, "Component update encountered errors during update");
  }
  if (run.FeaturesUpdated()) {
    VLKC_LOG(VLKC_LOG_INFO, "Some feature components have been updated");
  }
  update::RefreshComponentVersions(run.UpdatedComponents());
  update::NotifyClient(run);
  if (run.FeatureUpdated(update::feature::VulnScan())) update::RunVulnScan();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is written: a console, pipe or socket whose reader has gone must make that
  // write fail, not end the run half-way through an install. Cannot fail for a valid signal.
  (void)signal(SIGPIPE, SIG_IGN);
  // Response buffers grow with what arrives, so large blocks are freed as they are outgrown.
  // A fixed threshold keeps every large block in its own mapping, returned to the system when
  // freed; glibc's sliding threshold would otherwise keep the outgrown ones resident in the heap.
  (void)mallopt(M_MMAP_THRESHOLD, 1 << 20);
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  int status = 1;
  const std::error_code thrown = update::error::Guard(
      [&] { status = RunProgram(argc, const_cast<const char**>(argv)); },
      [](const std::error_code&, const char* what) {
        fprintf(stderr, "update: %s\n", what != nullptr ? what : "unexpected failure");
      });
  return thrown ? 1 : status;
}
