// Arbitrary first packets to the server's handshake responder. The first input byte picks how
// the rest is used: as the whole first packet (bit 0 clear), or as the client hello inside a
// well-formed message 1 from a known client key (bit 0 set), so that the hello decoding and
// the new-session and join decisions are reached. The responder must never crash; whatever it
// accepts must give a reply that the client completes, with a server hello that says what
// was decided and packet keys that match the client's.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crypto/handshake.h"
#include "crypto/key.h"
#include "crypto/packet.h"
#include "server/responder.h"
#include "session_net/hello.h"

namespace {

using mirvak::base::Bytes;
using mirvak::base::ByteView;
using mirvak::base::MutableByteView;

void check(bool ok) {
  if (!ok) std::abort();
}

mirvak::crypto::KeyPair pairOf(std::uint8_t seed) {
  Bytes priv(32);
  for (std::size_t i = 0; i < priv.size(); i++) priv[i] = static_cast<std::uint8_t>(seed + 3 * i);
  auto kp = mirvak::crypto::KeyPairFromPrivate(priv);
  check(kp.ok());
  return *kp;
}

// Repeatable "random" bytes, so that a crash replays.
mirvak::crypto::RandomSource counter() {
  auto n = std::make_shared<std::uint8_t>(0);
  return [n](MutableByteView out) {
    for (auto& b : out) b = static_cast<std::uint8_t>((*n)++ * 29 + 7);
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const mirvak::crypto::KeyPair server = pairOf(5);
  static const mirvak::crypto::KeyPair client = pairOf(77);
  if (size < 1) return 0;
  const ByteView rest(data + 1, size - 1);
  const bool wrapped = data[0] & 1;

  // Joins are known when the identity's first byte is even and the client is ours.
  int asked = 0;
  auto known = [&](const mirvak::server::SessionID& id, const mirvak::server::JoinSecret&,
                   const mirvak::crypto::Key& c) {
    asked++;
    return (id[0] & 1) == 0 && c == client.Public;
  };

  if (!wrapped) {
    (void)mirvak::server::LooksLikeMessage1(rest.size());
    auto out = mirvak::server::Respond(server, rest, 1 << 20, known, counter());
    // Without the server's key nobody can forge a message 1 by chance.
    check(!out.ok());
    return 0;
  }

  auto start = mirvak::crypto::NewClientHandshake(client.Private, client.Public, server.Public,
                                                  rest, counter());
  check(start.ok());
  auto out = mirvak::server::Respond(server, start->message, 1 << 20, known, counter());
  auto ch = mirvak::session::parseHello(rest, /*server=*/false);
  const bool goodHello =
      ch.ok() && (ch->mode == mirvak::session::kModeNew || ch->mode == mirvak::session::kModeJoin);
  check(out.ok() == goodHello);
  if (!out.ok()) return 0;

  auto fin = start->hs.Finish(out->reply);
  check(fin.ok());
  auto sh = mirvak::session::parseHello(fin->payload, /*server=*/true);
  check(sh.ok());
  check(sh->window == (1u << 20));
  check(out->clientKey == client.Public);
  switch (out->kind) {
    case mirvak::server::HandshakeKind::kNew:
      check(ch->mode == mirvak::session::kModeNew && asked == 0);
      check(sh->mode == mirvak::session::kModeNew);
      check(std::equal(sh->id.begin(), sh->id.end(), out->id.begin()));
      check(std::equal(sh->secret.begin(), sh->secret.end(), out->secret.begin()));
      break;
    case mirvak::server::HandshakeKind::kJoin:
      check(ch->mode == mirvak::session::kModeJoin && asked == 1 && (ch->id[0] & 1) == 0);
      check(sh->mode == mirvak::session::kModeJoin);
      check(sh->pathKeys == ch->pathKeys && out->pathKeys == ch->pathKeys);
      break;
    case mirvak::server::HandshakeKind::kUnknownJoin:
      check(ch->mode == mirvak::session::kModeJoin && asked == 1 && (ch->id[0] & 1) == 1);
      check(sh->mode == mirvak::session::kModeNew);
      for (auto b : sh->id) check(b == 0);
      break;
  }

  // The two sides' keys match in both directions.
  const Bytes msg = {1, 2, 3, 4, 5};
  Bytes pkt;
  out->keys->Seal(pkt, 9, msg);
  auto opened = fin->keys.Open(pkt);
  check(opened.ok() && opened->PN == 9);
  check(std::equal(opened->Plaintext.begin(), opened->Plaintext.end(), msg.begin(), msg.end()));
  Bytes back;
  fin->keys.Seal(back, 3, msg);
  check(out->keys->Open(back).ok());
  return 0;
}
