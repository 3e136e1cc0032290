/*
 * Test and reader share one figures struct; a refresh copies its current values into the reader,
 * so a later change by the test stays invisible until the matching refresh runs again.
 */
#pragma once
// Load for unit tests: the figures a refresh picks up are set by the test.
#include <memory>

#include "platform/load/load.hpp"

namespace vx::platform::load {

struct FakeLoadFigures {
  float cpu = 0;
  uint64_t total = 0;
  uint64_t available = 0;
  // Raised by the reader, so a test can check how often each kind of refresh ran.
  int cpu_refreshes = 0;
  int memory_refreshes = 0;
};

class FakeLoadReader final : public LoadReader {
 public:
  explicit FakeLoadReader(std::shared_ptr<FakeLoadFigures> figures) : figures_(std::move(figures)) {}
  void refresh_cpu() override {
    cpu_ = figures_->cpu;
    ++figures_->cpu_refreshes;
  }
  void refresh_memory() override {
    total_ = figures_->total;
    available_ = figures_->available;
    ++figures_->memory_refreshes;
  }
  float cpu_usage() const override { return cpu_; }
  uint64_t total_memory() const override { return total_; }
  uint64_t available_memory() const override { return available_; }

 private:
  std::shared_ptr<FakeLoadFigures> figures_;
  float cpu_ = 0;
  uint64_t total_ = 0;
  uint64_t available_ = 0;
};

}  // namespace vx::platform::load
