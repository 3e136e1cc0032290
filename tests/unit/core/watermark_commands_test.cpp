// The four watermark commands of the event loop on the fakes: what each leaves in watermark.json,
// what it answers and logs, and how a file it cannot read is protected from being overwritten.
#include "unit/core/watermark_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using wmtest::Harness;
using wmtest::read_file;
using wmtest::rec;
using wmtest::write_file;

// Pastes the record in as raw JSON, so a test can send duplicate keys or wrong types that a JSON
// writer might not produce.
std::string save_args(const std::string& record) { return R"({"watermarkData":)" + record + "}"; }

// The rows compare the whole file text, so the order of entries and the exact way they are written
// count too. Saving swaps in the complete new entry: a field the argument lacks is gone
// afterwards, and an unknown one such as "note" is not stored.
TEST(WatermarkCommands, SaveReplacesTheFirstSameIdOrAppends) {
  const struct {
    const char* name;
    std::optional<std::string> before;  // none: no file
    std::string saved;
    std::string after;
  } cases[] = {
      {"no file yet", std::nullopt, rec("a"), "[" + rec("a") + "]"},
      {"new id goes to the end", "[" + rec("a") + "]", rec("b"), "[" + rec("a") + "," + rec("b") + "]"},
      {"only the first of two same ids is replaced",
       "[" + rec("x", "one") + "," + rec("y") + "," + rec("x", "two") + "]", rec("x", "new"),
       "[" + rec("x", "new") + "," + rec("y") + "," + rec("x", "two") + "]"},
      {"nothing is merged: a stored picture is lost", "[" + rec("a", "logo", true, "", R"("data:image/png;base64,AA==")") + "]",
       R"({"id":"a","user_id":"u1","name":"logo","position":"center","size":1,"opacity":0.5,"enabled":true})",
       "[" + rec("a") + "]"},
      {"a damaged file is replaced by the saved entry", "[" + rec("a") + "]]", rec("b"), "[" + rec("b") + "]"},
      {"a lone record becomes an array", rec("a"), rec("b"), "[" + rec("a") + "," + rec("b") + "]"},
      {"a key twice in the argument: the last counts", "[]",
       R"({"id":"a","user_id":"u1","name":"first","name":"logo","position":"center","size":1,"opacity":0.5,"enabled":true,"note":1})",
       "[" + rec("a") + "]"},
  };
  for (const auto& c : cases) {
    // A new harness per row keeps files and log lines of one row out of the next.
    Harness h;
    if (c.before) write_file(h.file, *c.before);
    // "null" is the answer of a command that succeeded and has nothing to return.
    EXPECT_EQ(h.reply_text("save_watermark_locally", save_args(c.saved)), "null") << c.name;
    EXPECT_EQ(read_file(h.file), c.after) << c.name;
    const std::string name = *vx::json::parse(c.saved).value().find("name")->as_string();
    // Comparing the full list shows that exactly one line was logged.
    EXPECT_EQ(h.messages(), std::vector<std::string>{"✅ Watermark '" + name + "' saved locally to: \"" + h.file.string() + "\""})
        << c.name;
  }
}

TEST(WatermarkCommands, AnArgumentThatIsNoRecordIsRefusedBeforeTheFileIsTouched) {
  // Leaves out "enabled" so that rows can omit it, give it a wrong type, or add it correctly and
  // break something else.
  const std::string base = R"("id":"a","user_id":"u","name":"n","position":"p","size":1,"opacity":0.5)";
  const struct {
    std::string record;
    std::string reason;
  } cases[] = {
      {R"({"id":"a","userId":"u","name":"n","position":"p","size":1,"opacity":0.5,"enabled":true})", "missing field `user_id`"},
      {"{" + base + "}", "missing field `enabled`"},
      {R"({"id":"a","user_id":"u","name":"n","position":"p","size":1,"opacity":"0.5","enabled":true})",
       "invalid type: string \"0.5\", expected f64"},
      {"{" + base + R"(,"enabled":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"id":7,"user_id":"u","name":"n","position":"p","size":1,"opacity":0.5,"enabled":true})",
       "invalid type: integer `7`, expected a string"},
      {"{" + base + R"(,"enabled":true,"image_url":null})", "invalid type: null, expected a string"},
  };
  // Both commands take the same argument and must refuse it with the same reason; only the command
  // name in the message differs.
  for (const char* command : {"save_watermark_locally", "cache_watermark_locally"}) {
    for (const auto& c : cases) {
      Harness h;
      // The stored entry is there to be lost: it would change if the command wrote before checking
      // its argument.
      write_file(h.file, "[" + rec("keep") + "]");
      EXPECT_EQ(h.reply_text(command, save_args(c.record)),
                std::string("error: invalid args `watermarkData` for command `") + command + "`: " + c.reason)
          << c.record;
      EXPECT_EQ(read_file(h.file), "[" + rec("keep") + "]");
      // No request may go out either, so the argument is refused before any download.
      EXPECT_EQ(h.server.request_count(), 0u);
    }
  }
}

TEST(WatermarkCommands, GetAnswersTheFirstEnabledEntryWithAPictureAndGetAllTheWholeList) {
  const std::string with_data = rec("c", "c", true, "", R"("data:image/png;base64,AA==")");
  // The picture field is present but empty, unlike in rec("a"), where it is absent.
  const std::string empty_data = rec("e", "e", true, "", R"("")");
  const struct {
    const char* name;
    std::optional<std::string> file;
    std::string get;
    std::string all;
  } cases[] = {
      {"no file", std::nullopt, "null", "[]"},
      {"damaged file", "[" + rec("a") + ",]", "null", "[]"},
      {"enabled ones lack pictures",
       "[" + rec("a") + "," + rec("b", "b", false, "", R"("data:x")") + "]", "null",
       "[" + rec("a") + "," + rec("b", "b", false, "", R"("data:x")") + "]"},
      {"an empty picture counts", "[" + rec("a") + "," + empty_data + "," + with_data + "]", empty_data,
       "[" + rec("a") + "," + empty_data + "," + with_data + "]"},
      {"a lone record", with_data, with_data, "[" + with_data + "]"},
  };
  for (const auto& c : cases) {
    Harness h;
    if (c.file) write_file(h.file, *c.file);
    EXPECT_EQ(h.reply_text("get_watermark_locally"), c.get) << c.name;
    EXPECT_EQ(h.reply_text("get_all_watermarks_locally"), c.all) << c.name;
    // Reading never repairs: a damaged file stays damaged, and a lone record is answered as an
    // array but not rewritten as one.
    if (c.file) EXPECT_EQ(read_file(h.file), *c.file) << c.name;
    EXPECT_TRUE(h.messages().empty()) << c.name;
  }
}

TEST(WatermarkCommands, DeleteRemovesTheFileOrEveryMatchAndWritesOnlyWhenOneWent) {
  // Five entries, three of them with the id "x" and one with an empty id.
  const std::string three = "[" + rec("x") + "," + rec("") + "," + rec("x") + "," + rec("y") + "," + rec("x") + "]";
  const struct {
    const char* name;
    std::optional<std::string> before;
    std::string args;
    std::optional<std::string> after;  // none: no file
    std::vector<std::string> logs;     // "{path}" stands for the quoted path
  } cases[] = {
      {"no id removes the file", three, "{}", std::nullopt, {"🗑️ Watermark file deleted: {path}"}},
      {"a null id is no id", three, R"({"watermarkId":null})", std::nullopt, {"🗑️ Watermark file deleted: {path}"}},
      {"no id and no file", std::nullopt, "{}", std::nullopt, {}},
      {"every match goes, one log line", three, R"({"watermarkId":"x"})", "[" + rec("") + "," + rec("y") + "]",
       {"🗑️ Watermark 'x' removed from local file"}},
      {"the empty id is an id", three, R"({"watermarkId":""})",
       "[" + rec("x") + "," + rec("x") + "," + rec("y") + "," + rec("x") + "]", {"🗑️ Watermark '' removed from local file"}},
      {"no match: not rewritten", three, R"({"watermarkId":"X"})", three, {}},
      {"no match in a damaged file: left alone", three + " junk", R"({"watermarkId":"x"})", three + " junk", {}},
  };
  for (const auto& c : cases) {
    Harness h;
    if (c.before) write_file(h.file, *c.before);
    EXPECT_EQ(h.reply_text("delete_watermark_locally", c.args), "null") << c.name;
    // Checked for each row, so a file must not appear where there was none before.
    EXPECT_EQ(fs::exists(h.file), c.after.has_value()) << c.name;
    if (c.after) EXPECT_EQ(read_file(h.file), *c.after) << c.name;
    std::vector<std::string> logs;
    // Taken by value because the placeholder is replaced in the copy; the real path is known only
    // once the harness exists.
    for (std::string line : c.logs) {
      if (auto at = line.find("{path}"); at != std::string::npos) line.replace(at, 6, "\"" + h.file.string() + "\"");
      logs.push_back(line);
    }
    EXPECT_EQ(h.messages(), logs) << c.name;
  }
}

TEST(WatermarkCommands, AFileThatCannotBeReadNowIsNeitherOverwrittenNorCut) {
  Harness h;
  // Someone else's list behind a link: it exists, but it is not ours to read or replace.
  const fs::path elsewhere = h.root / "elsewhere.json";
  write_file(elsewhere, "[" + rec("theirs") + "]");
  // create_symlink makes no parent folders, so the data folder has to exist first.
  fs::create_directories(h.data_dir);
  fs::create_symlink(elsewhere, h.file);
  // On Linux, error 40 is also what open gives when told not to follow a link, so this single link
  // gets the message without forming a loop.
  const std::string refused = "error: Too many levels of symbolic links (os error 40)";
  EXPECT_EQ(h.reply_text("save_watermark_locally", save_args(rec("mine"))), refused);
  EXPECT_EQ(h.reply_text("delete_watermark_locally", R"({"watermarkId":"theirs"})"), refused);
  // Reading answers an empty list where the two writing commands report the error, so an empty
  // answer does not prove that there is no file.
  EXPECT_EQ(h.reply_text("get_all_watermarks_locally"), "[]");
  EXPECT_EQ(read_file(elsewhere), "[" + rec("theirs") + "]");
  // The link has to survive as well: putting a new file in its place would spare the target but
  // still lose the link.
  EXPECT_TRUE(fs::is_symlink(h.file));
  EXPECT_TRUE(h.messages().empty());
}

TEST(WatermarkCommands, EveryCommandNeedsTheDataFolder) {
  Harness h;
  h.app.set_app_data_dir(std::nullopt);
  // The picture address points at the test server, so a download started before the folder check
  // would show up in the request count.
  const std::string full = rec("a", "logo", true, h.server.url("/a.png"));
  const struct {
    const char* command;
    std::string args;
  } cases[] = {
      {"save_watermark_locally", save_args(rec("a"))},
      {"get_watermark_locally", "{}"},
      {"get_all_watermarks_locally", "{}"},
      {"delete_watermark_locally", "{}"},
      {"delete_watermark_locally", R"({"watermarkId":"a"})"},
      {"cache_watermark_locally", save_args(full)},
      {"sync_watermark_at_startup", R"({"userId":"u1"})"},
  };
  // One harness serves all rows, so the two checks after the loop cover every command together.
  for (const auto& c : cases) {
    EXPECT_EQ(h.reply_text(c.command, c.args), "error: Failed to get app data dir") << c.command;
  }
  EXPECT_EQ(h.server.request_count(), 0u);
  EXPECT_TRUE(h.messages().empty());
}

}  // namespace
