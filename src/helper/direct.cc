/*
 * Installs one address family's prefix list as routes and later takes them out, with one backend
 * batch each way. The record that addDirect returns is all del works from, so a prefix enters it
 * only if its own write succeeded. Both match results to prefixes by index.
 */
#include "helper/direct.h"

#include "helper/net_state.h"
#include "platform/net_backend.h"

namespace mirvak::helper {

std::string ViaText(const platform::DefRoute& via) {
  return "{af:" + std::to_string(via.af) + " ifname:" + via.ifname + " gateway:" + via.gateway + "}";
}

Direct addDirect(const NetEnv& env, int af, const std::string& ifname, const std::string& gateway) {
  Direct d{platform::DefRoute{af, ifname, gateway}, {}};
  auto list = split::Iran(af != platform::kAfInet);
  std::vector<base::Error> results;
  if (base::Error err = env.backend->WriteDirect(true, d.via, list, results)) {
    base::LogTo(env.logf, "direct routes: {}", err.Message());
    return d;
  }
  int failed = 0;
  d.added.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); i++) {
    const base::Error& e = results[i];
    if (!e) {
      d.added.push_back(list[i]);
    } else if (!base::Is(e, platform::kFileExists)) {
      // The post-increment lets only the first failure see 0 and be logged.
      if (failed++ == 0) {
        base::LogTo(env.logf, "direct route {} via {}: {}", list[i].String(), ViaText(d.via), e.Message());
      }
    }
  }
  // With 10 prefixes, 2 already present and 1 refused, this reports 7 routes and 1 failed.
  base::LogTo(env.logf, "direct: {} Iranian routes via {} ({} failed)", d.added.size(), ifname, failed);
  return d;
}

void del(const NetEnv& env, Direct& d) {
  if (d.added.empty()) return;
  std::vector<base::Error> results;
  if (base::Error err = env.backend->WriteDirect(false, d.via, d.added, results)) {
    base::LogTo(env.logf, "direct routes: {}", err.Message());
    return;
  }
  for (std::size_t i = 0; i < d.added.size(); i++) {
    if (results[i] && !base::Is(results[i], platform::kNoSuchProcess)) {
      base::LogTo(env.logf, "delete direct route {}: {}", d.added[i].String(), results[i].Message());
    }
  }
  // Refused deletions are dropped too, so a repeated call returns at the top.
  d.added.clear();
}

}  // namespace mirvak::helper
