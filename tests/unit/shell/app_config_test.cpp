/*
 * Checks the settings compiled into the program and the rule that picks the service address. The
 * settings tests read the one object that app_config() returns. The address tests start at the
 * pure rule in choose_service_url, go on to service_url() and api_base(), which follow the
 * environment at each call, and end at the HTTP client's own address check. Several expectations
 * depend on the kind of build, through is_test_build(), kDevelopmentBuild and the built-in
 * address. One test changes VEXAMORA_SERVICE_URL for the whole process and puts the old value back
 * at its end.
 */
#include "shell/app_config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stop_token>
#include <string>

#include "support/http.hpp"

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
  // Stops the test here if the list is empty, before windows[0] is read.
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
  // Paths that begin with "/" are joined to the address by plain concatenation, so a slash at its
  // end would give "//api/v1".
  EXPECT_FALSE(c.service_url.ends_with("/"));
  const nlohmann::json updater = plugin_settings(c, "updater");
  EXPECT_EQ(updater["endpoints"], nlohmann::json::array({c.service_url + "/api/v1/updates/latest"}));
  EXPECT_EQ(updater["windows"], (nlohmann::json{{"installMode", "passive"}}));
  EXPECT_TRUE(updater["pubkey"].is_string());
  // A plugin without settings answers a null value, not an error.
  EXPECT_TRUE(plugin_settings(c, "opener").is_null());
}

TEST(ServiceAddress, EnvironmentMayOnlyPointALoopbackBuildAtLoopback) {
  struct Case {
    const char* built_in;
    const char* env;
    const char* expected;
  };
  // The variable counts only if both the built-in address and its own value are loopback. Hosts
  // are compared whole, so "127.0.0.1.evil.example" is refused although it begins like a loopback
  // address, and a value with a path is refused too. A refused value gives the built-in address,
  // and one trailing "/" is dropped from whichever address wins.
  const Case cases[] = {
      {"http://127.0.0.1:8000", nullptr, "http://127.0.0.1:8000"},
      {"http://127.0.0.1:8000/", nullptr, "http://127.0.0.1:8000"},
      {"http://127.0.0.1:8000", "http://127.0.0.1:41234", "http://127.0.0.1:41234"},
      {"http://127.0.0.1:8000", "http://localhost:5/", "http://localhost:5"},
      {"http://127.0.0.1:8000", "http://[::1]:9", "http://[::1]:9"},
      {"http://127.0.0.1:8000", "https://evil.example", "http://127.0.0.1:8000"},
      {"http://127.0.0.1:8000", "http://127.0.0.1.evil.example", "http://127.0.0.1:8000"},
      {"http://127.0.0.1:8000", "http://127.0.0.1:80/path", "http://127.0.0.1:8000"},
      {"https://api.vexamora.com", "http://127.0.0.1:41234", "https://api.vexamora.com"},
      {"http://service.internal:8080", "http://127.0.0.1:41234", "http://service.internal:8080"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_service_url(c.built_in, c.env), c.expected)
        << c.built_in << " / " << (c.env ? c.env : "(unset)");
  }
}

// Every caller gets the same answer, and it follows the variable the way the rule says.
TEST(ServiceAddress, OneAnswerForEveryCallerReadAtEachCall) {
  const std::string built_in = app_config().service_url;
  const char* saved = std::getenv("VEXAMORA_SERVICE_URL");
  // Copied before the variable is changed, since setenv may invalidate the pointer that getenv
  // gave.
  const std::string restore = saved ? saved : "";
  ::setenv("VEXAMORA_SERVICE_URL", "http://127.0.0.1:41234/", 1);
  // Only a test build follows the variable, and then without the trailing "/" set above.
  const std::string expected = is_test_build() ? "http://127.0.0.1:41234" : built_in;
  EXPECT_EQ(service_url(), expected);
  EXPECT_EQ(api_base(), expected + "/api/v1");
  ::unsetenv("VEXAMORA_SERVICE_URL");
  // With the variable gone the built-in address is back, so the earlier answer was not kept.
  EXPECT_EQ(service_url(), built_in);
  EXPECT_EQ(api_base(), built_in + "/api/v1");
  if (saved) ::setenv("VEXAMORA_SERVICE_URL", restore.c_str(), 1);
}

// The configured host is the one plain-http host allowed besides loopback. Nothing is sent: a
// request already stopped fails after the address check, so "cancelled" means "allowed".
TEST(ServiceAddress, APlainHttpServiceHostIsAllowedByTheHttpClient) {
  const std::string built_in = app_config().service_url;
  if (!built_in.starts_with("http://")) GTEST_SKIP() << "this build's service speaks https";
  http::ClientSettings no_loopback;
  no_loopback.allow_plain_http_loopback = false;
  std::stop_source stopped;
  stopped.request_stop();
  struct Case {
    std::string url;
    http::ErrorKind expected;
  };
  // The same unknown host is refused over http but passes over https, so the scheme makes the
  // difference there.
  const Case cases[] = {
      {built_in + "/api/v1/health", http::ErrorKind::Cancelled},
      {"http://other-host.invalid/api/v1/health", http::ErrorKind::SchemeRefused},
      {"https://other-host.invalid/api/v1/health", http::ErrorKind::Cancelled},
  };
  for (const Case& c : cases) {
    http::Request request;
    request.url = c.url;
    request.stop = stopped.get_token();
    const http::Outcome outcome = http::Client(no_loopback).send(request);
    ASSERT_FALSE(outcome.ok()) << c.url;
    EXPECT_EQ(outcome.error().kind(), c.expected) << c.url;
  }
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
