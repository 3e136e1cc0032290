// The real capture scripts under Debian's python3 against Xvfb servers of their own, called through
// the dispatcher on the real runtime: the scripts count the monitors the screen layer lists, for
// each source it reads them from, and the saved captures hold what the framebuffer holds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "integration/xvfb.hpp"
#include "lib/commands.hpp"
#include "lib/dispatcher.hpp"
#include "platform/screen/x11_screen.hpp"
#include "shell/fake_app.hpp"
#include "support/files.hpp"
#include "support/image.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vx::platform::screen;
using vxtest::Xvfb;

// Sets variables for one test and puts the earlier values back at its end. The tests declare it
// before `Program`, so the runtime is shut down before the variables change back.
class Environment {
 public:
  void set(const char* name, const std::string& value) {
    remember(name);
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    remember(name);
    ::unsetenv(name);
  }
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  void remember(const char* name) {
    // Only the first change to a name is remembered. A test that sets DISPLAY and later unsets it
    // still gets back the value from before the test, not the test server's.
    for (const auto& s : saved_) {
      if (s.first == name) return;
    }
    // An unset variable is kept apart from an empty one, so the destructor removes it instead of
    // leaving it set to "".
    const char* now = std::getenv(name);
    saved_.emplace_back(name, now ? std::optional<std::string>(now) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The commands as start-up wires them, with the program's own script services.
struct Program {
  vx::shell::FakeApp app;
  vx::PoolRuntime runtime;
  vx::lib::Dispatcher dispatcher{app, runtime};
  std::shared_ptr<vx::log::CapturingSink> logs = std::make_shared<vx::log::CapturingSink>();

  Program() {
    vx::log::reset_logger_for_tests();
    vx::log::install_logger(logs);
    vx::lib::register_commands(dispatcher);
  }
  ~Program() {
    // Runs before the members are destroyed, so the runtime stops while the dispatcher and the app
    // still exist.
    runtime.shutdown();
    vx::log::reset_logger_for_tests();
  }

  // The reply as JSON text, or "error: " and the failure text.
  std::string reply(const std::string& command, const vx::json::Value& args = vx::json::Value::object()) {
    // The callback holds this promise by reference, so the wait on the future below also keeps it
    // alive until the answer is in. A command must answer once: a second `set_value` would throw.
    std::promise<vx::shell::Reply> answered;
    auto reply = answered.get_future();
    EXPECT_TRUE(dispatcher.handle(vx::shell::Call{command, args, "main", [&](vx::shell::Reply r) {
      answered.set_value(std::move(r));
    }}));
    const vx::shell::Reply r = reply.get();
    if (auto* f = std::get_if<vx::shell::FailureReply>(&r)) return "error: " + f->message;
    if (auto* j = std::get_if<vx::shell::JsonReply>(&r)) return vx::json::write_compact(j->value);
    return "<raw>";
  }
  std::string save(const std::string& type, const fs::path& path) {
    return reply("save_screenshot_to_path",
                 vx::json::Value::object({{"screenshotType", type}, {"savePath", path.string()}}));
  }
  // The temporary file the script answered, from the log.
  std::optional<fs::path> script_file() const {
    // The oldest match wins, so after several saves this still names the first one's file. Results
    // without a text `path` are passed over.
    for (const auto& m : logs->messages()) {
      if (!m.starts_with("Parsed result: ")) continue;
      auto parsed = vx::json::parse(std::string_view(m).substr(std::strlen("Parsed result: ")));
      if (parsed && parsed->find("path") && parsed->find("path")->as_string()) return *parsed->find("path")->as_string();
    }
    return std::nullopt;
  }
};

// A failed read or decode is recorded without ending the test, and the caller goes on with an
// empty image.
vx::image::Rgba decode_file(const fs::path& path) {
  auto bytes = vx::files::read_bytes(path);
  EXPECT_TRUE(bytes.ok()) << path;
  if (!bytes) return {};
  auto image = vx::image::decode(*bytes, std::size_t{1} << 30);
  EXPECT_TRUE(image.ok()) << path << ": " << image.error();
  return image ? std::move(*image) : vx::image::Rgba{};
}

// Goes by the content, not the file name, so PNG bytes saved under a .jpg name are noticed. An
// unreadable file gives none, which equals no format.
std::optional<vx::image::Format> format_of(const fs::path& path) {
  auto bytes = vx::files::read_bytes(path);
  return bytes ? vx::image::sniff(*bytes) : std::nullopt;
}

struct LayoutCase {
  // Becomes the last part of the test's name, so it must be unique and fit for an identifier.
  const char* name;
  std::vector<std::string> xvfb;
  const char* layout;  // the test layout variable; empty: unset
};

// GoogleTest finds this by argument lookup and prints the case's name instead of the struct's raw
// bytes.
void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.name; }

class ScriptMonitorsTest : public testing::TestWithParam<LayoutCase> {};

// What the screen layer lists (or why it cannot), the script's list answers too.
TEST_P(ScriptMonitorsTest, ListMonitorsCountsWhatTheScreenLayerLists) {
  const LayoutCase& c = GetParam();
  Xvfb server(c.xvfb, false);
  ASSERT_FALSE(server.display().empty());
  Environment env;
  env.set("DISPLAY", server.display());
  // Set or cleared before either side reads the monitors, so that both work from the same layout
  // and a value from the outer environment cannot leak in.
  if (*c.layout) {
    env.set("VEXAMORA_TEST_MONITORS", c.layout);
  } else {
    env.unset("VEXAMORA_TEST_MONITORS");
  }
  auto screen = X11Screen::open(X11Options{server.display(), true});
  ASSERT_TRUE(screen.ok()) << screen.error();
  auto list = (*screen)->monitors();

  Program program;
  // The command answers the count as text, so two monitors are expected as "2" with its quotes.
  // When the screen layer fails, the script's error must match its text word for word.
  const std::string expected = list ? vx::json::write_compact(vx::json::Value(std::to_string(list->size())))
                                    : "error: " + list.error();
  EXPECT_EQ(program.reply("list_monitors"), expected) << source_name((*screen)->last_source());
}

// The server arguments and the layout variable decide the source: RANDR left on, two Xinerama
// heads without RANDR, a bare root, then layouts from the variable. "TestLayout" splits one 3840
// pixel wide screen into two monitors of 1920, so a script that ignored the variable would not
// count 2.
INSTANTIATE_TEST_SUITE_P(
    Sources, ScriptMonitorsTest,
    testing::Values(
        LayoutCase{"Randr", {"-screen", "0", "1920x1080x24"}, ""},
        LayoutCase{"XineramaHeads",
                   {"+xinerama", "-extension", "RANDR", "-screen", "0", "1280x720x24", "-screen", "1", "1024x768x24"},
                   ""},
        LayoutCase{"RootWithoutRandr", {"-screen", "0", "1600x900x24", "-extension", "RANDR"}, ""},
        LayoutCase{"TestLayout", {"-screen", "0", "3840x1080x24"}, "0,0,1920,1080; 1920,0,1920,1080"},
        LayoutCase{"BadTestLayout", {"-screen", "0", "1920x1080x24"}, "0,0,1920,1080;1920,0,+1,1"}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

class ScriptCaptureTest : public testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` writes the chosen name over the X's, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "vx-script-capture-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ScriptCaptureTest, AreaSavesTheScreenAsPngOrJpegAndTheScriptsFileGoes) {
  Xvfb server({"-screen", "0", "1920x1080x24"});
  ASSERT_FALSE(server.display().empty());
  // Noise makes a blank or shifted capture differ from the framebuffer.
  vxtest::paint_noise(server.display(), 21);
  Environment env;
  env.set("DISPLAY", server.display());
  env.unset("VEXAMORA_TEST_MONITORS");
  Program program;

  EXPECT_EQ(program.reply("list_monitors"), R"("1")");

  const fs::path png = dir_ / "area.png";
  ASSERT_EQ(program.save("area", png), vx::json::write_compact(vx::json::Value("Screenshot saved to: " + png.string())));
  EXPECT_EQ(format_of(png), vx::image::Format::Png);
  const vx::image::Rgba image = decode_file(png);
  EXPECT_EQ(image.width, 1920u);
  EXPECT_EQ(image.height, 1080u);
  // Compared outside the macro, so a mismatch prints one short message and not the contents of two
  // images of 2,073,600 pixels.
  const bool same = image.pixels == vxtest::framebuffer_rgba(server.framebuffer(0), Rect{0, 0, 1920, 1080});
  EXPECT_TRUE(same) << "the saved image differs from the screen";
  const auto temp = program.script_file();
  ASSERT_TRUE(temp.has_value());
  EXPECT_FALSE(fs::exists(*temp)) << *temp;

  // The upper-case ending must still select JPEG.
  const fs::path jpeg = dir_ / "area.JPG";
  ASSERT_EQ(program.save("area", jpeg), vx::json::write_compact(vx::json::Value("Screenshot saved to: " + jpeg.string())));
  EXPECT_EQ(format_of(jpeg), vx::image::Format::Jpeg);
  // JPEG is lossy, so only the size is compared here.
  const vx::image::Rgba photo = decode_file(jpeg);
  EXPECT_EQ(photo.width, 1920u);
  EXPECT_EQ(photo.height, 1080u);
}

TEST_F(ScriptCaptureTest, FullSavesEveryMonitorAndAMissingDisplayIsTheScriptsError) {
  Xvfb server({"-screen", "0", "3840x1080x24"});
  ASSERT_FALSE(server.display().empty());
  vxtest::paint_noise(server.display(), 22);
  Environment env;
  env.set("DISPLAY", server.display());
  // One framebuffer described as two monitors side by side: 1920 + 1920 = 3840, the width the full
  // capture must have.
  env.set("VEXAMORA_TEST_MONITORS", "0,0,1920,1080;1920,0,1920,1080");
  Program program;

  const fs::path full = dir_ / "full.png";
  ASSERT_EQ(program.save("full", full), vx::json::write_compact(vx::json::Value("Screenshot saved to: " + full.string())));
  const vx::image::Rgba image = decode_file(full);
  EXPECT_EQ(image.width, 3840u);
  EXPECT_EQ(image.height, 1080u);
  const bool same = image.pixels == vxtest::framebuffer_rgba(server.framebuffer(0), Rect{0, 0, 3840, 1080});
  EXPECT_TRUE(same) << "the saved image differs from the screen";

  // The other types capture the primary monitor only.
  const fs::path area = dir_ / "area.png";
  // The capital letter matters: "Full" is not "full", so the picture is 1920 wide, not 3840.
  ASSERT_EQ(program.save("Full", area), vx::json::write_compact(vx::json::Value("Screenshot saved to: " + area.string())));
  EXPECT_EQ(decode_file(area).width, 1920u);

  // The server is still running, so the failure comes from the missing variable alone.
  env.unset("DISPLAY");
  env.unset("VEXAMORA_TEST_MONITORS");
  const std::string failed = program.save("area", dir_ / "none.png");
  EXPECT_TRUE(failed.starts_with("error: ") && failed.find("display") != std::string::npos) << failed;
  // A failed capture must not leave a file at the chosen path.
  EXPECT_FALSE(fs::exists(dir_ / "none.png"));
}

}  // namespace
