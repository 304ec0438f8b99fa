#pragma once

// A TLS 1.3 client (RFC 8446) over the Chrome-shaped ClientHello that the caller built
// and edited (client_hello.h): sans-I/O, bytes
// in and bytes out, like the session core. The caller owns the socket:
//
//   Client c(std::move(hello), check);
//   c.Start(out);                      // the ClientHello record: send `out`
//   while (!c.Connected()) {           // read from the socket into buf, then
//     auto used = c.Input(buf, out, app);   // send `out`, keep buf[*used..] for later
//   }
//   c.Write(data, out);                // application data records: send `out`
//
// The handshake is an explicit state machine with one step per expected message
// (ServerHello or HelloRetryRequest, EncryptedExtensions, Certificate (with an optional
// CertificateRequest before it), CertificateVerify, Finished). The server's certificate
// chain goes to the caller's check, which answers with the Ed25519 key that the
// CertificateVerify must be signed with; the Finished is verified as well. Afterwards it
// handles KeyUpdate (both ways), NewSessionTicket (ignored: no resumption), close_notify
// and alerts. Middlebox-compatibility ChangeCipherSpec records are sent as Chrome does and
// ignored on receipt.
//
// Thread: one owner (the connection driver on its loop).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "transport/reality/client_hello.h"
#include "transport/reality/engine.h"
#include "transport/reality/key_schedule.h"
#include "transport/reality/record.h"

namespace mirvak::transport::reality {

using Key32 = std::array<std::uint8_t, 32>;

// Signature scheme of the server's CertificateVerify that the client accepts.
inline constexpr std::uint16_t kSchemeEd25519 = 0x0807;

// Checks the server's certificate chain (DER, leaf first; never empty) and returns the
// Ed25519 public key that must have signed the CertificateVerify, or the error that ends
// the handshake.
using CertificateCheck = std::function<base::Result<Key32>(std::span<const base::ByteView>)>;

// Alert descriptions (RFC 8446 section 6).
enum class Alert : std::uint8_t {
  kCloseNotify = 0,
  kUnexpectedMessage = 10,
  kBadRecordMAC = 20,
  kRecordOverflow = 22,
  kHandshakeFailure = 40,
  kBadCertificate = 42,
  kIllegalParameter = 47,
  kDecodeError = 50,
  kDecryptError = 51,
  kProtocolVersion = 70,
  kInternalError = 80,
  kUserCanceled = 90,
  kMissingExtension = 109,
  kUnsupportedExtension = 110,
};

// The text of an alert description ("handshake failure"); unknown ones as "alert(N)".
std::string AlertText(std::uint8_t description);

// Handshake message types.
enum class HandshakeType : std::uint8_t {
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kCertificateRequest = 13,
  kCertificateVerify = 15,
  kFinished = 20,
  kKeyUpdate = 24,
  kCompressedCertificate = 25,
  kMessageHash = 254,
};

// The server did not prove that it holds the key: bad CertificateVerify or Finished.
inline const base::Error kNotAuthenticated =
    base::Error::New("reality: server did not authenticate");

class Client final : public Engine {
 public:
  enum class State {
    kStart,
    kWaitServerHello,
    kWaitEncryptedExtensions,
    kWaitCertificate,
    kWaitCertificateVerify,
    kWaitFinished,
    kConnected,
    kFailed,
  };

  // Sends `hello` as it stands (its session ID already sealed by the caller); the hello
  // must be a well-formed ClientHello offering TLS 1.3 (checked by Start). After a
  // HelloRetryRequest the second hello is the same browser's (BuildChromeHelloRetry).
  Client(ChromeHello hello, CertificateCheck check);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Appends the ClientHello record to out. Fails with "reality: unexpected ClientHello
  // layout" when the hello cannot be parsed.
  base::Error Start(base::Bytes& out);

  // Feeds bytes from the server. Whole records are processed (decrypted in place in `in`);
  // returns the number of bytes consumed (the rest is an incomplete record to be fed again
  // with more bytes after it). Bytes to send are appended to out (also on failure: the
  // alert), application data to app. After a failure every call returns the same error.
  base::Result<std::size_t> Input(std::span<std::uint8_t> in, base::Bytes& out,
                                  base::Bytes& app) override;

  // Seals application data into records appended to out (fails unless connected, or
  // after close). Starts a key update by itself before the write key wears out.
  base::Error Write(base::ByteView data, base::Bytes& out) override;
  // Sends close_notify; later writes fail with kClosedWrite.
  void CloseWrite(base::Bytes& out) override;
  // Sends a KeyUpdate and switches to the next write key; requestPeer asks the server to
  // update its key too.
  base::Error UpdateKeys(bool requestPeer, base::Bytes& out);

  State state() const { return state_; }
  bool Connected() const override { return state_ == State::kConnected; }
  // The server sent close_notify: no more application data will come.
  bool PeerClosed() const override { return peerClosed_; }
  // The protocol the server picked with ALPN, or empty.
  const std::string& ALPN() const { return alpn_; }
  std::uint16_t Suite() const { return suite_; }
  std::uint16_t Group() const { return group_; }
  bool UsedHelloRetry() const { return hrr_; }

 private:
  struct Offer;

  base::Error fail(Alert alert, base::Error err, base::Bytes& out);
  base::Error fail(Alert alert, std::string_view text, base::Bytes& out);
  void sendHandshake(base::ByteView message, base::Bytes& out);
  void sendAlert(Alert alert, base::Bytes& out);
  base::Error onRecord(ContentType type, std::span<std::uint8_t> content, base::Bytes& out,
                       base::Bytes& app);
  base::Error onHandshakeBytes(base::ByteView bytes, base::Bytes& out);
  base::Error onMessage(base::ByteView msg, base::Bytes& out);

  // One step per state.
  base::Error stepServerHello(base::ByteView msg, base::Bytes& out);
  base::Error stepHelloRetryRequest(base::ByteView msg, std::uint16_t suite,
                                    base::ByteView exts, base::Bytes& out);
  base::Error stepEncryptedExtensions(base::ByteView msg, base::Bytes& out);
  base::Error stepCertificate(base::ByteView msg, base::Bytes& out);
  base::Error stepCertificateVerify(base::ByteView msg, base::Bytes& out);
  base::Error stepFinished(base::ByteView msg, base::Bytes& out);
  base::Error stepPostHandshake(base::ByteView msg, base::Bytes& out);

  base::Result<base::Bytes> sharedSecret(std::uint16_t group, base::ByteView share);

  ChromeHello hello_;
  CertificateCheck check_;
  std::unique_ptr<Offer> offer_;
  State state_ = State::kStart;
  base::Error failed_;

  Transcript transcript_;
  std::uint16_t suite_ = 0;
  std::uint16_t group_ = 0;
  Hash hash_ = Hash::kSHA256;
  bool hrr_ = false;
  bool sentCCS_ = false;
  bool certRequested_ = false;
  base::Bytes certRequestContext_;
  Key32 serverKey_{};
  base::Bytes handshakeSecret_;
  base::Bytes clientHS_, serverHS_;  // handshake traffic secrets
  base::Bytes clientAP_, serverAP_;  // application traffic secrets
  std::unique_ptr<RecordCipher> read_;
  std::unique_ptr<RecordCipher> write_;
  base::Bytes hs_;  // handshake bytes not yet a whole message
  std::string alpn_;
  bool peerClosed_ = false;
  bool writeClosed_ = false;
  // An ephemeral EC key of a HelloRetryRequest's group (EVP_PKEY), owned.
  void* ecKey_ = nullptr;
};

// Writes after CloseWrite.
inline const base::Error kClosedWrite = base::Error::New("reality: write after close");

}  // namespace mirvak::transport::reality
