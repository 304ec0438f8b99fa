#include "bench_util.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

namespace mirvak::bench {
namespace {

std::atomic<std::uint64_t> gAllocations{0};

}  // namespace

std::uint64_t AllocationCount() { return gAllocations.load(std::memory_order_relaxed); }

void countAllocation() { gAllocations.fetch_add(1, std::memory_order_relaxed); }

std::vector<std::pair<std::string, std::string>>& ratios() {
  static std::vector<std::pair<std::string, std::string>> r;
  return r;
}

bool RegisterRatio(std::string numerator, std::string denominator) {
  ratios().emplace_back(std::move(numerator), std::move(denominator));
  return true;
}

}  // namespace mirvak::bench

// Counting replacements of the global allocation functions.
void* operator new(std::size_t n) {
  mirvak::bench::countAllocation();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  mirvak::bench::countAllocation();
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
  return ::operator new(n, t);
}
void* operator new(std::size_t n, std::align_val_t a) {
  mirvak::bench::countAllocation();
  const std::size_t al = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return ::operator new(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
