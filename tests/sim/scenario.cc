#include "sim/scenario.h"

#include <memory>

#include "session/session.h"
#include "session/stream.h"
#include "sim/session_driver.h"
#include "sim/workload.h"

namespace mirvak::sim {

using namespace std::chrono_literals;

namespace {

std::unique_ptr<Path> MakePath(Simulator& sim, const PathPlan& plan) {
  if (plan.stream) return MakeStreamPath(sim, plan.label, plan.streamSettings);
  return MakeDatagramPath(sim, plan.label, plan.datagram);
}

// Seeded jitter and padding for a session, so that runs repeat.
session::Config SeededConfig(Simulator& sim) {
  session::Config cfg;
  auto rng = std::make_shared<Random>(sim.NewSeed());
  cfg.Rand = [rng] { return rng->Unit(); };
  return cfg;
}

constexpr std::uint64_t kBulkKey = 1;

}  // namespace

RunResult RunScenario(const Scenario& sc, std::uint64_t seed,
                      const std::function<void(const TraceRow&)>& onRow) {
  RunResult res;
  Simulator sim(seed);
  std::vector<std::unique_ptr<Path>> paths;
  for (const PathPlan& plan : sc.paths) paths.push_back(MakePath(sim, plan));
  KeyPair keys = MakeKeys(sim.Rand());
  if (!keys.client) {
    res.sessionError = "could not make packet keys";
    return res;
  }

  std::uint64_t received = 0;
  std::unique_ptr<Reader> reader;
  session::Config ccfg = SeededConfig(sim);
  session::Config scfg = SeededConfig(sim);
  scfg.OnStream = [&](std::shared_ptr<session::Stream> st) {
    if (reader) return;  // one bulk stream
    reader = std::make_unique<Reader>(sim, std::move(st), kBulkKey);
    reader->onBytes = [&](std::uint64_t n) { received += n; };
    reader->Pump();
  };
  const std::uint64_t window = session::kDefaultStreamWindow;
  SessionDriver client(sim, Side::kClient,
                       session::Session::newSession(keys.client, true, window, ccfg, sim.Now()));
  SessionDriver server(sim, Side::kServer,
                       session::Session::newSession(keys.server, false, window, scfg, sim.Now()));
  for (std::size_t i = 0; i < paths.size(); i++) {
    client.Attach(*paths[i], keys.client, i > 0);
    server.Attach(*paths[i], keys.server, i > 0);
  }
  if (!sc.policingDetector) {
    client.DisablePolicingDetector();
    server.DisablePolicingDetector();
  }

  auto opened = client.session().OpenStream("bulk:0");
  if (!opened) {
    res.sessionError = opened.error().Message();
    return res;
  }
  Writer writer(*opened, kBulkKey, 0);
  writer.Pump();
  client.Service();

  std::vector<const Path*> traced;
  for (auto& p : paths) traced.push_back(p.get());
  TraceRecorder rec(
      sim, traced, Side::kClient, [&] { return received; }, [&] { return client.Samples(); });
  rec.Start(onRow);

  res.offeredDuringEvents.resize(sc.events.size());
  for (std::size_t e = 0; e < sc.events.size(); e++) {
    const PathEvent ev = sc.events[e];
    Path* p = paths.at(static_cast<std::size_t>(ev.path)).get();
    const Duration effect = ev.what == PathEvent::What::kStall ? ev.length : 1s;
    auto before = std::make_shared<std::vector<std::uint64_t>>();
    sim.At(Simulator::Start() + ev.at, [&, ev, p, before] {
      for (auto& q : paths) before->push_back(q->Counters(Side::kClient).offeredBytes);
      switch (ev.what) {
        case PathEvent::What::kBlackHole:
          if (auto* d = dynamic_cast<DatagramPath*>(p)) d->SetBlackHole(true);
          break;
        case PathEvent::What::kRestore:
          if (auto* d = dynamic_cast<DatagramPath*>(p)) d->SetBlackHole(false);
          break;
        case PathEvent::What::kFail:
          p->Fail();
          break;
        case PathEvent::What::kStall:
          if (auto* s = dynamic_cast<StreamPath*>(p)) s->StallUntil(sim.Now() + ev.length);
          break;
      }
    });
    sim.At(Simulator::Start() + ev.at + effect, [&, e, before] {
      for (std::size_t i = 0; i < paths.size(); i++) {
        res.offeredDuringEvents[e].push_back(paths[i]->Counters(Side::kClient).offeredBytes -
                                             (*before)[i]);
      }
    });
  }

  sim.RunUntil(Simulator::Start() + sc.duration);

  res.trace = rec.trace();
  res.goodput = res.trace.GoodputBitsPerSecond(sc.measureFrom, sc.measureTo);
  res.share = sc.reference > 0 ? res.goodput / sc.reference : 0;
  res.loss = res.trace.LossRate(sc.measureFrom, sc.measureTo);
  res.lossFirst10s = res.trace.LossRate(0, 10);
  res.bytes = received;
  if (!writer.Error().empty()) res.dataError = "writer: " + writer.Error();
  if (!reader) {
    if (res.dataError.empty()) res.dataError = "the server never saw the stream";
  } else {
    if (!reader->Error().empty()) res.dataError = reader->Error();
    for (const PathEvent& ev : sc.events) {
      const TimePoint from = Simulator::Start() + ev.at;
      res.gapsAfterEvents.push_back(
          reader->LongestGap(from, std::min(from + ev.length + 5s, sim.Now())));
    }
  }
  for (const auto& [label, reason] : client.Removed()) {
    res.removedPaths.push_back(label + ": " + reason.Message());
  }
  if (client.session().Done()) res.sessionError = client.session().Err().Message();
  for (const SessionDriver* d : {&client, &server}) {
    if (!d->Error().empty()) res.sessionError += (res.sessionError.empty() ? "" : "; ") + d->Error();
  }
  return res;
}

namespace {

DatagramPathSettings Link(double mbps, Duration rtt, double loss = 0) {
  DatagramPathSettings s;
  s.rateBitsPerSecond = Mbps(mbps);
  s.rtt = rtt;
  s.loss = loss;
  return s;  // buffer: one bandwidth-delay product
}

std::vector<Scenario> MakeScenarios() {
  std::vector<Scenario> v;
  {
    Scenario s;
    s.name = "clean";
    s.description = "50 Mbit/s, 40 ms RTT, one-BDP buffer, no loss";
    s.paths = {{"udp", false, Link(50, 40ms), {}}};
    s.reference = Mbps(50);
    s.want = 0.90;
    v.push_back(s);
  }
  {
    Scenario s;
    s.name = "loss2";
    s.description = "50 Mbit/s, 40 ms RTT, one-BDP buffer, 2% random loss both ways";
    s.paths = {{"udp", false, Link(50, 40ms, 0.02), {}}};
    s.reference = Mbps(50);
    s.want = 0.85;
    v.push_back(s);
  }
  for (bool detector : {true, false}) {
    Scenario s;
    s.name = detector ? "policer" : "policer-nodetector";
    s.description = std::string("100 Mbit/s link behind a 10 Mbit/s token-bucket policer ") +
                    "(100 KB bucket), 40 ms RTT" + (detector ? "" : ", policing detector off");
    DatagramPathSettings l = Link(100, 40ms);
    l.policerBitsPerSecond = Mbps(10);
    l.policerBucketBytes = 100000;
    s.paths = {{"udp", false, l, {}}};
    s.reference = Mbps(10);
    s.want = detector ? 0.85 : 0;
    s.policingDetector = detector;
    v.push_back(s);
  }
  for (bool detector : {true, false}) {
    // The policer of the end-to-end lab (bench/e2e/links.sh): nftables' `limit rate over
    // 2500 kbytes/second burst 100 kbytes drop` on a 200 Mbit/s link. Its bucket holds one
    // second of the rate plus the burst, and it counts the IP and UDP headers.
    Scenario s;
    s.name = detector ? "policer-nft" : "policer-nft-nodetector";
    s.description = std::string("200 Mbit/s link behind nftables' limit of 2500 kbytes/s ") +
                    "(20.48 Mbit/s, bucket 1 s + 100 kbytes), 40 ms RTT" +
                    (detector ? "" : ", policing detector off");
    DatagramPathSettings l = Link(200, 40ms);
    const double rate = 2500.0 * 1024;
    l.policerBitsPerSecond = rate * 8;
    l.policerBucketBytes = NftLimitBucketBytes(rate, 100 * 1024);
    l.policerOverheadBytes = kIPv4UDPHeaderBytes;
    s.paths = {{"udp", false, l, {}}};
    s.reference = Mbps(20);
    s.want = detector ? 0.95 : 0;
    s.policingDetector = detector;
    v.push_back(s);
  }
  {
    // The links benchmark's rows, as bench/e2e/links.sh builds them: 100 Mbit/s and 40 ms
    // with a one-BDP drop-tail queue, without and with 2 % random loss each way; and the
    // policed row, where the link emulator's queue (one BDP of 200 Mbit/s) comes before
    // nftables' limit, so the policer sees the packets the queue lets out.
    Scenario s;
    s.name = "lab-40ms";
    s.description = "100 Mbit/s, 40 ms RTT, one-BDP buffer (links.sh's 40ms row)";
    s.paths = {{"udp", false, Link(100, 40ms), {}}};
    s.reference = Mbps(100);
    s.want = 0.90;
    v.push_back(s);
    // The same with up to 1 ms of jitter each way, as the real link's receive batching and
    // acknowledgement timing bring: the bandwidth filter keeps the largest of many slightly
    // jittered samples, a little above the link's rate.
    s.name = "lab-40ms-jitter";
    s.description = "100 Mbit/s, 40 ms RTT, one-BDP buffer, up to 1 ms jitter each way";
    {
      DatagramPathSettings l = Link(100, 40ms);
      l.jitter = 1ms;
      s.paths = {{"udp", false, l, {}}};
    }
    v.push_back(s);
    s.name = "lab-40ms-loss2";
    s.description = "100 Mbit/s, 40 ms RTT, one-BDP buffer, 2% random loss both ways";
    s.paths = {{"udp", false, Link(100, 40ms, 0.02), {}}};
    s.want = 0.85;
    v.push_back(s);
    s.name = "lab-policed";
    s.description = std::string("200 Mbit/s, 40 ms RTT, one-BDP buffer, then nftables' limit ") +
                    "of 2500 kbytes/s (links.sh's policed row)";
    DatagramPathSettings l = Link(200, 40ms);
    const double rate = 2500.0 * 1024;
    l.policerBitsPerSecond = rate * 8;
    l.policerBucketBytes = NftLimitBucketBytes(rate, 100 * 1024);
    l.policerOverheadBytes = kIPv4UDPHeaderBytes;
    l.policerAfterQueue = true;
    s.paths = {{"udp", false, l, {}}};
    s.reference = Mbps(20);
    s.want = 0.95;
    v.push_back(s);
  }
  for (const char* variant : {"", "-blackhole", "-fail"}) {
    Scenario s;
    s.name = std::string("multipath") + variant;
    s.description = "two datagram paths of 20 Mbit/s, 30 ms and 80 ms RTT";
    s.paths = {{"udp-a", false, Link(20, 30ms), {}}, {"udp-b", false, Link(20, 80ms), {}}};
    s.reference = Mbps(40);
    s.want = 0.85;
    if (*variant != 0) {
      const bool blackhole = std::string(variant) == "-blackhole";
      s.description += blackhole ? ", the 30 ms path black-holed at 30 s"
                                 : ", the 30 ms path's connection fails at 30 s";
      s.events = {{30s, blackhole ? PathEvent::What::kBlackHole : PathEvent::What::kFail, 0, {}}};
      s.measureFrom = 31;  // after the event: the surviving path alone
      s.reference = Mbps(20);
      s.want = 0;
    }
    v.push_back(s);
  }
  {
    // The same pair with the RTTs closer together.
    Scenario s;
    s.name = "multipath-near";
    s.description = "two datagram paths of 20 Mbit/s, 30 ms and 50 ms RTT";
    s.paths = {{"udp-a", false, Link(20, 30ms), {}}, {"udp-b", false, Link(20, 50ms), {}}};
    s.reference = Mbps(40);
    s.want = 0.90;
    v.push_back(s);
  }
  {
    Scenario s;
    s.name = "multipath-loss1";
    s.description =
        "two datagram paths of 20 Mbit/s, 30 ms and 80 ms RTT, 1% random loss both ways";
    s.paths = {{"udp-a", false, Link(20, 30ms, 0.01), {}},
               {"udp-b", false, Link(20, 80ms, 0.01), {}}};
    s.reference = Mbps(40);
    s.want = 0.85;
    v.push_back(s);
  }
  {
    Scenario s;
    s.name = "stall";
    s.description =
        "stream path 20 Mbit/s 40 ms RTT + datagram path 10 Mbit/s 60 ms RTT; the stream path "
        "stalls for 5 s at 20 s";
    PathPlan tcp;
    tcp.label = "tcp";
    tcp.stream = true;
    tcp.streamSettings = {Mbps(20), 20ms, 65536};
    s.paths = {tcp, {"udp", false, Link(10, 80ms), {}}};
    s.events = {{20s, PathEvent::What::kStall, 0, 5s}};
    s.duration = 40s;
    s.measureTo = 40;
    s.reference = Mbps(30);
    s.want = 0;
    v.push_back(s);
  }
  return v;
}

}  // namespace

const std::vector<Scenario>& Scenarios() {
  static const std::vector<Scenario> all = MakeScenarios();
  return all;
}

const Scenario* FindScenario(const std::string& name) {
  for (const Scenario& s : Scenarios()) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

}  // namespace mirvak::sim
