// The OpenSSL entry points, bound by name at run time into one process-wide table.
// The OpenSSL headers are used for their types only; nothing here links OpenSSL.
#ifndef CRYPTO_OPENSSL_API_H
#define CRYPTO_OPENSSL_API_H

#include <openssl/aes.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <tuple>
#include <utility>

#include "QMT.h"

// The version from which OpenSSL initialises itself and the version-flexible
// methods replace the numbered ones (1.1.1a).
#define OPENSSL_VERSION_1_1_1A 0x1010101Fu
// OpenSSL's number holds one hex digit for the major version, two each for minor, fix and patch
// letter, and one for the status. 0x1000201F therefore reads 1, 00, 02, 01 (the letter a) and F
// for a release. Because the major version sits highest, plain integer comparison orders releases:
// 0x1000201F is below 0x1010101F, which is below any 3.x number. GetOpenSSLVersion stores exactly
// this value when the version text names 1.0.2a.
#define OPENSSL_VERSION_1_0_2A 0x1000201Fu

namespace Kavrin {

// Shapes of the callbacks of libraries older than 1.1.1a.
typedef void (*OPENSSL_LOCKING_CB)(int iMode, int n, const char* pFile, int iLine);
// Passed to CRYPTO_set_id_callback. The library hands over no argument, so the callback has to
// identify the calling thread by itself, and two threads running at the same time must not get the
// same number. OpenSSL before 1.1.0 uses the answer to tell which thread owns a lock or an error
// queue.
typedef unsigned long (*OPENSSL_THREADID_CB)(void);
// The optional last argument of ECDH_compute_key. It receives the raw shared secret in pIn and
// writes the derived key to pOut; *pOutLen holds the capacity on entry and the length written on
// return. Returning null makes the whole computation fail. When null is passed instead of a
// function, OpenSSL copies the raw secret itself, cut to the output size if that is smaller.
typedef void* (*OPENSSL_ECDH_KDF)(const void* pIn, size_t nInLen, void* pOut, size_t* pOutLen);
// Called by a DTLS server to make the cookie for a HelloVerifyRequest. It writes the cookie into
// the buffer and its length through the last pointer, and returns 1, or 0 to give up. The length
// travels in one byte, so a cookie can have at most 255 bytes. The cookie should depend on the
// peer's address and a server secret, so that the verify callback can recompute it without stored
// state.
typedef int (*OPENSSL_COOKIE_GEN_CB)(SSL*, unsigned char*, unsigned int*);
// The counterpart of OPENSSL_COOKIE_GEN_CB: it gets the cookie echoed by the client with its
// length and returns 1 to accept it or 0 to refuse it. Both callbacks are set on the SSL_CTX and
// must agree on the cookie's form, because what one generates is what the other has to recognise,
// possibly on a different SSL object.
typedef int (*OPENSSL_COOKIE_VERIFY_CB)(SSL*, const unsigned char*, unsigned int);

// Selects the library handle a row is looked up in. LoadAPI compares a row's module with this
// value alone: a match uses hSSLCom, and every other value falls to hEAYCom. A third module number
// would therefore be looked up in the crypto handle without any error until LoadAPI is extended.
#define OSSL_M_SSL 0
// Rows name the handle to ask, which need not be the library that defines the function.
// CRYPTO_free shows this: it has one row for each module, bound to the separate members
// m_fnSSL_CRYPTO_free and m_fnCRYPTO_free. Changing a row's module changes the handle its name is
// asked from, not the member it fills.
#define OSSL_M_CRYPTO 1

// X(member, looked-up name, module, checked by IsAllAPILoaded, result, (parameters))
// in table order; 213 look-ups.
#define OPENSSL_API_ENTRIES(X)                                                                                        \
    X(SSL_library_init, "SSL_library_init", OSSL_M_SSL, 1, int, (void))                                               \
    X(SSLeay_version, "SSLeay_version", OSSL_M_CRYPTO, 1, const char*, (int))                                         \
    X(OpenSSL_version, "OpenSSL_version", OSSL_M_CRYPTO, 1, const char*, (int))                                       \
    X(OpenSSL_version_num, "OpenSSL_version_num", OSSL_M_CRYPTO, 1, unsigned long, (void))                            \
    X(OpenSSL_add_all_ciphers, "OpenSSL_add_all_ciphers", OSSL_M_CRYPTO, 1, void, (void))                             \
    X(OpenSSL_add_all_digests, "OpenSSL_add_all_digests", OSSL_M_CRYPTO, 1, void, (void))                             \
    X(SSL_CTX_set_ssl_version, "SSL_CTX_set_ssl_version", OSSL_M_SSL, 1, int, (SSL_CTX*, const SSL_METHOD*))          \
    X(SSLv2_method, "SSLv2_method", OSSL_M_SSL, 1, const SSL_METHOD*, (void))                                         \
    X(SSLv2_client_method, "SSLv2_client_method", OSSL_M_SSL, 1, const SSL_METHOD*, (void))                           \
    X(SSLv2_server_method, "SSLv2_server_method", OSSL_M_SSL, 1, const SSL_METHOD*, (void))                           \
    X(SSLv3_method, "SSLv3_method", OSSL_M_SSL, 1, const SSL_METHOD*, (void))                                         \
    X(SSLv3_client_method, "SSLv3_client_method", OSSL_M_SSL, 1, const SSL_METHOD*, (void))                           \
    X(SSLv3_server_method, "SSLv3_server_method", OSSL_M_SSL, 1, const SSL_METHOD*, (void))                           \
    X(SSLv23_method, "SSLv23_method", OSSL_M_SSL, 1, const SSL_METHOD*, (void))                                       \
    X(SSLv23_client_method, "SSLv23_client_method", OSSL_M_SSL, 1, const SSL_METHOD*, (void))                         \
    X(SSLv23_server_method, "SSLv23_server_method", OSSL_M_SSL, 1, const SSL_METHOD*, (void))                         \
    X(TLSv1_method, "TLSv1_method", OSSL_M_SSL, 1, const SSL_METHOD*, (void))                                         \
    X(TLSv1_client_method, "TLSv1_client_method", OSSL_M_SSL, 1, const SSL_METHOD*, (void))                           \
    X(TLSv1_server_method, "TLSv1_server_method", OSSL_M_SSL, 1, const SSL_METHOD*, (void))                           \
    X(TLSv1_1_method, "TLSv1_1_method", OSSL_M_SSL, 1, const SSL_METHOD*, (void))                                     \
    X(TLSv1_1_client_method, "TLSv1_1_client_method", OSSL_M_SSL, 1, const SSL_METHOD*, (void))                       \
    X(TLSv1_1_server_method, "TLSv1_1_server_method", OSSL_M_SSL, 1, const SSL_METHOD*, (void))                       \
    X(TLSv1_2_method, "TLSv1_2_method", OSSL_M_SSL, 1, const SSL_METHOD*, (void))                                     \
    X(TLSv1_2_client_method, "TLSv1_2_client_method", OSSL_M_SSL, 1, const SSL_METHOD*, (void))                       \
    X(TLSv1_2_server_method, "TLSv1_2_server_method", OSSL_M_SSL, 1, const SSL_METHOD*, (void))                       \
    X(TLS_method, "TLS_method", OSSL_M_SSL, 1, const SSL_METHOD*, (void))                                             \
    X(TLS_client_method, "TLS_client_method", OSSL_M_SSL, 1, const SSL_METHOD*, (void))                               \
    X(TLS_server_method, "TLS_server_method", OSSL_M_SSL, 1, const SSL_METHOD*, (void))                               \
    X(DTLSv1_method, "DTLSv1_method", OSSL_M_SSL, 0, const SSL_METHOD*, (void))                                       \
    X(DTLSv1_client_method, "DTLSv1_client_method", OSSL_M_SSL, 0, const SSL_METHOD*, (void))                         \
    X(DTLSv1_server_method, "DTLSv1_server_method", OSSL_M_SSL, 0, const SSL_METHOD*, (void))                         \
    X(DTLSv1_2_method, "DTLSv1_2_method", OSSL_M_SSL, 0, const SSL_METHOD*, (void))                                   \
    X(DTLSv1_2_client_method, "DTLSv1_2_client_method", OSSL_M_SSL, 0, const SSL_METHOD*, (void))                     \
    X(DTLSv1_2_server_method, "DTLSv1_2_server_method", OSSL_M_SSL, 0, const SSL_METHOD*, (void))                     \
    X(DTLS_method, "DTLS_method", OSSL_M_SSL, 0, const SSL_METHOD*, (void))                                           \
    X(DTLS_client_method, "DTLS_client_method", OSSL_M_SSL, 0, const SSL_METHOD*, (void))                             \
    X(DTLS_server_method, "DTLS_server_method", OSSL_M_SSL, 0, const SSL_METHOD*, (void))                             \
    X(SSL_CTX_load_verify_locations, "SSL_CTX_load_verify_locations", OSSL_M_SSL, 1, int,                             \
      (SSL_CTX*, const char*, const char*))                                                                           \
    X(SSL_CTX_set_verify, "SSL_CTX_set_verify", OSSL_M_SSL, 1, void, (SSL_CTX*, int, SSL_verify_cb))                  \
    X(SSL_set_verify, "SSL_set_verify", OSSL_M_SSL, 1, void, (SSL*, int, SSL_verify_cb))                              \
    X(SSL_set_verify_depth, "SSL_set_verify_depth", OSSL_M_SSL, 1, void, (SSL*, int))                                 \
    X(SSL_CTX_set_default_verify_paths, "SSL_CTX_set_default_verify_paths", OSSL_M_SSL, 1, int, (SSL_CTX*))           \
    X(SSL_CTX_set_session_id_context, "SSL_CTX_set_session_id_context", OSSL_M_SSL, 1, int,                           \
      (SSL_CTX*, const unsigned char*, unsigned int))                                                                 \
    X(SSL_CTX_use_PrivateKey_file, "SSL_CTX_use_PrivateKey_file", OSSL_M_SSL, 1, int, (SSL_CTX*, const char*, int))   \
    X(SSL_use_PrivateKey_file, "SSL_use_PrivateKey_file", OSSL_M_SSL, 1, int, (SSL*, const char*, int))               \
    X(SSL_CTX_use_certificate_file, "SSL_CTX_use_certificate_file", OSSL_M_SSL, 1, int, (SSL_CTX*, const char*, int)) \
    X(SSL_use_certificate_file, "SSL_use_certificate_file", OSSL_M_SSL, 1, int, (SSL*, const char*, int))             \
    X(SSL_CTX_check_private_key, "SSL_CTX_check_private_key", OSSL_M_SSL, 1, int, (const SSL_CTX*))                   \
    X(SSL_check_private_key, "SSL_check_private_key", OSSL_M_SSL, 1, int, (const SSL*))                               \
    X(SSL_CTX_set_alpn_protos, "SSL_CTX_set_alpn_protos", OSSL_M_SSL, 1, int,                                         \
      (SSL_CTX*, const unsigned char*, unsigned int))                                                                 \
    X(SSL_set_alpn_protos, "SSL_set_alpn_protos", OSSL_M_SSL, 1, int, (SSL*, const unsigned char*, unsigned int))     \
    X(SSL_CTX_set_alpn_select_cb, "SSL_CTX_set_alpn_select_cb", OSSL_M_SSL, 1, void,                                  \
      (SSL_CTX*, SSL_CTX_alpn_select_cb_func, void*))                                                                 \
    X(SSL_get0_alpn_selected, "SSL_get0_alpn_selected", OSSL_M_SSL, 1, void,                                          \
      (const SSL*, const unsigned char**, unsigned int*))                                                             \
    X(SSL_select_next_proto, "SSL_select_next_proto", OSSL_M_SSL, 1, int,                                             \
      (unsigned char**, unsigned char*, const unsigned char*, unsigned int, const unsigned char*, unsigned int))      \
    X(SSL_CTX_set_cipher_list, "SSL_CTX_set_cipher_list", OSSL_M_SSL, 1, int, (SSL_CTX*, const char*))                \
    X(SSL_set_cipher_list, "SSL_set_cipher_list", OSSL_M_SSL, 1, int, (SSL*, const char*))                            \
    X(SSL_CTX_set_cookie_generate_cb, "SSL_CTX_set_cookie_generate_cb", OSSL_M_SSL, 1, void,                          \
      (SSL_CTX*, OPENSSL_COOKIE_GEN_CB))                                                                              \
    X(SSL_CTX_set_cookie_verify_cb, "SSL_CTX_set_cookie_verify_cb", OSSL_M_SSL, 1, void,                              \
      (SSL_CTX*, OPENSSL_COOKIE_VERIFY_CB))                                                                           \
    X(SSL_get_rbio, "SSL_get_rbio", OSSL_M_SSL, 1, BIO*, (const SSL*))                                                \
    X(SSL_get_wbio, "SSL_get_wbio", OSSL_M_SSL, 1, BIO*, (const SSL*))                                                \
    X(SSL_CTX_set_timeout, "SSL_CTX_set_timeout", OSSL_M_SSL, 1, long, (SSL_CTX*, long))                              \
    X(SSL_CTX_new, "SSL_CTX_new", OSSL_M_SSL, 1, SSL_CTX*, (const SSL_METHOD*))                                       \
    X(SSL_new, "SSL_new", OSSL_M_SSL, 1, SSL*, (SSL_CTX*))                                                            \
    X(SSL_CTX_free, "SSL_CTX_free", OSSL_M_SSL, 1, void, (SSL_CTX*))                                                  \
    X(SSL_free, "SSL_free", OSSL_M_SSL, 1, void, (SSL*))                                                              \
    X(SSL_CTX_ctrl, "SSL_CTX_ctrl", OSSL_M_SSL, 1, long, (SSL_CTX*, int, long, void*))                                \
    X(SSL_CTX_set_options, "SSL_CTX_set_options", OSSL_M_SSL, 1, uint64_t, (SSL_CTX*, uint64_t))                      \
    X(SSL_ctrl, "SSL_ctrl", OSSL_M_SSL, 1, long, (SSL*, int, long, void*))                                            \
    X(SSL_set_options, "SSL_set_options", OSSL_M_SSL, 1, uint64_t, (SSL*, uint64_t))                                  \
    X(SSL_set_fd, "SSL_set_fd", OSSL_M_SSL, 1, int, (SSL*, int))                                                      \
    X(SSL_connect, "SSL_connect", OSSL_M_SSL, 1, int, (SSL*))                                                         \
    X(SSL_shutdown, "SSL_shutdown", OSSL_M_SSL, 1, int, (SSL*))                                                       \
    X(SSL_write, "SSL_write", OSSL_M_SSL, 1, int, (SSL*, const void*, int))                                           \
    X(SSL_read, "SSL_read", OSSL_M_SSL, 1, int, (SSL*, void*, int))                                                   \
    X(SSL_accept, "SSL_accept", OSSL_M_SSL, 1, int, (SSL*))                                                           \
    X(SSL_get_error, "SSL_get_error", OSSL_M_SSL, 1, int, (const SSL*, int))                                          \
    X(SSL_pending, "SSL_pending", OSSL_M_SSL, 1, int, (const SSL*))                                                   \
    X(DTLSv1_listen, "DTLSv1_listen", OSSL_M_SSL, 0, int, (SSL*, void*))                                              \
    X(CRYPTO_malloc, "CRYPTO_malloc", OSSL_M_SSL, 0, void*, (size_t, const char*, int))                               \
    X(SSL_CRYPTO_free, "CRYPTO_free", OSSL_M_SSL, 0, void, (void*, const char*, int))                                 \
    X(BIO_new, "BIO_new", OSSL_M_CRYPTO, 1, BIO*, (const BIO_METHOD*))                                                \
    X(BIO_free, "BIO_free", OSSL_M_CRYPTO, 1, int, (BIO*))                                                            \
    X(BIO_s_mem, "BIO_s_mem", OSSL_M_CRYPTO, 1, const BIO_METHOD*, (void))                                            \
    X(SSL_set_bio, "SSL_set_bio", OSSL_M_SSL, 1, void, (SSL*, BIO*, BIO*))                                            \
    X(BIO_read, "BIO_read", OSSL_M_CRYPTO, 1, int, (BIO*, void*, int))                                                \
    X(BIO_write, "BIO_write", OSSL_M_CRYPTO, 1, int, (BIO*, const void*, int))                                        \
    X(BIO_ctrl, "BIO_ctrl", OSSL_M_CRYPTO, 1, long, (BIO*, int, long, void*))                                         \
    X(BIO_new_mem_buf, "BIO_new_mem_buf", OSSL_M_CRYPTO, 1, BIO*, (const void*, int))                                 \
    X(BIO_new_dgram, "BIO_new_dgram", OSSL_M_CRYPTO, 1, BIO*, (int, int))                                             \
    X(BIO_int_ctrl, "BIO_int_ctrl", OSSL_M_CRYPTO, 1, long, (BIO*, int, long, int))                                   \
    X(CRYPTO_free, "CRYPTO_free", OSSL_M_CRYPTO, 1, void, (void*, const char*, int))                                  \
    X(CRYPTO_num_locks, "CRYPTO_num_locks", OSSL_M_CRYPTO, 1, int, (void))                                            \
    X(CRYPTO_set_id_callback, "CRYPTO_set_id_callback", OSSL_M_CRYPTO, 1, void, (OPENSSL_THREADID_CB))                \
    X(CRYPTO_set_locking_callback, "CRYPTO_set_locking_callback", OSSL_M_CRYPTO, 1, void, (OPENSSL_LOCKING_CB))       \
    X(SSL_CTX_get_cert_store, "SSL_CTX_get_cert_store", OSSL_M_SSL, 1, X509_STORE*, (const SSL_CTX*))                 \
    X(SSL_CTX_set_cert_store, "SSL_CTX_set_cert_store", OSSL_M_SSL, 1, void, (SSL_CTX*, X509_STORE*))                 \
    X(X509_free, "X509_free", OSSL_M_CRYPTO, 1, void, (X509*))                                                        \
    X(X509_getm_notBefore, "X509_getm_notBefore", OSSL_M_CRYPTO, 1, ASN1_TIME*, (const X509*))                        \
    X(X509_getm_notAfter, "X509_getm_notAfter", OSSL_M_CRYPTO, 1, ASN1_TIME*, (const X509*))                          \
    X(X509_STORE_CTX_get_current_cert, "X509_STORE_CTX_get_current_cert", OSSL_M_CRYPTO, 1, X509*,                    \
      (const X509_STORE_CTX*))                                                                                        \
    X(X509_STORE_new, "X509_STORE_new", OSSL_M_CRYPTO, 1, X509_STORE*, (void))                                        \
    X(X509_STORE_CTX_cleanup, "X509_STORE_CTX_cleanup", OSSL_M_CRYPTO, 1, void, (X509_STORE_CTX*))                    \
    X(X509_STORE_add_cert, "X509_STORE_add_cert", OSSL_M_CRYPTO, 1, int, (X509_STORE*, X509*))                        \
    X(X509_verify_cert, "X509_verify_cert", OSSL_M_CRYPTO, 1, int, (X509_STORE_CTX*))                                 \
    X(X509_get_issuer_name, "X509_get_issuer_name", OSSL_M_CRYPTO, 1, X509_NAME*, (const X509*))                      \
    X(X509_NAME_oneline, "X509_NAME_oneline", OSSL_M_CRYPTO, 1, char*, (const X509_NAME*, char*, int))                \
    X(X509_get_subject_name, "X509_get_subject_name", OSSL_M_CRYPTO, 1, X509_NAME*, (const X509*))                    \
    X(EVP_sha1, "EVP_sha1", OSSL_M_CRYPTO, 1, const EVP_MD*, (void))                                                  \
    X(EVP_sha256, "EVP_sha256", OSSL_M_CRYPTO, 1, const EVP_MD*, (void))                                              \
    X(EVP_sha384, "EVP_sha384", OSSL_M_CRYPTO, 1, const EVP_MD*, (void))                                              \
    X(HMAC, "HMAC", OSSL_M_CRYPTO, 1, unsigned char*,                                                                 \
      (const EVP_MD*, const void*, int, const unsigned char*, size_t, unsigned char*, unsigned int*))                 \
    X(EVP_sm3, "EVP_sm3", OSSL_M_CRYPTO, 0, const EVP_MD*, (void))                                                    \
    X(EVP_MD_CTX_new, "EVP_MD_CTX_new", OSSL_M_CRYPTO, 0, EVP_MD_CTX*, (void))                                        \
    X(EVP_MD_CTX_reset, "EVP_MD_CTX_reset", OSSL_M_CRYPTO, 0, int, (EVP_MD_CTX*))                                     \
    X(EVP_DigestInit_ex, "EVP_DigestInit_ex", OSSL_M_CRYPTO, 0, int, (EVP_MD_CTX*, const EVP_MD*, ENGINE*))           \
    X(EVP_DigestUpdate, "EVP_DigestUpdate", OSSL_M_CRYPTO, 0, int, (EVP_MD_CTX*, const void*, size_t))                \
    X(EVP_DigestFinal_ex, "EVP_DigestFinal_ex", OSSL_M_CRYPTO, 0, int, (EVP_MD_CTX*, unsigned char*, unsigned int*))  \
    X(EVP_MD_CTX_free, "EVP_MD_CTX_free", OSSL_M_CRYPTO, 0, void, (EVP_MD_CTX*))                                      \
    X(SHA256, "SHA256", OSSL_M_CRYPTO, 1, unsigned char*, (const unsigned char*, size_t, unsigned char*))             \
    X(SHA256_Init, "SHA256_Init", OSSL_M_CRYPTO, 1, int, (SHA256_CTX*))                                               \
    X(SHA256_Update, "SHA256_Update", OSSL_M_CRYPTO, 1, int, (SHA256_CTX*, const void*, size_t))                      \
    X(SHA256_Final, "SHA256_Final", OSSL_M_CRYPTO, 1, int, (unsigned char*, SHA256_CTX*))                             \
    X(SHA384, "SHA384", OSSL_M_CRYPTO, 1, unsigned char*, (const unsigned char*, size_t, unsigned char*))             \
    X(SHA512, "SHA512", OSSL_M_CRYPTO, 1, unsigned char*, (const unsigned char*, size_t, unsigned char*))             \
    X(MD5, "MD5", OSSL_M_CRYPTO, 1, unsigned char*, (const unsigned char*, size_t, unsigned char*))                   \
    X(PKCS5_PBKDF2_HMAC, "PKCS5_PBKDF2_HMAC", OSSL_M_CRYPTO, 1, int,                                                  \
      (const char*, int, const unsigned char*, int, int, const EVP_MD*, int, unsigned char*))                         \
    X(BN_new, "BN_new", OSSL_M_CRYPTO, 1, BIGNUM*, (void))                                                            \
    X(BN_free, "BN_free", OSSL_M_CRYPTO, 1, void, (BIGNUM*))                                                          \
    X(BN_set_word, "BN_set_word", OSSL_M_CRYPTO, 1, int, (BIGNUM*, BN_ULONG))                                         \
    X(RSA_new, "RSA_new", OSSL_M_CRYPTO, 1, RSA*, (void))                                                             \
    X(RSA_free, "RSA_free", OSSL_M_CRYPTO, 1, void, (RSA*))                                                           \
    X(RSA_generate_key_ex, "RSA_generate_key_ex", OSSL_M_CRYPTO, 1, int, (RSA*, int, BIGNUM*, BN_GENCB*))             \
    X(i2d_RSAPublicKey, "i2d_RSAPublicKey", OSSL_M_CRYPTO, 1, int, (const RSA*, unsigned char**))                     \
    X(i2d_RSAPrivateKey, "i2d_RSAPrivateKey", OSSL_M_CRYPTO, 1, int, (const RSA*, unsigned char**))                   \
    X(d2i_RSAPublicKey, "d2i_RSAPublicKey", OSSL_M_CRYPTO, 0, RSA*, (RSA**, const unsigned char**, long))             \
    X(d2i_RSAPrivateKey, "d2i_RSAPrivateKey", OSSL_M_CRYPTO, 1, RSA*, (RSA**, const unsigned char**, long))           \
    X(RSA_private_decrypt, "RSA_private_decrypt", OSSL_M_CRYPTO, 1, int,                                              \
      (int, const unsigned char*, unsigned char*, RSA*, int))                                                         \
    X(AES_set_encrypt_key, "AES_set_encrypt_key", OSSL_M_CRYPTO, 1, int, (const unsigned char*, int, AES_KEY*))       \
    X(AES_set_decrypt_key, "AES_set_decrypt_key", OSSL_M_CRYPTO, 1, int, (const unsigned char*, int, AES_KEY*))       \
    X(AES_cbc_encrypt, "AES_cbc_encrypt", OSSL_M_CRYPTO, 1, void,                                                     \
      (const unsigned char*, unsigned char*, size_t, const AES_KEY*, unsigned char*, int))                            \
    X(AES_ecb_encrypt, "AES_ecb_encrypt", OSSL_M_CRYPTO, 1, void,                                                     \
      (const unsigned char*, unsigned char*, const AES_KEY*, int))                                                    \
    X(d2i_PKCS12_bio, "d2i_PKCS12_bio", OSSL_M_CRYPTO, 1, PKCS12*, (BIO*, PKCS12**))                                  \
    X(PKCS12_parse, "PKCS12_parse", OSSL_M_CRYPTO, 1, int,                                                            \
      (PKCS12*, const char*, EVP_PKEY**, X509**, STACK_OF(X509)**))                                                   \
    X(PKCS12_free, "PKCS12_free", OSSL_M_CRYPTO, 1, void, (PKCS12*))                                                  \
    X(RAND_bytes, "RAND_bytes", OSSL_M_CRYPTO, 1, int, (unsigned char*, int))                                         \
    X(ERR_error_string, "ERR_error_string", OSSL_M_CRYPTO, 1, char*, (unsigned long, char*))                          \
    X(ERR_get_error, "ERR_get_error", OSSL_M_CRYPTO, 1, unsigned long, (void))                                        \
    X(EVP_sm4_cbc, "EVP_sm4_cbc", OSSL_M_CRYPTO, 0, const EVP_CIPHER*, (void))                                        \
    X(EVP_sm4_ecb, "EVP_sm4_ecb", OSSL_M_CRYPTO, 0, const EVP_CIPHER*, (void))                                        \
    X(EVP_sm4_cfb128, "EVP_sm4_cfb128", OSSL_M_CRYPTO, 0, const EVP_CIPHER*, (void))                                  \
    X(EVP_sm4_ofb, "EVP_sm4_ofb", OSSL_M_CRYPTO, 0, const EVP_CIPHER*, (void))                                        \
    X(EVP_sm4_ctr, "EVP_sm4_ctr", OSSL_M_CRYPTO, 0, const EVP_CIPHER*, (void))                                        \
    X(EVP_CIPHER_get_block_size, "EVP_CIPHER_get_block_size", OSSL_M_CRYPTO, 0, int, (const EVP_CIPHER*))             \
    X(EVP_CIPHER_CTX_set_padding, "EVP_CIPHER_CTX_set_padding", OSSL_M_CRYPTO, 0, int, (EVP_CIPHER_CTX*, int))        \
    X(EVP_CIPHER_CTX_new, "EVP_CIPHER_CTX_new", OSSL_M_CRYPTO, 1, EVP_CIPHER_CTX*, (void))                            \
    X(EVP_aes_128_gcm, "EVP_aes_128_gcm", OSSL_M_CRYPTO, 1, const EVP_CIPHER*, (void))                                \
    X(EVP_aes_256_gcm, "EVP_aes_256_gcm", OSSL_M_CRYPTO, 1, const EVP_CIPHER*, (void))                                \
    X(EVP_chacha20, "EVP_chacha20", OSSL_M_CRYPTO, 1, const EVP_CIPHER*, (void))                                      \
    X(EVP_EncryptInit_ex, "EVP_EncryptInit_ex", OSSL_M_CRYPTO, 1, int,                                                \
      (EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*, const unsigned char*, const unsigned char*))                      \
    X(EVP_DecryptInit_ex, "EVP_DecryptInit_ex", OSSL_M_CRYPTO, 1, int,                                                \
      (EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*, const unsigned char*, const unsigned char*))                      \
    X(EVP_CIPHER_CTX_ctrl, "EVP_CIPHER_CTX_ctrl", OSSL_M_CRYPTO, 1, int, (EVP_CIPHER_CTX*, int, int, void*))          \
    X(EVP_EncryptUpdate, "EVP_EncryptUpdate", OSSL_M_CRYPTO, 1, int,                                                  \
      (EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int))                                             \
    X(EVP_DecryptUpdate, "EVP_DecryptUpdate", OSSL_M_CRYPTO, 1, int,                                                  \
      (EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int))                                             \
    X(EVP_EncryptFinal_ex, "EVP_EncryptFinal_ex", OSSL_M_CRYPTO, 1, int, (EVP_CIPHER_CTX*, unsigned char*, int*))     \
    X(EVP_DecryptFinal_ex, "EVP_DecryptFinal_ex", OSSL_M_CRYPTO, 1, int, (EVP_CIPHER_CTX*, unsigned char*, int*))     \
    X(EVP_CIPHER_CTX_free, "EVP_CIPHER_CTX_free", OSSL_M_CRYPTO, 1, void, (EVP_CIPHER_CTX*))                          \
    X(EC_KEY_new, "EC_KEY_new", OSSL_M_CRYPTO, 1, EC_KEY*, (void))                                                    \
    X(EC_KEY_new_by_curve_name, "EC_KEY_new_by_curve_name", OSSL_M_CRYPTO, 1, EC_KEY*, (int))                         \
    X(EC_KEY_free, "EC_KEY_free", OSSL_M_CRYPTO, 1, void, (EC_KEY*))                                                  \
    X(EC_POINT_free, "EC_POINT_free", OSSL_M_CRYPTO, 1, void, (EC_POINT*))                                            \
    X(EC_KEY_generate_key, "EC_KEY_generate_key", OSSL_M_CRYPTO, 1, int, (EC_KEY*))                                   \
    X(EC_KEY_get0_public_key, "EC_KEY_get0_public_key", OSSL_M_CRYPTO, 1, const EC_POINT*, (const EC_KEY*))           \
    X(EC_KEY_get0_private_key, "EC_KEY_get0_private_key", OSSL_M_CRYPTO, 1, const BIGNUM*, (const EC_KEY*))           \
    X(EC_KEY_set_public_key, "EC_KEY_set_public_key", OSSL_M_CRYPTO, 1, int, (EC_KEY*, const EC_POINT*))              \
    X(EC_KEY_set_private_key, "EC_KEY_set_private_key", OSSL_M_CRYPTO, 1, int, (EC_KEY*, const BIGNUM*))              \
    X(EC_GROUP_new_by_curve_name, "EC_GROUP_new_by_curve_name", OSSL_M_CRYPTO, 0, EC_GROUP*, (int))                   \
    X(EC_GROUP_get0_order, "EC_GROUP_get0_order", OSSL_M_CRYPTO, 0, const BIGNUM*, (const EC_GROUP*))                 \
    X(EC_POINT_mul, "EC_POINT_mul", OSSL_M_CRYPTO, 0, int,                                                            \
      (const EC_GROUP*, EC_POINT*, const BIGNUM*, const EC_POINT*, const BIGNUM*, BN_CTX*))                           \
    X(EC_GROUP_free, "EC_GROUP_free", OSSL_M_CRYPTO, 0, void, (EC_GROUP*))                                            \
    X(EC_GROUP_get0_cofactor, "EC_GROUP_get0_cofactor", OSSL_M_CRYPTO, 0, const BIGNUM*, (const EC_GROUP*))           \
    X(EC_GROUP_get0_generator, "EC_GROUP_get0_generator", OSSL_M_CRYPTO, 0, const EC_POINT*, (const EC_GROUP*))       \
    X(EC_POINT_is_at_infinity, "EC_POINT_is_at_infinity", OSSL_M_CRYPTO, 0, int, (const EC_GROUP*, const EC_POINT*))  \
    X(EC_POINT_is_on_curve, "EC_POINT_is_on_curve", OSSL_M_CRYPTO, 0, int,                                            \
      (const EC_GROUP*, const EC_POINT*, BN_CTX*))                                                                    \
    X(EC_POINT_set_affine_coordinates_GFp, "EC_POINT_set_affine_coordinates_GFp", OSSL_M_CRYPTO, 0, int,              \
      (const EC_GROUP*, EC_POINT*, const BIGNUM*, const BIGNUM*, BN_CTX*))                                            \
    X(EC_POINT_get_affine_coordinates_GFp, "EC_POINT_get_affine_coordinates_GFp", OSSL_M_CRYPTO, 0, int,              \
      (const EC_GROUP*, const EC_POINT*, BIGNUM*, BIGNUM*, BN_CTX*))                                                  \
    X(ECDH_KDF_X9_62, "ECDH_KDF_X9_62", OSSL_M_CRYPTO, 0, int,                                                        \
      (unsigned char*, size_t, const unsigned char*, size_t, const unsigned char*, size_t, const EVP_MD*))            \
    X(EC_KEY_get0_group, "EC_KEY_get0_group", OSSL_M_CRYPTO, 1, const EC_GROUP*, (const EC_KEY*))                     \
    X(EC_GROUP_get_degree, "EC_GROUP_get_degree", OSSL_M_CRYPTO, 1, int, (const EC_GROUP*))                           \
    X(ECDH_compute_key, "ECDH_compute_key", OSSL_M_CRYPTO, 1, int,                                                    \
      (void*, size_t, const EC_POINT*, const EC_KEY*, OPENSSL_ECDH_KDF))                                              \
    X(EC_POINT_new, "EC_POINT_new", OSSL_M_CRYPTO, 1, EC_POINT*, (const EC_GROUP*))                                   \
    X(EC_POINT_oct2point, "EC_POINT_oct2point", OSSL_M_CRYPTO, 1, int,                                                \
      (const EC_GROUP*, EC_POINT*, const unsigned char*, size_t, BN_CTX*))                                            \
    X(EC_POINT_point2oct, "EC_POINT_point2oct", OSSL_M_CRYPTO, 1, size_t,                                             \
      (const EC_GROUP*, const EC_POINT*, point_conversion_form_t, unsigned char*, size_t, BN_CTX*))                   \
    X(EC_POINT_point2bn, "EC_POINT_point2bn", OSSL_M_CRYPTO, 1, BIGNUM*,                                              \
      (const EC_GROUP*, const EC_POINT*, point_conversion_form_t, BIGNUM*, BN_CTX*))                                  \
    X(EC_POINT_bn2point, "EC_POINT_bn2point", OSSL_M_CRYPTO, 1, EC_POINT*,                                            \
      (const EC_GROUP*, const BIGNUM*, EC_POINT*, BN_CTX*))                                                           \
    X(d2i_ECPrivateKey, "d2i_ECPrivateKey", OSSL_M_CRYPTO, 1, EC_KEY*, (EC_KEY**, const unsigned char**, long))       \
    X(i2d_ECPrivateKey, "i2d_ECPrivateKey", OSSL_M_CRYPTO, 1, int, (const EC_KEY*, unsigned char**))                  \
    X(i2d_EC_PUBKEY, "i2d_EC_PUBKEY", OSSL_M_CRYPTO, 1, int, (const EC_KEY*, unsigned char**))                        \
    X(d2i_EC_PUBKEY, "d2i_EC_PUBKEY", OSSL_M_CRYPTO, 1, EC_KEY*, (EC_KEY**, const unsigned char**, long))             \
    X(BN_CTX_new, "BN_CTX_new", OSSL_M_CRYPTO, 0, BN_CTX*, (void))                                                    \
    X(BN_CTX_secure_new, "BN_CTX_secure_new", OSSL_M_CRYPTO, 0, BN_CTX*, (void))                                      \
    X(BN_CTX_start, "BN_CTX_start", OSSL_M_CRYPTO, 0, void, (BN_CTX*))                                                \
    X(BN_CTX_get, "BN_CTX_get", OSSL_M_CRYPTO, 0, BIGNUM*, (BN_CTX*))                                                 \
    X(BN_rand_range, "BN_rand_range", OSSL_M_CRYPTO, 0, int, (BIGNUM*, const BIGNUM*))                                \
    X(BN_is_zero, "BN_is_zero", OSSL_M_CRYPTO, 0, int, (const BIGNUM*))                                               \
    X(BN_bin2bn, "BN_bin2bn", OSSL_M_CRYPTO, 0, BIGNUM*, (const unsigned char*, int, BIGNUM*))                        \
    X(BN_bn2binpad, "BN_bn2binpad", OSSL_M_CRYPTO, 0, int, (const BIGNUM*, unsigned char*, int))                      \
    X(BN_CTX_end, "BN_CTX_end", OSSL_M_CRYPTO, 0, void, (BN_CTX*))                                                    \
    X(BN_CTX_free, "BN_CTX_free", OSSL_M_CRYPTO, 0, void, (BN_CTX*))                                                  \
    X(ASN1_OCTET_STRING_new, "ASN1_OCTET_STRING_new", OSSL_M_CRYPTO, 0, ASN1_OCTET_STRING*, (void))                   \
    X(ASN1_OCTET_STRING_set, "ASN1_OCTET_STRING_set", OSSL_M_CRYPTO, 0, int,                                          \
      (ASN1_OCTET_STRING*, const unsigned char*, int))                                                                \
    X(ASN1_OCTET_STRING_free, "ASN1_OCTET_STRING_free", OSSL_M_CRYPTO, 0, void, (ASN1_OCTET_STRING*))                 \
    X(i2d_ASN1_OCTET_STRING, "i2d_ASN1_OCTET_STRING", OSSL_M_CRYPTO, 0, int,                                          \
      (const ASN1_OCTET_STRING*, unsigned char**))                                                                    \
    X(d2i_ASN1_OCTET_STRING, "d2i_ASN1_OCTET_STRING", OSSL_M_CRYPTO, 0, ASN1_OCTET_STRING*,                           \
      (ASN1_OCTET_STRING**, const unsigned char**, long))

// Bound besides the table above: the MD5 digest of the core's HMAC-MD5, the modulus
// size that bounds an RSA decryption, and the AES
// ciphers through which the AES calls reach the processor's AES instructions (fetched
// once where the library fetches, so that no call looks its cipher up again); the
// connection's own data slot (which link a callback serves) and the host-name and IP
// checks of a client's peer certificate.
#define OPENSSL_API_EXTRA_ENTRIES(X)                                                                                  \
    X(EVP_md5, "EVP_md5", OSSL_M_CRYPTO, 0, const EVP_MD*, (void))                                                    \
    X(EVP_aes_128_cbc, "EVP_aes_128_cbc", OSSL_M_CRYPTO, 0, const EVP_CIPHER*, (void))                                \
    X(EVP_aes_256_cbc, "EVP_aes_256_cbc", OSSL_M_CRYPTO, 0, const EVP_CIPHER*, (void))                                \
    X(EVP_aes_128_ecb, "EVP_aes_128_ecb", OSSL_M_CRYPTO, 0, const EVP_CIPHER*, (void))                                \
    X(EVP_aes_256_ecb, "EVP_aes_256_ecb", OSSL_M_CRYPTO, 0, const EVP_CIPHER*, (void))                                \
    X(EVP_CIPHER_fetch, "EVP_CIPHER_fetch", OSSL_M_CRYPTO, 0, EVP_CIPHER*, (OSSL_LIB_CTX*, const char*, const char*)) \
    X(EVP_CIPHER_free, "EVP_CIPHER_free", OSSL_M_CRYPTO, 0, void, (EVP_CIPHER*))                                      \
    X(RSA_size, "RSA_size", OSSL_M_CRYPTO, 0, int, (const RSA*))                                                      \
    X(SSL_set_ex_data, "SSL_set_ex_data", OSSL_M_SSL, 0, int, (SSL*, int, void*))                                     \
    X(SSL_get_ex_data, "SSL_get_ex_data", OSSL_M_SSL, 0, void*, (const SSL*, int))                                    \
    X(SSL_set1_host, "SSL_set1_host", OSSL_M_SSL, 0, int, (SSL*, const char*))                                        \
    X(SSL_get0_param, "SSL_get0_param", OSSL_M_SSL, 0, X509_VERIFY_PARAM*, (SSL*))                                    \
    X(X509_VERIFY_PARAM_set1_ip_asc, "X509_VERIFY_PARAM_set1_ip_asc", OSSL_M_CRYPTO, 0, int,                          \
      (X509_VERIFY_PARAM*, const char*))

// Turns one row into +1 and ignores all its columns, so a list of three rows behind a leading 0
// becomes 0 +1 +1 +1 = 3. It must stay defined: OPENSSL_API_LOOKUPS is expanded again wherever it
// is used, including the loops in OpenSSLAPI.cpp, and an #undef after the assertions would break
// those uses.
#define OPENSSL_API_COUNT_ONE(id, name, module, checked, ret, params) +1
// Adds the row's checked column in place of a constant 1, so rows marked 0 add nothing: columns 1,
// 0, 1 give 0 +(1) +(0) +(1) = 2. The column must be a plain 0 or 1; a 2 would still count as true
// in IsAllAPILoaded but would add twice here and upset the total.
#define OPENSSL_API_CHECKED_ONE(id, name, module, checked, ret, params) +(checked)
// A compile-time constant built from the list itself, and at the same time the boundary between
// the two groups of rows. FindEntry and IsAllAPILoaded use it as their loop limit, while LoadAPI
// goes on to the end of the table. The leading 0 gives the first +1 a left operand and keeps the
// expression valid for an empty list.
#define OPENSSL_API_LOOKUPS (0 OPENSSL_API_ENTRIES(OPENSSL_API_COUNT_ONE))
// Counts the main rows that IsAllAPILoaded requires. The extra list is left out here just as it is
// left out of that method's loop, so the sum equals the number of entries that have to be non-null
// for a TRUE result.
#define OPENSSL_API_CHECKED (0 OPENSSL_API_ENTRIES(OPENSSL_API_CHECKED_ONE))
// Catches a row that was added or dropped by accident, for example in a merge. Whoever adds a row
// on purpose must raise this number, and the next one too when the row is marked as checked. A row
// in the extra list changes neither count. The assertion sees only the number of rows: swapping
// one name for another passes unnoticed.
static_assert(OPENSSL_API_LOOKUPS == 213, "OpenSSL table: 213 look-ups");
// With 213 rows and 160 of them checked, 53 may be absent without failing IsAllAPILoaded, among
// them the DTLS methods, the SM3 and SM4 entries and the BN_CTX group. Flipping a row's checked
// column has to be matched here, so a change in what counts as a complete library cannot slip in
// silently.
static_assert(OPENSSL_API_CHECKED == 160, "OpenSSL table: 160 checked entries");

// One entry of the table as LoadAPI and IsAllAPILoaded walk it.
struct OPENSSL_API_ENTRY_DESC {
    // A string literal from the list, so it lives as long as the program and is not to be freed.
    // It need not match the member's name: the row for m_fnSSL_CRYPTO_free looks up "CRYPTO_free".
    // It is also what FindEntry and the special cases in OpenSSLAPI.cpp compare with, so renaming
    // an entry means changing those strings too.
    const char* pName;     // the name looked up
    const char* pLogName;  // the name IsAllAPILoaded reports
    // Counted in bytes and taken with offsetof, so a row finds its pointer whatever its position
    // in the table. With 8-byte pointers the 4-byte version field is padded to 8, the first entry
    // lies at 8, the second at 16, and row i at 8 + 8 * i. The two CRYPTO_free rows share a name
    // but have different offsets, which is why each fills its own member.
    size_t nOffset;        // of the pointer inside COpenSSLAPI
    // Read by LoadAPI only. It is of no use once the pointer has been bound, since a call goes
    // straight through the member and never returns to the handle it came from.
    int iModule;           // OSSL_M_SSL or OSSL_M_CRYPTO
    // Non-zero when IsAllAPILoaded must find the pointer bound. A zero does not keep LoadAPI from
    // looking the name up; it only means that its absence is neither logged nor counted against
    // the library. The extra rows all carry 0 and lie beyond that method's loop as well, so
    // setting 1 on one of them would have no effect.
    int bChecked;
};

// LoadAPI has to run before any wrapper is used. No constructor sets the pointers, so an object
// that is not static must be zero-initialised first, or the null tests in the wrappers would read
// garbage. LoadAPI writes the members without a lock and should be finished before other threads
// call in; the wrappers are const and only read the pointers. Adding a virtual method or private
// data would upset the offsets the table is built on.
class COpenSSLAPI {
public:
    // 1 once both handles are present (the version may still be unknown), else 0.
    BOOL LoadAPI(void* hSSLCom, void* hEAYCom);
    // Asks the library again on each call and refreshes the stored number as a side effect, so it
    // is not const. It works only on entries that LoadAPI has bound. pVersion may be null when
    // just the stored number is wanted. On FALSE neither *pVersion nor the stored number is
    // touched, so a caller must test the result or give its variable a value beforehand.
    BOOL GetOpenSSLVersion(DWORD* pVersion);
    // Returns the stored number without calling the library or logging, which suits checks made
    // often. The number is set only when GetOpenSSLVersion succeeds. In a zero-initialised object
    // it stays 0 until then, and 0 compares below every release, so code that tests for "at least
    // 1.1.1a" takes an unknown library for an old one.
    DWORD GetVersion() const { return m_dwOpenSSLVeresion; }
    // Stops at the first required entry that is null and logs that one name, so a library lacking
    // several has to be examined repeatedly, or with GetEntryTable, to learn them all. It only
    // reports: FALSE neither clears the table nor blocks the wrappers, and entries that are bound
    // can still be called. TRUE says nothing about the unchecked entries.
    BOOL IsAllAPILoaded();
    // Logs the library's own version text rather than the stored number, so it also helps when
    // GetOpenSSLVersion could not make sense of that text. OpenSSL_version is preferred to the
    // older SSLeay_version; with neither bound, the line says so. A non-zero bRaw sends the line
    // through LogModule_PrintRaw instead of the debug level.
    void PrintOpenSSLVersion(DWORD bRaw);

    // SM2 (GB/T 32918) built from the curve and big-number entries; OpenSSLAPISM2.cpp.
    // Key pair: 97 bytes out, the private scalar (32) then the point 0x04 || X || Y.
    BOOL SSLTrans_SM2CreateKeyPair(BYTE* pKeyPair) const;
    // C1 (65 bytes), C3 (32) and C2 (iLen bytes) for a message of iLen > 0 bytes.
    BOOL SSLTrans_SM2Encrypt(const BYTE* pMsg, int32_t iLen, const BYTE* pPubKey, BYTE* pC1, BYTE* pC3,
                             BYTE* pC2) const;
    // dwLen > 0 bytes of plaintext, written only once C3 matched.
    BOOL SSLTrans_SM2Decrypt(const BYTE* pC1, const BYTE* pC3, const BYTE* pC2, DWORD dwLen, const BYTE* pPriKey,
                             BYTE* pOut) const;

    // The table in order (the extra entries behind the 213 look-ups).
    static const OPENSSL_API_ENTRY_DESC* GetEntryTable(DWORD* pCount);

    // ---- wrappers: a missing entry does nothing or gives the stated value ----
private:
    // Two separate packs let the arguments differ from the parameter types: P comes from the
    // function pointer and A from what the caller passes, and the ordinary conversions happen at
    // the call. With one shared pack, an int given for a long parameter would make deduction fail.
    // Only entries returning void match this signature, so wrapping one that has a result stops at
    // compile time.
    template <class... P, class... A>
    static void CallVoid(void (*fn)(P...), A&&... a)
    {
        // A skipped call leaves no trace, so nothing may be concluded from having returned. Output
        // parameters in particular stay as they were: a caller of SSLTrans_get0_alpn_selected must
        // set its pointer and length to null and 0 first, or it would read uninitialised values
        // when the entry is unbound.
        if (fn != nullptr) fn(std::forward<A>(a)...);
    }
    // The fallback stands before the arguments because the pack has to come last to be deduced. R
    // is deduced from the function's result and from rMissing at once, and the two must agree
    // exactly. A bare 0 beside a function returning BIO* would not compile, which is why
    // OSSL_WRAP_FIXED casts its value to R first.
    template <class R, class... P, class... A>
    static R CallOr(R (*fn)(P...), R rMissing, A&&... a)
    {
        // The result does not tell an unbound entry from a library call that returned the same
        // value. Callers should therefore compare with the documented success value: RAND_bytes
        // succeeds with 1, so a mere non-zero test would take the fallback -1 for success. The
        // arguments have been evaluated by the caller either way, so side effects in them happen
        // even when no call is made.
        return fn != nullptr ? fn(std::forward<A>(a)...) : rMissing;
    }
    // The caller's value for a missing entry comes last.
    template <class R, class... P, class... A>
    static R CallDefault(R (*fn)(P...), A&&... a)
    {
        // SSL_read has three parameters, so its wrapper takes four arguments: the connection, the
        // buffer, the length and the value for an unbound entry. Leaving out the last would make
        // the length count as the fallback and the call one argument short. The compiler would
        // refuse that too, but deep inside the lambda; this message names the real cause.
        static_assert(sizeof...(A) == sizeof...(P) + 1, "the last argument is the missing-entry result");
        // The tuple holds references only, so nothing is copied and arguments keep their identity.
        // Temporaries in the caller's expression live until that full expression ends, which is
        // after this function returns. The tuple must not outlive the call, for instance by being
        // stored or captured for later use.
        auto args = std::forward_as_tuple(std::forward<A>(a)...);
        // The index of the fallback and also the number of real arguments. For SSL_read with four
        // arguments it is 3, so indices 0, 1 and 2 go to the library. For a function without
        // parameters, such as TLS_client_method, the single argument is the fallback, the index is
        // 0 and the library gets none.
        constexpr size_t nLast = sizeof...(A) - 1;
        // The cast lets callers write a simple value for any result type. It has to be a C-style
        // cast: a literal 0 that has passed through a forwarding reference is an ordinary int and
        // no longer converts to a pointer by itself, while the cast still turns it into a null
        // SSL_CTX*. Without it, each caller would have to spell out the exact result type.
        if (fn == nullptr) return (R)std::get<nLast>(args);
        // The index sequence 0 to nLast - 1 unpacks the tuple without its last element, so the
        // fallback never reaches the library. The template parameter list on the lambda needs
        // C++20. Arguments arrive as lvalues, which is harmless because these C functions take
        // everything by value. For a null pointer argument callers must pass nullptr: a forwarded
        // 0 is an int and does not compile for a pointer parameter.
        return [&]<size_t... I>(std::index_sequence<I...>) { return fn(std::get<I>(args)...); }
        (std::make_index_sequence<nLast>{});
    }

public:
// Makes a member template w that calls through m_fn followed by id, so SSLTrans_free(p) reaches
// m_fnSSL_free. Being a template, it is compiled only where it is used; arguments that do not fit
// the entry's signature are reported at the first caller, not here. The members are declared
// further down, which works because the bodies of member functions see the whole class.
#define OSSL_WRAP_VOID(w, id)                      \
    template <class... A>                          \
    void w(A&&... a) const                         \
    {                                              \
        CallVoid(m_fn##id, std::forward<A>(a)...); \
    }
// The call inside decltype is never executed; it only yields the entry's result type, to which v
// is cast. For most rows below that gives -1 or a null pointer. EC_POINT_point2oct returns size_t,
// so there -1 becomes the largest size_t, while OpenSSL itself reports failure with 0: a caller
// must rule out both before using the length.
#define OSSL_WRAP_FIXED(w, id, v)                               \
    template <class... A>                                       \
    auto w(A&&... a) const                                      \
    {                                                           \
        using R = decltype(m_fn##id(std::forward<A>(a)...));    \
        return CallOr(m_fn##id, (R)(v), std::forward<A>(a)...); \
    }
// Unlike the fixed form, it keeps no fallback of its own: the caller adds one as an extra last
// argument, as in SSLTrans_TLS_client_method(nullptr) or SSLTrans_read(p, buf, n, -1). Entries
// that have no wrapper at all, such as SSL_CTX_free, can be reached only through their public m_fn
// member, and whoever calls one that way has to test it for null first.
#define OSSL_WRAP_DEFAULT(w, id)                             \
    template <class... A>                                    \
    auto w(A&&... a) const                                   \
    {                                                        \
        return CallDefault(m_fn##id, std::forward<A>(a)...); \
    }

    // no result
    OSSL_WRAP_VOID(SSLTrans_CTX_set_verify, SSL_CTX_set_verify)
    OSSL_WRAP_VOID(SSLTrans_set_verify, SSL_set_verify)
    OSSL_WRAP_VOID(SSLTrans_set_verify_depth, SSL_set_verify_depth)
    OSSL_WRAP_VOID(SSLTrans_CTX_set_alpn_select_cb, SSL_CTX_set_alpn_select_cb)
    OSSL_WRAP_VOID(SSLTrans_get0_alpn_selected, SSL_get0_alpn_selected)
    OSSL_WRAP_VOID(SSLTrans_CTX_set_cookie_generate_cb, SSL_CTX_set_cookie_generate_cb)
    OSSL_WRAP_VOID(SSLTrans_CTX_set_cookie_verify_cb, SSL_CTX_set_cookie_verify_cb)
    OSSL_WRAP_VOID(SSLTrans_free, SSL_free)
    OSSL_WRAP_VOID(SSLTrans_set_bio, SSL_set_bio)
    OSSL_WRAP_VOID(SSLTrans_CRYPTO_free, CRYPTO_free)
    OSSL_WRAP_VOID(SSLTrans_CTX_set_cert_store, SSL_CTX_set_cert_store)
    OSSL_WRAP_VOID(SSLTrans_EVP_MD_CTX_free, EVP_MD_CTX_free)
    OSSL_WRAP_VOID(SSLTrans_BN_free, BN_free)
    OSSL_WRAP_VOID(SSLTrans_RSA_free, RSA_free)
    OSSL_WRAP_VOID(SSLTrans_AES_cbc_encrypt, AES_cbc_encrypt)
    OSSL_WRAP_VOID(SSLTrans_AES_ecb_encrypt, AES_ecb_encrypt)
    OSSL_WRAP_VOID(SSLTrans_EVP_CIPHER_CTX_free, EVP_CIPHER_CTX_free)
    OSSL_WRAP_VOID(SSLTrans_EVP_CIPHER_free, EVP_CIPHER_free)
    OSSL_WRAP_VOID(SSLTrans_EC_KEY_free, EC_KEY_free)
    OSSL_WRAP_VOID(SSLTrans_EC_POINT_free, EC_POINT_free)
    OSSL_WRAP_VOID(SSLTrans_ASN1_OCTET_STRING_free, ASN1_OCTET_STRING_free)

    // -1 when missing
    OSSL_WRAP_FIXED(SSLTrans_DTLSv1_listen, DTLSv1_listen, -1)
    OSSL_WRAP_FIXED(SSLTrans_EVP_MD_CTX_reset, EVP_MD_CTX_reset, -1)
    OSSL_WRAP_FIXED(SSLTrans_EVP_DigestInit_ex, EVP_DigestInit_ex, -1)
    OSSL_WRAP_FIXED(SSLTrans_EVP_DigestUpdate, EVP_DigestUpdate, -1)
    OSSL_WRAP_FIXED(SSLTrans_EVP_DigestFinal_ex, EVP_DigestFinal_ex, -1)
    OSSL_WRAP_FIXED(SSLTrans_BN_set_word, BN_set_word, -1)
    OSSL_WRAP_FIXED(SSLTrans_RSA_generate_key_ex, RSA_generate_key_ex, -1)
    OSSL_WRAP_FIXED(SSLTrans_i2d_RSAPublicKey, i2d_RSAPublicKey, -1)
    OSSL_WRAP_FIXED(SSLTrans_i2d_RSAPrivateKey, i2d_RSAPrivateKey, -1)
    OSSL_WRAP_FIXED(SSLTrans_RSA_private_decrypt, RSA_private_decrypt, -1)
    OSSL_WRAP_FIXED(SSLTrans_AES_set_encrypt_key, AES_set_encrypt_key, -1)
    OSSL_WRAP_FIXED(SSLTrans_AES_set_decrypt_key, AES_set_decrypt_key, -1)
    OSSL_WRAP_FIXED(SSLTrans_RAND_Bytes, RAND_bytes, -1)
    OSSL_WRAP_FIXED(SSLTrans_EVP_EncryptInit_ex, EVP_EncryptInit_ex, -1)
    OSSL_WRAP_FIXED(SSLTrans_EVP_DecryptInit_ex, EVP_DecryptInit_ex, -1)
    OSSL_WRAP_FIXED(SSLTrans_EVP_CIPHER_CTX_ctrl, EVP_CIPHER_CTX_ctrl, -1)
    OSSL_WRAP_FIXED(SSLTrans_EVP_EncryptUpdate, EVP_EncryptUpdate, -1)
    OSSL_WRAP_FIXED(SSLTrans_EVP_DecryptUpdate, EVP_DecryptUpdate, -1)
    OSSL_WRAP_FIXED(SSLTrans_EVP_EncryptFinal_ex, EVP_EncryptFinal_ex, -1)
    OSSL_WRAP_FIXED(SSLTrans_EVP_DecryptFinal_ex, EVP_DecryptFinal_ex, -1)
    OSSL_WRAP_FIXED(SSLTrans_EC_KEY_generate_key, EC_KEY_generate_key, -1)
    OSSL_WRAP_FIXED(SSLTrans_EC_GROUP_get_degree, EC_GROUP_get_degree, -1)
    OSSL_WRAP_FIXED(SSLTrans_ECDH_compute_key, ECDH_compute_key, -1)
    OSSL_WRAP_FIXED(SSLTrans_EC_POINT_oct2point, EC_POINT_oct2point, -1)
    OSSL_WRAP_FIXED(SSLTrans_EC_POINT_point2oct, EC_POINT_point2oct, -1)
    OSSL_WRAP_FIXED(SSLTrans_i2d_ECPrivateKey, i2d_ECPrivateKey, -1)
    OSSL_WRAP_FIXED(SSLTrans_i2d_EC_PUBKEY, i2d_EC_PUBKEY, -1)
    OSSL_WRAP_FIXED(SSLTrans_ASN1_OCTET_STRING_set, ASN1_OCTET_STRING_set, -1)
    OSSL_WRAP_FIXED(SSLTrans_i2d_ASN1_OCTET_STRING, i2d_ASN1_OCTET_STRING, -1)

    // null when missing
    OSSL_WRAP_FIXED(SSLTrans_get_rbio, SSL_get_rbio, 0)
    OSSL_WRAP_FIXED(SSLTrans_bio_new_dgram, BIO_new_dgram, 0)
    OSSL_WRAP_FIXED(SSLTrans_EVP_sm3, EVP_sm3, 0)
    OSSL_WRAP_FIXED(SSLTrans_EVP_md5, EVP_md5, 0)
    OSSL_WRAP_FIXED(SSLTrans_EVP_MD_CTX_new, EVP_MD_CTX_new, 0)
    OSSL_WRAP_FIXED(SSLTrans_BN_new, BN_new, 0)
    OSSL_WRAP_FIXED(SSLTrans_RSA_new, RSA_new, 0)
    OSSL_WRAP_FIXED(SSLTrans_d2i_RSAPrivateKey, d2i_RSAPrivateKey, 0)
    OSSL_WRAP_FIXED(SSLTrans_EVP_sm4_cbc, EVP_sm4_cbc, 0)
    OSSL_WRAP_FIXED(SSLTrans_EVP_sm4_ecb, EVP_sm4_ecb, 0)
    OSSL_WRAP_FIXED(SSLTrans_EVP_sm4_cfb128, EVP_sm4_cfb128, 0)
    OSSL_WRAP_FIXED(SSLTrans_EVP_sm4_ofb, EVP_sm4_ofb, 0)
    OSSL_WRAP_FIXED(SSLTrans_EVP_sm4_ctr, EVP_sm4_ctr, 0)
    OSSL_WRAP_FIXED(SSLTrans_EVP_CIPHER_CTX_new, EVP_CIPHER_CTX_new, 0)
    OSSL_WRAP_FIXED(SSLTrans_EVP_aes_128_gcm, EVP_aes_128_gcm, 0)
    OSSL_WRAP_FIXED(SSLTrans_EVP_chacha20, EVP_chacha20, 0)
    OSSL_WRAP_FIXED(SSLTrans_EVP_CIPHER_CTX_set_padding, EVP_CIPHER_CTX_set_padding, 0)
    OSSL_WRAP_FIXED(SSLTrans_EVP_aes_128_cbc, EVP_aes_128_cbc, 0)
    OSSL_WRAP_FIXED(SSLTrans_EVP_aes_256_cbc, EVP_aes_256_cbc, 0)
    OSSL_WRAP_FIXED(SSLTrans_EVP_aes_128_ecb, EVP_aes_128_ecb, 0)
    OSSL_WRAP_FIXED(SSLTrans_EVP_aes_256_ecb, EVP_aes_256_ecb, 0)
    OSSL_WRAP_FIXED(SSLTrans_EVP_CIPHER_fetch, EVP_CIPHER_fetch, 0)
    OSSL_WRAP_FIXED(SSLTrans_EC_KEY_new_by_curve_name, EC_KEY_new_by_curve_name, 0)
    OSSL_WRAP_FIXED(SSLTrans_EC_KEY_get0_public_key, EC_KEY_get0_public_key, 0)
    OSSL_WRAP_FIXED(SSLTrans_EC_KEY_get0_group, EC_KEY_get0_group, 0)
    OSSL_WRAP_FIXED(SSLTrans_EC_POINT_new, EC_POINT_new, 0)
    OSSL_WRAP_FIXED(SSLTrans_d2i_ECPrivateKey, d2i_ECPrivateKey, 0)
    OSSL_WRAP_FIXED(SSLTrans_d2i_EC_PUBKEY, d2i_EC_PUBKEY, 0)
    OSSL_WRAP_FIXED(SSLTrans_ASN1_OCTET_STRING_new, ASN1_OCTET_STRING_new, 0)
    OSSL_WRAP_FIXED(SSLTrans_d2i_ASN1_OCTET_STRING, d2i_ASN1_OCTET_STRING, 0)
    OSSL_WRAP_FIXED(SSLTrans_RSA_size, RSA_size, 0)

    // the caller's value when missing (trailing argument)
    OSSL_WRAP_DEFAULT(SSLTrans_set_ex_data, SSL_set_ex_data)
    OSSL_WRAP_DEFAULT(SSLTrans_get_ex_data, SSL_get_ex_data)
    OSSL_WRAP_DEFAULT(SSLTrans_set1_host, SSL_set1_host)
    OSSL_WRAP_DEFAULT(SSLTrans_get0_param, SSL_get0_param)
    OSSL_WRAP_DEFAULT(SSLTrans_X509_VERIFY_PARAM_set1_ip_asc, X509_VERIFY_PARAM_set1_ip_asc)
    OSSL_WRAP_DEFAULT(SSLTrans_library_init, SSL_library_init)
    OSSL_WRAP_DEFAULT(SSLTrans_CTX_set_ssl_version, SSL_CTX_set_ssl_version)
    OSSL_WRAP_DEFAULT(SSLTrans_SSLv2_client_method, SSLv2_client_method)
    OSSL_WRAP_DEFAULT(SSLTrans_SSLv2_server_method, SSLv2_server_method)
    OSSL_WRAP_DEFAULT(SSLTrans_SSLv3_client_method, SSLv3_client_method)
    OSSL_WRAP_DEFAULT(SSLTrans_SSLv3_server_method, SSLv3_server_method)
    OSSL_WRAP_DEFAULT(SSLTrans_SSLv23_client_method, SSLv23_client_method)
    OSSL_WRAP_DEFAULT(SSLTrans_SSLv23_server_method, SSLv23_server_method)
    OSSL_WRAP_DEFAULT(SSLTrans_TLSv1_client_method, TLSv1_client_method)
    OSSL_WRAP_DEFAULT(SSLTrans_TLSv1_server_method, TLSv1_server_method)
    OSSL_WRAP_DEFAULT(SSLTrans_TLSv1_1_client_method, TLSv1_1_client_method)
    OSSL_WRAP_DEFAULT(SSLTrans_TLSv1_1_server_method, TLSv1_1_server_method)
    OSSL_WRAP_DEFAULT(SSLTrans_TLSv1_2_client_method, TLSv1_2_client_method)
    OSSL_WRAP_DEFAULT(SSLTrans_TLSv1_2_server_method, TLSv1_2_server_method)
    OSSL_WRAP_DEFAULT(SSLTrans_TLS_client_method, TLS_client_method)
    OSSL_WRAP_DEFAULT(SSLTrans_TLS_server_method, TLS_server_method)
    OSSL_WRAP_DEFAULT(SSLTrans_DTLSv1_server_method, DTLSv1_server_method)
    OSSL_WRAP_DEFAULT(SSLTrans_DTLSv1_2_server_method, DTLSv1_2_server_method)
    OSSL_WRAP_DEFAULT(SSLTrans_DTLS_server_method, DTLS_server_method)
    OSSL_WRAP_DEFAULT(SSLTrans_CTX_load_verify_locations, SSL_CTX_load_verify_locations)
    OSSL_WRAP_DEFAULT(SSLTrans_CTX_set_default_verify_paths, SSL_CTX_set_default_verify_paths)
    OSSL_WRAP_DEFAULT(SSLTrans_CTX_use_PrivateKey_file, SSL_CTX_use_PrivateKey_file)
    OSSL_WRAP_DEFAULT(SSLTrans_use_PrivateKey_file, SSL_use_PrivateKey_file)
    OSSL_WRAP_DEFAULT(SSLTrans_CTX_use_certificate_file, SSL_CTX_use_certificate_file)
    OSSL_WRAP_DEFAULT(SSLTrans_use_certificate_file, SSL_use_certificate_file)
    OSSL_WRAP_DEFAULT(SSLTrans_CTX_check_private_key, SSL_CTX_check_private_key)
    OSSL_WRAP_DEFAULT(SSLTrans_check_private_key, SSL_check_private_key)
    OSSL_WRAP_DEFAULT(SSLTrans_CTX_set_alpn_protos, SSL_CTX_set_alpn_protos)
    OSSL_WRAP_DEFAULT(SSLTrans_set_alpn_protos, SSL_set_alpn_protos)
    OSSL_WRAP_DEFAULT(SSLTrans_select_next_proto, SSL_select_next_proto)
    OSSL_WRAP_DEFAULT(SSLTrans_CTX_set_cipher_list, SSL_CTX_set_cipher_list)
    OSSL_WRAP_DEFAULT(SSLTrans_set_cipher_list, SSL_set_cipher_list)
    OSSL_WRAP_DEFAULT(SSLTrans_CTX_new, SSL_CTX_new)
    OSSL_WRAP_DEFAULT(SSLTrans_new, SSL_new)
    OSSL_WRAP_DEFAULT(SSLTrans_CTX_ctrl, SSL_CTX_ctrl)
    OSSL_WRAP_DEFAULT(SSLTrans_CTX_set_options, SSL_CTX_set_options)
    OSSL_WRAP_DEFAULT(SSLTrans_ctrl, SSL_ctrl)
    OSSL_WRAP_DEFAULT(SSLTrans_set_options, SSL_set_options)
    OSSL_WRAP_DEFAULT(SSLTrans_set_fd, SSL_set_fd)
    OSSL_WRAP_DEFAULT(SSLTrans_connect, SSL_connect)
    OSSL_WRAP_DEFAULT(SSLTrans_shutdown, SSL_shutdown)
    OSSL_WRAP_DEFAULT(SSLTrans_write, SSL_write)
    OSSL_WRAP_DEFAULT(SSLTrans_read, SSL_read)
    OSSL_WRAP_DEFAULT(SSLTrans_accept, SSL_accept)
    OSSL_WRAP_DEFAULT(SSLTrans_get_error, SSL_get_error)
    OSSL_WRAP_DEFAULT(SSLTrans_pending, SSL_pending)
    OSSL_WRAP_DEFAULT(SSLTrans_bio_new, BIO_new)
    OSSL_WRAP_DEFAULT(SSLTrans_bio_free, BIO_free)
    OSSL_WRAP_DEFAULT(SSLTrans_bio_s_mem, BIO_s_mem)
    OSSL_WRAP_DEFAULT(SSLTrans_bio_read, BIO_read)
    OSSL_WRAP_DEFAULT(SSLTrans_bio_write, BIO_write)
    OSSL_WRAP_DEFAULT(SSLTrans_bio_ctrl, BIO_ctrl)
    OSSL_WRAP_DEFAULT(SSLTrans_CRYPTO_num_locks, CRYPTO_num_locks)
    OSSL_WRAP_DEFAULT(SSLTrans_X509_getm_notBefore, X509_getm_notBefore)
    OSSL_WRAP_DEFAULT(SSLTrans_X509_getm_notAfter, X509_getm_notAfter)
    OSSL_WRAP_DEFAULT(SSLTrans_X509_STORE_CTX_get_current_cert, X509_STORE_CTX_get_current_cert)
    OSSL_WRAP_DEFAULT(SSLTrans_X509_STORE_new, X509_STORE_new)
    OSSL_WRAP_DEFAULT(SSLTrans_X509_get_issuer_name, X509_get_issuer_name)
    OSSL_WRAP_DEFAULT(SSLTrans_X509_NAME_oneline, X509_NAME_oneline)
    OSSL_WRAP_DEFAULT(SSLTrans_X509_get_subject_name, X509_get_subject_name)
    OSSL_WRAP_DEFAULT(SSLTrans_EVP_sha1, EVP_sha1)
    OSSL_WRAP_DEFAULT(SSLTrans_EVP_sha256, EVP_sha256)
    OSSL_WRAP_DEFAULT(SSLTrans_EVP_sha384, EVP_sha384)
    OSSL_WRAP_DEFAULT(SSLTrans_HMAC, HMAC)
    OSSL_WRAP_DEFAULT(SSLTrans_SHA256, SHA256)
    OSSL_WRAP_DEFAULT(SSLTrans_SHA256_Init, SHA256_Init)
    OSSL_WRAP_DEFAULT(SSLTrans_SHA256_Update, SHA256_Update)
    OSSL_WRAP_DEFAULT(SSLTrans_SHA256_Final, SHA256_Final)
    OSSL_WRAP_DEFAULT(SSLTrans_SHA384, SHA384)
    OSSL_WRAP_DEFAULT(SSLTrans_SHA512, SHA512)
    OSSL_WRAP_DEFAULT(SSLTrans_MD5, MD5)
    OSSL_WRAP_DEFAULT(SSLTrans_PKCS5_PBKDF2_HMAC, PKCS5_PBKDF2_HMAC)

    // The two callback installers return nothing; the caller's value stands for a
    // missing entry, 0 for a call made.
    int SSLTrans_CRYPTO_set_id_callback(OPENSSL_THREADID_CB fn, int iMissing) const
    {
        // OpenSSL from 1.1.0 on no longer exports this installer, so on such a library the caller
        // gets iMissing back. Pass something other than 0, for example -1; with 0 the two outcomes
        // could not be told apart.
        if (m_fnCRYPTO_set_id_callback == nullptr) return iMissing;
        // The setting is global to the loaded library and is not tied to a context or connection.
        // The callback must therefore stay valid for as long as any thread may use OpenSSL, and
        // has to be removed before the code that contains it is unloaded.
        m_fnCRYPTO_set_id_callback(fn);
        // The installer returns void, so 0 means just that it was called. It is no proof that the
        // library took the callback over.
        return 0;
    }
    // The array of locks must exist before this is called, because OpenSSL may use it at once from
    // any thread. It needs as many elements as CRYPTO_num_locks reports: the library passes an
    // index n below that count, with the CRYPTO_LOCK bit set in iMode to acquire and clear to
    // release. At shutdown the order is reversed: remove the callback first, then destroy the
    // locks.
    int SSLTrans_CRYPTO_set_locking_callback(OPENSSL_LOCKING_CB fn, int iMissing) const
    {
        // Tested separately from the id installer, since each pointer is looked up by itself. A
        // caller that needs both callbacks has to look at both results. An absent installer is
        // normal from OpenSSL 1.1.0 on, where the library does its own locking, so iMissing need
        // not be treated as an error there.
        if (m_fnCRYPTO_set_locking_callback == nullptr) return iMissing;
        // Like the thread id callback, this replaces one setting shared by the whole library. If
        // another component in the process has installed its own callback in the same OpenSSL
        // copy, that one is lost, and locks it holds at that moment would be released through the
        // new function.
        m_fnCRYPTO_set_locking_callback(fn);
        // As with the id installer, 0 reports the call and nothing more; CRYPTO_num_locks and the
        // lock array remain the caller's business.
        return 0;
    }

#undef OSSL_WRAP_VOID
#undef OSSL_WRAP_FIXED
#undef OSSL_WRAP_DEFAULT

    // ---- the table ----
    DWORD m_dwOpenSSLVeresion;
// For SSL_connect this yields int(*m_fnSSL_connect)(SSL*); and the typed member is what gives the
// wrappers their checks. The look-up itself goes by name alone, so a wrong result or parameter
// list in a row still compiles and binds, and shows only as a corrupted call at run time. Compare
// a new row with OpenSSL's own declaration.
#define OSSL_DECLARE_ENTRY(id, name, module, checked, ret, params) ret(*m_fn##id) params;
    // The members come from the same lists as the descriptors, so one new row gives a pointer, a
    // table entry and a look-up without further edits. The first column must be unique across both
    // lists, as two members cannot share a name; the second may repeat. The order of the members
    // does not matter to the table, because each descriptor carries its own offset.
    OPENSSL_API_ENTRIES(OSSL_DECLARE_ENTRY)
    OPENSSL_API_EXTRA_ENTRIES(OSSL_DECLARE_ENTRY)
#undef OSSL_DECLARE_ENTRY
};

}  // namespace Kavrin

#endif
