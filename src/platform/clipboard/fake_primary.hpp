#pragma once
// A PRIMARY selection for unit tests: the test selects and clears text the way applications do;
// waits run on the given clock.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/clipboard/primary.hpp"

namespace vx::platform::clipboard {

class FakePrimarySelection final : public PrimarySelection {
 public:
  explicit FakePrimarySelection(std::shared_ptr<Clock> clock);

  uint64_t changes() override;
  uint64_t wait_change(uint64_t seen, Clock::duration timeout) override;
  std::optional<uint32_t> owner() override;
  std::optional<std::string> read_text() override;

  // An application selects `text` in its window `owner` (an owner change).
  void select(uint32_t owner, std::string text);
  // The selection collapses: by a click the owner gives it up (an owner change); by the keyboard
  // the owner keeps it, sends no change and refuses reads (`by_keyboard`).
  void collapse(bool by_keyboard);
  int reads() const;

 private:
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  uint64_t changes_ = 0;
  std::optional<uint32_t> owner_;
  std::optional<std::string> text_;
  int reads_ = 0;
};

}  // namespace vx::platform::clipboard
