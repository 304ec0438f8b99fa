#pragma once

// Direct routes for the Iranian list: with the start option iran_direct, every prefix of
// the embedded list (split::Iran) gets a route through the machine's physical default
// gateway, more specific than the tunnel's half-space routes, so Iranian destinations stay
// outside the tunnel. The routes of one family through one default route are a `direct`
// record; the network state (net_state.h) keeps one per family.

#include <string>
#include <vector>

#include "platform/default_route.h"
#include "split/split.h"

namespace mirvak::helper {

struct NetEnv;

// `direct`: the routes made through one physical default route.
struct Direct {
  platform::DefRoute via;             // the default route (family, interface, gateway)
  std::vector<split::Prefix> added;   // the prefixes whose route this record created, in list order
};

// `addDirect`: makes the routes of family `af` through (ifname, gateway) in one batch of the
// backend's route writer, and returns the record of those it created. A route that already
// exists is neither owned nor reported; other failures are counted and the first logged
// ("direct route %v via %+v: %v"), and the batch goes on. No route writer at all: one line
// "direct routes: %v" and an empty record. Ends with the line
// "direct: %d Iranian routes via %s (%d failed)". Caller's thread; blocks for the batch.
Direct addDirect(const NetEnv& env, int af, const std::string& ifname, const std::string& gateway);

// `del` of a `direct` record: deletes the routes in `added` and empties it. A route already
// gone is fine; any other refusal is logged ("delete direct route %v: %v"). No route writer:
// "direct routes: %v" is logged and `added` is kept. Nothing happens for an empty record.
void del(const NetEnv& env, Direct& d);

// The `via` record as the log writes it: {af:2 ifname:en0 gateway:192.168.1.1}.
std::string ViaText(const platform::DefRoute& via);

}  // namespace mirvak::helper
