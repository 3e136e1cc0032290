// Hotkey speed: the main window's key listener against 4 and 200 hotkeys, and (each starts its own
// Xvfb) an XTest press on the X11 hotkeys until its action name is on the action channel, setup's
// hotkey block, and the process's CPU while the started hotkeys sit idle.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>
#include <memory>
#include <string>
#include <thread>

#include <time.h>

#include "hotkey/management.hpp"
#include "hotkey/message_loop.hpp"
#include "lib/hotkey_actions.hpp"
#include "lib/hotkey_setup.hpp"
#include "platform/global_hotkeys/x11_global_hotkeys.hpp"
#include "shell/fake_app.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"
#include "support/xvfb_server.hpp"

namespace {

using namespace std::chrono_literals;

// The defaults first, then others that never match; the press matches the last default.
void BM_WindowKeydown(benchmark::State& state) {
  vx::shell::FakeApp app;
  vx::hotkey::HotkeyManager manager;
  {
    auto table = manager.hotkeys->lock();
    for (const auto& row : vx::lib::kDefaultHotkeys) {
      auto c = vx::lib::default_config(row);
      (*table)->emplace(c.id, c);
    }
    for (int i = 4; i < state.range(0); ++i) {
      (*table)->emplace(vx::fmt("extra-{}", i),
                        vx::hotkey::HotkeyConfig{vx::fmt("extra-{}", i), "n", vx::fmt("F{}", 1 + i % 12), {"Ctrl"}, "x", true});
    }
  }
  vx::lib::HotkeyActionServices services;
  size_t started = 0;
  services.spawn = [&](std::function<void()>) { ++started; };
  const vx::json::Value payload = *vx::json::parse(R"({"key":"s","ctrlKey":false,"altKey":true,"shiftKey":false})");
  for (auto _ : state) vx::lib::handle_window_keydown(payload, manager, app, services);
  if (started != state.iterations()) state.SkipWithError("the press matched nothing");
}
BENCHMARK(BM_WindowKeydown)->Arg(4)->Arg(200);

// One XTest press and release of Alt+Q until the action name arrives; each press stamped past
// the debounce.
void BM_PressToAction(benchmark::State& state) {
  std::optional<vxtest::Xvfb> xvfb(std::in_place, std::vector<std::string>{"-screen", "0", "640x480x24"}, false);
  const vxtest::Xvfb& server = *xvfb;
  vx::ManualClock clock;
  auto [ready_tx, ready_rx] = vx::channel<vx::hotkey::Ready>();
  auto [action_tx, action_rx] = vx::channel<std::string>();
  auto [request_tx, request_rx] = vx::channel<vx::hotkey::LoopRequest>();
  auto ids = std::make_shared<vx::hotkey::IdTable>();
  auto configs = std::make_shared<vx::hotkey::ConfigTable>();
  auto last = std::make_shared<vx::hotkey::LastTrigger>(clock.now());
  auto backend = std::make_shared<vx::platform::global_hotkeys::X11GlobalHotkeys>(server.display());
  std::thread loop([&, args = std::make_shared<vx::hotkey::MessageLoopArgs>(vx::hotkey::MessageLoopArgs{
                           std::move(ready_tx), std::move(action_tx), std::move(request_rx), ids, last, configs})] {
    vx::hotkey::run_hotkey_message_loop(backend, clock, std::move(*args));
  });
  ready_rx.recv();
  vx::hotkey::Management management({vx::Receiver<vx::hotkey::HotkeyCommand>(), std::move(request_tx), ids, configs});
  management.handle(vx::hotkey::Register{vx::hotkey::HotkeyConfig{"area", "Area", "Q", {"Alt"}, "area", true}});

  xcb_connection_t* c = xcb_connect(server.display().c_str(), nullptr);
  xcb_key_symbols_t* syms = xcb_key_symbols_alloc(c);
  xcb_keycode_t* q = xcb_key_symbols_get_keycode(syms, 0x71);
  xcb_keycode_t* alt = xcb_key_symbols_get_keycode(syms, 0xffe9);
  auto key = [&](uint8_t type, xcb_keycode_t k) {
    xcb_test_fake_input(c, type, k, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  };
  std::this_thread::sleep_for(100ms);  // the registration request is taken within one idle wait
  for (auto _ : state) {
    clock.advance(1s);
    key(XCB_KEY_PRESS, *alt);
    key(XCB_KEY_PRESS, *q);
    key(XCB_KEY_RELEASE, *q);
    key(XCB_KEY_RELEASE, *alt);
    xcb_flush(c);
    if (!action_rx.recv_timeout(2s)) state.SkipWithError("no action");
  }
  free(q);
  free(alt);
  xcb_key_symbols_free(syms);
  xcb_disconnect(c);
  // The loop ends with its display.
  xvfb.reset();
  loop.join();
}
BENCHMARK(BM_PressToAction)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(50)
    ->Repetitions(5)
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Setup's hotkey block as the program runs it (its own pauses included), then 10 s of the started
// loop, management and action threads with nothing pressed. Its threads are never joined, as in the
// program, so what they use is left to the process's end.
void BM_SetupBlockThenIdle(benchmark::State& state) {
  for (auto _ : state) {
    std::optional<vxtest::Xvfb> xvfb(std::in_place, std::vector<std::string>{"-screen", "0", "640x480x24"}, false);
    auto* runtime = new vx::PoolRuntime();
    auto* app = new vx::shell::FakeApp();
    auto services = vx::lib::HotkeySetupServices::defaults(*runtime);
    services.backend = std::make_shared<vx::platform::global_hotkeys::X11GlobalHotkeys>(xvfb->display());
    const auto t0 = std::chrono::steady_clock::now();
    auto manager = vx::lib::start_hotkeys(*app, std::move(services));
    const std::chrono::duration<double> block = std::chrono::steady_clock::now() - t0;
    if (!manager) state.SkipWithError("no manager");
    new std::shared_ptr<vx::hotkey::HotkeyManager>(std::move(manager));

    const double cpu0 = process_cpu_seconds();
    const auto idle0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10s);
    const std::chrono::duration<double> idle = std::chrono::steady_clock::now() - idle0;
    state.SetIterationTime(block.count());
    state.counters["idle_cpu_pct_of_core"] = (process_cpu_seconds() - cpu0) / idle.count() * 100.0;
    xvfb.reset();
  }
}
BENCHMARK(BM_SetupBlockThenIdle)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
