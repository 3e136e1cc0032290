/*
 * Plays back prepared answers in place of a dialog. choose, cancel and fail add to one queue, and
 * each ask takes the oldest entry. The request is recorded before the queue is looked at, so it
 * can be inspected even when ask fails. One mutex guards both lists.
 */
#include "platform/save_dialog/fake_save_dialog.hpp"

namespace vx::platform::save_dialog {

Result<std::optional<std::filesystem::path>> FakeSaveDialog::ask(std::string default_name,
                                                                 std::vector<FileFilter> filters, std::string title) {
  std::lock_guard lock(mutex_);
  requests_.push_back(Request{std::move(default_name), std::move(filters), std::move(title)});
  if (answers_.empty()) return Err{"FakeSaveDialog: no answer queued"};
  auto answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

void FakeSaveDialog::choose(std::filesystem::path path) {
  std::lock_guard lock(mutex_);
  answers_.emplace_back(std::optional<std::filesystem::path>(std::move(path)));
}

void FakeSaveDialog::cancel() {
  std::lock_guard lock(mutex_);
  // An empty optional held as a success, which sets a cancelled dialog apart from a failed one.
  answers_.emplace_back(std::optional<std::filesystem::path>());
}

void FakeSaveDialog::fail(std::string message) {
  std::lock_guard lock(mutex_);
  answers_.emplace_back(Err{std::move(message)});
}

std::vector<Request> FakeSaveDialog::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace vx::platform::save_dialog
