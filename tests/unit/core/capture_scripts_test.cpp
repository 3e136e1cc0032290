// The script-based screenshot commands: where the scripts are looked for, what each answer of a
// script gives (on a fake run), the file the save writes, and real stub scripts under Debian's
// python3 for what only a real process shows (a progress line, an exit code, a hang, a signal).
#include "screenshot/capture_scripts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "lib/commands.hpp"
#include "lib/dispatcher.hpp"
#include "shell/fake_app.hpp"
#include "support/image.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vx::screenshot::ScriptServices;

// Log target that the one-argument logged() below filters by; a record under another target does
// not count as a match there.
constexpr const char* kTarget = "vexamora_lib::screenshot";

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, not an
// error, so a missing output shows up later as an unrecognised format.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces whatever the file held, because an ofstream opened this way truncates. Parent folders
// are not created, so they have to exist first.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A 3×2 image with a see-through pixel, as a PNG.
std::string small_png() {
  // 24 bytes of value 200, four for each of the six pixels. Index 3 is the alpha of the first
  // pixel, so setting it to 0 gives the image real transparency, which a JPEG save then has to
  // cope with.
  std::vector<uint8_t> rgba(3 * 2 * 4, 200);
  rgba[3] = 0;
  auto png = vx::image::encode_png(rgba, 3, 2, 6);
  EXPECT_TRUE(png.ok());
  return std::string(png->begin(), png->end());
}

// Judges a file by its bytes and never by its name, so the save tests can tell a true JPEG from a
// PNG that merely ends in .jpg.
std::optional<vx::image::Format> format_of(const fs::path& path) {
  const std::string bytes = read_file(path);
  return vx::image::sniff(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// An installed program in a prefix of the test's own (prefix/bin/vexamora), its scripts in
// prefix/share/vexamora/python/scripts, the commands wired as at start-up.
struct Harness {
  // The dispatcher is built from app and runtime, so both have to stay declared above it: members
  // are constructed in declaration order.
  vx::shell::FakeApp app;
  vx::ManualRuntime runtime;
  vx::lib::Dispatcher dispatcher{app, runtime};
  std::shared_ptr<vx::log::CapturingSink> logs = std::make_shared<vx::log::CapturingSink>();
  std::shared_ptr<vx::screenshot::CaptureScripts> scripts;
  fs::path prefix;
  fs::path script_dir;
  // What the fake run was asked, and what it answers.
  std::vector<std::pair<fs::path, std::string>> runs;
  // Standard output of the fake run, handed over byte for byte. Tests set it before sending a
  // command, since the run lambda reads it at call time.
  std::string printed;
  // When set, the fake run gives this text as its error in place of an output. The call is still
  // recorded in runs.
  std::optional<std::string> run_failure;

  // Builds a fresh prefix folder, a fresh log sink and a fresh set of commands, so a test can
  // create one harness per case without seeing leftovers of the previous case.
  Harness() {
    // The logger is shared by the whole process, so what an earlier test installed is dropped
    // before this harness puts in its own sink.
    vx::log::reset_logger_for_tests();
    vx::log::install_logger(logs);
    vx::lib::register_commands(dispatcher);
    // mkdtemp replaces the six X's in place and creates the folder, which is why the pattern lives
    // in a writable string and not in a literal.
    std::string tmpl = (fs::temp_directory_path() / "vx-scripts-XXXXXX").string();
    prefix = ::mkdtemp(tmpl.data());
    script_dir = prefix / "share" / "vexamora" / "python" / "scripts";
    fs::create_directories(script_dir);
    // The scripts can stay empty because the fake run never opens them. They have to exist,
    // though: a command whose script is missing answers with an error before anything is run.
    write_file(script_dir / "screenshot.py", "");
    write_file(script_dir / "multi_monitor_screenshot.py", "");
    ScriptServices s;
    // The program file itself is never created, as its path is all the lookup needs:
    // prefix/bin/vexamora leads up two levels to prefix, then down to
    // share/vexamora/python/scripts. The lambdas hold this, so a harness must not be copied or
    // moved.
    s.executable = [this]() -> vx::Result<fs::path> { return prefix / "bin" / "vexamora"; };
    s.run = [this](const fs::path& script, const std::string& mode) -> vx::Result<vx::process::Output> {
      // Recorded before the failure check, so a test can count the runs that failed as well.
      runs.emplace_back(script, mode);
      if (run_failure) return vx::Err{*run_failure};
      // The default status in the first place is what the save command logs as "exit code: 0". The
      // text on standard error is there to show that it is logged and does not turn the run into a
      // failure.
      return vx::process::Output{{}, printed, "a warning\n"};
    };
    scripts = std::make_shared<vx::screenshot::CaptureScripts>(std::move(s));
    app.manage(scripts);
  }
  ~Harness() {
    // Taken out first so that the process-wide logger no longer points at this harness's sink once
    // the test is over.
    vx::log::reset_logger_for_tests();
    std::error_code ec;
    // One test takes write permission away from this folder, and remove_all could not delete the
    // file inside it then. In the other tests the folder does not exist, and the error code
    // swallows that.
    fs::permissions(prefix / "locked", fs::perms::owner_all, ec);
    fs::remove_all(prefix, ec);
  }

  const ScriptServices& services() const { return scripts->services; }

  // The real interpreter on the stub written as screenshot.py.
  void run_stub(std::string_view python, std::chrono::milliseconds timeout = 30s, bool pass_layout = true) {
    // Overwrites the empty script and swaps the fake run for a real process. From here on printed,
    // run_failure and runs play no part; the answer comes from the stub's own output.
    write_file(script_dir / "screenshot.py", python);
    scripts->services.run = vx::screenshot::python_runner("/usr/bin/python3", timeout, pass_layout);
  }

  // The reply as JSON text, or "error: " and the failure text.
  std::string reply(const std::string& command, std::string_view args_json = "{}") {
    // The reply callback refers to this local vector, so the runtime has to be drained before the
    // function returns. A vector, not a single slot, lets a second reply to the same call be
    // noticed.
    std::vector<vx::shell::Reply> replies;
    auto args = vx::json::parse(args_json);
    EXPECT_TRUE(args.ok()) << args_json;
    EXPECT_TRUE(dispatcher.handle(
        vx::shell::Call{command, *args, "main", [&](vx::shell::Reply r) { replies.push_back(std::move(r)); }}));
    // Nothing runs on the manual runtime by itself; this carries the command through to its reply
    // on the test's own thread.
    runtime.run_until_idle();
    EXPECT_EQ(replies.size(), 1u) << command;
    if (replies.empty()) return "<no reply>";
    if (auto* f = std::get_if<vx::shell::FailureReply>(&replies.front())) return "error: " + f->message;
    // Text answers therefore keep their JSON quotes: a count of 3 comes back as "3" with the
    // quotes included, which sets it apart from the number 3 and from the "error: " form.
    if (auto* j = std::get_if<vx::shell::JsonReply>(&replies.front())) return vx::json::write_compact(j->value);
    return "<raw>";
  }
  // The arguments go through the JSON writer so that quotes or backslashes in a path are escaped
  // properly.
  std::string save(std::string_view type, const fs::path& path) {
    return reply("save_screenshot_to_path",
                 vx::json::write_compact(vx::json::Value::object(
                     {{"screenshotType", std::string(type)}, {"savePath", path.string()}})));
  }
  // Messages of all levels and targets, in order. Comparing the full list proves that nothing else
  // was logged, which the one-argument form cannot do.
  std::vector<std::string> logged() const { return logs->messages(); }
  bool logged(std::string_view line) const { return logs->contains(vx::log::Level::Info, kTarget, line); }
};

// Folds value and failure into one string in the same form as reply(), so a table needs a single
// expected column.
std::string text(const vx::Result<std::string>& r) { return r ? *r : "error: " + r.error(); }

TEST(CaptureScripts, LooksForTheScriptsInTheDataFolderBesideTheProgramOrInTheSourceTree) {
  struct Case {
    const char* name;
    vx::Result<fs::path> exe;
    std::optional<vx::screenshot::BuildTree> build;
    std::string expected;
  };
  const vx::screenshot::BuildTree build{"/work/build", "/work/src/python/scripts"};
  // The build tree is matched by whole path components: /work/build2 starts with the same
  // characters as /work/build but is a different folder. The two parent steps fail with different
  // texts: "/" and the empty path have no parent at all, while /vexamora has the parent "/" and
  // fails on the second step.
  const Case cases[] = {
      {"installed", fs::path("/opt/vx/bin/vexamora"), std::nullopt, "/opt/vx/share/vexamora/python/scripts/screenshot.py"},
      // Not ~/python/scripts, a folder anyone might have filled.
      {"user's bin", fs::path("/home/a/.local/bin/vexamora"), build,
       "/home/a/.local/share/vexamora/python/scripts/screenshot.py"},
      {"build tree", fs::path("/work/build/src/app/vexamora"), build, "/work/src/python/scripts/screenshot.py"},
      {"beside the build tree", fs::path("/work/build2/bin/vexamora"), build,
       "/work/build2/share/vexamora/python/scripts/screenshot.py"},
      {"in the root folder", fs::path("/vexamora"), std::nullopt, "error: Failed to get project root"},
      {"the root itself", fs::path("/"), std::nullopt, "error: Failed to get parent directory"},
      {"no path", fs::path(), std::nullopt, "error: Failed to get parent directory"},
      {"unavailable", vx::Err{std::string("No such file or directory (os error 2)")}, std::nullopt,
       "error: Failed to get executable path: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    ScriptServices s;
    s.executable = [&c]() { return c.exe; };
    s.build_tree = c.build;
    // These paths are made up and none has to exist, since the lookup gives back a path without
    // checking for the file. The commands find out about a missing script separately.
    auto got = vx::screenshot::locate_script(s, "screenshot.py");
    EXPECT_EQ(got ? got->string() : "error: " + got.error(), c.expected) << c.name;
  }
}

TEST(CaptureScripts, ListMonitorsReadsTheCountOfASuccessfulAnswerOnly) {
  struct Case {
    const char* printed;
    const char* expected;
  };
  // Success has to be the boolean true; "true", 1 and a differently spelled key all count as
  // failure. After success, a count that is absent, negative, a string or written with a fraction
  // (even 2.0) becomes "0". After failure, error is used if it is a string, and message is ignored
  // here. In the last case the ten bytes {"error":" come first, so the cut-off sequence starts at
  // index 10.
  const Case cases[] = {
      {R"({"success":true,"count":3})", R"("3")"},
      {" \n{\"count\":12,\"success\":true}\n", R"("12")"},
      {R"({"success":true})", R"("0")"},
      {R"({"success":true,"count":-1})", R"("0")"},
      {R"({"success":true,"count":2.5})", R"("0")"},
      {R"({"success":true,"count":2.0})", R"("0")"},
      {R"({"success":true,"count":"2"})", R"("0")"},
      {R"({"success":"true","error":"no X"})", "error: no X"},
      {R"({"success":"true"})", "error: Unknown error"},
      {R"({"success":1,"error":"one is not true"})", "error: one is not true"},
      {R"({"success":false,"message":"only a message"})", "error: Unknown error"},
      {R"({"success":false,"error":7})", "error: Unknown error"},
      {R"({"Success":true,"count":1})", "error: Unknown error"},
      {R"([{"success":true,"count":1}])", "error: Unknown error"},
      {"\xff{}", "error: invalid utf-8 sequence of 1 bytes from index 0"},
      {"{\"error\":\"\xe2\x82", "error: incomplete utf-8 byte sequence from index 10"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.printed = c.printed;
    EXPECT_EQ(h.reply("list_monitors"), c.expected) << c.printed;
    // An assert, because the next line indexes runs[0].
    ASSERT_EQ(h.runs.size(), 1u);
    EXPECT_EQ(h.runs[0], std::make_pair(h.script_dir / "screenshot.py", std::string("list")));
    // The complete log of this command is one line. Unlike the save command, it records neither
    // the exit code nor the output of the script.
    EXPECT_EQ(h.logged(), std::vector<std::string>{"list_monitors called"}) << c.printed;
  }
}

TEST(CaptureScripts, OutputThatIsNotOneJsonValueAndFailedRunsAreReportedAsSuch) {
  // Text before the JSON, no output at all, and two values in a row. The parser's own explanation
  // follows the prefix, so just the prefix is compared.
  for (const char* printed : {"Capturing...\n{\"success\":true,\"count\":1}", "", "{} {}"}) {
    Harness h;
    h.printed = printed;
    const std::string got = h.reply("list_monitors");
    EXPECT_TRUE(got.starts_with("error: Failed to parse JSON: ")) << got;
  }
  Harness h;
  // The failure stays set for both commands, which wrap the text of a failed run in the same way.
  h.run_failure = "timed out after 30 s";
  EXPECT_EQ(h.reply("list_monitors"), "error: Failed to execute Python script: timed out after 30 s");
  EXPECT_EQ(h.save("area", h.prefix / "a.png"), "error: Failed to execute Python script: timed out after 30 s");
}

TEST(CaptureScripts, AMissingScriptStartsNothing) {
  Harness h;
  fs::remove(h.script_dir / "screenshot.py");
  const std::string not_found =
      "error: Python script not found. Please ensure the script is in the correct location.";
  EXPECT_EQ(h.reply("list_monitors"), not_found);
  // list_monitors does not log the missing script, whereas the save command below does, though
  // both answer the same error.
  EXPECT_EQ(h.logged(), std::vector<std::string>{"list_monitors called"});
  EXPECT_EQ(h.save("area", h.prefix / "a.png"), not_found);
  EXPECT_TRUE(h.logged("❌ Python script not found!"));
  EXPECT_TRUE(h.runs.empty());
  // "full" uses the other script, which is there.
  h.printed = R"({"success":false})";
  EXPECT_EQ(h.save("full", h.prefix / "a.png"), "error: Unknown error");
  // The earlier two commands added nothing, so this one run belongs to the "full" save.
  EXPECT_EQ(h.runs.size(), 1u);
}

TEST(CaptureScripts, TheTypePicksScriptAndModeAndTheAnswerPicksTheErrorText) {
  struct Case {
    const char* type;
    const char* printed;
    const char* script;
    const char* mode;
    const char* expected;
  };
  // The exact word "full" selects the other script and the mode overlay. Any other type, including
  // "Full" and the empty string, goes unchanged to screenshot.py as its mode. On failure message
  // wins over error, but a message that is no string is passed over: 5 gives "e". Success without
  // a string path is an error with a text of its own.
  const Case cases[] = {
      {"full", R"({"success":false,"message":"m","error":"e"})", "multi_monitor_screenshot.py", "overlay", "m"},
      {"area", R"({"success":false,"message":5,"error":"e"})", "screenshot.py", "area", "e"},
      {"Full", R"({"success":false,"error":null})", "screenshot.py", "Full", "Unknown error"},
      {"", R"({"success":true})", "screenshot.py", "", "Python script did not return a path"},
      {"window", R"({"success":true,"path":7})", "screenshot.py", "window", "Python script did not return a path"},
      {"area", R"(["success",true])", "screenshot.py", "area", "Unknown error"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.printed = c.printed;
    EXPECT_EQ(h.save(c.type, h.prefix / "out.png"), std::string("error: ") + c.expected) << c.type << " " << c.printed;
    ASSERT_EQ(h.runs.size(), 1u);
    EXPECT_EQ(h.runs[0], std::make_pair(h.script_dir / c.script, std::string(c.mode)));
    const std::string script_line = "Looking for Python script at: " + (h.script_dir / c.script).string();
    EXPECT_TRUE(h.logged(script_line));
    EXPECT_TRUE(h.logged("Python script exit code: exit code: 0"));
    EXPECT_TRUE(h.logged(std::string("Python stdout: ") + c.printed));
    EXPECT_TRUE(h.logged("Python stderr: a warning\n"));
    // None of these answers may leave a file at the save path, not even an empty one.
    EXPECT_FALSE(fs::exists(h.prefix / "out.png"));
  }
}

TEST(CaptureScripts, SavesTheCaptureAsJpegOrPngByTheSavePathAndRemovesTheTemporaryFile) {
  struct Case {
    const char* name;
    vx::image::Format format;
  };
  using F = vx::image::Format;
  // Only the last extension counts, ignoring case: .jpg and .jpeg give a JPEG, and everything else
  // in the table gives a PNG. So shot.jpg.png is a PNG, a trailing space spoils .jpg, and
  // shot.webp holds PNG data despite its name.
  const Case cases[] = {{"shot.JPG", F::Jpeg}, {"shot.Jpeg", F::Jpeg}, {"shot.jpeg", F::Jpeg}, {"shot.jpg.png", F::Png},
                        {"shot.jpe", F::Png},  {"shot.jpg ", F::Png},  {"shot", F::Png},       {"shot.webp", F::Png}};
  for (const Case& c : cases) {
    Harness h;
    const fs::path temp = h.prefix / "capture.png";
    write_file(temp, small_png());
    h.printed = vx::json::write_compact(vx::json::Value::object({{"success", true}, {"path", temp.string()}}));
    const fs::path target = h.prefix / c.name;
    // The target already exists, so the case also proves that an earlier file is replaced rather
    // than kept or appended to.
    write_file(target, "earlier content");
    EXPECT_EQ(h.save("area", target), vx::json::write_compact(vx::json::Value("Screenshot saved to: " + target.string())))
        << c.name;
    EXPECT_EQ(format_of(target), c.format) << c.name;
    const std::string bytes = read_file(target);
    // Decoding goes further than the format check: it shows that the saved file is complete and
    // still 3 by 2 pixels.
    auto decoded = vx::image::decode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 1 << 20);
    ASSERT_TRUE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded->width, 3u);
    EXPECT_EQ(decoded->height, 2u);
    // The script's temporary image is to be gone after a successful save, and is kept when the
    // save fails.
    EXPECT_FALSE(fs::exists(temp)) << c.name;
    EXPECT_TRUE(h.logged("✅ Success: Screenshot saved to: " + target.string()));
  }
}

TEST(CaptureScripts, ASaveThatFailsKeepsTheTemporaryImageAndNeverDeletesTheSavePath) {
  Harness h;
  const fs::path temp = h.prefix / "capture.png";
  write_file(temp, small_png());
  auto answer_path = [&](const fs::path& p) {
    h.printed = vx::json::write_compact(vx::json::Value::object({{"success", true}, {"path", p.string()}}));
  };

  answer_path(temp);
  const fs::path nowhere = h.prefix / "missing" / "shot.png";
  EXPECT_EQ(h.save("area", nowhere),
            "error: Failed to save image to " + nowhere.string() + ": No such file or directory (os error 2)");
  // The temporary image is the user's one copy of the capture at this point, so a failed write
  // must leave it alone. The missing parent folder is not created either.
  EXPECT_TRUE(fs::exists(temp));
  EXPECT_FALSE(fs::exists(h.prefix / "missing"));

  // The first two files hold a valid PNG and are refused for their names alone, as the format for
  // opening comes from the extension. The third has a good name but no file behind it.
  for (const char* bad : {"capture.txt", "capture", "absent.png"}) {
    if (std::string(bad) != "absent.png") write_file(h.prefix / bad, small_png());
    answer_path(h.prefix / bad);
    const std::string got = h.save("area", h.prefix / "out.png");
    EXPECT_TRUE(got.starts_with("error: Failed to open image: ")) << bad << ": " << got;
  }
  // A PNG named as a JPEG is not opened as one.
  write_file(h.prefix / "capture.jpg", small_png());
  answer_path(h.prefix / "capture.jpg");
  EXPECT_TRUE(h.save("area", h.prefix / "out.png").starts_with("error: Failed to open image: "));
  EXPECT_FALSE(fs::exists(h.prefix / "out.png"));

  // The script answered the save path itself: the image stays there, re-encoded.
  answer_path(temp);
  // Here the temporary file and the save path are the same file. Deleting the temporary one
  // afterwards would throw away the screenshot just saved, so that step has to be left out.
  EXPECT_EQ(h.save("area", temp), vx::json::write_compact(vx::json::Value("Screenshot saved to: " + temp.string())));
  EXPECT_EQ(format_of(temp), vx::image::Format::Png);
}

TEST(CaptureScripts, ATemporaryImageThatCannotBeDeletedFailsAfterTheSave) {
  Harness h;
  const fs::path locked = h.prefix / "locked";
  fs::create_directories(locked);
  const fs::path temp = locked / "capture.png";
  write_file(temp, small_png());
  // Reading and entering the folder still work, so the image can be opened. Deleting a file needs
  // write permission on its folder, not on the file, and that is what is missing.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  // Root ignores permission bits, so the deletion would succeed and there would be no failure to
  // observe.
  if (::access(locked.c_str(), W_OK) == 0) GTEST_SKIP() << "this user may write a read-only folder";
  h.printed = vx::json::write_compact(vx::json::Value::object({{"success", true}, {"path", temp.string()}}));
  const fs::path target = h.prefix / "shot.png";
  // The command answers an error although the screenshot is already in place; the next check shows
  // that the saved file is not rolled back.
  EXPECT_EQ(h.save("area", target), "error: Failed to remove temp file: Permission denied (os error 13)");
  EXPECT_EQ(format_of(target), vx::image::Format::Png);
}

TEST(CaptureScripts, RealStubScripts) {
  struct Case {
    const char* name;
    const char* python;
    std::chrono::milliseconds timeout;
    bool pass_layout;
    const char* expected;  // a prefix for errors
  };
  // The exit code does not decide: valid JSON on standard output counts even after exit code 1.
  // The endless script is stopped by its own 300 ms limit, and the other cases get 30 s so that a
  // slow interpreter start does not fail them. The last two run the same script and differ just in
  // whether the layout variable reaches it.
  const Case cases[] = {
      {"progress line first", "print('Capturing...')\nprint('{\"success\": true, \"count\": 1}')", 30s, true,
       "error: Failed to parse JSON: "},
      {"exit code 1 with success", "import sys\nprint('{\"success\": true, \"count\": 2}')\nsys.exit(1)", 30s, true,
       R"("2")"},
      {"never ends", "import time\ntime.sleep(120)", 300ms, true,
       "error: Failed to execute Python script: timed out after 300 ms"},
      {"layout passed on",
       "import json, os\nprint(json.dumps({'success': True, 'count': 2 if 'VEXAMORA_TEST_MONITORS' in os.environ else 1}))",
       30s, true, R"("2")"},
      {"layout withheld",
       "import json, os\nprint(json.dumps({'success': True, 'count': 2 if 'VEXAMORA_TEST_MONITORS' in os.environ else 1}))",
       30s, false, R"("1")"},
  };
  ::setenv("VEXAMORA_TEST_MONITORS", "0,0,10,10;10,0,10,10", 1);
  // The variable is set in this process for all cases, so the "1" of the last case can come only
  // from the runner keeping it out of the child's environment.
  for (const Case& c : cases) {
    Harness h;
    h.run_stub(c.python, c.timeout, c.pass_layout);
    // The second reply call belongs to the failure message, which gtest evaluates only when the
    // check fails, so a passing case starts the stub once.
    EXPECT_TRUE(h.reply("list_monitors").starts_with(c.expected)) << c.name << ": " << h.reply("list_monitors");
  }
  ::unsetenv("VEXAMORA_TEST_MONITORS");
}

TEST(CaptureScripts, AScriptEndedByASignalIsLoggedSo) {
  Harness h;
  // SIGKILL cannot be caught, so the interpreter dies without printing. The empty output then
  // fails as JSON, while the log names signal 9 where an exit code would stand.
  h.run_stub("import os, signal\nos.kill(os.getpid(), signal.SIGKILL)");
  EXPECT_TRUE(h.save("area", h.prefix / "a.png").starts_with("error: Failed to parse JSON: "));
  EXPECT_TRUE(h.logged("Python script exit code: signal: 9"));
  EXPECT_TRUE(h.logged("Python stdout: "));
}

TEST(CaptureScripts, HomeDirAnswersTheVariableOrSaysWhyNot) {
  struct Case {
    const char* home;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, "error: environment variable not found"},
      {"", ""},
      {"/home/zoë", "/home/zoë"},
      {"/home/\xff\"q\\\n\x01\xc2\x85\xe2\x82",
       "error: environment variable was not valid unicode: \"/home/\\xFF\\\"q\\\\\\n\\u{1}\\u{85}\\xE2\\x82\""},
  };
  for (const Case& c : cases) EXPECT_EQ(text(vx::screenshot::home_dir(c.home)), c.expected) << (c.home ? c.home : "unset");

  // Through the command: a JSON string, also when empty.
  const char* saved = std::getenv("HOME");
  // Copied because the pointer from getenv may no longer be valid after the setenv below.
  const std::optional<std::string> home = saved ? std::optional<std::string>(saved) : std::nullopt;
  Harness h;
  ::setenv("HOME", "", 1);
  EXPECT_EQ(h.reply("get_home_dir"), R"("")");
  ::unsetenv("HOME");
  EXPECT_EQ(h.reply("get_home_dir"), "error: environment variable not found");
  // If HOME was unset before the test, the unsetenv above has already restored that state.
  if (home) ::setenv("HOME", home->c_str(), 1);
}

TEST(CaptureScripts, Utf8FaultsAreDescribedAndReplacedSequenceBySequence) {
  struct Case {
    const char* bytes;
    const char* error;
    const char* lossy;
  };
  // The reported length covers the bytes that could still have begun a character. E2 82 followed
  // by "(" is one fault of two bytes, but after ED the byte A0 is not allowed, as it would give a
  // surrogate, so ED A0 80 is three faults of one byte. Input that ends in mid-sequence is
  // "incomplete" rather than "invalid".
  const Case cases[] = {
      {"ok ü", nullptr, "ok ü"},
      {"a\x80z", "invalid utf-8 sequence of 1 bytes from index 1", "a\uFFFDz"},
      {"ab\xe2\x28\xa1", "invalid utf-8 sequence of 1 bytes from index 2", "ab\uFFFD(\uFFFD"},
      {"\xe2\x82(", "invalid utf-8 sequence of 2 bytes from index 0", "\uFFFD("},
      {"\xf0\x9f\x98(", "invalid utf-8 sequence of 3 bytes from index 0", "\uFFFD("},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0", "\uFFFD\uFFFD\uFFFD"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0", "\uFFFD\uFFFD"},
      {"xy\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 2", "xy\uFFFD"},
  };
  for (const Case& c : cases) {
    const auto error = vx::screenshot::utf8_error(c.bytes);
    // utf8_error describes the first fault and gives no value for valid text, whereas lossy_utf8
    // goes on through the whole input and puts one replacement character per fault.
    EXPECT_EQ(error.value_or("valid"), c.error ? c.error : "valid") << c.bytes;
    EXPECT_EQ(vx::screenshot::lossy_utf8(c.bytes), c.lossy) << c.bytes;
  }
}

}  // namespace
