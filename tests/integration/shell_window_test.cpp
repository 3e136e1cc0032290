// GTK windows: options as the window manager sees them, operations from any thread, and the
// window events that reach the program's hook.

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "integration/shell_test_support.hpp"
#include "shell/app_config.hpp"
#include "shell/gtk/gtk_window.hpp"

// From GDK's X11 header, whose X11 names clash with the test framework's.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow*);

namespace vxtest {
namespace {

struct Seen {
  std::string label;
  shell::WindowEventKind kind;
  shell::PhysicalPosition position;
  shell::PhysicalSize size;
};

class Windows : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    if (!app_) return;
    app_->set_window_event_hook([this](shell::Window& window, shell::WindowEvent& event) {
      events_.push_back({window.label(), event.kind, event.position, event.size});
      if (event.kind == shell::WindowEventKind::CloseRequested && keep_open_) *event.prevent_close = true;
    });
  }

  bool saw(const std::string& label, shell::WindowEventKind kind) const {
    return std::any_of(events_.begin(), events_.end(),
                       [&](const Seen& e) { return e.label == label && e.kind == kind; });
  }

  // The atoms of a property of the window's X window, by name.
  static std::vector<std::string> atoms(shell::Window& window, const char* property) {
    std::vector<std::string> names;
    GdkAtom type{};
    gint format = 0, length = 0;
    guchar* data = nullptr;
    if (gdk_property_get(gdk_of(window), gdk_atom_intern(property, FALSE), gdk_atom_intern("ATOM", FALSE), 0, 64,
                         FALSE, &type, &format, &length, &data)) {
      auto* list = reinterpret_cast<GdkAtom*>(data);
      for (gint i = 0; i < length / static_cast<gint>(sizeof(GdkAtom)); ++i) {
        gchar* name = gdk_atom_name(list[i]);
        names.emplace_back(name);
        g_free(name);
      }
      g_free(data);
    }
    return names;
  }

  // WM_HINTS' input field: whether the window takes the keyboard focus.
  static std::optional<bool> accepts_input(shell::Window& window) {
    GdkAtom type{};
    gint format = 0, length = 0;
    guchar* data = nullptr;
    if (!gdk_property_get(gdk_of(window), gdk_atom_intern("WM_HINTS", FALSE), GDK_NONE, 0, 9, FALSE, &type, &format,
                          &length, &data)) {
      return std::nullopt;
    }
    auto* fields = reinterpret_cast<long*>(data);
    std::optional<bool> input;
    if (fields[0] & 1) input = fields[1] != 0;
    g_free(data);
    return input;
  }

  std::vector<Seen> events_;
  bool keep_open_ = false;
};

TEST_F(Windows, OptionsReachTheWindowManager) {
  struct Case {
    std::string label;
    std::function<void(shell::WindowOptions&)> set;
    std::vector<std::string> states;  // in _NET_WM_STATE
    bool input;
  };
  const std::vector<Case> cases = {
      {"main", [](shell::WindowOptions&) {}, {}, true},
      {"editor", [](shell::WindowOptions& o) { o.always_on_top = true; }, {"_NET_WM_STATE_ABOVE"}, true},
      {"text-assistant-icon",
       [](shell::WindowOptions& o) {
         o.skip_taskbar = true;
         o.focusable = false;
         o.decorations = false;
         o.transparent = true;
       },
       {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    shell::WindowOptions options;
    options.label = c.label;
    options.size = {200, 150};
    c.set(options);
    auto created = app_->create_window(options);
    ASSERT_TRUE(created);
    auto& window = **created;
    ASSERT_TRUE(pump_until([&] { return gdk_of(window) && gdk_window_is_viewable(gdk_of(window)); }));
    ASSERT_TRUE(pump_until([&] {
      const auto have = atoms(window, "_NET_WM_STATE");
      return std::all_of(c.states.begin(), c.states.end(),
                         [&](const std::string& s) { return std::count(have.begin(), have.end(), s) == 1; });
    })) << "missing window states";
    EXPECT_EQ(accepts_input(window), c.input);
  }
  EXPECT_FALSE(app_->create_window(shell::WindowOptions{.label = "main"})) << "a second window labelled main";
}

// A window made ahead of use (an overlay) exists on the X server before it is shown, and asks the
// window manager for no buttons it turned off.
TEST_F(Windows, AHiddenWindowIsRealizedAndOffersOnlyItsFunctions) {
  shell::WindowOptions options;
  options.label = "area-overlay-0";
  options.visible = false;
  options.decorations = false;
  options.resizable = options.minimizable = options.maximizable = options.closable = false;
  auto created = app_->create_window(options);
  ASSERT_TRUE(created);
  auto& window = **created;
  ASSERT_NE(gdk_of(window), nullptr) << "not realized while hidden";
  EXPECT_FALSE(gdk_window_is_viewable(gdk_of(window)));
  GdkAtom type{};
  gint format = 0, length = 0;
  guchar* data = nullptr;
  const GdkAtom motif = gdk_atom_intern("_MOTIF_WM_HINTS", FALSE);
  ASSERT_TRUE(gdk_property_get(gdk_of(window), motif, motif, 0, 5, FALSE, &type, &format, &length, &data));
  auto* fields = reinterpret_cast<long*>(data);
  constexpr long kFunctions = 1, kResize = 2, kMove = 4, kMinimize = 8, kMaximize = 16, kClose = 32;
  EXPECT_TRUE(fields[0] & kFunctions);
  EXPECT_EQ(fields[1] & (kResize | kMove | kMinimize | kMaximize | kClose), kMove);
  g_free(data);
  ASSERT_TRUE(window.show());
  EXPECT_TRUE(pump_until([&] { return gdk_window_is_viewable(gdk_of(window)); }));
}

// A window made ahead paints once where no monitor shows it, without the window manager (nothing
// may place it on screen or focus it), then comes back hidden to where it was; showing it meanwhile
// ends the paint and shows it in its place.
TEST_F(Windows, AHiddenWindowPaintsOutOfSightAndComesBack) {
  auto root_origin = [](shell::Window& window) {
    int x = 0, y = 0;
    gdk_window_get_origin(gdk_of(window), &x, &y);
    return shell::PhysicalPosition{x, y};
  };
  for (const bool show_meanwhile : {false, true}) {
    SCOPED_TRACE(show_meanwhile ? "shown during the paint" : "left to end");
    const std::string label = show_meanwhile ? "area-overlay-1" : "area-overlay-0";
    auto window = open(label, "/index.html", false);
    ASSERT_TRUE(window->set_position({40, 30}));
    ASSERT_TRUE(window->paint_out_of_sight());
    ASSERT_TRUE(pump_until([&] { return gdk_window_is_viewable(gdk_of(*window)); })) << "never painted";
    const auto away = root_origin(*window);
    EXPECT_TRUE(away.x + 320 <= 0 || away.y + 240 <= 0) << "on screen at " << away.x << "," << away.y;
    EXPECT_EQ(window->is_visible().value(), false);
    if (show_meanwhile) {
      ASSERT_TRUE(window->show());
    } else {
      ASSERT_TRUE(pump_until([&] { return !gdk_window_is_viewable(gdk_of(*window)); }, 10s)) << "never ended";
      EXPECT_EQ(window->is_visible().value(), false);
      ASSERT_TRUE(window->show());
    }
    // The window manager places it when it gets to it.
    EXPECT_TRUE(pump_until([&] {
      return gdk_window_is_viewable(gdk_of(*window)) && root_origin(*window).x >= 0 &&
             window->outer_position().value() == shell::PhysicalPosition{40, 30};
    })) << "at " << window->outer_position().value().x << "," << window->outer_position().value().y;
    EXPECT_EQ(window->is_visible().value(), true);
    ASSERT_TRUE(pump_until([&] { return saw(label, shell::WindowEventKind::Moved); }));
    for (const auto& e : events_) {
      if (e.label == label && e.kind == shell::WindowEventKind::Moved) {
        EXPECT_GE(e.position.x, 0) << "moved out of sight";
      }
    }
    ASSERT_TRUE(window->destroy());
  }
}

// A hidden window shown somewhere new stays where the X server last had it until the window manager
// gets to it: what the program reads and hears of its position in the meantime is where it goes.
// Moved while shown (as a user drags it) and shown again, it goes back there.
TEST_F(Windows, AShownWindowIsWhereItWasAskedToBeBeforeTheWindowManagerPlacesIt) {
  auto window = open("text-assistant-menu", "/index.html", false);
  for (const shell::PhysicalPosition at :
       {shell::PhysicalPosition{150, 90}, shell::PhysicalPosition{260, 140}, shell::PhysicalPosition{400, 300}}) {
    SCOPED_TRACE(at.x);
    events_.clear();
    const bool moved_while_shown = at.x == 400;
    if (!moved_while_shown) {
      ASSERT_TRUE(window->set_position(at));
    }
    ASSERT_TRUE(window->show());
    EXPECT_EQ(window->outer_position().value(), at);
    ASSERT_TRUE(pump_until([&] {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk_of(*window), &frame);
      return gdk_window_is_viewable(gdk_of(*window)) && shell::PhysicalPosition{frame.x, frame.y} == at;
    }));
    pump_for(200ms);
    EXPECT_EQ(window->outer_position().value(), at);
    for (const auto& e : events_) {
      if (e.kind == shell::WindowEventKind::Moved) {
        EXPECT_EQ(e.position, at) << "reported at " << e.position.x;
      }
    }
    if (at.x == 260) {
      // As a user drags it: the window manager moves it, not the window's own calls.
      const unsigned long xid = gdk_x11_window_get_xid(gdk_of(*window));
      ASSERT_EQ(std::system(("xdotool windowmove --sync " + std::to_string(xid) + " 400 300").c_str()), 0);
      ASSERT_TRUE(pump_until([&] { return window->outer_position().value() == shell::PhysicalPosition{400, 300}; }));
    }
    ASSERT_TRUE(window->hide());
  }
}

TEST_F(Windows, OperationsWorkFromAnyThreadAndReportEvents) {
  auto window = open("main");
  ASSERT_TRUE(pump_until([&] { return saw("main", shell::WindowEventKind::Resized); }));
  EXPECT_EQ(window->inner_size().value(), (shell::PhysicalSize{320, 240}));
  EXPECT_EQ(window->scale_factor().value(), 1.0);

  ASSERT_TRUE(window->set_size({400, 300}));
  ASSERT_TRUE(pump_until([&] { return !events_.empty() && events_.back().size == shell::PhysicalSize{400, 300}; }));
  ASSERT_TRUE(window->set_position({100, 120}));
  ASSERT_TRUE(pump_until([&] {
    return std::any_of(events_.begin(), events_.end(), [](const Seen& e) {
      return e.kind == shell::WindowEventKind::Moved && e.position == shell::PhysicalPosition{100, 120};
    });
  }));
  EXPECT_EQ(window->outer_position().value(), (shell::PhysicalPosition{100, 120}));

  // Off the main thread the call waits for the main loop, which keeps running here.
  std::atomic<int> step{0};
  vx::Result<bool> hidden_visible = false, shown_visible = false;
  std::thread other([&] {
    (void)window->hide();
    hidden_visible = window->is_visible();
    (void)window->show();
    shown_visible = window->is_visible();
    step = 1;
  });
  ASSERT_TRUE(pump_until([&] { return step.load() == 1; }));
  other.join();
  EXPECT_EQ(hidden_visible.value(), false);
  EXPECT_EQ(shown_visible.value(), true);

  auto hidden = open("editor", "/index.html", false);
  EXPECT_EQ(hidden->is_visible().value(), false);
}

TEST_F(Windows, FocusMovesBetweenWindows) {
  auto first = open("main");
  auto second = open("editor");
  ASSERT_TRUE(second->set_focus());
  ASSERT_TRUE(pump_until([&] { return saw("editor", shell::WindowEventKind::Focused); }));
  ASSERT_TRUE(first->set_focus());
  ASSERT_TRUE(pump_until([&] {
    return saw("main", shell::WindowEventKind::Focused) && saw("editor", shell::WindowEventKind::Unfocused);
  }));
}

// A popup passes over the configured window while another window has the focus: what it uncovers
// shows the page again, not the window's bare background.
TEST_F(Windows, TheConfiguredWindowRepaintsWhatAnotherUncoversWhileItIsInTheBackground) {
  auto options = shell::window_options(shell::app_config().windows.front());
  options.url = "/index.html";
  options.size = {480, 360};
  auto created = app_->create_window(options);
  ASSERT_TRUE(created) << created.error();
  auto window = *created;
  ASSERT_TRUE(ask(*window, "loaded", "report('loaded', 1)"));

  // The middle of the page, where it shows nothing but its background.
  int x = 0, y = 0;
  gdk_window_get_origin(gdk_of(*window), &x, &y);
  const GdkRectangle area{x + 180, y + 150, 120, 90};
  const std::string page = settled_screen_pixels(area);
  ASSERT_FALSE(page.empty());

  auto other = open("other");
  ASSERT_TRUE(other->set_position({x + 500, y}));
  ASSERT_TRUE(other->set_focus());
  ASSERT_TRUE(pump_until([&] { return saw("other", shell::WindowEventKind::Focused); }));

  ASSERT_TRUE(pass_popup_over(area)) << "the popup never showed";
  EXPECT_TRUE(pump_until([&] { return screen_pixels(area) == page; }, 5s)) << "what the popup left stays blank";
}

TEST_F(Windows, AFocusRequestLeavesAMinimizedWindowMinimizedAndAsksForAttention) {
  auto window = open("main");
  auto has_state = [&](const char* state) {
    const auto have = atoms(*window, "_NET_WM_STATE");
    return std::count(have.begin(), have.end(), state) == 1;
  };
  auto urgent = [&] { return gtk_window_get_urgency_hint(GTK_WINDOW(dynamic_cast<shell::GtkWindow&>(*window).widget())); };
  ASSERT_TRUE(pump_until([&] { return saw("main", shell::WindowEventKind::Focused); }));
  ASSERT_TRUE(window->minimize());
  ASSERT_TRUE(pump_until([&] {
    return has_state("_NET_WM_STATE_HIDDEN") && saw("main", shell::WindowEventKind::Unfocused);
  }));

  ASSERT_TRUE(window->show());
  ASSERT_TRUE(window->set_focus());
  // The window manager answers requests in order: once it has put the window above, it has seen
  // whatever the focus request asked of it.
  ASSERT_TRUE(window->set_always_on_top(true));
  ASSERT_TRUE(pump_until([&] { return has_state("_NET_WM_STATE_ABOVE"); }));
  EXPECT_TRUE(has_state("_NET_WM_STATE_HIDDEN")) << "the focus request restored the window";
  EXPECT_TRUE(window->is_minimized().value());
  EXPECT_TRUE(urgent());

  // Restored first, the window takes the focus and no longer asks for attention.
  events_.clear();
  ASSERT_TRUE(window->unminimize());
  ASSERT_TRUE(window->set_focus());
  ASSERT_TRUE(pump_until([&] { return saw("main", shell::WindowEventKind::Focused); }));
  EXPECT_FALSE(has_state("_NET_WM_STATE_HIDDEN"));
  EXPECT_FALSE(window->is_minimized().value());
  EXPECT_FALSE(urgent());
}

// The editor's kind of window opens maximized over its restored size; a centred one sits in the
// middle of its monitor's work area; a maximum size holds against a larger request.
TEST_F(Windows, MaximizedCentredAndBoundedWindows) {
  auto make = [&](const std::string& label, const std::function<void(shell::WindowOptions&)>& set) {
    shell::WindowOptions options;
    options.label = label;
    options.size = {300, 200};
    set(options);
    auto created = app_->create_window(options);
    EXPECT_TRUE(created) << (created ? "" : created.error());
    return created ? *created : nullptr;
  };
  auto has_state = [&](shell::Window& window, const char* state) {
    const auto have = atoms(window, "_NET_WM_STATE");
    return std::count(have.begin(), have.end(), state) == 1;
  };
  auto work_area = [&](shell::Window& window) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk_of(window)), &area);
    return area;
  };

  auto maximized = make("editor", [](shell::WindowOptions& o) {
    o.maximized = true;
    o.min_size = shell::LogicalSize{250, 150};
  });
  ASSERT_TRUE(maximized);
  ASSERT_TRUE(pump_until([&] {
    return gdk_of(*maximized) && has_state(*maximized, "_NET_WM_STATE_MAXIMIZED_VERT") &&
           has_state(*maximized, "_NET_WM_STATE_MAXIMIZED_HORZ");
  }));
  ASSERT_TRUE(pump_until([&] { return maximized->inner_size().value().width > 300; }));
  const GdkRectangle area = work_area(*maximized);
  EXPECT_GE(maximized->inner_size().value().width + 20, static_cast<uint32_t>(area.width));

  auto centred = make("main", [](shell::WindowOptions& o) { o.centered = true; });
  ASSERT_TRUE(centred);
  ASSERT_TRUE(pump_until([&] { return gdk_of(*centred) && gdk_window_is_viewable(gdk_of(*centred)); }));
  {
    const GdkRectangle wa = work_area(*centred);
    // The window manager places it after mapping it; under load that can come later than the map.
    // The frame it adds shifts the window by a few pixels at most.
    const auto centred_now = [&] {
      const auto at = centred->outer_position().value();
      return std::abs(at.x - (wa.x + (wa.width - 300) / 2)) <= 40 && std::abs(at.y - (wa.y + (wa.height - 200) / 2)) <= 40;
    };
    EXPECT_TRUE(pump_until(centred_now)) << "at " << centred->outer_position().value().x << ","
                                         << centred->outer_position().value().y;
    EXPECT_FALSE(has_state(*centred, "_NET_WM_STATE_MAXIMIZED_VERT"));
  }

  auto bounded = make("area-overlay-0", [](shell::WindowOptions& o) { o.max_size = shell::LogicalSize{400, 320}; });
  ASSERT_TRUE(bounded);
  ASSERT_TRUE(pump_until([&] { return saw("area-overlay-0", shell::WindowEventKind::Resized); }));
  ASSERT_TRUE(bounded->set_size({900, 700}));
  ASSERT_TRUE(pump_until([&] { return bounded->inner_size().value() == shell::PhysicalSize{400, 320}; }))
      << bounded->inner_size().value().width << "x" << bounded->inner_size().value().height;
}

TEST_F(Windows, CloseAsksTheHookAndDestroyEndsTheLastWindow) {
  auto window = open("main");
  keep_open_ = true;
  ASSERT_TRUE(window->close());
  ASSERT_TRUE(pump_until([&] { return saw("main", shell::WindowEventKind::CloseRequested); }));
  pump_for(50ms);
  EXPECT_EQ(app_->get_window("main"), window) << "a prevented close still closed";
  EXPECT_EQ(window->is_visible().value(), true);

  keep_open_ = false;
  ASSERT_TRUE(window->close());
  ASSERT_TRUE(pump_until([&] { return saw("main", shell::WindowEventKind::Destroyed); }));
  EXPECT_EQ(app_->get_window("main"), nullptr);
  EXPECT_FALSE(window->show()) << "a destroyed window still answered";
  EXPECT_TRUE(app_->exit_requested());
  EXPECT_EQ(app_->exit_code(), 0);
}

// Once the loop has ended, window work asked for from another thread fails at once, whether it
// was queued before the end or asked for after it; nothing waits for a loop that is gone.
TEST_F(Windows, OperationsAfterTheLoopEndedFailAtOnce) {
  auto window = open("main");
  app_->exit(0);
  vx::Status early, late;
  std::thread before([&] { early = window->set_size({200, 150}); });
  EXPECT_EQ(app_->run(), 0);
  before.join();
  std::thread after([&] { late = window->show(); });
  after.join();
  for (const vx::Status* status : {&early, &late}) {
    ASSERT_FALSE(*status);
    EXPECT_NE(status->error().find("the main thread runs no more work"), std::string::npos) << status->error();
  }
}

}  // namespace
}  // namespace vxtest
