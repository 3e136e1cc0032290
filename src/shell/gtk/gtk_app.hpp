#pragma once
// The shell on GTK 3 and WebKitGTK 4.1: real windows with web views, the app-origin scheme, the
// ipc: command bridge with its raw-byte path, and events both ways. Construct it on the thread
// that runs the GTK main loop, after gtk_init.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "support/runtime.hpp"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _GMainLoop GMainLoop;

namespace vx::shell {

class GtkWindow;

// A platform operation ("plugin:updater|check"): takes the call, answers through call.respond.
using PlatformHandler = std::function<void(Call call)>;
// Opens an address in the desktop's default browser.
using UrlOpener = std::function<Status(const std::string& url)>;

// A picture in straight (not premultiplied) RGBA, 4 bytes a pixel, rows from the top.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// The largest command body the bridge reads: above the largest the pages send (a comparison of
// two 4K captures as base64 PNG passes 64 MiB).
inline constexpr std::size_t kMaxCommandBody = std::size_t(256) << 20;

struct GtkAppOptions {
  // The app data folder; the web views' storage (localStorage, caches) lives under it.
  std::filesystem::path data_dir;
  AssetTable assets;
  CommandHandler* handler = nullptr;  // may also be set later
  // Folder holding only the web-process extension; empty: find_web_extensions_dir().
  std::filesystem::path web_extensions_dir;
  UrlOpener open_url;  // empty: g_app_info_launch_default_for_uri
  // Origins (besides the app origin) windows may navigate to. Commands stay refused there; the
  // program leaves this empty, tests use it to put a foreign page in a window.
  std::vector<std::string> extra_navigation_origins;
  // The icon of every window, in the sizes given; the desktop picks the one that fits.
  std::vector<RgbaImage> window_icons;
  // A command whose body is larger is refused unread.
  std::size_t max_command_body = kMaxCommandBody;
};

// "webext" next to the executable, then "../lib/vexamora/webext" from it, else the build tree's
// extension folder.
Result<std::filesystem::path> find_web_extensions_dir();

class GtkApp final : public App {
 public:
  explicit GtkApp(GtkAppOptions options);
  ~GtkApp() override;
  GtkApp(const GtkApp&) = delete;
  GtkApp& operator=(const GtkApp&) = delete;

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

  void set_command_handler(CommandHandler* handler);
  // Replaces the handler of one platform operation (the updater and relaunch ones answer
  // unsupported_text(key) until a feature sets theirs).
  void set_platform_handler(std::string key, PlatformHandler handler);

  // Runs the main loop until exit(); answers the exit code. Main-thread work queued after that
  // is refused, and work still queued is dropped, so whoever waits on it gets an error at once.
  int run();
  bool exit_requested() const { return exit_code_.load() >= 0; }
  int exit_code() const { return exit_code_.load(); }

  // Work for the main loop, also usable by code that waits for a result (MainThread::invoke).
  MainThread& main_thread();

  // For the windows.
  void window_event(GtkWindow& window, WindowEvent& event);
  void window_destroyed(GtkWindow& window);
  void window_load_started(GtkWindow& window);
  bool navigation_allowed(const std::string& uri) const;
  Status open_url(const std::string& url) const;
  WebKitWebContext* context() const { return context_; }

 private:
  struct Pending;

  void on_app_request(WebKitURISchemeRequest* request);
  void on_ipc_request(WebKitURISchemeRequest* request);
  void route(Call call, const std::string& origin);
  void run_platform(const std::string& key, Call call);
  void deliver_to_pages(const std::string& label, const std::string& event, const json::Value& payload);
  std::shared_ptr<GtkWindow> window_for_view(void* view);
  void install_default_platform_handlers();

  GtkAppOptions options_;
  std::unique_ptr<ScheduledMainThread> main_thread_;
  WebKitWebContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::atomic<int> exit_code_{-1};

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<GtkWindow>, std::less<>> windows_;
  std::map<ListenerId, std::pair<std::string, EventHandler>> listeners_;
  ListenerId next_listener_ = 1;
  std::map<std::string, PlatformHandler, std::less<>> platform_handlers_;
  WindowEventHook hook_;
  std::atomic<CommandHandler*> handler_{nullptr};

  // Main thread only: which events each window's page listens to (label -> event -> count).
  std::map<std::string, std::map<std::string, int>, std::less<>> page_listeners_;
};

}  // namespace vx::shell
