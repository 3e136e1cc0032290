/*
 * Plays the desktop shell in memory: window calls change fields and append to a log instead of
 * reaching a screen. Operations pass through record(), which can refuse them, and the window's
 * state changes only after it succeeds. The app keeps its windows by label, calls listeners in the
 * emitting thread, and holds work from other threads until pump() runs it. App and windows have a
 * mutex each, and hooks, handlers and queued work run after these are released, so they can call
 * back into either.
 */
#include "shell/fake_app.hpp"

#include "support/text.hpp"

namespace vx::shell {

namespace {

// As a window manager honours the size hints.
PhysicalSize within_limits(PhysicalSize size, const WindowOptions& o) {
  // The upper limit is applied first, so the lower one wins when they conflict: 250 with minimum
  // 300 and maximum 200 becomes 200, then 300. Fractions of a limit are cut off.
  auto clamp = [](uint32_t v, std::optional<double> low, std::optional<double> high) {
    if (high && v > *high) v = static_cast<uint32_t>(*high);
    if (low && v < *low) v = static_cast<uint32_t>(*low);
    return v;
  };
  // The member pointer selects width or height, so one helper serves both axes. An absent limit
  // stays nullopt and leaves the value alone.
  auto part = [](const std::optional<LogicalSize>& s, double LogicalSize::*m) -> std::optional<double> {
    return s ? std::optional<double>((*s).*m) : std::nullopt;
  };
  return {clamp(size.width, part(o.min_size, &LogicalSize::width), part(o.max_size, &LogicalSize::width)),
          clamp(size.height, part(o.min_size, &LogicalSize::height), part(o.max_size, &LogicalSize::height))};
}

}  // namespace

// The parameter is moved from at once, so the later initializers read options_. This relies on
// options_ being declared before the state fields. A window starts focused only if it is visible,
// asks for focus and can take it.
FakeWindow::FakeWindow(FakeApp& app, WindowOptions options)
    : app_(app),
      options_(std::move(options)),
      visible_(options_.visible),
      focused_(options_.visible && options_.focused && options_.focusable),
      maximized_(options_.maximized),
      position_(options_.position.value_or(PhysicalPosition{})),
      size_(within_limits({static_cast<uint32_t>(options_.size.width), static_cast<uint32_t>(options_.size.height)},
                          options_)) {}

Status FakeWindow::record(std::string operation) {
  // Called with mutex_ held.
  if (destroyed_) return Err{"window destroyed"};
  // Failures are keyed by the bare name, so the arguments are cut off: "set_position 10,20" looks
  // up "set_position". An operation without a space is its own name.
  const std::string name = operation.substr(0, operation.find(' '));
  if (auto it = failures_.find(name); it != failures_.end()) {
    // A queued failure is used up by one call. The message is moved out before erase() destroys
    // its entry, and the failed operation does not enter the log.
    std::string message = std::move(it->second);
    failures_.erase(it);
    return Err{std::move(message)};
  }
  operations_.push_back(std::move(operation));
  return {};
}

Status FakeWindow::show() {
  std::lock_guard lock(mutex_);
  auto s = record("show");
  if (s) visible_ = true;
  return s;
}

// A hidden window cannot keep the focus, so both flags fall together. The minimized flag is left
// as it was.
Status FakeWindow::hide() {
  std::lock_guard lock(mutex_);
  auto s = record("hide");
  if (s) visible_ = focused_ = false;
  return s;
}

Status FakeWindow::set_focus() {
  std::lock_guard lock(mutex_);
  auto s = record("set_focus");
  if (!s) return s;
  // As on the desktop: a minimized window stays minimized and is only marked as asking for
  // attention; the focus moves to it once it is restored.
  if (minimized_) {
    attention_requested_ = true;
  } else {
    // For a window that is not focusable the call still succeeds and is logged, but the window
    // stays unfocused.
    focused_ = options_.focusable;
    attention_requested_ = false;
  }
  return s;
}

// Visibility is a separate flag, so is_visible() still answers true for a window that was shown
// and then minimized.
Status FakeWindow::minimize() {
  std::lock_guard lock(mutex_);
  auto s = record("minimize");
  if (s) {
    minimized_ = true;
    focused_ = false;
  }
  return s;
}

Status FakeWindow::unminimize() {
  std::lock_guard lock(mutex_);
  auto s = record("unminimize");
  if (s) minimized_ = false;
  return s;
}

// Queries check for destruction themselves instead of calling record(): they leave no log entry
// and do not use up a queued failure.
Result<bool> FakeWindow::is_visible() const {
  std::lock_guard lock(mutex_);
  if (destroyed_) return Err{"window destroyed"};
  return visible_;
}

Result<bool> FakeWindow::is_minimized() const {
  std::lock_guard lock(mutex_);
  if (destroyed_) return Err{"window destroyed"};
  return minimized_;
}

Status FakeWindow::set_position(PhysicalPosition position) {
  std::lock_guard lock(mutex_);
  auto s = record(vx::fmt("set_position {},{}", position.x, position.y));
  if (s) position_ = position;
  return s;
}

// The log keeps the requested size and size_ the limited one. With a maximum of 800x600, a request
// for 1000x500 is logged as "set_size 1000x500", while inner_size() answers 800x500.
Status FakeWindow::set_size(PhysicalSize size) {
  std::lock_guard lock(mutex_);
  auto s = record(vx::fmt("set_size {}x{}", size.width, size.height));
  if (s) size_ = within_limits(size, options_);
  return s;
}

// The flag has no field of its own: options() shows the latest value, not the one the window was
// created with.
Status FakeWindow::set_always_on_top(bool on) {
  std::lock_guard lock(mutex_);
  auto s = record(vx::fmt("set_always_on_top {}", on ? "true" : "false"));
  if (s) options_.always_on_top = on;
  return s;
}

Result<PhysicalPosition> FakeWindow::outer_position() const {
  std::lock_guard lock(mutex_);
  if (destroyed_) return Err{"window destroyed"};
  return position_;
}

Result<PhysicalSize> FakeWindow::inner_size() const {
  std::lock_guard lock(mutex_);
  if (destroyed_) return Err{"window destroyed"};
  return size_;
}

// At a fixed scale of 1, logical and physical pixels are equal, which is why sizes and limits from
// the options are used here without conversion.
Result<double> FakeWindow::scale_factor() const { return 1.0; }

Status FakeWindow::start_dragging() {
  std::lock_guard lock(mutex_);
  return record("start_dragging");
}

// The log entry is just "eval"; the script's text goes to scripts_, in the same order.
Status FakeWindow::eval(std::string script) {
  std::lock_guard lock(mutex_);
  auto s = record("eval");
  if (s) scripts_.push_back(std::move(script));
  return s;
}

Status FakeWindow::paint_out_of_sight() {
  std::lock_guard lock(mutex_);
  return record("paint_out_of_sight");
}

Status FakeWindow::reserve_raw_replies(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  return record(vx::fmt("reserve_raw_replies {}", bytes));
}

// The hook can veto through the pointer to `prevent`, which is valid only during deliver(). A
// vetoed close counts as success and leaves no log entry. The mutex is not held here because
// destroy() locks it.
Status FakeWindow::close() {
  bool prevent = false;
  WindowEvent event{WindowEventKind::CloseRequested, {}, {}, &prevent};
  app_.deliver(*this, event);
  if (prevent) return {};
  return destroy();
}

Status FakeWindow::destroy() {
  {
    // The lock ends with this block because the hook may query the window, and the mutex is not
    // recursive. A second destroy() is refused by record(), so the Destroyed event is sent once.
    std::lock_guard lock(mutex_);
    if (auto s = record("destroy"); !s) return s;
    destroyed_ = true;
    visible_ = focused_ = false;
  }
  WindowEvent event{WindowEventKind::Destroyed};
  // The event goes out before the label is forgotten: the hook can still find the window by label,
  // though its queries already fail with "window destroyed".
  app_.deliver(*this, event);
  app_.forget_window(options_.label);
  return {};
}

std::vector<std::string> FakeWindow::operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

std::vector<std::string> FakeWindow::scripts() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}

bool FakeWindow::focused() const {
  std::lock_guard lock(mutex_);
  return focused_;
}

bool FakeWindow::maximized() const {
  std::lock_guard lock(mutex_);
  return maximized_;
}

bool FakeWindow::attention_requested() const {
  std::lock_guard lock(mutex_);
  return attention_requested_;
}

bool FakeWindow::destroyed() const {
  std::lock_guard lock(mutex_);
  return destroyed_;
}

// `operation` must be the name without arguments, since record() looks up only the part before the
// first space.
void FakeWindow::fail_next(std::string operation, std::string message) {
  std::lock_guard lock(mutex_);
  failures_.emplace(std::move(operation), std::move(message));
}

// The constructing thread counts as the main thread until become_main_thread() is called. An empty
// path leaves the directory unset, so app_data_dir() fails.
FakeApp::FakeApp(std::filesystem::path app_data_dir) : main_thread_(std::this_thread::get_id()) {
  if (!app_data_dir.empty()) app_data_dir_ = std::move(app_data_dir);
}

WindowPtr FakeApp::get_window(std::string_view label) { return fake_window(label); }

std::shared_ptr<FakeWindow> FakeApp::fake_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// The list is in label order, and its shared pointers keep the windows alive even if they are
// removed meanwhile.
std::vector<WindowPtr> FakeApp::windows() {
  std::lock_guard lock(mutex_);
  std::vector<WindowPtr> all;
  for (auto& [label, window] : windows_) all.push_back(window);
  return all;
}

// One lock covers both the check and the insertion, so two threads cannot create the same label.
// The window keeps a reference to this app, which must therefore outlive it.
Result<WindowPtr> FakeApp::create_window(const WindowOptions& options) {
  std::lock_guard lock(mutex_);
  if (windows_.count(options.label)) {
    return Err{vx::fmt("a window with label `{}` already exists", options.label)};
  }
  auto window = std::make_shared<FakeWindow>(*this, options);
  windows_.emplace(options.label, window);
  return WindowPtr(window);
}

void FakeApp::forget_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  windows_.erase(label);
}

void FakeApp::emit(std::string_view event, const json::Value& payload) { emit_to("", event, payload); }

void FakeApp::emit_to(std::string_view label, std::string_view event, const json::Value& payload) {
  // Handlers are copied under the lock and called after it, so they may listen, unlisten or emit
  // themselves. One that is removed during the round still runs. They run in order of
  // registration, and `label` is only recorded: it does not select among them.
  std::vector<EventHandler> handlers;
  {
    std::lock_guard lock(mutex_);
    emitted_.push_back({std::string(label), std::string(event), payload});
    for (auto& [id, entry] : listeners_) {
      if (entry.first == event) handlers.push_back(entry.second);
    }
  }
  for (auto& handler : handlers) handler(payload);
}

ListenerId FakeApp::listen(std::string event, EventHandler handler) {
  std::lock_guard lock(mutex_);
  const ListenerId id = next_listener_++;
  listeners_.emplace(id, std::make_pair(std::move(event), std::move(handler)));
  return id;
}

void FakeApp::unlisten(ListenerId id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

// On the main thread the work runs at once, ahead of anything still queued.
void FakeApp::run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  std::lock_guard lock(mutex_);
  main_queue_.push_back(std::move(fn));
}

bool FakeApp::on_main_thread() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == main_thread_;
}

void FakeApp::become_main_thread() {
  std::lock_guard lock(mutex_);
  main_thread_ = std::this_thread::get_id();
}

// Each task is taken out under the lock but run without it, so it can queue more work. The loop
// ends only when the queue is found empty.
size_t FakeApp::pump() {
  size_t ran = 0;
  while (true) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (main_queue_.empty()) return ran;
      fn = std::move(main_queue_.front());
      main_queue_.pop_front();
    }
    fn();
    ++ran;
  }
}

void FakeApp::set_window_event_hook(WindowEventHook hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

// The hook is copied first, so it may install another one while it runs. Without a hook the event
// is dropped.
void FakeApp::deliver(Window& window, WindowEvent& event) {
  WindowEventHook hook;
  {
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  if (hook) hook(window, event);
}

// Only the code is stored and control returns to the caller; a later call overwrites it.
void FakeApp::exit(int code) {
  std::lock_guard lock(mutex_);
  exit_code_ = code;
}

std::optional<int> FakeApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

std::vector<EmittedEvent> FakeApp::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

Result<std::filesystem::path> FakeApp::app_data_dir() const {
  std::lock_guard lock(mutex_);
  if (!app_data_dir_) return Err{"Failed to get app data dir"};
  return *app_data_dir_;
}

void FakeApp::set_app_data_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(mutex_);
  app_data_dir_ = std::move(dir);
}

}  // namespace vx::shell
