#include "shell/app_config.hpp"
#include "shell/grant.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vx::shell {
namespace {

const std::string kOwn(kAppOrigin);

struct AclCase {
  std::string key;
  std::string window;
  std::string origin;
  bool allowed;
};

void expect_decision(const Grant& grant, const AclCase& c) {
  auto permit = grant.authorize(c.key, {c.window, c.origin});
  SCOPED_TRACE(c.key + " from " + c.window + " at " + c.origin);
  if (c.allowed) {
    ASSERT_TRUE(permit.ok()) << permit.error();
  } else {
    ASSERT_FALSE(permit.ok());
    EXPECT_EQ(permit.error(), "Command " + c.key + " not allowed by ACL");
  }
}

TEST(Grant, DecidesByKeyWindowAndOrigin) {
  const Grant release(false);
  const std::vector<AclCase> cases = {
      {"plugin:event|emit", "overlay-0", kOwn, true},
      {"plugin:event|emit", "area-overlay-3", kOwn, true},
      {"plugin:event|emit", "compare-widget-0", kOwn, false},
      {"plugin:event|listen", "main", kOwn, true},
      {"plugin:window|start_dragging", "text-assistant-menu", kOwn, true},
      {"plugin:window|set_position", "main", kOwn, false},
      {"plugin:window|set_position", "text-assistant-menu", kOwn, false},
      {"plugin:updater|check", "main", kOwn, true},
      {"plugin:updater|download_and_install", "main", kOwn, true},
      {"plugin:process|restart", "main", kOwn, true},
      {"plugin:app|version", "editor", kOwn, true},
      {"plugin:app|version", "text-assistant-icon", kOwn, true},
      {"plugin:app|app_show", "main", kOwn, false},
      {"plugin:clipboard-manager|read_text", "main", kOwn, false},
      // Labels are matched whole: no prefix or suffix slips through.
      {"plugin:app|version", "main-2", kOwn, false},
      {"plugin:app|version", "xmain", kOwn, false},
      {"plugin:app|version", "", kOwn, false},
      {"plugin:app|version", "overlay", kOwn, true},
      {"plugin:app|version", "screenshot-editor", kOwn, true},
      // Keys are matched exactly.
      {"plugin:event|emit ", "main", kOwn, false},
      {"plugin:event|", "main", kOwn, false},
      {"plugin:", "main", kOwn, false},
      // Only the program's own origin in a release build.
      {"plugin:event|emit", "main", "https://evil.example", false},
      {"plugin:event|emit", "main", "http://localhost:1420", false},
      {"plugin:event|emit", "main", "vexamora://localhost.evil", false},
      {"plugin:event|emit", "main", "", false},
  };
  for (const auto& c : cases) expect_decision(release, c);
}

TEST(Grant, DevelopmentBuildsAlsoAdmitLoopbackServers) {
  const Grant dev(true);
  const std::vector<AclCase> cases = {
      {"plugin:event|emit", "main", "http://localhost:1420", true},
      {"plugin:event|emit", "main", "http://127.0.0.1:5173", true},
      {"plugin:event|emit", "main", kOwn, true},
      {"plugin:event|emit", "main", "https://localhost:1420", false},
      {"plugin:event|emit", "main", "http://localhost.evil.example", false},
      {"plugin:event|emit", "compare-widget-1", "http://localhost:1420", false},
  };
  for (const auto& c : cases) expect_decision(dev, c);
  EXPECT_EQ(app_grant().origin_admitted("http://localhost:1420"), kDevelopmentBuild);
}

TEST(Grant, ProgramCommandsNeedNoGrant) {
  for (const char* window : {"compare-widget-0", "main", "anything"}) {
    auto permit = app_grant().authorize("take_screenshot", {window, "https://evil.example"});
    ASSERT_TRUE(permit.ok());
    EXPECT_FALSE(permit->platform);
  }
}

TEST(Grant, TableHoldsTheGrantedKeysWithServiceAndCommand) {
  const Grant& grant = app_grant();
  EXPECT_EQ(grant.size(), 127u);
  for (const auto& key : grant.keys()) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    auto permit = grant.authorize(key, {"main", kOwn});
    ASSERT_TRUE(permit.ok()) << key;
    EXPECT_TRUE(permit->platform);
    EXPECT_EQ("plugin:" + permit->service + "|" + permit->command, key);
  }
  auto drag = grant.authorize("plugin:window|start_dragging", {"main", kOwn});
  EXPECT_EQ(drag->service, "window");
  EXPECT_EQ(drag->command, "start_dragging");
  EXPECT_EQ(drag->scope, nullptr);
}

TEST(GrantScopes, OpenerOpensWebMailAndTelephoneAddressesOnly) {
  auto permit = app_grant().authorize("plugin:opener|open_url", {"main", kOwn});
  ASSERT_TRUE(permit.ok());
  ASSERT_NE(permit->scope, nullptr);
  for (const char* url : {"https://vexamora.com/help", "http://example.com", "mailto:a@b.c",
                          "tel:+4930123"}) {
    EXPECT_TRUE(check_opener_url(*permit->scope, url).ok()) << url;
  }
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "vexamora://localhost/",
                          "ftp://example.com", " https://x", ""}) {
    auto status = check_opener_url(*permit->scope, url);
    ASSERT_FALSE(status.ok()) << url;
    EXPECT_EQ(status.error(), std::string("Not allowed to open url ") + url);
  }
}

TEST(GrantScopes, FileSystemReachesNoPath) {
  auto permit = app_grant().authorize("plugin:fs|read_file", {"main", kOwn});
  ASSERT_TRUE(permit.ok());
  ASSERT_NE(permit->scope, nullptr);
  for (const char* path : {"/home/u/.local/share/com.vexamora.app/tokens.json", "/", "", "*"}) {
    auto status = check_fs_path(*permit->scope, path);
    ASSERT_FALSE(status.ok()) << path;
    EXPECT_EQ(status.error(), std::string("forbidden path: ") + path);
  }
}

TEST(GrantScopes, DenyOutranksAllow) {
  const Scope scope{{"https://*"}, {"https://bad.*"}};
  EXPECT_TRUE(scope_permits(scope, "https://good.example"));
  EXPECT_FALSE(scope_permits(scope, "https://bad.example"));
}

TEST(Glob, StarMatchesAnyRun) {
  struct Case { const char* pattern; const char* text; bool match; };
  for (const auto& c : std::vector<Case>{
           {"area-overlay-*", "area-overlay-0", true},
           {"area-overlay-*", "area-overlay-", true},
           {"area-overlay-*", "area-overlay", false},
           {"overlay-*", "area-overlay-0", false},
           {"*", "", true},
           {"a*b*c", "aXbYbZc", true},
           {"a*b*c", "aXbYbZ", false},
           {"main", "main", true},
           {"main", "Main", false},
           {"**x", "yyx", true}}) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

TEST(LoopbackOrigin, OnlyPlainHttpLoopbackHosts) {
  for (const char* origin : {"http://localhost", "http://localhost:1420", "http://127.0.0.1:8000",
                             "http://[::1]:3000", "http://127.0.0.1:65535"}) {
    EXPECT_TRUE(is_loopback_http_origin(origin)) << origin;
  }
  for (const char* origin : {"https://localhost:1420", "http://localhost.evil.example",
                             "http://localhost:", "http://localhost:14a0", "http://127.0.0.2",
                             "http://localhost:1420/", "http://127.0.0.1:65536",
                             "http://localhost:999999", "vexamora://localhost"}) {
    EXPECT_FALSE(is_loopback_http_origin(origin)) << origin;
  }
}

TEST(PlatformOperations, UsedOnesSupportedOthersAnswerOneText) {
  for (const char* key : {"plugin:event|emit", "plugin:event|listen", "plugin:app|version",
                          "plugin:updater|check", "plugin:updater|download_and_install",
                          "plugin:process|restart", "plugin:opener|open_url",
                          "plugin:window|start_dragging", "plugin:fs|read_file"}) {
    EXPECT_TRUE(platform_operation_supported(key)) << key;
  }
  EXPECT_FALSE(platform_operation_supported("plugin:tray|new"));
  EXPECT_EQ(unsupported_text("plugin:tray|new"),
            "Command plugin:tray|new is not available in this build");
}

}  // namespace
}  // namespace vx::shell
