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
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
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

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// One removal: walks the tree through descriptors, so a link is never followed, and keeps the
// first failure. It holds two descriptors at any depth, the folder being emptied and one more
// (the folder above it, or a spare at the top), and each step down or up closes one just
// before it opens the next; the way back up is "..", checked against the folder left.
class Removal {
 public:
  explicit Removal(std::chrono::milliseconds patience) : patience_(patience) {}

  // Empties the folder open as top, named shown; spare is a second descriptor to step with.
  void empty(FileDescriptor top, FileDescriptor spare, const std::filesystem::path& shown);
  void fail(const char* operation, const std::filesystem::path& path, int error);
  int open_directory(int parent, const char* name, int& error);
  Result<void> result() && {
    if (failure_)
      return std::move(*failure_);
    return {};
  }

 private:
  struct Level {
    std::string name;                // "" at the top
    std::vector<std::string> names;  // entries still to remove, last first
    struct stat status {};
  };

  std::filesystem::path shown(const std::string& name) const {
    std::filesystem::path path = shown_;
    for (const Level& level : levels_)
      if (!level.name.empty())
        path /= level.name;
    return name.empty() ? path : path / name;
  }
  // Reads the names in the folder open as current_ for a new level.
  void enter(std::string name);
  bool leave();

  std::chrono::milliseconds patience_;
  std::optional<Error> failure_;
  std::filesystem::path shown_;
  std::vector<Level> levels_;
  UniqueDir current_;
  UniqueDir other_;
};

void Removal::fail(const char* operation, const std::filesystem::path& path, int error) {
  // Gone already is what we wanted; the first failure is the cause of any later ones.
  if (error == ENOENT || failure_)
    return;
  failure_ = Error{operation, path, std::error_code(error, std::system_category()), {}};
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

void Removal::enter(std::string name) {
  const int fd = ::dirfd(current_.get());
  Level level{.name = std::move(name), .names = {}, .status = {}};
  if (::fstat(fd, &level.status) == 0 && (level.status.st_mode & S_IRWXU) != S_IRWXU) {
    // Unlinking inside needs write and search permission on the directory itself.
    ::fchmod(fd, level.status.st_mode | S_IRWXU);
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(current_.get());
    if (entry == nullptr) {
      if (errno != 0)
        fail("read directory", shown(level.name), errno);
      break;
    }
    const std::string_view entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..")
      level.names.emplace_back(entry_name);
  }
  levels_.push_back(std::move(level));
}

// The folder at fd as a stream, or none (the descriptor closed) when it cannot be one.
UniqueDir stream_of(int fd) {
  if (fd < 0)
    return UniqueDir();
  UniqueDir stream(::fdopendir(fd));
  if (!stream)
    ::close(fd);
  return stream;
}

bool Removal::leave() {
  const std::string name = std::move(levels_.back().name);
  levels_.pop_back();
  // The folder above is held as the other descriptor, unless a step down could not open one.
  int error = 0;
  if (!other_) {
    other_ = stream_of(open_directory(::dirfd(current_.get()), "..", error));
    if (!other_) {
      fail("open directory", shown(""), error == 0 ? errno : error);
      return false;
    }
  }
  struct stat status {};
  if (::fstat(::dirfd(other_.get()), &status) != 0 || !same_file(status, levels_.back().status)) {
    fail("remove directory", shown(name), ESTALE);
    return false;
  }
  current_ = std::move(other_);
  // Held again as the step to the folder above, or at the top as the spare.
  other_ = stream_of(open_directory(::dirfd(current_.get()), "..", error));
  if (::unlinkat(::dirfd(current_.get()), name.c_str(), AT_REMOVEDIR) != 0)
    fail("remove directory", shown(name), errno);
  return true;
}

void Removal::empty(FileDescriptor top, FileDescriptor spare, const std::filesystem::path& shown) {
  shown_ = shown;
  current_ = stream_of(top.release());
  if (!current_) {
    fail("read directory", shown, errno);
    return;
  }
  other_ = stream_of(spare.release());
  enter("");
  for (;;) {
    Level& level = levels_.back();
    if (level.names.empty()) {
      if (levels_.size() == 1 || !leave())
        return;
      continue;
    }
    const std::string name = std::move(level.names.back());
    level.names.pop_back();
    const int directory = ::dirfd(current_.get());
    struct stat status {};
    if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      fail("inspect", this->shown(name), errno);
      continue;
    }
    if (!S_ISDIR(status.st_mode)) {
      // unlinkat removes a symbolic link itself, never its target.
      if (::unlinkat(directory, name.c_str(), 0) != 0)
        fail("remove", this->shown(name), errno);
      continue;
    }
    // The step down takes the other descriptor's place.
    other_.reset();
    int error = 0;
    int opened = open_directory(directory, name.c_str(), error);
    if (opened < 0 && error == EACCES && grant_owner_access(directory, name.c_str()))
      opened = open_directory(directory, name.c_str(), error);
    UniqueDir below = stream_of(opened);
    if (!below) {
      // It was empty, even if it could not be opened; otherwise the open is the cause.
      if (::unlinkat(directory, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        fail("open directory", this->shown(name), error == 0 ? ENOMEM : error);
      continue;
    }
    other_ = std::move(current_);
    current_ = std::move(below);
    enter(name);
  }
}

// Every folder the system passes through to reach folder (absolute), in order, links resolved
// one at a time: the folder a link sits in and the folders its target leads through are all
// there, for whoever may write to any of them can redirect the way. A part that does not exist
// (yet) ends the walk; otherwise the last folder is the one reached.
struct Way {
  std::vector<std::filesystem::path> folders;
  bool reached = false;
};

Way folders_on_the_way(const std::filesystem::path& folder) {
  constexpr int kMostLinks = 40;  // the kernel's own limit before ELOOP
  std::filesystem::path at = "/";
  Way way{.folders = {at}};
  const std::filesystem::path parts = folder.relative_path();
  std::deque<std::filesystem::path> rest(parts.begin(), parts.end());
  int links = 0;
  while (!rest.empty()) {
    const std::filesystem::path part = std::move(rest.front());
    rest.pop_front();
    if (part.empty() || part == ".")
      continue;
    if (part == "..") {
      // at holds no link, so its parent is where the system goes.
      at = at.parent_path();
      way.folders.push_back(at);
      continue;
    }
    const std::filesystem::path next = at / part;
    struct stat status {};
    if (::lstat(next.c_str(), &status) != 0)
      return way;
    if (S_ISLNK(status.st_mode)) {
      std::error_code unreadable;
      const std::filesystem::path target = std::filesystem::read_symlink(next, unreadable);
      if (unreadable || ++links > kMostLinks)
        return way;
      const std::filesystem::path target_parts = target.relative_path();
      rest.insert(rest.begin(), target_parts.begin(), target_parts.end());
      if (target.is_absolute()) {
        at = "/";
        way.folders.push_back(at);
      }
      continue;
    }
    if (!S_ISDIR(status.st_mode))
      return way;
    at = next;
    way.folders.push_back(at);
  }
  way.reached = true;
  return way;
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
  const Way way = folders_on_the_way(folder);
  const uid_t self = ::geteuid();
  // The nearest first: that is the one to fix.
  for (auto at = way.folders.rbegin(); at != way.folders.rend(); ++at) {
    struct stat status {};
    if (::stat(at->c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
      continue;
    // Mode bits and owners only, as sshd's StrictModes: root may write anywhere, yet who else
    // may is what counts. Sticky or not, a folder's owner may rename anything in it.
    const bool sticky = (status.st_mode & S_ISVTX) != 0;
    const bool foreign_owner = status.st_uid != self && status.st_uid != 0;
    const bool others_write = !sticky && (status.st_mode & S_IWOTH) != 0;
    const bool group_writes = !sticky && (status.st_mode & S_IWGRP) != 0;
    if (!foreign_owner && !others_write && !group_writes)
      continue;
    std::array<char, 8> mode{};
    (void)std::snprintf(mode.data(), mode.size(), "%04o",
                        static_cast<unsigned>(status.st_mode & 07777));
    const std::string subject = way.reached && at == way.folders.rbegin()
                                    ? std::string("it")
                                    : printable(path_to_text(*at)) + ", a folder above it,";
    std::string why;
    if (foreign_owner) {
      why = subject + " belongs to user " + std::to_string(status.st_uid) + " (mode " +
            mode.data() +
            "), not to you or root, so that user could swap a directory made there for a link; "
            "set TMPDIR to a folder of your own";
    } else {
      const std::string who = others_write ? std::string("other users")
                                           : "the users of group " + std::to_string(status.st_gid);
      why = who + " may write to " + subject + " without the sticky bit (mode " + mode.data() +
            "), so any of them could swap a directory made there for a link; set TMPDIR to a "
            "folder only you may write to, or set the sticky bit";
    }
    return Error{"use the temporary folder", folder, {}, std::move(why)};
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
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    removal.fail("inspect", path, errno);
    return std::move(removal).result();
  }
  if (!S_ISDIR(status.st_mode)) {
    if (::unlink(path.c_str()) != 0)
      removal.fail("remove", path, errno);
    return std::move(removal).result();
  }
  int error = 0;
  int top = removal.open_directory(AT_FDCWD, path.c_str(), error);
  if (top < 0 && error == EACCES && grant_owner_access(AT_FDCWD, path.c_str()))
    top = removal.open_directory(AT_FDCWD, path.c_str(), error);
  if (top >= 0) {
    int no_spare = 0;
    FileDescriptor spare(removal.open_directory(top, ".", no_spare));
    removal.empty(FileDescriptor(top), std::move(spare), path);
  }
  if (::rmdir(path.c_str()) != 0) {
    // Left non-empty because we could not look inside: that is the cause worth reporting.
    removal.fail(top < 0 ? "open directory" : "remove directory", path, top < 0 ? error : errno);
  }
  return std::move(removal).result();
}

namespace detail {

Result<void> remove_held_tree(Directory& directory, Directory& spare,
                              std::chrono::milliseconds patience) {
  const std::filesystem::path path = directory.path();
  Removal removal(patience);
  removal.empty(FileDescriptor(static_cast<int>(directory.release())),
                FileDescriptor(static_cast<int>(spare.release())), path);
  // rmdir takes no link, and only an empty directory.
  if (::rmdir(path.c_str()) != 0)
    removal.fail("remove directory", path, errno);
  return std::move(removal).result();
}

}  // namespace detail

}  // namespace support
