#pragma once
// One command call from a page, as the shell hands it to the program, and its one reply.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "support/json.hpp"

namespace vx::shell {

struct JsonReply {
  json::Value value;
};
// Bytes shared with whoever made them (a capture stays in its cache): the shell copies them once,
// into the calling page's memory, and never changes them.
using RawBytes = std::shared_ptr<const std::vector<uint8_t>>;
struct RawReply {
  RawBytes bytes;
};
struct FailureReply {
  std::string message;
};
using Reply = std::variant<JsonReply, RawReply, FailureReply>;

// Sends the reply. Callable from any thread; the shell ignores every call after the first.
using Responder = std::function<void(Reply)>;

struct Call {
  std::string command;
  json::Value args;          // the argument object ({} when the page sent none)
  std::string window_label;  // the calling window, as the shell knows it (never from the page)
  Responder respond;
};

class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // Takes the call; false when no command has that name (the shell then answers
  // "Command {} not found").
  virtual bool handle(Call call) = 0;
};

}  // namespace vx::shell
