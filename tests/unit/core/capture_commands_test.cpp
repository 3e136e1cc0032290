// The capture commands on the fakes: every way out of both (reply, cache, overlays, clipboard,
// notifications), the crop, and which image carries the watermarks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/commands.hpp"
#include "lib/dispatcher.hpp"
#include "platform/clipboard/fake_clipboard.hpp"
#include "platform/notifications/fake_notifier.hpp"
#include "platform/save_dialog/fake_save_dialog.hpp"
#include "platform/screen/fake_screen.hpp"
#include "screenshot/capture_commands.hpp"
#include "shell/fake_app.hpp"
#include "support/base64.hpp"
#include "support/image.hpp"
#include "support/log.hpp"

namespace {

namespace fs = std::filesystem;
using vx::platform::clipboard::ClipImage;
using vx::platform::clipboard::ClipPng;
using vx::platform::clipboard::FakeClipboard;
using vx::platform::notifications::FakeNotifier;
using vx::platform::save_dialog::FakeSaveDialog;
using vx::screenshot::CachedScreenshot;

// The log target that logged() looks for, together with level Info.
constexpr const char* kTarget = "vexamora_lib::screenshot";
// The full text for monitor 0. It is also the answer when nothing was ever cached for that
// monitor.
constexpr const char* kExpired0 = "No pre-captured screenshot found for monitor index: 0. Screenshot may have expired.";

// W × H pixels whose bytes tell their position: R = x, G = y, B = 7, A = 255.
CachedScreenshot capture(uint32_t w, uint32_t h) {
  // Held by a shared pointer because a cache entry shares its pixels rather than owning them
  // alone.
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  for (uint32_t y = 0; y < h; ++y) {
    // The casts wrap at 256, so positions are unambiguous up to 256 pixels a side; the largest
    // capture used here is 200 × 100.
    for (uint32_t x = 0; x < w; ++x) bytes->insert(bytes->end(), {uint8_t(x), uint8_t(y), 7, 255});
  }
  return CachedScreenshot{bytes, w, h};
}

// Wires the commands to fakes. Members are initialised from top to bottom, so dir has to come
// before app, clock before runtime, and both app and runtime before dispatcher.
struct Harness {
  std::shared_ptr<vx::ManualClock> clock = std::make_shared<vx::ManualClock>();
  fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "vx-capture-XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  vx::shell::FakeApp app{dir};
  vx::ManualRuntime runtime{clock};
  vx::lib::Dispatcher dispatcher{app, runtime};
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
  std::shared_ptr<FakeSaveDialog> dialog = std::make_shared<FakeSaveDialog>();
  std::shared_ptr<vx::log::CapturingSink> logs = std::make_shared<vx::log::CapturingSink>();
  std::shared_ptr<vx::screenshot::Screenshots> s;

  Harness() {
    vx::log::reset_logger_for_tests();
    vx::log::install_logger(logs);
    vx::lib::register_commands(dispatcher);
    // The explicit type files each fake under its interface, which is what the commands are
    // written against.
    app.manage<vx::platform::clipboard::Clipboard>(clipboard);
    app.manage<vx::platform::notifications::Notifier>(notifier);
    app.manage<vx::platform::save_dialog::SaveDialog>(dialog);
    vx::screenshot::ScreenshotServices services;
    services.screen = std::make_shared<vx::platform::screen::FakeScreen>();
    services.clock = clock;
    // Fixed answers for the token and the user, so no stored session is needed.
    services.access_token = [](vx::shell::App&) { return vx::Result<std::string>(std::string("tok")); };
    services.user_id = [](vx::shell::App&) { return std::optional<std::string>("user-1"); };
    services.temp_dir = dir;
    s = std::make_shared<vx::screenshot::Screenshots>(std::move(services));
    app.manage(s);
    // Two full overlays, two area overlays and a compare widget, so a test can tell which group a
    // command hides and which it leaves.
    for (const char* label : {"overlay-0", "overlay-1", "area-overlay-0", "area-overlay-1", "compare-widget-0"}) {
      EXPECT_TRUE(app.create_window({.label = label}).ok());
    }
  }
  ~Harness() {
    vx::log::reset_logger_for_tests();
    std::error_code ec;
    // The overload with an error code does not throw on a failed removal, which matters in a
    // destructor.
    fs::remove_all(dir, ec);
  }

  void cache(std::map<uint64_t, CachedScreenshot> entries) {
    // Replaces the whole map, so entries of an earlier step do not linger. The lock is held until
    // the function returns.
    auto c = s->state.cache.lock();
    *c = std::move(entries);
  }
  size_t cached() { return s->state.cache.lock()->size(); }
  // The window must exist, since the pointer is not checked. A failed visibility query counts as
  // hidden.
  bool visible(const char* label) { return app.fake_window(label)->is_visible().value_or(false); }

  // The reply as JSON text, or "error: " and the failure text; tasks and timers run to their end.
  std::string call(const std::string& command, const std::string& args) {
    std::vector<vx::shell::Reply> replies;
    // args must be valid JSON. The callback refers to the local list, so the runtime is drained
    // before the list goes away.
    dispatcher.handle({command, *vx::json::parse(args), "overlay-0", [&](vx::shell::Reply r) { replies.push_back(r); }});
    runtime.run_until_idle();
    // No reply and several replies both give this text, which matches no expected answer.
    if (replies.size() != 1) return "<no single reply>";
    if (auto* f = std::get_if<vx::shell::FailureReply>(&replies[0])) return "error: " + f->message;
    return vx::json::write_compact(std::get<vx::shell::JsonReply>(replies[0]).value);
  }
  std::string full(const std::string& args) { return call("capture_full_screen", args); }
  std::string area(int x, int y, int w, int h, const std::string& action) {
    // The action goes in unescaped, so it must not contain quotes or backslashes. Doubled braces
    // stand for single ones in the format text.
    return call("capture_area_screenshot", vx::fmt(R"({{"monitorIndex":0,"x":{},"y":{},"width":{},"height":{},"action":"{}"}})",
                                                   x, y, w, h, action));
  }
  bool logged(std::string_view m) { return logs->contains(vx::log::Level::Info, kTarget, m); }
};

TEST(CaptureFullScreen, CopyAnswersAtOnceHidesEveryFullOverlayAndEmptiesTheCache) {
  Harness h;
  h.cache({{0, capture(4, 3)}, {1, capture(2, 2)}});
  // A missing action and a null one both mean a direct copy.
  for (const char* args : {R"({"monitorIndex":0})", R"({"monitorIndex":0,"action":null})"}) {
    // The first pass empties the cache, so the second has to fill it again; before the first pass
    // it is already full.
    if (h.cached() == 0) h.cache({{0, capture(4, 3)}, {1, capture(2, 2)}});
    EXPECT_EQ(h.full(args), R"("Screenshot copied to clipboard.")") << args;
  }
  EXPECT_EQ(h.cached(), 0u);
  // Two entries were cached; the command takes the one for monitor 0, which leaves 1 to clean up.
  EXPECT_TRUE(h.logged("🧹 Cleaned up 1 remaining pre-captured screenshot(s) from memory"));
  EXPECT_FALSE(h.visible("overlay-0") || h.visible("overlay-1"));
  // The overlay of the other monitor is reset as well, through a script that does nothing if the
  // page lacks the function.
  EXPECT_EQ(h.app.fake_window("overlay-1")->scripts().back(), "if(window.__resetFullOverlay) window.__resetFullOverlay()");
  // A full-screen capture leaves the area overlays and the compare widget alone.
  EXPECT_TRUE(h.visible("area-overlay-0") && h.visible("compare-widget-0"));
  ASSERT_FALSE(h.clipboard->writes().empty());
  EXPECT_EQ(std::get<ClipImage>(h.clipboard->writes().back()), (ClipImage{4, 3, *capture(4, 3).rgba}));
  EXPECT_EQ(h.notifier->shown().back().title, "Screenshot Copied");
}

TEST(CaptureFullScreen, AMissingOrShortEntryFailsAndLeavesTheOverlays) {
  Harness h;
  EXPECT_EQ(h.full(R"({"monitorIndex":0})"), std::string("error: ") + kExpired0);
  EXPECT_TRUE(h.visible("overlay-0"));
  auto short_entry = capture(4, 3);
  // The buffer holds 4 × 3 × 4 = 48 bytes, while a height of 4 calls for 64, so no image can be
  // made from it.
  short_entry.height = 4;
  h.cache({{0, short_entry}, {1, capture(2, 2)}});
  EXPECT_EQ(h.full(R"({"monitorIndex":0})"), "error: Failed to create RGBA image from the image buffer");
  EXPECT_EQ(h.cached(), 1u);  // the taken entry is gone, the other stays
  EXPECT_TRUE(h.visible("overlay-0"));
}

TEST(CaptureFullScreen, SaveWritesByExtensionAndACancelIsASuccess) {
  Harness h;
  h.dialog->cancel();
  h.cache({{0, capture(4, 3)}, {1, capture(2, 2)}});
  // A cancel is a normal reply, not a failure, and it tidies up like a finished save: empty cache,
  // hidden overlay.
  EXPECT_EQ(h.full(R"({"monitorIndex":0,"action":"save"})"), R"("Save cancelled by user")");
  EXPECT_EQ(h.cached(), 0u);
  EXPECT_FALSE(h.visible("overlay-0"));

  struct Case {
    const char* name;
    std::optional<vx::image::Format> format;  // none: the save fails and the cache stays
  };
  // The extension picks the format without regard to case, and jfif counts as JPEG. No extension,
  // or an unknown one such as bmpx, fails without leaving a file.
  for (const Case& c : {Case{"shot.PNG", vx::image::Format::Png}, Case{"shot.jfif", vx::image::Format::Jpeg},
                        Case{"shot.webp", vx::image::Format::WebP}, Case{"shot", std::nullopt},
                        Case{"shot.bmpx", std::nullopt}}) {
    h.cache({{0, capture(4, 3)}, {1, capture(2, 2)}});
    h.dialog->choose(h.dir / c.name);
    const std::string reply = h.full(R"({"monitorIndex":0,"action":"save"})");
    if (!c.format) {
      EXPECT_TRUE(reply.starts_with("error: Failed to save screenshot: ")) << reply;
      // The entry for monitor 0 was taken before the save failed; the one for monitor 1 is still
      // there.
      EXPECT_EQ(h.cached(), 1u) << c.name;
      EXPECT_FALSE(fs::exists(h.dir / c.name));
      h.cache({});
      continue;
    }
    EXPECT_EQ(reply, vx::fmt(R"("Screenshot saved to: {}")", (h.dir / c.name).string())) << c.name;
    std::ifstream in(h.dir / c.name, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    // Reads the format from the content, so a file with the right name but the wrong encoding is
    // caught.
    EXPECT_EQ(vx::image::sniff(bytes), c.format) << c.name;
    // PNG is lossless, so its pixels can be compared byte for byte; JPEG cannot promise that.
    if (c.format == vx::image::Format::Png) {
      EXPECT_EQ(vx::image::decode(bytes, 1 << 20)->pixels, *capture(4, 3).rgba);
    }
    EXPECT_EQ(h.cached(), 0u);
  }
  EXPECT_EQ(h.notifier->shown().back().title, "Screenshot Saved");
}

TEST(CaptureFullScreen, WatermarksGoOnTheDeliveredImageButNotToTheEditor) {
  Harness h;
  // A red 1 × 1 mark at the top left: 30 px is the smaller side, so it is drawn 6 × 6.
  const auto red = vx::image::encode_png(std::vector<uint8_t>{255, 0, 0, 255}, 1, 1, 6);
  const auto mark = vx::fmt(
      R"([{{"id":"w1","user_id":"u","name":"Red","position":"top-left","size":1,"opacity":1,"enabled":true,)"
      R"("image_url":"","image_data":"data:image/png;base64,{}"}}])",
      vx::base64::encode(std::span<const uint8_t>(*red)));
  // Goes into the app's data folder after the harness is built, so the command has to pick it up
  // when it runs.
  std::ofstream(h.dir / "watermark.json") << mark;

  h.cache({{0, capture(40, 30)}});
  // A capital C gives the same reply as leaving the action out.
  EXPECT_EQ(h.call("capture_full_screen", R"({"monitorIndex":0,"action":"Copy"})"), R"("Screenshot copied to clipboard.")");
  const auto copied = std::get<ClipImage>(h.clipboard->writes().back());
  EXPECT_EQ(std::vector<uint8_t>(copied.rgba.begin(), copied.rgba.begin() + 4), (std::vector<uint8_t>{255, 0, 0, 255}));
  // Pixel 6 of the first row starts at byte 24, and its red value is its x, 6. The mark therefore
  // covers x from 0 to 5.
  EXPECT_EQ(copied.rgba[6 * 4], 6) << "the seventh pixel is the capture's";
  EXPECT_TRUE(h.logged("✅ Screenshot copied to clipboard"));

  h.cache({{0, capture(40, 30)}});
  EXPECT_EQ(h.full(R"({"monitorIndex":0,"action":"edit"})"), R"("Screenshot copied to clipboard and editor opened.")");
  // For the editor the clipboard gets an encoded PNG rather than raw pixels, and the comparison
  // with the plain capture shows that it has no mark.
  const auto png = std::get<ClipPng>(h.clipboard->writes().back());
  EXPECT_EQ(vx::image::decode(png.bytes, 1 << 20)->pixels, *capture(40, 30).rgba);
  auto editor = h.app.fake_window("editor");
  ASSERT_NE(editor, nullptr);
  const std::string sent = vx::base64::encode(std::span<const uint8_t>(png.bytes));
  bool found = false;
  // Searches all scripts, since the image need not be in the first or last one sent to the window.
  for (const auto& script : editor->scripts()) found = found || script.find(sent) != std::string::npos;
  EXPECT_TRUE(found) << "the editor gets the same PNG";
}

TEST(CaptureFullScreen, AFailedDirectCopyKeepsTheOtherEntries) {
  Harness h;
  h.cache({{0, capture(4, 3)}, {1, capture(2, 2)}});
  h.clipboard->fail_next("clipboard refused");
  // An empty action is a direct copy too. The failed call uses up its own entry, but the cleanup
  // of the others does not happen.
  EXPECT_EQ(h.full(R"({"monitorIndex":0,"action":""})"), "error: Failed to set clipboard image: clipboard refused");
  EXPECT_EQ(h.cached(), 1u);
}

TEST(CaptureAreaScreenshot, CropsAsWrittenAndRefusesAnEmptySelection) {
  struct Case {
    int x, y, w, h;
    uint32_t want_x, want_y, want_w, want_h;  // want_w 0: "Invalid selection area"
  };
  // With x = -40 and width 100, x becomes 0 and the width stays 100 rather than shrinking to 60.
  // At 190,95 the 200 × 100 capture has 10 columns and 5 rows left, so a 100 × 100 request is cut
  // to 10 × 5.
  const Case cases[] = {
      {10, 5, 20, 10, 10, 5, 20, 10},   // inside
      {-40, 10, 100, 50, 0, 10, 100, 50},  // a negative edge moves the selection, the size stays
      {190, 95, 100, 100, 190, 95, 10, 5},  // cut at the far edges
      {250, 0, 10, 10, 0, 0, 0, 0},     // outside
      {0, 0, 0, 10, 0, 0, 0, 0},        // empty
  };
  for (const Case& c : cases) {
    // A new harness for each row, because a successful capture hides the overlays and a later row
    // needs them visible.
    Harness h;
    h.cache({{0, capture(200, 100)}, {1, capture(2, 2)}});
    const std::string reply = h.area(c.x, c.y, c.w, c.h, "direct");
    if (c.want_w == 0) {
      EXPECT_EQ(reply, "error: Invalid selection area") << c.x << "," << c.y;
      // A refused selection leaves the area overlay on screen.
      EXPECT_TRUE(h.visible("area-overlay-0"));
      continue;
    }
    EXPECT_EQ(reply, R"("Screenshot copied to clipboard.")");
    const auto image = std::get<ClipImage>(h.clipboard->writes().back());
    ASSERT_EQ(image.width, c.want_w);
    ASSERT_EQ(image.height, c.want_h);
    EXPECT_EQ(image.rgba[0], c.want_x);
    EXPECT_EQ(image.rgba[1], c.want_y);
    // The last pixel gives the far corner. For the first row that is x = 10 + 20 - 1 = 29 and y =
    // 5 + 10 - 1 = 14, so a shifted or wrongly sized crop shows up.
    const size_t last = image.rgba.size() - 4;
    EXPECT_EQ(image.rgba[last], c.want_x + c.want_w - 1);
    EXPECT_EQ(image.rgba[last + 1], c.want_y + c.want_h - 1);
    EXPECT_FALSE(h.visible("area-overlay-0") || h.visible("area-overlay-1"));
    // The reverse of the full-screen command: here the full overlays stay and the area overlays
    // go.
    EXPECT_TRUE(h.visible("overlay-0") && h.visible("compare-widget-0"));
    EXPECT_EQ(h.cached(), 0u);
  }
}

TEST(CaptureAreaScreenshot, ActionsDeliverTheSelectionWithoutASavedNotification) {
  Harness h;
  // An overlay file in the temporary folder, with an index that has no cache entry; the area
  // command still deletes it.
  std::ofstream(h.dir / "vexamora-overlay-3.raw") << "x";
  h.cache({{0, capture(20, 10)}});
  EXPECT_EQ(h.area(2, 3, 4, 5, "copy"), R"("Screenshot copied to clipboard.")");
  EXPECT_FALSE(fs::exists(h.dir / "vexamora-overlay-3.raw"));
  EXPECT_EQ(std::get<ClipImage>(h.clipboard->writes().back()).width, 4u);

  h.cache({{0, capture(20, 10)}});
  h.dialog->choose(h.dir / "cut.png");
  const auto shown_before = h.notifier->shown().size();
  EXPECT_EQ(h.area(2, 3, 4, 5, "save"), vx::fmt(R"("Screenshot saved to: {}")", (h.dir / "cut.png").string()));
  // Saving a selection shows no notification, unlike saving a full screen.
  EXPECT_EQ(h.notifier->shown().size(), shown_before);

  h.cache({{0, capture(20, 10)}});
  EXPECT_EQ(h.area(2, 3, 4, 5, "edit"), R"("Screenshot copied to clipboard and editor opened.")");
  const auto png = std::get<ClipPng>(h.clipboard->writes().back());
  // The editor path gets the selection, 4 pixels wide, and not the 20-pixel capture.
  EXPECT_EQ(vx::image::decode(png.bytes, 1 << 20)->width, 4u);
  // The action is required for an area, while the full-screen command accepts a call without it.
  EXPECT_EQ(h.call("capture_area_screenshot", R"({"monitorIndex":0,"x":0,"y":0,"width":1,"height":1})"),
            "error: invalid args `action` for command `capture_area_screenshot`: command capture_area_screenshot missing "
            "required key action");
}

}  // namespace
