// The program's start as a user sees it: the process and its main window as the desktop knows
// them, the start-at-login entry, a second start handed to the running instance (also from a
// shell without a display), the tray awaited while the page loads, and a clean stop on SIGTERM.

#include <cstdlib>
#include <sstream>

#include "integration/desktop.hpp"
#include "integration/shell_test_support.hpp"
#include "integration/program_on_bus.hpp"
#include "integration/tray_watcher.hpp"
#include "tray/product_icon.hpp"

namespace vxtest {
namespace {

// The X window of the program's main window; "" until it has one.
std::string main_window_of(pid_t pid) {
  const std::string ids =
      run_capture("xdotool search --all --pid " + std::to_string(pid) + " --name '^Vexamora$' 2>/dev/null");
  return ids.substr(0, ids.find('\n'));
}

bool main_visible(pid_t pid) {
  return !run_capture("xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
                      " --name '^Vexamora$' 2>/dev/null")
              .empty();
}

std::string xprop(const std::string& window, const std::string& args) {
  return run_capture("xprop -id " + window + " " + args + " 2>/dev/null");
}

// The numbers of a property printed as 32-bit cardinals.
std::vector<unsigned long> cardinals(const std::string& window, const std::string& property) {
  const std::string text = xprop(window, "-f " + property + " 32c " + property);
  std::vector<unsigned long> out;
  const auto eq = text.find(" = ");
  if (eq == std::string::npos) return out;
  std::istringstream in(text.substr(eq + 3));
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::strtoul(item.c_str(), nullptr, 10));
  return out;
}

// _NET_WM_ICON holds the 32-pixel product mark (width, height, then ARGB pixels, per size).
bool icon_is_the_product_mark(const std::vector<unsigned long>& icon) {
  const auto mark = vx::tray::product_icon();
  for (size_t at = 0; at + 2 <= icon.size();) {
    const unsigned long w = icon[at], h = icon[at + 1];
    if (at + 2 + w * h > icon.size()) return false;
    if (w == mark.width && h == mark.height) {
      for (size_t i = 0; i < w * h; ++i) {
        const uint8_t* p = &mark.rgba[i * 4];
        const unsigned long argb = (unsigned long)p[3] << 24 | p[0] << 16 | p[1] << 8 | p[2];
        if (icon[at + 2 + i] != argb) return false;
      }
      return true;
    }
    at += 2 + w * h;
  }
  return false;
}

TEST(Startup, TheDesktopKnowsTheProgramAndASecondStartOnlyAsksForAttention) {
  ASSERT_TRUE(has_display()) << "integration tests need a display: run tools/test";
  const auto home = fresh_dir("vx-startup");
  const auto log = home / "first.txt";
  Process app(program_in(home, log));
  ASSERT_GT(app.pid(), 0);
  EXPECT_TRUE(wait_until([&] { return read_file(log).find("Page loaded in main") != std::string::npos; }))
      << read_file(log);

  // The process keeps the program's name, so ps, pgrep and killall find it.
  const std::string found = "\n" + run_capture("pgrep -x vexamora") + "\n";
  EXPECT_NE(found.find("\n" + std::to_string(app.pid()) + "\n"), std::string::npos) << found;

  // Panels and task switchers find the mark and the launcher through the window.
  std::string window;
  ASSERT_TRUE(wait_until([&] { return !(window = main_window_of(app.pid())).empty(); }));
  EXPECT_EQ(xprop(window, "WM_CLASS"), R"(WM_CLASS(STRING) = "com.vexamora.app", "com.vexamora.app")");
  EXPECT_TRUE(icon_is_the_product_mark(cardinals(window, "_NET_WM_ICON")));

  // The start-at-login entry is written on the first start, with the hidden-start argument.
  const std::string entry = read_file(home / "config" / "autostart" / "com.vexamora.app.desktop");
  EXPECT_NE(entry.find("--minimized"), std::string::npos) << entry;

  // A second start from a shell without a display hands over and ends with 0. The minimized
  // main only hears the focus request: it asks for attention and stays minimized.
  ASSERT_EQ(run_capture("xdotool windowminimize " + window + " && echo ok"), "ok");
  ASSERT_TRUE(wait_until([&] { return xprop(window, "WM_STATE").find("Iconic") != std::string::npos; }));
  Process second(with_env({"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"}, program_in(home, home / "second.txt")));
  EXPECT_EQ(second.wait(), 0) << read_file(home / "second.txt");
  EXPECT_TRUE(wait_until([&] {
    const auto hints = cardinals(window, "WM_HINTS");
    return !hints.empty() && (hints[0] & 256) != 0;  // UrgencyHint
  })) << xprop(window, "WM_HINTS");
  EXPECT_NE(xprop(window, "WM_STATE").find("Iconic"), std::string::npos) << "the second start restored main";
  EXPECT_EQ(kill(app.pid(), 0), 0);

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

const std::string kPageLoaded = "Page loaded in main";
const std::string kTrayUnavailable = "System tray unavailable, continuing without it: ";
const std::string kHiding = "Launched with --minimized flag, hiding main window";

TEST(Startup, MainShowsItsPageWhileNoTrayHostRuns) {
  ASSERT_TRUE(has_display()) << "integration tests need a display: run tools/test";
  ProgramOnBus p(std::nullopt, "--minimized");
  ASSERT_TRUE(wait_until([&] { return p.logged(kPageLoaded) && p.logged(kTrayUnavailable); })) << read_file(p.log);
  // Without a tray main stays shown, --minimized or not: there would be no way back to it.
  EXPECT_TRUE(wait_until([&] { return main_visible(p.app->pid()); }));
  EXPECT_FALSE(p.logged(kHiding));
  p.app->signal(SIGTERM);
  EXPECT_EQ(p.app->wait(), 0) << read_file(p.log);
}

TEST(Startup, TheEventLoopRunsBetweenTheTraysAttempts) {
  ASSERT_TRUE(has_display()) << "integration tests need a display: run tools/test";
  ProgramOnBus p(false, "");
  ASSERT_TRUE(p.watcher && p.watcher->ready());
  // Right after the first attempt, a SIGTERM ends the program through its event loop, before the
  // tray's last attempt: a loop held by the attempts would see it only after the tray gave up.
  ASSERT_TRUE(wait_until([&] { return p.watcher->host_queries() >= 1; })) << read_file(p.log);
  p.app->signal(SIGTERM);
  EXPECT_EQ(p.app->wait(), 0) << read_file(p.log);
  EXPECT_FALSE(p.logged(kTrayUnavailable)) << read_file(p.log);
  EXPECT_LT(p.watcher->host_queries(), 4);
}

TEST(Startup, WithATrayHostMinimizedStartsHideMain) {
  ASSERT_TRUE(has_display()) << "integration tests need a display: run tools/test";
  ProgramOnBus p(true, "--minimized");
  ASSERT_TRUE(p.watcher && p.watcher->ready());
  ASSERT_TRUE(wait_until([&] { return p.logged(kHiding); })) << read_file(p.log);
  EXPECT_TRUE(wait_until([&] { return !main_window_of(p.app->pid()).empty() && !main_visible(p.app->pid()); }));
  EXPECT_TRUE(wait_until([&] { return p.logged(kPageLoaded); }));
  EXPECT_FALSE(p.logged(kTrayUnavailable));
  p.app->signal(SIGTERM);
  EXPECT_EQ(p.app->wait(), 0) << read_file(p.log);
}

}  // namespace
}  // namespace vxtest
