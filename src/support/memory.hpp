#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vx::memory {

// Captures allocate and free monitor-sized buffers on every use. Left to the allocator's defaults,
// each such buffer is a fresh mapping whose every page faults in again: a 4K capture is 8,100
// faults, tens of milliseconds and far more on a virtual machine. Large blocks are taken from the
// heap instead and freed memory is kept there for the next capture. Call once, first thing.
void keep_large_buffers();

// Writes to `bytes` of fresh heap memory and frees it again, so that work about to allocate that
// much finds resident pages (with keep_large_buffers, freed memory stays with the heap). A page's
// first write is what costs, on a virtual machine several microseconds each; asking the kernel to
// populate pages does not spare it. Pages already resident cost only the writes.
void warm_heap(std::size_t bytes);

// The same for the processes this one starts, the web engine's above all (their canvases and
// display buffers are monitor-sized), and large blocks on huge pages there: glibc reads its settings
// only from the environment at a process's start. Call first thing, before any thread runs.
void keep_large_buffers_in_children();

// The thresholds of keep_large_buffers as a GLIBC_TUNABLES value, for a process that should keep
// large blocks as this one does, without huge pages.
std::string threshold_tunables();

// `current` (GLIBC_TUNABLES as it stands) with the settings above added; one the user set is kept.
std::string child_tunables(std::string_view current);

// GLIBC_TUNABLES as this process was started with it (none: unset), for the programs it starts that
// are not the engine's: the settings above are no business of theirs.
std::optional<std::string> users_tunables();

}  // namespace vx::memory
