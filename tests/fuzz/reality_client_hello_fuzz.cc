// Fuzz target: the camouflaged transport's gate on the first bytes of a connection: the
// first-record check, the ClientHello parser and the whole authentication (X25519, the
// session ID's AES-GCM opening, clock, short ID, replay cache).
#include <cstddef>
#include <cstdint>

#include "server/reality_hello.h"

using namespace mirvak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const server::RealityAuthConfig cfg = [] {
    server::RealityAuthConfig c;
    crypto::Key priv{};
    for (std::size_t i = 0; i < priv.size(); ++i) priv[i] = static_cast<std::uint8_t>(i + 1);
    c.key = *crypto::KeyPairFromPrivate(priv);
    c.shortIDs.push_back(*transport::ParseShortID("0123"));
    return c;
  }();
  static server::RealityReplayCache replay(64);
  const base::ByteView in(data, size);
  std::size_t len = 0;
  if (server::CheckFirstRecord(in, &len) == server::FirstRecord::kComplete) {
    (void)server::Authenticate(cfg, in.subspan(5, len - 5), 1767052800, replay);
  }
  // The message form directly, as the record body would hold it.
  auto hello = server::ParseClientHello(in);
  if (hello) {
    (void)hello->serverName.size();
    (void)server::Authenticate(cfg, in, 1767052800, replay);
  }
  return 0;
}
