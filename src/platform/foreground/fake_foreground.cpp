#include "platform/foreground/fake_foreground.hpp"

namespace vx::platform::foreground {

std::optional<WindowId> FakeForeground::active_window() {
  std::lock_guard lock(mu_);
  return active_;
}

std::optional<int32_t> FakeForeground::window_pid(WindowId window) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

bool FakeForeground::exists(WindowId window) {
  std::lock_guard lock(mu_);
  return windows_.contains(window);
}

Status FakeForeground::activate(WindowId window) {
  std::lock_guard lock(mu_);
  activations_.push_back(window);
  if (!windows_.contains(window)) return Err{std::string("No such window")};
  if (grant_) active_ = window;
  return {};
}

void FakeForeground::add_window(WindowId window, int32_t pid) {
  std::lock_guard lock(mu_);
  windows_[window] = pid;
}

void FakeForeground::close_window(WindowId window) {
  std::lock_guard lock(mu_);
  windows_.erase(window);
  if (active_ == window) active_.reset();
}

void FakeForeground::set_active(std::optional<WindowId> window) {
  std::lock_guard lock(mu_);
  active_ = window;
}

void FakeForeground::grant_activation(bool grant) {
  std::lock_guard lock(mu_);
  grant_ = grant;
}

std::vector<WindowId> FakeForeground::activations() const {
  std::lock_guard lock(mu_);
  return activations_;
}

std::optional<ForegroundWindow> FakeForeground::foreground_window() {
  std::lock_guard lock(mu_);
  return info_;
}

void FakeForeground::set_foreground_window(std::optional<ForegroundWindow> info) {
  std::lock_guard lock(mu_);
  info_ = std::move(info);
}

}  // namespace vx::platform::foreground
