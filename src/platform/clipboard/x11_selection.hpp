#pragma once
// Reading X selections over an XCB connection of its own, from any thread but the event loop's:
// ConvertSelection into a property of a hidden window of ours, the reply read and deleted, large
// transfers taken in INCR chunks; every read and wait has a time limit and ends when the calling
// task's runtime stops. This program never owns a selection through it. The PRIMARY reader also
// counts owner changes through XFixes.
#include <memory>
#include <string>

#include "platform/clipboard/clipboard.hpp"
#include "platform/clipboard/primary.hpp"
#include "support/result.hpp"

namespace vx::platform::clipboard {

struct X11SelectionOptions {
  std::string display;  // empty: $DISPLAY
  // For one conversion, from the request to the last INCR chunk.
  std::chrono::milliseconds read_time{250};
  // Text reads larger than this are refused.
  std::size_t text_cap = std::size_t{16} << 20;
};

// One selection (CLIPBOARD or PRIMARY) on its own connection; one read at a time.
class X11Selection {
 public:
  struct Data {
    std::string type;
    uint8_t format = 8;
    std::vector<uint8_t> bytes;
  };
  // `watch_owner`: count owner changes of the selection (XFixes).
  static Result<std::unique_ptr<X11Selection>> open(const std::string& selection, bool watch_owner,
                                                    const X11SelectionOptions& options = {});
  ~X11Selection();
  X11Selection(const X11Selection&) = delete;
  X11Selection& operator=(const X11Selection&) = delete;

  // `target` converted by the owner, at most `cap` bytes, within `time`.
  Result<Data> read(const std::string& target, std::size_t cap, std::chrono::milliseconds time);
  std::optional<std::string> read_text();
  // The targets the owner offers (TARGETS), within `time`.
  std::vector<std::string> targets(std::chrono::milliseconds time);
  std::optional<uint32_t> owner();
  uint64_t changes();
  uint64_t wait_change(uint64_t seen, Clock::duration timeout);

 private:
  struct State;
  explicit X11Selection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class X11ClipboardReader final : public ClipboardReader {
 public:
  static Result<std::unique_ptr<X11ClipboardReader>> open(const X11SelectionOptions& options = {});
  std::optional<std::string> read_text() override;
  Snapshot snapshot(const SnapshotLimits& limits) override;

 private:
  explicit X11ClipboardReader(std::unique_ptr<X11Selection> selection) : selection_(std::move(selection)) {}
  std::unique_ptr<X11Selection> selection_;
};

class X11PrimarySelection final : public PrimarySelection {
 public:
  static Result<std::unique_ptr<X11PrimarySelection>> open(const X11SelectionOptions& options = {});
  uint64_t changes() override { return selection_->changes(); }
  uint64_t wait_change(uint64_t seen, Clock::duration timeout) override { return selection_->wait_change(seen, timeout); }
  std::optional<uint32_t> owner() override { return selection_->owner(); }
  std::optional<std::string> read_text() override { return selection_->read_text(); }

 private:
  explicit X11PrimarySelection(std::unique_ptr<X11Selection> selection) : selection_(std::move(selection)) {}
  std::unique_ptr<X11Selection> selection_;
};

// Targets that describe or steer a selection rather than carry its contents: never kept.
bool is_meta_target(const std::string& target);

}  // namespace vx::platform::clipboard
