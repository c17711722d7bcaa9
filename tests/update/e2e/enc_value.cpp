// Prints the "Enc " form of a configuration value, as the suite's configuration service hands
// out secrets such as a proxy password: the value-encryption container under the program's
// configuration-value key, in hexadecimal.
#include <cstdio>
#include <cstring>
#include <vector>

#include "settings.h"
#include "value_crypt.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s VALUE\n", argv[0]);
    return 2;
  }
  const int len = static_cast<int>(strlen(argv[1]));
  std::vector<char> container(static_cast<size_t>(len) + 64);
  int container_len = static_cast<int>(container.size());
  char key[settings::config_value_key_size + 1];
  settings::config_value_key(key);
  if (encrypt_buffer(argv[1], len, container.data(), &container_len, key) != 0) {
    fprintf(stderr, "encryption failed\n");
    return 1;
  }
  std::vector<char> hex(static_cast<size_t>(container_len) * 2 + 1);
  int hex_len = static_cast<int>(hex.size());
  if (bin2hex(reinterpret_cast<const unsigned char*>(container.data()), container_len,
              hex.data(), &hex_len) != 0) {
    fprintf(stderr, "hex conversion failed\n");
    return 1;
  }
  printf("Enc %.*s\n", hex_len, hex.data());
  return 0;
}
