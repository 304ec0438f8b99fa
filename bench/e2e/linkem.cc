// mirvak-linkem: one direction of an emulated link for the links benchmark (links.sh), on
// top of the kernel's own forwarding. The kernel hands every packet that an nftables
// `queue num N` rule selects to this program (nfnetlink_queue, headers only) and keeps the
// packet itself; the program answers each with a verdict at the time the link would deliver
// it: packets are serialized back to back at the rate, wait in a drop-tail queue of at most
// -limit bytes in front of it (a packet that does not fit is dropped at once), and are let
// through one delay after their serialization ends. Verdicts go out in order, in batches.
//
//   mirvak-linkem -queue N [-rate MBIT] [-delay MS] [-limit BYTES]
//
// Prints "ready" once bound. On SIGTERM or SIGINT prints one line "linkem queue=N
// packets=... bytes=... drops=..." (drops: the queue was full) and exits; packets still
// held are let through. Without -rate there is no bottleneck (delay only).

// The C library's network headers first: the kernel's netfilter headers then leave their
// own definitions of the same types out.
#include <arpa/inet.h>
#include <netinet/in.h>
// clang-format off
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
// clang-format on
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stopping = 0;
void onSignal(int) { stopping = 1; }

std::int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Held {
  std::uint32_t id;
  std::int64_t release;  // ns, CLOCK_MONOTONIC
};

struct Link {
  int queue = 0;
  double rateBps = 0;  // bits per second; 0: none
  std::int64_t delayNs = 0;
  std::int64_t limitBytes = 0;  // 0: unlimited
  std::int64_t busyUntil = 0;   // when the bottleneck finishes its backlog
  std::deque<Held> held;
  std::uint64_t packets = 0, bytes = 0, drops = 0;
};

mnl_socket* nl = nullptr;
unsigned portID = 0;

nlmsghdr* header(char* buf, int type, int queue) {
  nlmsghdr* h = mnl_nlmsg_put_header(buf);
  h->nlmsg_type = static_cast<std::uint16_t>((NFNL_SUBSYS_QUEUE << 8) | type);
  h->nlmsg_flags = NLM_F_REQUEST;
  auto* g = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(nfgenmsg)));
  g->nfgen_family = AF_UNSPEC;
  g->version = NFNETLINK_V0;
  g->res_id = htons(static_cast<std::uint16_t>(queue));
  return h;
}

bool send(nlmsghdr* h) {
  if (mnl_socket_sendto(nl, h, h->nlmsg_len) < 0) {
    std::fprintf(stderr, "linkem: netlink send: %s\n", std::strerror(errno));
    return false;
  }
  return true;
}

bool verdict(int queue, std::uint32_t id, std::uint32_t v, bool batch) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* h = header(buf.data(), batch ? NFQNL_MSG_VERDICT_BATCH : NFQNL_MSG_VERDICT, queue);
  nfqnl_msg_verdict_hdr vh{};
  vh.verdict = htonl(v);
  vh.id = htonl(id);
  mnl_attr_put(h, NFQA_VERDICT_HDR, sizeof vh, &vh);
  return send(h);
}

// The IP length of the packet whose first bytes are p (IPv4 or IPv6), 0 if unknown.
std::int64_t ipLength(const std::uint8_t* p, std::size_t n) {
  if (n < 1) return 0;
  if ((p[0] >> 4) == 4 && n >= 4) return (p[2] << 8) | p[3];
  if ((p[0] >> 4) == 6 && n >= 6) return 40 + ((p[4] << 8) | p[5]);
  return 0;
}

Link* link_ = nullptr;

int onPacket(const nlmsghdr* h, void*) {
  nlattr* attrs[NFQA_MAX + 1] = {};
  mnl_attr_parse(
      h, sizeof(nfgenmsg),
      [](const nlattr* a, void* data) {
        auto** tb = static_cast<nlattr**>(data);
        const int type = mnl_attr_get_type(a);
        if (type >= 0 && type <= NFQA_MAX) tb[type] = const_cast<nlattr*>(a);
        return MNL_CB_OK;
      },
      attrs);
  if (attrs[NFQA_PACKET_HDR] == nullptr) return MNL_CB_OK;
  const auto* ph = static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attrs[NFQA_PACKET_HDR]));
  const std::uint32_t id = ntohl(ph->packet_id);
  std::int64_t size = 0;
  if (attrs[NFQA_PAYLOAD] != nullptr) {
    size = ipLength(static_cast<const std::uint8_t*>(mnl_attr_get_payload(attrs[NFQA_PAYLOAD])),
                    mnl_attr_get_payload_len(attrs[NFQA_PAYLOAD]));
  }
  Link& L = *link_;
  const std::int64_t now = nowNs();
  if (L.rateBps > 0) {
    const std::int64_t backlog =
        L.busyUntil > now
            ? static_cast<std::int64_t>(static_cast<double>(L.busyUntil - now) * L.rateBps / 8e9)
            : 0;
    if (L.limitBytes > 0 && backlog + size > L.limitBytes) {
      L.drops++;
      verdict(L.queue, id, NF_DROP, false);
      return MNL_CB_OK;
    }
    const std::int64_t start = L.busyUntil > now ? L.busyUntil : now;
    L.busyUntil = start + static_cast<std::int64_t>(static_cast<double>(size) * 8e9 / L.rateBps);
  } else {
    L.busyUntil = now;
  }
  L.packets++;
  L.bytes += static_cast<std::uint64_t>(size);
  L.held.push_back({id, L.busyUntil + L.delayNs});
  return MNL_CB_OK;
}

// Lets through every held packet due by now with one batch verdict (ids are in order, and
// every earlier id has had its verdict).
void release(Link& L, std::int64_t now, bool all) {
  std::uint32_t last = 0;
  bool any = false;
  while (!L.held.empty() && (all || L.held.front().release <= now)) {
    last = L.held.front().id;
    any = true;
    L.held.pop_front();
  }
  if (any) verdict(L.queue, last, NF_ACCEPT, true);
}

// Sends a configuration message and waits for the kernel's acknowledgement.
bool configure(int queue, const std::function<void(nlmsghdr*)>& fill) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* h = header(buf.data(), NFQNL_MSG_CONFIG, queue);
  h->nlmsg_flags |= NLM_F_ACK;
  h->nlmsg_seq = static_cast<std::uint32_t>(time(nullptr));
  fill(h);
  if (!send(h)) return false;
  const ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
  if (n < 0 || mnl_cb_run(buf.data(), static_cast<std::size_t>(n), 0, portID, nullptr, nullptr) < 0) {
    std::fprintf(stderr, "linkem: queue %d: %s\n", queue, std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Link L;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "-queue") {
      L.queue = std::atoi(v);
    } else if (k == "-rate") {
      L.rateBps = std::atof(v) * 1e6;
    } else if (k == "-delay") {
      L.delayNs = static_cast<std::int64_t>(std::atof(v) * 1e6);
    } else if (k == "-limit") {
      L.limitBytes = std::atoll(v);
    } else {
      std::fprintf(stderr, "usage: mirvak-linkem -queue N [-rate MBIT] [-delay MS] [-limit BYTES]\n");
      return 2;
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "usage: mirvak-linkem -queue N [-rate MBIT] [-delay MS] [-limit BYTES]\n");
    return 2;
  }
  link_ = &L;
  prctl(PR_SET_TIMERSLACK, 1UL);  // wake-ups to the microsecond
  // Binding can be refused for a moment (EPERM) while the kernel still tears down a queue
  // of the same number that a process just before this one had: try again a few times.
  bool ok = false;
  for (int attempt = 0; attempt < 20 && !ok; attempt++) {
    if (nl != nullptr) {
      mnl_socket_close(nl);
      usleep(50000);
    }
    nl = mnl_socket_open(NETLINK_NETFILTER);
    if (nl == nullptr || mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
      std::perror("linkem: netlink");
      return 1;
    }
    portID = mnl_socket_get_portid(nl);
    int rcv = 16 << 20;
    setsockopt(mnl_socket_get_fd(nl), SOL_SOCKET, SO_RCVBUFFORCE, &rcv, sizeof rcv);
    int one = 1;
    setsockopt(mnl_socket_get_fd(nl), SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof one);
    ok = configure(L.queue,
                   [](nlmsghdr* h) {
                     nfqnl_msg_config_cmd cmd{};
                     cmd.command = NFQNL_CFG_CMD_BIND;
                     mnl_attr_put(h, NFQA_CFG_CMD, sizeof cmd, &cmd);
                   }) &&
         configure(L.queue, [](nlmsghdr* h) {
           nfqnl_msg_config_params p{};
           p.copy_range = htonl(64);  // the IP header is enough: only the length is read
           p.copy_mode = NFQNL_COPY_PACKET;
           mnl_attr_put(h, NFQA_CFG_PARAMS, sizeof p, &p);
           mnl_attr_put_u32(h, NFQA_CFG_QUEUE_MAXLEN, htonl(65536));
         });
  }
  if (!ok) return 1;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE + 256);
  const int fd = mnl_socket_get_fd(nl);
  while (!stopping) {
    std::int64_t now = nowNs();
    release(L, now, false);
    timespec ts{1, 0};
    if (!L.held.empty()) {
      const std::int64_t wait = L.held.front().release - now;
      ts.tv_sec = wait > 0 ? wait / 1000000000 : 0;
      ts.tv_nsec = wait > 0 ? wait % 1000000000 : 0;
    }
    pollfd p{fd, POLLIN, 0};
    const int r = ppoll(&p, 1, &ts, nullptr);
    if (r < 0 && errno != EINTR) {
      std::perror("linkem: poll");
      break;
    }
    if (r <= 0) continue;
    // Everything that is waiting, without blocking.
    for (;;) {
      const ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ENOBUFS) {
          std::perror("linkem: recv");
          stopping = 1;
        }
        break;
      }
      mnl_cb_run(buf.data(), static_cast<std::size_t>(n), 0, portID, onPacket, nullptr);
    }
  }
  release(L, 0, true);
  std::printf("linkem queue=%d packets=%llu bytes=%llu drops=%llu\n", L.queue,
              static_cast<unsigned long long>(L.packets), static_cast<unsigned long long>(L.bytes),
              static_cast<unsigned long long>(L.drops));
  return 0;
}
