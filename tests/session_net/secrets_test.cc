/*
 * Checks that the Wiped holder zeroes its bytes when it is destroyed, moved from or wiped, and
 * that the secrets of keys and hellos are declared with it. The static assertions settle the
 * declarations at compile time; the tests fill a holder with known non-zero bytes and then look at
 * the same memory again.
 */
#include "base/wiped.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <new>
#include <type_traits>

#include "base/bytes.h"
#include "crypto/key.h"
#include "session_net/hello.h"
#include "session_net/keeper.h"

namespace mirvak::base {
namespace {

using Arr = std::array<std::uint8_t, 16>;

// The client keeps its long-term key and join secrets in the wiping type.
static_assert(std::is_same_v<decltype(crypto::KeyPair::Private), Wiped<crypto::Key>>);
// Changing either field to a plain array stops the build here, before any test runs.
static_assert(std::is_same_v<decltype(session::clientState::secret),
                             Wiped<std::array<std::uint8_t, session::kJoinSecretSize>>>);
static_assert(std::is_same_v<decltype(session::hello::secret),
                             Wiped<std::array<std::uint8_t, session::kJoinSecretSize>>>);

// Gives 0xA0 to 0xAF, none of them zero, so a later all-zero result cannot come from the starting
// data.
Arr pattern() {
  Arr a{};
  for (std::size_t i = 0; i < a.size(); i++) a[i] = static_cast<std::uint8_t>(0xA0 + i);
  return a;
}

bool allZero(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; i++)
    if (p[i] != 0) return false;
  return true;
}

TEST(Wiped, DestructionCleansTheBytesInPlace) {
  // The test owns this storage, so the memory outlasts the object and can be inspected after the
  // explicit destructor call.
  alignas(Wiped<Arr>) std::uint8_t storage[sizeof(Wiped<Arr>)];
  auto* w = new (storage) Wiped<Arr>(pattern());
  ASSERT_EQ(static_cast<const Arr&>(*w), pattern());
  const auto* bytes = w->data();
  w->~Wiped<Arr>();
  EXPECT_TRUE(allZero(bytes, sizeof(Arr)));
}

TEST(Wiped, MoveFromAndOverwriteCleanTheSource) {
  Wiped<Arr> a(pattern());
  Wiped<Arr> b(std::move(a));
  EXPECT_EQ(static_cast<const Arr&>(b), pattern());
  EXPECT_TRUE(allZero(a.data(), a.size()));  // NOLINT(bugprone-use-after-move)

  Wiped<Arr> c;
  c = std::move(b);
  EXPECT_EQ(static_cast<const Arr&>(c), pattern());
  EXPECT_TRUE(allZero(b.data(), b.size()));  // NOLINT(bugprone-use-after-move)

  // Moving from a plain array must zero that array as well, or a copy of the secret would stay
  // behind.
  Arr plain = pattern();
  Wiped<Arr> d(std::move(plain));
  EXPECT_EQ(static_cast<const Arr&>(d), pattern());
  EXPECT_TRUE(allZero(plain.data(), plain.size()));  // NOLINT(bugprone-use-after-move)
}

TEST(Wiped, VectorBufferIsCleansedBeforeItIsFreed) {
  // The buffer moves into the holder (no copy); wipe() clears it in place.
  const Arr p = pattern();
  Bytes v(p.begin(), p.end());
  const auto* buf = v.data();
  Wiped<Bytes> w(std::move(v));
  // The same address shows that the buffer was taken over and not copied, so no second copy is
  // left unwiped.
  ASSERT_EQ(w.data(), buf);
  w.wipe();
  EXPECT_TRUE(allZero(w.data(), w.size()));
  // Wiping keeps the size, which also means the zero check above covered all 16 bytes.
  EXPECT_EQ(w.size(), p.size());
}

TEST(Wiped, KeyPairCopiesStayUsableAsKeys) {
  crypto::KeyPair kp;
  kp.Private = crypto::Key{1, 2, 3};
  crypto::KeyPair copy = kp;
  // The wrapper converts to a view directly, so code that takes key bytes needs no unwrapping.
  ByteView view = copy.Private;
  EXPECT_EQ(view.size(), crypto::kKeySize);
  EXPECT_EQ(view[2], 3);
  EXPECT_TRUE(copy.Private == kp.Private);
}

}  // namespace
}  // namespace mirvak::base
