/*
 * Keeps registry keys in JSON files or, in the in-memory variant, in a map. Both pass the key path
 * through key_parts, so spellings that differ only in ASCII case reach the same file or map entry.
 * The file store holds its mutex from loading a key file to saving the changed object, and caches
 * nothing between calls. The in-memory store looks for a planned failure before it touches its
 * keys. In both, value names are matched with same_name and keep the case they were first written
 * with.
 */
#include "platform/registry/registry.hpp"

#include <cstdlib>

#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace vx::platform::registry {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoFolder = "no registry folder for this root";

// Folds A to Z only. Other bytes pass unchanged, so UTF-8 text stays intact and the result does
// not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Searches through type_name, so each stored spelling is written down once. A new ValueType must
// also be added to this list, or its stored values will not read back. The match is
// case-sensitive.
std::optional<ValueType> type_from_name(std::string_view name) {
  for (ValueType t : {ValueType::String, ValueType::ExpandString, ValueType::MultiString, ValueType::Dword}) {
    if (type_name(t) == name) return t;
  }
  return std::nullopt;
}

// Builds the form from_json reads back, for example {"type": "REG_DWORD", "data": 5}.
json::Value to_json(const Value& value) {
  json::Value data;
  switch (value.type) {
    case ValueType::String:
    case ValueType::ExpandString:
      // Only the first string is stored. An empty list is written as "", so it reads back as a
      // list with one empty string and no longer compares equal to the original.
      data = value.strings.empty() ? std::string() : value.strings.front();
      break;
    case ValueType::MultiString: {
      // Made an array before the loop, so that an empty list is still stored as an array, which
      // from_json insists on.
      data = json::Value::array();
      for (const auto& s : value.strings) data.push_back(s);
      break;
    }
    case ValueType::Dword:
      data = value.dword;
      break;
  }
  return json::Value::object({{"type", std::string(type_name(value.type))}, {"data", std::move(data)}});
}

// The reverse of to_json. An unknown type name, or data that does not fit the type, gives nullopt,
// which FileRegistry::read turns into an error.
std::optional<Value> from_json(const json::Value& entry) {
  const std::string* name = entry["type"].as_string();
  if (!name) return std::nullopt;
  const auto type = type_from_name(*name);
  if (!type) return std::nullopt;
  const json::Value& data = entry["data"];
  Value value;
  value.type = *type;
  switch (*type) {
    case ValueType::String:
    case ValueType::ExpandString:
      if (!data.is_string()) return std::nullopt;
      value.strings = {*data.as_string()};
      break;
    case ValueType::MultiString:
      if (!data.is_array()) return std::nullopt;
      for (const auto& item : *data.as_array()) {
        if (!item.is_string()) return std::nullopt;
        value.strings.push_back(*item.as_string());
      }
      break;
    case ValueType::Dword: {
      auto n = data.as_u64();
      // Checked before the cast, which would wrap: 4294967295 is accepted, while 4294967296 is
      // refused instead of becoming 0.
      if (!n || *n > UINT32_MAX) return std::nullopt;
      value.dword = static_cast<std::uint32_t>(*n);
      break;
    }
  }
  return value;
}

// A key holds a handful of short values.
constexpr std::size_t kKeyFileMaxBytes = 1024 * 1024;

// The key's values in stored order; an absent file reads as no key. The machine's keys are
// root's and shared, so they are neither required to be ours nor narrowed.
Result<std::optional<json::Object>> load_key(const fs::path& file, Root root) {
  const bool machine = root == Root::LocalMachine;
  auto text = files::read_stored_text(file, {kKeyFileMaxBytes, !machine, machine});
  if (!text) return Err{text.take_error()};
  if (!*text) return std::optional<json::Object>{};
  auto parsed = json::parse(**text);
  // An error rather than an empty key, so that create_key and write stop here and do not replace a
  // file whose contents could not be read.
  if (!parsed || !parsed->is_object()) {
    return Err{vx::fmt("registry file {} is damaged", log::quoted(file))};
  }
  return std::optional<json::Object>{*parsed->as_object()};
}

// Writes the whole key, so the caller must pass the members to be kept as well as the changed one.
Status save_key(const fs::path& file, const json::Object& values) {
  return files::write_atomic(file, json::write_pretty(json::Value::object(values)) + "\n", 0600);
}

}  // namespace

// The lengths must match first, because the loop indexes b by the length of a.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// These spellings are part of the file format: type_from_name compares stored text with them, so
// changing one makes existing files unreadable.
std::string_view type_name(ValueType type) {
  switch (type) {
    case ValueType::String: return "REG_SZ";
    case ValueType::ExpandString: return "REG_EXPAND_SZ";
    case ValueType::MultiString: return "REG_MULTI_SZ";
    case ValueType::Dword: return "REG_DWORD";
  }
  // Reached only by a value outside the enum.
  return "REG_SZ";
}

// Cuts at each backslash. For "Software\Vexamora" the first is found at 8, giving "software", and
// the rest from 9 gives "vexamora". Success means at least one part, since an empty key yields one
// empty part and fails; a leading, trailing or doubled backslash fails the same way.
Result<std::vector<std::string>> key_parts(std::string_view key) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t end = key.find('\\', start);
    std::string part(key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    // The parts become path components in key_file, where ".." or "/" could lead out of the root
    // folder or add levels.
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos ||
        part.find('\0') != std::string::npos) {
      return Err{vx::fmt("invalid registry key path {}", log::quoted(key))};
    }
    for (char& c : part) c = lower(c);
    parts.push_back(std::move(part));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// An empty or relative XDG_CONFIG_HOME is passed over and HOME is tried; HOME only has to be
// non-empty. The environment comes in as arguments, so the choice can be tested without changing
// the process.
Result<Folders> default_folders_from(std::optional<std::string_view> xdg_config_home,
                                     std::optional<std::string_view> home) {
  fs::path config;
  if (xdg_config_home && fs::path(*xdg_config_home).is_absolute()) {
    config = *xdg_config_home;
  } else if (home && !home->empty()) {
    config = fs::path(*home) / ".config";
  } else {
    return Err{std::string("no configuration folder: neither XDG_CONFIG_HOME nor HOME is set")};
  }
  return Folders{config / std::string(files::kAppIdentifier) / "registry", "/etc/vexamora/registry"};
}

Result<Folders> default_folders() {
  // A null from getenv must become nullopt, as a string_view cannot be built from it. The views
  // point into the environment itself and are used up before this function returns.
  auto env = [](const char* name) -> std::optional<std::string_view> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string_view>(v) : std::nullopt;
  };
  return default_folders_from(env("XDG_CONFIG_HOME"), env("HOME"));
}

// All parts but the last become folders, and the last names the file. So "a" is a.json and "a\b"
// is a/b.json: a key and the keys below it never share a file. Taking back() relies on key_parts
// never answering an empty list.
Result<fs::path> key_file(const fs::path& root_folder, std::string_view key) {
  auto parts = key_parts(key);
  if (!parts) return Err{parts.take_error()};
  fs::path file = root_folder;
  for (size_t i = 0; i + 1 < parts->size(); ++i) file /= (*parts)[i];
  return file / (parts->back() + ".json");
}

// ---- FileRegistry ----------------------------------------------------------------------------

const fs::path& FileRegistry::folder(Root root) const {
  return root == Root::CurrentUser ? folders_.current_user : folders_.local_machine;
}

Status FileRegistry::create_key(Root root, std::string_view key) {
  if (folder(root).empty()) return Err{std::string(kNoFolder)};
  auto file = key_file(folder(root), key);
  if (!file) return Err{file.take_error()};
  std::lock_guard lock(mutex_);
  auto values = load_key(*file, root);
  if (!values) return Err{values.take_error()};
  // An existing key is left as it is; saving the empty object here would drop its values.
  if (values->has_value()) return {};
  return save_key(*file, {});
}

Result<std::optional<Value>> FileRegistry::read(Root root, std::string_view key, std::string_view name) {
  if (folder(root).empty()) return Err{std::string(kNoFolder)};
  auto file = key_file(folder(root), key);
  if (!file) return Err{file.take_error()};
  std::lock_guard lock(mutex_);
  auto values = load_key(*file, root);
  if (!values) return Err{values.take_error()};
  if (!values->has_value()) return std::optional<Value>{};
  for (const auto& member : **values) {
    if (same_name(member.key, name)) {
      auto value = from_json(member.value);
      // A value that is present but cannot be decoded is an error, so the caller can tell it from
      // an absent one.
      if (!value) return Err{vx::fmt("registry value {} has an unknown form", log::quoted(name))};
      return value;
    }
  }
  return std::optional<Value>{};
}

Status FileRegistry::write(Root root, std::string_view key, std::string_view name, const Value& value) {
  if (folder(root).empty()) return Err{std::string(kNoFolder)};
  auto file = key_file(folder(root), key);
  if (!file) return Err{file.take_error()};
  std::lock_guard lock(mutex_);
  auto loaded = load_key(*file, root);
  if (!loaded) return Err{loaded.take_error()};
  // A missing key starts as an empty object, so writing a value also creates the key.
  json::Object values = loaded->value_or(json::Object{});
  bool replaced = false;
  for (auto& member : values) {
    if (same_name(member.key, name)) {
      // Only the value changes: writing "PATH" over a stored "Path" keeps the name "Path" and its
      // place. The loop runs on, so further members whose names differ only in case get the new
      // value too.
      member.value = to_json(value);
      replaced = true;
    }
  }
  if (!replaced) values.push_back({std::string(name), to_json(value)});
  return save_key(*file, values);
}

// Removes the file without parsing it, so a damaged key can be deleted as well. Keys below it have
// files of their own and stay. The lock keeps the removal from falling between another thread's
// load and save, which would bring the file back.
Status FileRegistry::delete_key(Root root, std::string_view key) {
  if (folder(root).empty()) return Err{std::string(kNoFolder)};
  auto file = key_file(folder(root), key);
  if (!file) return Err{file.take_error()};
  std::lock_guard lock(mutex_);
  auto removed = files::remove_file(*file);
  if (!removed) return Err{removed.take_error()};
  return {};
}

// ---- MemoryRegistry --------------------------------------------------------------------------

Result<MemoryRegistry::KeyId> MemoryRegistry::id(Root root, std::string_view key) const {
  auto parts = key_parts(key);
  if (!parts) return Err{parts.take_error()};
  std::string path;
  for (const auto& p : *parts) path += (path.empty() ? "" : "\\") + p;
  return KeyId{root, path};
}

// An invalid path is ignored here, since the operations already fail on it in id. A second call
// for the same key replaces the message.
void MemoryRegistry::fail_key(Root root, std::string_view key, std::string message) {
  auto k = id(root, key);
  std::lock_guard lock(mutex_);
  if (k) failures_[*k] = std::move(message);
}

Status MemoryRegistry::create_key(Root root, std::string_view key) {
  auto k = id(root, key);
  if (!k) return Err{k.take_error()};
  std::lock_guard lock(mutex_);
  if (auto f = failures_.find(*k); f != failures_.end()) return Err{f->second};
  // Indexing inserts an empty value list when the key is absent and leaves an existing one alone.
  keys_[*k];
  return {};
}

Result<std::optional<Value>> MemoryRegistry::read(Root root, std::string_view key, std::string_view name) {
  auto k = id(root, key);
  if (!k) return Err{k.take_error()};
  std::lock_guard lock(mutex_);
  if (auto f = failures_.find(*k); f != failures_.end()) return Err{f->second};
  // Uses find, because indexing would create the key just by reading it.
  auto it = keys_.find(*k);
  if (it == keys_.end()) return std::optional<Value>{};
  for (const auto& [n, v] : it->second) {
    if (same_name(n, name)) return std::optional<Value>{v};
  }
  return std::optional<Value>{};
}

Status MemoryRegistry::write(Root root, std::string_view key, std::string_view name, const Value& value) {
  auto k = id(root, key);
  if (!k) return Err{k.take_error()};
  std::lock_guard lock(mutex_);
  if (auto f = failures_.find(*k); f != failures_.end()) return Err{f->second};
  auto& values = keys_[*k];
  // A name is appended only when no stored name matches, so there is at most one match and the
  // loop can stop there.
  for (auto& [n, v] : values) {
    if (same_name(n, name)) {
      v = value;
      return {};
    }
  }
  values.emplace_back(std::string(name), value);
  return {};
}

Status MemoryRegistry::delete_key(Root root, std::string_view key) {
  auto k = id(root, key);
  if (!k) return Err{k.take_error()};
  std::lock_guard lock(mutex_);
  if (auto f = failures_.find(*k); f != failures_.end()) return Err{f->second};
  // Erasing an absent key does nothing. Keys below this one are separate entries and stay.
  keys_.erase(*k);
  return {};
}

}  // namespace vx::platform::registry
