#pragma once
// The desktop shell as the features see it: the running application, its windows by label,
// events both ways, managed state and the main thread. Two backends implement it: the
// GTK/WebKitGTK one the program runs on, and an in-memory fake that unit tests inspect.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace vx::shell {

struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// Everything a window can be created with. Defaults are the shell's own defaults.
struct WindowOptions {
  std::string label;
  // Path on the program's origin, with an optional query ("/area-overlay/dist/index.html?monitor=1").
  std::string url = "/index.html";
  std::string title;
  LogicalSize size{800, 600};
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  // Opens maximized; `size` is then the size the window restores to.
  bool maximized = false;
  // Centred on the work area of its monitor when first shown; ignored when `position` is set.
  bool centered = false;
  std::optional<PhysicalPosition> position;  // none: the platform places the window
  bool visible = true;
  bool focused = true;
  bool focusable = true;  // false: never takes the keyboard focus when shown or clicked
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool resizable = true;
  // The window manager's buttons and menu entries for these.
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool shadow = true;
  // A small tool window (the window manager's utility type): no task-switcher entry, kept with
  // the program's other windows.
  bool utility = false;
  // The page inspector; none: the shell's own choice (off).
  std::optional<bool> devtools;
  // false: where the engine's compositing would run on the processor (no GPU), the page paints
  // without it. Quicker for a page whose full-size canvases change on every edit; slower for one
  // that only shows a picture. Composited on the processor, a window in the background also keeps
  // blank what another window passed over until its page next paints: windows that sit behind
  // others turn it off.
  bool composite_without_gpu = true;
  // Properties the page finds on `window` before any of its own scripts runs, by name (each
  // written into the page as a JSON literal).
  std::vector<std::pair<std::string, json::Value>> page_globals;
};

enum class WindowEventKind { CloseRequested, Moved, Resized, Focused, Unfocused, Destroyed };

struct WindowEvent {
  WindowEventKind kind;
  PhysicalPosition position;  // Moved
  PhysicalSize size;          // Resized
  // CloseRequested only: set to keep the window open.
  bool* prevent_close = nullptr;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual Status minimize() = 0;
  virtual Status unminimize() = 0;
  virtual Result<bool> is_visible() const = 0;
  virtual Result<bool> is_minimized() const = 0;
  virtual Status set_position(PhysicalPosition position) = 0;
  virtual Status set_size(PhysicalSize size) = 0;
  virtual Status set_always_on_top(bool on) = 0;
  virtual Result<PhysicalPosition> outer_position() const = 0;
  virtual Result<PhysicalSize> inner_size() const = 0;
  virtual Result<double> scale_factor() const = 0;
  // Lets the user move the window with the pointer button that is down now.
  virtual Status start_dragging() = 0;
  // Runs a script in the page. Scripts sent before the page has loaded wait and run, in order,
  // once it has.
  virtual Status eval(std::string script) = 0;
  // A hidden window paints its page once where no monitor shows it, so that its first showing finds
  // the engine's display buffers of its size made. Ends by itself, or at the first call above that
  // shows, hides, moves or sizes it; the window counts as hidden meanwhile.
  virtual Status paint_out_of_sight() = 0;
  // Makes the shared memory for raw replies of up to `bytes` to this window's page now, so that the
  // first such reply costs only its copy. Any thread.
  virtual Status reserve_raw_replies(std::size_t bytes) = 0;
  virtual Status close() = 0;    // as if the user closed it: the close request can be prevented
  virtual Status destroy() = 0;  // closes without asking
};

using WindowPtr = std::shared_ptr<Window>;

using EventHandler = std::function<void(const json::Value& payload)>;
using WindowEventHook = std::function<void(Window& window, WindowEvent& event)>;
using ListenerId = uint64_t;

class App {
 public:
  virtual ~App() = default;

  virtual WindowPtr get_window(std::string_view label) = 0;
  virtual std::vector<WindowPtr> windows() = 0;
  // Fails when a window with that label exists already.
  virtual Result<WindowPtr> create_window(const WindowOptions& options) = 0;

  // To every window's page listeners and to the native listeners.
  virtual void emit(std::string_view event, const json::Value& payload) = 0;
  // To one window's page listeners (and the native listeners).
  virtual void emit_to(std::string_view label, std::string_view event, const json::Value& payload) = 0;
  virtual ListenerId listen(std::string event, EventHandler handler) = 0;
  virtual void unlisten(ListenerId id) = 0;

  // Runs `fn` on the event-loop thread: at once when called there, otherwise queued.
  virtual void run_on_main(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;

  virtual void set_window_event_hook(WindowEventHook hook) = 0;

  // Ends the event loop; the process exits with `code`.
  virtual void exit(int code) = 0;

  virtual Result<std::filesystem::path> app_data_dir() const = 0;

  // Managed state: objects registered once at start-up and handed to commands by type.
  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard lock(state_mutex_);
    state_.emplace(std::type_index(typeid(T)), std::move(state));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
};

}  // namespace vx::shell
