#include "platform/sys_error.h"

#include <cctype>
#include <cstring>

namespace mirvak::platform {

std::string ErrnoText(int err) {
  char buf[256];
  buf[0] = '\0';
  // strerror_r exists in two forms (XSI returns int, GNU returns the text); both fill or
  // point at the message.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  std::string text = ::strerror_r(err, buf, sizeof buf);
#else
  std::string text = (::strerror_r(err, buf, sizeof buf) == 0) ? buf : "errno " + std::to_string(err);
#endif
  if (!text.empty() && text.size() > 1 && std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

base::Error PathError(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += ErrnoText(err);
  return base::Error::New(std::move(msg));
}

}  // namespace mirvak::platform
