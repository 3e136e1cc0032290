/*
 * Registers system-wide hotkeys with the platform backend and turns their presses into action
 * names on a channel. start makes the window and fills the cells, pass drains the requests and
 * handles at most one event, and end drops the record of accepted registrations. A press goes from
 * its platform id through the id table to a configuration id, and from there through the
 * configuration table to the action. start has to succeed before pass is of use, since
 * handle_press gives up while the cells it looks up are empty.
 */
#include "hotkey/message_loop.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include "support/log.hpp"
#include "support/text.hpp"
#include "support/unicode.hpp"

namespace vx::hotkey {

namespace gh = platform::global_hotkeys;

namespace {

struct NamedKey {
  std::string_view name;
  uint32_t code;
};

// Names are compared with the upper-cased key, so entries must be in upper case. The count must
// match the entries: a larger one would add empty names, which an empty key would then match.
constexpr std::array<NamedKey, 15> kNamedKeys{{
    {"TAB", 0x09},      {"END", 0x23},        {"HOME", 0x24},       {"SPACE", 0x20},     {"ENTER", 0x0D},
    {"PRINT", 0x2C},    {"PAUSE", 0x13},      {"ESCAPE", 0x1B},     {"DELETE", 0x2E},    {"PAGEUP", 0x21},
    {"INSERT", 0x2D},   {"NUMLOCK", 0x90},    {"PAGEDOWN", 0x22},   {"CAPSLOCK", 0x14},  {"BACKSPACE", 0x08},
}};

}  // namespace

// Tries a single character, then a function key, then the names; whatever fits none of them falls
// through to the error.
Result<uint32_t> key_to_virtual_key(std::string_view key) {
  const std::string upper = unicode::to_upper_root(key);
  if (upper.size() == 1) {
    const char c = upper[0];
    // For digits and letters the virtual-key code equals the ASCII code: "a" becomes "A" and
    // returns 0x41.
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) return uint32_t(c);
  }
  // The length limit leaves one or two characters after the F, so std::stoi below cannot overflow.
  if (upper.size() >= 2 && upper.size() <= 3 && upper[0] == 'F') {
    const std::string_view digits = std::string_view(upper).substr(1);
    // The leading-zero test refuses "F05".
    if (digits[0] != '0' && digits.find_first_not_of("0123456789") == std::string_view::npos) {
      const int n = std::stoi(std::string(digits));
      // F5 gives 0x70 + 5 - 1 = 0x74 and F12 gives 0x7B; F13 falls through and ends as
      // unsupported.
      if (n >= 1 && n <= 12) return uint32_t(0x70 + n - 1);
    }
  }
  for (const NamedKey& k : kNamedKeys) {
    if (upper == k.name) return k.code;
  }
  if (upper == "SCROLLLOCK") return uint32_t(0x91);
  // A second spelling of PRINT, with the same code.
  if (upper == "PRINTSCREEN") return uint32_t(0x2C);
  return Err{vx::fmt("Unsupported key: {}", key)};
}

uint32_t modifiers_to_flags(const std::vector<std::string>& modifiers) {
  uint32_t flags = gh::kModNoRepeat;
  for (const std::string& m : modifiers) {
    // Flags are combined with OR, so order and duplicates do not matter, and "Cmd" together with
    // "Meta" sets one flag.
    if (m == "Alt") flags |= gh::kModAlt;
    else if (m == "Ctrl") flags |= gh::kModControl;
    else if (m == "Shift") flags |= gh::kModShift;
    else if (m == "Cmd" || m == "Meta") flags |= gh::kModWin;
  }
  return flags;
}

// With the last accepted press at 1000 ms, one at 1299 ms is refused and one at 1300 ms accepted,
// whether or not the refused one came between.
bool accept_press(Clock::time_point& last_accepted, Clock::time_point now) {
  // A stored time later than now counts as too recent.
  if (now < last_accepted || now - last_accepted < kDebounce) return false;
  last_accepted = now;
  return true;
}

// The clock is kept by reference and must outlive the loop.
MessageLoop::MessageLoop(std::shared_ptr<gh::GlobalHotkeys> backend, Clock& clock, MessageLoopArgs args)
    : backend_(std::move(backend)), clock_(clock), args_(std::move(args)) {}

bool MessageLoop::start() {
  log::info(kLogTarget, "🎧 Starting Windows hotkey message loop thread...");
  auto window = backend_->create_window();
  // Without a window the loop ends here, before ready is sent, so the receiver of that signal
  // never hears a false start.
  if (!window) {
    log::error(kLogTarget, "❌ Failed to create message-only window: {}", window.error());
    return false;
  }
  log::info(kLogTarget, "✅ Message-only window created: HWND({:#x})", *window);
  // Installed before ready is sent, so a request prompted by that signal already wakes the loop.
  // The weak pointer keeps the channel's callback from holding the backend alive; once the backend
  // is gone, a send wakes nothing.
  args_.requests.on_send([backend = std::weak_ptr(backend_)] {
    if (auto b = backend.lock()) b->wake();
  });
  (void)args_.ready.send(Ready{});
  ids_cell_.set(args_.ids);
  action_cell_.set(args_.actions);
  last_trigger_cell_.set(args_.last_trigger);
  configs_cell_.set(args_.configs);
  accepted_ids_.clear();
  log::info(kLogTarget, "🔄 Starting Windows message loop...");
  return true;
}

bool MessageLoop::pass() {
  // A disconnected channel counts as empty.
  while (auto request = args_.requests.try_recv()) {
    std::visit([this](const auto& r) { handle(r); }, *request);
  }
  // Looked at only after the requests are drained, so an unregistration already waiting takes
  // effect before the next press is handled.
  auto event = backend_->next_event();
  if (!event) {
    // Whatever ended the wait is picked up by the next pass, as this one handles nothing more.
    backend_->wait_for_event(kIdleWait);
    return true;
  }
  if (std::holds_alternative<gh::QuitRequested>(*event)) return false;
  // Relies on an event being either a quit or a press; std::get throws for another kind.
  handle_press(std::get<gh::HotkeyPressed>(*event).id);
  return true;
}

void MessageLoop::end() {
  log::info(kLogTarget, "🛑 WM_QUIT received, exiting message loop");
  accepted_ids_.clear();
  log::info(kLogTarget, "❌ Message loop exited! Hotkeys will no longer work!");
}

void MessageLoop::handle(const RegistrationRequest& request) {
  const HotkeyConfig& c = request.config;
  const int32_t n = request.id;
  log::info(kLogTarget, "🔧 Registering hotkey in message loop thread: {} -> ID: {}", c.id, n);
  auto vk = key_to_virtual_key(c.key);
  // An unknown key name ends the request before the backend is asked, leaving no accepted entry.
  if (!vk) {
    log::error(kLogTarget, "❌ Failed to convert key {}: {}", c.key, vk.error());
    return;
  }
  auto registered = backend_->register_hotkey(n, modifiers_to_flags(c.modifiers), *vk);
  if (!registered) {
    log::error(kLogTarget, "❌ Registration failed for {}: WIN32_ERROR({})", c.id, registered.error());
    return;
  }
  // Written only after the backend accepted; this entry decides whether a later unregistration
  // reaches the backend.
  accepted_ids_[c.id] = n;
  if (auto ids = args_.ids->lock()) (*ids)->insert_or_assign(n, c.id);
  log::info(kLogTarget, "✅ Successfully registered: {} (ID: {})", c.id, n);
}

void MessageLoop::handle(const UnregistrationRequest& request) {
  const int32_t n = request.id;
  // The map is keyed by configuration id, so the platform id is searched among the values. A
  // refused registration has no entry, and its unregistration ends here.
  auto it = std::find_if(accepted_ids_.begin(), accepted_ids_.end(), [n](const auto& e) { return e.second == n; });
  if (it == accepted_ids_.end()) return;
  // Copied because the erase destroys the key that the log line still needs.
  const std::string k = it->first;
  (void)backend_->unregister_hotkey(n);
  accepted_ids_.erase(it);
  if (auto ids = args_.ids->lock()) (*ids)->erase(n);
  log::info(kLogTarget, "✅ Unregistered: {}", k);
}

void MessageLoop::handle_press(int32_t n) {
  log::info(kLogTarget, "📨 WM_HOTKEY received: ID={}", n);
  const Clock::time_point now = clock_.now();
  // The debounce comes before the lookups, so an accepted press restarts the 300 ms even if its id
  // has no mapping or its hotkey is disabled.
  if (auto* cell = last_trigger_cell_.get()) {
    // A poisoned time lets the press through: a lost debounce beats hotkeys that never fire.
    if (auto last = (*cell)->lock(); last && !accept_press(**last, now)) return;
  }
  auto* ids_cell = ids_cell_.get();
  if (!ids_cell) return;
  std::string k;
  {
    // This inner scope releases the id table before the configuration table is locked, so the two
    // locks are never held together here.
    auto ids = (*ids_cell)->lock();
    if (!ids) return;
    auto found = (*ids)->find(n);
    if (found == (*ids)->end()) {
      log::info(kLogTarget, "❌ No mapping found for hotkey ID: {}", n);
      return;
    }
    k = found->second;
  }
  log::info(kLogTarget, "✅ Found config: {}", k);
  auto* configs_cell = configs_cell_.get();
  if (!configs_cell) return;
  // Held through the send, because the action is read in place from the table.
  auto configs = (*configs_cell)->lock();
  if (!configs) return;
  auto found = (*configs)->find(k);
  if (found == (*configs)->end()) {
    log::info(kLogTarget, "❌ Config not found for ID: {}", k);
  } else if (!found->second.enabled) {
    // Catches a press whose configuration was disabled while its grab still existed.
    log::info(kLogTarget, "⚠️ Hotkey {} is disabled", k);
  } else {
    log::info(kLogTarget, "🚀 Triggering action: {}", found->second.action);
    if (auto* sender = action_cell_.get()) {
      if (auto sent = sender->send(found->second.action)) {
        log::info(kLogTarget, "✅ Action sent successfully");
      } else {
        log::error(kLogTarget, "❌ Failed to send action: {}", sent.error());
      }
    }
  }
}

void run_hotkey_message_loop(std::shared_ptr<gh::GlobalHotkeys> backend, Clock& clock, MessageLoopArgs args) {
  MessageLoop loop(std::move(backend), clock, std::move(args));
  if (!loop.start()) return;
  // The body is empty because pass does its own waiting when there is no event.
  while (loop.pass()) {
  }
  loop.end();
}

}  // namespace vx::hotkey
