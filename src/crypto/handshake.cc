/*
 * Runs both sides of a two-message Noise handshake and turns the finished state into packet keys.
 * The client goes from NewClientHandshake, which writes message 1, to Finish, which reads message
 * 2; the server goes from Accept to Respond. Each side carries one Noise state through its two
 * steps, and both steps advance it, so their order is fixed.
 */
#include "crypto/handshake.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>

namespace mirvak::crypto {
namespace {

// The length check has to come first, as the copy writes b.size() bytes into a fixed 32-byte
// array. A 31-byte private key gives "private key must be 32 bytes, got 31".
base::Result<Key> keyFrom(base::ByteView b, bool isPrivate) {
  if (b.size() != kKeySize) {
    return base::Error::New(fmt::format("{} must be 32 bytes, got {}",
                                        isPrivate ? "private key" : "key", b.size()));
  }
  Key k;
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

base::Error handshakeError(const base::Error& cause) {
  return base::Wrapf("handshake", cause);
}

}  // namespace

base::Result<ClientStart> NewClientHandshake(base::ByteView staticPrivate,
                                             base::ByteView staticPublic,
                                             base::ByteView serverPublic,
                                             base::ByteView payload,
                                             const RandomSource& random) {
  base::Result<Key> priv = keyFrom(staticPrivate, true);
  if (!priv) return priv.error();
  base::Result<Key> pub = keyFrom(staticPublic, false);
  if (!pub) return pub.error();
  base::Result<Key> server = keyFrom(serverPublic, false);
  if (!server) return server.error();
  noise::HandshakeConfig cfg;
  cfg.Initiator = true;
  // The prologue enters the handshake hash, so it must equal the one set in Accept, or message 1
  // fails to authenticate.
  cfg.Prologue = base::AsBytes(kPrologue);
  cfg.StaticKeypair = KeyPair{*priv, *pub};
  cfg.PeerStatic = *server;
  cfg.Random = random;
  base::Result<noise::HandshakeState> hs = noise::HandshakeState::Initialize(cfg);
  // Both local copies are wiped before hs is checked, so that a failed Initialize does not leave
  // them behind either.
  OPENSSL_cleanse(priv->data(), priv->size());
  OPENSSL_cleanse(cfg.StaticKeypair.Private.data(), cfg.StaticKeypair.Private.size());
  if (!hs) return hs.error();
  base::Bytes msg;
  if (base::Error err = hs->WriteMessage(payload, msg)) return err;
  return ClientStart{ClientHandshake(std::move(*hs)), std::move(msg)};
}

base::Result<ClientHandshake::Result> ClientHandshake::Finish(base::ByteView reply) {
  base::Bytes payload;
  if (base::Error err = hs_.ReadMessage(reply, payload)) return handshakeError(err);
  if (!hs_.Complete()) return base::Error::New("handshake: not complete");
  // newKeys takes the sending state first: C1 protects client to server, C2 the reverse. Respond
  // passes them the other way round, and the two calls must stay mirrored.
  base::Result<Keys> keys = newKeys(hs_.C1(), hs_.C2());
  if (!keys) return keys.error();
  return Result{std::move(*keys), std::move(payload)};
}

base::Result<ServerHandshake> ServerHandshake::Accept(const KeyPair& serverStatic,
                                                      base::ByteView message1,
                                                      const RandomSource& random) {
  noise::HandshakeConfig cfg;
  cfg.Initiator = false;
  cfg.Prologue = base::AsBytes(kPrologue);
  cfg.StaticKeypair = serverStatic;
  cfg.Random = random;
  base::Result<noise::HandshakeState> hs = noise::HandshakeState::Initialize(cfg);
  OPENSSL_cleanse(cfg.StaticKeypair.Private.data(), cfg.StaticKeypair.Private.size());
  if (!hs) return hs.error();
  base::Bytes payload;
  if (base::Error err = hs->ReadMessage(message1, payload)) return handshakeError(err);
  // In IK the client's static key arrives inside message 1, so cfg names no peer. ClientStatic()
  // can dereference that key because the object is built only after a successful read.
  return ServerHandshake(std::move(*hs), std::move(payload));
}

base::Result<ServerHandshake::Reply> ServerHandshake::Respond(base::ByteView payload) {
  base::Bytes msg;
  if (base::Error err = hs_.WriteMessage(payload, msg)) return handshakeError(err);
  // Message 2 ends the IK pattern, so completion is tested after the write, and C1 and C2 are
  // taken only then.
  if (!hs_.Complete()) return base::Error::New("handshake: not complete");
  // The server seals with the responder-to-initiator state.
  base::Result<Keys> keys = newKeys(hs_.C2(), hs_.C1());
  if (!keys) return keys.error();
  return Reply{std::move(msg), std::move(*keys)};
}

}  // namespace mirvak::crypto
