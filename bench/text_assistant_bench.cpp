// Text-assistant speed on the real desktop layers. Runs by hand under a display, a session bus and
// a window manager (tools/lib.sh: start_xvfb, start_dbus, start_window_manager):
//   - the PRIMARY selection read of 1 KB and 1 MB from another client (xclip), targets 2 ms and
//     100 ms;
//   - the focused field's selection read over AT-SPI in a GTK 3 window (the Alt+S capture's first
//     way);
//   - the replace engine's direct write into that window's entry while another window is active,
//     which has no fixed waits: the AT-SPI replace itself, target 5 ms.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "integration/desktop.hpp"
#include "integration/text_window.hpp"
#include "platform/accessibility/atspi_accessibility.hpp"
#include "platform/clipboard/x11_selection.hpp"
#include "platform/foreground/x11_foreground.hpp"
#include "platform/input/x11_input.hpp"
#include "support/clock.hpp"
#include "text_assistant/replace.hpp"

namespace {

using namespace std::chrono_literals;

// xclip owns PRIMARY with `bytes` of text until the next owner takes it.
void own_primary(std::size_t bytes) {
  const std::string file = "/tmp/vexamora-primary-bench.txt";
  std::ofstream(file) << std::string(bytes, 'x');
  vxtest::run_capture("xclip -selection primary -i '" + file + "' >/dev/null 2>&1");
}

void BM_PrimaryRead(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  auto primary = vx::platform::clipboard::X11PrimarySelection::open({.read_time = 2000ms});
  if (!primary) {
    state.SkipWithError("no display");
    return;
  }
  own_primary(bytes);
  std::this_thread::sleep_for(200ms);
  for (auto _ : state) {
    auto text = (*primary)->read_text();
    if (!text || text->size() != bytes) state.SkipWithError("the selection did not arrive whole");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_PrimaryRead)->Arg(1 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Desktop {
  std::unique_ptr<vx::platform::input::X11Input> input;
  std::unique_ptr<vx::platform::foreground::X11Foreground> foreground;
  std::unique_ptr<vx::platform::accessibility::AtspiAccessibility> accessibility =
      vx::platform::accessibility::AtspiAccessibility::open();

  bool open() {
    auto i = vx::platform::input::X11Input::open();
    auto f = vx::platform::foreground::X11Foreground::open();
    if (!i || !f) return false;
    input = std::move(*i);
    foreground = std::move(*f);
    return true;
  }
  static void activate(uint32_t window) {
    vxtest::run_capture("xdotool windowactivate --sync " + std::to_string(window));
  }
  // The focused field once it shows "ship " selected.
  std::optional<vx::platform::accessibility::Focused> focused_ship() {
    std::optional<vx::platform::accessibility::Focused> f;
    vxtest::wait_until([&] {
      f = accessibility->focused();
      return f && f->selected_text == "ship ";
    });
    return f;
  }
};

void BM_FocusedSelectionRead(benchmark::State& state) {
  Desktop d;
  if (!d.open()) {
    state.SkipWithError("no display");
    return;
  }
  vxtest::TextWindow w("Bench Target", "we ship today");
  const uint32_t id = w.window();
  Desktop::activate(id);
  w.command("focus entry");
  w.command("select entry 3 8");
  if (!d.focused_ship()) {
    state.SkipWithError("no accessible selection");
    return;
  }
  for (auto _ : state) {
    auto f = d.accessibility->focused();
    if (!f || f->selected_text != "ship ") state.SkipWithError("selection lost");
  }
}
BENCHMARK(BM_FocusedSelectionRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AccessibleReplace(benchmark::State& state) {
  Desktop d;
  if (!d.open()) {
    state.SkipWithError("no display");
    return;
  }
  vxtest::TextWindow target("Bench Target", "we ship today");
  vxtest::TextWindow other("Bench Other", "");
  const uint32_t target_id = target.window();
  const uint32_t other_id = other.window();
  Desktop::activate(target_id);
  target.command("focus entry");
  target.command("select entry 3 8");
  if (!d.focused_ship()) {
    state.SkipWithError("no accessible selection");
    return;
  }
  const auto focus = vx::text_assistant::read_focus_target(*d.foreground, *d.accessibility, false);
  Desktop::activate(other_id);
  const vx::text_assistant::ReplaceServices services{*d.input, *d.foreground, *d.accessibility, vx::system_clock(),
                                                     [](std::string, std::optional<std::string>) {}, {}};
  const vx::text_assistant::ReplaceSnapshot snapshot{focus, "ship "};
  for (auto _ : state) {
    state.PauseTiming();
    target.command("set entry we ship today");
    state.ResumeTiming();
    vx::text_assistant::replace_selection_in_target(services, snapshot, "SHIP ", std::nullopt);
  }
  if (target.wait_line("entry: we SHIP today").empty()) state.SkipWithError("the entry was not written");
  if (!target.keys().empty() || !other.keys().empty()) state.SkipWithError("keys were sent");
}
BENCHMARK(BM_AccessibleReplace)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

}  // namespace
