#include "platform/linux_net.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/files.h"
#include "platform/sys_error.h"

namespace mirvak::platform {

namespace {

// Sizes of request buffers and of receive buffers (a dump's chunk must fit whole).
constexpr std::size_t kMsgBuf = 8192;
constexpr std::size_t kDumpBuf = 65536;

// One rtnetlink socket, closed with its owner.
class Netlink {
 public:
  Netlink() = default;
  ~Netlink() {
    if (nl_) mnl_socket_close(nl_);
  }
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;

  base::Error Open() {
    nl_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (!nl_) return base::Error::New("socket: " + ErrnoText(errno));
    if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) return base::Error::New("bind: " + ErrnoText(errno));
    // Acknowledgements without a copy of the request, room for a whole batch of them, and
    // a bound on waiting for the kernel.
    int one = 1;
    mnl_socket_setsockopt(nl_, NETLINK_CAP_ACK, &one, sizeof one);
    int fd = mnl_socket_get_fd(nl_);
    int rcv = 4 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcv, sizeof rcv) != 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    }
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    seq_ = static_cast<unsigned>(::time(nullptr));
    return {};
  }

  mnl_socket* get() const { return nl_; }
  unsigned portid() const { return mnl_socket_get_portid(nl_); }
  unsigned nextSeq() { return ++seq_; }

 private:
  mnl_socket* nl_ = nullptr;
  unsigned seq_ = 0;
};

// Runs one dump request and hands every answer message to `cb`.
base::Error dump(Netlink& nl, nlmsghdr* req, mnl_cb_t cb, void* data) {
  unsigned seq = req->nlmsg_seq;
  if (mnl_socket_sendto(nl.get(), req, req->nlmsg_len) < 0) return base::Error::New("send: " + ErrnoText(errno));
  std::vector<char> buf(kDumpBuf);
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl.get(), buf.data(), buf.size());
    if (n < 0) return base::Error::New("receive: " + ErrnoText(errno));
    int rc = mnl_cb_run(buf.data(), static_cast<std::size_t>(n), seq, nl.portid(), cb, data);
    if (rc == MNL_CB_ERROR) return base::Error::New("dump: " + ErrnoText(errno));
    if (rc == MNL_CB_STOP) return {};
  }
}

// Sends one request that wants an acknowledgement; its errno as an error.
base::Error request(Netlink& nl, nlmsghdr* req) {
  unsigned seq = req->nlmsg_seq;
  if (mnl_socket_sendto(nl.get(), req, req->nlmsg_len) < 0) return base::Error::New("send: " + ErrnoText(errno));
  std::array<char, kMsgBuf> buf;
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl.get(), buf.data(), buf.size());
    if (n < 0) return base::Error::New("receive: " + ErrnoText(errno));
    int rc = mnl_cb_run(buf.data(), static_cast<std::size_t>(n), seq, nl.portid(), nullptr, nullptr);
    if (rc == MNL_CB_ERROR) return ErrnoError(errno);
    if (rc == MNL_CB_STOP) return {};
  }
}

struct Gateway {
  bool set = false;
  bool v6 = false;
  std::array<std::uint8_t, 16> addr{};
};

// A gateway text: IPv4, or IPv6 with an optional zone (dropped: the interface says it).
bool parseGateway(const std::string& text, Gateway& gw) {
  if (text.empty()) return true;
  std::string addr = text.substr(0, text.find('%'));
  gw.set = true;
  if (addr.size() == text.size() && ::inet_pton(AF_INET, addr.c_str(), gw.addr.data()) == 1) return true;
  gw.v6 = true;
  return ::inet_pton(AF_INET6, addr.c_str(), gw.addr.data()) == 1;
}

// Fills a route message (RTM_NEWROUTE or RTM_DELROUTE) for dst/bits through the gateway
// and interface, in `table`, of the daemon's protocol.
void putRoute(nlmsghdr* nlh, bool add, bool v6, const std::uint8_t* dst, int bits,
              const Gateway& gw, unsigned oif, unsigned table) {
  nlh->nlmsg_type = add ? RTM_NEWROUTE : RTM_DELROUTE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_EXCL : 0);
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = v6 ? AF_INET6 : AF_INET;
  rtm->rtm_dst_len = static_cast<unsigned char>(bits);
  rtm->rtm_table = static_cast<unsigned char>(table < 256 ? table : unsigned{RT_TABLE_UNSPEC});
  rtm->rtm_protocol = kRouteProtocol;
  rtm->rtm_type = RTN_UNICAST;
  if (add) {
    rtm->rtm_scope = (gw.set || v6) ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  } else {
    rtm->rtm_scope = RT_SCOPE_NOWHERE;  // any scope: the other fields pick the route
  }
  if (bits > 0) mnl_attr_put(nlh, RTA_DST, v6 ? 16 : 4, dst);
  if (gw.set) mnl_attr_put(nlh, RTA_GATEWAY, gw.v6 ? 16 : 4, gw.addr.data());
  mnl_attr_put_u32(nlh, RTA_OIF, oif);
  mnl_attr_put_u32(nlh, RTA_TABLE, table);
}

// The policy rule that sends sockets bound to `ifname` to the scoped table.
base::Error ruleChange(Netlink& nl, bool add, int af, const std::string& ifname) {
  std::array<char, kMsgBuf> buf{};
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = add ? RTM_NEWRULE : RTM_DELRULE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_EXCL : 0);
  nlh->nlmsg_seq = nl.nextSeq();
  auto* frh = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(fib_rule_hdr)));
  frh->family = af == kAfInet ? AF_INET : AF_INET6;
  frh->action = FR_ACT_TO_TBL;
  mnl_attr_put_u32(nlh, FRA_PRIORITY, kScopedRulePriority);
  mnl_attr_put_u32(nlh, FRA_TABLE, kScopedTable);
  mnl_attr_put_strz(nlh, FRA_OIFNAME, ifname.c_str());
  return request(nl, nlh);
}

struct RouteAttrs {
  const nlattr* tb[RTA_MAX + 1] = {};
};

int routeAttr(const nlattr* attr, void* data) {
  auto* a = static_cast<RouteAttrs*>(data);
  int type = mnl_attr_get_type(attr);
  if (mnl_attr_type_valid(attr, RTA_MAX) > 0) a->tb[type] = attr;
  return MNL_CB_OK;
}

struct Candidate {
  unsigned oif = 0;
  std::array<std::uint8_t, 16> gw{};
  bool hasGw = false;
  std::uint32_t metric = 0;
};

struct DumpState {
  int family;
  std::vector<Candidate> found;
};

int routeMsg(const nlmsghdr* nlh, void* data) {
  auto* st = static_cast<DumpState*>(data);
  auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(rtmsg))) return MNL_CB_OK;
  if (rtm->rtm_family != st->family || rtm->rtm_dst_len != 0 || rtm->rtm_type != RTN_UNICAST) return MNL_CB_OK;
  if (rtm->rtm_protocol == kRouteProtocol) return MNL_CB_OK;
  if (rtm->rtm_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) return MNL_CB_OK;
  RouteAttrs a;
  if (mnl_attr_parse(nlh, sizeof(rtmsg), routeAttr, &a) != MNL_CB_OK) return MNL_CB_OK;
  unsigned table = rtm->rtm_table;
  if (a.tb[RTA_TABLE] && mnl_attr_get_payload_len(a.tb[RTA_TABLE]) == 4) table = mnl_attr_get_u32(a.tb[RTA_TABLE]);
  if (table != RT_TABLE_MAIN) return MNL_CB_OK;
  std::size_t alen = st->family == AF_INET ? 4 : 16;
  Candidate c;
  if (a.tb[RTA_PRIORITY] && mnl_attr_get_payload_len(a.tb[RTA_PRIORITY]) == 4) c.metric = mnl_attr_get_u32(a.tb[RTA_PRIORITY]);
  const nlattr* gw = a.tb[RTA_GATEWAY];
  if (a.tb[RTA_OIF] && mnl_attr_get_payload_len(a.tb[RTA_OIF]) == 4) c.oif = mnl_attr_get_u32(a.tb[RTA_OIF]);
  if (const nlattr* mp = a.tb[RTA_MULTIPATH]; mp && c.oif == 0) {
    // Several next hops: the first one stands for the route.
    auto len = mnl_attr_get_payload_len(mp);
    auto* nh = static_cast<const rtnexthop*>(mnl_attr_get_payload(mp));
    if (len >= sizeof(rtnexthop) && nh->rtnh_len >= sizeof(rtnexthop) && nh->rtnh_len <= len) {
      c.oif = static_cast<unsigned>(nh->rtnh_ifindex);
      auto* p = reinterpret_cast<const char*>(nh) + RTNH_ALIGN(sizeof(rtnexthop));
      auto* end = reinterpret_cast<const char*>(nh) + nh->rtnh_len;
      while (p + sizeof(nlattr) <= end) {
        auto* at = reinterpret_cast<const nlattr*>(p);
        if (at->nla_len < sizeof(nlattr) || p + at->nla_len > end) break;
        if ((at->nla_type & NLA_TYPE_MASK) == RTA_GATEWAY) gw = at;
        p += NLA_ALIGN(at->nla_len);
      }
    }
  }
  if (c.oif == 0) return MNL_CB_OK;
  if (gw && mnl_attr_get_payload_len(gw) == alen) {
    std::memcpy(c.gw.data(), mnl_attr_get_payload(gw), alen);
    c.hasGw = true;
  }
  st->found.push_back(c);
  return MNL_CB_OK;
}

struct LinkState {
  std::string kind;
  unsigned flags = 0;
};

int linkAttr(const nlattr* attr, void* data) {
  auto* st = static_cast<LinkState*>(data);
  if (mnl_attr_get_type(attr) == IFLA_LINKINFO) {
    mnl_attr_parse_nested(attr, [](const nlattr* a, void* d) {
      if (mnl_attr_get_type(a) == IFLA_INFO_KIND && mnl_attr_validate(a, MNL_TYPE_STRING) >= 0) {
        static_cast<LinkState*>(d)->kind = mnl_attr_get_str(a);
      }
      return MNL_CB_OK;
    }, st);
  }
  return MNL_CB_OK;
}

int linkMsg(const nlmsghdr* nlh, void* data) {
  if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(ifinfomsg))) return MNL_CB_OK;
  auto* st = static_cast<LinkState*>(data);
  st->flags = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh))->ifi_flags;
  mnl_attr_parse(nlh, sizeof(ifinfomsg), linkAttr, st);
  return MNL_CB_OK;
}

// Whether interface `index` is one whose routes never count as the physical default: a
// tunnel device or loopback. An interface that cannot be asked about counts as one.
bool isTunnelOrLoopback(Netlink& nl, unsigned index, const std::string& name) {
  if (name.rfind("utun", 0) == 0) return true;
  std::array<char, kMsgBuf> buf{};
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETLINK;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;  // the acknowledgement ends the answer
  nlh->nlmsg_seq = nl.nextSeq();
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(index);
  LinkState st;
  if (dump(nl, nlh, linkMsg, &st)) return true;
  return (st.flags & IFF_LOOPBACK) || st.kind == "tun" || st.kind == "wireguard";
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

LinuxNet::LinuxNet(std::shared_ptr<CommandRunner> runner, std::string sysfs)
    : runner_(std::move(runner)), sysfs_(std::move(sysfs)) {}

std::optional<DefRoute> LinuxNet::RealDefault(int af) {
  Netlink nl;
  if (nl.Open()) return std::nullopt;
  std::array<char, kMsgBuf> buf{};
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETROUTE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  nlh->nlmsg_seq = nl.nextSeq();
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  int family = af == kAfInet ? AF_INET : AF_INET6;
  rtm->rtm_family = static_cast<unsigned char>(family);
  DumpState st{family, {}};
  if (dump(nl, nlh, routeMsg, &st)) return std::nullopt;

  const Candidate* best = nullptr;
  std::string bestName;
  for (const auto& c : st.found) {
    if (best && c.metric >= best->metric) continue;
    auto name = IfName(c.oif);
    if (!name || isTunnelOrLoopback(nl, c.oif, *name)) continue;
    best = &c;
    bestName = *name;
  }
  if (!best) return std::nullopt;
  DefRoute r{af, bestName, ""};
  if (best->hasGw) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, best->gw.data(), text, sizeof text);
    r.gateway = text;
    if (family == AF_INET6 && best->gw[0] == 0xfe && (best->gw[1] & 0xc0) == 0x80) r.gateway += "%" + bestName;
  }
  return r;
}

unsigned LinuxNet::IfIndex(const std::string& name) { return ::if_nametoindex(name.c_str()); }

std::optional<std::string> LinuxNet::IfName(unsigned index) {
  char name[IF_NAMESIZE] = {};
  if (index == 0 || ::if_indextoname(index, name) == nullptr) return std::nullopt;
  return std::string(name);
}

std::vector<std::vector<std::string>> LinuxNet::TunnelCommands(const std::string& name) {
  // A system with IPv6 switched off has no IPv6 to capture (and refuses the address).
  auto off = ReadFile("/proc/sys/net/ipv6/conf/all/disable_ipv6");
  const bool v6 = off && TrimSpace(*off) == "0";
  std::vector<std::vector<std::string>> cmds = {
      {"ip", "-4", "address", "add", "10.111.0.2", "peer", "10.111.0.1/24", "dev", name},
  };
  // No link-local address: the kernel would send router solicitations from it into the
  // tunnel for as long as it is up (each one wakes the daemon); the tunnel's own address
  // is enough.
  if (v6) cmds.push_back({"ip", "link", "set", "dev", name, "addrgenmode", "none"});
  cmds.push_back({"ip", "link", "set", "dev", name, "up"});
  if (v6) {
    cmds.push_back({"ip", "-6", "address", "add", "fd52:6550:6174::2/64", "dev", name, "nodad"});
  }
  cmds.push_back({"ip", "-4", "route", "add", "0.0.0.0/1", "dev", name});
  cmds.push_back({"ip", "-4", "route", "add", "128.0.0.0/1", "dev", name});
  if (v6) {
    cmds.push_back({"ip", "-6", "route", "add", "::/1", "dev", name});
    cmds.push_back({"ip", "-6", "route", "add", "8000::/1", "dev", name});
  }
  return cmds;
}

AddOutcome LinuxNet::AddScoped(const DefRoute& r, base::Error& err) {
  Netlink nl;
  if ((err = nl.Open())) return AddOutcome::kFailed;
  Gateway gw;
  if (!parseGateway(r.gateway, gw)) {
    err = base::Error::New("parse gateway \"" + r.gateway + "\": not an IP address");
    return AddOutcome::kFailed;
  }
  unsigned oif = IfIndex(r.ifname);
  if (oif == 0) {
    err = base::Error::New("route ip+net: no such network interface");
    return AddOutcome::kFailed;
  }
  std::array<char, kMsgBuf> buf{};
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_seq = nl.nextSeq();
  std::array<std::uint8_t, 16> none{};
  putRoute(nlh, true, r.af != kAfInet, none.data(), 0, gw, oif, kScopedTable);
  err = request(nl, nlh);
  if (base::Is(err, kFileExists)) {
    err = {};
    return AddOutcome::kExists;
  }
  if (err) return AddOutcome::kFailed;
  base::Error rule = ruleChange(nl, true, r.af, r.ifname);
  if (rule && !base::Is(rule, kFileExists)) {
    // Without its rule the route serves nothing: take it back.
    nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_seq = nl.nextSeq();
    putRoute(nlh, false, r.af != kAfInet, none.data(), 0, gw, oif, kScopedTable);
    (void)request(nl, nlh);
    err = base::Error::Wrap("rule: " + rule.Message(), rule);
    return AddOutcome::kFailed;
  }
  return AddOutcome::kCreated;
}

base::Error LinuxNet::DelScoped(const DefRoute& r) {
  Netlink nl;
  if (base::Error err = nl.Open()) return err;
  Gateway gw;
  if (!parseGateway(r.gateway, gw)) return base::Error::New("parse gateway \"" + r.gateway + "\": not an IP address");
  unsigned oif = IfIndex(r.ifname);
  std::array<char, kMsgBuf> buf{};
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_seq = nl.nextSeq();
  std::array<std::uint8_t, 16> none{};
  if (oif == 0) gw = {};  // the interface is gone, and its routes with it
  base::Error routeErr;
  if (oif != 0) {
    putRoute(nlh, false, r.af != kAfInet, none.data(), 0, gw, oif, kScopedTable);
    routeErr = request(nl, nlh);
  }
  base::Error ruleErr = ruleChange(nl, false, r.af, r.ifname);
  if (base::Is(ruleErr, kFileExists) || ruleErr.Message() == "no such file or directory") ruleErr = {};
  if (routeErr && !base::Is(routeErr, kNoSuchProcess)) return routeErr;
  return ruleErr;
}

base::Error LinuxNet::WriteDirect(bool add, const DefRoute& via,
                                  std::span<const split::Prefix> prefixes,
                                  std::vector<base::Error>& results) {
  results.assign(prefixes.size(), base::Error{});
  Netlink nl;
  if (base::Error err = nl.Open()) return err;
  Gateway gw;
  base::Error common;
  unsigned oif = IfIndex(via.ifname);
  if (!parseGateway(via.gateway, gw)) {
    common = base::Error::New("parse gateway \"" + via.gateway + "\": not an IP address");
  } else if (oif == 0) {
    common = base::Error::New("route ip+net: no such network interface");
  }
  if (common) {
    for (auto& r : results) r = common;
    return {};
  }

  // Batches of requests, each acknowledged in full before the next goes out, so the
  // acknowledgements never overflow the socket's receive buffer.
  constexpr std::size_t kBatchLimit = 16 * 1024;
  std::vector<char> buf(2 * kBatchLimit);
  std::vector<char> rbuf(kDumpBuf);
  unsigned first = nl.nextSeq();
  std::size_t i = 0;
  while (i < prefixes.size()) {
    mnl_nlmsg_batch* batch = mnl_nlmsg_batch_start(buf.data(), kBatchLimit);
    std::size_t begin = i;
    for (; i < prefixes.size(); i++) {
      nlmsghdr* nlh = mnl_nlmsg_put_header(mnl_nlmsg_batch_current(batch));
      nlh->nlmsg_seq = first + static_cast<unsigned>(i);
      putRoute(nlh, add, prefixes[i].v6, prefixes[i].addr.data(), prefixes[i].bits, gw, oif, RT_TABLE_MAIN);
      if (!mnl_nlmsg_batch_next(batch)) break;  // full: this message goes with the next batch
    }
    std::size_t size = mnl_nlmsg_batch_size(batch);
    base::Error sendErr;
    if (mnl_socket_sendto(nl.get(), mnl_nlmsg_batch_head(batch), size) < 0) {
      sendErr = base::Error::New("send: " + ErrnoText(errno));
    }
    mnl_nlmsg_batch_stop(batch);
    std::vector<bool> acked(i - begin, false);
    std::size_t pending = sendErr ? 0 : i - begin;
    while (pending > 0) {
      ssize_t n = mnl_socket_recvfrom(nl.get(), rbuf.data(), rbuf.size());
      if (n < 0) {
        sendErr = base::Error::New("receive: " + ErrnoText(errno));
        break;
      }
      auto* nlh = reinterpret_cast<const nlmsghdr*>(rbuf.data());
      int len = static_cast<int>(n);
      for (; mnl_nlmsg_ok(nlh, len); nlh = mnl_nlmsg_next(nlh, &len)) {
        if (nlh->nlmsg_type != NLMSG_ERROR || nlh->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) continue;
        unsigned k = nlh->nlmsg_seq - first;
        if (k < begin || k >= i || acked[k - begin]) continue;
        acked[k - begin] = true;
        pending--;
        int e = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh))->error;
        if (e != 0) results[k] = ErrnoError(-e);
      }
    }
    for (std::size_t k = begin; k < i; k++) {
      if (!acked[k - begin]) results[k] = sendErr;
    }
    if (i == begin) {  // cannot happen (a route message is far below the limit): never loop
      results[i] = base::Error::New("route message too large");
      i++;
    }
  }
  return {};
}

base::Error LinuxNet::BindToInterface(int fd, unsigned index) {
  int v = static_cast<int>(index);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &v, sizeof v) == 0) return {};
  int err = errno;
  char name[IF_NAMESIZE] = {};
  if (err == ENOPROTOOPT && ::if_indextoname(index, name)) {
    // Kernels before 5.0 know the option only by name.
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, sizeof name) == 0) return {};
    err = errno;
  }
  return base::Error::New("bind to interface " + std::to_string(index) + ": " + ErrnoText(err));
}

std::string LinuxNet::InterfaceType(const std::string& ifname) {
  if (ifname.empty() || ifname.find('/') != std::string::npos || ifname == "." || ifname == "..") return "other";
  std::string dir = sysfs_ + "/class/net/" + ifname;
  if (exists(dir + "/wireless") || exists(dir + "/phy80211")) return "wifi";
  auto type = ReadFile(dir + "/type");
  if (type && TrimSpace(*type) == "1" && !exists(dir + "/tun_flags")) return "ethernet";
  return "other";
}

}  // namespace mirvak::platform
