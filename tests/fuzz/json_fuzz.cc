// Fuzz target for the Go-compatible JSON reader and writer: any input either fails with an
// error or parses to a value whose encoding is a fixed point after one round trip (the
// second encoding parses and encodes to itself), and the typed readers never crash.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace json = mirvak::base::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  mirvak::base::Result<json::Value> v = json::Parse(text);
  if (!v) {
    if (v.error().Message().empty()) std::abort();
    return 0;
  }
  const std::string once = json::Encode(*v);
  mirvak::base::Result<json::Value> again = json::Parse(once);
  if (!again) std::abort();
  const std::string twice = json::Encode(*again);
  mirvak::base::Result<json::Value> third = json::Parse(twice);
  if (!third || json::Encode(*third) != twice) std::abort();

  mirvak::base::Result<json::ObjectReader> r = json::ObjectReader::From(*v, "main.request");
  if (!r) return 0;
  std::string s;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  int n = 0;
  double d = 0;
  std::vector<std::string> list;
  json::ObjectReader nested;
  (void)r->String("op", s);
  (void)r->Bool("kill", b);
  (void)r->Int64("uid", i);
  (void)r->Uint64("serial", u);
  (void)r->Int("v", n);
  (void)r->Double("rate", d);
  (void)r->StringList("names", list);
  if (!r->Object("ep", "core.endpoint", nested)) (void)nested.String("addr", s);
  return 0;
}
