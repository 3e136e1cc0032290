#pragma once
// Shared-memory regions that carry raw replies to one window's web process. Regions are kept and
// reused: first-touching fresh memory costs far more than copying into memory already in use
// (tens of ms for 33 MB on a VM), so a warm region makes the copy the whole cost.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "support/result.hpp"

namespace vx::shell {

class RawPool {
 public:
  struct Lease {
    std::uint64_t region = 0;  // 0: no region (an empty reply)
    int fd = -1;               // read-only descriptor of the region, owned by the lease holder
    std::size_t capacity = 0;
    std::size_t size = 0;
  };

  RawPool() = default;
  ~RawPool();
  RawPool(const RawPool&) = delete;
  RawPool& operator=(const RawPool&) = delete;

  // Copies `bytes` into a free region (a new one when none is large enough). Any thread. The region
  // stays busy until release().
  Result<Lease> fill(std::span<const std::uint8_t> bytes);
  void release(std::uint64_t region);
  // Makes an idle region of at least `size` bytes, written through, unless one exists: the first
  // reply of that size then costs only its copy. A new region comes back as a lease of size 0 (its
  // read-only descriptor for the page's process to map ahead), an existing one as an empty lease.
  Result<Lease> reserve(std::size_t size);

  std::size_t region_count() const;

 private:
  struct Region {
    std::uint64_t id;
    int fd;
    std::uint8_t* map;
    std::size_t capacity;
    bool busy;
  };
  static void unmap(const Region& region);
  // A lease of the busy `region`, which is released if that fails.
  Result<Lease> lease_of(const Region& region, std::size_t size);
  // A new region, busy until released.
  Result<Region> make_region(std::size_t capacity);
  void trim_locked();

  // Idle regions kept for reuse beyond those in flight.
  static constexpr std::size_t kKeptIdle = 2;

  mutable std::mutex mutex_;
  std::vector<Region> regions_;
};

}  // namespace vx::shell
