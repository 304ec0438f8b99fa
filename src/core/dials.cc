// The dial list: one transport dialer per pair of server endpoint and transport name.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/strconv.h"
#include "core/config.h"
#include "core/hostport.h"
#include "transport/dialers.h"

namespace mirvak::core {

using base::Error;
using base::Result;

namespace {

constexpr std::size_t kMaxDials = 4;

std::shared_ptr<transport::Dialer> realityDialer(const endpoint& ep, const Config& c) {
  auto d = std::make_shared<transport::Reality>();
  d->Addr = ep.addr;
  d->ServerName = ep.sni;
  d->PublicKey = ep.realityPub;
  d->ShortID = ep.shortID;
  // The decoy settings go with a decoy site name only; a TTL alone means nothing.
  if (!c.FakeSNI.empty()) {
    d->Fake = transport::Fake{c.FakeSNI, static_cast<int>(c.FakeTTL)};
  }
  return d;
}

std::shared_ptr<transport::Dialer> udpDialer(const endpoint& ep) {
  auto d = std::make_shared<transport::UDP>();
  d->Addr = ep.addr;
  if (ep.udpPort != 0) {
    if (auto hp = SplitHostPort(ep.addr)) {
      d->Addr = JoinHostPort(hp->host, std::to_string(ep.udpPort));
    }
  }
  return d;
}

}  // namespace

Result<std::vector<session::Dial>> Config::dials(std::string_view transports) const {
  std::vector<endpoint> derived;
  const std::vector<endpoint>* eps = &eps_;
  if (eps_.empty()) {
    Config c = *this;
    if (auto e = c.endpointsV1()) return e;
    derived = std::move(c.eps_);
    eps = &derived;
  }

  std::vector<std::string_view> names;
  for (std::string_view rest = transports;;) {
    const std::size_t comma = rest.find(',');
    names.push_back(TrimSpace(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  // Every pair is checked even past the limit, so that a bad name later in the list is
  // still reported before the count; dialers are only made for the first kMaxDials.
  std::vector<session::Dial> list;
  std::size_t count = 0;
  for (const endpoint& ep : *eps) {
    const auto hp = SplitHostPort(ep.addr);
    const std::string_view suffix =
        hp && hp->host.find(':') != std::string_view::npos ? "6" : "";
    for (std::string_view name : names) {
      if (!ep.transports.empty() &&
          std::find(ep.transports.begin(), ep.transports.end(), name) == ep.transports.end()) {
        continue;
      }
      std::shared_ptr<transport::Dialer> dialer;
      const bool keep = count < kMaxDials;
      if (name == "reality") {
        if (ep.realityPub.size() != 32) {
          return Error::New("config: reality needs the server's Reality key");
        }
        if (ep.sni.empty()) return Error::New("config: reality needs a site name");
        if (keep) dialer = realityDialer(ep, *this);
      } else if (name == "tcp") {
        if (keep) {
          auto d = std::make_shared<transport::TCP>();
          d->Addr = ep.addr;
          dialer = std::move(d);
        }
      } else if (name == "udp") {
        if (keep) dialer = udpDialer(ep);
      } else {
        return Error::New("config: unknown transport " + base::Quote(name));
      }
      count++;
      if (keep) list.push_back(session::Dial{std::move(dialer), std::string(name) + std::string(suffix)});
    }
  }
  if (count == 0) return Error::New(fmt::format("config: no endpoint offers {}", transports));
  if (count > kMaxDials) {
    return Error::New(
        fmt::format("config: {} transport and address pairs, at most {}", count, kMaxDials));
  }
  return list;
}

}  // namespace mirvak::core
