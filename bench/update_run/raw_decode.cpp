// update_run_raw STORED_FILE PLAIN_SIZE [REPEATS]
//
// The reference cost for the update-run benchmark: reads an object's stored bytes (zlib, then
// DES-CBC with the protocol key) from STORED_FILE and times, REPEATS times (default 3), the
// decryption by OpenSSL's EVP DES-CBC and the inflate by zlib into a fresh buffer of
// PLAIN_SIZE bytes, in 64 KiB steps of one CBC stream. The legacy provider comes from
// /opt/velkarin/legacy.so, where the program loads it. Prints one line per repeat,
// "raw_seconds S", and "raw_best_seconds S" at the end; exit status 1 when anything fails or the
// result is not PLAIN_SIZE bytes long. With the wall time it prints the processor time of the same
// stretch ("raw_cpu_seconds"), which a loaded machine disturbs less.
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "settings.h"
#include "ssl_ptr.h"

namespace {

constexpr size_t kChunk = 64 * 1024;

bool DecodeOnce(EVP_CIPHER* cipher, const std::string& stored, size_t plain_size) {
  std::unique_ptr<unsigned char[]> out(new unsigned char[plain_size]);
  std::unique_ptr<unsigned char[]> chunk(new unsigned char[kChunk + 8]);
  const update::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  bool ok = ctx != nullptr &&
            EVP_DecryptInit_ex2(
                ctx.get(), cipher, reinterpret_cast<const unsigned char*>(settings::protocol_des_key),
                reinterpret_cast<const unsigned char*>(settings::protocol_des_iv), nullptr) == 1;
  z_stream z{};
  ok = ok && inflateInit(&z) == Z_OK;
  z.next_out = out.get();
  z.avail_out = static_cast<uInt>(plain_size);
  const auto* src = reinterpret_cast<const unsigned char*>(stored.data());
  size_t remaining = stored.size();
  while (ok && remaining > 0) {
    const size_t step = std::min(remaining, kChunk);
    int len = 0;
    ok = EVP_DecryptUpdate(ctx.get(), chunk.get(), &len, src, static_cast<int>(step)) == 1;
    src += step;
    remaining -= step;
    int last = 0;
    if (ok && remaining == 0) ok = EVP_DecryptFinal_ex(ctx.get(), chunk.get() + len, &last) == 1;
    z.next_in = chunk.get();
    z.avail_in = static_cast<uInt>(len + last);
    const int rc = inflate(&z, Z_NO_FLUSH);
    ok = ok && (rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR);
  }
  inflateEnd(&z);
  return ok && z.total_out == plain_size;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s STORED_FILE PLAIN_SIZE [REPEATS]\n", argv[0]);
    return 2;
  }
  const size_t plain_size = std::strtoull(argv[2], nullptr, 10);
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
  if (plain_size == 0 || plain_size > UINT32_MAX || repeats < 1) {
    std::fprintf(stderr, "bad size or repeat count\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const update::ProviderPtr legacy(OSSL_PROVIDER_load(nullptr, "/opt/velkarin/legacy.so"));
  const update::ProviderPtr base(OSSL_PROVIDER_load(nullptr, "default"));
  const update::CipherPtr cipher(EVP_CIPHER_fetch(nullptr, "DES-CBC", nullptr));
  if (!legacy || !base || !cipher) {
    std::fprintf(stderr, "no DES-CBC: the legacy provider did not load\n");
    return 1;
  }
  double best = 0;
  double best_cpu = 0;
  for (int i = 0; i < repeats; ++i) {
    const std::clock_t cpu_start = std::clock();
    const auto start = std::chrono::steady_clock::now();
    if (!DecodeOnce(cipher.get(), stored, plain_size)) {
      std::fprintf(stderr, "decrypt or inflate failed\n");
      return 1;
    }
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = double(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    std::printf("raw_seconds %.4f raw_cpu_seconds %.4f\n", s, cpu);
    if (i == 0 || s < best) best = s;
    if (i == 0 || cpu < best_cpu) best_cpu = cpu;
  }
  std::printf("raw_best_cpu_seconds %.4f\n", best_cpu);
  std::printf("raw_best_seconds %.4f\n", best);
  return 0;
}
