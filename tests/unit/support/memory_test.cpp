// The heap warm-up: the memory it writes stays with the process and serves later allocations of
// that size without new pages (glibc's heap with large freed buffers kept, as the program runs).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/memory.hpp"

namespace {

// This process's resident memory in KiB.
long resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

TEST(WarmHeap, WrittenMemoryStaysAndServesLaterBuffersWithoutNewPages) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory its own way";
#endif
  vx::memory::keep_large_buffers();
  const long before = resident_kib();
  vx::memory::warm_heap(std::size_t{48} << 20);
  const long warmed = resident_kib();
  // Written, not only reserved: a zero fill turned into calloc would leave fresh pages untouched.
  EXPECT_GE(warmed - before, 44 * 1024);

  // Buffers of a picture's sizes (a 1080p frame, its copies, smaller working sets), all written.
  std::vector<std::vector<unsigned char>> held;
  for (std::size_t size : {8'294'400u, 8'294'400u, 8'294'400u, 4'194'304u, 1'048'576u, 262'144u}) {
    held.emplace_back(size, 1);
  }
  EXPECT_LT(resident_kib() - warmed, 4 * 1024);
}

}  // namespace
