#include "flow/stream_frame.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/codec.h"

namespace mirvak::flow {
namespace {

const base::Error kEnd = base::Error::New("EOF");

// A byte source that hands out its bytes `chunk` at a time, then its end; and a sink that
// records each Write.
struct Source {
  base::Bytes data;
  std::size_t chunk = 1;
  std::size_t off = 0;
  asio::awaitable<base::Result<std::size_t>> Read(base::MutableByteView buf) {
    if (off == data.size()) co_return kEnd;
    const std::size_t n = std::min({chunk, buf.size(), data.size() - off});
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(off), n, buf.begin());
    off += n;
    co_return n;
  }
};
struct WriteOutcome {
  std::size_t n = 0;
  base::Error err;
};
struct Sink {
  std::vector<base::Bytes> writes;
  asio::awaitable<WriteOutcome> Write(base::ByteView d) {
    writes.emplace_back(d.begin(), d.end());
    co_return WriteOutcome{d.size(), {}};
  }
};

template <typename T>
T run(asio::awaitable<T> a) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out = co_await std::move(a); },
                 asio::detached);
  io.run();
  return *out;
}

bool isEnd(const base::Error& e) { return base::Is(e, kEnd); }

TEST(StreamFrameTest, ReadFrameCases) {
  struct Case {
    const char* hex;
    std::size_t chunk;
    std::string want;  // the payload, or "!" + the error text
  };
  const Case cases[] = {
      {"0003616263", 1, "abc"},
      {"0003616263", 5, "abc"},
      {"0000", 2, ""},
      {"00056162", 1, "!unexpected EOF"},
      {"00", 1, "!unexpected EOF"},
      {"", 1, "!EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    Source src{*base::HexDecode(c.hex), c.chunk};
    base::Bytes buf(65535);
    auto r = run(ReadFrame(src, buf, isEnd));
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.want.substr(1));
      if (c.want == "!EOF") {
        EXPECT_TRUE(isEnd(r.error()));
      }
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(std::string(r->begin(), r->end()), c.want);
    }
  }
  // Frames one after another, with nothing between them.
  Source two{*base::HexDecode("000161000262630000"), 3};
  base::Bytes buf(65535);
  std::vector<std::string> got;
  for (;;) {
    auto r = run(ReadFrame(two, buf, isEnd));
    if (!r) {
      EXPECT_TRUE(isEnd(r.error()));
      break;
    }
    got.emplace_back(r->begin(), r->end());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a", "bc", ""}));
}

TEST(StreamFrameTest, WriteFrameIsOneWriteAndRefusesOversizedDatagrams) {
  Sink sink;
  EXPECT_FALSE(run(WriteFrame(sink, base::Bytes(65535, 9))));
  ASSERT_EQ(sink.writes.size(), 1u);
  EXPECT_EQ(sink.writes[0].size(), 65537u);
  EXPECT_FALSE(run(WriteFrame(sink, base::ByteView())));
  EXPECT_EQ(base::HexEncode(sink.writes[1]), "0000");
  base::Error e = run(WriteFrame(sink, base::Bytes(65536, 9)));
  EXPECT_EQ(e.Message(), "flow: datagram too large");
  EXPECT_EQ(sink.writes.size(), 2u) << "nothing written";
}

}  // namespace
}  // namespace mirvak::flow
