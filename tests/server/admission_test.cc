#include "server/admission.h"

#include <gtest/gtest.h>

#include "base/bytes.h"

namespace mirvak::server {
namespace {

using namespace std::chrono_literals;

base::Bytes msg(std::uint8_t first, std::size_t n = 99) {
  base::Bytes b(n, 7);
  b[0] = first;
  return b;
}

TEST(AdmissionTest, SourcesAreAddressesAndIPv6Prefixes) {
  const std::uint8_t a4[4] = {192, 0, 2, 1}, b4[4] = {192, 0, 2, 2};
  std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
  std::uint8_t v6a[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8};
  std::uint8_t v6b[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 9, 9, 9, 9, 9, 9, 9, 9};
  std::uint8_t v6c[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 3, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_NE(SourceOf(a4), SourceOf(b4));
  EXPECT_EQ(SourceOf(a4), SourceOf(mapped)) << "an IPv4 client on a dual-stack socket";
  EXPECT_EQ(SourceOf(v6a), SourceOf(v6b)) << "one /64";
  EXPECT_NE(SourceOf(v6a), SourceOf(v6c)) << "another /64";
  // An IPv4 address is never taken for an IPv6 prefix that starts with the same bytes.
  std::uint8_t v6d[16] = {192, 0, 2, 1};
  EXPECT_NE(SourceOf(a4), SourceOf(v6d));
}

TEST(AdmissionTest, ReplayCacheAnswersOnlyTheFirstPlaceWithinItsWindow) {
  ReplayCache c(10s, 100);
  const base::TimePoint t0 = base::Now();
  EXPECT_FALSE(c.Replayed(msg(1), "udp a", t0));
  c.Add(msg(1), "udp a", t0);
  EXPECT_FALSE(c.Replayed(msg(1), "udp a", t0 + 1s)) << "the first place may repeat itself";
  EXPECT_TRUE(c.Replayed(msg(1), "udp b", t0 + 1s));
  EXPECT_TRUE(c.Replayed(msg(1, 500), "tcp c", t0 + 1s)) << "judged by the ephemeral";
  c.Add(msg(1), "udp b", t0 + 2s);
  EXPECT_TRUE(c.Replayed(msg(1), "udp b", t0 + 3s)) << "the first place stays the one";
  EXPECT_FALSE(c.Replayed(msg(2), "udp b", t0 + 3s));
  EXPECT_FALSE(c.Replayed(msg(1), "udp b", t0 + 10s)) << "forgotten after the window";
  EXPECT_EQ(c.size(), 0u);
  EXPECT_FALSE(c.Replayed(base::Bytes(5, 1), "x", t0)) << "too short to carry an ephemeral";
}

TEST(AdmissionTest, ReplayCacheKeepsTheNewestWithinItsCapacity) {
  ReplayCache c(60s, 3);
  const base::TimePoint t0 = base::Now();
  for (std::uint8_t i = 0; i < 5; i++) c.Add(msg(i), "a", t0 + std::chrono::seconds(i));
  EXPECT_EQ(c.size(), 3u);
  EXPECT_FALSE(c.Replayed(msg(0), "b", t0 + 5s));
  EXPECT_FALSE(c.Replayed(msg(1), "b", t0 + 5s));
  EXPECT_TRUE(c.Replayed(msg(2), "b", t0 + 5s));
  EXPECT_TRUE(c.Replayed(msg(4), "b", t0 + 5s));
}

TEST(AdmissionTest, SharesLimitEachSourceAlone) {
  SourceShares s(20, 2);  // 20 a second, bursts of 2; two places
  const std::uint8_t a[4] = {192, 0, 2, 1}, b[4] = {192, 0, 2, 2};
  const SourceKey ka = SourceOf(a), kb = SourceOf(b);
  const base::TimePoint t0 = base::Now();
  EXPECT_TRUE(s.TakeToken(ka, t0));
  EXPECT_TRUE(s.TakeToken(ka, t0));
  EXPECT_FALSE(s.TakeToken(ka, t0)) << "the burst is spent";
  EXPECT_TRUE(s.TakeToken(kb, t0)) << "another source has its own";
  EXPECT_FALSE(s.TakeToken(ka, t0 + 20ms));
  EXPECT_TRUE(s.TakeToken(ka, t0 + 60ms)) << "refilled at the rate";

  EXPECT_TRUE(s.HalfOpenAvailable(ka));
  s.Acquire(ka);
  s.Acquire(ka);
  EXPECT_FALSE(s.HalfOpenAvailable(ka));
  EXPECT_TRUE(s.HalfOpenAvailable(kb));
  s.Release(ka);
  EXPECT_TRUE(s.HalfOpenAvailable(ka));
  s.Release(ka);
  s.Release(ka);  // more releases than places never go below zero
  EXPECT_EQ(s.HalfOpen(ka), 0);
  // Idle sources are forgotten, so the table follows the sources that are active.
  EXPECT_TRUE(s.TakeToken(kb, t0 + 10s));
  EXPECT_LE(s.size(), 1u);
}

}  // namespace
}  // namespace mirvak::server

#include "server/budget.h"

namespace mirvak::server {
namespace {

TEST(BudgetTest, StreamsAreAdmittedUnderEveryLevel) {
  BudgetLimits l;
  l.session = 10 * kStreamOverhead;
  l.key = 15 * kStreamOverhead;
  l.server = 25 * kStreamOverhead;
  l.descriptorsPerKey = 3;
  l.descriptors = 4;
  Budget b(l);
  crypto::Key k1{}, k2{}, k3{};
  k1[0] = 1;
  k2[0] = 2;
  k3[0] = 3;
  std::int64_t coreHeld = 0;
  auto s1 = b.Open(k1, [&] { return coreHeld; });
  auto s2 = b.Open(k1, nullptr);
  auto s3 = b.Open(k2, nullptr);
  auto s4 = b.Open(k3, nullptr);
  const base::TimePoint t0 = base::Now();
  int n1 = 0;
  while (s1->AdmitStream(t0)) n1++;
  EXPECT_EQ(n1, 10) << "the session's budget";
  int n2 = 0;
  while (s2->AdmitStream(t0)) n2++;
  EXPECT_EQ(n2, 5) << "what the key has left";
  int n3 = 0;
  while (s3->AdmitStream(t0)) n3++;
  EXPECT_EQ(n3, 10) << "another key has its own";
  EXPECT_FALSE(s4->AdmitStream(t0 + std::chrono::milliseconds(200))) << "the server's is spent";
  // Streams that end, and the core's bytes, count as they change.
  for (int i = 0; i < 3; i++) s1->StreamEnded();
  EXPECT_TRUE(s1->AdmitStream(t0));
  coreHeld = 5 * kStreamOverhead;
  EXPECT_FALSE(s1->AdmitStream(t0)) << "the core holds bytes of the session";
  s1->Charge(1);
  EXPECT_EQ(s1->Used(), 5 * kStreamOverhead + 1 + 8 * kStreamOverhead);
  s1->Release(1);
  // A session that ends gives everything back.
  s3.reset();
  EXPECT_TRUE(s4->AdmitStream(t0 + std::chrono::milliseconds(400)));

  // Descriptors: three per key, four in all.
  EXPECT_TRUE(s1->TakeDescriptor());
  EXPECT_TRUE(s2->TakeDescriptor());
  EXPECT_TRUE(s1->TakeDescriptor());
  EXPECT_FALSE(s2->TakeDescriptor()) << "the key's share";
  EXPECT_TRUE(s4->TakeDescriptor());
  auto s5 = b.Open(k2, nullptr);
  EXPECT_FALSE(s5->TakeDescriptor()) << "the server's";
  s1->ReleaseDescriptor();
  EXPECT_TRUE(s5->TakeDescriptor());
  s2.reset();  // its descriptor goes with it
  EXPECT_EQ(b.Descriptors(), 3);
}

}  // namespace
}  // namespace mirvak::server
