#include "transport/conn.h"

namespace mirvak::transport {

std::string_view String(Kind kind) { return kind == Kind::kDatagram ? "datagram" : "stream"; }

}  // namespace mirvak::transport
