/*
 * Reads, writes and removes files through POSIX calls and answers failures as text from
 * os_error_text. Writing goes through write_atomic_pieces, which makes the folders, fills a
 * temporary file beside the target, flushes it and renames it into place. Reading a stored file
 * starts in open_stored, which checks the open descriptor and hands it with its stat data to
 * read_stored or map_stored, whose own Fd then closes it. A missing stored file is an empty
 * optional, not an error.
 */
#include "support/files.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "support/text.hpp"
#include "support/unicode.hpp"

namespace vx::files {

namespace fs = std::filesystem;

namespace {

// strerror_r comes in two shapes depending on feature macros; accept either.
[[maybe_unused]] const char* strerror_result(int /*rc*/, const char* buf) { return buf; }
[[maybe_unused]] const char* strerror_result(const char* msg, const char* /*buf*/) { return msg; }

Err<std::string> os_error(int error_number) { return Err{os_error_text(error_number)}; }

// Owns one descriptor and closes it on every way out of a scope; -1 means it owns none. It cannot
// be copied, since two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void release() { fd_ = -1; }
  // Closing can report a failed write-back: the caller must see it.
  int close() {
    const int rc = ::close(fd_);
    // Cleared even when close fails: Linux has freed the number by then, and a second close could
    // hit a file another thread has just opened.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Loops because write may take only part: if 4 of 10 bytes go out, the next round starts at the
// fifth. A signal before any byte was written just repeats the call.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<fs::path> app_data_dir_from(std::optional<std::string_view> xdg_data_home,
                                   std::optional<std::string_view> home) {
  fs::path base;
  // An empty or relative value is not absolute, so it counts as unset and HOME is tried next.
  if (xdg_data_home && fs::path(*xdg_data_home).is_absolute()) {
    base = *xdg_data_home;
  } else if (home && fs::path(*home).is_absolute()) {
    base = fs::path(*home) / ".local" / "share";
  } else {
    return Err{std::string(kNoAppDataDir)};
  }
  return base / kAppIdentifier;
}

Result<fs::path> app_data_dir() {
  const auto env = [](const char* name) -> std::optional<std::string_view> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string_view(v);
  };
  return app_data_dir_from(env("XDG_DATA_HOME"), env("HOME"));
}

std::string os_error_text(int error_number) {
  char buf[256] = {};
  // One shape of strerror_r fills buf, the other returns a pointer that may lie elsewhere, so buf
  // alone cannot be relied on for the text.
  const char* text = strerror_result(::strerror_r(error_number, buf, sizeof buf), buf);
  return vx::fmt("{} (os error {})", text, error_number);
}

Status create_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    // Create what is missing above, then try this one again.
    const fs::path parent = dir.parent_path();
    // Ends the recursion: the parent of a bare name is empty and the root is its own parent.
    if (parent == dir || parent.empty()) return os_error(err);
    if (auto st = create_dirs(parent); !st) return st;
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    err = errno;
  }
  // Lost a race with another creator, or it was there already: fine if it is a folder.
  if (is_dir(dir)) return {};
  return os_error(err);
}

Status create_private_dirs(const fs::path& dir) {
  if (auto made = create_dirs(dir); !made) return made;
  struct stat st {};
  // Acts only when group or others hold some right. The mask keeps the owner's bits as they were:
  // 0755 becomes 0700 and 0550 becomes 0500.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) != 0) {
    // Best effort: the folder is usable either way, and what goes into it is 0600.
    (void)::chmod(dir.c_str(), st.st_mode & 0700);
  }
  return {};
}

Status write_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  return write_atomic_pieces(path, [bytes](const PieceWriter& write) { return write(bytes); }, mode);
}

Status write_atomic_pieces(const fs::path& path, const std::function<Status(const PieceWriter& write)>& produce,
                           mode_t mode) {
  // A bare file name gets the current folder. The temporary file shares the target's folder
  // because rename cannot cross file systems.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (auto st = create_dirs(dir); !st) return st;

  std::string temp = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  // mkostemp overwrites the six X in place, so from here on temp holds the real name that rename
  // and unlink need.
  const int raw = ::mkostemp(temp.data(), O_CLOEXEC);
  if (raw < 0) return os_error(errno);
  Fd fd(raw);

  // Each step runs only if those before it worked. The mode is set and the data flushed before the
  // rename, so the file does not appear under its final name with the wrong rights or, after a
  // crash, without its content.
  Status result = produce([&fd](std::string_view piece) { return write_all(fd.get(), piece); });
  if (result && ::fchmod(fd.get(), mode) != 0) result = os_error(errno);
  if (result && ::fsync(fd.get()) != 0) result = os_error(errno);
  if (result && fd.close() != 0) result = os_error(errno);
  if (result && ::rename(temp.c_str(), path.c_str()) != 0) result = os_error(errno);
  if (!result) {
    ::unlink(temp.c_str());
    return result;
  }

  // Make the rename itself durable. Failing here leaves a complete file, so it is not an error.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

namespace {

// Opens a stored file for reading after read_stored's checks; fd -1 when there is no file.
Result<std::pair<int, struct stat>> open_stored(const fs::path& path, const StoredFile& rules) {
  struct stat st {};
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer. O_NOFOLLOW: a link could
  // point anywhere, /dev/zero included.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    // Only a missing file, or a missing folder on the way to it, counts as absent. A link at the
    // path fails with ELOOP and is an error.
    if (errno == ENOENT) return std::pair<int, struct stat>{-1, st};
    return os_error(errno);
  }
  // The checks use the open descriptor, not the path, so they describe the very file that is read
  // later even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return Err{std::string(kNotRegularFile)};
  const uid_t me = ::geteuid();
  if (st.st_uid != me && !(rules.root_may_own && st.st_uid == 0)) return Err{std::string(kNotOwnedByUser)};
  if (static_cast<std::uintmax_t>(st.st_size) > rules.max_bytes) return os_error(EFBIG);
  if (rules.private_to_owner && st.st_uid == me && (st.st_mode & 077) != 0) {
    // Best effort: the content is still good to read.
    (void)::fchmod(fd.get(), st.st_mode & 0700);
  }
  const int raw = fd.get();
  // Ownership passes to the caller, which must close the number; without this the destructor would
  // close it on return.
  fd.release();
  return std::pair<int, struct stat>{raw, st};
}

}  // namespace

MappedFile::MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // The old mapping goes first, or its address would be lost with the assignment below.
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

Result<std::optional<MappedFile>> map_stored(const fs::path& path, const StoredFile& rules) {
  auto opened = open_stored(path, rules);
  if (!opened) return Err{opened.take_error()};
  if (opened->first < 0) return std::optional<MappedFile>{};
  Fd fd(opened->first);
  MappedFile out;
  const auto size = static_cast<std::size_t>(opened->second.st_size);
  // mmap refuses length zero, so an empty file becomes an object with an empty view, which differs
  // from the empty optional for no file.
  if (size == 0) return std::optional<MappedFile>(std::move(out));
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
  if (data == MAP_FAILED) return os_error(errno);
  out.data_ = data;
  out.size_ = size;
  return std::optional<MappedFile>(std::move(out));
}

Result<std::optional<std::string>> read_stored(const fs::path& path, const StoredFile& rules) {
  auto opened = open_stored(path, rules);
  if (!opened) return Err{opened.take_error()};
  if (opened->first < 0) return std::optional<std::string>{};
  Fd fd(opened->first);
  const struct stat& st = opened->second;

  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16 * 1024];
  for (;;) {
    // One byte past the cap tells a file that grew after fstat from one that fits.
    const std::size_t want = std::min(sizeof buf, rules.max_bytes + 1 - out.size());
    // With a limit of 100 and 100 bytes held, want is 1: a read of 0 then proves the end, a read
    // of 1 proves the file too large.
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > rules.max_bytes) return os_error(EFBIG);
  }
  return std::optional<std::string>(std::move(out));
}

Result<std::optional<std::string>> read_stored_text(const fs::path& path, const StoredFile& rules) {
  auto content = read_stored(path, rules);
  if (content && *content && !unicode::is_valid_utf8(**content)) return Err{std::string(kInvalidUtf8)};
  return content;
}

Result<std::vector<std::uint8_t>> read_bytes(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  std::vector<std::uint8_t> out;
  struct stat st {};
  // The size is only a hint for the first allocation; files under /proc can report 0 and still
  // have content, so the loop reads to the end.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

Result<std::string> read_to_string(const fs::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return Err{bytes.take_error()};
  std::string text(bytes->begin(), bytes->end());
  if (!unicode::is_valid_utf8(text)) return Err{std::string(kInvalidUtf8)};
  return text;
}

Result<Removed> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) return Removed::Yes;
  if (errno == ENOENT) return Removed::WasMissing;
  return os_error(errno);
}

bool exists(const fs::path& path) {
  struct stat st {};
  // Every failure of stat counts as absent, a dangling link or a folder that may not be searched
  // included.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace vx::files
