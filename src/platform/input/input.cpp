/*
 * Polls held keys between pauses, counting requested sleep time: a 20 ms step with a 50 ms limit
 * allows three pauses.
 */
#include "platform/input/input.hpp"

namespace vx::platform::input {

int wait_keys_released(Input& input, KeySet keys, Clock& clock, Clock::duration step, Clock::duration limit) {
  int pauses = 0;
  Clock::duration counted{};
  while (counted < limit && input.keys_down().any_of(keys)) {
    clock.sleep_for(step);
    counted += step;
    ++pauses;
  }
  return pauses;
}

}  // namespace vx::platform::input
