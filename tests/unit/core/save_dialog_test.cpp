// The save-dialog layer seen by the features: the filter globs the real dialog is given, and the
// fake the features are tested with.
#include <gtest/gtest.h>

#include "platform/save_dialog/fake_save_dialog.hpp"

namespace {

using namespace vx::platform::save_dialog;

TEST(ExtensionPattern, MatchesAnyLetterCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"png", "*.[pP][nN][gG]"},
      {"JPEG", "*.[jJ][pP][eE][gG]"},
      {"mp4", "*.[mM][pP]4"},
      {"tar.gz", "*.[tT][aA][rR].[gG][zZ]"},
      {"*", "*"},
  };
  for (const auto& [extension, pattern] : cases) EXPECT_EQ(extension_pattern(extension), pattern) << extension;
}

TEST(FakeSaveDialog, AnswersInTheOrderQueuedAndKeepsEveryRequest) {
  FakeSaveDialog dialog;
  dialog.choose("/home/u/Pictures/shot.png");
  dialog.cancel();
  dialog.fail("Portal is gone");
  const std::vector<FileFilter> filters = {{"PNG Files", {"png"}}, {"All Files", {"*"}}};

  auto chosen = dialog.ask("screenshot.png", filters, "Save Screenshot As");
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ(*chosen, std::optional<std::filesystem::path>("/home/u/Pictures/shot.png"));
  auto cancelled = dialog.ask("b.png", {}, "");
  ASSERT_TRUE(cancelled.ok());
  EXPECT_FALSE(cancelled->has_value());
  auto failed = dialog.ask("c.png", {}, "");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Portal is gone");
  // Nothing queued: a dialog the test did not expect is an error, not a silent cancel.
  EXPECT_FALSE(dialog.ask("d.png", {}, "").ok());

  auto requests = dialog.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0], (Request{"screenshot.png", filters, "Save Screenshot As"}));
  EXPECT_EQ(requests[3].default_name, "d.png");
}

}  // namespace
