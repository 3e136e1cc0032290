#pragma once
// The text the user has selected in any application (the X PRIMARY selection), read on demand and
// never owned by this program. Owner changes are counted as hints that a selection may be fresh:
// some selections arrive without one, and a read can be refused although one came.
#include <cstdint>
#include <optional>
#include <string>

#include "support/clock.hpp"

namespace vx::platform::clipboard {

class PrimarySelection {
 public:
  virtual ~PrimarySelection() = default;
  // How many owner changes (new owner, cleared, owner gone) were seen so far.
  virtual uint64_t changes() = 0;
  // Waits up to `timeout` for changes() to pass `seen`; answers changes() then.
  virtual uint64_t wait_change(uint64_t seen, Clock::duration timeout) = 0;
  // The window that owns the selection now; none without an owner.
  virtual std::optional<uint32_t> owner() = 0;
  // The selected text now (UTF-8); none without an owner, when the owner refuses or offers no
  // text, or when it does not answer within the reader's time limit.
  virtual std::optional<std::string> read_text() = 0;
};

}  // namespace vx::platform::clipboard
