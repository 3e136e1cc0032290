#pragma once
// The in-memory shell for unit tests: windows keep their state and a log of what was done to
// them, events and evaluated scripts are recorded, and main-thread work waits until the test
// pumps it.
#include <deque>
#include <map>
#include <thread>

#include "shell/app.hpp"

namespace vx::shell {

class FakeApp;

class FakeWindow : public Window {
 public:
  FakeWindow(FakeApp& app, WindowOptions options);

  const std::string& label() const override { return options_.label; }
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Status minimize() override;
  Status unminimize() override;
  Result<bool> is_visible() const override;
  Result<bool> is_minimized() const override;
  Status set_position(PhysicalPosition position) override;
  Status set_size(PhysicalSize size) override;
  Status set_always_on_top(bool on) override;
  Result<PhysicalPosition> outer_position() const override;
  Result<PhysicalSize> inner_size() const override;
  Result<double> scale_factor() const override;
  Status start_dragging() override;
  Status eval(std::string script) override;
  Status paint_out_of_sight() override;
  Status reserve_raw_replies(std::size_t bytes) override;
  Status close() override;
  Status destroy() override;

  // Inspection.
  const WindowOptions& options() const { return options_; }
  std::vector<std::string> operations() const;  // "show", "hide", "set_position 10,20", ...
  std::vector<std::string> scripts() const;     // evaluated scripts, in order
  bool focused() const;
  // Opened maximized (nothing here restores it).
  bool maximized() const;
  // A focus request reached the window while it was minimized.
  bool attention_requested() const;
  bool destroyed() const;
  // The next operation of this name fails with `message` (e.g. "hide"); several queue up.
  void fail_next(std::string operation, std::string message);

 private:
  Status record(std::string operation);

  FakeApp& app_;
  WindowOptions options_;
  mutable std::mutex mutex_;
  bool visible_;
  bool minimized_ = false;
  bool focused_;
  bool maximized_;
  bool attention_requested_ = false;
  bool destroyed_ = false;
  PhysicalPosition position_;
  PhysicalSize size_;
  std::vector<std::string> operations_;
  std::vector<std::string> scripts_;
  std::multimap<std::string, std::string> failures_;  // in the order queued, per name
};

struct EmittedEvent {
  std::string target;  // "" for every window, else the label
  std::string event;
  json::Value payload;
};

class FakeApp : public App {
 public:
  explicit FakeApp(std::filesystem::path app_data_dir = {});

  WindowPtr get_window(std::string_view label) override;
  std::vector<WindowPtr> windows() override;
  Result<WindowPtr> create_window(const WindowOptions& options) override;
  void emit(std::string_view event, const json::Value& payload) override;
  void emit_to(std::string_view label, std::string_view event, const json::Value& payload) override;
  ListenerId listen(std::string event, EventHandler handler) override;
  void unlisten(ListenerId id) override;
  void run_on_main(std::function<void()> fn) override;
  bool on_main_thread() const override;
  void set_window_event_hook(WindowEventHook hook) override;
  void exit(int code) override;
  Result<std::filesystem::path> app_data_dir() const override;

  // Inspection and control.
  std::shared_ptr<FakeWindow> fake_window(std::string_view label);
  std::vector<EmittedEvent> emitted() const;
  std::optional<int> exit_code() const;
  // Runs queued main-thread work (also work queued while running); answers how many ran.
  size_t pump();
  // Delivers a window event through the hook, as the platform would.
  void deliver(Window& window, WindowEvent& event);
  void set_app_data_dir(std::optional<std::filesystem::path> dir);
  // Makes the calling thread count as the event-loop thread.
  void become_main_thread();

 private:
  friend class FakeWindow;
  void forget_window(const std::string& label);

  mutable std::mutex mutex_;
  std::thread::id main_thread_;
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
  std::vector<EmittedEvent> emitted_;
  std::map<ListenerId, std::pair<std::string, EventHandler>> listeners_;
  ListenerId next_listener_ = 1;
  std::deque<std::function<void()>> main_queue_;
  WindowEventHook hook_;
  std::optional<int> exit_code_;
  std::optional<std::filesystem::path> app_data_dir_;
};

}  // namespace vx::shell
