// The client's side of the handshake reply on arbitrary input, two ways:
// - as message 2 itself: a reply that is not the server's fails with a message, never keys;
// - as the server's hello inside a real, authenticated message 2 (the server side writes
//   the input as its payload): the client's hello parser either refuses it with one of its
//   errors or yields a hello that encodes and parses back to the same fields.
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "crypto/handshake.h"
#include "crypto/key.h"
#include "session_net/hello.h"

namespace {

using mirvak::base::ByteView;
namespace crypto = mirvak::crypto;
namespace session = mirvak::session;

struct Keys {
  crypto::KeyPair client, server;
};

const Keys& keys() {
  static const Keys k = [] {
    crypto::Key a{}, b{};
    a.fill(0x11);
    b.fill(0x22);
    return Keys{*crypto::KeyPairFromPrivate(a), *crypto::KeyPairFromPrivate(b)};
  }();
  return k;
}

// A fixed ephemeral key makes every run of an input the same.
crypto::RandomSource fixedRandom(std::uint8_t v) {
  return [v](mirvak::base::MutableByteView out) {
    for (auto& b : out) b = v;
  };
}

const mirvak::base::Bytes& clientHello() {
  static const mirvak::base::Bytes h = [] {
    session::hello c;
    c.window = 1 << 20;
    return session::encode(c, /*server=*/false, [] { return 0.5; });
  }();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  const Keys& k = keys();

  // 1. The input as the reply.
  {
    auto start = crypto::NewClientHandshake(k.client.Private, k.client.Public, k.server.Public,
                                            clientHello(), fixedRandom(7));
    if (!start) std::abort();
    auto done = start->hs.Finish(input);
    if (done) std::abort();  // nobody but the server can write a reply that opens
    if (done.error().Message().empty()) std::abort();
  }

  // 2. The input as the server's hello in a genuine reply.
  auto start = crypto::NewClientHandshake(k.client.Private, k.client.Public, k.server.Public,
                                          clientHello(), fixedRandom(7));
  if (!start) std::abort();
  auto srv = crypto::ServerHandshake::Accept(k.server, start->message, fixedRandom(9));
  if (!srv) std::abort();
  auto reply = srv->Respond(input);
  if (!reply) return 0;  // a payload too large for one message
  auto done = start->hs.Finish(reply->message);
  if (!done) std::abort();
  auto h = session::parseHello(done->payload, /*server=*/true);
  if (!h) {
    if (h.error().Message() != session::kUnsupportedVersion.Message() &&
        h.error().Message() != session::kBadHello.Message()) {
      std::abort();
    }
    return 0;
  }
  if (h->window == 0) std::abort();
  auto again = session::parseHello(session::encode(*h, /*server=*/true, [] { return 0.0; }), true);
  if (!again || again->window != h->window || again->mode != h->mode ||
      (session::helloHasIdentity(h->mode, true) && (again->id != h->id || again->secret != h->secret)) ||
      again->pathKeys != h->pathKeys) {
    std::abort();
  }
  return 0;
}
