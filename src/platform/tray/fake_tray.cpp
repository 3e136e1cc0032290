/*
 * Keeps the options of a build in memory in place of a real icon, so set_item_text() edits that
 * copy and item_text() reads it back. Prepared failures are used up before a call looks at
 * anything else, and click() and select() call the stored handlers. One mutex guards all of the
 * state.
 */
#include "platform/tray/fake_tray.hpp"

namespace vx::platform::tray {

Status FakeTray::build(TrayOptions options) {
  std::lock_guard lock(mutex_);
  // Counted before the outcome is known, so failed and refused builds are included.
  ++attempts_;
  if (!build_failures_.empty()) {
    std::string message = std::move(build_failures_.front());
    build_failures_.pop_front();
    return Err{std::move(message)};
  }
  // Only the same id is refused; a build with another id replaces the stored options, handlers
  // included.
  if (built_ && built_->id == options.id) return Err{"tray icon " + options.id + " exists already"};
  built_ = std::move(options);
  return {};
}

bool FakeTray::exists(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return built_ && built_->id == id;
}

Status FakeTray::set_item_text(std::string_view item_id, std::string text) {
  std::lock_guard lock(mutex_);
  if (set_text_failure_) {
    std::string message = std::move(*set_text_failure_);
    set_text_failure_.reset();
    return Err{std::move(message)};
  }
  if (!built_) return Err{"no tray icon"};
  for (auto& item : built_->menu) {
    if (item.kind == MenuItem::Kind::Item && item.id == item_id) {
      item.text = std::move(text);
      return {};
    }
  }
  return Err{"no menu item " + std::string(item_id)};
}

void FakeTray::fail_builds(int count, std::string message) {
  std::lock_guard lock(mutex_);
  // Appends, so failures from several calls are used up in the order they were added.
  for (int i = 0; i < count; ++i) build_failures_.push_back(message);
}

void FakeTray::fail_next_set_text(std::string message) {
  std::lock_guard lock(mutex_);
  set_text_failure_ = std::move(message);
}

int FakeTray::build_attempts() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

std::optional<TrayOptions> FakeTray::built() const {
  std::lock_guard lock(mutex_);
  return built_;
}

std::optional<std::string> FakeTray::item_text(std::string_view item_id) const {
  std::lock_guard lock(mutex_);
  if (!built_) return std::nullopt;
  for (const auto& item : built_->menu) {
    if (item.kind == MenuItem::Kind::Item && item.id == item_id) return item.text;
  }
  return std::nullopt;
}

void FakeTray::click(const IconEvent& event) {
  std::function<void(const IconEvent&)> handler;
  {
    // The handler is copied under the lock and run after it is released: the mutex is not
    // recursive, and a handler may call back into this object.
    std::lock_guard lock(mutex_);
    if (built_) handler = built_->on_icon;
  }
  if (handler) handler(event);
}

void FakeTray::select(std::string_view item_id) {
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard lock(mutex_);
    if (built_) handler = built_->on_menu;
  }
  if (handler) handler(item_id);
}

}  // namespace vx::platform::tray
