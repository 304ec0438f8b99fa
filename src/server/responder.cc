#include "server/responder.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>

#include "base/rand.h"
#include "crypto/handshake.h"

namespace mirvak::server {

bool SecretEqual(base::ByteView a, base::ByteView b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

base::Result<HandshakeOutcome> Respond(const crypto::KeyPair& server, base::ByteView message1,
                                       std::uint64_t window, const JoinCheck& known,
                                       const crypto::RandomSource& random) {
  auto hs = crypto::ServerHandshake::Accept(server, message1, random);
  if (!hs) return hs.error();
  auto ch = session::parseHello(hs->Payload(), /*server=*/false);
  if (!ch) return ch.error();
  if (ch->mode != session::kModeNew && ch->mode != session::kModeJoin) return session::kBadHello;

  HandshakeOutcome out;
  out.clientHello = *ch;
  out.clientKey = hs->ClientStatic();

  session::hello sh;
  sh.window = window;
  if (ch->mode == session::kModeJoin) {
    std::copy(ch->id.begin(), ch->id.end(), out.id.begin());
    std::copy(ch->secret.begin(), ch->secret.end(), out.secret.begin());
    if (known && known(out.id, out.secret, out.clientKey)) {
      out.kind = HandshakeKind::kJoin;
      out.pathKeys = ch->pathKeys;
      sh.mode = session::kModeJoin;
      sh.pathKeys = ch->pathKeys;
    } else {
      // Mode 0 with no identity worth keeping: the client ends its session.
      out.kind = HandshakeKind::kUnknownJoin;
      sh.mode = session::kModeNew;
    }
  } else {
    out.kind = HandshakeKind::kNew;
    if (random) {
      random(out.id);
      random(out.secret);
    } else {
      base::SecureRandom(out.id);
      base::SecureRandom(out.secret);
    }
    sh.mode = session::kModeNew;
    std::copy(out.id.begin(), out.id.end(), sh.id.begin());
    std::copy(out.secret.begin(), out.secret.end(), sh.secret.begin());
  }

  // Unpadded, then padded within what the reply may weigh.
  base::Bytes payload = session::encode(sh, /*server=*/true, [] { return 0.0; });
  const std::size_t most = kMaxReplyFactor * message1.size();
  const std::size_t used = kMessage2Overhead + payload.size();
  const std::size_t padMax = std::min(session::kServerHelloPadMax, most > used ? most - used : 0);
  const double u = base::RandomUnit();
  const std::size_t pad = std::min(
      padMax, static_cast<std::size_t>(std::floor(u * static_cast<double>(padMax + 1))));
  payload.resize(payload.size() + pad, 0);
  auto reply = hs->Respond(payload);
  OPENSSL_cleanse(payload.data(), payload.size());
  OPENSSL_cleanse(sh.secret.data(), sh.secret.size());
  if (!reply) return reply.error();
  out.reply = std::move(reply->message);
  out.keys = std::make_shared<crypto::Keys>(std::move(reply->keys));
  return out;
}

}  // namespace mirvak::server
