// The full overlay and the compare widget on the real WebKitGTK shell with the program's own pages:
// what they show once set up, and that their controls reach the program's commands.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>
#include <mutex>
#include <utility>

#include "integration/shell_test_support.hpp"
#include "shell/gtk/gtk_window.hpp"
#include "vexamora_assets/pages.hpp"

namespace vxtest {
namespace {

// Records every program command the pages call and answers it from a table; the pages' report
// calls go on to the fixture's handler.
class PageCommands : public shell::CommandHandler {
 public:
  explicit PageCommands(ReportingHandler& reports) : reports_(reports) {}

  bool handle(shell::Call call) override {
    if (call.command == "report") return reports_.handle(std::move(call));
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call.command + " " + json::write_compact(call.args));
    }
    if (call.command == "take_screenshot") {
      call.respond(shell::FailureReply{"Another screenshot capture is in progress"});
    } else {
      call.respond(shell::JsonReply{json::Value("done")});
    }
    return true;
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  ReportingHandler& reports_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class OverlayPages : public ShellFixture {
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

  bool called(const std::string& call) {
    return pump_until([&] {
      auto calls = commands_.calls();
      return std::find(calls.begin(), calls.end(), call) != calls.end();
    });
  }

  // What the window shows; saved for a person to look at after the run when `save_as` is given.
  // Answers whether its centre is dark, where the card is.
  static bool centre_is_dark(shell::Window& window, const char* save_as = nullptr) {
    GdkWindow* gdk = gtk_widget_get_window(dynamic_cast<shell::GtkWindow&>(window).widget());
    if (!gdk || !gdk_window_is_viewable(gdk)) return false;
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
    if (!shot) return false;
    const guchar* p = gdk_pixbuf_get_pixels(shot) + (gdk_pixbuf_get_height(shot) / 2) * gdk_pixbuf_get_rowstride(shot) +
                      (gdk_pixbuf_get_width(shot) / 2) * gdk_pixbuf_get_n_channels(shot);
    const bool dark = p[0] < 48 && p[1] < 48 && p[2] < 48;
    if (save_as) {
      std::filesystem::create_directories(VEXAMORA_ARTIFACTS);
      gdk_pixbuf_save(shot, (std::filesystem::path(VEXAMORA_ARTIFACTS) / save_as).c_str(), "png", nullptr, nullptr);
    }
    g_object_unref(shot);
    return dark;
  }

  PageCommands commands_{handler_};
};

TEST_F(OverlayPages, FullOverlayShowsItsMonitorNumberAndSendsItsIndexWithEachAction) {
  shell::WindowOptions options;
  options.label = "overlay-2";
  options.url = "/full-overlay/dist/index.html";
  options.title = "Screen Selection";
  options.size = {720, 420};
  options.visible = true;
  auto made = app_->create_window(options);
  ASSERT_TRUE(made) << made.error();
  shell::WindowPtr overlay = *made;
  // The font is the main page's copy of the file, linked from the inline style sheet.
  // A busy machine can still be loading the page when the first script arrives: ask again, twice a
  // second, until the page has its function and answers.
  const std::string init = with_report(R"(
    if (window.__initFullOverlay && !window.__asked) {
      window.__asked = true;
      window.__initFullOverlay(2, 'user-1');
      document.fonts.load('700 16px "Lexend Deca"').then((faces) => report('shown', {
        number: document.getElementById('monitor-number').textContent,
        title: document.title,
        font: faces.length > 0,
      }));
    })");
  auto next_ask = std::chrono::steady_clock::now();
  ASSERT_TRUE(pump_until([&] {
    if (handler_.report("shown")) return true;
    if (std::chrono::steady_clock::now() >= next_ask) {
      (void)overlay->eval(init);
      next_ask = std::chrono::steady_clock::now() + 500ms;
    }
    return false;
  })) << "the overlay never answered";
  auto shown = handler_.report("shown");
  ASSERT_TRUE(shown);
  EXPECT_EQ(json::write_compact(*shown), R"({"number":"3","title":"Screen Selection","font":true})");
  EXPECT_TRUE(pump_until([&] { return centre_is_dark(*overlay); })) << "no card painted";
  pump_for(400ms);  // the card's entrance ends
  (void)centre_is_dark(*overlay, "full-overlay.png");

  ASSERT_TRUE(overlay->eval("document.getElementById('save-btn').click();"));
  EXPECT_TRUE(called(R"(capture_full_screen {"monitorIndex":2,"action":"save"})")) << testing::PrintToString(commands_.calls());
  ASSERT_TRUE(overlay->eval("document.getElementById('cancel-btn').click();"));
  EXPECT_TRUE(called("exit_overlay {}")) << testing::PrintToString(commands_.calls());
}

TEST_F(OverlayPages, CompareWidgetButtonsReachTheirCommandsAndARefusalShowsNothing) {
  auto widget = open("compare-widget-0", "/compare-widget/index.html");
  ASSERT_TRUE(widget);
  auto ready = ask(*widget, "ready", with_report(R"(
    window.addEventListener('unhandledrejection', (e) => report('unhandled', String(e.reason)));
    report('ready', document.querySelector('.pill').textContent.replace(/\s+/g, ' ').trim());)"));
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready->as_string(), "📸 Compare pending — take 2nd screenshot Capture Cancel");

  ASSERT_TRUE(widget->eval("document.getElementById('captureBtn').click();"));
  EXPECT_TRUE(called(R"(take_screenshot {"screenshotType":"area"})")) << testing::PrintToString(commands_.calls());
  ASSERT_TRUE(widget->eval("document.getElementById('cancelBtn').click();"));
  EXPECT_TRUE(called("clear_compare_state {}")) << testing::PrintToString(commands_.calls());
  // A last round trip: anything the refusal set off has run by now.
  ASSERT_TRUE(ask(*widget, "after", with_report("report('after', true);")));
  EXPECT_FALSE(handler_.report("unhandled")) << json::write_compact(*handler_.report("unhandled"));
}

}  // namespace
}  // namespace vxtest
