// Unpacks a package holding one DES-CBC enciphered, zlib-compressed object of 64 MiB of plain
// data (about 2:1 compressible) with update::kzo::Package::Unpack (plain data kept in memory), and
// with update::kzo::PackageReader fed the package in 1 MiB pieces into a sink that drops the plain
// data, and does the same work with OpenSSL's EVP DES-CBC and zlib's inflate called directly on
// the same stored bytes, into one buffer of the known plain size. Prints each, its ratio to the raw
// calls (goal: at most 1.10) and the peak of resident memory each adds to what the process held
// before, in MiB and in copies of the plain data (goal: at most 2 for Unpack, the result and one
// extra copy; at most 0.25 for the reader, whose memory does not grow with the object).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "c_ptr.h"
#include "kzo/package.h"
#include "kzo/package_reader.h"
#include "settings.h"
#include "ssl_ptr.h"
#include "support/captured_log.h"
#include "support/kzo_writer.h"

namespace {

// Resident memory of the process now, and its peak since the last ResetPeak(), in bytes.
size_t StatusBytes(const char* field) {
  const base::FilePtr f(std::fopen("/proc/self/status", "r"));
  if (!f) return 0;
  char line[256];
  size_t kib = 0;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof(line), f.get())) {
    if (std::strncmp(line, field, n) == 0) kib = std::strtoull(line + n, nullptr, 10);
  }
  return kib * 1024;
}
size_t ResidentBytes() { return StatusBytes("VmRSS:"); }
size_t PeakResidentBytes() { return StatusBytes("VmHWM:"); }
void ResetPeak() {
  if (const base::FilePtr f{std::fopen("/proc/self/clear_refs", "w")}) std::fputs("5", f.get());
}

// How far the peak since the last ResetPeak() rose above `before` (resident memory read after
// that reset), in bytes. The two are read apart and the kernel counts resident pages per CPU, so
// the peak can read a few pages below `before`: memory that did not rise above the start is 0.
size_t PeakAbove(size_t before) {
  const size_t peak = PeakResidentBytes();
  return peak > before ? peak - before : 0;
}

}  // namespace

namespace {

constexpr size_t kPlainSize = size_t{64} << 20;
constexpr size_t kChunk = 64 * 1024;

struct Input {
  std::string plain;
  std::string stored;   // zlib, then DES-CBC
  std::string package;  // header, object header, stored bytes
};

const Input& TheInput() {
  static const Input input = [] {
    kzo_test::LoadProviders();
    Input in;
    // Twelve symbols drawn at random: about 3.6 bits of entropy per byte, so deflate gets
    // about 2:1.
    in.plain.resize(kPlainSize);
    std::mt19937_64 random(42);
    for (size_t i = 0; i < kPlainSize; i += 16) {
      uint64_t r = random();
      for (size_t j = 0; j < 16; ++j, r /= 12) in.plain[i + j] = "abcdefghijkl"[r % 12];
    }
    kzo_test::RawObject object = kzo_test::RawObject::With(in.plain, 0x10001);
    in.stored = object.stored;
    kzo_test::RawPackage package;
    package.objects = {object};
    in.package = package.Bytes();
    return in;
  }();
  return input;
}

void Fail(benchmark::State& state, const char* what) { state.SkipWithError(what); }

// Unpacks `bytes` and raises `peak_above` to the peak of resident memory above `before`, in
// bytes; false when the package is not one object of the plain size.
bool UnpackOnce(const std::string& bytes, size_t before, size_t& peak_above) {
  update::kzo::Package package;
  std::error_code ec;
  package.Unpack(bytes, ec);
  peak_above = std::max(peak_above, PeakAbove(before));
  if (ec || package.Objects().size() != 1 || package.Objects()[0]->Data().size() != kPlainSize) {
    return false;
  }
  benchmark::DoNotOptimize(package.Objects()[0]->Data().data());
  return true;
}

// The largest peak above the start of the benchmark's iterations, in bytes and in copies of the
// plain data.
void ReportUnpack(benchmark::State& state, size_t peak_above) {
  state.counters["peak_above_start"] = benchmark::Counter(
      double(peak_above), benchmark::Counter::kDefaults, benchmark::Counter::OneK::kIs1024);
  state.counters["plain_copies_peak"] = double(peak_above) / kPlainSize;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPlainSize));
}

void BM_PackageUnpack(benchmark::State& state) {
  const Input& in = TheInput();
  size_t peak_above = 0;
  for (auto _ : state) {
    test_support::ClearLog();
    ResetPeak();
    const size_t before = ResidentBytes();
    if (!UnpackOnce(in.package, before, peak_above)) return Fail(state, "unpack failed");
  }
  ReportUnpack(state, peak_above);
}

// Plain data that goes nowhere, only counted: what the reader costs besides the store.
class DiscardSink final : public update::kzo::PlainSink {
 public:
  void Write(const char* data, size_t size, std::error_code& ec) override {
    benchmark::DoNotOptimize(data);
    counted_ += size;
    ec.clear();
  }
  void Keep(update::kzo::Object& object, std::error_code& ec) override {
    object.SetDataFile(std::string(), counted_);
    ec.clear();
  }

 private:
  uint64_t counted_ = 0;
};

class DiscardStore final : public update::kzo::ObjectStore {
 public:
  std::unique_ptr<update::kzo::PlainSink> Open(const update::kzo::Object&,
                                               std::error_code& ec) override {
    ec.clear();
    return std::make_unique<DiscardSink>();
  }
};

// The program's way: the package pushed through the reader as it arrives, in 1 MiB pieces.
void BM_ReaderFedInPieces(benchmark::State& state) {
  const Input& in = TheInput();
  constexpr size_t kPiece = size_t{1} << 20;
  size_t peak_above = 0;
  for (auto _ : state) {
    test_support::ClearLog();
    ResetPeak();
    const size_t before = ResidentBytes();
    DiscardStore store;
    update::kzo::PackageReader reader(store, nullptr, nullptr);
    std::error_code ec;
    for (size_t at = 0; at < in.package.size() && !ec; at += kPiece) {
      reader.Feed(in.package.data() + at, std::min(kPiece, in.package.size() - at), ec);
    }
    if (!ec) reader.Finish(ec);
    peak_above = std::max(peak_above, PeakAbove(before));
    if (ec || reader.Objects().size() != 1 || reader.Objects()[0]->DataSize() != kPlainSize) {
      return Fail(state, "reader failed");
    }
  }
  ReportUnpack(state, peak_above);
}

// The same work with the libraries alone: one CBC stream over 64 KiB chunks into one chunk
// buffer, inflate straight into the output of the known plain size.
void BM_RawDesInflate(benchmark::State& state) {
  const Input& in = TheInput();
  size_t peak_above = 0;
  const update::CipherPtr cipher(EVP_CIPHER_fetch(nullptr, "DES-CBC", nullptr));
  if (!cipher) return Fail(state, "no DES-CBC");
  for (auto _ : state) {
    ResetPeak();
    const size_t before = ResidentBytes();
    std::unique_ptr<unsigned char[]> out(new unsigned char[kPlainSize]);
    std::unique_ptr<unsigned char[]> chunk(new unsigned char[kChunk + 8]);
    const update::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    EVP_DecryptInit_ex2(ctx.get(), cipher.get(), reinterpret_cast<const unsigned char*>(settings::protocol_des_key),
                        reinterpret_cast<const unsigned char*>(settings::protocol_des_iv), nullptr);
    z_stream z{};
    inflateInit(&z);
    z.next_out = out.get();
    z.avail_out = kPlainSize;
    const auto* src = reinterpret_cast<const unsigned char*>(in.stored.data());
    size_t remaining = in.stored.size();
    bool ok = true;
    while (ok && remaining > 0) {
      size_t step = std::min(remaining, kChunk);
      int len = 0;
      ok = EVP_DecryptUpdate(ctx.get(), chunk.get(), &len, src, int(step)) == 1;
      src += step;
      remaining -= step;
      int last = 0;
      if (ok && remaining == 0) ok = EVP_DecryptFinal_ex(ctx.get(), chunk.get() + len, &last) == 1;
      z.next_in = chunk.get();
      z.avail_in = uInt(len + last);
      int rc = inflate(&z, Z_NO_FLUSH);
      ok = ok && (rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR);
    }
    inflateEnd(&z);
    peak_above = std::max(peak_above, PeakAbove(before));
    if (!ok || z.total_out != kPlainSize) return Fail(state, "raw calls failed");
    benchmark::DoNotOptimize(out.get());
  }
  ReportUnpack(state, peak_above);
}

BENCHMARK(BM_PackageUnpack)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);
BENCHMARK(BM_ReaderFedInPieces)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);
BENCHMARK(BM_RawDesInflate)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);

// Keeps the fastest repetition of each benchmark for the ratio, and the largest peak above the
// start, in bytes.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const std::string name = run.run_name.function_name;
      const double t = run.GetAdjustedRealTime();
      auto it = best_.find(name);
      if (it == best_.end() || t < it->second) best_[name] = t;
      auto counter = run.counters.find("peak_above_start");
      if (counter != run.counters.end()) {
        peak_[name] = std::max(peak_[name], double(counter->second));
      }
    }
  }
  double Best(const std::string& name) const {
    auto it = best_.find(name);
    return it == best_.end() ? 0 : it->second;
  }
  // Null when no repetition of the benchmark succeeded.
  const double* PeakBytes(const std::string& name) const {
    auto it = peak_.find(name);
    return it == peak_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, double> best_;
  std::map<std::string, double> peak_;
};

constexpr double kMiB = 1024.0 * 1024.0;

// A ratio of 0 is a benchmark that failed: no result meets a goal.
void Goal(const char* name, double ratio, double limit) {
  std::printf("%s ratio %.3f (goal <= %.2f) %s\n", name, ratio, limit,
              ratio > 0 && ratio <= limit ? "met" : "MISSED");
}

// A goal on the peak above the start, in copies of the plain data; the line names the bytes the
// ratio is made of. Here 0 is a result (memory never rose above the start); a benchmark that
// failed has none, and meets no goal.
void PeakGoal(const char* name, const double* peak_bytes, double limit) {
  if (!peak_bytes) {
    std::printf("%s (plain copies: no result) ratio 0.000 (goal <= %.2f) MISSED\n", name, limit);
    return;
  }
  const double ratio = *peak_bytes / kPlainSize;
  std::printf("%s (plain copies: %.1f MiB above start / %.0f MiB) ratio %.3f (goal <= %.2f) %s\n",
              name, *peak_bytes / kMiB, kPlainSize / kMiB, ratio, limit,
              ratio <= limit ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const Input& in = TheInput();
  std::printf("plain %zu bytes, stored %zu bytes (compression %.2f:1), package %zu bytes\n",
              in.plain.size(), in.stored.size(), double(in.plain.size()) / in.stored.size(),
              in.package.size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double raw = reporter.Best("BM_RawDesInflate");
  if (raw > 0) {
    for (const char* name : {"BM_PackageUnpack", "BM_ReaderFedInPieces"}) {
      const double ours = reporter.Best(name);
      if (ours <= 0) continue;
      const double* peak = reporter.PeakBytes(name);
      const double peak_bytes = peak ? *peak : 0;
      std::printf(
          "%s %.1f ms against raw DES-CBC + inflate %.1f ms; peak %.1f MiB above start, %.2f "
          "plain copies\n",
          name, ours, raw, peak_bytes / kMiB, peak_bytes / kPlainSize);
    }
    Goal("kzo unpack (against raw DES-CBC + inflate)", reporter.Best("BM_PackageUnpack") / raw,
         1.10);
    Goal("kzo reader, 1 MiB pieces (against raw DES-CBC + inflate)",
         reporter.Best("BM_ReaderFedInPieces") / raw, 1.10);
    // The result and at most one more copy of the plain data at any time.
    PeakGoal("kzo unpack peak", reporter.PeakBytes("BM_PackageUnpack"), 2.0);
    // A window of cipher text, the inflate buffer and the deciphering threads' stacks.
    PeakGoal("kzo reader peak", reporter.PeakBytes("BM_ReaderFedInPieces"), 0.25);
  }
  benchmark::Shutdown();
  return 0;
}
