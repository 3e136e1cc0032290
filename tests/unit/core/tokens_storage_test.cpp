/*
 * Checks how the token record and the user id are kept on disk: their exact text, strict reading,
 * file modes, size limits, log lines and error texts. The tests work on real files in a temporary
 * folder, some placed there by the code under test and some by hand to present it with odd
 * content. The two readers differ on purpose in the expectations: the token reader yields nothing
 * silently, the user id reader logs why. A separate group checks the expiry rule and the
 * conversion to whole seconds with a manual clock.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include "shell/fake_app.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "tokens/session.hpp"
#include "tokens/storage.hpp"

// Failure messages show a record as its JSON form.
namespace vx::tokens {
// Must live in the record's namespace for GoogleTest to find it. The refresh tests define the same
// inline function, so if both are linked into one program the two bodies have to stay identical.
inline void PrintTo(const TokenStorage& record, std::ostream* out) { *out << record.serialize(); }
}  // namespace vx::tokens

namespace {

namespace fs = std::filesystem;
using vx::log::CapturingSink;
using vx::log::Level;
using vx::tokens::TokenStorage;

constexpr std::string_view kTokens = "vexamora_lib::tokens";
constexpr std::string_view kAuth = "vexamora_lib::auth";

// Owns one temporary folder for its lifetime. It should not be copied, since each copy would
// delete the same folder.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vx-tokens-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code forms keep the destructor from throwing. Owner rights are added back first,
    // because a folder without them could not be listed and emptied.
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates the parent folders with ordinary rights, not the private ones the storage code sets, and
// replaces existing content. The temporary stream closes at the end of its statement, so the bytes
// can be read back at once.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
  auto text = vx::files::read_bytes(path);
  // The marker text makes a failed read show up as a plain mismatch in the comparison.
  return text ? std::string(text->begin(), text->end()) : "<unreadable>";
}

mode_t mode_of(const fs::path& path) {
  // Zeroed first, so that a path that does not exist gives mode 0 and matches no expected mode.
  // The mask below removes the file type bits.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// An app whose data folder is a fresh, not yet existing folder, and a sink for what it logs.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vx::log::reset_logger_for_tests();
    vx::log::install_logger(sink);
  }
  void TearDown() override { vx::log::reset_logger_for_tests(); }

  fs::path tokens_file() const { return data_dir / "tokens.json"; }
  fs::path session_file() const { return data_dir / "session.id"; }

  // The order matters: data_dir is derived from this folder and app from data_dir. In reverse, the
  // folder is removed last.
  TempDir tmp;
  fs::path data_dir = tmp.path() / "share" / "com.vexamora.app";
  vx::shell::FakeApp app{data_dir};
  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
};

// ---- the token file ---------------------------------------------------------------------------

TEST_F(StorageTest, SavedFileIsThePrettyFormPrivateToTheOwner) {
  // The slash and the two-byte character must appear in the file unescaped, and the text ends at
  // the closing brace without a newline.
  const TokenStorage record{"acc", "ref/\xC3\xA9", 1700000000, "user-1"};
  ASSERT_TRUE(vx::tokens::save_tokens(app, record).ok());

  EXPECT_EQ(read_file(tokens_file()),
            "{\n"
            "  \"access_token\": \"acc\",\n"
            "  \"refresh_token\": \"ref/\xC3\xA9\",\n"
            "  \"expires_at\": 1700000000,\n"
            "  \"user_id\": \"user-1\"\n"
            "}");
  EXPECT_EQ(mode_of(tokens_file()), 0600);
  EXPECT_EQ(mode_of(data_dir), 0700);
  const std::string quoted = vx::log::quoted(tokens_file());
  EXPECT_TRUE(sink->contains(Level::Info, kTokens, "✅ Tokens saved to: " + quoted));
  // Only the path is logged: no token ever reaches a log line.
  for (const auto& message : sink->messages()) {
    EXPECT_EQ(message.find("acc"), std::string::npos) << message;
    EXPECT_EQ(message.find("ref/"), std::string::npos) << message;
  }
}

TEST_F(StorageTest, ExistingLooseFolderIsNarrowed) {
  fs::create_directories(data_dir);
  // Set explicitly, because the rights given at creation depend on the umask of whoever runs the
  // test.
  fs::permissions(data_dir, fs::perms(0755));
  ASSERT_TRUE(vx::tokens::save_tokens(app, TokenStorage{"a", "r", 1, "u"}).ok());
  EXPECT_EQ(mode_of(data_dir), 0700);
}

TEST_F(StorageTest, RecordsSurviveSaveAndLoad) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The rows hold what a careless writer would spoil: empty fields, quotes, backslashes and
  // control characters, the largest 64-bit expiry, and multi-byte text.
  const TokenStorage cases[] = {
      {"", "", 0, ""},
      {"a\"b\\c", "line\nfeed\ttab\x01\x1f", max, "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"x.y.z", "r", 1, "u \xE2\x80\xA8 v"},
  };
  for (const TokenStorage& record : cases) {
    ASSERT_TRUE(vx::tokens::save_tokens(app, record).ok());
    EXPECT_EQ(vx::tokens::load_tokens(app), record) << record.refresh_token;
  }
  // Unlike the file, serialize() gives the compact form, with fixed key order and no white space.
  EXPECT_EQ(TokenStorage::deserialize(R"({"access_token":"a","refresh_token":"b","expires_at":0,"user_id":"c"})")
                .value()
                .serialize(),
            R"({"access_token":"a","refresh_token":"b","expires_at":0,"user_id":"c"})");
  // 18446744073709551615 is the largest 64-bit value; passing through a double would round it. The
  // 0x7f byte and the slash are written as they are.
  EXPECT_EQ((TokenStorage{"q\"", "\x7f/", 18446744073709551615u, ""}).serialize(),
            "{\"access_token\":\"q\\\"\",\"refresh_token\":\"\x7f/\",\"expires_at\":18446744073709551615,"
            "\"user_id\":\"\"}");
}

TEST_F(StorageTest, ReaderAcceptsOnlyWellFormedRecords) {
  // Kept without braces so that a case can put text before, after or between them and the members.
  const std::string good_members =
      R"("access_token":"a","refresh_token":"r","expires_at":5,"user_id":"u")";
  struct Case {
    const char* name;
    std::string text;
    bool loads;
  };
  // Unknown members are tolerated, but a repeated known key is refused instead of letting the last
  // one win. Nothing but white space may follow the object, and key names must match in case.
  const Case cases[] = {
      {"pretty record", "{\n  " + good_members + "\n}", true},
      {"keys in another order", R"({"user_id":"u","expires_at":5,"refresh_token":"r","access_token":"a"})", true},
      {"extra member of any kind", "{" + good_members + R"(,"extra":{"x":[1,null]}})", true},
      {"trailing white space", "{" + good_members + "}\n  \t\r\n", true},
      {"escapes decoded", R"({"access_token":"\u0061","refresh_token":"r","expires_at":5,"user_id":"u"})", true},
      {"empty file", "", false},
      {"empty object", "{}", false},
      {"a string", "\"tokens\"", false},
      {"a number", "42", false},
      {"array form", R"(["a","r",5,"u"])", false},
      {"byte-order mark", "\xEF\xBB\xBF{" + good_members + "}", false},
      {"not UTF-8", "{" + good_members + R"(,"x":")" + "\xFF" + "\"}", false},
      {"trailing text", "{" + good_members + "}x", false},
      {"second value", "{" + good_members + "}{}", false},
      {"key twice", "{" + good_members + R"(,"access_token":"b"})", false},
      {"key in capitals", R"({"ACCESS_TOKEN":"a","refresh_token":"r","expires_at":5,"user_id":"u"})", false},
      {"token is null", R"({"access_token":null,"refresh_token":"r","expires_at":5,"user_id":"u"})", false},
      {"user id is a number", R"({"access_token":"a","refresh_token":"r","expires_at":5,"user_id":7})", false},
  };
  for (const Case& c : cases) {
    write_file(tokens_file(), c.text);
    EXPECT_EQ(vx::tokens::load_tokens(app).has_value(), c.loads) << c.name;
  }
  // "1e9" and "1.0" are whole numbers in value but are refused for their form. The last entry is
  // one more than the largest unsigned 64-bit value, so it must fail rather than wrap to 0.
  const char* bad_expiry[] = {"-1", "1.5", "1e9", "1.0", "\"123\"", "null", "18446744073709551616"};
  for (const char* expiry : bad_expiry) {
    write_file(tokens_file(), std::string(R"({"access_token":"a","refresh_token":"r","expires_at":)") +
                                  expiry + R"(,"user_id":"u"})");
    EXPECT_FALSE(vx::tokens::load_tokens(app).has_value()) << expiry;
  }
  EXPECT_TRUE(sink->records().empty()) << "the reader never logs";
}

TEST_F(StorageTest, ExtraMemberIsDroppedByTheNextSave) {
  write_file(tokens_file(), R"({"access_token":"a","refresh_token":"r","expires_at":5,"user_id":"u","x":1})");
  // Loading keeps the four known fields only, and saving writes the file anew from them, so the
  // unknown member has no way through.
  ASSERT_TRUE(vx::tokens::save_tokens(app, *vx::tokens::load_tokens(app)).ok());
  EXPECT_EQ(read_file(tokens_file()).find("\"x\""), std::string::npos);
}

TEST_F(StorageTest, ClearDeletesAndLogsOnlyWhenThereWasAFile) {
  // Having nothing to delete counts as success, so clearing can be repeated freely, and it leaves
  // no log line.
  ASSERT_TRUE(vx::tokens::clear_tokens(app).ok());
  EXPECT_TRUE(sink->records().empty());

  ASSERT_TRUE(vx::tokens::save_tokens(app, TokenStorage{"a", "r", 1, "u"}).ok());
  ASSERT_TRUE(vx::tokens::clear_tokens(app).ok());
  EXPECT_FALSE(fs::exists(tokens_file()));
  EXPECT_TRUE(sink->contains(Level::Info, kTokens,
                             "🗑️ Tokens cleared from: " + vx::log::quoted(tokens_file())));
}

TEST_F(StorageTest, WithoutADataFolderWritersFailAndReadersYieldNothing) {
  write_file(tokens_file(), R"({"access_token":"a","refresh_token":"r","expires_at":5,"user_id":"u"})");
  write_file(session_file(), "user");
  // Done after both files are written: the readers must yield nothing although valid files still
  // lie in the old place.
  app.set_app_data_dir(std::nullopt);

  EXPECT_EQ(vx::tokens::save_tokens(app, TokenStorage{}).error(), "Failed to get app data dir");
  EXPECT_EQ(vx::tokens::clear_tokens(app).error(), "Failed to get app data dir");
  EXPECT_EQ(vx::tokens::save_user_id(app, "u").error(), "Failed to get app data dir");
  EXPECT_EQ(vx::tokens::clear_user_id(app).error(), "Failed to get app data dir");
  EXPECT_FALSE(vx::tokens::load_tokens(app).has_value());
  EXPECT_FALSE(vx::tokens::read_stored_user_id(app).has_value());
  EXPECT_TRUE(sink->records().empty());
}

TEST_F(StorageTest, FailedWritesAndDeletesAnswerTheSystemText) {
  // A non-empty folder in the files' place can be neither replaced nor unlinked, even by root.
  for (const fs::path& file : {tokens_file(), session_file()}) write_file(file / "keep", "x");

  EXPECT_EQ(vx::tokens::clear_tokens(app).error(), "Is a directory (os error 21)");
  EXPECT_EQ(vx::tokens::clear_user_id(app).error(), "Is a directory (os error 21)");
  EXPECT_EQ(vx::tokens::save_tokens(app, TokenStorage{}).error(), "Is a directory (os error 21)");
  EXPECT_EQ(vx::tokens::save_user_id(app, "u").error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::exists(tokens_file() / "keep"));

  // A data folder that cannot be created.
  vx::shell::FakeApp blocked{tmp.path() / "plain-file" / "app"};
  write_file(tmp.path() / "plain-file", "x");
  EXPECT_EQ(vx::tokens::save_tokens(blocked, TokenStorage{}).error(), "Not a directory (os error 20)");
  EXPECT_TRUE(std::none_of(sink->messages().begin(), sink->messages().end(),
                           [](const std::string& m) { return m.find("saved") != std::string::npos; }));
}

TEST(TokenClock, ValidityBoundaryAndUnixSeconds) {
  struct Case {
    std::uint64_t expires_at, now;
    bool valid;
  };
  // A token is valid with more than 60 seconds left: 1061 - 1000 = 61 passes, 1060 - 1000 = 60
  // does not. The rows at 0 and near the maximum guard the unsigned arithmetic: computing 0 - 60
  // would wrap to a huge number and make an expiry of 0 look valid.
  const Case cases[] = {
      {1061, 1000, true},  {1060, 1000, false}, {1059, 1000, false},
      {60, 0, false},      {61, 0, true},       {0, 0, false},
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max() - 61, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vx::tokens::is_token_valid(c.expires_at, c.now), c.valid) << c.expires_at << " at " << c.now;
  }

  vx::ManualClock clock;
  using std::chrono::system_clock;
  clock.set_wall(system_clock::time_point(std::chrono::milliseconds(1'700'000'000'999)));
  EXPECT_EQ(vx::tokens::current_unix_seconds(clock), 1'700'000'000u);  // truncated, never rounded up
  clock.set_wall(system_clock::time_point(std::chrono::seconds(1'700'000'001)));
  EXPECT_EQ(vx::tokens::current_unix_seconds(clock), 1'700'000'001u);
  // A time before 1970 gives 0; a plain cast of -5 to unsigned would give a time far in the future
  // and make every stored token look expired.
  clock.set_wall(system_clock::time_point(std::chrono::seconds(-5)));
  EXPECT_EQ(vx::tokens::current_unix_seconds(clock), 0u);
}

// ---- the user id file -------------------------------------------------------------------------

TEST_F(StorageTest, StoredUserIdIsTrimmedAndLogged) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> id;
  };
  // Only the ends are trimmed, so "user 1" keeps its inner blank. The Unicode row has multi-byte
  // spaces on both sides, which trimming ASCII blanks alone would leave in place.
  const Case cases[] = {
      {"bare id", "user-1", "user-1"},
      {"CR LF after", "user-1\r\n", "user-1"},
      {"blanks around", "  user 1 ", "user 1"},
      {"unicode spaces", "\xE3\x80\x80user\xC2\xA0\xE2\x80\xA9", "user"},
      {"blank only", " \n\t", std::nullopt},
      {"empty", "", std::nullopt},
  };
  const std::string quoted = vx::log::quoted(session_file());
  for (const Case& c : cases) {
    sink->clear();
    write_file(session_file(), c.content);
    EXPECT_EQ(vx::tokens::read_stored_user_id(app), c.id) << c.name;
    EXPECT_TRUE(sink->contains(Level::Info, kAuth, "Checking session file at: " + quoted)) << c.name;
    // Blank-only and empty content share one message and yield no id, which keeps them apart from
    // a file that does not exist.
    if (c.id) {
      EXPECT_TRUE(sink->contains(Level::Info, kAuth, "✅ Found stored user ID: " + *c.id)) << c.name;
    } else {
      EXPECT_TRUE(sink->contains(Level::Info, kAuth, "⚠️ Session file exists but is empty")) << c.name;
    }
  }
}

TEST_F(StorageTest, MissingOrUnreadableUserIdIsLoggedAndYieldsNothing) {
  EXPECT_FALSE(vx::tokens::read_stored_user_id(app).has_value());
  // This is the complete list: the "Checking session file" line appears only when there is a file
  // to check.
  EXPECT_EQ(sink->messages(),
            std::vector<std::string>{"⚠️ Session file NOT found at: " + vx::log::quoted(session_file())});

  sink->clear();
  // The literal is split because "e" is a hexadecimal digit and would otherwise be read as part of
  // the escape.
  write_file(session_file(), "us\xFF" "er");
  EXPECT_FALSE(vx::tokens::read_stored_user_id(app).has_value());
  EXPECT_TRUE(sink->contains(Level::Error, kAuth,
                             "❌ Failed to read session file: stream did not contain valid UTF-8"));
}

TEST_F(StorageTest, SaveAndClearUserId) {
  // The trailing blank is there to show that writing does not trim; that is left to the reader.
  ASSERT_TRUE(vx::tokens::save_user_id(app, "user-1 ").ok());
  EXPECT_EQ(read_file(session_file()), "user-1 ");  // written exactly as given
  EXPECT_EQ(mode_of(session_file()), 0600);
  EXPECT_EQ(mode_of(data_dir), 0700);
  const std::string quoted = vx::log::quoted(session_file());
  EXPECT_TRUE(sink->contains(Level::Info, kAuth, "✅ User ID saved to: " + quoted));

  // An empty id writes an empty file and does not delete it, so it later reads back as no id.
  ASSERT_TRUE(vx::tokens::save_user_id(app, "").ok());
  EXPECT_EQ(read_file(session_file()), "");

  sink->clear();
  ASSERT_TRUE(vx::tokens::clear_user_id(app).ok());
  EXPECT_FALSE(fs::exists(session_file()));
  EXPECT_TRUE(sink->contains(Level::Info, kAuth, "🗑️ User ID cleared from: " + quoted));
  sink->clear();
  ASSERT_TRUE(vx::tokens::clear_user_id(app).ok());
  EXPECT_TRUE(sink->records().empty());
}

// ---- what someone could leave in place of the files ------------------------------------------

// A valid record padded with trailing white space to exactly `size` bytes.
std::string padded_record(std::size_t size) {
  std::string text = vx::tokens::token_file_text(TokenStorage{"acc", "ref", 1700000000, "user-1"});
  // size must be at least the length of the record, or the resize would cut it short. The padding
  // keeps the text valid, since trailing white space is accepted.
  text.resize(size, ' ');
  return text;
}

TEST_F(StorageTest, StoredFilesAreReadUpToTheirCaps) {
  write_file(tokens_file(), padded_record(vx::tokens::kTokensFileMaxBytes));
  EXPECT_TRUE(vx::tokens::load_tokens(app).has_value());
  // The content is as well-formed as before and one byte longer, so its length alone is what gets
  // it refused.
  write_file(tokens_file(), padded_record(vx::tokens::kTokensFileMaxBytes + 1));
  EXPECT_FALSE(vx::tokens::load_tokens(app).has_value());

  const std::string longest(vx::tokens::kUserIdFileMaxBytes, 'u');
  write_file(session_file(), longest);
  EXPECT_EQ(vx::tokens::read_stored_user_id(app), longest);
}

// Each of these once hung start-up (a FIFO), aborted it or grew without bound (/dev/zero), or
// named a 100 MB file the reporting user.
TEST_F(StorageTest, HostileFilesHoldNoTokensAndNoUserId) {
  // A perfectly good record, so that the case linking to it can fail only because the link itself
  // is refused.
  write_file(tmp.path() / "elsewhere.json", padded_record(200));
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string reason;  // as the user-id reader logs it
  };
  // Opening a FIFO without a writer would normally block, so the reader has to refuse it without
  // waiting. The links fail with error 40 after a single hop, the answer Linux gives when a file
  // is opened without leave to follow links. The large file holds 100 * 2^20 bytes and starts with
  // a plausible id, so reading just its beginning would wrongly succeed.
  const std::vector<Case> cases = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "Too many levels of symbolic links (os error 40)"},
      {"link to a good file", [&](const fs::path& p) { fs::create_symlink(tmp.path() / "elsewhere.json", p); },
       "Too many levels of symbolic links (os error 40)"},
      {"100 MB", [](const fs::path& p) {
         write_file(p, "user-1");
         fs::resize_file(p, 100u << 20);  // sparse: costs no disk
       }, "File too large (os error 27)"},
      {"folder", [](const fs::path& p) { fs::create_directories(p); }, "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes whatever the previous case left, be it a folder, a link or a FIFO, so that both
    // names are free again.
    fs::remove_all(data_dir);
    fs::create_directories(data_dir);
    c.make(tokens_file());
    c.make(session_file());
    sink->clear();

    EXPECT_FALSE(vx::tokens::load_tokens(app).has_value());
    // Has to come before the user id is read, because that reader does log its failure.
    EXPECT_TRUE(sink->records().empty());
    EXPECT_FALSE(vx::tokens::read_stored_user_id(app).has_value());
    EXPECT_TRUE(sink->contains(Level::Error, kAuth, "❌ Failed to read session file: " + c.reason));
  }
}

TEST_F(StorageTest, StoredFilesFoundOpenToOthersAreNarrowedWhenRead) {
  write_file(tokens_file(), padded_record(200));
  write_file(session_file(), "user-1");
  // The folder is already private, so the narrowing seen below concerns the files themselves.
  // Their 0644 is set explicitly, whatever the umask gave.
  fs::permissions(data_dir, fs::perms(0700));
  for (const fs::path& file : {tokens_file(), session_file()}) fs::permissions(file, fs::perms(0644));

  // Loose rights are no reason to refuse the content: the record is returned, and reading leaves
  // the file at 0600 behind it.
  EXPECT_TRUE(vx::tokens::load_tokens(app).has_value());
  EXPECT_EQ(mode_of(tokens_file()), 0600);
  EXPECT_EQ(vx::tokens::read_stored_user_id(app), "user-1");
  EXPECT_EQ(mode_of(session_file()), 0600);
}

}  // namespace
