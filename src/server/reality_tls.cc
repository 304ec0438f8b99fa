#include "server/reality_tls.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstring>
#include <mutex>

namespace mirvak::server {

namespace {

// The signature algorithms entry that gives way to Ed25519 (0x0807) in OpenSSL's copy of a
// hello without it: rsa_pkcs1_sha512 cannot sign a TLS 1.3 CertificateVerify anyway.
constexpr std::uint16_t kYield = 0x0601;

// Makes OpenSSL's view of the client's signature algorithms include Ed25519. The bytes
// that OpenSSL will parse are changed in place; the transcript hash was taken from the
// message as received before this runs.
int onClientHello(SSL* ssl, int* /*alert*/, void* /*arg*/) {
  const unsigned char* data = nullptr;
  std::size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, 13, &data, &len) != 1 || len < 4) return SSL_CLIENT_HELLO_SUCCESS;
  const std::size_t listLen = (std::size_t{data[0]} << 8) | data[1];
  if (listLen + 2 != len || listLen % 2 != 0) return SSL_CLIENT_HELLO_SUCCESS;
  std::size_t at = len;
  for (std::size_t i = 2; i + 1 < len; i += 2) {
    const std::uint16_t v = static_cast<std::uint16_t>((data[i] << 8) | data[i + 1]);
    if (v == 0x0807) return SSL_CLIENT_HELLO_SUCCESS;
    if (v == kYield) at = i;
  }
  if (at == len) at = len - 2;  // no rsa_pkcs1_sha512: the last entry
  auto* p = const_cast<unsigned char*>(data);
  p[at] = 0x08;
  p[at + 1] = 0x07;
  return SSL_CLIENT_HELLO_SUCCESS;
}

int selectALPN(SSL* /*ssl*/, const unsigned char** out, unsigned char* outlen,
               const unsigned char* in, unsigned int inlen, void* /*arg*/) {
  static const unsigned char kH2[] = {2, 'h', '2'};
  static const unsigned char kH11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  for (const unsigned char* pref : {kH2, kH11}) {
    unsigned char* chosen = nullptr;
    unsigned char n = 0;
    if (SSL_select_next_proto(&chosen, &n, pref, pref[0] + 1u, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
      *out = chosen;
      *outlen = n;
      return SSL_TLSEXT_ERR_OK;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

SSL_CTX* sharedContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    if (c == nullptr) return c;
    SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
    // The browser's own first choice, as the big sites answer it (OpenSSL's default would
    // put AES-256-GCM first).
    SSL_CTX_set_ciphersuites(c, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                                "TLS_CHACHA20_POLY1305_SHA256");
    SSL_CTX_set_client_hello_cb(c, onClientHello, nullptr);
    SSL_CTX_set_alpn_select_cb(c, selectALPN, nullptr);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    return c;
  }();
  return ctx;
}

std::string lastError(std::string_view what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

}  // namespace

RealityCert::~RealityCert() { OPENSSL_cleanse(privateKey.data(), privateKey.size()); }

base::Result<RealityCert> MakeRealityCert(const std::string& serverName,
                                          const std::optional<Key32>& hmacKey) {
  RealityCert out;
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  X509* x = X509_new();
  std::size_t n = 32;
  bool ok = key != nullptr && x != nullptr &&
            EVP_PKEY_get_raw_private_key(key, out.privateKey.data(), &n) == 1 &&
            (n = 32, EVP_PKEY_get_raw_public_key(key, out.publicKey.data(), &n) == 1);
  if (ok) {
    std::uint8_t serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    ok = X509_set_version(x, 2) == 1 && bn != nullptr &&
         BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr &&
         X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr &&
         X509_gmtime_adj(X509_getm_notAfter(x), 90L * 24 * 3600) != nullptr &&
         X509_set_pubkey(x, key) == 1;
    BN_free(bn);
    X509_NAME* name = X509_get_subject_name(x);
    ok = ok &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(serverName.data()),
                                    static_cast<int>(serverName.size()), -1, 0) == 1 &&
         X509_set_issuer_name(x, name) == 1 && X509_sign(x, key, nullptr) > 0;
  }
  if (ok) {
    const int len = i2d_X509(x, nullptr);
    out.der.resize(len > 0 ? static_cast<std::size_t>(len) : 0);
    auto* p = reinterpret_cast<unsigned char*>(out.der.data());
    ok = len > 0 && i2d_X509(x, &p) == len;
  }
  X509_free(x);
  EVP_PKEY_free(key);
  // An Ed25519 certificate ends with its signature: BIT STRING of 65 bytes (03 41 00 ...).
  constexpr std::size_t kSig = 64;
  ok = ok && out.der.size() > kSig + 3 && out.der[out.der.size() - kSig - 3] == 0x03 &&
       out.der[out.der.size() - kSig - 2] == 0x41 && out.der[out.der.size() - kSig - 1] == 0x00;
  if (!ok) return base::Error::New(lastError("reality: certificate"));
  if (hmacKey) {
    const auto mac = transport::reality::CertificateHMAC(*hmacKey, out.publicKey);
    std::memcpy(out.der.data() + out.der.size() - kSig, mac.data(), kSig);
  }
  return out;
}

base::Result<std::unique_ptr<TLSServer>> TLSServer::New(const RealityCert& cert) {
  SSL_CTX* ctx = sharedContext();
  if (ctx == nullptr) return base::Error::New(lastError("reality: TLS context"));
  std::unique_ptr<TLSServer> s(new TLSServer());
  s->ssl_ = SSL_new(ctx);
  if (s->ssl_ == nullptr) return base::Error::New(lastError("reality: TLS"));
  const auto* der = reinterpret_cast<const unsigned char*>(cert.der.data());
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, cert.privateKey.data(),
                                               cert.privateKey.size());
  const bool ok = key != nullptr &&
                  SSL_use_certificate_ASN1(s->ssl_, der, static_cast<int>(cert.der.size())) == 1 &&
                  SSL_use_PrivateKey(s->ssl_, key) == 1;
  EVP_PKEY_free(key);
  if (!ok) return base::Error::New(lastError("reality: TLS certificate"));
  BIO* r = BIO_new(BIO_s_mem());
  BIO* w = BIO_new(BIO_s_mem());
  if (r == nullptr || w == nullptr) {
    BIO_free(r);
    BIO_free(w);
    return base::Error::New(lastError("reality: TLS"));
  }
  BIO_set_mem_eof_return(r, -1);
  SSL_set_bio(s->ssl_, r, w);
  s->rbio_ = r;
  s->wbio_ = w;
  SSL_set_accept_state(s->ssl_);
  return s;
}

TLSServer::~TLSServer() { SSL_free(ssl_); }

void TLSServer::drain(base::Bytes& out) {
  auto* w = static_cast<BIO*>(wbio_);
  for (;;) {
    const std::size_t pending = BIO_ctrl_pending(w);
    if (pending == 0) break;
    const std::size_t at = out.size();
    out.resize(at + pending);
    const int n = BIO_read(w, out.data() + at, static_cast<int>(pending));
    out.resize(at + static_cast<std::size_t>(n > 0 ? n : 0));
    if (n <= 0) break;
  }
}

base::Error TLSServer::failure(std::string_view what) {
  failed_ = base::Error::New(lastError(what));
  return failed_;
}

base::Result<std::size_t> TLSServer::Input(std::span<std::uint8_t> in, base::Bytes& out,
                                           base::Bytes& /*app*/) {
  if (failed_) return failed_;
  if (!in.empty() && BIO_write(static_cast<BIO*>(rbio_), in.data(), static_cast<int>(in.size())) !=
                         static_cast<int>(in.size())) {
    return failure("reality: TLS buffer");
  }
  if (!connected_) {
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      connected_ = true;
    } else if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) {
      drain(out);  // the alert
      return failure("reality: TLS handshake");
    }
  }
  drain(out);
  return in.size();
}

base::Result<std::size_t> TLSServer::ReadApp(base::MutableByteView buf, base::Bytes& out) {
  if (failed_) return failed_;
  if (!connected_ || peerClosed_ || buf.empty()) return std::size_t{0};
  // As many records as fit: one call of the reader takes a bulk stream in big steps.
  std::size_t total = 0;
  while (total < buf.size()) {
    std::size_t n = 0;
    if (SSL_read_ex(ssl_, buf.data() + total, buf.size() - total, &n) == 1) {
      total += n;
      continue;
    }
    const int e = SSL_get_error(ssl_, 0);
    if (e == SSL_ERROR_WANT_READ) break;
    if (e == SSL_ERROR_ZERO_RETURN) {
      peerClosed_ = true;
      break;
    }
    drain(out);
    if (total > 0) return total;  // the failure shows on the next call
    return failure("reality: TLS read");
  }
  drain(out);
  return total;
}

base::Error TLSServer::Write(base::ByteView data, base::Bytes& out) {
  if (failed_) return failed_;
  if (!connected_) return base::Error::New("reality: handshake not done");
  if (data.empty()) return {};
  std::size_t written = 0;
  if (SSL_write_ex(ssl_, data.data(), data.size(), &written) != 1 || written != data.size()) {
    drain(out);
    return failure("reality: TLS write");
  }
  drain(out);
  return {};
}

void TLSServer::CloseWrite(base::Bytes& out) {
  if (failed_ || !connected_) return;
  (void)SSL_shutdown(ssl_);
  drain(out);
}

}  // namespace mirvak::server
