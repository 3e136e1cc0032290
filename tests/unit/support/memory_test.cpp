// The heap warm-up: the memory it writes stays with the process and serves later allocations of
// that size without new pages (glibc's heap with large freed buffers kept, as the program runs).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/memory.hpp"
#include "support/process.hpp"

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

// The settings the engine's processes start with: added to what the user set, never over it.
TEST(ChildTunables, AddsTheHeapSettingsAndKeepsTheUsersOwn) {
  const std::string ours =
      "glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=268435456:glibc.malloc.hugetlb=1";
  const struct {
    const char* current;
    std::string expected;
  } cases[] = {
      {"", ours},
      {"glibc.pthread.rseq=0", "glibc.pthread.rseq=0:" + ours},
      {"glibc.malloc.hugetlb=0", "glibc.malloc.hugetlb=0:glibc.malloc.mmap_threshold=33554432:"
                                 "glibc.malloc.trim_threshold=268435456"},
      {"glibc.malloc.trim_threshold=1:glibc.malloc.mmap_threshold=2",
       "glibc.malloc.trim_threshold=1:glibc.malloc.mmap_threshold=2:glibc.malloc.hugetlb=1"},
      // A longer name that begins like one of ours is another setting.
      {"glibc.malloc.hugetlb_x=5", "glibc.malloc.hugetlb_x=5:" + ours},
  };
  for (const auto& c : cases) EXPECT_EQ(vx::memory::child_tunables(c.current), c.expected) << c.current;
  // Set again, nothing more is added.
  EXPECT_EQ(vx::memory::child_tunables(ours), ours);
}

// The engine's processes start with the settings; other programs this one starts get the user's.
TEST(ChildTunables, OnlyTheEnginesProcessesGetThem) {
  ::setenv("GLIBC_TUNABLES", "glibc.pthread.rseq=0", 1);
  vx::memory::keep_large_buffers_in_children();
  const std::string set = std::getenv("GLIBC_TUNABLES");
  EXPECT_TRUE(set.starts_with("glibc.pthread.rseq=0:glibc.malloc.")) << set;
  EXPECT_EQ(vx::memory::users_tunables(), "glibc.pthread.rseq=0");
  const auto env = vx::process::environment_without({});
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("GLIBC_TUNABLES="); }), 1);
  EXPECT_NE(std::find(env.begin(), env.end(), "GLIBC_TUNABLES=glibc.pthread.rseq=0"), env.end());
}

}  // namespace
