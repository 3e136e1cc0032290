/*
 * Drives the window event hook with a fake app, fake windows and a fake tray, and checks what
 * closing, moving and other events lead to. Closing main hides it while a tray icon exists and
 * otherwise lets it close and asks for exit code 0; other windows close without ending the
 * program. Moves of the text assistant menu are passed on to a MenuBoundsHook if one is managed.
 * The harness puts the tray in place and installs the hook before a test creates its windows.
 */
#include "lib/window_events.hpp"

#include <gtest/gtest.h>

#include "platform/tray/fake_tray.hpp"
#include "shell/fake_app.hpp"
#include "tray/tray.hpp"
#include "support/log.hpp"

namespace {

using vx::lib::MenuBoundsHook;
using vx::shell::FakeApp;
using vx::shell::WindowEvent;
using vx::shell::WindowEventKind;

constexpr std::string_view kHiddenLine = "🔇 Main window hidden to tray (use tray menu to quit)";

enum class Tray { NotRegistered, Gone, Present };

struct Harness {
  FakeApp app;
  std::shared_ptr<vx::log::CapturingSink> sink = std::make_shared<vx::log::CapturingSink>();
  std::vector<std::pair<int32_t, int32_t>> menu_moves;

  explicit Harness(Tray tray) {
    vx::log::reset_logger_for_tests();
    // The filter lets every record through, so a missing line means that it was not logged.
    vx::log::install_logger(sink, [](vx::log::Level, std::string_view) { return vx::log::FilterDecision::Send; });
    if (tray != Tray::NotRegistered) {
      // A tray whose build failed is registered but has no icon.
      auto backend = std::make_shared<vx::platform::tray::FakeTray>();
      // Makes the one build call below fail. Its result is dropped on purpose, because the
      // registered but iconless backend is the state wanted.
      if (tray == Tray::Gone) backend->fail_builds(1, "no watcher");
      (void)backend->build({.id = std::string(vx::tray::kTrayId)});
      app.manage<vx::platform::tray::TrayBackend>(backend);
    }
    app.set_window_event_hook(vx::lib::window_event_hook(app));
  }
  ~Harness() { vx::log::reset_logger_for_tests(); }

  std::shared_ptr<vx::shell::FakeWindow> window(const std::string& label) {
    EXPECT_TRUE(app.create_window({.label = label}));
    return app.fake_window(label);
  }
  bool logged_hidden() const { return sink->contains(vx::log::Level::Info, "vexamora_lib", kHiddenLine); }
};

TEST(WindowEvents, ClosingMainHidesItWhileTheTrayExistsAndQuitsOtherwise) {
  const struct {
    const char* name;
    Tray tray;
    bool hidden;  // else: destroyed and the program asked to exit 0
  } cases[] = {
      {"tray present", Tray::Present, true},
      {"tray build failed", Tray::Gone, false},
      {"no tray at all", Tray::NotRegistered, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.tray);
    auto main = h.window("main");
    ASSERT_TRUE(main->close());
    EXPECT_EQ(main->destroyed(), !c.hidden);
    EXPECT_EQ(h.logged_hidden(), c.hidden);
    // No exit code means that nobody asked the program to exit.
    EXPECT_EQ(h.app.exit_code(), c.hidden ? std::nullopt : std::optional<int>(0));
    if (c.hidden) {
      EXPECT_FALSE(main->is_visible().value());
      // Hiding must be the only operation on the window.
      EXPECT_EQ(main->operations(), std::vector<std::string>{"hide"});
    }
  }
}

TEST(WindowEvents, AFailedHideStillKeepsMainOpenAndLogs) {
  Harness h(Tray::Present);
  auto main = h.window("main");
  // The close is still held back when hiding fails, so main stays visible and the program keeps
  // running. The "hidden" line is logged all the same.
  main->fail_next("hide", "hide failed");
  ASSERT_TRUE(main->close());
  EXPECT_FALSE(main->destroyed());
  EXPECT_TRUE(main->is_visible().value());
  EXPECT_TRUE(h.logged_hidden());
  EXPECT_FALSE(h.app.exit_code());
}

TEST(WindowEvents, OtherWindowsAndOtherEventsOfMainAreLeftAlone) {
  // Near misses in case, length and prefix show that the label must equal "main" exactly. Without
  // a tray, a wrong match would ask for an exit and be noticed.
  for (const char* label : {"Main", "main-2", "mai", "area-overlay-0"}) {
    SCOPED_TRACE(label);
    Harness h(Tray::NotRegistered);
    auto w = h.window(label);
    ASSERT_TRUE(w->close());
    EXPECT_TRUE(w->destroyed());
    EXPECT_FALSE(h.app.exit_code());
  }
  for (auto kind : {WindowEventKind::Moved, WindowEventKind::Resized, WindowEventKind::Focused,
                    WindowEventKind::Unfocused, WindowEventKind::Destroyed}) {
    Harness h(Tray::Present);
    auto main = h.window("main");
    WindowEvent event{kind, {5, 6}, {7, 8}};
    h.app.deliver(*main, event);
    EXPECT_TRUE(main->operations().empty());
    EXPECT_FALSE(h.app.exit_code());
    EXPECT_FALSE(h.logged_hidden());
  }
}

TEST(WindowEvents, EveryMoveOfTheTextAssistantMenuReachesTheMenuBoundsHook) {
  Harness h(Tray::Present);
  auto menu = h.window("text-assistant-menu");
  WindowEvent before_hook{WindowEventKind::Moved, {1, 1}};
  h.app.deliver(*menu, before_hook);  // no hook yet: ignored

  // Managed after the event hook was installed and after a first move, so the hook has to be
  // looked up at each event, not once at the start.
  h.app.manage(std::make_shared<MenuBoundsHook>(
      MenuBoundsHook{[&h](int32_t x, int32_t y) { h.menu_moves.emplace_back(x, y); }}));
  // The repeated position must arrive twice, as moves are not merged, and negative coordinates
  // must keep their sign.
  for (vx::shell::PhysicalPosition p : {vx::shell::PhysicalPosition{10, 20}, {-1920, -5}, {10, 20}}) {
    WindowEvent moved{WindowEventKind::Moved, p};
    h.app.deliver(*menu, moved);
  }
  // Carries a position as well, which must not be passed on because the event is not a move.
  WindowEvent resized{WindowEventKind::Resized, {99, 99}, {400, 400}};
  h.app.deliver(*menu, resized);
  auto other = h.window("text-assistant-icon");
  WindowEvent other_moved{WindowEventKind::Moved, {3, 3}};
  h.app.deliver(*other, other_moved);

  EXPECT_EQ(h.menu_moves, (std::vector<std::pair<int32_t, int32_t>>{{10, 20}, {-1920, -5}, {10, 20}}));
  EXPECT_TRUE(menu->close());  // closing the menu is not main's rule
  EXPECT_TRUE(menu->destroyed());
  EXPECT_FALSE(h.app.exit_code());
}

}  // namespace
