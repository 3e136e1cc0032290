// The save-dialog layer seen by the features: the filter globs the real dialog is given, and the
// fake the features are tested with.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "platform/save_dialog/fake_save_dialog.hpp"

namespace {

using namespace vx::platform::save_dialog;

// Each letter becomes a two-case set with the lower case first, whatever case came in, while
// digits, dots and a lone star pass through. So "mp4" gives [mM][pP]4.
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

// A name that already has an extension is kept whatever filter is chosen.
TEST(WithFilterExtension, ANameWithoutOneTakesTheChosenFiltersFirst) {
  const std::vector<FileFilter> png_first = {{"PNG Files", {"png"}}, {"JPEG Files", {"jpg", "jpeg"}},
                                             {"All Files", {"*"}}};
  const std::vector<FileFilter> jpeg_first = {png_first[1], png_first[0], png_first[2]};
  struct Case {
    const char* chosen;
    std::optional<std::size_t> filter;
    const char* expected;
  };
  // Filter 1 adds "jpg", the first of its two extensions. A "*" filter, no filter and index 7,
  // past the end, fall back to the list's first filter. In "/d.dir/shot" the folder's dot does not
  // count as an extension.
  const Case cases[] = {
      {"/d/shot", 0, "/d/shot.png"},
      {"/d/shot", 1, "/d/shot.jpg"},
      {"/d/shot", 2, "/d/shot.png"},  // All Files
      {"/d/shot", std::nullopt, "/d/shot.png"},
      {"/d/shot", 7, "/d/shot.png"},
      {"/d/shot.webp", 1, "/d/shot.webp"},
      {"/d/my.shot", 1, "/d/my.shot"},
      {"/d.dir/shot", 1, "/d.dir/shot.jpg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with_filter_extension(c.chosen, png_first, c.filter), std::filesystem::path(c.expected)) << c.chosen;
  }
  // With JPEG first the same call gives ".jpg", so the fallback follows the list and is not a
  // fixed PNG.
  EXPECT_EQ(with_filter_extension("/d/shot", jpeg_first, std::nullopt), std::filesystem::path("/d/shot.jpg"));
  // An empty list has no extension to offer, so index 0 leaves the name alone.
  EXPECT_EQ(with_filter_extension("/d/shot", {}, 0), std::filesystem::path("/d/shot"));
}

TEST(FakeSaveDialog, AnswersInTheOrderQueuedAndKeepsEveryRequest) {
  FakeSaveDialog dialog;
  dialog.choose("/home/u/Pictures/shot.png");
  dialog.cancel();
  dialog.fail("Portal is gone");
  const std::vector<FileFilter> filters = {{"PNG Files", {"png"}}, {"All Files", {"*"}}};

  auto chosen = dialog.ask("screenshot.png", filters, "Save Screenshot As");
  ASSERT_TRUE(chosen.ok());
  // The outer result tells failure from an answer, and the inner optional tells a path from a
  // cancel.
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
  // The fourth ask failed, yet it is recorded like the others.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0], (Request{"screenshot.png", filters, "Save Screenshot As"}));
  EXPECT_EQ(requests[3].default_name, "d.png");
}

}  // namespace
