#pragma once
// The one door between the pages and the native features: matches a command name against the
// command table, reads the arguments the command declares from the page's argument object, runs
// the body on the event-loop thread or as a task on the runtime, and answers the call exactly once.
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/commands.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"

namespace vx::lib {

// What a command body answers: a JSON value, or the failure text the page sees.
using CommandResult = Result<json::Value>;
using RawResult = Result<shell::RawBytes>;

// Text for a command whose managed state has not been registered.
std::string state_not_managed(std::string_view field, std::string_view command);

// A fill that clashes with the command table: an unknown name, a second body, or a thread, keys,
// argument kinds, managed state or answer that differ from the declaration. Thrown while the
// bodies are filled in at start, before any call is taken.
class TableError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

namespace table_check {
// Named so that the compiler's message says what is wrong with a fill.
void command_is_not_in_the_table();
void argument_kinds_differ_from_the_declaration();
}  // namespace table_check

// A name passed as a run-time value: the fill is checked against the table at start only.
struct CheckedAtStart {
  std::string_view name;
};
constexpr CheckedAtStart checked_at_start(std::string_view name) { return {name}; }

// The name of a fill whose body takes Args...: a literal name is checked against the table at
// compile time (declared, with these argument kinds); the thread, keys and the rest are checked
// when the fill runs.
template <class... Args>
class CommandName {
 public:
  template <std::size_t N>
  consteval CommandName(const char (&name)[N]) : name_(name) {  // NOLINT: implicit by design
    if (find_declaration(name_) == nullptr) table_check::command_is_not_in_the_table();
    if (!fits_declaration<Args...>(name_)) table_check::argument_kinds_differ_from_the_declaration();
  }
  constexpr CommandName(CheckedAtStart name) : name_(name.name) {}  // NOLINT: implicit by design

  constexpr std::string_view view() const { return name_; }

 private:
  std::string_view name_;
};

class Dispatcher : public shell::CommandHandler {
 public:
  // Every command of the table, none with a body yet. Throws TableError when the table names an
  // argument kind or managed state that cannot be read.
  Dispatcher(shell::App& app, Runtime& runtime);

  // Fills the body of a declared command. The thread, the keys in order and the body's argument
  // types restate the declaration; the body takes the application handle followed by one value
  // per key, e.g.
  //   add<uint64_t, std::optional<std::string>>("capture_full_screen", Runs::Task,
  //       {"monitorIndex", "action"}, [](shell::App&, uint64_t, std::optional<std::string>) {...});
  // A body answering RawResult replies with raw bytes instead of JSON. Throws TableError when
  // the fill differs from the declaration or the command has a body already.
  template <class... Args, class Body>
  void add(std::type_identity_t<CommandName<Args...>> name, Runs runs,
           std::array<const char*, sizeof...(Args)> keys, Body body) {
    using Out = decltype(body(std::declval<shell::App&>(), std::declval<Args>()...));
    Entry& entry = claim(Fill{name.view(), runs, keys, {kind_of<Args>()...}, {}, answer_of<Out>()});
    const std::string command(name.view());
    entry.body = [command, keys, body = std::move(body)](shell::App& app,
                                                         const json::Value& args) -> shell::Reply {
      return to_reply(read_and_run<Args...>(app, args, command, keys, body,
                                            std::index_sequence_for<Args...>{}));
    };
  }

  // A command whose body also receives a managed state of type State, looked up before the
  // arguments are read; without it the call fails with the state-not-managed text naming `field`.
  template <class State, class... Args, class Body>
  void add_with_state(std::type_identity_t<CommandName<Args...>> name, Runs runs, const char* field,
                      std::array<const char*, sizeof...(Args)> keys, Body body) {
    using Out = decltype(body(std::declval<shell::App&>(), std::declval<State&>(), std::declval<Args>()...));
    Entry& entry = claim(Fill{name.view(), runs, keys, {kind_of<Args>()...}, field, answer_of<Out>()});
    const std::string command(name.view());
    entry.body = [command, field, keys, body = std::move(body)](shell::App& app,
                                                                const json::Value& args) -> shell::Reply {
      std::shared_ptr<State> state = app.state<State>();
      if (!state) return shell::FailureReply{state_not_managed(field, command)};
      auto with_state = [&](shell::App& a, Args... values) { return body(a, *state, std::move(values)...); };
      return to_reply(read_and_run<Args...>(app, args, command, keys, with_state,
                                            std::index_sequence_for<Args...>{}));
    };
  }

  bool handle(shell::Call call) override;

  // Every declared command, by name.
  std::vector<std::string> names() const;
  // The declared commands that have a body.
  std::vector<std::string> filled() const;
  bool has_body(std::string_view name) const;
  std::optional<Runs> runs(std::string_view name) const;

 private:
  using Body = std::function<shell::Reply(shell::App&, const json::Value& args)>;
  struct Entry {
    const Declaration* declaration;
    Body body;  // empty: the command answers not_available after reading its arguments
  };
  // What a fill states about the command, compared with its declaration.
  struct Fill {
    std::string_view name;
    Runs runs;
    std::span<const char* const> keys;
    std::vector<std::string_view> kinds;
    std::string_view state;
    Answer answer;
  };

  template <class Out>
  static constexpr Answer answer_of() {
    static_assert(std::is_same_v<Out, CommandResult> || std::is_same_v<Out, RawResult>,
                  "a command body answers CommandResult or RawResult");
    return std::is_same_v<Out, RawResult> ? Answer::Raw : Answer::Json;
  }

  // The entry the fill may give a body to; throws TableError when it may not.
  Entry& claim(const Fill& fill);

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

  // The answer of a command without a body: its managed state and arguments are read as
  // declared, then it is not available.
  shell::Reply unfilled(const Declaration& declaration, const json::Value& args);
  shell::Reply run(const Entry& entry, const std::string& name, const json::Value& args);

  shell::App& app_;
  Runtime& runtime_;
  std::map<std::string, Entry, std::less<>> commands_;
};

}  // namespace vx::lib
