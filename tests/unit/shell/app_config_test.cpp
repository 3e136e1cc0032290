#include "shell/app_config.hpp"

#include <gtest/gtest.h>

namespace vx::shell {
namespace {

TEST(AppConfig, Identity) {
  const AppConfig& c = app_config();
  EXPECT_EQ(c.product_name, "Vexamora");
  EXPECT_EQ(c.version, "1.4.2");
  EXPECT_EQ(c.identifier, "com.vexamora.app");
  EXPECT_EQ(c.description, "Screenshots, daily activity logs, and AI text tools");
  EXPECT_EQ(c.package.version, (SemVer{1, 4, 2, "", ""}));
  EXPECT_EQ(c.package.name, "Vexamora");
  EXPECT_EQ(c.package.authors.size(), 28u);
}

TEST(AppConfig, OneConfiguredWindowMain) {
  const auto& windows = app_config().windows;
  ASSERT_EQ(windows.size(), 1u);
  const WindowConfig& w = windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Vexamora");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 720);
  EXPECT_TRUE(w.visible && w.focus && w.resizable && w.decorations && w.drag_drop && w.javascript);
  EXPECT_FALSE(w.center || w.fullscreen || w.transparent || w.always_on_top || w.skip_taskbar ||
               w.zoom_hotkeys || w.incognito);
}

TEST(AppConfig, UpdaterSettingsPointAtTheServiceAddress) {
  const AppConfig& c = app_config();
  EXPECT_FALSE(c.service_url.ends_with("/"));
  EXPECT_EQ(api_base(c), c.service_url + "/api/v1");
  const nlohmann::json updater = plugin_settings(c, "updater");
  EXPECT_EQ(updater["endpoints"], nlohmann::json::array({c.service_url + "/api/v1/updates/latest"}));
  EXPECT_EQ(updater["windows"], (nlohmann::json{{"installMode", "passive"}}));
  EXPECT_TRUE(updater["pubkey"].is_string());
  EXPECT_TRUE(plugin_settings(c, "opener").is_null());
}

TEST(AppConfig, DevServerOnlyInDevelopmentBuilds) {
  const AppConfig& c = app_config();
  EXPECT_EQ(c.dev.has_value(), kDevelopmentBuild);
  if (c.dev) {
    EXPECT_EQ(c.dev->dev_url, "http://localhost:1420/");
  }
}

}  // namespace
}  // namespace vx::shell
