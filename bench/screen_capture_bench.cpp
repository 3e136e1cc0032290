// One monitor's capture through the X11 screen layer (MIT-SHM and plain GetImage) beside its floor,
// one memcpy of the same number of bytes. Runs by hand on a display at least 1920×1080 (3840×2160 for
// the 4K rows), e.g. an Xvfb started with -screen 0 3840x2160x24:
//   screen_capture_bench --benchmark_repetitions=20 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/screen/x11_screen.hpp"
#include "support/memory.hpp"

namespace {

// As the program's main() does: without it every 4K capture lands on fresh pages (8,100 page faults,
// 0.1-0.5 s on this kind of virtual machine) and the figures measure the kernel, not the capture.
const bool kKeptLargeBuffers = (vx::memory::keep_large_buffers(), true);

using vx::platform::screen::Rect;
using vx::platform::screen::X11Options;
using vx::platform::screen::X11Screen;

double p95(const std::vector<double>& runs) {
  std::vector<double> sorted = runs;
  std::sort(sorted.begin(), sorted.end());
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(sorted.size() * 0.95))];
}

void capture(benchmark::State& state, bool shared_memory) {
  const Rect area{0, 0, static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1))};
  X11Options options;
  options.shared_memory = shared_memory;
  auto screen = X11Screen::open(options);
  if (!screen) {
    state.SkipWithError(screen.error().c_str());
    return;
  }
  if (shared_memory && !(*screen)->shared_memory()) {
    state.SkipWithError("the display offers no MIT-SHM");
    return;
  }
  // The first capture sets up the segment; it is reported on its own.
  const auto first_start = std::chrono::steady_clock::now();
  auto first = (*screen)->capture(area);
  const std::chrono::duration<double, std::milli> first_ms = std::chrono::steady_clock::now() - first_start;
  if (!first) {
    state.SkipWithError(first.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto image = (*screen)->capture(area);
    benchmark::DoNotOptimize(image);
  }
  state.counters["first_ms"] = first_ms.count();
  state.SetBytesProcessed(state.iterations() * state.range(0) * state.range(1) * 4);
}

void BM_CaptureShm(benchmark::State& state) { capture(state, true); }
void BM_CapturePlain(benchmark::State& state) { capture(state, false); }

void BM_MemcpyFloor(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0) * state.range(1) * 4);
  std::vector<uint8_t> from(size, 0x5a);
  std::vector<uint8_t> to(size);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), size);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

// The copy-out step alone, into a buffer that is already mapped.
void BM_ConvertOnly(benchmark::State& state) {
  const auto width = static_cast<uint32_t>(state.range(0));
  const auto height = static_cast<uint32_t>(state.range(1));
  std::vector<uint8_t> from(std::size_t{width} * height * 4, 0x5a);
  std::vector<uint8_t> to(from.size());
  for (auto _ : state) {
    vx::platform::screen::bgrx_to_rgba(from.data(), std::size_t{width} * 4, width, height, to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(from.size()));
}

#define SIZES ->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_CaptureShm) SIZES->ComputeStatistics("p95", p95);
BENCHMARK(BM_CapturePlain) SIZES->ComputeStatistics("p95", p95);
BENCHMARK(BM_ConvertOnly) SIZES->ComputeStatistics("p95", p95);
BENCHMARK(BM_MemcpyFloor) SIZES->ComputeStatistics("p95", p95);

}  // namespace
