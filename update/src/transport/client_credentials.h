// The built-in client credentials of the TLS transport: a certificate, its
// pass-phrase-protected private key and the pass phrase, each stored AES-128-CBC enciphered under
// the credential key (a build setting) and deciphered only in memory when they are read.
#pragma once

#include "ssl_ptr.h"

namespace update {

class Ciphertext {
 public:
  virtual ~Ciphertext();
  virtual const unsigned char* Data() const = 0;
  virtual int Size() const = 0;
};

class ClientCert : public Ciphertext {
 public:
  const unsigned char* Data() const override;
  int Size() const override;
  static const unsigned char data_[];
};

class ClientKey : public Ciphertext {
 public:
  const unsigned char* Data() const override;
  int Size() const override;
  static const unsigned char data_[];

  // OpenSSL's pass-phrase callback: writes the deciphered pass phrase (at most `size` bytes,
  // not terminated) into `buf`; returns its length, or -1.
  static int PasswordCallback(char* buf, int size, int rwflag, void* userdata);
};

class ClientKeyPassword : public Ciphertext {
 public:
  const unsigned char* Data() const override;
  int Size() const override;
  static const unsigned char data_[];
};

// A buffered reading chain that deciphers `text`: buffer <- cipher (AES-128-CBC, credential
// key, zero IV, decrypting) <- memory. Null when a BIO cannot be made.
BioChainPtr OpenCiphertext(const Ciphertext& text);

}  // namespace update
