// Throughput of the support pieces that sit on hot paths: base64 of screenshot-sized images and
// JSON of the records that cross the bridge and the activity log.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "support/base64.hpp"
#include "support/json.hpp"

namespace {

// Inputs are built before each timed loop, so only the encode, decode, write or parse call is
// measured, and DoNotOptimize keeps its otherwise unused result from being discarded. The base64
// runs and the large-string parse draw on bytes from a fixed seed, which makes runs comparable;
// the two small JSON runs share one sample record.
std::vector<uint8_t> random_bytes(size_t n) {
  std::mt19937 rng(7);
  std::vector<uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

void BM_Base64Encode(benchmark::State& state) {
  const auto bytes = random_bytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vx::base64::encode(bytes));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// The arguments are raw byte counts: 1 MiB and 8 MiB.
BENCHMARK(BM_Base64Encode)->Arg(1 << 20)->Arg(8 << 20);

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = vx::base64::encode(random_bytes(static_cast<size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(vx::base64::decode(text));
  // Counts the decoded bytes, not the roughly one-third longer text, so the rate compares directly
  // with encoding.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(1 << 20)->Arg(8 << 20);

// Mixes integers, floats, a bool, nested objects and an empty array; the quotes in the title make
// the writer escape.
vx::json::Value activity_sample() {
  using vx::json::Value;
  return Value::object(
      {{"ts", 1765870000},
       {"active_window",
        Value::object({{"app", "Firefox"},
                       {"title", "Daily report — Vexamora \"beta\""},
                       {"bounds", Value::object({{"x", -8.0}, {"y", 0.0}, {"w", 1920.0}, {"h", 1040.0}})}})},
       {"system", Value::object({{"cpu", 12.5f}, {"ram", 43.1f}})},
       {"idle", false},
       {"input_score", 37},
       {"screens", Value::array()},
       {"user_id", "3f1c2a"}});
}

void BM_JsonWriteCompact(benchmark::State& state) {
  const auto sample = activity_sample();
  for (auto _ : state) benchmark::DoNotOptimize(vx::json::write_compact(sample));
}
BENCHMARK(BM_JsonWriteCompact);

void BM_JsonParse(benchmark::State& state) {
  const std::string text = vx::json::write_compact(activity_sample());
  for (auto _ : state) benchmark::DoNotOptimize(vx::json::parse(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonParse);

// 2 << 20 raw bytes become about 2.8 million characters in a single string. Base64 has no quotes
// or backslashes, so plain concatenation gives valid JSON.
void BM_JsonParseLargeString(benchmark::State& state) {
  // A watermark list carries its pictures inline as data URIs.
  const std::string text = "[{\"image_data\":\"data:image/png;base64," +
                           vx::base64::encode(random_bytes(2 << 20)) + "\"}]";
  for (auto _ : state) benchmark::DoNotOptimize(vx::json::parse(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonParseLargeString);

}  // namespace
