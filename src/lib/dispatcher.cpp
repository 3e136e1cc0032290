/*
 * Builds one map entry per declared command, lets features attach bodies to those entries, and
 * turns each page call into a reply. The constructor and `claim` throw on a mismatch, which is why
 * the later call path can look up readers and states without testing for null. A call goes through
 * `handle`, which picks the thread, then `run`, which uses the body or falls back to `unfilled`.
 * The map takes no lock, so all fills must be done before calls start to run on tasks.
 */
#include "lib/dispatcher.hpp"

#include <exception>

#include "hotkey/manager.hpp"
#include "hotkey/records.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "watermark/record.hpp"

namespace vx::lib {

namespace {
constexpr std::string_view kTarget = "vexamora_lib";

// Reads one argument of a command without a body, for its failure text alone.
using ArgReader = Status (*)(const json::Value& args, std::string_view key, std::string_view command);

// Goes through the same `json::arg` a real body uses and drops the value, so an unfilled command
// rejects bad arguments with the text a filled one would give.
template <class T>
Status read_arg(const json::Value& args, std::string_view key, std::string_view command) {
  auto r = json::arg<T>(args, key, command);
  if (!r) return Err{r.take_error()};
  return {};
}

// Derives the kind name and the reading function from the same `T`, so the two cannot drift apart
// in `kReaders`.
template <class T>
constexpr std::pair<std::string_view, ArgReader> reader() {
  return {kind_of<T>(), &read_arg<T>};
}

// One reader per kind the table may name; a kind is named by the type it is read as.
constexpr std::array kReaders = {
    reader<std::string>(),           reader<std::optional<std::string>>(), reader<uint64_t>(),
    reader<uint32_t>(),              reader<int32_t>(),                    reader<bool>(),
    reader<watermark::WatermarkSetting>(), reader<hotkey::HotkeyConfig>(), reader<hotkey::HotkeyBinding>(),
};

// Null means no reader exists for the kind. The constructor refuses such declarations, which lets
// `unfilled` call the result directly.
ArgReader reader_of(std::string_view kind) {
  for (const auto& [name, read] : kReaders) {
    if (name == kind) return read;
  }
  return nullptr;
}

// The managed states a declaration may name, by field.
using StateCheck = bool (*)(shell::App& app);
// Each check asks the app at call time, so a state may be registered after the dispatcher is
// built. Only captureless lambdas fit here, as they convert to plain function pointers.
constexpr std::pair<std::string_view, StateCheck> kStates[] = {
    {"manager", [](shell::App& app) { return app.state<hotkey::HotkeyManager>() != nullptr; }},
};

StateCheck state_of(std::string_view field) {
  for (const auto& [name, check] : kStates) {
    if (name == field) return check;
  }
  return nullptr;
}

std::string_view thread_text(Runs runs) { return runs == Runs::Main ? "the main thread" : "a task"; }
std::string_view answer_text(Answer answer) { return answer == Answer::Raw ? "raw bytes" : "JSON"; }
std::string_view state_text(std::string_view field) { return field.empty() ? "none" : field; }

// The opening bracket already counts as one character, so a separator is due once the text is
// longer than that: keys x and y give "[x, y]", and an empty list gives "[]".
template <class List, class Text>
std::string joined(const List& items, Text text) {
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out += ", ";
    out += text(item);
  }
  return out + "]";
}

[[noreturn]] void clash(std::string_view name, const std::string& what) {
  throw TableError(vx::fmt("Command table: `{}` {}", name, what));
}

}  // namespace

namespace table_check {
// These bodies are empty on purpose and must not become constexpr: calling a non-constexpr
// function inside the consteval `CommandName` constructor is what stops the build, with the
// function's name in the message.
void command_is_not_in_the_table() {}
void argument_kinds_differ_from_the_declaration() {}
}  // namespace table_check

std::string state_not_managed(std::string_view field, std::string_view command) {
  return vx::fmt(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      field, command);
}

// Validates the whole table before any fill. Each entry keeps a pointer into `kCommandTable`,
// which has static storage, so the pointer holds for the life of the program.
Dispatcher::Dispatcher(shell::App& app, Runtime& runtime) : app_(app), runtime_(runtime) {
  for (const Declaration& d : kCommandTable) {
    for (std::size_t i = 0; i < d.arity; ++i) {
      if (reader_of(d.args[i].kind) == nullptr) {
        clash(d.name, vx::fmt("declares `{}` of a kind that cannot be read: {}", d.args[i].key, d.args[i].kind));
      }
    }
    if (!d.state.empty() && state_of(d.state) == nullptr) {
      clash(d.name, vx::fmt("declares an unknown managed state `{}`", d.state));
    }
    // `emplace` leaves an existing entry alone and reports false, which is how a repeated name is
    // noticed.
    if (!commands_.emplace(std::string(d.name), Entry{&d, {}}).second) clash(d.name, "is declared twice");
  }
}

// Compares the fill with its declaration and hands back the entry whose body the caller then sets.
// Nothing is changed before the checks pass, so a refused fill leaves the entry as it was.
Dispatcher::Entry& Dispatcher::claim(const Fill& fill) {
  auto it = commands_.find(fill.name);
  if (it == commands_.end()) clash(fill.name, "is not a declared command");
  Entry& entry = it->second;
  const Declaration& d = *entry.declaration;
  if (entry.body) clash(fill.name, "has a body already");
  if (fill.runs != d.runs) {
    clash(fill.name, vx::fmt("is declared to run on {} but is filled to run on {}", thread_text(d.runs),
                             thread_text(fill.runs)));
  }
  // The argument array has a fixed size, so the span is cut to `arity`; otherwise the blank slots
  // behind the real arguments would be compared too.
  const std::span<const Arg> declared(d.args.data(), d.arity);
  bool same_keys = fill.keys.size() == declared.size();
  bool same_kinds = fill.kinds.size() == declared.size();
  // The size comparison above catches a fill that is too long, and the index tests keep one that
  // is too short from being read past its end. With x and y declared and only x filled, the flag
  // is already false and index 1 is never read.
  for (std::size_t i = 0; i < declared.size(); ++i) {
    same_keys = same_keys && i < fill.keys.size() && declared[i].key == fill.keys[i];
    same_kinds = same_kinds && i < fill.kinds.size() && declared[i].kind == fill.kinds[i];
  }
  if (!same_keys) {
    clash(fill.name, vx::fmt("declares the keys {} but is filled with {}",
                             joined(declared, [](const Arg& a) { return std::string(a.key); }),
                             joined(fill.keys, [](const char* k) { return std::string(k); })));
  }
  if (!same_kinds) {
    clash(fill.name, vx::fmt("declares the argument kinds {} but is filled with {}",
                             joined(declared, [](const Arg& a) { return std::string(a.kind); }),
                             joined(fill.kinds, [](std::string_view k) { return std::string(k); })));
  }
  if (fill.state != d.state) {
    clash(fill.name, vx::fmt("declares the managed state {} but is filled with {}", state_text(d.state),
                             state_text(fill.state)));
  }
  if (fill.answer != d.answer) {
    clash(fill.name, vx::fmt("declares an answer in {} but is filled with one in {}", answer_text(d.answer),
                             answer_text(fill.answer)));
  }
  return entry;
}

shell::Reply Dispatcher::to_reply(CommandResult result) {
  if (!result) return shell::FailureReply{result.take_error()};
  return shell::JsonReply{std::move(result).value()};
}

shell::Reply Dispatcher::to_reply(RawResult result) {
  if (!result) return shell::FailureReply{result.take_error()};
  return shell::RawReply{std::move(result).value()};
}

// Checks the state first and then the arguments in declared order, as a filled body does, so the
// page gets the same first error either way.
shell::Reply Dispatcher::unfilled(const Declaration& d, const json::Value& args) {
  if (!d.state.empty() && !state_of(d.state)(app_)) {
    return shell::FailureReply{state_not_managed(d.state, d.name)};
  }
  for (std::size_t i = 0; i < d.arity; ++i) {
    if (Status read = reader_of(d.args[i].kind)(args, d.args[i].key, d.name); !read) {
      return shell::FailureReply{read.take_error()};
    }
  }
  return shell::FailureReply{not_available(d.name)};
}

shell::Reply Dispatcher::run(const Entry& entry, const std::string& name, const json::Value& args) {
  // A body that throws still answers its caller; the failure is logged instead of ending the
  // program.
  try {
    // Tested before the call because invoking an empty `std::function` throws, and the page would
    // then see a general failure instead of `not_available`.
    if (!entry.body) return unfilled(*entry.declaration, args);
    return entry.body(app_, args);
  } catch (const std::exception& e) {
    log::error(kTarget, "❌ Command {} failed: {}", name, e.what());
    return shell::FailureReply{vx::fmt("Command {} failed: {}", name, e.what())};
  } catch (...) {
    log::error(kTarget, "❌ Command {} failed", name);
    return shell::FailureReply{vx::fmt("Command {} failed", name)};
  }
}

bool Dispatcher::handle(shell::Call call) {
  auto it = commands_.find(call.command);
  // False means the name is not in the table; `respond` has not been called at this point.
  if (it == commands_.end()) return false;
  const Entry& entry = it->second;
  if (entry.declaration->runs == Runs::Main) {
    shell::Reply reply = run(entry, call.command, call.args);
    // Answering raw bytes copies a whole capture into the page's shared memory: that copy runs on
    // the runtime, so the main loop goes on serving the other overlays meanwhile.
    if (std::holds_alternative<shell::RawReply>(reply)) {
      // The lambda is mutable so that the reply can be moved out of its capture; in a const one
      // the move would turn into a copy.
      runtime_.spawn([reply = std::move(reply), respond = std::move(call.respond)]() mutable {
        respond(std::move(reply));
      });
      return true;
    }
    call.respond(std::move(reply));
    return true;
  }
  // The task borrows the dispatcher and the entry, so the dispatcher must outlive its tasks. The
  // entry reference stays valid because map nodes do not move and none is erased. The call itself
  // is moved in, as the parameter ends with this function.
  runtime_.spawn([this, &entry, call = std::move(call)]() mutable {
    call.respond(run(entry, call.command, call.args));
  });
  return true;
}

// Names come out in the map's sorted order, not in the order of the table.
std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> all;
  for (const auto& [name, entry] : commands_) all.push_back(name);
  return all;
}

std::vector<std::string> Dispatcher::filled() const {
  std::vector<std::string> out;
  for (const auto& [name, entry] : commands_) {
    if (entry.body) out.push_back(name);
  }
  return out;
}

// An unknown name gives false, just like a declared command without a body. The map's
// `std::less<>` allows the lookup without building a string.
bool Dispatcher::has_body(std::string_view name) const {
  auto it = commands_.find(name);
  return it != commands_.end() && static_cast<bool>(it->second.body);
}

std::optional<Runs> Dispatcher::runs(std::string_view name) const {
  auto it = commands_.find(name);
  if (it == commands_.end()) return std::nullopt;
  return it->second.declaration->runs;
}

}  // namespace vx::lib
