#pragma once

namespace vx::memory {

// Captures allocate and free monitor-sized buffers on every use. Left to the allocator's defaults,
// each such buffer is a fresh mapping whose every page faults in again: a 4K capture is 8,100
// faults, tens of milliseconds and far more on a virtual machine. Large blocks are taken from the
// heap instead and freed memory is kept there for the next capture. Call once, first thing.
void keep_large_buffers();

}  // namespace vx::memory
