/*
 * Stands in for the system clipboard by keeping a list of the writes that landed and answering
 * reads from the last one. The setters wrap their input in a ClipContent and go through write(),
 * which runs the test's hook, then either uses up a queued failure or appends. Reads turn the last
 * entry into target-named items through representations(). One mutex guards the state and is
 * released while the hook runs.
 */
#include "platform/clipboard/fake_clipboard.hpp"

namespace vx::platform::clipboard {

Status FakeClipboard::set_image(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) {
  return write(ClipImage{width, height, std::vector<uint8_t>(rgba.begin(), rgba.end())});
}

Status FakeClipboard::set_png(std::vector<uint8_t> png) { return write(ClipPng{std::move(png)}); }

Status FakeClipboard::set_text(std::string text) { return write(std::move(text)); }

Status FakeClipboard::set_html(std::string html, std::string text) {
  return write(ClipHtml{std::move(html), std::move(text)});
}

Status FakeClipboard::restore(Snapshot snapshot) { return write(std::move(snapshot)); }

namespace {

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

Snapshot representations(const ClipContent& content) {
  Snapshot out;
  if (auto* text = std::get_if<std::string>(&content)) {
    out.items.push_back({"UTF8_STRING", "UTF8_STRING", bytes_of(*text)});
  } else if (auto* html = std::get_if<ClipHtml>(&content)) {
    // HTML comes first, with its plain text as a second item, so read_text() finds the text and a
    // snapshot keeps both.
    out.items.push_back({"text/html", "text/html", bytes_of(html->html)});
    out.items.push_back({"UTF8_STRING", "UTF8_STRING", bytes_of(html->text)});
  } else if (auto* png = std::get_if<ClipPng>(&content)) {
    out.items.push_back({"image/png", "image/png", png->bytes});
  } else if (auto* image = std::get_if<ClipImage>(&content)) {
    out.items.push_back({"image/png", "image/png", image->rgba});
  } else if (auto* held = std::get_if<Snapshot>(&content)) {
    out = *held;
  }
  return out;
}

std::optional<std::string> FakeClipboard::read_text() {
  std::lock_guard lock(mutex_);
  // Counted before the failure check, so refused and empty reads show in reads() too.
  ++reads_;
  if (fail_reads_ || writes_.empty()) return std::nullopt;
  for (const ClipItem& item : representations(writes_.back()).items) {
    if (item.target == "UTF8_STRING") return std::string(item.bytes.begin(), item.bytes.end());
  }
  return std::nullopt;
}

Snapshot FakeClipboard::snapshot(const SnapshotLimits& limits) {
  std::lock_guard lock(mutex_);
  ++reads_;
  Snapshot out;
  if (fail_reads_ || writes_.empty()) return out;
  std::size_t used = 0;
  // Binding to the items member keeps the temporary Snapshot alive for the loop, and its items can
  // be moved out without touching the stored write.
  for (ClipItem& item : representations(writes_.back()).items) {
    // Skips rather than stops, so a smaller item can still fit. With 10 per item and 12 in total,
    // sizes 8, 6 and 4 keep the 8 and the 4.
    if (!fits(item.bytes.size(), used, limits)) continue;
    used += item.bytes.size();
    out.items.push_back(std::move(item));
  }
  return out;
}

// Bypasses write(), so neither the hook runs nor a queued failure is used up.
void FakeClipboard::hold(Snapshot contents) {
  std::lock_guard lock(mutex_);
  writes_.push_back(std::move(contents));
}

void FakeClipboard::fail_reads(bool fail) {
  std::lock_guard lock(mutex_);
  fail_reads_ = fail;
}

int FakeClipboard::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

Status FakeClipboard::write(ClipContent content) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    // Copied out so that it runs unlocked: the mutex is not recursive, and a hook calling back
    // into this object would deadlock.
    hook = hook_;
  }
  if (hook) hook();
  std::lock_guard lock(mutex_);
  // Checked after the hook, so a fail_next() made inside the hook can hit this same write. Each
  // failing write takes one message, oldest first.
  if (!failures_.empty()) {
    std::string message = std::move(failures_.front());
    failures_.pop_front();
    return Err{std::move(message)};
  }
  writes_.push_back(std::move(content));
  return {};
}

void FakeClipboard::fail_next(std::string message) {
  std::lock_guard lock(mutex_);
  failures_.push_back(std::move(message));
}

void FakeClipboard::during_write(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<ClipContent> FakeClipboard::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::optional<ClipContent> FakeClipboard::contents() const {
  std::lock_guard lock(mutex_);
  if (writes_.empty()) return std::nullopt;
  return writes_.back();
}

}  // namespace vx::platform::clipboard
