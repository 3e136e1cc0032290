#pragma once
// The notification area for unit tests: builds can be made to fail, what was built is kept for
// inspection, and the test clicks the icon or picks menu items as the user would.
#include <deque>
#include <map>
#include <mutex>

#include "platform/tray/tray_backend.hpp"

namespace vx::platform::tray {

class FakeTray : public TrayBackend {
 public:
  Status build(TrayOptions options) override;
  bool exists(std::string_view id) const override;
  Status set_item_text(std::string_view item_id, std::string text) override;

  // The next `count` builds fail with `message`.
  void fail_builds(int count, std::string message);
  // The next set_item_text fails with `message`.
  void fail_next_set_text(std::string message);

  int build_attempts() const;
  // What the successful build was given (item texts as last set); nullopt before it.
  std::optional<TrayOptions> built() const;
  // The current text of an item of the built icon.
  std::optional<std::string> item_text(std::string_view item_id) const;

  // The user's side. Handlers run on the calling thread, as the platform runs them on its own.
  void click(const IconEvent& event);
  void select(std::string_view item_id);

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> build_failures_;
  std::optional<std::string> set_text_failure_;
  int attempts_ = 0;
  std::optional<TrayOptions> built_;
};

}  // namespace vx::platform::tray
