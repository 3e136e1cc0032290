#include "support/memory.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vx::memory {

void keep_large_buffers() {
  // glibc's largest allowed threshold on 64-bit (32 MiB) still takes a 3840x2160 RGBA buffer.
  ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  // Enough to keep a few 4K captures and their copies between uses.
  ::mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  // One arena: memory that the start-up warm-up touched serves whichever thread captures later.
  ::mallopt(M_ARENA_MAX, 1);
}

namespace {
// The thresholds of keep_large_buffers (the first kThresholds), then huge pages for large blocks.
constexpr std::string_view kOurs[][2] = {
    {"glibc.malloc.mmap_threshold", "33554432"},
    {"glibc.malloc.trim_threshold", "268435456"},
    {"glibc.malloc.hugetlb", "1"},
};
constexpr std::size_t kThresholds = 2;
}  // namespace

std::string threshold_tunables() {
  std::string out;
  for (std::size_t i = 0; i < kThresholds; ++i) {
    if (!out.empty()) out += ':';
    out.append(kOurs[i][0]).append("=").append(kOurs[i][1]);
  }
  return out;
}

std::string child_tunables(std::string_view current) {
  std::string out(current);
  for (const auto& [name, value] : kOurs) {
    bool set = false;
    for (std::size_t at = 0; at <= current.size() && !set;) {
      const std::size_t end = std::min(current.find(':', at), current.size());
      const std::string_view item = current.substr(at, end - at);
      set = item.substr(0, item.find('=')) == name;
      at = end + 1;
    }
    if (set) continue;
    if (!out.empty()) out += ':';
    out.append(name).append("=").append(value);
  }
  return out;
}

namespace {
// Written once, first thing, before any thread runs.
bool g_tunables_changed = false;
std::optional<std::string> g_users_tunables;
}  // namespace

void keep_large_buffers_in_children() {
  const char* current = std::getenv("GLIBC_TUNABLES");
  if (!g_tunables_changed && current) g_users_tunables = current;
  g_tunables_changed = true;
  ::setenv("GLIBC_TUNABLES", child_tunables(current ? current : "").c_str(), 1);
}

std::optional<std::string> users_tunables() {
  if (g_tunables_changed) return g_users_tunables;
  const char* current = std::getenv("GLIBC_TUNABLES");
  return current ? std::optional<std::string>(current) : std::nullopt;
}

void warm_heap(std::size_t bytes) {
  // Pieces well below the mmap threshold, so they come from the heap and stay there when freed;
  // all held at once, so together they reach `bytes` of heap rather than one piece reused.
  constexpr std::size_t kPiece = 8u << 20;
  std::vector<void*> pieces;
  pieces.reserve(bytes / kPiece + 1);
  for (std::size_t done = 0; done < bytes; done += kPiece) {
    const std::size_t size = bytes - done < kPiece ? bytes - done : kPiece;
    void* piece = std::malloc(size);
    if (piece == nullptr) break;
    // Not zero: a compiler may turn malloc and a zero fill into calloc, which skips fresh pages.
    std::memset(piece, 0xa5, size);
    // Keeps the compiler from leaving out writes that nothing reads.
    asm volatile("" : : "r"(piece) : "memory");
    pieces.push_back(piece);
  }
  for (void* piece : pieces) std::free(piece);
}

}  // namespace vx::memory
