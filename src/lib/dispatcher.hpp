#pragma once
// The one door between the pages and the native features: matches a command name, reads the
// arguments the command declares from the page's argument object, runs the body on the
// event-loop thread or as a task on the runtime, and answers the call exactly once.
#include <array>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"

namespace vx::lib {

enum class Runs { Main, Task };

// What a command body answers: a JSON value, or the failure text the page sees.
using CommandResult = Result<json::Value>;
using RawResult = Result<std::vector<uint8_t>>;

// Text for a command whose managed state has not been registered.
std::string state_not_managed(std::string_view field, std::string_view command);

class Dispatcher : public shell::CommandHandler {
 public:
  Dispatcher(shell::App& app, Runtime& runtime) : app_(app), runtime_(runtime) {}

  // Declares a command: its thread, its argument keys in order, and a body that takes the
  // application handle followed by one value per key, e.g.
  //   add<uint64_t, std::optional<std::string>>("capture_full_screen", Runs::Task,
  //       {"monitorIndex", "action"}, [](shell::App&, uint64_t, std::optional<std::string>) {...});
  // A body answering RawResult replies with raw bytes instead of JSON. A later add under the same
  // name replaces the earlier one.
  template <class... Args, class Body>
  void add(std::string name, Runs runs, std::array<const char*, sizeof...(Args)> keys, Body body) {
    auto entry = [name, keys, body = std::move(body)](shell::App& app, const json::Value& args)
        -> shell::Reply {
      return to_reply(read_and_run<Args...>(app, args, name, keys, body,
                                            std::index_sequence_for<Args...>{}));
    };
    commands_[std::move(name)] = Entry{runs, std::move(entry)};
  }

  // A command whose body also receives a managed state of type State, looked up before the
  // arguments are read; without it the call fails with the state-not-managed text naming `field`.
  template <class State, class... Args, class Body>
  void add_with_state(std::string name, Runs runs, const char* field,
                      std::array<const char*, sizeof...(Args)> keys, Body body) {
    auto entry = [name, field, keys, body = std::move(body)](shell::App& app,
                                                             const json::Value& args) -> shell::Reply {
      std::shared_ptr<State> state = app.state<State>();
      if (!state) return shell::FailureReply{state_not_managed(field, name)};
      auto with_state = [&](shell::App& a, Args... values) { return body(a, *state, std::move(values)...); };
      return to_reply(read_and_run<Args...>(app, args, name, keys, with_state,
                                            std::index_sequence_for<Args...>{}));
    };
    commands_[std::move(name)] = Entry{runs, std::move(entry)};
  }

  bool handle(shell::Call call) override;

  bool has(std::string_view name) const { return commands_.count(std::string(name)) > 0; }
  std::vector<std::string> names() const;
  std::optional<Runs> runs(std::string_view name) const;

 private:
  using Body = std::function<shell::Reply(shell::App&, const json::Value& args)>;
  struct Entry {
    Runs runs;
    Body body;
  };

  static shell::Reply to_reply(CommandResult result);
  static shell::Reply to_reply(RawResult result);

  template <class... Args, class Fn, std::size_t... I>
  static auto read_and_run(shell::App& app, const json::Value& args, const std::string& name,
                           const std::array<const char*, sizeof...(Args)>& keys, const Fn& body,
                           std::index_sequence<I...>) -> decltype(body(app, std::declval<Args>()...)) {
    using Out = decltype(body(app, std::declval<Args>()...));
    std::tuple<std::optional<Args>...> values;
    std::string failure;
    // Reads in declaration order and stops at the first argument that cannot be read.
    const bool ok = ([&] {
      auto r = json::arg<Args>(args, keys[I], name);
      if (!r) {
        failure = r.take_error();
        return false;
      }
      std::get<I>(values).emplace(std::move(r).value());
      return true;
    }() && ...);
    if (!ok) return Out(Err{std::move(failure)});
    return body(app, std::move(*std::get<I>(values))...);
  }

  shell::Reply run(const Entry& entry, const std::string& name, const json::Value& args);

  shell::App& app_;
  Runtime& runtime_;
  std::map<std::string, Entry, std::less<>> commands_;
};

}  // namespace vx::lib
