// Text-assistant speed and memory on the real desktop layers and the real program. Runs by hand
// under a display, a session bus and a window manager (tools/lib.sh: start_xvfb, start_dbus,
// start_window_manager), best on the Release build:
//   build-release/bench/text_assistant_bench [runs]
// Every row reports its first run apart from the median and p95 of the runs after it, beside a floor
// measured in the same run:
//   - the PRIMARY selection read of 1 KB and 1 MB from another client (xclip), targets 2 ms and
//     100 ms; floor: the same bytes through a property of our own window;
//   - the focused field's selection read over AT-SPI in a GTK 3 window (the Alt+S capture's first
//     way), and the replace engine's direct write into that window's entry while another window is
//     active, which has no fixed waits: target 5 ms;
//   - 1,000 captures (the Alt+S capture and the record it fills) on those layers: no growth of the
//     resident memory; floor: as many bare reads of the layer;
//   - in the program, with keys and clicks sent through XTest and its windows' map events read:
//     drag release -> icon shown 60 ms, icon click -> menu shown 100 ms, Alt+S -> menu shown 150 ms;
//     floor: a bare window of our own mapped through the same window manager;
//   - the program's CPU over 10 s idle with its monitor running, target 1% of a core; floor: the
//     idle GTK window of the other application over the same 10 s.
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "integration/desktop.hpp"
#include "integration/text_window.hpp"
#include "platform/accessibility/atspi_accessibility.hpp"
#include "platform/clipboard/x11_selection.hpp"
#include "platform/foreground/x11_foreground.hpp"
#include "platform/input/x11_input.hpp"
#include "rows.hpp"
#include "support/clock.hpp"
#include "text_assistant/replace.hpp"
#include "text_assistant/selection.hpp"
#include "text_assistant/state.hpp"
#include "text_assistant/trigger.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vxbench::Ms;
using vxbench::Row;
using vxbench::Steady;

// A row of `t` in the order taken; its name says how many runs it has (missed ones are left out).
Row from_samples(std::string name, std::vector<double> t, std::string target) {
  Row row{name + " (" + std::to_string(t.size()) + " runs)", 0, 0, 0, std::move(target)};
  if (t.empty()) return row;
  row.first = t.front();
  t.erase(t.begin());
  if (t.empty()) return row;
  std::sort(t.begin(), t.end());
  row.median = t[t.size() / 2];
  row.p95 = t[std::min(t.size() - 1, static_cast<size_t>(t.size() * 0.95))];
  return row;
}

void print(const std::vector<Row>& rows) {
  std::printf("%-58s %9s %9s %9s  %s\n", "measure", "first ms", "median", "p95", "target");
  for (const Row& r : rows) {
    std::printf("%-58s %9.2f %9.2f %9.2f  %s\n", r.name.c_str(), r.first, r.median, r.p95, r.target.c_str());
  }
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------------
// The bench's own X connection: XTest input, window map events, a bare window and a property.

class Desk {
 public:
  bool open() {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) return false;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    root_ = screen->root;
    syms_ = xcb_key_symbols_alloc(c_);
    bare_ = xcb_generate_id(c_);
    const uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, bare_, root_, 40, 40, 26, 26, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    sync();
    return true;
  }
  ~Desk() {
    if (syms_) xcb_key_symbols_free(syms_);
    if (c_) xcb_disconnect(c_);
  }

  void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  void motion(int x, int y) {
    xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, int16_t(x), int16_t(y), 0);
    sync();
  }
  void button(bool press) {
    xcb_test_fake_input(c_, press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, root_, 0, 0, 0);
    xcb_flush(c_);
  }
  void key(xcb_keysym_t sym, bool press) {
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(syms_, sym);
    if (codes && codes[0]) {
      xcb_test_fake_input(c_, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, codes[0], XCB_CURRENT_TIME, root_, 0, 0, 0);
    }
    free(codes);
    xcb_flush(c_);
  }
  // A press held as long as a hand holds it; the release is sent at the moment answered.
  Steady::time_point click(int x, int y) {
    motion(x, y);
    button(true);
    std::this_thread::sleep_for(70ms);
    const auto at = Steady::now();
    button(false);
    return at;
  }

  void watch(xcb_window_t w) {
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, w, XCB_CW_EVENT_MASK, &mask);
    sync();
  }

  // When `w` was seen mapped (or unmapped); none within the bound.
  std::optional<Steady::time_point> wait_map(xcb_window_t w, bool mapped, std::chrono::milliseconds bound = 3s) {
    const uint8_t wanted = mapped ? XCB_MAP_NOTIFY : XCB_UNMAP_NOTIFY;
    const auto deadline = Steady::now() + bound;
    while (Steady::now() < deadline) {
      xcb_generic_event_t* e = xcb_poll_for_event(c_);
      if (!e) {
        std::this_thread::sleep_for(100us);
        continue;
      }
      const auto at = Steady::now();
      const uint8_t type = e->response_type & 0x7f;
      xcb_window_t window = 0;
      if (type == XCB_MAP_NOTIFY) window = reinterpret_cast<xcb_map_notify_event_t*>(e)->window;
      if (type == XCB_UNMAP_NOTIFY) window = reinterpret_cast<xcb_unmap_notify_event_t*>(e)->window;
      free(e);
      if (type == wanted && window == w) return at;
    }
    return std::nullopt;
  }

  // The floor of showing a window: our own bare one mapped through the window manager, then gone.
  double bare_map_ms() {
    const auto start = Steady::now();
    xcb_map_window(c_, bare_);
    xcb_flush(c_);
    const auto shown = wait_map(bare_, true);
    xcb_unmap_window(c_, bare_);
    xcb_flush(c_);
    (void)wait_map(bare_, false);
    return shown ? Ms(*shown - start).count() : -1;
  }

  // The floor of a selection read: `bytes` through a property of our own window and back.
  double property_round_trip_ms(const std::string& bytes) {
    const xcb_atom_t property = XCB_ATOM_CUT_BUFFER0;
    const auto start = Steady::now();
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, bare_, property, XCB_ATOM_STRING, 8, uint32_t(bytes.size()),
                        bytes.data());
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        c_, xcb_get_property(c_, 1, bare_, property, XCB_ATOM_STRING, 0, uint32_t(bytes.size() / 4 + 1)), nullptr);
    const double ms = Ms(Steady::now() - start).count();
    const bool whole = r && size_t(xcb_get_property_value_length(r)) == bytes.size();
    free(r);
    return whole ? ms : -1;
  }

  struct Box {
    int x = 0, y = 0, width = 0, height = 0;
  };
  std::optional<Box> where(xcb_window_t w) {
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr);
    if (!g) return std::nullopt;
    xcb_translate_coordinates_reply_t* t =
        xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w, root_, 0, 0), nullptr);
    std::optional<Box> box;
    if (t) box = Box{t->dst_x, t->dst_y, g->width, g->height};
    free(t);
    free(g);
    return box;
  }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_window_t bare_ = 0;
  xcb_key_symbols_t* syms_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The layers in this process.

struct Layers {
  std::shared_ptr<vx::platform::input::Input> input;
  std::shared_ptr<vx::platform::foreground::X11Foreground> foreground;
  std::shared_ptr<vx::platform::accessibility::AtspiAccessibility> accessibility =
      vx::platform::accessibility::AtspiAccessibility::open();
  std::shared_ptr<vx::platform::clipboard::PrimarySelection> primary;

  bool open() {
    auto i = vx::platform::input::X11Input::open();
    auto f = vx::platform::foreground::X11Foreground::open();
    auto p = vx::platform::clipboard::X11PrimarySelection::open({.read_time = 2000ms});
    if (!i || !f || !p || !accessibility) return false;
    input = std::move(*i);
    foreground = std::move(*f);
    primary = std::move(*p);
    return true;
  }
  static void activate(uint32_t window) { vxtest::run_capture("xdotool windowactivate --sync " + std::to_string(window)); }
  // The focused field once it shows `text` selected.
  std::optional<vx::platform::accessibility::Focused> focused_with(const std::string& text) {
    std::optional<vx::platform::accessibility::Focused> f;
    vxtest::wait_until([&] {
      f = accessibility->focused();
      return f && f->selected_text == text;
    });
    return f;
  }
};

// xclip owns PRIMARY with `bytes` of text until the next owner takes it.
void own_primary(std::size_t bytes) {
  const std::string file = "/tmp/vexamora-primary-bench.txt";
  std::ofstream(file) << std::string(bytes, 'x');
  vxtest::run_capture("xclip -selection primary -i '" + file + "' >/dev/null 2>&1");
}

void primary_rows(Layers& l, Desk& desk, int runs, std::vector<Row>& rows) {
  struct Size {
    const char* name;
    std::size_t bytes;
    const char* target;
  };
  for (const Size s : {Size{"1 KB", 1u << 10, "<= 2 ms"}, Size{"1 MB", 1u << 20, "<= 100 ms"}}) {
    own_primary(s.bytes);
    std::this_thread::sleep_for(200ms);
    const std::string payload(s.bytes, 'x');
    std::vector<double> reads, floor;
    bool whole = true;
    for (int i = 0; i <= runs; ++i) {
      reads.push_back(vxbench::time_ms([&] {
        auto text = l.primary->read_text();
        whole = whole && text && text->size() == s.bytes;
      }));
      floor.push_back(desk.property_round_trip_ms(payload));
    }
    rows.push_back(from_samples(std::string("PRIMARY read from xclip, ") + s.name, reads, whole ? s.target : "INCOMPLETE"));
    rows.push_back(from_samples(std::string("  floor: own property round trip, ") + s.name, floor, "floor"));
  }
}

void accessibility_rows(Layers& l, int runs, std::vector<Row>& rows) {
  vxtest::TextWindow target("Bench Target", "we ship today");
  vxtest::TextWindow other("Bench Other", "");
  const uint32_t target_id = target.window();
  const uint32_t other_id = other.window();
  Layers::activate(target_id);
  target.command("focus entry");
  target.command("select entry 3 8");
  if (!l.focused_with("ship ")) {
    std::printf("no accessible selection: the AT-SPI rows are skipped\n");
    return;
  }
  rows.push_back(vxbench::measure("focused selection read over AT-SPI", runs, [&] {
    return vxbench::time_ms([&] { (void)l.accessibility->focused(); });
  }, "reported"));

  // 1,000 Alt+S captures and the record each fills, beside as many bare reads of the layer.
  {
    vx::text_assistant::TextAssistantServices s;
    s.input = l.input;
    s.foreground = l.foreground;
    s.accessibility = l.accessibility;
    s.primary = l.primary;
    vx::text_assistant::TextAssistant ta(std::move(s));
    auto captures = [&](int n) {
      for (int i = 0; i < n; ++i) {
        auto captured = vx::text_assistant::capture_selection(ta);
        if (!captured || captured->text != "ship ") std::abort();
        vx::text_assistant::store_selection(ta, std::move(captured->text), i, i, false, captured->focus);
      }
    };
    auto bare = [&](int n) {
      for (int i = 0; i < n; ++i) (void)l.accessibility->focused();
    };
    for (auto& [name, work] : {std::pair<const char*, std::function<void(int)>>{"1,000 captures", captures},
                               {"  floor: 1,000 bare focused reads", bare}}) {
      work(100);
      const long before = vxbench::status_kib("VmRSS:");
      const double ms = vxbench::time_ms([&] { work(1000); });
      const long after = vxbench::status_kib("VmRSS:");
      std::printf("%-58s resident %+ld KiB (%ld -> %ld KiB), %.0f ms in all\n", name, after - before, before, after, ms);
    }
  }

  const auto focus = vx::text_assistant::read_focus_target(*l.foreground, *l.accessibility, false);
  Layers::activate(other_id);
  const vx::text_assistant::ReplaceServices services{*l.input, *l.foreground, *l.accessibility, vx::system_clock(),
                                                     [](std::string, std::optional<std::string>) {}, {}};
  const vx::text_assistant::ReplaceSnapshot snapshot{focus, "ship "};
  bool written = true;
  rows.push_back(vxbench::measure("AT-SPI replace into an inactive window", runs, [&] {
    target.command("set entry we ship today");
    const double ms = vxbench::time_ms(
        [&] { vx::text_assistant::replace_selection_in_target(services, snapshot, "SHIP ", std::nullopt); });
    written = written && !target.wait_line("entry: we SHIP today").empty();
    return ms;
  }, "<= 5 ms"));
  rows.push_back(vxbench::measure("  floor: focused selection read over AT-SPI", runs, [&] {
    return vxbench::time_ms([&] { (void)l.accessibility->focused(); });
  }, "floor"));
  if (!written || !target.keys().empty() || !other.keys().empty()) {
    std::printf("note: the replace did not write the entry, or keys were sent\n");
  }
}

// ---------------------------------------------------------------------------------------------
// The program.

// CPU seconds the process (or, with `task`, one of its threads) has used so far.
double cpu_seconds(pid_t pid, const std::string& task = "") {
  std::ifstream in("/proc/" + std::to_string(pid) + (task.empty() ? "" : "/task/" + task) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(all.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

struct Program {
  fs::path home = fs::temp_directory_path() / ("vx-ta-bench-" + std::to_string(getpid()));
  std::unique_ptr<vxtest::Process> app;
  xcb_window_t icon = 0, menu = 0;

  bool start(Desk& desk) {
    app = std::make_unique<vxtest::Process>(vxtest::program_in(home, home / "program.txt", "--minimized"));
    std::vector<xcb_window_t> ids;
    vxtest::wait_until([&] {
      ids.clear();
      std::istringstream out(vxtest::run_capture("xdotool search --name '^Vexamora Assistant$' 2>/dev/null"));
      for (std::string id; std::getline(out, id);) ids.push_back(xcb_window_t(std::stoul(id)));
      return ids.size() == 2;
    }, 60s);
    for (xcb_window_t id : ids) {
      auto box = desk.where(id);
      if (box && box->width == 26) icon = id;
      if (box && box->width == 400) menu = id;
    }
    if (!icon || !menu) return false;
    desk.watch(icon);
    desk.watch(menu);
    return true;
  }
  ~Program() {
    if (app) {
      app->signal(SIGTERM);
      app->wait();
    }
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

void program_rows(Desk& desk, int runs, std::vector<Row>& rows) {
  Program program;
  if (!program.start(desk)) {
    std::printf("the program's assistant windows were not found: the program rows are skipped\n%s\n",
                vxtest::read_file(program.home / "program.txt").c_str());
    return;
  }
  vxtest::TextWindow w("Bench Fixture", "we ship today", "alpha beta gamma delta epsilon zeta eta theta iota");
  const uint32_t id = w.window();
  Layers::activate(id);
  auto box = [&](const std::string& widget) {
    Desk::Box b;
    w.command("where " + widget);
    std::istringstream in(w.wait_prefix("at " + widget + " ").substr(4 + widget.size()));
    in >> b.x >> b.y >> b.width >> b.height;
    return b;
  };
  const Desk::Box view = box("view");
  const Desk::Box entry = box("entry");
  int missed = 0;
  // A press in the text view outside the menu and the icon (and their margins) hides them; a
  // press inside the menu would keep it shown and make the next gesture a menu press. Also
  // collapses the selection; rests past the double-click time and the hotkey's debounce.
  auto hide = [&](bool menu_shown) {
    auto outside = [&](int x, int y) {
      for (xcb_window_t wnd : {program.menu, program.icon}) {
        const auto b = desk.where(wnd);
        if (b && x >= b->x - 10 && x < b->x + b->width + 10 && y >= b->y - 10 && y < b->y + b->height + 10) return false;
      }
      return true;
    };
    int away_x = view.x + 4, away_y = view.y + view.height - 8;
    for (const auto& [x, y] : {std::pair{view.x + 4, view.y + view.height - 8}, std::pair{view.x + view.width - 12, view.y + view.height - 8},
                               std::pair{view.x + view.width - 12, view.y + 8}}) {
      if (outside(x, y)) {
        away_x = x, away_y = y;
        break;
      }
    }
    desk.click(away_x, away_y);
    if (menu_shown && !desk.wait_map(program.menu, false, 2s)) ++missed;
    std::this_thread::sleep_for(450ms);
  };

  std::vector<double> drag_icon, icon_menu, alt_menu, floor;
  for (int i = 0; i <= runs; ++i) {
    // A drag over one word more or less than the last time: a new text each time.
    const int to = view.x + 60 + (i % 2) * 50;
    desk.motion(view.x + 4, view.y + 8);
    desk.button(true);
    for (int x = view.x + 14; x <= to; x += 10) {
      desk.motion(x, view.y + 8);
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(80ms);
    const auto released = Steady::now();
    desk.button(false);
    auto shown = desk.wait_map(program.icon, true);
    if (!shown) {
      ++missed;
      hide(false);
      continue;
    }
    drag_icon.push_back(Ms(*shown - released).count());
    floor.push_back(desk.bare_map_ms());

    std::this_thread::sleep_for(150ms);
    const auto at = desk.where(program.icon);
    if (!at) continue;
    const auto clicked = desk.click(at->x + at->width / 2, at->y + at->height / 2);
    auto menu = desk.wait_map(program.menu, true);
    if (menu) {
      icon_menu.push_back(Ms(*menu - clicked).count());
    } else {
      ++missed;
    }
    std::this_thread::sleep_for(150ms);
    hide(menu.has_value());
  }

  for (int i = 0; i <= runs; ++i) {
    w.command("focus entry");
    w.command(i % 2 ? "select entry 3 7" : "select entry 3 8");
    desk.motion(entry.x + entry.width / 2, entry.y + entry.height / 2);
    std::this_thread::sleep_for(100ms);
    const auto pressed = Steady::now();
    desk.key(0xffe9, true);  // Alt_L
    desk.key('s', true);
    std::this_thread::sleep_for(30ms);
    desk.key('s', false);
    desk.key(0xffe9, false);
    auto menu = desk.wait_map(program.menu, true);
    if (menu) {
      alt_menu.push_back(Ms(*menu - pressed).count());
    } else {
      ++missed;
    }
    floor.push_back(desk.bare_map_ms());
    std::this_thread::sleep_for(150ms);
    hide(menu.has_value());
  }
  rows.push_back(from_samples("drag release -> icon shown", drag_icon, "<= 60 ms"));
  rows.push_back(from_samples("icon click -> menu shown", icon_menu, "<= 100 ms"));
  rows.push_back(from_samples("Alt+S -> menu shown", alt_menu, "<= 150 ms"));
  rows.push_back(from_samples("  floor: a bare window mapped through the window manager", floor, "floor"));
  if (missed) std::printf("note: %d windows did not show or hide within 3 s (left out)\n", missed);
  if (alt_menu.empty()) {
    std::printf("no menu came from Alt+S; the program said:\n%s\n",
                vxtest::run_capture("grep -i 'alt+s\\|assistant\\|hotkey' '" + (program.home / "program.txt").string() + "' | tail -n 30").c_str());
  }

  // Idle: nothing selected, nothing shown, the monitor polling.
  std::this_thread::sleep_for(2s);
  const double program_before = cpu_seconds(program.app->pid()), fixture_before = cpu_seconds(w.pid());
  // Per thread too, to tell the monitor from the rest of the program.
  const fs::path tasks = "/proc/" + std::to_string(program.app->pid()) + "/task";
  std::vector<std::pair<std::string, double>> threads;
  for (const auto& t : fs::directory_iterator(tasks)) {
    threads.emplace_back(t.path().filename().string(), cpu_seconds(program.app->pid(), t.path().filename().string()));
  }
  const auto start = Steady::now();
  std::this_thread::sleep_for(10s);
  const double span = std::chrono::duration<double>(Steady::now() - start).count();
  for (auto& [task, before] : threads) {
    const double used = (cpu_seconds(program.app->pid(), task) - before) / span * 100;
    if (used >= 0.1) {
      std::printf("  thread %s (%s): %.2f%% of a core\n", task.c_str(),
                  vxtest::read_file(tasks / task / "comm").c_str(), used);
    }
  }
  const double program_cpu = (cpu_seconds(program.app->pid()) - program_before) / span * 100;
  const double fixture_cpu = (cpu_seconds(w.pid()) - fixture_before) / span * 100;
  std::printf("%-58s %8.2f%% of a core  (target <= 1%%)\n", "idle program over 10 s", program_cpu);
  std::printf("%-58s %8.2f%% of a core\n", "  floor: idle GTK window over the same 10 s", fixture_cpu);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
  if (!vxtest::has_display() || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    std::fprintf(stderr, "needs a display, a session bus and a window manager (tools/lib.sh)\n");
    return 1;
  }
  Desk desk;
  Layers layers;
  if (!desk.open() || !layers.open()) {
    std::fprintf(stderr, "the X display or a layer could not be opened\n");
    return 1;
  }
  std::printf("runs per row: %d (+1 first run, reported apart)\n", runs);
  std::vector<Row> rows;
  primary_rows(layers, desk, runs, rows);
  accessibility_rows(layers, runs, rows);
  print(rows);
  rows.clear();
  program_rows(desk, runs, rows);
  print(rows);
  return 0;
}
