/*
 * Feeds hand-built uploads to LogIntake and checks the records that come out or the exact error
 * text. An upload is a JSON header line followed by length-prefixed records. Bytes go in through
 * Feed in pieces of any size, and Finish then gives the record count or tells that the upload was
 * cut short.
 */
#include "server/log_intake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirvak::server {
namespace {

base::Bytes upload(const std::string& header, const std::vector<std::string>& records) {
  base::Bytes out(header.begin(), header.end());
  for (const std::string& r : records) {
    // The length goes high byte first: 300 is written as 0x01 0x2c. A record must stay under 65536
    // bytes, as higher bits are dropped.
    out.push_back(static_cast<std::uint8_t>(r.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(r.size()));
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

TEST(LogIntakeTest, StoresEveryRecordWhateverTheChunking) {
  const std::vector<std::string> records = {"first", std::string(300, 'x'), "", "last"};
  base::Bytes all = upload("{\"id\":\"0123456789abcdef\",\"v\":1}\n", records);
  // The upload is 349 bytes: 32 of header and 317 of records. Chunks of 1 split the header and the
  // length prefixes, chunks of 64 split the 300-byte record and end with a piece of 29, and the
  // last size feeds all at once.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{64}, all.size()}) {
    SCOPED_TRACE(chunk);
    std::vector<std::string> got;
    std::string id;
    LogIntake in([&](const std::string& installID, base::ByteView r) {
      id = installID;
      got.emplace_back(r.begin(), r.end());
    });
    for (std::size_t off = 0; off < all.size(); off += chunk) {
      std::size_t n = std::min(chunk, all.size() - off);
      ASSERT_FALSE(in.Feed(base::ByteView(all).subspan(off, n)));
    }
    base::Result<std::uint64_t> n = in.Finish();
    ASSERT_TRUE(n) << n.error().Message();
    // The empty record counts too, so 4 is expected.
    EXPECT_EQ(*n, records.size());
    EXPECT_EQ(got, records);
    EXPECT_EQ(id, "0123456789abcdef");
  }
  EXPECT_EQ(LogIntake::Reply(4), "ok 4\n");
}

TEST(LogIntakeTest, RejectsBrokenUploads) {
  struct Case {
    std::string bytes;
    bool feedFails;
    const char* want;
  };
  // The last case gives its size, 21, because of the NUL in it: 17 bytes of header, 2 of length
  // and 2 of the 5 bytes promised.
  const Case cases[] = {
      {"not json\n", true,
       "logs: bad header: invalid character 'o' in literal null (expecting 'u')"},
      {"{\"id\":\"a\",\"v\":2}\n", true, "logs: unsupported upload version 2"},
      {"{\"id\":5,\"v\":1}\n", true,
       "logs: bad header: json: cannot unmarshal number into Go struct field header.id of type "
       "string"},
      {"{\"id\":\"a\",\"v\":1}", false, "logs: upload ended inside the header"},
      {std::string("{\"id\":\"a\",\"v\":1}\n\x00\x05"
                   "ab",
                   21),
       false, "logs: upload ended inside a record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    LogIntake in(nullptr);
    base::Error e = in.Feed(base::AsBytes(c.bytes));
    if (c.feedFails) {
      EXPECT_EQ(e.Message(), c.want);
      continue;
    }
    // A truncated upload is no error while more bytes could still come; Finish is what reports it.
    ASSERT_FALSE(e);
    base::Result<std::uint64_t> n = in.Finish();
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Message(), c.want);
  }
  // With no newline in 5000 bytes, the header must be refused during Feed, without waiting for
  // Finish.
  LogIntake big(nullptr);
  EXPECT_EQ(big.Feed(base::AsBytes(std::string(5000, 'a'))).Message(), "logs: header too long");
}

}  // namespace
}  // namespace mirvak::server
