#pragma once
// The files the program keeps for itself: where they live, and reading and writing them so
// that a reader never sees half a file. Error texts are the system's own description of
// the failure, as pages and logs show them.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vx::files {

inline constexpr std::string_view kAppIdentifier = "com.vexamora.app";
inline constexpr std::string_view kNoAppDataDir = "Failed to get app data dir";
inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";
inline constexpr std::string_view kNotRegularFile = "not a regular file";
inline constexpr std::string_view kNotOwnedByUser = "not owned by the current user";

// The application data folder: $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share, joined with the identifier. Nothing is created or checked.
Result<std::filesystem::path> app_data_dir();
// The same rule over given values (unset = nullopt), for callers that already read them.
Result<std::filesystem::path> app_data_dir_from(std::optional<std::string_view> xdg_data_home,
                                                std::optional<std::string_view> home);

// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// Creates `dir` and every missing folder above it with mode 0700; an existing folder is fine.
Status create_dirs(const std::filesystem::path& dir);

// As create_dirs, for a folder of the program's own data: when `dir` already exists, is ours
// and others may enter it (left by hand or by an older version), it is narrowed to 0700.
Status create_private_dirs(const std::filesystem::path& dir);

// Replaces the file's content as one step: a temporary file in the same folder is written,
// flushed to disk and renamed over `path`, so readers see the old or the new content.
// Missing folders above it are created with mode 0700.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes,
                    mode_t mode = 0600);

// As write_atomic, the content handed over in pieces by `produce`, which calls `write` for each
// and answers the first failure it sees (or its own): a large file needs no buffer of its size.
using PieceWriter = std::function<Status(std::string_view piece)>;
Status write_atomic_pieces(const std::filesystem::path& path, const std::function<Status(const PieceWriter& write)>& produce,
                           mode_t mode = 0600);

// How a file the program stores is read. Anyone able to put a FIFO, a link to a device or a
// huge file in its place must not be able to hang or exhaust the program, so only a regular
// file (a link is not followed) owned by this user is read, and at most `max_bytes` of it.
struct StoredFile {
  std::size_t max_bytes;
  // A file found open to others is narrowed to its owner.
  bool private_to_owner = true;
  // Machine-wide files belong to root.
  bool root_may_own = false;
};

// The content; nothing when there is no file at the path; an error text when the file cannot
// be read or is refused (a link, not a regular file, someone else's, larger than allowed).
// Never blocks on what it finds at the path.
Result<std::optional<std::string>> read_stored(const std::filesystem::path& path, const StoredFile& rules);
// A stored file mapped read-only instead of copied: large files cost no fresh memory to read.
// The view stays valid for the object's life; a writer that renames a new file into place does
// not change it. Only for files the program replaces by rename: one cut short in place while
// mapped would fault when read.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view view() const { return {static_cast<const char*>(data_), size_}; }

 private:
  friend Result<std::optional<MappedFile>> map_stored(const std::filesystem::path& path, const StoredFile& rules);
  void* data_ = nullptr;
  std::size_t size_ = 0;
};
// read_stored's checks and answers, the content mapped.
Result<std::optional<MappedFile>> map_stored(const std::filesystem::path& path, const StoredFile& rules);

// The same, with the content required to be valid UTF-8.
Result<std::optional<std::string>> read_stored_text(const std::filesystem::path& path,
                                                    const StoredFile& rules);

// Unbounded reads, for files the system provides (not the program's own stored files).
Result<std::vector<std::uint8_t>> read_bytes(const std::filesystem::path& path);
// The whole file, which must be valid UTF-8.
Result<std::string> read_to_string(const std::filesystem::path& path);

enum class Removed { Yes, WasMissing };
// A missing file is not an error: it answers WasMissing so callers can stay quiet about it.
Result<Removed> remove_file(const std::filesystem::path& path);

// Whether anything (following symbolic links) can be found at the path.
bool exists(const std::filesystem::path& path);

}  // namespace vx::files
