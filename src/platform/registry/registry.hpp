#pragma once
// The program's stand-in for the Windows registry: the same key paths ("Software\Vexamora"), the
// same value names and types, kept in small JSON files of our own. Each root is a folder and
// each key one file inside it, so a key can be written or removed without touching the others.
// Key paths and value names compare without regard to ASCII letter case, as the registry does.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vx::platform::registry {

enum class Root { CurrentUser, LocalMachine };

enum class ValueType { String, ExpandString, MultiString, Dword };

struct Value {
  ValueType type = ValueType::String;
  std::vector<std::string> strings;  // one for String and ExpandString, the list for MultiString
  std::uint32_t dword = 0;

  static Value string(std::string text) { return {ValueType::String, {std::move(text)}, 0}; }
  static Value expand_string(std::string text) { return {ValueType::ExpandString, {std::move(text)}, 0}; }
  static Value multi_string(std::vector<std::string> items) { return {ValueType::MultiString, std::move(items), 0}; }
  static Value number(std::uint32_t n) { return {ValueType::Dword, {}, n}; }
  bool operator==(const Value&) const = default;
};

// The type names used in the store's files: "REG_SZ", "REG_EXPAND_SZ", "REG_MULTI_SZ", "REG_DWORD".
std::string_view type_name(ValueType type);

class Registry {
 public:
  virtual ~Registry() = default;
  // Creates the key when missing (the open-or-create of the registry).
  virtual Status create_key(Root root, std::string_view key) = 0;
  // None when the key or the value is absent; an error when the store cannot be read.
  virtual Result<std::optional<Value>> read(Root root, std::string_view key, std::string_view name) = 0;
  // Writes one value into an existing or new key.
  virtual Status write(Root root, std::string_view key, std::string_view name, const Value& value) = 0;
  // Removes the key and its values; a missing key is fine.
  virtual Status delete_key(Root root, std::string_view key) = 0;
};

// A key path as this store accepts it: backslash-separated parts, none empty, "." or "..", and
// none holding "/" or a NUL. Answers the lower-cased parts.
Result<std::vector<std::string>> key_parts(std::string_view key);

// The folders that hold the two roots.
struct Folders {
  std::filesystem::path current_user;
  std::filesystem::path local_machine;
};

// The per-user root under $XDG_CONFIG_HOME (when absolute, else $HOME/.config) in the program's
// folder, and the machine root /etc/vexamora/registry.
Result<Folders> default_folders();
Result<Folders> default_folders_from(std::optional<std::string_view> xdg_config_home,
                                     std::optional<std::string_view> home);

// The file that holds `key` under a root folder, e.g. <root>/software/vexamora.json.
Result<std::filesystem::path> key_file(const std::filesystem::path& root_folder, std::string_view key);

// A root whose folder is empty cannot be used: every operation on it fails.
class FileRegistry final : public Registry {
 public:
  explicit FileRegistry(Folders folders) : folders_(std::move(folders)) {}

  Status create_key(Root root, std::string_view key) override;
  Result<std::optional<Value>> read(Root root, std::string_view key, std::string_view name) override;
  Status write(Root root, std::string_view key, std::string_view name, const Value& value) override;
  Status delete_key(Root root, std::string_view key) override;

 private:
  const std::filesystem::path& folder(Root root) const;

  Folders folders_;
  std::mutex mutex_;  // one read-change-write at a time within the process
};

// In memory, for tests: keys can be made to fail.
class MemoryRegistry final : public Registry {
 public:
  Status create_key(Root root, std::string_view key) override;
  Result<std::optional<Value>> read(Root root, std::string_view key, std::string_view name) override;
  Status write(Root root, std::string_view key, std::string_view name, const Value& value) override;
  Status delete_key(Root root, std::string_view key) override;

  // Every operation on this key fails with `message` from now on.
  void fail_key(Root root, std::string_view key, std::string message);

 private:
  using KeyId = std::pair<Root, std::string>;  // root and the lower-cased path
  Result<KeyId> id(Root root, std::string_view key) const;

  std::mutex mutex_;
  // Value names keep their case; lookups ignore it.
  std::map<KeyId, std::vector<std::pair<std::string, Value>>> keys_;
  std::map<KeyId, std::string> failures_;
};

// Case-insensitive (ASCII) equality, as the registry compares names.
bool same_name(std::string_view a, std::string_view b);

}  // namespace vx::platform::registry
