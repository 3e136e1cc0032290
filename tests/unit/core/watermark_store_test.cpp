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

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vx-watermark-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path = pattern;
  }
  ~TempDir() { fs::remove_all(path); }
};

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), 0600);
}

// A valid record with the given id and name; `tail` is spliced in before the closing brace.
std::string rec(const std::string& id, const std::string& name = "logo", const std::string& tail = "") {
  return R"({"id":")" + id + R"(","user_id":"u1","name":")" + name +
         R"(","position":"center","size":1.0,"opacity":0.5,"enabled":true,"image_url":"","image_data":null)" + tail +
         "}";
}

TEST(WatermarkStore, PathIsTheDataFolderJoinedWithTheFileName) {
  vx::shell::FakeApp app("/data/com.vexamora.app");
  EXPECT_EQ(vx::watermark::watermark_file_path(app), fs::path("/data/com.vexamora.app/watermark.json"));
  app.set_app_data_dir(std::nullopt);
  EXPECT_EQ(vx::watermark::watermark_file_path(app), std::nullopt);
}

TEST(WatermarkStore, ReadsAnArrayOrOneRecordAndEmptiesTheListOnAnyFault) {
  const std::string minimal = R"({"id":"m","user_id":"u","name":"n","position":"p","size":2,"opacity":0,"enabled":false})";
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> ids;  // expected list, by id
  };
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
  EXPECT_EQ(list[0], (WatermarkSetting{"a", "u", "Ünï /", "top-left", 2.0, 0.25, true, "", std::nullopt}));
  EXPECT_EQ(list[1], (WatermarkSetting{"b", "u", "n", "", -1500.0, 1.0, false, "https://x/y.png",
                                       std::string("data:image/png;base64,AA==")}));
}

TEST(WatermarkStore, WhatIsNotAPlainFileOfOursIsAnEmptyListAndLeftAlone) {
  TempDir dir;
  auto logs = std::make_shared<vx::log::CapturingSink>();
  vx::log::reset_logger_for_tests();
  vx::log::install_logger(logs);
  const std::string good = "[" + rec("a") + "]";
  write_file(dir.path / "real.json", good);

  EXPECT_TRUE(load_local_watermarks(dir.path / "missing.json").empty());
  EXPECT_TRUE(load_local_watermarks(dir.path).empty());  // a folder
  fs::create_symlink(dir.path / "real.json", dir.path / "link.json");
  EXPECT_TRUE(load_local_watermarks(dir.path / "link.json").empty());
  ASSERT_EQ(::mkfifo((dir.path / "fifo.json").c_str(), 0600), 0);
  EXPECT_TRUE(load_local_watermarks(dir.path / "fifo.json").empty());  // returns without a writer
  // Larger than the cap: refused from its size, without reading it.
  write_file(dir.path / "huge.json", good);
  fs::resize_file(dir.path / "huge.json", vx::watermark::kWatermarkFileMaxBytes + 1);
  EXPECT_TRUE(load_local_watermarks(dir.path / "huge.json").empty());

  // The damaged file is not changed by reading it.
  write_file(dir.path / "bad.json", good + "x");
  EXPECT_TRUE(load_local_watermarks(dir.path / "bad.json").empty());
  std::ifstream in(dir.path / "bad.json", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), good + "x");

  EXPECT_EQ(load_local_watermarks(dir.path / "real.json").size(), 1u);
  EXPECT_TRUE(logs->records().empty());
  vx::log::reset_logger_for_tests();
}

}  // namespace
