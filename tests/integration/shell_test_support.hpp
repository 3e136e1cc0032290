#pragma once
// A GtkApp on the test display with a command handler the fixture pages report back to.
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/gtk/gtk_app.hpp"
#include "shell/gtk/gtk_window.hpp"
#include "vexamora_assets/bridge_pages.hpp"
#include "vexamora_assets/pages.hpp"

namespace vxtest {

using namespace std::chrono_literals;
namespace shell = vx::shell;
namespace json = vx::json;

// Answers the fixture pages' commands; `report` collects what the page found.
class ReportingHandler : public shell::CommandHandler {
 public:
  ~ReportingHandler() override { join(); }

  bool handle(shell::Call call) override {
    const std::string& name = call.command;
    if (name == "report") {
      const json::Value* key = call.args.find("name");
      const json::Value* value = call.args.find("value");
      {
        std::lock_guard lock(mutex_);
        reports_[key && key->as_string() ? *key->as_string() : ""].push_back(value ? *value : json::Value());
      }
      call.respond(shell::JsonReply{json::Value()});
      return true;
    }
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(name);
    }
    if (name == "echo") {
      call.respond(shell::JsonReply{call.args});
    } else if (name == "whoami") {
      call.respond(shell::JsonReply{json::Value(call.window_label)});
    } else if (name == "fail") {
      call.respond(shell::FailureReply{"Something \"went\" wrong \xE2\x80\xA8 here"});
    } else if (name == "twice") {
      call.respond(shell::JsonReply{json::Value("first")});
      call.respond(shell::JsonReply{json::Value("second")});
    } else if (name == "drop") {
      // Taken and never answered.
    } else if (name == "later" || name == "raw") {
      // Answered from another thread after handle() returned, as a task would.
      std::lock_guard lock(mutex_);
      threads_.emplace_back([call = std::move(call)] {
        std::this_thread::sleep_for(5ms);
        if (call.command == "later") return call.respond(shell::JsonReply{json::Value("from a thread")});
        const json::Value* size = call.args.find("size");
        call.respond(shell::RawReply{std::make_shared<const std::vector<uint8_t>>(
            pattern(size && size->as_u64() ? *size->as_u64() : 0))});
      });
    } else {
      std::lock_guard lock(mutex_);
      seen_.pop_back();
      return false;
    }
    return true;
  }

  // The bytes of a raw reply of `size`: easy to check at any index.
  static std::vector<uint8_t> pattern(std::size_t size) {
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 31 + 7) & 0xff);
    return bytes;
  }

  std::optional<json::Value> report(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = reports_.find(name);
    if (it == reports_.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
  }
  std::size_t report_count(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = reports_.find(name);
    return it == reports_.end() ? 0 : it->second.size();
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<json::Value>> reports_;
  std::vector<std::string> seen_;
  std::vector<std::thread> threads_;
};

// Runs the default main context until `done` holds; the bound only guards against a hang.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds bound = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

inline void pump_for(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  pump_until([&] { return std::chrono::steady_clock::now() >= end; }, span + 1s);
}

// The GDK window of a shell window made by the GTK shell.
inline GdkWindow* gdk_of(shell::Window& window) {
  return gtk_widget_get_window(dynamic_cast<shell::GtkWindow&>(window).widget());
}

// The screen's pixels in `area`, as the X server holds them; empty when they cannot be read.
inline std::string screen_pixels(const GdkRectangle& area) {
  GdkPixbuf* shot =
      gdk_pixbuf_get_from_window(gdk_get_default_root_window(), area.x, area.y, area.width, area.height);
  if (!shot) return {};
  std::string bytes(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(shot)),
                    static_cast<std::size_t>(gdk_pixbuf_get_byte_length(shot)));
  g_object_unref(shot);
  return bytes;
}

// The screen's pixels in `area` once two readings in a row agree; empty when they never do.
inline std::string settled_screen_pixels(const GdkRectangle& area) {
  std::string last;
  const bool settled = pump_until([&] {
    std::string now = screen_pixels(area);
    const bool same = !now.empty() && now == last;
    last = std::move(now);
    if (!same) pump_for(200ms);
    return same;
  });
  return settled ? last : std::string();
}

// An override-redirect window (as a tooltip or a notification is) over `area` and a margin round
// it, kept a moment once it shows and then destroyed: answers whether it ever showed.
inline bool pass_popup_over(const GdkRectangle& area) {
  const std::string before = screen_pixels(area);
  GtkWidget* popup = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_move(GTK_WINDOW(popup), area.x - 10, area.y - 10);
  gtk_window_resize(GTK_WINDOW(popup), area.width + 20, area.height + 20);
  gtk_widget_show(popup);
  const bool shown = pump_until([&] { return screen_pixels(area) != before; });
  if (shown) pump_for(1s);
  gtk_widget_destroy(popup);
  return shown;
}

inline std::filesystem::path fresh_dir(const std::string& stem) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
  const char* made = mkdtemp(tmpl.data());
  return made ? std::filesystem::path(made) : std::filesystem::path();
}

class ShellFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const bool ok = gtk_init_check(nullptr, nullptr);
    display_ok_ = ok;
  }

  void SetUp() override {
    if (!display_ok_) GTEST_SKIP() << "needs a display: run tools/test";
    data_dir_ = choose_data_dir();
    start_app();
  }

  void TearDown() override {
    app_.reset();
    pump_for(50ms);
    handler_.join();
    std::error_code ec;
    if (!keep_data_dir_ && !data_dir_.empty()) std::filesystem::remove_all(data_dir_, ec);
  }

  virtual std::filesystem::path choose_data_dir() { return fresh_dir("vx-shell"); }

  virtual void adjust(shell::GtkAppOptions&) {}

  void start_app() {
    shell::GtkAppOptions options;
    options.data_dir = data_dir_;
    options.assets = shell::embedded::bridge_pages();
    options.handler = &handler_;
    options.open_url = [this](const std::string& url) -> vx::Status {
      std::lock_guard lock(opened_mutex_);
      opened_.push_back(url);
      return {};
    };
    adjust(options);
    app_ = std::make_unique<shell::GtkApp>(std::move(options));
  }

  shell::WindowPtr open(const std::string& label, const std::string& url = "/index.html", bool visible = true) {
    shell::WindowOptions options;
    options.label = label;
    options.url = url;
    options.title = "shell test " + label;
    options.size = {320, 240};
    options.visible = visible;
    auto window = app_->create_window(options);
    EXPECT_TRUE(window) << (window ? "" : window.error());
    return window ? *window : nullptr;
  }

  // Evaluates `script` in the window and waits for the page to report `name`.
  std::optional<json::Value> ask(shell::Window& window, const std::string& name, const std::string& script) {
    EXPECT_TRUE(window.eval(script));
    pump_until([&] { return handler_.report(name).has_value(); });
    return handler_.report(name);
  }

  // A script that reports the outcome of a promise as {ok: value} or {err: reason, type: typeof}.
  static std::string settle(const std::string& name, const std::string& promise) {
    return "Promise.resolve().then(() => " + promise + ").then(v => report('" + name +
           "', {ok: v === undefined ? null : v}), e => report('" + name + "', {err: e, type: typeof e}));";
  }

  std::vector<std::string> opened() {
    std::lock_guard lock(opened_mutex_);
    return opened_;
  }

  static inline bool display_ok_ = false;
  std::filesystem::path data_dir_;
  bool keep_data_dir_ = false;
  ReportingHandler handler_;
  std::unique_ptr<shell::GtkApp> app_;
  std::mutex opened_mutex_;
  std::vector<std::string> opened_;
};

// Records every program command a page calls, as "<command> <compact args>", and answers it through
// the answer set (null when it takes none); the pages' report calls go on to the fixture's handler.
class PageCommands : public shell::CommandHandler {
 public:
  // Responds to the call and answers true, or leaves it and answers false.
  using Answer = std::function<bool(shell::Call&)>;

  explicit PageCommands(ReportingHandler& reports) : reports_(reports) {}

  // Set before the pages call anything.
  void answer_with(Answer answer) { answer_ = std::move(answer); }

  bool handle(shell::Call call) override {
    if (call.command == "report") return reports_.handle(std::move(call));
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call.command + " " + json::write_compact(call.args));
    }
    if (!answer_ || !answer_(call)) call.respond(shell::JsonReply{json::Value()});
    return true;
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  ReportingHandler& reports_;
  Answer answer_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The program's own pages on the shell, every command they call recorded by `commands_`.
class ProgramPagesFixture : public ShellFixture {
 protected:
  void adjust(shell::GtkAppOptions& options) override {
    options.assets = shell::embedded::pages();
    options.handler = &commands_;
  }

  // The real pages have no report(): this one calls the fixture's report command.
  static std::string with_report(const std::string& script) {
    return "(() => { const report = (name, value) => __VEXAMORA_INTERNALS__.invoke('report', {name, value}); " + script +
           " })();";
  }

  // Waits until the pages have called `call` (as PageCommands writes it).
  bool called(const std::string& call) {
    return pump_until([&] {
      auto calls = commands_.calls();
      return std::find(calls.begin(), calls.end(), call) != calls.end();
    });
  }

  PageCommands commands_{handler_};
};

inline json::Value parse_json(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

}  // namespace vxtest
