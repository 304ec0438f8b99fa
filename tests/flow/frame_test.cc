#include "flow/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/codec.h"

namespace mirvak::flow {
namespace {

TEST(FrameTest, AppendFrameLimits) {
  base::Bytes out;
  ASSERT_FALSE(AppendFrame(out, base::AsBytes("abc")));
  EXPECT_EQ(base::HexEncode(out), "0003616263");
  base::Bytes max(65535, 7);
  base::Bytes framed;
  ASSERT_FALSE(AppendFrame(framed, max));
  EXPECT_EQ(framed.size(), 65537u);
  EXPECT_EQ(framed[0], 0xff);
  EXPECT_EQ(framed[1], 0xff);
  base::Bytes tooBig(65536, 7);
  base::Bytes none;
  base::Error e = AppendFrame(none, tooBig);
  EXPECT_TRUE(base::Is(e, kDatagramTooLarge));
  EXPECT_EQ(e.Message(), "flow: datagram too large");
  EXPECT_TRUE(none.empty());
}

TEST(FrameTest, ReaderSplitsFramesAcrossAnyChunking) {
  const std::vector<std::string> datagrams = {"abc", "", std::string(1000, 'z'), "end"};
  base::Bytes stream;
  for (const std::string& d : datagrams) ASSERT_FALSE(AppendFrame(stream, base::AsBytes(d)));
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(chunk);
    FrameReader r;
    std::vector<std::string> got;
    for (std::size_t off = 0; off < stream.size(); off += chunk) {
      r.Feed(base::ByteView(stream).subspan(off, std::min(chunk, stream.size() - off)));
      while (auto f = r.Next()) got.emplace_back(f->begin(), f->end());
    }
    EXPECT_EQ(got, datagrams);
    EXPECT_FALSE(r.Partial());
  }
}

TEST(FrameTest, ReaderReportsCutFrame) {
  FrameReader r;
  r.Feed(*base::HexDecode("00056162"));
  EXPECT_FALSE(r.Next().has_value());
  EXPECT_TRUE(r.Partial());
  FrameReader empty;
  EXPECT_FALSE(empty.Partial());
}

}  // namespace
}  // namespace mirvak::flow
