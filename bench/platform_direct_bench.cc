// Installing and removing every direct route of the Iranian list (both families) through
// linux's backend, in a network namespace of the benchmark's own (a veth interface with a
// gateway on its subnet). Needs root; skipped otherwise.
#include <benchmark/benchmark.h>

#if defined(__linux__)
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "platform/command.h"
#include "platform/linux_net.h"
#include "split/split.h"

namespace {

using mirvak::platform::DefRoute;

// While alive, the calling thread is in a fresh network namespace.
class FreshNetns {
 public:
  FreshNetns() {
    orig_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ok_ = orig_ >= 0 && ::unshare(CLONE_NEWNET) == 0 &&
          std::system("ip link add d0 type veth peer name d1 && ip link set d1 up && ip link set d0 up && "
                      "ip addr add 198.18.0.1/24 dev d0 && ip addr add fd00:18::1/64 dev d0 nodad") == 0;
  }
  ~FreshNetns() {
    if (orig_ >= 0) {
      if (::setns(orig_, CLONE_NEWNET) != 0) std::abort();
      ::close(orig_);
    }
  }
  bool ok() const { return ok_; }

 private:
  int orig_ = -1;
  bool ok_ = false;
};

// arg 0: time the install; arg 1: time the removal.
void BM_PlatformDirectRoutes(benchmark::State& state) {
  FreshNetns ns;
  if (!ns.ok()) {
    state.SkipWithError("needs root and network namespaces");
    return;
  }
  mirvak::platform::LinuxNet net(std::make_shared<mirvak::platform::ProcessRunner>());
  auto v4 = mirvak::split::Iran(false);
  auto v6 = mirvak::split::Iran(true);
  DefRoute via4{mirvak::platform::kAfInet, "d0", "198.18.0.254"};
  DefRoute via6{mirvak::platform::kAfInet6, "d0", "fd00:18::fe"};
  std::vector<mirvak::base::Error> r4, r6;
  bool removal = state.range(0) == 1;
  std::size_t failed = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    (void)net.WriteDirect(true, via4, v4, r4);
    (void)net.WriteDirect(true, via6, v6, r6);
    auto t1 = std::chrono::steady_clock::now();
    for (const auto* rs : {&r4, &r6}) {
      for (const auto& e : *rs) failed += e ? 1 : 0;
    }
    (void)net.WriteDirect(false, via4, v4, r4);
    (void)net.WriteDirect(false, via6, v6, r6);
    auto t2 = std::chrono::steady_clock::now();
    for (const auto* rs : {&r4, &r6}) {
      for (const auto& e : *rs) failed += e ? 1 : 0;
    }
    state.SetIterationTime(std::chrono::duration<double>(removal ? t2 - t1 : t1 - t0).count());
  }
  state.counters["routes"] = static_cast<double>(v4.size() + v6.size());
  state.counters["failed"] = static_cast<double>(failed);
  state.SetLabel(removal ? "remove all" : "install all");
}
BENCHMARK(BM_PlatformDirectRoutes)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// `realDefault` (what protect costs per socket) with every direct route in the main table,
// which the route dump reads through.
void BM_PlatformRealDefaultWithDirectRoutes(benchmark::State& state) {
  FreshNetns ns;
  if (!ns.ok() || std::system("ip route add default via 198.18.0.254 dev d0") != 0) {
    state.SkipWithError("needs root and network namespaces");
    return;
  }
  mirvak::platform::LinuxNet net(std::make_shared<mirvak::platform::ProcessRunner>());
  auto v4 = mirvak::split::Iran(false);
  DefRoute via4{mirvak::platform::kAfInet, "d0", "198.18.0.254"};
  std::vector<mirvak::base::Error> r4;
  (void)net.WriteDirect(true, via4, v4, r4);
  benchmark::IterationCount found = 0;
  for (auto _ : state) found += net.RealDefault(mirvak::platform::kAfInet) ? 1 : 0;
  if (found != state.iterations()) state.SkipWithError("default route not found");
}
BENCHMARK(BM_PlatformRealDefaultWithDirectRoutes)->Unit(benchmark::kMicrosecond);

}  // namespace
#endif
