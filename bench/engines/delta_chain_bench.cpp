// Cost of applying a chain of signature deltas to a large installed signature through the
// stand-in engine, beyond the engine's own patch call: the copy of the installed signature into
// the work area, the engine's verification load, the version read and the checked, flushed
// install. Printed as a ratio against one plain copy of the same file; the goal is at most 3.
//
// Runs as root at the real paths, so inside the test sandbox:
//   tests/sandbox build/bench/engines/delta_chain_bench [BUILD_DIR]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "av_api.h"
#include "component/av.h"
#include "component/install_file.h"
#include "component/work_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using update::component::AVMainSignatureDelta;

constexpr size_t kSignatureSize = 150u << 20;
constexpr int kDeltas = 5;
constexpr size_t kDeltaPayload = 1u << 20;
constexpr int kRounds = 5;
constexpr char kInstalled[] = "/opt/velkarin/vir_sig/vir_high";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void WriteSignature(const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "VLKAVSIG 00001.00000\n";
  std::string chunk(1u << 20, 's');
  for (size_t written = 21; written < kSignatureSize; written += chunk.size()) {
    out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), kSignatureSize - written)));
  }
}

std::string Delta(int i) {
  char header[64];
  std::snprintf(header, sizeof header, "VLKAVDELTA %05d.%05d>%05d.%05d\n", 1, i, 1, i + 1);
  return header + std::string(kDeltaPayload, static_cast<char>('a' + i));
}

// The engine's patch call alone, on a copy made beforehand.
double PatchCallSeconds(const std::vector<std::string>& deltas) {
  const fs::path dir = "/tmp/.velkarin/bench-patch";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string list;
  for (size_t i = 0; i < deltas.size(); ++i) {
    std::ofstream(dir / std::to_string(i), std::ios::binary) << deltas[i];
    list += std::to_string(i) + '\0';
  }
  list += '\0';
  fs::copy_file(kInstalled, dir / "vir_high");
  aveng_load_functions(av_get_engine_path());
  aveng_avSigPatchSetOptions(3);
  const auto start = Clock::now();
  const int result = aveng_avSigPatch((dir / "vir_high").c_str(), dir.c_str(), list.data());
  const double took = Seconds(Clock::now() - start);
  aveng_unload_functions();
  fs::remove_all(dir);
  if (result != 0) {
    std::fprintf(stderr, "patch call failed: %d\n", result);
    std::exit(1);
  }
  return took;
}

// The steps of the install one by one, to show where the time goes.
void Breakdown() {
  const fs::path work = "/tmp/.velkarin/bench-steps";
  fs::remove_all(work);
  fs::create_directories(work);
  auto start = Clock::now();
  fs::copy_file(kInstalled, work / "vir_high");
  const double to_work = Seconds(Clock::now() - start);
  aveng_load_functions(av_get_engine_path());
  start = Clock::now();
  aveng_verifySigFile((work / "vir_high").c_str());
  const double verify = Seconds(Clock::now() - start);
  aveng_unload_functions();
  start = Clock::now();
  std::error_code ec;
  update::component::InstallFile(work / "vir_high", kInstalled, ec);
  const double install = Seconds(Clock::now() - start);
  start = Clock::now();
  fs::remove_all(work);
  const double remove = Seconds(Clock::now() - start);
  std::printf("  steps: copy to work %.1f ms, verify load %.1f ms, install %.1f ms, removal %.1f ms\n",
              to_work * 1e3, verify * 1e3, install * 1e3, remove * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  const char* build = argc > 1 ? argv[1] : std::getenv("VLK_BINARY_DIR");
  if (build == nullptr) {
    std::fprintf(stderr, "usage: %s BUILD_DIR (or VLK_BINARY_DIR)\n", argv[0]);
    return 2;
  }
  fs::create_directories("/opt/velkarin/vir_sig");
  fs::create_directories(update::component::WorkDirRoot());
  fs::copy_file(std::string(build) + "/standins/libav_good.so", av_get_engine_path(),
                fs::copy_options::overwrite_existing);

  std::vector<std::string> deltas;
  for (int i = 0; i < kDeltas; ++i) deltas.push_back(Delta(i));

  // Each round measures the plain copy next to the install it is compared with, so a busy machine
  // slows both alike; the median of the rounds' ratios is the figure.
  double copy = 1e9, patch = 1e9, install = 1e9;
  std::vector<double> ratios;
  for (int round = 0; round < kRounds; ++round) {
    WriteSignature(kInstalled);

    fs::remove("/tmp/.velkarin/bench-copy");
    auto start = Clock::now();
    fs::copy_file(kInstalled, "/tmp/.velkarin/bench-copy");
    const double round_copy = Seconds(Clock::now() - start);
    copy = std::min(copy, round_copy);
    fs::remove("/tmp/.velkarin/bench-copy");

    const double round_patch = PatchCallSeconds(deltas);
    patch = std::min(patch, round_patch);

    AVMainSignatureDelta component;
    std::error_code ec;
    for (size_t i = 0; i < deltas.size() && !ec; ++i) {
      // As an exchange hands it over: a file the component moves into its work directory.
      const fs::path received = "/tmp/.velkarin/bench-delta-" + std::to_string(i);
      std::ofstream(received, std::ios::binary | std::ios::trunc) << deltas[i];
      component.AddData(received, ec);
    }
    start = Clock::now();
    component.Install(ec);
    const double round_install = Seconds(Clock::now() - start);
    install = std::min(install, round_install);
    ratios.push_back((round_install - round_patch) / round_copy);
    if (ec) {
      std::fprintf(stderr, "install failed: %s\n", ec.message().c_str());
      return 1;
    }
  }
  Breakdown();
  std::sort(ratios.begin(), ratios.end());
  const double ratio = ratios[ratios.size() / 2];
  std::printf("signature %zu MiB, %d deltas of %zu KiB (best of %d)\n", kSignatureSize >> 20,
              kDeltas, kDeltaPayload >> 10, kRounds);
  std::printf("plain copy       %8.1f ms\n", copy * 1e3);
  std::printf("engine patch     %8.1f ms\n", patch * 1e3);
  std::printf("whole install    %8.1f ms\n", install * 1e3);
  // Median of the rounds, against one plain copy of the same file.
  std::printf("delta_chain_install ratio %.2f (goal <= 3.00) %s\n", ratio,
              ratio <= 3.0 ? "met" : "MISSED");
  return ratio <= 3.0 ? 0 : 3;
}
