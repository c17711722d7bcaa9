// The maker's side of signed content: Ed25519 keys in PEM files and signatures over a document's
// pre-authentication encoding, through OpenSSL 3.
#pragma once

#include <string>

#include "ssl_ptr.h"
#include "trust/crypto.h"
#include "trust/envelope.h"

namespace update::signer {

using Key = EvpKeyPtr;

// A new key; empty when the library fails.
Key GenerateKey();
// Writes the private key as PKCS#8 PEM without pass phrase, mode 0600; false on failure.
bool WritePrivateKey(const Key& key, const std::string& path);
// A private key, or else a public key, from a PEM file; empty when it holds neither or the key
// is not Ed25519.
Key ReadKey(const std::string& path);
bool IsPrivate(const Key& key);
trust::PublicKey RawPublicKey(const Key& key);
// The signature of `payload`'s pre-authentication encoding by the private `key`; false on failure.
bool Sign(const Key& key, const std::string& payload, trust::Signature& out);

}  // namespace update::signer
