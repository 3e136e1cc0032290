/*
 * Copies raw replies into memfd-backed shared mappings and hands out leases, each with its own
 * read-only descriptor. A region is marked busy under the mutex, filled outside it, and becomes
 * reusable once its id is passed to release(). Returning a region or adding one also trims the
 * idle surplus, so the list shrinks as leases come back.
 */
#include "shell/gtk/raw_pool.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "support/text.hpp"

namespace vx::shell {

namespace {

// Starts at 1 because id 0 in a lease means no region. The counter is shared by all pools, and the
// web process looks up its kept mappings by this id.
std::atomic<std::uint64_t> g_next_region{1};

// Reads errno, so call it before any cleanup such as close() that may overwrite it.
std::string error_text(const char* what) { return vx::fmt("{}: {}", what, std::strerror(errno)); }

// Whole MiB, so frames of slightly different sizes share a region.
std::size_t round_up(std::size_t size) {
  constexpr std::size_t kStep = std::size_t{1} << 20;
  // An exact multiple stays as it is: 1048576 bytes give 1 MiB, 1048577 give 2 MiB.
  return (size + kStep - 1) / kStep * kStep;
}

}  // namespace

RawPool::~RawPool() {
  for (const auto& region : regions_) unmap(region);
}

void RawPool::unmap(const Region& region) {
  munmap(region.map, region.capacity);
  close(region.fd);
}

Result<RawPool::Lease> RawPool::fill(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return Lease{};
  Region* chosen = nullptr;
  Region fresh{};
  {
    std::lock_guard lock(mutex_);
    for (auto& region : regions_) {
      // Best fit: with 4 and 8 MiB idle, a 3 MiB reply takes the 4 MiB region.
      if (!region.busy && region.capacity >= bytes.size() && (!chosen || region.capacity < chosen->capacity)) {
        chosen = &region;
      }
    }
    if (chosen) {
      chosen->busy = true;
      // Copied because another thread may grow or trim the vector after unlocking; `chosen` is
      // then only tested for null.
      fresh = *chosen;
    }
  }
  if (!chosen) {
    auto made = make_region(round_up(bytes.size()));
    if (!made) return Err{made.error()};
    fresh = *made;
  }
  // The region is ours while busy: copy without the lock.
  std::memcpy(fresh.map, bytes.data(), bytes.size());
  return lease_of(fresh, bytes.size());
}

Result<RawPool::Lease> RawPool::lease_of(const Region& region, std::size_t size) {
  // The web process gets a read-only descriptor: it can map the region but never write to it.
  const int readonly = open(("/proc/self/fd/" + std::to_string(region.fd)).c_str(), O_RDONLY | O_CLOEXEC);
  if (readonly < 0) {
    const std::string why = error_text("reopening the region read-only");
    release(region.id);
    return Err{why};
  }
  return Lease{region.id, readonly, region.capacity, size};
}

Result<RawPool::Region> RawPool::make_region(std::size_t capacity) {
  const int fd = memfd_create("vexamora-raw", MFD_CLOEXEC);
  if (fd < 0) return Err{error_text("memfd_create")};
  if (ftruncate(fd, static_cast<off_t>(capacity)) != 0) {
    const std::string why = error_text("ftruncate");
    close(fd);
    return Err{why};
  }
  void* map = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (map == MAP_FAILED) {
    const std::string why = error_text("mmap");
    close(fd);
    return Err{why};
  }
  // Born busy, so trimming cannot unmap it before the caller has used it.
  Region region{g_next_region++, fd, static_cast<std::uint8_t*>(map), capacity, true};
  std::lock_guard lock(mutex_);
  regions_.push_back(region);
  trim_locked();
  return region;
}

Result<RawPool::Lease> RawPool::reserve(std::size_t size) {
  if (size == 0) return Lease{};
  {
    std::lock_guard lock(mutex_);
    for (const auto& region : regions_) {
      if (!region.busy && region.capacity >= size) return Lease{};
    }
  }
  auto made = make_region(round_up(size));
  if (!made) return Err{made.error()};
  // Writes every page now: a mapping may have left some of them to its first write.
  std::memset(made->map, 0, made->capacity);
  auto lease = lease_of(*made, 0);
  // On failure lease_of() has already released the region.
  if (lease) release(made->id);
  return lease;
}

void RawPool::release(std::uint64_t region) {
  std::lock_guard lock(mutex_);
  for (auto& r : regions_) {
    if (r.id == region) r.busy = false;
  }
  trim_locked();
}

// The caller must hold `mutex_`. With 1, 4 and 8 MiB idle, the 1 MiB region goes; busy regions are
// not counted.
void RawPool::trim_locked() {
  std::size_t idle = std::count_if(regions_.begin(), regions_.end(), [](const Region& r) { return !r.busy; });
  // Drops the smallest idle regions first: the large ones are the expensive ones to warm again.
  while (idle > kKeptIdle) {
    auto smallest = regions_.end();
    for (auto it = regions_.begin(); it != regions_.end(); ++it) {
      if (!it->busy && (smallest == regions_.end() || it->capacity < smallest->capacity)) smallest = it;
    }
    unmap(*smallest);
    regions_.erase(smallest);
    --idle;
  }
}

std::size_t RawPool::region_count() const {
  std::lock_guard lock(mutex_);
  return regions_.size();
}

}  // namespace vx::shell
