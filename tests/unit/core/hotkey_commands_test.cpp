// The hotkey manager's operations and the page commands over it.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hotkey/commands.hpp"
#include "hotkey/manager.hpp"
#include "lib/commands.hpp"
#include "lib/dispatcher.hpp"
#include "shell/fake_app.hpp"

namespace {

using vx::hotkey::HotkeyCommand;
using vx::hotkey::HotkeyConfig;
using vx::hotkey::HotkeyManager;

// Just the id and the enabled flag vary, so a test can rebuild an equal config to compare with the
// one that was sent.
HotkeyConfig config(std::string id, bool enabled = true) {
  return {id, "Name", "Q", {"Alt"}, "take_screenshot_area", enabled};
}

// A manager whose command channel the test reads, and whose pauses it records.
struct Manager {
  // Optional so that a test can destroy the receiver, which closes the channel and makes later
  // sends fail.
  std::optional<vx::Receiver<HotkeyCommand>> commands;
  HotkeyManager manager;
  std::vector<std::string> events;  // "pause" and what was queued by then

  Manager() {
    auto [tx, rx] = vx::channel<HotkeyCommand>();
    commands.emplace(std::move(rx));
    manager.command_sender = std::move(tx);
    // The hook keeps a pointer to this object, and copies of the manager carry it along, so this
    // object must outlive any operation that pauses and must not be moved.
    manager.pause = [this](vx::Clock::duration d) {
      // By the pause the entry is stored and the command queued.
      events.push_back("pause " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) +
                       " after " + std::to_string(queued()));
    };
  }
  size_t queued_so_far = 0;
  // Empties the channel without blocking and answers the running total, not what is waiting now.
  // After one command it answers 1, and 1 again if nothing new came. The newest command stays in
  // last.
  size_t queued() {
    while (auto c = commands->try_recv()) {
      ++queued_so_far;
      last = *c;
    }
    return queued_so_far;
  }
  std::optional<HotkeyCommand> last;
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    auto configs = manager.get_hotkeys();
    for (const auto& c : *configs) out.push_back(c.id);
    // Sorted so that the tests do not depend on the order in which the table lists its entries.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(HotkeyManager, RegisterAndUpdateStoreSendThenPause) {
  Manager m;
  ASSERT_TRUE(m.manager.register_hotkey(config("a")).ok());
  ASSERT_TRUE(m.manager.update_hotkey(config("b", false)).ok());
  // The count is taken inside the pause, so "after 1" proves that the command was sent before the
  // pause began. That count also drained the channel, which is why last already holds the update.
  EXPECT_EQ(m.events, (std::vector<std::string>{"pause 100 after 1", "pause 100 after 2"}));
  ASSERT_TRUE(std::holds_alternative<vx::hotkey::Update>(*m.last));
  EXPECT_EQ(std::get<vx::hotkey::Update>(*m.last).config, config("b", false));
  // Unregister sends even for an id it does not know, and does not pause.
  ASSERT_TRUE(m.manager.unregister_hotkey("A").ok());
  EXPECT_EQ(m.queued(), 3u);
  // Ids are case-sensitive: "A" removes nothing and both entries stay, yet the command goes out
  // and the status is ok.
  EXPECT_EQ(std::get<vx::hotkey::Unregister>(*m.last).id, "A");
  EXPECT_EQ(m.events.size(), 2u);
  EXPECT_EQ(m.ids(), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(m.manager.unregister_hotkey("a").ok());
  EXPECT_EQ(m.ids(), (std::vector<std::string>{"b"}));
}

TEST(HotkeyManager, CopiesShareTheTableAndTheChannel) {
  Manager m;
  // Registering works on a const copy because the change goes into the shared table, not into the
  // copy itself.
  const HotkeyManager copy = m.manager;
  ASSERT_TRUE(copy.register_hotkey(config("a")).ok());
  EXPECT_EQ(m.ids(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(m.queued(), 1u);
}

TEST(HotkeyManager, AFailedSendKeepsTheChangeAndSkipsThePause) {
  Manager m;
  // From here each send fails, as nobody can receive any more.
  m.commands.reset();
  // The initialisers run from top to bottom: "a" is stored, "b" is stored, then "a" is removed.
  // Each change is made before its send fails, so the table ends with "b" alone.
  const std::pair<vx::Status, const char*> rows[] = {
      {m.manager.register_hotkey(config("a")), "Failed to send register command: sending on a closed channel"},
      {m.manager.update_hotkey(config("b")), "Failed to send update command: sending on a closed channel"},
      {m.manager.unregister_hotkey("a"), "Failed to send unregister command: sending on a closed channel"},
  };
  for (const auto& [status, text] : rows) {
    ASSERT_FALSE(status.ok()) << text;
    EXPECT_EQ(status.error(), text);
  }
  EXPECT_TRUE(m.events.empty());
  EXPECT_EQ(m.ids(), (std::vector<std::string>{"b"}));
}

TEST(HotkeyManager, APoisonedTableRefusesEveryOperation) {
  Manager m;
  try {
    // Throwing while the guard is alive poisons the lock, and each later attempt to take it
    // answers with an error.
    auto held = m.manager.hotkeys->lock();
    throw std::runtime_error("fails inside");
  } catch (const std::runtime_error&) {
  }
  const std::string poisoned = "poisoned lock: another task failed inside";
  EXPECT_EQ(m.manager.register_hotkey(config("a")).error(), poisoned);
  EXPECT_EQ(m.manager.update_hotkey(config("a")).error(), poisoned);
  EXPECT_EQ(m.manager.unregister_hotkey("a").error(), poisoned);
  EXPECT_EQ(m.manager.get_hotkeys().error(), poisoned);
  // The lock is taken before the send, so a refused operation leaves no command behind.
  EXPECT_EQ(m.queued(), 0u);
  EXPECT_TRUE(m.events.empty());
}

// The commands as the dispatcher runs them, with the manager as managed state.
struct Commands {
  vx::shell::FakeApp app;
  vx::ManualRuntime runtime;
  // Keeps using app and runtime, so both are declared before it and destroyed after it.
  vx::lib::Dispatcher dispatcher{app, runtime};
  Manager m;

  Commands() { vx::lib::register_commands(dispatcher); }
  // Kept apart from the constructor so that a test can call commands before the state exists. The
  // managed copy shares the table and channel with m, so m.queued() also counts what the commands
  // send.
  void manage() { app.manage(std::make_shared<HotkeyManager>(m.manager)); }

  // The reply as the page would see it: compact JSON, or "error: " and the text.
  std::string call(const std::string& command, std::string_view args = "{}") {
    std::optional<vx::shell::Reply> reply;
    dispatcher.handle(vx::shell::Call{command, *vx::json::parse(args), "main",
                                      [&](vx::shell::Reply r) { reply = std::move(r); }});
    // Runs the command's work to its end. The reply callback writes to a local variable, so this
    // must finish before the function returns.
    runtime.run_until_idle();
    if (!reply) return "<no reply>";
    if (auto* j = std::get_if<vx::shell::JsonReply>(&*reply)) return vx::json::write_compact(j->value);
    if (auto* f = std::get_if<vx::shell::FailureReply>(&*reply)) return "error: " + f->message;
    return "<other reply>";
  }
};

TEST(HotkeyCommands, ChangeAndListTheManagersTable) {
  Commands c;
  c.manage();
  EXPECT_EQ(c.call("get_hotkeys"), "[]");
  // The unknown field "extra" is accepted and dropped; the list below shows the six known ones.
  EXPECT_EQ(c.call("register_hotkey",
                   R"({"config":{"id":"f5","name":"Refresh","key":"F5","modifiers":[],"action":"x","enabled":true,"extra":1}})"),
            "null");
  EXPECT_EQ(c.call("get_hotkeys"),
            R"([{"id":"f5","name":"Refresh","key":"F5","modifiers":[],"action":"x","enabled":true}])");
  // A config may also be an array with its values in field order: id, name, key, modifiers,
  // action, enabled. The entry with the same id is replaced, not added to.
  EXPECT_EQ(c.call("update_hotkey", R"({"config":["f5","Refresh","F6",["Ctrl","Alt"],"y",false]})"), "null");
  EXPECT_EQ(c.call("get_hotkeys"),
            R"([{"id":"f5","name":"Refresh","key":"F6","modifiers":["Ctrl","Alt"],"action":"y","enabled":false}])");
  EXPECT_EQ(c.call("unregister_hotkey", R"({"id":"F5"})"), "null");
  EXPECT_EQ(c.call("unregister_hotkey", R"({"id":"f5"})"), "null");
  EXPECT_EQ(c.call("get_hotkeys"), "[]");
  // One register, one update and two unregisters, including the one for the unknown "F5". Listing
  // sends nothing.
  EXPECT_EQ(c.m.queued(), 4u);
}

TEST(HotkeyCommands, ArgumentsAndStateAreCheckedBeforeTheBody) {
  Commands c;
  const std::pair<std::string, std::string> without_state[] = {
      {"get_hotkeys", "{}"},
      {"unregister_hotkey", R"({"id":"a"})"},
  };
  // The arguments are valid here, so the error can come from the missing manager alone.
  for (const auto& [command, args] : without_state) {
    EXPECT_EQ(c.call(command, args), "error: " + vx::lib::state_not_managed("manager", command)) << command;
  }
  c.manage();
  // Field names are case-sensitive, so "Enabled" leaves enabled missing. When name and enabled are
  // both absent, name is reported, being earlier in field order.
  const std::pair<std::string, std::string> rows[] = {
      {R"({"config":{"id":"a","name":"n","key":"Q","modifiers":[],"action":"x","Enabled":true}})",
       "error: invalid args `config` for command `register_hotkey`: missing field `enabled`"},
      {R"({"config":{"id":"a","key":"Q","modifiers":[],"action":"x"}})",
       "error: invalid args `config` for command `register_hotkey`: missing field `name`"},
      {R"({"config":{"id":"a","name":"n","key":"Q","modifiers":"Alt","action":"x","enabled":true}})",
       "error: invalid args `config` for command `register_hotkey`: invalid type: string \"Alt\", expected a sequence"},
      {R"({"config":["a","n","Q"]})",
       "error: invalid args `config` for command `register_hotkey`: invalid length 3, expected struct HotkeyConfig with 6 elements"},
      {R"({})", "error: invalid args `config` for command `register_hotkey`: command register_hotkey missing required key config"},
  };
  for (const auto& [args, reply] : rows) EXPECT_EQ(c.call("register_hotkey", args), reply) << args;
  // Answers true even for a key and a modifier that no keyboard has, and queues no command.
  EXPECT_EQ(c.call("test_hotkey", R"({"binding":{"key":"Nope","modifiers":["Hyper"]}})"), "true");
  EXPECT_EQ(c.m.queued(), 0u);
}

}  // namespace
