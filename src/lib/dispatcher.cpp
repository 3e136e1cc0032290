#include "lib/dispatcher.hpp"

#include <exception>

#include "support/log.hpp"
#include "support/text.hpp"

namespace vx::lib {

namespace {
constexpr std::string_view kTarget = "vexamora_lib";
}

std::string state_not_managed(std::string_view field, std::string_view command) {
  return vx::fmt(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      field, command);
}

shell::Reply Dispatcher::to_reply(CommandResult result) {
  if (!result) return shell::FailureReply{result.take_error()};
  return shell::JsonReply{std::move(result).value()};
}

shell::Reply Dispatcher::to_reply(RawResult result) {
  if (!result) return shell::FailureReply{result.take_error()};
  return shell::RawReply{std::move(result).value()};
}

shell::Reply Dispatcher::run(const Entry& entry, const std::string& name, const json::Value& args) {
  // A body that throws still answers its caller; the failure is logged instead of ending the
  // program.
  try {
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
  if (it == commands_.end()) return false;
  const Entry& entry = it->second;
  if (entry.runs == Runs::Main) {
    call.respond(run(entry, call.command, call.args));
    return true;
  }
  runtime_.spawn([this, &entry, call = std::move(call)]() mutable {
    call.respond(run(entry, call.command, call.args));
  });
  return true;
}

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> all;
  for (const auto& [name, entry] : commands_) all.push_back(name);
  return all;
}

std::optional<Runs> Dispatcher::runs(std::string_view name) const {
  auto it = commands_.find(name);
  if (it == commands_.end()) return std::nullopt;
  return it->second.runs;
}

}  // namespace vx::lib
