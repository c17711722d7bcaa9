// The password-based container in which secret configuration values ("Enc " followed by hex)
// are stored: salt, password verifier, AES counter-mode ciphertext and a truncated HMAC-SHA1.
#pragma once

enum {
  VALUE_CRYPT_OK = 0,
  VALUE_CRYPT_LENGTH = -3,        // capacity too small or container too short
  VALUE_CRYPT_BAD_PASSWORD = -4,  // password verifier differs
  VALUE_CRYPT_BAD_MAC = -5,       // authentication code differs
  VALUE_CRYPT_SHORT_PASSWORD = -6,
  VALUE_CRYPT_NO_RANDOM = -7,     // the kernel gave no random bytes for the salt
  VALUE_CRYPT_LONG_PASSWORD = -100,
};

enum { VALUE_CRYPT_ENCRYPT = 0, VALUE_CRYPT_DECRYPT = 1 };

int crypt_buffer(const char* in, int in_len, char* out, int* io_len, int direction,
                 const char* password);
int encrypt_buffer(const char* in, int in_len, char* out, int* io_len, const char* password);
int decrypt_buffer(const char* in, int in_len, char* out, int* io_len, const char* password);

int hex2bin(const char* hex, int hex_len, char* out, int* io_len);
int bin2hex(const unsigned char* in, int len, char* out, int* io_len);

int encrypt_file(const char* from, const char* to, const char* password);
char* decrypt_file(const char* path, const char* password);

// Random bytes from the kernel: the count obtained, 0 when none could be had.
int gen_random_bytes(char* buf, unsigned size);
// Entropy for the salt generator; 0 when the kernel gave nothing.
int crypt_entropy(char* buf, unsigned size);
