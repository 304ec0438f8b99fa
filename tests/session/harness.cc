#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace mirvak::session {

base::Bytes Pattern(std::size_t n, std::uint64_t key) {
  base::Bytes b(n);
  std::uint64_t x = key * 0x9E3779B97F4A7C15ULL + 1;
  for (std::size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b[i] = static_cast<std::uint8_t>(x);
  }
  return b;
}

KeyPairs MakeKeys(std::uint8_t seed) {
  crypto::Key a{}, b{};
  for (std::size_t i = 0; i < a.size(); i++) {
    a[i] = static_cast<std::uint8_t>(seed + i);
    b[i] = static_cast<std::uint8_t>(0x80 + seed + i);
  }
  crypto::noise::CipherState ca, cb;
  ca.InitializeKey(a);
  cb.InitializeKey(b);
  auto c = crypto::newKeys(ca, cb);
  auto s = crypto::newKeys(cb, ca);
  EXPECT_TRUE(c.ok() && s.ok());
  return {std::make_shared<crypto::Keys>(std::move(*c)),
          std::make_shared<crypto::Keys>(std::move(*s))};
}

base::Bytes SealFrames(crypto::Keys& keys, std::uint64_t pn,
                       const std::vector<wire::Frame>& frames) {
  base::Bytes plain;
  for (const auto& f : frames) wire::Append(plain, f);
  base::Bytes out;
  keys.Seal(out, pn, plain);
  return out;
}

bool Decoded::Has(wire::Type t) const { return Count(t) > 0; }
int Decoded::Count(wire::Type t) const {
  return static_cast<int>(
      std::count_if(frames.begin(), frames.end(), [t](const wire::Frame& f) { return f.Type == t; }));
}

Decoded Decode(crypto::Keys& keys, base::Bytes packet) {
  Decoded d;
  auto opened = keys.Open(packet);
  EXPECT_TRUE(opened.ok()) << "packet does not open";
  if (!opened) return d;
  d.pn = opened->PN;
  d.plainLen = opened->Plaintext.size();
  auto frames = wire::Parse(opened->Plaintext);
  EXPECT_TRUE(frames.ok()) << frames.error().Message();
  if (!frames) return d;
  d.frames = std::move(*frames);
  std::size_t encoded = 0;
  for (auto& f : d.frames) {
    base::Bytes tmp;
    wire::Append(tmp, f);
    encoded += tmp.size();
    if (f.Type == wire::kTypeStream) {
      d.store.emplace_back(f.Data.begin(), f.Data.end());
    }
  }
  std::size_t k = 0;
  for (auto& f : d.frames) {
    if (f.Type == wire::kTypeStream) f.Data = d.store[k++];
  }
  d.padded = d.plainLen > encoded;
  return d;
}

std::vector<Decoded> DrainDecoded(Session& s, int pathID, crypto::Keys& peer) {
  std::vector<Decoded> out;
  base::Bytes buf;
  while (s.popPacket(pathID, buf)) out.push_back(Decode(peer, buf));
  return out;
}

wire::Frame Ping() {
  wire::Frame f;
  f.Type = wire::kTypePing;
  return f;
}
wire::Frame StreamF(std::uint64_t id, std::uint64_t off, std::string_view data, bool fin) {
  wire::Frame f;
  f.Type = wire::kTypeStream;
  f.StreamID = id;
  f.Offset = off;
  f.FIN = fin;
  f.Data = base::AsBytes(data);
  return f;
}
wire::Frame WindowF(std::uint64_t id, std::uint64_t off) {
  wire::Frame f;
  f.Type = wire::kTypeWindow;
  f.StreamID = id;
  f.Offset = off;
  return f;
}
wire::Frame ResetF(std::uint64_t id, std::uint64_t code) {
  wire::Frame f;
  f.Type = wire::kTypeReset;
  f.StreamID = id;
  f.Code = code;
  return f;
}
wire::Frame CloseF(std::string reason) {
  wire::Frame f;
  f.Type = wire::kTypeClose;
  f.Reason = std::move(reason);
  return f;
}
wire::Frame OpenF(std::uint64_t id, std::string dest) {
  wire::Frame f;
  f.Type = wire::kTypeOpen;
  f.StreamID = id;
  f.Dest = std::move(dest);
  return f;
}
wire::Frame AckF(std::vector<wire::AckRange> ranges, std::uint64_t delayMicros) {
  wire::Frame f;
  f.Type = wire::kTypeAck;
  f.Ranges = std::move(ranges);
  f.AckDelay = delayMicros;
  return f;
}

Single::Single(Config cfg, int paths, bool reliable, bool isClient) : keys(MakeKeys()) {
  if (!cfg.Rand) cfg.Rand = [] { return 0.5; };
  s = Session::newSession(isClient ? keys.client : keys.server, isClient, 1 << 20, cfg, now);
  for (int i = 0; i < paths; i++) {
    ids.push_back(s->addPath("udp", reliable, reliable ? 16384 + 64 : 1350,
                             isClient ? keys.client : keys.server, false, now));
  }
}

void Single::Deliver(const std::vector<wire::Frame>& frames, int pathIndex) {
  DeliverPN(peerPN++, frames, pathIndex);
}

void Single::DeliverPN(std::uint64_t pn, const std::vector<wire::Frame>& frames, int pathIndex) {
  crypto::Keys& peer = s->isClient() ? *keys.server : *keys.client;
  base::Bytes pkt = SealFrames(peer, pn, frames);
  s->onPacket(ids.at(static_cast<std::size_t>(pathIndex)), pkt, now);
}

std::vector<Decoded> Single::Run(int pathIndex) {
  s->onTimer(now);
  crypto::Keys& peer = s->isClient() ? *keys.server : *keys.client;
  return DrainDecoded(*s, ids.at(static_cast<std::size_t>(pathIndex)), peer);
}

std::vector<Decoded> Single::RunPaced(base::Duration d, int pathIndex) {
  const base::TimePoint end = now + d;
  std::vector<Decoded> out;
  for (int i = 0; i < 100000; i++) {
    for (auto& x : Run(pathIndex)) out.push_back(std::move(x));
    const base::TimePoint w = s->nextWake();
    if (w > end || s->Done()) break;
    now = w > now ? w : now + 1us;
  }
  return out;
}

Pair::Pair(Config ccfg, Config scfg, std::uint64_t seed) : keys(MakeKeys()), rng_(seed) {
  auto r = std::make_shared<std::uint64_t>(seed * 7919 + 1);
  auto rnd = [r] {
    *r = *r * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(*r >> 11) / 9007199254740992.0;
  };
  if (!ccfg.Rand) ccfg.Rand = rnd;
  if (!scfg.Rand) scfg.Rand = rnd;
  scfg.OnStream = [this](std::shared_ptr<Stream> st) { accepted.push_back(std::move(st)); };
  client = Session::newSession(keys.client, true,
                               scfg.StreamWindow ? scfg.StreamWindow : kDefaultStreamWindow, ccfg,
                               now);
  server = Session::newSession(keys.server, false,
                               ccfg.StreamWindow ? ccfg.StreamWindow : kDefaultStreamWindow, scfg,
                               now);
}

int Pair::AddLink(bool reliable, base::Duration delay, double loss, int maxPacket) {
  Link l;
  l.reliable = reliable;
  l.delay = delay;
  l.loss = loss;
  l.cid = client->addPath("l" + std::to_string(links.size()), reliable, maxPacket, keys.client,
                          !links.empty(), now);
  l.sid = server->addPath("l" + std::to_string(links.size()), reliable, maxPacket, keys.server,
                          !links.empty(), now);
  links.push_back(l);
  return static_cast<int>(links.size() - 1);
}

double Pair::unit() {
  rng_ = rng_ * 6364136223846793005ULL + 1442695040888963407ULL;
  return static_cast<double>(rng_ >> 11) / 9007199254740992.0;
}

void Pair::step() {
  for (int side = 0; side < 2; side++) {
    Session& s = side == 0 ? *client : *server;
    if (s.wakePending() || now >= s.nextWake()) s.onTimer(now);
    for (std::size_t i = 0; i < links.size(); i++) {
      Link& l = links[i];
      base::Bytes buf;
      while (s.popPacket(side == 0 ? l.cid : l.sid, buf)) {
        if (!l.up || (!l.reliable && drop && drop(side == 0, buf)) ||
            (!l.reliable && l.loss > 0 && unit() < l.loss)) {
          dropped++;
          continue;
        }
        wire_.push_back({now + l.delay, side == 0, i, std::move(buf)});
        buf = {};
      }
    }
  }
}

void Pair::RunFor(base::Duration d) {
  RunUntil([] { return false; }, d);
}

bool Pair::RunUntil(const std::function<bool()>& pred, base::Duration limit) {
  const base::TimePoint end = now + limit;
  while (now < end) {
    step();
    if (pred()) return true;
    // Deliver what is due now, else jump to the next event.
    base::TimePoint next = end;
    for (auto& w : wire_) next = std::min(next, w.at);
    if (!client->wakePending()) next = std::min(next, client->nextWake());
    if (!server->wakePending()) next = std::min(next, server->nextWake());
    if (client->wakePending() || server->wakePending()) next = now;
    if (next > now) now = next;
    std::vector<InFlight> due;
    for (auto it = wire_.begin(); it != wire_.end();) {
      if (it->at <= now) {
        due.push_back(std::move(*it));
        it = wire_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& w : due) {
      Link& l = links[w.link];
      Session& to = w.toServer ? *server : *client;
      to.onPacket(w.toServer ? l.sid : l.cid, w.pkt, now);
      delivered++;
    }
  }
  return pred();
}

}  // namespace mirvak::session
