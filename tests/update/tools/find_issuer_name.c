/* Finds a number N such that the OpenSSL subject-name hash of
 *   /O=Velkarin Test/CN=Legacy ZRV CA N
 * equals a wanted value (0xa15c7b4f by default). Run once; the result is kept as a fixture in
 * tls_fixture.cpp. The hash is SHA-1 over the canonical encoding of the name (each RDN as a
 * SET of SEQUENCE { OID, UTF8String lowercased }), first four bytes read little-endian.
 *
 *   cc -O2 -pthread find_issuer_name.c -lcrypto && ./a.out [threads] [wanted-hex] [mask-hex]
 */
#include <openssl/sha.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static unsigned wanted = 0xa15c7b4fu;
static unsigned mask = 0xffffffffu;
static int threads = 8;
static atomic_int found;
static atomic_ullong found_n;

static size_t rdn(unsigned char* p, unsigned char oid_last, const char* v, size_t n) {
  p[0] = 0x31; p[1] = (unsigned char)(2 + 5 + 2 + n);
  p[2] = 0x30; p[3] = (unsigned char)(5 + 2 + n);
  p[4] = 0x06; p[5] = 0x03; p[6] = 0x55; p[7] = 0x04; p[8] = oid_last;
  p[9] = 0x0c; p[10] = (unsigned char)n;
  memcpy(p + 11, v, n);
  return 11 + n;
}

static void* run(void* arg) {
  unsigned long long start = (unsigned long long)(size_t)arg;
  unsigned char buf[128];
  char cn[64];
  size_t o = rdn(buf, 0x0a, "velkarin test", 13);
  for (unsigned long long n = start; !atomic_load(&found); n += (unsigned long long)threads) {
    int len = snprintf(cn, sizeof cn, "legacy zrv ca %llu", n);
    size_t total = o + rdn(buf + o, 0x03, cn, (size_t)len);
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(buf, total, md);
    unsigned h = md[0] | (md[1] << 8) | (md[2] << 16) | ((unsigned)md[3] << 24);
    if ((h & mask) == wanted) {
      atomic_store(&found_n, n);
      atomic_store(&found, 1);
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc > 1) threads = atoi(argv[1]);
  if (argc > 2) wanted = (unsigned)strtoul(argv[2], NULL, 16);
  if (argc > 3) mask = (unsigned)strtoul(argv[3], NULL, 16);
  pthread_t t[64];
  for (int i = 0; i < threads; ++i) pthread_create(&t[i], NULL, run, (void*)(size_t)i);
  for (int i = 0; i < threads; ++i) pthread_join(t[i], NULL);
  printf("/O=Velkarin Test/CN=Legacy ZRV CA %llu\n", atomic_load(&found_n));
  return 0;
}
