// Feeds arbitrary frame sequences to a session core, as the plaintexts of packets from the
// peer, mixed with application operations and the passing of time. The core must not crash
// or hang, must keep its memory within its windows and limits, and everything it sends must
// open and decode.
//
// Input: one header byte (bit 0: server role, bit 1: stream-kind path, bit 2: second path),
// then records of [op byte][length byte][length bytes of argument]; op % 10 picks the
// operation (0 to 2: a packet whose plaintext is the argument), the rest of op varies it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "crypto/noise.h"
#include "crypto/packet.h"
#include "session/session.h"
#include "wire/frame.h"

namespace {

using namespace std::chrono_literals;
using mirvak::base::Bytes;
using mirvak::base::ByteView;
using mirvak::session::Session;

struct Keys {
  std::shared_ptr<mirvak::crypto::Keys> mine, peer;
};

Keys makeKeys() {
  mirvak::crypto::Key a{}, b{};
  a.fill(1);
  b.fill(2);
  mirvak::crypto::noise::CipherState ca, cb;
  ca.InitializeKey(a);
  cb.InitializeKey(b);
  auto m = mirvak::crypto::newKeys(ca, cb);
  auto p = mirvak::crypto::newKeys(cb, ca);
  if (!m || !p) std::abort();
  return {std::make_shared<mirvak::crypto::Keys>(std::move(*m)),
          std::make_shared<mirvak::crypto::Keys>(std::move(*p))};
}

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::int64_t kRecvBuffer = 64 * 1024;
constexpr std::uint64_t kWindow = 16 * 1024;
constexpr int kMaxStreams = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Keys keys = makeKeys();
  if (size < 1) return 0;
  const std::uint8_t hdr = data[0];
  const bool server = hdr & 1, reliable = hdr & 2, two = hdr & 4;
  mirvak::session::Config cfg;
  cfg.StreamWindow = kWindow;
  cfg.RecvBuffer = kRecvBuffer;
  cfg.SessionBuffer = 256 * 1024;
  cfg.MaxStreams = kMaxStreams;
  cfg.Rand = [] { return 0.25; };
  std::vector<std::shared_ptr<mirvak::session::Stream>> streams;
  cfg.OnStream = [&](std::shared_ptr<mirvak::session::Stream> st) {
    if (streams.size() < 64) streams.push_back(std::move(st));
  };
  mirvak::base::TimePoint now(std::chrono::hours(1000));
  auto s = Session::newSession(keys.mine, !server, 1 << 20, cfg, now);
  std::vector<int> paths;
  paths.push_back(s->addPath("a", reliable, reliable ? 16448 : 1350, keys.mine, false, now));
  if (two) paths.push_back(s->addPath("b", !reliable, reliable ? 1350 : 16448, keys.mine, true, now));
  std::uint64_t pn = 0;
  Bytes pkt, out, payload(4096, 0x61), readBuf(8192);
  int opened = 0;

  // Opens and decodes everything queued: what the core sends must be well formed.
  auto drain = [&] {
    for (int id : paths) {
      while (s->popPacket(id, out)) {
        check(out.size() <= 16448);
        auto o = keys.peer->Open(out);
        check(o.ok());
        check(mirvak::wire::Parse(o->Plaintext).ok());
      }
    }
  };

  std::size_t i = 1;
  int steps = 0;
  while (i + 2 <= size && steps++ < 4000) {
    const std::uint8_t op = data[i];
    const std::size_t n = std::min<std::size_t>(data[i + 1], size - i - 2);
    const ByteView arg(data + i + 2, n);
    i += 2 + n;
    switch (op % 10) {
      case 0:
      case 1:
      case 2: {  // a packet from the peer, whose plaintext is the argument
        pkt.clear();
        // The op's upper part picks the path and may move the packet number back by 1 to
        // 10 (duplicates and reordering).
        const unsigned hi = op / 10;
        if (hi >= 16) pn = pn >= hi - 15 ? pn - (hi - 15) : 0;
        keys.peer->Seal(pkt, pn++, arg);
        const int id = paths[hi % paths.size()];
        s->onPacket(id, pkt, now);
        break;
      }
      case 3: {  // the peer's packet in several parts: two plaintexts concatenated
        Bytes plain(arg.begin(), arg.end());
        plain.insert(plain.end(), arg.begin(), arg.end());
        pkt.clear();
        keys.peer->Seal(pkt, pn++, plain);
        s->onPacket(paths[0], pkt, now);
        break;
      }
      case 4:  // time passes
        now += std::chrono::milliseconds(n == 0 ? 1 : arg[0]) * (op >= 128 ? 100 : 1);
        break;
      case 5:
        if (opened < 32) {
          auto st = s->OpenStream("fuzz:1");
          if (st.ok()) {
            streams.push_back(*st);
            opened++;
          }
        }
        break;
      case 6:
        if (!streams.empty()) {
          auto& st = streams[(op / 10) % streams.size()];
          (void)st->Write(ByteView(payload).first(std::min<std::size_t>(payload.size(), n * 16)));
        }
        break;
      case 7:
        for (auto& st : streams) {
          for (int k = 0; k < 8; k++) {
            auto r = st->Read(readBuf);
            if (!r || *r == 0) break;
          }
        }
        break;
      case 8:
        if (!streams.empty()) {
          auto& st = streams[(op / 10) % streams.size()];
          if (op & 1) {
            (void)st->CloseWrite();
          } else if (op & 2) {
            st->Reset(op);
          } else {
            (void)st->Close();
          }
        }
        break;
      case 9:
        if (op >= 200) {
          (void)s->Close(now);
        } else if (op >= 150 && paths.size() > 1) {
          s->removePath(paths.back(), mirvak::base::Error::New("fuzz"), now);
        }
        break;
    }
    s->onTimer(now);
    drain();
    // Memory stays within the configured limits whatever the peer sends.
    check(s->recvHeld >= 0 && s->recvHeld <= kRecvBuffer);
    check(s->NumStreams() <= kMaxStreams + 32);
    for (auto& st : streams) {
      check(st->held() >= 0 && st->held() <= kRecvBuffer);
      check(st->sbufLen() <= mirvak::session::kMaxUnacked);
    }
    for (int id : paths) check(s->queued(id) <= 65);
  }
  (void)s->Stats(now);
  return 0;
}
