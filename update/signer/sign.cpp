/*
 * Creates, stores and loads Ed25519 keys through OpenSSL, and signs a payload's pre-authentication
 * encoding with them. Keys come from GenerateKey or ReadKey. Sign needs a private key, which
 * IsPrivate can check, and stamps the signature with the ID of the key's raw public half from
 * RawPublicKey.
 */
#include "sign.h"

#include <openssl/pem.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "c_ptr.h"
#include "unique_fd.h"

namespace update::signer {

Key GenerateKey() {
  EvpKeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* key = nullptr;
  // The checks short-circuit, so keygen runs only on an initialised context; `key` is owned only
  // once keygen succeeds.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
    return nullptr;
  }
  return Key(key);
}

bool WritePrivateKey(const Key& key, const std::string& path) {
  // Mode 0600 applies only when the file is created; an existing file is truncated but keeps its
  // mode.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.ok()) return false;
  base::FilePtr file(::fdopen(fd.get(), "w"));
  if (!file) return false;
  fd.Release();  // the stream closes it now
  if (PEM_write_PrivateKey(file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return false;
  }
  // The stream is released so FilePtr does not close it twice, and fclose's result is checked
  // because buffered PEM data is flushed only there.
  return std::fclose(file.release()) == 0;
}

Key ReadKey(const std::string& path) {
  base::FilePtr file(std::fopen(path.c_str(), "r"));
  if (!file) return nullptr;
  Key key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  if (!key) {
    // The failed private-key read has consumed the stream, so it is rewound before trying a public
    // key.
    std::rewind(file.get());
    key.reset(PEM_read_PUBKEY(file.get(), nullptr, nullptr, nullptr));
  }
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
  return key;
}

bool IsPrivate(const Key& key) {
  size_t length = 0;
  // A null buffer asks only for the length; only an Ed25519 private half reports 32 bytes.
  return EVP_PKEY_get_raw_private_key(key.get(), nullptr, &length) == 1 && length == 32;
}

trust::PublicKey RawPublicKey(const Key& key) {
  trust::PublicKey out{};
  size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size()) {
    // A key without a raw public half yields an all-zero key rather than a partial one.
    out.fill(0);
  }
  return out;
}

bool Sign(const Key& key, const std::string& payload, trust::Signature& out) {
  // The signature covers Pae(payload), not the bare payload, so a verifier must encode the payload
  // the same way.
  const std::string message = trust::Pae(payload);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // On entry, `length` is the buffer's capacity, and on return it is the signature's size; a size
  // other than the full array counts as failure.
  size_t length = out.bytes.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), out.bytes.data(), &length,
                     reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      length != out.bytes.size()) {
    return false;
  }
  // key_id is set only after signing succeeds.
  out.key_id = trust::KeyIDOf(RawPublicKey(key));
  return true;
}

}  // namespace update::signer
