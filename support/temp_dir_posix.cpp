#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/random.h>
#endif

#include "support/file_descriptor.h"
#include "support/temp_dir.h"
#include "support/temp_dir_os.h"
#include "support/text.h"

namespace support {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

bool read_exactly(int fd, std::span<std::byte> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n > 0)
      done += static_cast<std::size_t>(n);
    else if (n == 0 || errno != EINTR)
      return false;
  }
  return true;
}

// A directory we may not read: give its owner access back so its contents can go.
bool grant_owner_access(int parent, const char* name) noexcept {
  if (::fchmodat(parent, name, S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0)
    return true;
  // Without NOFOLLOW support, only chmod what is still a directory; inside a private home
  // nobody else can swap it for a link in between.
  struct stat st {};
  return ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
         ::fchmodat(parent, name, S_IRWXU, 0) == 0;
}

// An entry on the walk, named relative to its parent's descriptor; the root's name is the
// path as given. The full path is only built to report a failure.
struct Place {
  const Place* parent;
  const char* name;

  std::filesystem::path path() const {
    return parent == nullptr ? std::filesystem::path(name) : parent->path() / name;
  }
};

// One removal: walks the tree through descriptors, so a link is never followed, and keeps
// the first failure.
class Removal {
 public:
  explicit Removal(std::chrono::milliseconds patience) : patience_(patience) {}

  void remove_entry(int parent, const Place& place);
  Result<void> result() && {
    if (failure_)
      return std::move(*failure_);
    return {};
  }

 private:
  int open_directory(int parent, const char* name, int& error);
  void remove_children(FileDescriptor directory, const Place& place);
  void remove_directory(int parent, const Place& place, int open_error);
  void fail(const char* operation, const Place& place, int error);

  std::chrono::milliseconds patience_;
  std::optional<Error> failure_;
};

void Removal::fail(const char* operation, const Place& place, int error) {
  // Gone already is what we wanted; the first failure is the cause of any later ones.
  if (error == ENOENT || failure_)
    return;
  failure_ = Error{operation, place.path(), std::error_code(error, std::system_category()), {}};
}

// Descriptors run short while other threads hold pipes; they come back, so wait for one.
int Removal::open_directory(int parent, const char* name, int& error) {
  detail::RetryPauses pauses(patience_);
  for (;;) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      error = 0;
      return fd;
    }
    error = errno;
    if (error == EINTR)
      continue;
    if ((error != EMFILE && error != ENFILE) || !pauses.wait())
      return -1;
  }
}

void Removal::remove_children(FileDescriptor directory, const Place& place) {
  struct stat st {};
  if (::fstat(directory.get(), &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) {
    // Unlinking inside needs write and search permission on the directory itself.
    ::fchmod(directory.get(), st.st_mode | S_IRWXU);
  }
  UniqueDir dir(::fdopendir(directory.get()));
  if (!dir) {
    fail("read directory", place, errno);
    return;
  }
  directory.release();
  const int fd = ::dirfd(dir.get());
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0)
        fail("read directory", place, errno);
      return;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
      continue;
    const Place child{&place, name};
    if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
      remove_entry(fd, child);
    } else if (::unlinkat(fd, name, 0) != 0) {
      // unlinkat removes a symbolic link itself, never its target.
      fail("remove", child, errno);
    }
  }
}

void Removal::remove_directory(int parent, const Place& place, int open_error) {
  if (::unlinkat(parent, place.name, AT_REMOVEDIR) == 0)
    return;  // it was empty, even if we could not open it
  const int error = errno;
  if (error == ENOENT)
    return;
  // Left non-empty because we could not look inside: that is the cause worth reporting.
  if (open_error != 0)
    fail("open directory", place, open_error);
  else
    fail("remove directory", place, error);
}

void Removal::remove_entry(int parent, const Place& place) {
  struct stat st {};
  if (::fstatat(parent, place.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    fail("inspect", place, errno);
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent, place.name, 0) != 0)
      fail("remove", place, errno);
    return;
  }
  int open_error = 0;
  int fd = open_directory(parent, place.name, open_error);
  if (fd < 0 && open_error == EACCES && grant_owner_access(parent, place.name))
    fd = open_directory(parent, place.name, open_error);
  if (fd >= 0)
    remove_children(FileDescriptor(fd), place);
  remove_directory(parent, place, open_error);
}

}  // namespace

namespace detail {

Result<std::filesystem::path> configured_temp_directory() {
  const char* value = std::getenv("TMPDIR");
  if (value != nullptr && *value != '\0')
    return std::filesystem::path(value);
  return std::filesystem::path("/tmp");
}

Result<void> check_entries_stay(const std::filesystem::path& folder) {
  std::filesystem::path named = folder.lexically_normal();
  if (!named.has_filename() && named.has_relative_path())
    named = named.parent_path();
  std::vector<std::filesystem::path> starts{named};
  // A link on the way leads elsewhere: the folders above where it leads count too.
  std::error_code unresolved;
  if (std::filesystem::path resolved = std::filesystem::canonical(folder, unresolved); !unresolved)
    starts.push_back(std::move(resolved));
  for (const std::filesystem::path& start : starts) {
    for (std::filesystem::path at = start;; at = at.parent_path()) {
      struct stat status {};
      // Mode bits only: root may write anywhere, yet who else may is what counts.
      if (::stat(at.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
          (status.st_mode & S_IWOTH) != 0 && (status.st_mode & S_ISVTX) == 0) {
        std::array<char, 8> mode{};
        (void)std::snprintf(mode.data(), mode.size(), "%04o",
                            static_cast<unsigned>(status.st_mode & 07777));
        const std::string who = at == start
                                    ? std::string("other users may write to it")
                                    : "other users may write to " + printable(path_to_text(at)) +
                                          ", a folder above it,";
        return Error{"use the temporary folder",
                     folder,
                     {},
                     who + " without the sticky bit (mode " + mode.data() +
                         "), so any of them could swap a directory made there for a link; set "
                         "TMPDIR to a folder only you may write to, or set the sticky bit"};
      }
      if (at == at.parent_path())
        break;
    }
  }
  return {};
}

bool os_random(std::span<std::byte> out) noexcept {
#if defined(__linux__)
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0)
      done += static_cast<std::size_t>(n);
    else if (n == 0 || errno != EINTR)
      break;  // ENOSYS on old kernels, EPERM under some sandboxes: try the device
  }
  if (done == out.size())
    return true;
#endif
  FileDescriptor device(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  return device.get() >= 0 && read_exactly(device.get(), out);
}

}  // namespace detail

Result<void> remove_tree(const std::filesystem::path& path, std::chrono::milliseconds patience) {
  Removal removal(patience);
  removal.remove_entry(AT_FDCWD, Place{nullptr, path.c_str()});
  return std::move(removal).result();
}

}  // namespace support
