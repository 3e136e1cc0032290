// The tray on a real message bus: the program's side (the tray logic over SniTray, on a loop
// thread standing in for the event loop) and a desktop's side (a StatusNotifierWatcher and a host
// that reads the item and clicks its menu over D-Bus), each bus a dbus-daemon of the test's own.
#include <gtest/gtest.h>

#include "integration/desktop.hpp"
#include "integration/tray_watcher.hpp"
#include "platform/tray/sni_tray.hpp"
#include "shell/fake_app.hpp"
#include "support/log.hpp"
#include "tray/product_icon.hpp"
#include "tray/tray.hpp"

namespace {

using vx::log::Level;

class TrayOverDBus : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    vx::log::reset_logger_for_tests();
    vx::log::install_logger(logs);
    host = vxtest::connect_to(bus.address());
    ASSERT_NE(host, nullptr);
  }

  void TearDown() override {
    item_loop.invoke([this] {
      tray.reset();
      app.reset();
    });
    watcher_loop.invoke([this] { watcher.reset(); });
    if (host) {
      if (subscription) g_dbus_connection_signal_unsubscribe(host, subscription);
      g_dbus_connection_close_sync(host, nullptr, nullptr);
      g_object_unref(host);
    }
    vx::log::reset_logger_for_tests();
  }

  void start_watcher(bool host_registered) {
    watcher_loop.invoke([&] { watcher = std::make_unique<vxtest::StatusNotifierWatcher>(bus.address(), host_registered); });
    ASSERT_TRUE(watcher->ready());
  }

  // The ready event of the program, on its event-loop thread.
  void start_program(std::vector<std::string> args = {"vexamora"}) {
    item_loop.invoke([&] {
      app = std::make_unique<vx::shell::FakeApp>();
      app->become_main_thread();
      ASSERT_TRUE(app->create_window(vx::shell::WindowOptions{.label = "main"}).ok());
      tray = std::make_shared<vx::platform::tray::SniTray>(bus.address());
      services = vx::tray::TrayServices::defaults(tray, std::move(args), nullptr);
      services.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
      // The next attempt at once: what is tested here is the bus, not the spacing.
      services.later = [this](vx::shell::App&, std::chrono::milliseconds d, std::function<void()> work) {
        sleeps.push_back(d);
        work();
      };
      vx::tray::handle_run_event(*app, services, vx::tray::RunEvent::Ready);
    });
  }

  // Everything the program's thread was given before this point has run once this returns.
  template <class F = void (*)()>
  auto on_program(F fn = [] {}) {
    return item_loop.invoke(std::move(fn));
  }

  GVariant* call(const char* path, const char* interface, const char* method, GVariant* params, const char* type) {
    return vxtest::call_on(host, tray->bus_name(), path, interface, method, params, type);
  }

  GVariant* item_property(const char* name) {
    GVariant* reply = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
    GVariant* value = nullptr;
    if (reply) {
      g_variant_get(reply, "(v)", &value);
      g_variant_unref(reply);
    }
    return value;
  }

  std::vector<vxtest::MenuEntry> menu() { return vxtest::read_menu(host, tray->bus_name(), "/MenuBar"); }

  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (const auto& e : menu()) out.push_back(e.label);
    return out;
  }

  int id_of(const std::string& label) {
    for (const auto& e : menu()) {
      if (e.label == label) return e.id;
    }
    ADD_FAILURE() << "no menu item " << label;
    return -1;
  }

  void click(const std::string& label) {
    if (GVariant* r = call("/MenuBar", "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id_of(label), "clicked", g_variant_new_int32(0), 0u), nullptr))
      g_variant_unref(r);
    on_program();
  }

  void item_method(const char* method) {
    if (GVariant* r = call("/StatusNotifierItem", "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", 10, 20),
                           nullptr))
      g_variant_unref(r);
    on_program();
  }

  std::vector<std::string> tray_logs() const {
    std::vector<std::string> out;
    for (const auto& r : logs->records()) {
      if (r.target == vx::tray::kLogTarget) out.push_back(std::string(vx::log::level_name(r.level)) + " " + r.message);
    }
    return out;
  }

  bool main_visible() {
    return on_program([this] { return app->get_window("main")->is_visible().value_or(false); });
  }

  vxtest::PrivateBus bus;
  vxtest::LoopThread watcher_loop;  // the desktop panel
  vxtest::LoopThread item_loop;     // the program's event loop
  std::unique_ptr<vxtest::StatusNotifierWatcher> watcher;
  std::unique_ptr<vx::shell::FakeApp> app;
  std::shared_ptr<vx::platform::tray::SniTray> tray;
  vx::tray::TrayServices services;
  std::vector<std::chrono::milliseconds> sleeps;  // waits and timers, the program's thread only
  std::shared_ptr<vx::log::CapturingSink> logs = std::make_shared<vx::log::CapturingSink>();
  GDBusConnection* host = nullptr;
  guint subscription = 0;
};

TEST_F(TrayOverDBus, PublishesTheItemAndItsMenuToTheWatcher) {
  start_watcher(true);
  start_program();

  ASSERT_FALSE(tray->bus_name().empty());
  EXPECT_EQ(watcher->items(), std::vector<std::string>{tray->bus_name()});
  EXPECT_EQ(tray_logs(), std::vector<std::string>{"INFO ✅ System tray icon created"});

  GVariant* id = item_property("Id");
  ASSERT_NE(id, nullptr);
  EXPECT_STREQ(g_variant_get_string(id, nullptr), "vexamora-tray");
  g_variant_unref(id);

  GVariant* tooltip = item_property("ToolTip");
  ASSERT_NE(tooltip, nullptr);
  const gchar* title = nullptr;
  g_variant_get_child(tooltip, 2, "&s", &title);
  EXPECT_STREQ(title, "Vexamora");
  g_variant_unref(tooltip);

  GVariant* is_menu = item_property("ItemIsMenu");
  ASSERT_NE(is_menu, nullptr);
  EXPECT_FALSE(g_variant_get_boolean(is_menu)) << "a left click activates instead of opening the menu";
  g_variant_unref(is_menu);

  GVariant* menu_path = item_property("Menu");
  ASSERT_NE(menu_path, nullptr);
  EXPECT_STREQ(g_variant_get_string(menu_path, nullptr), "/MenuBar");
  g_variant_unref(menu_path);

  // ARGB32 in network byte order: A, R, G, B.
  GVariant* pixmaps = item_property("IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 width = 0;
  gint32 height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
  EXPECT_EQ(width, 32);
  EXPECT_EQ(height, 32);
  gsize size = 0;
  const auto* argb = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
  const auto rgba = vx::tray::product_icon().rgba;
  ASSERT_EQ(size, rgba.size());
  std::vector<uint8_t> expected(rgba.size());
  for (size_t i = 0; i < rgba.size(); i += 4) {
    expected[i] = rgba[i + 3];
    expected[i + 1] = rgba[i];
    expected[i + 2] = rgba[i + 1];
    expected[i + 3] = rgba[i + 2];
  }
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), argb));
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);

  EXPECT_EQ(labels(), (std::vector<std::string>{"Show / Hide Vexamora", "-", "Area Screenshot (Alt+Q)",
                                                "Full Screenshot (Alt+A)", "-", "Start Logging", "-",
                                                "Quit Vexamora"}));
}

TEST_F(TrayOverDBus, LoggingItemEmitsTheToggleAndFollowsTheCommand) {
  start_watcher(true);
  start_program();
  std::vector<std::string> updates;
  std::mutex updates_mutex;
  watcher_loop.invoke([&] {
    subscription = g_dbus_connection_signal_subscribe(
        host, tray->bus_name().c_str(), "com.canonical.dbusmenu", "ItemsPropertiesUpdated", "/MenuBar", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
          auto* sink = static_cast<std::pair<std::vector<std::string>*, std::mutex*>*>(data);
          GVariant* updated = g_variant_get_child_value(params, 0);
          for (gsize i = 0; i < g_variant_n_children(updated); ++i) {
            GVariant* props = nullptr;
            g_variant_get_child(updated, i, "(i@a{sv})", nullptr, &props);
            const gchar* label = nullptr;
            if (g_variant_lookup(props, "label", "&s", &label)) {
              std::lock_guard lock(*sink->second);
              sink->first->push_back(label);
            }
            g_variant_unref(props);
          }
          g_variant_unref(updated);
        },
        new std::pair<std::vector<std::string>*, std::mutex*>(&updates, &updates_mutex),
        [](gpointer p) { delete static_cast<std::pair<std::vector<std::string>*, std::mutex*>*>(p); });
  });

  click("Start Logging");
  auto emitted = app->emitted();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "tray-toggle-logging");
  EXPECT_EQ(labels()[5], "Start Logging") << "the page answers; the click alone changes nothing";

  for (bool logging : {true, false}) {
    const std::string text = logging ? "Stop Logging" : "Start Logging";
    EXPECT_TRUE(on_program([&] { return vx::tray::update_tray_logging_status(*app, logging); }).is_null());
    EXPECT_EQ(labels()[5], text);
    EXPECT_TRUE(vxtest::wait_until([&] {
      std::lock_guard lock(updates_mutex);
      return !updates.empty() && updates.back() == text;
    })) << "hosts hear of the new text";
  }
}

TEST_F(TrayOverDBus, ActivateRestoresMainAndTheContextClickLeavesItAlone) {
  start_watcher(true);
  start_program();
  on_program([this] { ASSERT_TRUE(app->get_window("main")->hide().ok()); });

  item_method("ContextMenu");
  EXPECT_FALSE(main_visible());
  item_method("SecondaryActivate");
  EXPECT_FALSE(main_visible());
  item_method("Activate");
  EXPECT_TRUE(main_visible());

  click("Show / Hide Vexamora");
  EXPECT_FALSE(main_visible());
  click("Show / Hide Vexamora");
  EXPECT_TRUE(main_visible());
}

TEST_F(TrayOverDBus, QuitEmitsTheQuitEventWaitsAndExitsWithZero) {
  start_watcher(true);
  start_program();
  click("Quit Vexamora");

  EXPECT_EQ(app->exit_code(), 0);
  auto emitted = app->emitted();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "analytics");
  EXPECT_EQ(vx::json::write_compact(emitted[0].payload), R"({"name":"desktop_app_quit","props":{}})");
  EXPECT_EQ(on_program([this] { return sleeps; }), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(400)});
}

TEST_F(TrayOverDBus, RegistersAgainWhenTheWatcherComesBack) {
  start_watcher(true);
  start_program();
  watcher_loop.invoke([this] { watcher.reset(); });
  start_watcher(true);
  EXPECT_TRUE(vxtest::wait_until([&] { return watcher->items() == std::vector<std::string>{tray->bus_name()}; }));
}

TEST_F(TrayOverDBus, WithoutANotificationAreaTheProgramRunsOnWithMainShown) {
  struct Case {
    const char* name;
    bool watcher;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no watcher", false, "No StatusNotifierWatcher on the session bus"},
      {"no host", true, "No StatusNotifierHost is registered with the StatusNotifierWatcher"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs->clear();
    sleeps.clear();
    if (c.watcher) start_watcher(false);
    start_program({"vexamora", "--minimized"});

    EXPECT_EQ(tray_logs(), std::vector<std::string>{"ERROR System tray unavailable, continuing without it: " + c.error});
    EXPECT_EQ(on_program([this] { return sleeps; }), std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(500)));
    EXPECT_TRUE(main_visible());
    EXPECT_FALSE(on_program([this] { return vx::tray::tray_exists(*app); }));
    EXPECT_TRUE(tray->bus_name().empty());
    if (watcher) {
      EXPECT_TRUE(watcher->items().empty());
    }
    on_program([this] {
      tray.reset();
      app.reset();
    });
  }
}

}  // namespace
