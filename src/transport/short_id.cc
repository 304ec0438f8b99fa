#include <algorithm>

#include "base/codec.h"
#include "base/strconv.h"
#include "transport/dialers.h"

namespace mirvak::transport {

base::Result<ShortIDBytes> ParseShortID(std::string_view text) {
  if (text.size() % 2 != 0 || text.size() > 2 * kShortIDSize) {
    return base::Error::New("short ID " + base::Quote(text) +
                            ": want an even number of hex digits, at most 16");
  }
  auto decoded = base::HexDecode(text);
  if (!decoded) return decoded.error();
  ShortIDBytes id{};
  std::copy(decoded->begin(), decoded->end(), id.begin());
  return id;
}

}  // namespace mirvak::transport
