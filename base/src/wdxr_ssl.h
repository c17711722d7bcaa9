// TLS layer of the appliance-transfer client: context and session with the built-in client
// credentials, cipher lists, one handshake step, shutdown; and the AES-128-CBC buffer cipher
// under which those credentials are stored in the program. Nothing here logs.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct x509_st X509;

int ssl_create_new(SSL** ssl, SSL_CTX** ctx, int sock, uint8_t cipher_flags);
const char* ssl_cipher_list(uint8_t cipher_flags);
bool is_fips_cc_enabled();
bool forced_low_crypto();
// 0 handshake done, 1 wants to read, 2 wants to write, -1 failed.
int ssl_connect(SSL* ssl);
// 0 when the peer presented a certificate and it verified against the built-in CA certificates.
int ssl_verify_cert(SSL* ssl);
void ssl_disconnect(SSL* ssl, SSL_CTX* ctx);
const char* ssl_res_str(int code);

int Aes128CBCEncBuffer(const unsigned char* in, int in_len, unsigned char** out, int* out_len);
int Aes128CBCDecBuffer(const unsigned char* in, int in_len, unsigned char** out, int* out_len);
void FreeSecBuffer(void* buffer);

int SetSSLCa(SSL_CTX* ctx);
int SetSSLCertAndKey(SSL_CTX* ctx);
X509* GetX509Ca();
// kind: 0 second certificate, 1 its key, 2 CA certificates.
int GetSSLIPSCertOrKey(unsigned char* dest, int32_t size, int kind);
int server_key_passwd_cb(char* buf, int size, int rwflag, void* userdata);

const char* get_brw_cert_location();
const char* get_brw_priv_key_location();
const char* get_ca_cert_location();
