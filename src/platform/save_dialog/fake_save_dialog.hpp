#pragma once
// The save dialog for unit tests: answers are queued beforehand, as the user would give them, and
// every request is kept for inspection. Asking with nothing queued is an error, so a test cannot
// pass through a dialog it did not expect.
#include <deque>
#include <mutex>

#include "platform/save_dialog/save_dialog.hpp"

namespace vx::platform::save_dialog {

struct Request {
  std::string default_name;
  std::vector<FileFilter> filters;
  std::string title;
  bool operator==(const Request&) const = default;
};

class FakeSaveDialog final : public SaveDialog {
 public:
  Result<std::optional<std::filesystem::path>> ask(std::string default_name, std::vector<FileFilter> filters,
                                                   std::string title) override;

  void choose(std::filesystem::path path);
  void cancel();
  void fail(std::string message);

  std::vector<Request> requests() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Result<std::optional<std::filesystem::path>>> answers_;
  std::vector<Request> requests_;
};

}  // namespace vx::platform::save_dialog
