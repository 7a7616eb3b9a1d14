// OpenSSL's shared libraries, loaded on first use. The TLS streams and the SHA-256 of data given
// in pieces call the functions defined here, which forward to the library: linked in, OpenSSL's
// tables were relocated at every start, costing each console mode a coding agent starts on a hook
// more than the mode itself, though none of them speaks TLS.

#include <dlfcn.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/dynamic_library.hpp"

namespace {

// libssl names libcrypto, so a look-up in its handle finds the functions of both.
void* openssl() noexcept {
  // A function-local static runs its initialiser once even when several threads arrive together,
  // so the first forwarded call opens the library and later calls reuse the handle. The suffix of
  // the file name comes from the headers this file is compiled with: OPENSSL_MSTR turns
  // OPENSSL_SHLIB_VERSION into text, so a value of 3 gives libssl.so.3. This ties the library
  // opened at run time to the ABI of the declarations used here; a name without the suffix could
  // pick up another major version.
  static void* const lib = torvel::base::open_library_or_exit("libssl.so." OPENSSL_MSTR(OPENSSL_SHLIB_VERSION), "OpenSSL");
  return lib;
}

}  // namespace

// Fixes the handle function to `openssl`, so that a line below gives just the return type, name,
// parameters and arguments. The last two stand in parentheses because their commas would otherwise
// split them into further macro arguments. For BIO_read, `params` is the typed list (BIO * b,
// void* data, int dlen) and `args` the bare names (b, data, dlen); a function without parameters
// passes (void) and (). Keep both in the same order: two swapped names of one type would still
// compile and forward the wrong values.
#define TORVEL_OPENSSL(ret, name, params, args) TORVEL_FORWARD(openssl, ret, name, params, args)

// The OpenSSL headers above already declare these names, so each signature has to agree with its
// declaration there. Some entries are reached through macros and not by their own name:
// OPENSSL_free becomes CRYPTO_free with a file and line, and SSL_CTX_set_mode becomes
// SSL_CTX_ctrl. Code that starts to use a further OpenSSL function needs a line here for the
// function that its macro expands to.
TORVEL_OPENSSL(long, BIO_ctrl, (BIO * b, int cmd, long larg, void* parg), (b, cmd, larg, parg))
TORVEL_OPENSSL(size_t, BIO_ctrl_pending, (BIO * b), (b))
TORVEL_OPENSSL(int, BIO_free, (BIO * a), (a))
TORVEL_OPENSSL(int, BIO_new_bio_pair, (BIO * *bio1, size_t writebuf1, BIO** bio2, size_t writebuf2),
               (bio1, writebuf1, bio2, writebuf2))
TORVEL_OPENSSL(int, BIO_read, (BIO * b, void* data, int dlen), (b, data, dlen))
TORVEL_OPENSSL(int, BIO_write, (BIO * b, const void* data, int dlen), (b, data, dlen))
TORVEL_OPENSSL(void, CRYPTO_free, (void* ptr, const char* file, int line), (ptr, file, line))
TORVEL_OPENSSL(void, ERR_clear_error, (void), ())
TORVEL_OPENSSL(unsigned long, ERR_get_error, (void), ())
TORVEL_OPENSSL(const char*, ERR_lib_error_string, (unsigned long e), (e))
TORVEL_OPENSSL(const char*, ERR_reason_error_string, (unsigned long e), (e))
TORVEL_OPENSSL(int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s), (ctx, md, s))
TORVEL_OPENSSL(int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl), (ctx, type, impl))
TORVEL_OPENSSL(int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t cnt), (ctx, d, cnt))
TORVEL_OPENSSL(void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
TORVEL_OPENSSL(EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
TORVEL_OPENSSL(const EVP_MD*, EVP_sha256, (void), ())
TORVEL_OPENSSL(long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg))
TORVEL_OPENSSL(void, SSL_CTX_free, (SSL_CTX * ctx), (ctx))
TORVEL_OPENSSL(void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX * ctx), (ctx))
TORVEL_OPENSSL(void*, SSL_CTX_get_ex_data, (const SSL_CTX* ctx, int idx), (ctx, idx))
TORVEL_OPENSSL(SSL_verify_cb, SSL_CTX_get_verify_callback, (const SSL_CTX* ctx), (ctx))
TORVEL_OPENSSL(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* meth), (meth))
TORVEL_OPENSSL(void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX * ctx, void* u), (ctx, u))
TORVEL_OPENSSL(int, SSL_CTX_set_default_verify_paths, (SSL_CTX * ctx), (ctx))
TORVEL_OPENSSL(int, SSL_CTX_set_ex_data, (SSL_CTX * ctx, int idx, void* data), (ctx, idx, data))
TORVEL_OPENSSL(uint64_t, SSL_CTX_set_options, (SSL_CTX * ctx, uint64_t op), (ctx, op))
TORVEL_OPENSSL(void, SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb callback), (ctx, mode, callback))
TORVEL_OPENSSL(int, SSL_accept, (SSL * ssl), (ssl))
TORVEL_OPENSSL(int, SSL_connect, (SSL * ssl), (ssl))
TORVEL_OPENSSL(long, SSL_ctrl, (SSL * ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg))
TORVEL_OPENSSL(void, SSL_free, (SSL * ssl), (ssl))
TORVEL_OPENSSL(int, SSL_get_error, (const SSL* s, int ret_code), (s, ret_code))
TORVEL_OPENSSL(void*, SSL_get_ex_data, (const SSL* ssl, int idx), (ssl, idx))
TORVEL_OPENSSL(int, SSL_get_ex_data_X509_STORE_CTX_idx, (void), ())
TORVEL_OPENSSL(int, SSL_get_shutdown, (const SSL* ssl), (ssl))
TORVEL_OPENSSL(int, SSL_get_verify_mode, (const SSL* s), (s))
TORVEL_OPENSSL(SSL*, SSL_new, (SSL_CTX * ctx), (ctx))
TORVEL_OPENSSL(int, SSL_read, (SSL * ssl, void* buf, int num), (ssl, buf, num))
TORVEL_OPENSSL(void, SSL_set_bio, (SSL * s, BIO* rbio, BIO* wbio), (s, rbio, wbio))
TORVEL_OPENSSL(int, SSL_set_ex_data, (SSL * ssl, int idx, void* data), (ssl, idx, data))
TORVEL_OPENSSL(void, SSL_set_verify, (SSL * s, int mode, SSL_verify_cb callback), (s, mode, callback))
TORVEL_OPENSSL(int, SSL_write, (SSL * ssl, const void* buf, int num), (ssl, buf, num))
TORVEL_OPENSSL(const SSL_METHOD*, TLS_client_method, (void), ())
TORVEL_OPENSSL(const SSL_METHOD*, TLS_method, (void), ())
TORVEL_OPENSSL(const SSL_METHOD*, TLS_server_method, (void), ())
TORVEL_OPENSSL(X509*, X509_STORE_CTX_get_current_cert, (const X509_STORE_CTX* ctx), (ctx))
TORVEL_OPENSSL(int, X509_STORE_CTX_get_error_depth, (const X509_STORE_CTX* ctx), (ctx))
TORVEL_OPENSSL(void*, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX* ctx, int idx), (ctx, idx))
TORVEL_OPENSSL(int, X509_check_host, (X509 * x, const char* chk, size_t chklen, unsigned int flags, char** peername),
               (x, chk, chklen, flags, peername))
TORVEL_OPENSSL(int, X509_check_ip_asc, (X509 * x, const char* ipasc, unsigned int flags), (x, ipasc, flags))
