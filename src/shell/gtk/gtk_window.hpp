#pragma once
// One shell window: a GtkWindow holding a WebKitWebView on the app origin. Every method may be
// called from any thread; off the main thread it waits for the main loop to run it.
#include <webkit2/webkit2.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/gtk/raw_pool.hpp"

namespace vx::shell {

class GtkApp;

class GtkWindow final : public Window, public std::enable_shared_from_this<GtkWindow> {
 public:
  // Main thread only. Builds the widgets; the page starts loading at once.
  static Result<std::shared_ptr<GtkWindow>> create(GtkApp& app, const WindowOptions& options,
                                                   const std::string& script);
  ~GtkWindow() override;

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

  // Main thread only.
  WebKitWebView* view() const { return view_; }
  ::GtkWidget* widget() const { return window_; }
  // Any thread: the shared memory that carries this window's raw replies.
  const std::shared_ptr<RawPool>& raw_pool() const { return raw_pool_; }

 private:
  GtkWindow(GtkApp& app, WindowOptions options);
  void build(const std::string& script);
  // Runs `fn` on the main thread (inline there) unless the window is gone.
  template <class F>
  auto on_main(F fn) const -> decltype(fn());
  Status alive() const;
  void eval_now(const std::string& script);
  void await_page_scripts();
  void run_queued_scripts();
  void map_in_page(RawPool::Lease region);
  void start_painting_out_of_sight();
  void end_painting_out_of_sight();

  static void on_realize(GtkWidget*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);
  void report_geometry(GtkWidget* widget);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static GdkFilterReturn drop_late_out_of_sight_events(GdkXEvent* xevent, GdkEvent*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);

  GtkApp& app_;
  const WindowOptions options_;
  ::GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool loaded_ = false;
  // The page's own scripts, deferred and module ones included, have run: the program's scripts
  // go in from then on. The engine reports a load finished before a module script has run.
  bool scripts_ready_ = false;
  // Counts the documents begun: tells a gate of an earlier one from the current one.
  std::uint64_t load_generation_ = 0;
  bool minimized_ = false;
  // A close was asked of the page and its answer is awaited.
  bool closing_ = false;
  std::deque<std::string> queued_scripts_;
  // Reserved regions for the page's process to map once the page has loaded.
  std::vector<RawPool::Lease> regions_to_map_;
  // The out-of-sight paint: asked before the page loaded, or under way (where the window was).
  bool out_of_sight_pending_ = false;
  std::optional<std::pair<int, int>> out_of_sight_from_;
  // Where the last paint out of sight took it, until the window is seen elsewhere.
  std::optional<std::pair<int, int>> out_of_sight_at_;
  int out_of_sight_draws_ = 0;
  gulong out_of_sight_draw_handler_ = 0;
  guint out_of_sight_timeout_ = 0;
  // The X requests of the last paint out of sight, [first, end): their late events are dropped.
  unsigned long out_of_sight_serials_[2] = {0, 0};
  bool out_of_sight_map_seen_ = false;  // the paint's map came through while it was under way
  const std::shared_ptr<RawPool> raw_pool_ = std::make_shared<RawPool>();
  // The last position asked for, or where the window was when it was last hidden. Shown and not yet
  // mapped by the window manager, the window is there, which the X server does not say until then.
  std::optional<std::pair<int, int>> requested_at_;
  std::optional<std::pair<int, int>> placing_at_;
  PhysicalPosition last_position_{INT32_MIN, INT32_MIN};
  PhysicalSize last_size_;
};

}  // namespace vx::shell
