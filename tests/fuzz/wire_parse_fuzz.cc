// Fuzz target for the frame decoder: any input either fails with a malformed-frame error or
// decodes to frames that re-encode and decode to the same frames, whose stream data lies
// inside the input.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/error.h"
#include "wire/frame.h"

using mirvak::wire::Frame;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const mirvak::base::ByteView in(data, size);
  std::vector<Frame> frames;
  mirvak::base::Error err = mirvak::wire::Parse(in, frames);
  if (err) {
    if (!mirvak::base::Is(err, mirvak::wire::errMalformed)) std::abort();
    return 0;
  }
  mirvak::base::Bytes again;
  for (const Frame& f : frames) {
    if (f.Type == mirvak::wire::kTypeStream && !f.Data.empty() &&
        (f.Data.data() < data || f.Data.data() + f.Data.size() > data + size)) {
      std::abort();
    }
    (void)f.String();
    mirvak::wire::Append(again, f);
  }
  std::vector<Frame> back;
  if (mirvak::wire::Parse(again, back) || back != frames) std::abort();
  return 0;
}
