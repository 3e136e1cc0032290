#pragma once
// Pointer and keyboard state, and simulated keys, for code that acts on other applications.
// Reads answer what the display says now; each key sequence releases every key it pressed before
// it returns, also when a key event fails part-way.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>

#include "support/clock.hpp"
#include "support/result.hpp"

namespace vx::platform::input {

// The keys the callers look at, by what they are (side-specific, layout-independent).
enum class Key : uint8_t {
  a, c, s, v,
  left_control, right_control,
  left_shift, right_shift,
  left_alt, right_alt,
  left_super, right_super,
};
inline constexpr int kKeyCount = 12;

// A set of keys, as a bit per key.
class KeySet {
 public:
  constexpr KeySet() = default;
  constexpr KeySet(std::initializer_list<Key> keys) {
    for (Key k : keys) add(k);
  }
  constexpr void add(Key k) { bits_ |= bit(k); }
  constexpr bool has(Key k) const { return (bits_ & bit(k)) != 0; }
  constexpr bool any_of(KeySet other) const { return (bits_ & other.bits_) != 0; }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr bool operator==(const KeySet&) const = default;

 private:
  static constexpr uint32_t bit(Key k) { return uint32_t{1} << static_cast<uint8_t>(k); }
  uint32_t bits_ = 0;
};

// Modifiers that turn a simulated Ctrl+V into another chord while the user still holds them.
inline constexpr KeySet kHeldModifiers{Key::left_shift, Key::right_shift, Key::left_alt, Key::right_alt,
                                       Key::left_super, Key::right_super};

struct Pointer {
  int32_t x = 0;  // physical pixels on the virtual screen
  int32_t y = 0;
  bool left_down = false;  // the logical first button
  bool operator==(const Pointer&) const = default;
};

// The pointer and the held keys as one look.
struct InputState {
  std::optional<Pointer> pointer;
  KeySet keys;
};

class Input {
 public:
  virtual ~Input() = default;
  // None when the display cannot be asked.
  virtual std::optional<Pointer> pointer() = 0;
  // The keys held down now (physical and simulated alike); empty when the display cannot be asked.
  virtual KeySet keys_down() = 0;
  // Both, for a caller that polls them together (the display is asked once for the pair).
  virtual InputState state() { return {pointer(), keys_down()}; }
  // Control down, the key that types `letter` (a-z) on the current layout down and up, Control up.
  virtual Status send_ctrl_chord(char letter) = 0;
  // Shift down, `count` presses of Left, Shift up: extends a selection backwards.
  virtual Status send_shift_left(uint32_t count) = 0;
};

// Wakes a thread that would otherwise poll for nothing: the user moved the pointer, pressed or
// released a button or a key on any device (simulated ones included), or the PRIMARY selection
// changed hands. One thread uses a watch.
class ActivityWatch {
 public:
  virtual ~ActivityWatch() = default;
  // Whether any of that happened since the previous look or wait; never waits.
  virtual bool happened() = 0;
  // Waits up to `timeout` for the next of them: true when one came, false at the timeout and at
  // once when `stop` is requested.
  virtual bool wait(Clock::duration timeout, std::stop_token stop) = 0;
};

// The keys whose holding counts as activity, by their Windows virtual-key codes: editing and
// navigation keys, digits, letters, both logo keys, the keypad's digits and operators (not its
// separator), F1-F20, 146 (the keypad's "="), left and right Shift, Ctrl and Alt, and the
// punctuation keys. 107 codes; mouse buttons and the generic modifier codes are not among them.
inline constexpr std::array<uint8_t, 107> kActivityKeys = [] {
  std::array<uint8_t, 107> keys{};
  std::size_t n = 0;
  auto range = [&](int from, int to) {
    for (int k = from; k <= to; ++k) keys[n++] = static_cast<uint8_t>(k);
  };
  for (int k : {8, 9, 13, 20, 27}) range(k, k);
  range(32, 40);
  range(45, 46);
  range(48, 57);
  range(65, 92);
  range(96, 107);
  range(109, 131);
  range(146, 146);
  range(160, 165);
  range(186, 192);
  range(219, 222);
  if (n != keys.size()) throw "the activity key list is not 107 keys";
  return keys;
}();

// What the activity tracker polls: the pointer and how many activity keys are held.
class ActivityInput {
 public:
  virtual ~ActivityInput() = default;
  // None when the display cannot be asked.
  virtual std::optional<Pointer> pointer() = 0;
  // How many of kActivityKeys are down now, each physical key counted once; 0 when the display
  // cannot be asked.
  virtual uint32_t activity_keys_down() = 0;
};

// Polls `input` until none of `keys` is down: no pause when none is down at the first look,
// otherwise a pause of `step` between looks, giving up once the pauses add up to `limit` or more.
// Answers how many pauses it made.
int wait_keys_released(Input& input, KeySet keys, Clock& clock, Clock::duration step, Clock::duration limit);

}  // namespace vx::platform::input
