// Arbitrary bytes as control-socket input: the line framing, the request decoder and `do`.
// Checks the answer's shape on every input: one JSON object on one line ending in exactly
// one newline, its members in sorted order, only "err" when the line did not decode, and no
// system command run.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "helper/helper.h"
#include "helper/line_reader.h"
#include "helper/request.h"
#include "platform/fake_command_runner.h"

namespace {

using mirvak::helper::LineReader;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Fixture {
  std::shared_ptr<mirvak::platform::FakeCommandRunner> runner =
      std::make_shared<mirvak::platform::FakeCommandRunner>();
  mirvak::helper::Helper helper{mirvak::helper::HelperDeps{
      "/nonexistent", std::make_shared<mirvak::platform::NetworksetupDns>(runner), {}}};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* fx = new Fixture;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // Framing: the input fed in chunks whose sizes come from the input itself must give the
  // same line as cutting it at the first newline.
  constexpr std::size_t kMax = 4096;
  LineReader reader(kMax);
  std::size_t pos = 0, step = size ? (static_cast<std::uint8_t>(in[0]) % 17) + 1 : 1;
  while (pos < size && reader.Feed(in.substr(pos, step)) == LineReader::State::kReading) pos += step;
  std::size_t nl = in.find('\n');
  if (nl != std::string_view::npos && nl < kMax) {
    check(reader.state() == LineReader::State::kLine);
    check(reader.line() == in.substr(0, nl + 1));
  } else if (size >= kMax) {
    check(reader.state() == LineReader::State::kTooLong);
  } else {
    check(reader.state() == LineReader::State::kReading && reader.line() == in);
  }

  // The answer to the line as the daemon would take it.
  std::string_view line = nl == std::string_view::npos ? in : in.substr(0, nl + 1);
  std::string answer = mirvak::helper::AnswerLine(fx->helper, line);
  check(!answer.empty() && answer.back() == '\n');
  check(answer.find('\n') == answer.size() - 1);
  auto doc = mirvak::base::json::Parse(answer);
  check(doc.ok() && doc->is_object());
  std::string prev;
  bool first = true;
  for (const auto& [k, v] : doc->items()) {
    check(first || prev < k);
    prev = k;
    first = false;
  }
  if (!mirvak::helper::DecodeRequest(line)) check(doc->size() == 1 && doc->contains("err"));
  check(fx->runner->Calls().empty());
  return 0;
}
