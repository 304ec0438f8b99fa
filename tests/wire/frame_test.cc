#include "wire/frame.h"

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"

namespace mirvak::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Frame ping() { return Frame{.Type = kTypePing}; }
Frame ack(std::vector<AckRange> ranges, std::uint64_t delay) {
  return Frame{.Type = kTypeAck, .Ranges = std::move(ranges), .AckDelay = delay};
}

const Bytes kHi = bytesOf("hi");

// Frames with their exact encodings; each must encode to these bytes and decode back.
struct Encoding {
  const char* name;
  Frame frame;
  Bytes wire;
};

std::vector<Encoding> encodings() {
  return {
      {"ping", ping(), {0x01}},
      {"open", Frame{.Type = kTypeOpen, .StreamID = 1, .Priority = 0, .Dest = "a:1"},
       {0x02, 0x01, 0x00, 0x03, 'a', ':', '1'}},
      {"open priority", Frame{.Type = kTypeOpen, .StreamID = 300, .Priority = 9, .Dest = ""},
       {0x02, 0xac, 0x02, 0x09, 0x00}},
      {"stream", Frame{.Type = kTypeStream, .StreamID = 4, .Offset = 300, .FIN = true, .Data = kHi},
       {0x03, 0x04, 0xac, 0x02, 0x01, 0x02, 'h', 'i'}},
      {"stream fin only", Frame{.Type = kTypeStream, .StreamID = 4, .Offset = 1000, .FIN = true},
       {0x03, 0x04, 0xe8, 0x07, 0x01, 0x00}},
      {"window", Frame{.Type = kTypeWindow, .StreamID = 4, .Offset = 1u << 20},
       {0x04, 0x04, 0x80, 0x80, 0x40}},
      {"reset", Frame{.Type = kTypeReset, .StreamID = 5, .Code = 7}, {0x05, 0x05, 0x07}},
      {"close", Frame{.Type = kTypeClose, .Code = 0, .Reason = "unused"},
       {0x06, 0x00, 0x06, 'u', 'n', 'u', 's', 'e', 'd'}},
      {"ack two ranges", ack({{5, 9}, {1, 2}}, 300),
       {0x07, 0x09, 0xac, 0x02, 0x01, 0x04, 0x01, 0x01}},
      {"ack single zero", ack({{0, 0}}, 0), {0x07, 0x00, 0x00, 0x00, 0x00}},
      {"ack gap zero", ack({{10, 10}, {8, 8}, {0, 6}}, 1),
       {0x07, 0x0a, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x06}},
      {"max values",
       Frame{.Type = kTypeWindow, .StreamID = std::numeric_limits<std::uint64_t>::max(),
             .Offset = std::numeric_limits<std::uint64_t>::max()},
       concat({{0x04}, Bytes(9, 0xff), {0x01}, Bytes(9, 0xff), {0x01}})},
  };
}

TEST(Frame, EncodesExactBytesAndDecodesBack) {
  for (const Encoding& e : encodings()) {
    SCOPED_TRACE(e.name);
    Bytes buf = {0xee};  // Append keeps what is already there
    Append(buf, e.frame);
    EXPECT_EQ(buf, concat({{0xee}, e.wire}));

    base::Result<std::vector<Frame>> got = Parse(e.wire);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0], e.frame);
  }
}

TEST(Frame, PaddingAppendsOneZeroByte) {
  Bytes buf;
  Append(buf, Frame{});
  EXPECT_EQ(buf, Bytes{0x00});
}

TEST(Frame, AckWithThirtyTwoRangesRoundTrips) {
  std::vector<AckRange> ranges;
  std::uint64_t hi = 1000000;
  for (std::size_t i = 0; i < kMaxAckRanges; i++) {
    ranges.push_back({hi - i, hi});
    hi -= i + 2 + i % 3;
  }
  const Frame f = ack(ranges, 12345);
  Bytes buf;
  Append(buf, f);
  base::Result<std::vector<Frame>> got = Parse(buf);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], f);
}

TEST(Frame, SequenceOfFramesRoundTripsInOrder) {
  // Every kind of frame, with pseudo-random field values, back to back and then padding.
  std::mt19937_64 rng(7);
  std::vector<Bytes> payloads;
  std::vector<Frame> frames;
  for (int i = 0; i < 200; i++) {
    const std::uint64_t big = rng() >> (rng() % 64);
    switch (i % 7) {
      case 0: frames.push_back(ping()); break;
      case 1:
        frames.push_back(Frame{.Type = kTypeOpen, .StreamID = big, .Priority = 3,
                               .Dest = "udp:[2001:db8::1]:" + std::to_string(i)});
        break;
      case 2:
        payloads.emplace_back(rng() % 300, static_cast<std::uint8_t>(i));
        break;
      case 3: frames.push_back(Frame{.Type = kTypeWindow, .StreamID = i + 0u, .Offset = big}); break;
      case 4: frames.push_back(Frame{.Type = kTypeReset, .StreamID = big, .Code = rng()}); break;
      case 5: frames.push_back(Frame{.Type = kTypeClose, .Code = big, .Reason = "bye \"now\""}); break;
      case 6: {
        const std::uint64_t top = big | 64;
        frames.push_back(ack({{top - 3, top}, {top - 20, top - 10}, {0, 5}}, rng() % 100000));
        break;
      }
    }
  }
  // STREAM frames point at payloads, which no longer move.
  std::size_t p = 0;
  for (int i = 0; i < 200; i++) {
    if (i % 7 != 2) continue;
    frames.insert(frames.begin() + i, Frame{.Type = kTypeStream, .StreamID = i + 0u,
                                           .Offset = rng(), .FIN = (i & 1) != 0,
                                           .Data = payloads[p++]});
  }
  Bytes buf;
  for (const Frame& f : frames) Append(buf, f);
  buf.insert(buf.end(), 50, 0x00);
  buf.push_back(0x2a);  // after padding: never looked at

  base::Result<std::vector<Frame>> got = Parse(buf);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); i++) EXPECT_EQ((*got)[i], frames[i]) << i;
}

TEST(Frame, ParseStopsAtPadding) {
  struct Case {
    const char* name;
    Bytes in;
    std::size_t frames;
  };
  const Case cases[] = {
      {"empty", {}, 0},
      {"only zeros", Bytes(40, 0x00), 0},
      {"ping then padding of garbage", {0x01, 0x00, 0xff, 0xff}, 1},
      {"zero first", {0x00, 0x01, 0x01}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::vector<Frame>> got = Parse(c.in);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->size(), c.frames);
    for (const Frame& f : *got) EXPECT_EQ(f, ping());
  }
}

TEST(Frame, MalformedInputIsRejected) {
  const Bytes tenByteTwo = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02};
  // A valid ACK header with RangeCount 32 (and 32 gap/length pairs following).
  Bytes ack32 = {0x07, 0xe8, 0x07, 0x00, 0x20, 0x00};
  for (int i = 0; i < 32; i++) ack32.insert(ack32.end(), {0x00, 0x00});
  struct Case {
    const char* name;
    Bytes in;
    std::string want;
  };
  const Case cases[] = {
      {"type 0x2a", {0x2a}, "malformed frame: unknown type 0x2a"},
      {"type 8", {0x08, 0x00}, "malformed frame: unknown type 0x8"},
      {"type 0xff", {0xff}, "malformed frame: unknown type 0xff"},
      {"bad frame after a good one", {0x01, 0x01, 0x09}, "malformed frame: unknown type 0x9"},
      {"stream data past the end", {0x03, 0x01, 0x00, 0x00, 0x05, 'a', 'b'},
       "malformed frame: truncated 3"},
      {"stream without fin byte", {0x03, 0x01, 0x00}, "malformed frame: truncated 3"},
      {"open without dest", {0x02, 0x01, 0x00}, "malformed frame: truncated 2"},
      {"open dest past the end", {0x02, 0x01, 0x00, 0x04, 'a'}, "malformed frame: truncated 2"},
      {"window without offset", {0x04, 0x01}, "malformed frame: truncated 4"},
      {"reset without code", {0x05, 0x01}, "malformed frame: truncated 5"},
      {"reset empty", {0x05}, "malformed frame: truncated 5"},
      {"close reason past the end", {0x06, 0x00, 0x03, 'a'}, "malformed frame: truncated 6"},
      {"eleven-byte varint", concat({{0x04}, Bytes(10, 0x80), {0x00, 0x00}}),
       "malformed frame: truncated 4"},
      {"10-byte varint ending in 2", concat({{0x04, 0x01}, tenByteTwo}),
       "malformed frame: truncated 4"},
      {"ack header truncated", {0x07, 0x05, 0x00}, "malformed frame: bad ACK"},
      {"ack empty", {0x07}, "malformed frame: bad ACK"},
      {"ack first range above largest", {0x07, 0x01, 0x00, 0x00, 0x02}, "malformed frame: bad ACK"},
      {"ack range count 32", ack32, "malformed frame: bad ACK"},
      {"ack header varint overflow", concat({{0x07}, tenByteTwo, {0x00, 0x00, 0x00}}),
       "malformed frame: bad ACK"},
      {"ack gap below zero", {0x07, 0x05, 0x00, 0x01, 0x00, 0x04, 0x00},
       "malformed frame: bad ACK range"},
      {"ack gap from range at 1", {0x07, 0x01, 0x00, 0x01, 0x01, 0x00, 0x00},
       "malformed frame: bad ACK range"},
      {"ack length below zero", {0x07, 0x05, 0x00, 0x01, 0x00, 0x01, 0x03},
       "malformed frame: bad ACK range"},
      {"ack pair truncated", {0x07, 0x05, 0x00, 0x01, 0x00, 0x01}, "malformed frame: bad ACK range"},
      {"ack huge gap", concat({{0x07, 0x05, 0x00, 0x01, 0x00}, Bytes(9, 0xff), {0x01, 0x00}}),
       "malformed frame: bad ACK range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::vector<Frame>> got = Parse(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_TRUE(base::Is(got.error(), errMalformed));
  }
}

TEST(Frame, AckRangesDownToZeroAreAccepted) {
  // Gap and length that end exactly at packet number 0.
  const Bytes in = {0x07, 0x05, 0x00, 0x01, 0x00, 0x01, 0x02};
  base::Result<std::vector<Frame>> got = Parse(in);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Ranges, (std::vector<AckRange>{{5, 5}, {0, 2}}));
}

TEST(Frame, FinIsTheLowestBitOfItsByte) {
  for (std::uint8_t b : {0, 1, 2, 3, 0xfe, 0xff}) {
    const Bytes in = {0x03, 0x01, 0x00, b, 0x00};
    base::Result<std::vector<Frame>> got = Parse(in);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].FIN, (b & 1) != 0) << int(b);
  }
}

TEST(Frame, StreamDataIsAViewIntoThePlaintext) {
  const Bytes in = {0x03, 0x02, 0x00, 0x00, 0x03, 'a', 'b', 'c', 0x01};
  base::Result<std::vector<Frame>> got = Parse(in);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Data.data(), in.data() + 5);
  EXPECT_EQ((*got)[0].Data.size(), 3u);
}

TEST(Frame, ParseIntoReusedVectorOverwritesOldFrames) {
  std::vector<Frame> frames;
  Bytes first;
  Append(first, Frame{.Type = kTypeOpen, .StreamID = 9, .Priority = 1, .Dest = "example.com:443"});
  Append(first, Frame{.Type = kTypeClose, .Code = 3, .Reason = "gone"});
  Append(first, ack({{7, 9}}, 5));
  ASSERT_FALSE(Parse(first, frames));
  ASSERT_EQ(frames.size(), 3u);

  // A shorter packet whose frames land on old objects of other types.
  Bytes second;
  Append(second, ack({{20, 30}, {2, 3}}, 1));
  Append(second, Frame{.Type = kTypeReset, .StreamID = 2, .Code = 8});
  ASSERT_FALSE(Parse(second, frames));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], ack({{20, 30}, {2, 3}}, 1));
  EXPECT_EQ(frames[1], (Frame{.Type = kTypeReset, .StreamID = 2, .Code = 8}));

  // A bad packet leaves only the frames before the bad one.
  const Bytes bad = {0x01, 0x2a};
  base::Error err = Parse(bad, frames);
  EXPECT_EQ(err.Message(), "malformed frame: unknown type 0x2a");
  EXPECT_EQ(frames.size(), 1u);
}

TEST(Frame, ParseOneReturnsTheRest) {
  const Bytes in = {0x05, 0x01, 0x02, 0x01, 0x00};
  Frame f;
  base::Result<base::ByteView> rest = parseOne(in, f);
  ASSERT_TRUE(rest) << rest.error().Message();
  EXPECT_EQ(f, (Frame{.Type = kTypeReset, .StreamID = 1, .Code = 2}));
  ASSERT_EQ(rest->size(), 2u);
  EXPECT_EQ(rest->data(), in.data() + 3);
}

TEST(Frame, String) {
  struct Case {
    Frame frame;
    std::string want;
  };
  const Case cases[] = {
      {ping(), "PING"},
      {Frame{.Type = kTypeOpen, .StreamID = 3, .Dest = "example.com:443"},
       "OPEN(3 example.com:443)"},
      {Frame{.Type = kTypeStream, .StreamID = 4, .Offset = 100, .Data = kHi},
       "STREAM(4 @100 +2 fin=false)"},
      {Frame{.Type = kTypeStream, .StreamID = 4, .Offset = 7, .FIN = true},
       "STREAM(4 @7 +0 fin=true)"},
      {Frame{.Type = kTypeWindow, .StreamID = 1, .Offset = 65536}, "WINDOW(1 65536)"},
      {Frame{.Type = kTypeReset, .StreamID = 1, .Code = 2}, "RESET(1 2)"},
      {Frame{.Type = kTypeClose, .Code = 0, .Reason = "a\"b\n"}, "CLOSE(0 \"a\\\"b\\n\")"},
      {ack({{5, 9}, {1, 2}}, 300), "ACK([{5 9} {1 2}] delay=300\u00b5s)"},
      {Frame{.Type = 0}, "frame(0x0)"},
      {Frame{.Type = 8}, "frame(0x8)"},
      {Frame{.Type = 0xab}, "frame(0xab)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.frame.String(), c.want);
}

TEST(FrameDeathTest, AppendOfUnknownTypeEndsTheProcess) {
  Bytes buf;
  EXPECT_EXIT(Append(buf, Frame{.Type = 8}), testing::ExitedWithCode(1),
              "wire: unknown frame type 0x8");
}

}  // namespace
}  // namespace mirvak::wire
