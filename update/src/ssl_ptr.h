// Owners for OpenSSL handles (base::CPtr), so that every early return frees what was made.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <memory>

#include "c_ptr.h"

namespace update {

using X509Ptr = base::CPtr<X509, X509_free>;
using EvpKeyPtr = base::CPtr<EVP_PKEY, EVP_PKEY_free>;
using EvpKeyCtxPtr = base::CPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtxPtr = base::CPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using BioPtr = base::CPtr<BIO, BIO_free>;
// A BIO chain, freed whole.
using BioChainPtr = base::CPtr<BIO, BIO_free_all>;
using OcspResponsePtr = base::CPtr<OCSP_RESPONSE, OCSP_RESPONSE_free>;
using OcspBasicPtr = base::CPtr<OCSP_BASICRESP, OCSP_BASICRESP_free>;
using OcspCertIdPtr = base::CPtr<OCSP_CERTID, OCSP_CERTID_free>;
using CipherPtr = base::CPtr<EVP_CIPHER, EVP_CIPHER_free>;
using CipherCtxPtr = base::CPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using ProviderPtr = base::CPtr<OSSL_PROVIDER, OSSL_PROVIDER_unload>;

}  // namespace update
