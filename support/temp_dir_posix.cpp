#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#if defined(__linux__)
#include <sys/random.h>
#endif

#include "support/temp_dir.h"
#include "support/temp_dir_os.h"

namespace support {
namespace {

class UniqueFd {
 public:
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const noexcept { return fd_; }
  // Hands the descriptor to a new owner.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

bool read_exactly(int fd, std::span<std::byte> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

int open_directory(int parent, const char* name) noexcept {
  int fd;
  do {
    fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A directory we may not read: give its owner access back so its contents can go.
bool grant_owner_access(int parent, const char* name) noexcept {
  if (::fchmodat(parent, name, S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0) {
    return true;
  }
  // Without NOFOLLOW support, only chmod what is still a directory; inside a private home
  // nobody else can swap it for a link in between.
  struct stat st {};
  return ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
         ::fchmodat(parent, name, S_IRWXU, 0) == 0;
}

void remove_entry(int parent, const char* name) noexcept;

void remove_children(UniqueFd directory) noexcept {
  struct stat st {};
  if (::fstat(directory.get(), &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) {
    // Unlinking inside needs write and search permission on the directory itself.
    ::fchmod(directory.get(), st.st_mode | S_IRWXU);
  }
  UniqueDir dir(::fdopendir(directory.get()));
  if (!dir) {
    return;
  }
  directory.release();
  const int fd = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
      continue;
    }
    if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
      remove_entry(fd, name);
    } else {
      // unlinkat removes a symbolic link itself, never its target.
      ::unlinkat(fd, name, 0);
    }
  }
}

void remove_entry(int parent, const char* name) noexcept {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(parent, name, 0);
    return;
  }
  int fd = open_directory(parent, name);
  if (fd < 0 && errno == EACCES && grant_owner_access(parent, name)) {
    fd = open_directory(parent, name);
  }
  if (fd >= 0) {
    remove_children(UniqueFd(fd));
  }
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

namespace detail {

Result<std::filesystem::path> configured_temp_directory() {
  const char* value = std::getenv("TMPDIR");
  if (value != nullptr && *value != '\0') {
    return std::filesystem::path(value);
  }
  return std::filesystem::path("/tmp");
}

std::error_code create_private_directory(const std::filesystem::path& path) {
  while (::mkdir(path.c_str(), S_IRWXU) != 0) {
    if (errno != EINTR) {
      return {errno, std::system_category()};
    }
  }
  return {};
}

bool os_random(std::span<std::byte> out) noexcept {
#if defined(__linux__)
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;  // ENOSYS on old kernels, EPERM under some sandboxes: try the device
    }
  }
  if (done == out.size()) {
    return true;
  }
#endif
  UniqueFd device(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  return device.get() >= 0 && read_exactly(device.get(), out);
}

}  // namespace detail

void remove_tree(const std::filesystem::path& path) noexcept {
  remove_entry(AT_FDCWD, path.c_str());
}

}  // namespace support
