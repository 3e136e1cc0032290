/*
 * Checks loading, saving and load_for_change of the local watermark list against real files, so
 * links, FIFOs, modes and error texts come from the operating system. Each test that touches the
 * disk makes its own temporary folder, puts raw bytes or a saved list there, and compares the
 * list, the bytes or the error that results. Plain loading turns each fault tried here into an
 * empty list. load_for_change is stricter: unusable content still counts as empty, but a link or a
 * folder in the file's place is an error. Input records are spelled out as JSON text, so the
 * reader is tested without relying on the writer.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "shell/fake_app.hpp"
#include "support/log.hpp"
#include "watermark/local_store.hpp"

namespace {

namespace fs = std::filesystem;
using vx::watermark::load_local_watermarks;
using vx::watermark::WatermarkSetting;

// Owns one fresh folder per test. The destructor also runs when an ASSERT returns early, so
// nothing is left behind. Declare it before anything that works inside the folder, since locals
// are destroyed in reverse order.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp fills in the six X characters in place, so it needs a writable buffer, and path may
    // be set only after the call has succeeded.
    std::string pattern = (fs::temp_directory_path() / "vx-watermark-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path = pattern;
  }
  ~TempDir() { fs::remove_all(path); }
};

void write_file(const fs::path& path, const std::string& bytes) {
  // The stream is a temporary that closes at the end of this statement, so the bytes are written
  // before chmod runs. Binary mode keeps "\r\n" and invalid UTF-8 exactly as given.
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), 0600);
}

// A valid record with the given id and name; `tail` is spliced in before the closing brace.
std::string rec(const std::string& id, const std::string& name = "logo", const std::string& tail = "") {
  // The arguments go in without escaping, which lets a case plant a broken byte in the name. A
  // tail must bring its own leading comma: ,"name":"again" yields a record with the name key
  // twice.
  return R"({"id":")" + id + R"(","user_id":"u1","name":")" + name +
         R"(","position":"center","size":1.0,"opacity":0.5,"enabled":true,"image_url":"","image_data":null)" + tail +
         "}";
}

TEST(WatermarkStore, PathIsTheDataFolderJoinedWithTheFileName) {
  vx::shell::FakeApp app("/data/com.vexamora.app");
  EXPECT_EQ(vx::watermark::watermark_file_path(app), fs::path("/data/com.vexamora.app/watermark.json"));
  // Without a data folder there is no path at all, not a bare file name that would land in the
  // working folder.
  app.set_app_data_dir(std::nullopt);
  EXPECT_EQ(vx::watermark::watermark_file_path(app), std::nullopt);
}

// Loading is all or nothing: with three records of which the middle one lacks name, the result is
// empty, not a and c. Unknown members are skipped and repeated ids are kept, but a known member
// given twice is a fault.
TEST(WatermarkStore, ReadsAnArrayOrOneRecordAndEmptiesTheListOnAnyFault) {
  // Leaves out image_url and image_data, the two members a record may lack, and gives size and
  // opacity as whole numbers, which must be accepted too.
  const std::string minimal = R"({"id":"m","user_id":"u","name":"n","position":"p","size":2,"opacity":0,"enabled":false})";
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> ids;  // expected list, by id
  };
  // In the invalid UTF-8 row, byte C3 opens a two-byte sequence but the letter g cannot continue
  // it, so the text is malformed although the JSON around it is sound.
  const std::vector<Case> cases = {
      {"empty file", "", {}},
      {"white space only", " \n\t\r\n", {}},
      {"empty array", "[]", {}},
      {"one record in an array", "[" + rec("a") + "]", {"a"}},
      {"one record without an array", rec("a"), {"a"}},
      {"blank lines around", "\n\n  [" + rec("a") + "," + rec("b") + "]\r\n\n", {"a", "b"}},
      {"same id twice, both kept in order", "[" + rec("x", "first") + "," + rec("x", "second") + "]", {"x", "x"}},
      {"minimal record", "[" + minimal + "]", {"m"}},
      {"extra member skipped", "[" + rec("a", "logo", R"(,"note":{"deep":[1,2]})") + "]", {"a"}},
      {"one of three lacks name", "[" + rec("a") + R"(,{"id":"b","user_id":"u","position":"p","size":1,"opacity":1,"enabled":true},)" + rec("c") + "]", {}},
      {"text after the array", "[" + rec("a") + "]x", {}},
      {"second value after the array", "[" + rec("a") + "] []", {}},
      {"byte-order mark", "\xEF\xBB\xBF[" + rec("a") + "]", {}},
      {"invalid UTF-8", "[" + rec("a", "lo\xC3go") + "]", {}},
      {"name twice", "[" + rec("a", "logo", R"(,"name":"again")") + "]", {}},
      {"name twice in a lone record", rec("a", "logo", R"(,"name":"again")"), {}},
      {"image_url null", R"([{"id":"a","user_id":"u","name":"n","position":"p","size":1,"opacity":1,"enabled":true,"image_url":null}])", {}},
      {"userId instead of user_id", R"([{"id":"a","userId":"u","name":"n","position":"p","size":1,"opacity":1,"enabled":true}])", {}},
      {"opacity as a string", R"([{"id":"a","user_id":"u","name":"n","position":"p","size":1,"opacity":"0.5","enabled":true}])", {}},
      {"enabled as a string", R"([{"id":"a","user_id":"u","name":"n","position":"p","size":1,"opacity":1,"enabled":"true"}])", {}},
      {"id as a number", R"([{"id":7,"user_id":"u","name":"n","position":"p","size":1,"opacity":1,"enabled":true}])", {}},
      {"a bare string", R"("hello")", {}},
      {"a number", "42", {}},
      {"broken JSON", "[" + rec("a"), {}},
  };
  TempDir dir;
  const fs::path path = dir.path / "watermark.json";
  for (const Case& c : cases) {
    // Every case reuses one path. Opening the stream truncates the file, so a short case never
    // sees the end of a longer one before it.
    write_file(path, c.content);
    std::vector<std::string> ids;
    for (const WatermarkSetting& w : load_local_watermarks(path)) ids.push_back(w.id);
    EXPECT_EQ(ids, c.ids) << c.name;
  }
}

TEST(WatermarkStore, FieldsReadAsTheRecordSays) {
  TempDir dir;
  const fs::path path = dir.path / "watermark.json";
  write_file(path, R"([{"enabled":true,"id":"a","user_id":"u","name":"Ünï /","position":"top-left","size":2,"opacity":0.25},)"
                   R"({"id":"b","user_id":"u","name":"n","position":"","size":-1.5e3,"opacity":1,"enabled":false,)"
                   R"("image_url":"https://x/y.png","image_data":"data:image/png;base64,AA=="}])");
  const auto list = load_local_watermarks(path);
  ASSERT_EQ(list.size(), 2u);
  // The keys of this record come in another order than the struct's fields, so values must be
  // matched by name. The missing image_url reads as an empty string, the missing image_data as no
  // value.
  EXPECT_EQ(list[0], (WatermarkSetting{"a", "u", "Ünï /", "top-left", 2.0, 0.25, true, "", std::nullopt}));
  // -1.5e3 arrives as -1500.0 and the empty position is kept: the reader checks types, not whether
  // a value makes sense.
  EXPECT_EQ(list[1], (WatermarkSetting{"b", "u", "n", "", -1500.0, 1.0, false, "https://x/y.png",
                                       std::string("data:image/png;base64,AA==")}));
}

TEST(WatermarkStore, WhatIsNotAPlainFileOfOursIsAnEmptyListAndLeftAlone) {
  TempDir dir;
  auto logs = std::make_shared<vx::log::CapturingSink>();
  // The installed logger outlives a single test, so it is reset before this sink goes in and again
  // at the end, or later tests would write into it.
  vx::log::reset_logger_for_tests();
  vx::log::install_logger(logs);
  const std::string good = "[" + rec("a") + "]";
  write_file(dir.path / "real.json", good);

  EXPECT_TRUE(load_local_watermarks(dir.path / "missing.json").empty());
  EXPECT_TRUE(load_local_watermarks(dir.path).empty());  // a folder
  // The link's target is a valid list, and loading it directly at the end gives one record, so the
  // empty result here comes from the path being a link.
  fs::create_symlink(dir.path / "real.json", dir.path / "link.json");
  EXPECT_TRUE(load_local_watermarks(dir.path / "link.json").empty());
  // Opening a FIFO for reading normally waits until a writer appears, so a plain blocking open
  // would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo((dir.path / "fifo.json").c_str(), 0600), 0);
  EXPECT_TRUE(load_local_watermarks(dir.path / "fifo.json").empty());  // returns without a writer
  // Larger than the cap: refused from its size, without reading it.
  write_file(dir.path / "huge.json", good);
  // Growing the file to one byte over the limit tests the first refused size without writing that
  // much data.
  fs::resize_file(dir.path / "huge.json", vx::watermark::kWatermarkFileMaxBytes + 1);
  EXPECT_TRUE(load_local_watermarks(dir.path / "huge.json").empty());

  // The damaged file is not changed by reading it.
  write_file(dir.path / "bad.json", good + "x");
  EXPECT_TRUE(load_local_watermarks(dir.path / "bad.json").empty());
  std::ifstream in(dir.path / "bad.json", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), good + "x");

  EXPECT_EQ(load_local_watermarks(dir.path / "real.json").size(), 1u);
  // None of these refusals may log anything; the empty list is the whole answer.
  EXPECT_TRUE(logs->records().empty());
  vx::log::reset_logger_for_tests();
}

TEST(WatermarkStore, WritesOneCompactArrayByteForByte) {
  using vx::watermark::watermark_file_text;
  const WatermarkSetting plain{"a", "u", "n", "center", 2, 0.5, true, "", std::nullopt};
  // Holds the characters at the edge of the escaping rules: quote, backslash and control
  // characters must be escaped, while the slash, the snowman and U+2028 must stay as they are.
  WatermarkSetting odd{"q\"\\/", "\n\t\x01\x1f", "Ünï ☃ \u2028", "", 1e16, 1.5e-7, false, "https://x/y.png",
                       std::string("data:image/png;base64,AA==")};
  // An empty text means that the bytes are compared only with watermark_file_text, as in the last
  // case.
  const struct {
    const char* name;
    std::vector<WatermarkSetting> list;
    std::string text;
  } cases[] = {
      {"empty list", {}, "[]"},
      {"whole size written with .0, absent picture as null, empty address kept",
       {plain},
       R"([{"id":"a","user_id":"u","name":"n","position":"center","size":2.0,"opacity":0.5,"enabled":true,"image_url":"","image_data":null}])"},
      {"escapes only what JSON needs; exponents from 1e16 and below 1e-5",
       {odd},
       "[{\"id\":\"q\\\"\\\\/\",\"user_id\":\"\\n\\t\\u0001\\u001f\",\"name\":\"Ünï ☃ \u2028\",\"position\":\"\","
       "\"size\":1e16,\"opacity\":1.5e-7,\"enabled\":false,\"image_url\":\"https://x/y.png\","
       "\"image_data\":\"data:image/png;base64,AA==\"}]"},
      {"records in list order, the same id twice", {plain, odd, plain}, ""},
  };
  TempDir dir;
  const fs::path path = dir.path / "watermark.json";
  for (const auto& c : cases) {
    ASSERT_TRUE(vx::watermark::save_local_watermarks(path, c.list).ok()) << c.name;
    std::ifstream in(path, std::ios::binary);
    const std::string written(std::istreambuf_iterator<char>(in), {});
    if (!c.text.empty()) EXPECT_EQ(written, c.text) << c.name;
    EXPECT_EQ(written, watermark_file_text(c.list)) << c.name;
    EXPECT_EQ(load_local_watermarks(path), c.list) << c.name;  // reads back unchanged
  }
}

TEST(WatermarkStore, SavesPrivatelyAndAtomicallyOrFailsWithThePlatformsText) {
  TempDir dir;
  const fs::path nested = dir.path / "a" / "b" / "watermark.json";
  // Two missing parent folders are created on the way, and even an empty list produces a file.
  ASSERT_TRUE(vx::watermark::save_local_watermarks(nested, {}).ok());
  EXPECT_EQ(fs::status(dir.path / "a" / "b").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(nested).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A folder others may enter is narrowed; no temporary file stays behind.
  fs::permissions(dir.path / "a" / "b", fs::perms::all);
  ASSERT_TRUE(vx::watermark::save_local_watermarks(nested, {}).ok());
  EXPECT_EQ(fs::status(dir.path / "a" / "b").permissions() & fs::perms::all, fs::perms::owner_all);
  // A directory iterator leaves out the dot entries, so a distance of 1 means the watermark file
  // alone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / "a" / "b"), fs::directory_iterator()), 1);

  write_file(dir.path / "plain", "x");
  // A regular file stands where the parent folder should be, so creating that folder fails with
  // "File exists".
  auto blocked = vx::watermark::save_local_watermarks(dir.path / "plain" / "watermark.json", {});
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "File exists (os error 17)");
}

// A caller about to change the list may start from nothing when the content is unusable, but must
// be told when the path is a link or a folder.
TEST(WatermarkStore, AChangeReadsMissingOrDamagedAsEmptyButRefusesAFileItCannotRead) {
  TempDir dir;
  const std::string good = "[" + rec("a") + "]";
  write_file(dir.path / "good.json", good);
  write_file(dir.path / "damaged.json", good + "x");
  write_file(dir.path / "latin1.json", "[" + rec("a", "caf\xE9") + "]");
  fs::create_symlink(dir.path / "good.json", dir.path / "link.json");
  fs::create_directory(dir.path / "folder.json");
  const struct {
    const char* file;
    std::optional<std::size_t> size;  // none: refused
    const char* error;
  } cases[] = {
      {"good.json", 1, ""},
      {"missing.json", 0, ""},
      {"damaged.json", 0, ""},
      {"latin1.json", 0, ""},
      {"link.json", std::nullopt, "Too many levels of symbolic links (os error 40)"},
      {"folder.json", std::nullopt, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto list = vx::watermark::load_for_change(dir.path / c.file);
    if (c.size) {
      // Stops the test before list is dereferenced, which needs a successful result.
      ASSERT_TRUE(list.ok()) << c.file;
      EXPECT_EQ(list->size(), *c.size) << c.file;
    } else {
      ASSERT_FALSE(list.ok()) << c.file;
      EXPECT_EQ(list.error(), c.error) << c.file;
    }
  }
}

}  // namespace
