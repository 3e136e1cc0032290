// The overlay pages and the compare widget on the real WebKitGTK shell with the program's own pages:
// the area overlay paints a frame that came through the raw pixel path, the others show what they
// should once set up, and their controls reach the program's commands.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "integration/shell_test_support.hpp"
#include "screenshot/compare_state.hpp"
#include "shell/gtk/gtk_window.hpp"
#include "support/text.hpp"

namespace vxtest {
namespace {

class OverlayPages : public ProgramPagesFixture {
 protected:
  OverlayPages() {
    commands_.answer_with([](shell::Call& call) {
      if (call.command == "take_screenshot") {
        call.respond(shell::FailureReply{"Another screenshot capture is in progress"});
      } else {
        call.respond(shell::JsonReply{json::Value("done")});
      }
      return true;
    });
  }

  // What the window shows; saved for a person to look at after the run when `save_as` is given.
  // Answers whether its centre is dark, where the card is.
  static bool centre_is_dark(shell::Window& window, const char* save_as = nullptr) {
    GdkWindow* gdk = gdk_of(window);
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

TEST_F(OverlayPages, CompareWidgetFitsItsWindowAndItsButtonsReachTheirCommandsAndARefusalShowsNothing) {
  auto created = app_->create_window(vx::screenshot::compare_widget_options({.index = 0, .width = 1920, .height = 1080}));
  ASSERT_TRUE(created) << created.error();
  auto widget = *created;
  auto ready = ask(*widget, "ready", with_report(R"(
    window.addEventListener('unhandledrejection', (e) => report('unhandled', String(e.reason)));
    const pill = document.querySelector('.pill');
    const box = pill.getBoundingClientRect();
    report('ready', {text: pill.textContent.replace(/\s+/g, ' ').trim(), right: box.right, bottom: box.bottom,
                     width: innerWidth, height: innerHeight});)"));
  ASSERT_TRUE(ready);
  EXPECT_EQ(*(*ready)["text"].as_string(), "📸 Compare pending — take 2nd screenshot Capture Cancel");
  // Its window has a fixed size: a pill wider than that loses its last button.
  EXPECT_LE((*ready)["right"].as_f64().value_or(1e9), (*ready)["width"].as_f64().value_or(0)) << json::write_compact(*ready);
  EXPECT_LE((*ready)["bottom"].as_f64().value_or(1e9), (*ready)["height"].as_f64().value_or(0)) << json::write_compact(*ready);

  ASSERT_TRUE(widget->eval("document.getElementById('captureBtn').click();"));
  EXPECT_TRUE(called(R"(take_screenshot {"screenshotType":"area"})")) << testing::PrintToString(commands_.calls());
  ASSERT_TRUE(widget->eval("document.getElementById('cancelBtn').click();"));
  EXPECT_TRUE(called("clear_compare_state {}")) << testing::PrintToString(commands_.calls());
  // A last round trip: anything the refusal set off has run by now.
  ASSERT_TRUE(ask(*widget, "after", with_report("report('after', true);")));
  EXPECT_FALSE(handler_.report("unhandled")) << json::write_compact(*handler_.report("unhandled"));
}

// An opaque RGBA frame, as captures are (canvases keep premultiplied alpha, so only opaque pixels
// come back exact), different at neighbouring pixels and for each seed.
std::vector<uint8_t> opaque_frame(uint32_t width, uint32_t height, uint32_t seed) {
  std::vector<uint8_t> rgba(std::size_t{width} * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = rgba.data() + (std::size_t{y} * width + x) * 4;
      p[0] = static_cast<uint8_t>(x * 7 + seed);
      p[1] = static_cast<uint8_t>(y * 13 + seed * 3);
      p[2] = static_cast<uint8_t>((x ^ y) + seed * 5);
      p[3] = 0xff;
    }
  }
  return rgba;
}

// 32-bit FNV-1a, the same sum the page computes over its canvas.
uint32_t fnv1a(const std::vector<uint8_t>& bytes) {
  uint32_t h = 2166136261u;
  for (uint8_t b : bytes) h = (h ^ b) * 16777619u;
  return h;
}

// The area overlay with its pixels served through the raw reply path, as the program serves a
// capture: `get_overlay_raw_data` answers the bytes set for the next show.
class AreaOverlayPage : public ProgramPagesFixture {
 protected:
  static constexpr uint32_t kWidth = 640, kHeight = 400;

  AreaOverlayPage() {
    commands_.answer_with([this](shell::Call& call) {
      if (call.command != "get_overlay_raw_data") return false;
      std::lock_guard lock(mutex_);
      call.respond(shell::RawReply{pixels_});
      return true;
    });
  }

  void SetUp() override {
    ProgramPagesFixture::SetUp();
    if (IsSkipped()) return;
    app_->listen("analytics", [this](const json::Value& payload) {
      const json::Value* name = payload.find("name");
      const json::Value* props = payload.find("props");
      std::lock_guard lock(mutex_);
      events_.emplace_back(name && name->as_string() ? *name->as_string() : "", props ? *props : json::Value());
    });
    shell::WindowOptions options;
    options.label = "area-overlay-0";
    options.url = "/area-overlay/dist/index.html?monitor=0";
    options.title = "Area Selection Overlay";
    options.size = {double(kWidth), double(kHeight)};
    options.visible = true;
    auto made = app_->create_window(options);
    ASSERT_TRUE(made) << made.error();
    overlay_ = *made;
    // The page may still be loading when the first script arrives: ask until it has its functions.
    const std::string probe = with_report("if (window.__showOverlay && window.__resetOverlay) report('loaded', true);");
    auto next_ask = std::chrono::steady_clock::now();
    ASSERT_TRUE(pump_until([&] {
      if (handler_.report("loaded")) return true;
      if (std::chrono::steady_clock::now() >= next_ask) {
        (void)overlay_->eval(probe);
        next_ask = std::chrono::steady_clock::now() + 500ms;
      }
      return false;
    })) << "the area overlay never loaded";
  }

  // Resets and shows the overlay as the program does, with `pixels` as the reply, and answers the
  // usage event that ends the show (shown or failed) with its props.
  std::pair<std::string, json::Value> show(std::vector<uint8_t> pixels) {
    {
      std::lock_guard lock(mutex_);
      pixels_ = std::make_shared<const std::vector<uint8_t>>(std::move(pixels));
      events_.clear();
    }
    EXPECT_TRUE(overlay_->eval(vx::fmt("window.__resetOverlay(); window.__showOverlay(0, {}, {}, 'user-1', false, false);",
                                       kWidth, kHeight)));
    std::pair<std::string, json::Value> ended;
    EXPECT_TRUE(pump_until([&] {
      std::lock_guard lock(mutex_);
      for (const auto& event : events_) {
        if (event.first == "desktop_capture_overlay_shown" || event.first == "desktop_capture_overlay_failed") {
          ended = event;
          return true;
        }
      }
      return false;
    })) << "the show never ended";
    return ended;
  }

  // The window's pixels as RGB rows, read back from the X server.
  std::vector<uint8_t> on_screen(const char* save_as = nullptr) {
    GdkWindow* gdk = gdk_of(*overlay_);
    if (!gdk || !gdk_window_is_viewable(gdk)) return {};
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
    if (!shot) return {};
    std::vector<uint8_t> rgb;
    const int w = gdk_pixbuf_get_width(shot), h = gdk_pixbuf_get_height(shot);
    const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
    for (int y = 0; y < h; ++y) {
      const guchar* row = gdk_pixbuf_get_pixels(shot) + std::size_t(y) * stride;
      for (int x = 0; x < w; ++x) rgb.insert(rgb.end(), row + x * channels, row + x * channels + 3);
    }
    if (save_as) {
      std::filesystem::create_directories(VEXAMORA_ARTIFACTS);
      gdk_pixbuf_save(shot, (std::filesystem::path(VEXAMORA_ARTIFACTS) / save_as).c_str(), "png", nullptr, nullptr);
    }
    g_object_unref(shot);
    return rgb;
  }

  std::mutex mutex_;
  std::shared_ptr<const std::vector<uint8_t>> pixels_;
  std::vector<std::pair<std::string, json::Value>> events_;
  shell::WindowPtr overlay_;
};

TEST_F(AreaOverlayPage, PaintsTheRawFrameExactlyOnItsCanvasAndOnTheScreen) {
  const std::vector<uint8_t> frame = opaque_frame(kWidth, kHeight, 11);
  const auto [event, props] = show(frame);
  ASSERT_EQ(event, "desktop_capture_overlay_shown") << json::write_compact(props);
  EXPECT_EQ(props.find("monitor_index") ? json::write_compact(*props.find("monitor_index")) : "", "0");
  EXPECT_TRUE(called(R"(log_to_terminal {"level":"debug","message":"Screenshot ready — user can now select"})"))
      << testing::PrintToString(commands_.calls());

  // The canvas holds the reply's bytes, unchanged.
  auto canvas = ask(*overlay_, "canvas", with_report(R"(
    const c = document.getElementById('screenshot-canvas');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let h = 2166136261;
    for (let i = 0; i < d.length; i++) h = Math.imul(h ^ d[i], 16777619) >>> 0;
    report('canvas', {size: [c.width, c.height], sum: h});)"));
  ASSERT_TRUE(canvas);
  EXPECT_EQ(json::write_compact(*canvas), vx::fmt(R"({{"size":[{},{}],"sum":{}}})", kWidth, kHeight, fnv1a(frame)));

  // Without the dimming and the instructions on top, the window shows the frame pixel for pixel.
  ASSERT_TRUE(overlay_->eval(R"(for (const id of ['overlay-dark', 'instructions'])
    document.getElementById(id).style.display = 'none';)"));
  std::vector<uint8_t> expected;
  for (std::size_t i = 0; i < frame.size(); i += 4) expected.insert(expected.end(), &frame[i], &frame[i + 3]);
  std::vector<uint8_t> seen;
  EXPECT_TRUE(pump_until([&] { return (seen = on_screen()) == expected; }))
      << seen.size() / 3 << " pixels on screen for " << expected.size() / 3;
  if (seen != expected) (void)on_screen("area-overlay-raw-frame.png");
}

TEST_F(AreaOverlayPage, AReplyOfTheWrongLengthFailsTheShowAndPaintsNothing) {
  // A good frame first, so a failed show has something to take away.
  ASSERT_EQ(show(opaque_frame(kWidth, kHeight, 3)).first, "desktop_capture_overlay_shown");
  std::vector<uint8_t> short_by_a_pixel = opaque_frame(kWidth, kHeight, 5);
  short_by_a_pixel.resize(short_by_a_pixel.size() - 4);
  const auto [event, props] = show(std::move(short_by_a_pixel));
  ASSERT_EQ(event, "desktop_capture_overlay_failed") << json::write_compact(props);
  const std::string expected_error = vx::fmt("the pixel reply has {} bytes, {} expected for {}x{}",
                                             kWidth * kHeight * 4 - 4, kWidth * kHeight * 4, kWidth, kHeight);
  EXPECT_EQ(json::write_compact(props),
            vx::fmt(R"({{"surface":"area","annotation_count":0,"monitor_index":0,"error_message":"{}"}})", expected_error));
  EXPECT_TRUE(called(vx::fmt(R"(log_to_terminal {{"level":"error","message":"__showOverlay failed: Error: {}"}})",
                             expected_error)))
      << testing::PrintToString(commands_.calls());
  // Nothing is left on the canvas, and a press starts no selection.
  auto after = ask(*overlay_, "after", with_report(R"(
    const c = document.getElementById('screenshot-canvas');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    c.dispatchEvent(new MouseEvent('mousedown', {bubbles: true, button: 0, clientX: 100, clientY: 100}));
    report('after', {painted: d.some((v) => v !== 0), cursor: document.body.style.cursor});)"));
  ASSERT_TRUE(after);
  EXPECT_EQ(json::write_compact(*after), R"({"painted":false,"cursor":"crosshair"})");
  EXPECT_TRUE(called(R"(log_to_terminal {"level":"warn","message":"Selection blocked: screenshot not ready yet"})"))
      << testing::PrintToString(commands_.calls());
}

}  // namespace
}  // namespace vxtest
