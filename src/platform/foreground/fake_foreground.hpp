#pragma once
// A desktop for unit tests: windows with their processes, one of them active; activation can be
// granted or ignored, the way a window manager may refuse it.
#include <map>
#include <mutex>
#include <vector>

#include "platform/foreground/foreground.hpp"

namespace vx::platform::foreground {

class FakeForeground final : public Foreground {
 public:
  std::optional<WindowId> active_window() override;
  std::optional<int32_t> window_pid(WindowId window) override;
  bool exists(WindowId window) override;
  Status activate(WindowId window) override;
  std::optional<ForegroundWindow> foreground_window() override;

  void add_window(WindowId window, int32_t pid);
  void close_window(WindowId window);
  void set_active(std::optional<WindowId> window);
  // false: activate() answers success and changes nothing.
  void grant_activation(bool grant);
  // What foreground_window() answers; none: the query fails.
  void set_foreground_window(std::optional<ForegroundWindow> info);
  std::vector<WindowId> activations() const;

 private:
  mutable std::mutex mu_;
  std::map<WindowId, int32_t> windows_;
  std::optional<WindowId> active_;
  bool grant_ = true;
  std::optional<ForegroundWindow> info_;
  std::vector<WindowId> activations_;
};

}  // namespace vx::platform::foreground
