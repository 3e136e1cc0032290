#include "support/memory.hpp"

#include <malloc.h>

namespace vx::memory {

void keep_large_buffers() {
  // glibc's largest allowed threshold on 64-bit (32 MiB) still takes a 3840x2160 RGBA buffer.
  ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  // Enough to keep a few 4K captures and their copies between uses.
  ::mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  // One arena: memory that the start-up warm-up touched serves whichever thread captures later.
  ::mallopt(M_ARENA_MAX, 1);
}

}  // namespace vx::memory
