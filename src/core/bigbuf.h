// Large byte buffers that are about to be filled. Fresh memory costs a fault per 4 KiB page on
// first touch, which on a virtual machine costs more than filling the page; a 2 MiB page takes
// one fault for 512 of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace morwend::core {

constexpr size_t kHugePage = size_t(2) << 20;
#if defined(__linux__)
#ifdef MADV_COLLAPSE
constexpr int kCollapse = MADV_COLLAPSE;
#else
constexpr int kCollapse = 25;  // Linux 6.1 and later
#endif
#endif

// Asks for 2 MiB pages over the whole ones inside the 4 KiB pages that [p, p + n) touches,
// before the buffer is first written. Advice only: without it the pages stay small.
inline void adviseHuge(void* p, size_t n) {
#if defined(__linux__)
  constexpr uintptr_t page = 4096, huge = kHugePage;
  uintptr_t a = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
  uintptr_t b = (reinterpret_cast<uintptr_t>(p) + n + page - 1) & ~(page - 1);
  a = (a + huge - 1) & ~(huge - 1);
  b &= ~(huge - 1);
  if (b <= a) return;
  madvise(reinterpret_cast<void*>(a), b - a, MADV_HUGEPAGE);
  // When the buffer starts in the first large page, the allocator has already written its
  // bookkeeping there, which keeps that page small (512 faults instead of one): have the
  // kernel make it one large page now. Older kernels refuse this, and nothing changes.
  if (a <= reinterpret_cast<uintptr_t>(p)) madvise(reinterpret_cast<void*>(a), huge, kCollapse);
#else
  (void)p;
  (void)n;
#endif
}

// Gives v room for n bytes. When it must move, the new storage is set aside and advised as
// above before the old bytes are copied in, so that they too land in large pages. Large
// buffers are set aside up to the end of their last 2 MiB page less the allocator's 24 bytes
// of bookkeeping, so that the mapping the allocator makes for them is whole 2 MiB pages, which
// the kernel aligns: the buffer is then large pages from its first byte to its last.
inline size_t hugeSize(size_t n) {
  return n >= kHugePage ? ((n + 24 + kHugePage - 1) & ~(kHugePage - 1)) - 24 : n;
}

inline void reserveHuge(std::vector<uint8_t>& v, size_t n) {
  if (v.capacity() >= n) return;
  n = hugeSize(n);
  std::vector<uint8_t> w;
  w.reserve(n);
  adviseHuge(w.data(), n);
  w.insert(w.end(), v.begin(), v.end());
  v.swap(w);
}

// A mapping of its own for a table that will be filled throughout: whole 2 MiB pages advised
// as large, zero until written. The mapping is made one large page longer than asked and
// trimmed to a 2 MiB boundary at both ends, so that every page of it can be a large one. Null
// when the system refuses. Free it with unmapHuge and the same size.
inline size_t hugeMappedSize(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

inline void* mapHuge(size_t bytes) {
  const size_t size = hugeMappedSize(bytes);
  if (size < bytes || size > SIZE_MAX - kHugePage) return nullptr;
#if defined(__linux__)
  void* raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t base = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t start = (base + kHugePage - 1) & ~(kHugePage - 1);
  if (start > base) ::munmap(raw, start - base);
  if (const size_t tail = base + size + kHugePage - (start + size); tail > 0)
    ::munmap(reinterpret_cast<void*>(start + size), tail);
  ::madvise(reinterpret_cast<void*>(start), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(start);
#else
  return std::calloc(size, 1);
#endif
}

inline void unmapHuge(void* p, size_t bytes) {
#if defined(__linux__)
  ::munmap(p, hugeMappedSize(bytes));
#else
  (void)bytes;
  std::free(p);
#endif
}

}  // namespace morwend::core
