// The page commands' clipboard copies on a real X display: the GTK clipboard owned by this
// process's main loop, read back by another program (xclip), and the "Screenshot Copied"
// notification reaching a notification server on a bus of the test's own.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "integration/notification_server.hpp"
#include "integration/tray_watcher.hpp"
#include "platform/notifications/dbus_notifier.hpp"
#include "screenshot/clipboard_commands.hpp"
#include "shell/fake_app.hpp"
#include "shell/gtk/gtk_clipboard.hpp"
#include "support/base64.hpp"
#include "support/image.hpp"

namespace {

using vx::shell::gtk::GtkSystemClipboard;
using vxtest::NotificationServer;

// What a program prints, read on a thread of its own while the main loop serves the clipboard.
class Reader {
 public:
  explicit Reader(std::string command) {
    thread_ = std::thread([this, command = std::move(command)] {
      std::string out;
      if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        status_ = pclose(pipe);
      }
      std::lock_guard lock(mu_);
      output_ = std::move(out);
      done_ = true;
    });
  }
  ~Reader() { thread_.join(); }
  bool done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  std::string output() {
    std::lock_guard lock(mu_);
    return output_;
  }
  int status() const { return status_; }

 private:
  std::thread thread_;
  std::mutex mu_;
  bool done_ = false;
  std::string output_;
  int status_ = -1;
};

class ClipboardOnDisplay : public testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    server_loop.invoke([this] { server = std::make_unique<NotificationServer>(bus.address()); });
    ASSERT_TRUE(server->ready());
    main = std::make_unique<vx::ScheduledMainThread>([](vx::Job job) {
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer p) {
            (*static_cast<vx::Job*>(p))();
            return G_SOURCE_REMOVE;
          },
          new vx::Job(std::move(job)), [](gpointer p) { delete static_cast<vx::Job*>(p); });
    });
    app.manage<vx::platform::clipboard::Clipboard>(std::make_shared<GtkSystemClipboard>(*main));
    app.manage<vx::platform::notifications::Notifier>(
        std::make_shared<vx::platform::notifications::DbusNotifier>(vx::platform::notifications::DbusNotifierOptions{
            .bus_address = bus.address()}));
  }
  void TearDown() override {
    if (server) server_loop.invoke([this] { server.reset(); });
  }

  // Runs the GTK main loop (this thread is its main thread) until `done`; the bound only keeps a
  // broken build from hanging.
  template <class Done>
  bool pump_until(Done done) {
    for (int i = 0; i < 200000 && !done(); ++i) g_main_context_iteration(nullptr, FALSE), g_usleep(50);
    return done();
  }

  // `command`'s output, read while this process serves the clipboard.
  std::string read_back(const std::string& command) {
    Reader reader(command + " 2>/dev/null");
    EXPECT_TRUE(pump_until([&] { return reader.done(); })) << command;
    EXPECT_EQ(reader.status(), 0) << command;
    return reader.output();
  }

  vxtest::PrivateBus bus;
  vxtest::LoopThread server_loop;
  std::unique_ptr<NotificationServer> server;
  std::unique_ptr<vx::ScheduledMainThread> main;
  vx::shell::FakeApp app;
  vx::PoolRuntime pool{vx::PoolOptions{.workers = 2}};
};

TEST_F(ClipboardOnDisplay, ImageCopyIsServedAsPngWithTheSamePixels) {
  // Every channel varies, alpha included, so a swapped or premultiplied channel cannot pass.
  vx::image::Rgba image{61, 37, {}};
  std::mt19937 random(13);
  for (size_t i = 0; i < size_t{image.width} * image.height * 4; ++i) image.pixels.push_back(uint8_t(random()));
  auto png = vx::image::encode_png(image.pixels, image.width, image.height, 6);
  ASSERT_TRUE(png.ok()) << png.error();
  const std::string text = vx::base64::encode(*png);

  auto answer = pool.spawn_task([&] { return vx::screenshot::copy_image_to_clipboard(app, text); });
  ASSERT_TRUE(pump_until([&] { return answer.ready() && !server->received().empty(); }));
  auto result = answer.get();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, vx::json::Value("Screenshot copied to clipboard."));
  ASSERT_EQ(server->received().size(), 1u);
  EXPECT_EQ(server->received()[0].summary, "Screenshot Copied");
  EXPECT_EQ(server->received()[0].body, "The screenshot has been copied to your clipboard");

  EXPECT_EQ(read_back("xclip -selection clipboard -t TARGETS -o").find("image/png") != std::string::npos, true);
  const std::string served = read_back("xclip -selection clipboard -t image/png -o");
  auto decoded = vx::image::decode_png(
      std::span(reinterpret_cast<const uint8_t*>(served.data()), served.size()), 1 << 24);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->width, image.width);
  EXPECT_EQ(decoded->height, image.height);
  EXPECT_TRUE(decoded->pixels == image.pixels);
}

TEST_F(ClipboardOnDisplay, TextCopyIsReadBackAndReplacesAnImage) {
  vx::image::Rgba dot{1, 1, {1, 2, 3, 4}};
  auto png = vx::image::encode_png(dot.pixels, 1, 1, 1);
  ASSERT_TRUE(png.ok());
  auto first = pool.spawn_task([&] { return vx::screenshot::copy_image_to_clipboard(app, vx::base64::encode(*png)); });
  ASSERT_TRUE(pump_until([&] { return first.ready() && !server->received().empty(); }));

  const std::string text = "Need help? support@vexamora.com — ünïcode ✓";
  auto answer = pool.spawn_task([&] { return vx::screenshot::copy_text_to_clipboard(app, text); });
  ASSERT_TRUE(pump_until([&] { return answer.ready(); }));
  auto result = answer.get();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, vx::json::Value("Text copied to clipboard."));
  EXPECT_EQ(read_back("xclip -selection clipboard -o"), text);
  EXPECT_EQ(read_back("xclip -selection clipboard -t TARGETS -o").find("image/png"), std::string::npos);
  EXPECT_EQ(server->received().size(), 1u);  // a text copy shows nothing
}

// The editor hand-over encodes once: those very bytes are what other programs get.
TEST_F(ClipboardOnDisplay, APngIsServedByteForByte) {
  vx::image::Rgba image{3, 2, {9, 8, 7, 255, 6, 5, 4, 3, 2, 1, 0, 128, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 0}};
  auto png = vx::image::encode_png(image.pixels, image.width, image.height, 9);
  ASSERT_TRUE(png.ok()) << png.error();
  auto clipboard = app.state<vx::platform::clipboard::Clipboard>();
  auto written = pool.spawn_blocking_task([&] { return clipboard->set_png(*png); });
  ASSERT_TRUE(pump_until([&] { return written.ready(); }));
  ASSERT_TRUE(written.get().ok());
  const std::string served = read_back("xclip -selection clipboard -t image/png -o");
  EXPECT_TRUE(std::vector<uint8_t>(served.begin(), served.end()) == *png);
}

// The start-up warm-up must not touch what another program put on the clipboard; the write after
// it works as any other.
TEST_F(ClipboardOnDisplay, TheStartUpWarmUpLeavesAnotherProgramsClipboardAlone) {
  const std::string theirs = "copied elsewhere before the start";
  // xclip keeps serving from the background until another owner takes the clipboard.
  ASSERT_EQ(std::system(("printf '%s' '" + theirs + "' | xclip -selection clipboard -i").c_str()), 0);
  EXPECT_EQ(read_back("xclip -selection clipboard -o"), theirs);
  auto clipboard = std::dynamic_pointer_cast<GtkSystemClipboard>(app.state<vx::platform::clipboard::Clipboard>());
  ASSERT_TRUE(clipboard);
  clipboard->warm_up();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  pump_until([&] { return std::chrono::steady_clock::now() >= until; });
  EXPECT_EQ(read_back("xclip -selection clipboard -o"), theirs);

  auto written = pool.spawn_blocking_task([&] { return clipboard->set_text("ours"); });
  ASSERT_TRUE(pump_until([&] { return written.ready(); }));
  ASSERT_TRUE(written.get().ok());
  EXPECT_EQ(read_back("xclip -selection clipboard -o"), "ours");
}

// Once the main loop runs no more work, a write fails instead of waiting for it.
TEST_F(ClipboardOnDisplay, AWriteAfterTheLoopEndedFails) {
  main->close();
  GtkSystemClipboard clipboard(*main);
  auto written = pool.spawn_blocking_task([&] { return clipboard.set_text("late"); }).get();
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), vx::MainThread::kNoMoreWork);
}

}  // namespace
