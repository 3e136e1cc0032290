#include "support/memory.hpp"

#include <malloc.h>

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
