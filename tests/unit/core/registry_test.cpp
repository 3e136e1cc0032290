/*
 * Tests a store of typed values shaped like the Windows registry, kept either in JSON files or in
 * memory. A root and a backslash path name a key; the path is split into lower-case parts, which
 * the file store turns into folders and one file per key. Shared contract tests run against both
 * stores, and the tests after them cover what belongs to one: file modes, damaged files, a root
 * with no folder, and injected failures. A read has three outcomes that callers must tell apart:
 * an error, no value, or a value.
 */
#include "platform/registry/registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
namespace reg = vx::platform::registry;
using reg::Root;
using reg::Value;

// Owns a fresh folder and removes it with its contents at the end of the scope. The tests declare
// it before the store that uses it, so the store is destroyed first.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer that lives through
    // the call.
    std::string tmpl = (fs::temp_directory_path() / "vx-registry-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(RegistryKeyParts, AcceptsBackslashPathsAndRefusesOnesThatCouldLeaveTheRoot) {
  auto ok = reg::key_parts("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vexamora");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"software", "microsoft", "windows", "currentversion", "uninstall",
                                           "vexamora"}));
  // Empty parts, dots and forward slashes are refused because the parts become file names. The
  // explicit length of 3 keeps the zero byte inside the last entry; without it the view would end
  // after "a", which is a valid key.
  for (std::string_view bad : std::vector<std::string_view>{"", "Software\\", "\\Software", "a\\\\b", "a\\..\\b", "..", ".", "a/b",
                               std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(reg::key_parts(bad)) << bad;
  }
}

TEST(RegistryFolders, UserRootFollowsXdgConfigHomeAndMachineRootIsUnderEtc) {
  struct Case {
    // No value stands for a variable that is not set, which is a different case from one set to an
    // empty text.
    std::optional<std::string_view> xdg, home;
    std::optional<std::string> user;  // none: an error
  };
  const std::vector<Case> cases = {
      {"/x/cfg", "/home/u", "/x/cfg/com.vexamora.app/registry"},
      {"relative", "/home/u", "/home/u/.config/com.vexamora.app/registry"},
      {std::nullopt, "/home/u", "/home/u/.config/com.vexamora.app/registry"},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto folders = reg::default_folders_from(c.xdg, c.home);
    // Success must match whether a folder is expected. A relative XDG path is passed over in
    // favour of the home folder, and with neither usable the result is an error.
    ASSERT_EQ(folders.ok(), c.user.has_value()) << c.xdg.value_or("-") << " " << c.home.value_or("-");
    if (!folders) continue;
    EXPECT_EQ(folders->current_user, *c.user);
    EXPECT_EQ(folders->local_machine, "/etc/vexamora/registry");
  }
}

// The same contract holds for the file store and the in-memory one.
struct Backend {
  // Also becomes the ending of the test names, so it may hold only letters, digits and
  // underscores.
  std::string name;
  // A factory rather than a finished store, so that each test starts with its own empty one.
  std::function<std::unique_ptr<reg::Registry>(const fs::path& dir)> make;
};

class RegistryContract : public testing::TestWithParam<Backend> {
 protected:
  // Must stay above `registry`, whose initializer uses the folder's path.
  TempDir dir;
  std::unique_ptr<reg::Registry> registry = GetParam().make(dir.path);
};

TEST_P(RegistryContract, EveryValueTypeReadsBackAsWritten) {
  const std::vector<std::pair<std::string, Value>> values = {
      {"Text", Value::string("C:\\Program Files\\Vexamora \"x\" é")},
      {"Empty", Value::string("")},
      {"Expand", Value::expand_string("%HOME%/bin")},
      {"Multi", Value::multi_string({"one", "", "three"})},
      {"Number", Value::number(4294967295u)},
  };
  // All values are written before the first is read back, so a write that lost its neighbours in
  // the same key would show. 4294967295 is the largest number that fits in 32 bits.
  for (const auto& [name, value] : values) ASSERT_TRUE(registry->write(Root::CurrentUser, "Software\\Vexamora", name, value));
  for (const auto& [name, value] : values) {
    auto read = registry->read(Root::CurrentUser, "Software\\Vexamora", name);
    ASSERT_TRUE(read) << name;
    ASSERT_TRUE(read->has_value()) << name;
    // The first dereference opens the result, the second the optional value inside it.
    EXPECT_EQ(**read, value) << name;
  }
}

TEST_P(RegistryContract, KeysAndNamesIgnoreLetterCaseAndRootsAreSeparate) {
  ASSERT_TRUE(registry->write(Root::CurrentUser, "Software\\Vexamora", "AnalyticsId", Value::string("a")));
  // Differs from the first write only in letter case, so it must replace "a" instead of adding a
  // second value.
  ASSERT_TRUE(registry->write(Root::CurrentUser, "SOFTWARE\\vexamora", "analyticsid", Value::string("b")));
  auto read = registry->read(Root::CurrentUser, "software\\VEXAMORA", "ANALYTICSID");
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ(**read, Value::string("b"));

  auto other_root = registry->read(Root::LocalMachine, "Software\\Vexamora", "AnalyticsId");
  ASSERT_TRUE(other_root);
  EXPECT_FALSE(other_root->has_value());
}

// A missing key and a missing value both read as success with nothing inside, not as an error.
TEST_P(RegistryContract, MissingKeyOrValueReadsAsNoneAndDeletedKeysAreGone) {
  auto missing_key = registry->read(Root::CurrentUser, "Software\\Nothing", "X");
  ASSERT_TRUE(missing_key);
  EXPECT_FALSE(missing_key->has_value());

  ASSERT_TRUE(registry->create_key(Root::CurrentUser, "Software\\Vexamora"));
  auto missing_value = registry->read(Root::CurrentUser, "Software\\Vexamora", "X");
  ASSERT_TRUE(missing_value);
  EXPECT_FALSE(missing_value->has_value());

  ASSERT_TRUE(registry->write(Root::CurrentUser, "Software\\Vexamora", "X", Value::number(1)));
  ASSERT_TRUE(registry->create_key(Root::CurrentUser, "Software\\Vexamora"));  // keeps the values
  EXPECT_TRUE(registry->read(Root::CurrentUser, "Software\\Vexamora", "X")->has_value());

  ASSERT_TRUE(registry->delete_key(Root::CurrentUser, "Software\\Vexamora"));
  EXPECT_FALSE(registry->read(Root::CurrentUser, "Software\\Vexamora", "X")->has_value());
  // Deleting a key that is already gone succeeds, so callers need not check first.
  EXPECT_TRUE(registry->delete_key(Root::CurrentUser, "Software\\Vexamora"));
}

TEST_P(RegistryContract, InvalidKeyPathsAreErrors) {
  // Without the refusal, the ".." parts could lead the file store out of its root folder.
  EXPECT_FALSE(registry->write(Root::CurrentUser, "Software\\..\\..\\etc", "X", Value::number(1)));
  EXPECT_FALSE(registry->read(Root::CurrentUser, "", "X"));
  EXPECT_FALSE(registry->create_key(Root::LocalMachine, "a/b"));
}

INSTANTIATE_TEST_SUITE_P(
    Backends, RegistryContract,
    testing::Values(Backend{"File",
                            [](const fs::path& dir) -> std::unique_ptr<reg::Registry> {
                              // The two roots get separate folders; the contract expects that a
                              // value written under one is not seen under the other.
                              return std::make_unique<reg::FileRegistry>(reg::Folders{dir / "user", dir / "machine"});
                            }},
                    Backend{"Memory", [](const fs::path&) -> std::unique_ptr<reg::Registry> {
                              return std::make_unique<reg::MemoryRegistry>();
                            }}),
    [](const testing::TestParamInfo<Backend>& info) { return info.param.name; });

TEST(FileRegistry, KeepsEachKeyInItsOwnPrivateFileThatOutlivesTheStore) {
  TempDir dir;
  reg::Folders folders{dir.path / "user", dir.path / "machine"};
  {
    // The inner scope destroys this store before another opens the same folders, so the later read
    // can succeed only from what is on disk.
    reg::FileRegistry registry(folders);
    ASSERT_TRUE(registry.write(Root::LocalMachine, "Software\\Vexamora", "InstalledVersion", Value::string("1.4.2")));
    ASSERT_TRUE(registry.write(Root::LocalMachine, "Software\\Other", "X", Value::number(7)));
  }
  // The last part of the key names the file and the parts before it the folders, all in lower
  // case.
  const fs::path file = dir.path / "machine" / "software" / "vexamora.json";
  EXPECT_EQ(reg::key_file(folders.local_machine, "Software\\Vexamora").value(), file);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type: the owner may read and write,
  // others have no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  reg::FileRegistry reopened(folders);
  auto read = reopened.read(Root::LocalMachine, "software\\vexamora", "installedversion");
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ(**read, Value::string("1.4.2"));
  // Removing one key leaves its neighbour alone.
  ASSERT_TRUE(reopened.delete_key(Root::LocalMachine, "Software\\Vexamora"));
  EXPECT_TRUE(reopened.read(Root::LocalMachine, "Software\\Other", "X")->has_value());
}

TEST(FileRegistry, DamagedOrForeignFilesAreErrorsNotEmptyKeys) {
  TempDir dir;
  // The user root is the temporary folder itself, so the key's file lies directly under "software"
  // in it.
  reg::FileRegistry registry({dir.path, dir.path / "m"});
  const struct {
    const char* content;
  } cases[] = {{"not json"}, {"[1,2]"}, {"{\"V\":{\"type\":\"REG_BINARY\",\"data\":\"\"}}"},
               {"{\"V\":{\"type\":\"REG_DWORD\",\"data\":4294967296}}"}, {"{\"V\":{\"type\":\"REG_SZ\",\"data\":1}}"}};
  // Besides broken JSON and a wrong outer shape, the cases hold an unknown type, a number of
  // 4294967296, one more than 32 bits can hold, and a text type with a number as data.
  for (const auto& c : cases) {
    ASSERT_TRUE(vx::files::write_atomic(dir.path / "software" / "vexamora.json", c.content));
    EXPECT_FALSE(registry.read(Root::CurrentUser, "Software\\Vexamora", "V")) << c.content;
  }
  // A folder, a FIFO or a link where the key file should be: reading fails at once, and so
  // does writing.
  const fs::path file = dir.path / "software" / "vexamora.json";
  const std::vector<std::function<void()>> foreign = {
      [&] { fs::create_directories(file); },
      [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
      [&] { fs::create_symlink("/dev/zero", file); },
  };
  for (const auto& make : foreign) {
    // Clears what the round before left at this path. For a link this removes the link and not its
    // target.
    fs::remove_all(file);
    make();
    EXPECT_FALSE(registry.read(Root::CurrentUser, "Software\\Vexamora", "V"));
    EXPECT_FALSE(registry.write(Root::CurrentUser, "Software\\Vexamora", "V", Value::number(1)));
  }
}

TEST(FileRegistry, UserKeysFoundOpenToOthersAreNarrowedMachineKeysAreLeftShared) {
  TempDir dir;
  reg::FileRegistry registry({dir.path / "user", dir.path / "machine"});
  const std::string text = R"({"V":{"type":"REG_SZ","data":"x"}})";
  for (const char* root : {"user", "machine"}) {
    const fs::path file = dir.path / root / "software" / "vexamora.json";
    ASSERT_TRUE(vx::files::write_atomic(file, text, 0644));
  }
  // The reads themselves do the narrowing: afterwards the user's file has mode 0600, while the
  // machine's keeps 0644 so that other users can still read it.
  for (Root root : {Root::CurrentUser, Root::LocalMachine}) {
    auto read = registry.read(root, "Software\\Vexamora", "V");
    ASSERT_TRUE(read && read->has_value());
  }
  struct stat st {};
  ASSERT_EQ(stat((dir.path / "user" / "software" / "vexamora.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir.path / "machine" / "software" / "vexamora.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(FileRegistry, ARootWithoutAFolderRefusesEveryOperation) {
  TempDir dir;
  // The empty path leaves the user root without a folder, while the machine root has one.
  reg::FileRegistry registry({{}, dir.path});
  EXPECT_FALSE(registry.create_key(Root::CurrentUser, "Software\\Vexamora"));
  EXPECT_FALSE(registry.write(Root::CurrentUser, "Software\\Vexamora", "X", Value::number(1)));
  EXPECT_FALSE(registry.read(Root::CurrentUser, "Software\\Vexamora", "X"));
  EXPECT_FALSE(registry.delete_key(Root::CurrentUser, "Software\\Vexamora"));
  // A refused operation must not fall back to the other root's folder or leave anything behind in
  // it.
  EXPECT_TRUE(fs::is_empty(dir.path));
  EXPECT_TRUE(registry.write(Root::LocalMachine, "Software\\Vexamora", "X", Value::number(1)));
}

TEST(MemoryRegistry, AFailingKeyFailsEveryOperationOnIt) {
  reg::MemoryRegistry registry;
  // The failure is tied to one key in one root. It is found whatever the letter case, as the next
  // line shows, and the same path under the machine root still works.
  registry.fail_key(Root::CurrentUser, "Software\\Vexamora", "Access is denied. (os error 5)");
  EXPECT_EQ(registry.create_key(Root::CurrentUser, "software\\vexamora").error(), "Access is denied. (os error 5)");
  EXPECT_FALSE(registry.write(Root::CurrentUser, "Software\\Vexamora", "X", Value::number(1)));
  EXPECT_FALSE(registry.read(Root::CurrentUser, "Software\\Vexamora", "X"));
  // The same path under the machine root is a different key, so the injected failure does not
  // reach it.
  EXPECT_TRUE(registry.create_key(Root::LocalMachine, "Software\\Vexamora"));
}

}  // namespace
