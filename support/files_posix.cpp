#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "support/file_descriptor.h"
#include "support/files.h"
#include "support/files_os.h"

namespace support {
namespace {

// Close-on-exec from the start: a child another thread spawns meanwhile never inherits it.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int opened = -1;
  do {
    opened = ::open(path, flags | O_CLOEXEC, mode);
  } while (opened < 0 && errno == EINTR);
  return opened;
}

}  // namespace

bool is_regular_file(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(path, ignored);
}

bool file_name_is(const std::filesystem::path& file_name, std::string_view name) {
  return file_name.native() == name;
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  const int opened = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (opened < 0)
    return Error{"open for writing", path, os_error(errno), {}};
  detail::OutputFile file(opened);
  return detail::write_and_close(file, path, bytes);
}

Result<void> place_folder(const std::filesystem::path& from, const std::filesystem::path& to,
                          const std::filesystem::path& aside) {
  constexpr int kRounds = 64;
  for (int round = 0; round < kRounds; ++round) {
#if defined(__linux__)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0)
      return {};
    if (errno == ENOENT) {
      if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
      if (errno == EEXIST)
        continue;  // another writer's came first: swap it out instead
      return Error{"rename", from, os_error(errno), {}};
    }
    if (errno != EINVAL && errno != ENOSYS)
      return Error{"rename", from, os_error(errno), {}};
      // A file system that cannot swap: move aside.
#endif
    if (std::rename(to.c_str(), aside.c_str()) != 0 && errno != ENOENT)
      return Error{"rename", to, os_error(errno), {}};
    if (std::rename(from.c_str(), to.c_str()) == 0)
      return {};
    if (errno != EEXIST && errno != ENOTEMPTY)
      return Error{"rename", from, os_error(errno), {}};
    if (Result<void> cleared = remove_tree(aside); !cleared)
      return cleared;
  }
  return Error{"rename", from, std::make_error_code(std::errc::file_exists),
               "other writers kept putting a folder in its place"};
}

namespace detail {

std::error_code OutputFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(static_cast<int>(native_), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::error_code OutputFile::close() noexcept {
  if (native_ < 0)
    return {};
  // Not retried on EINTR: Linux releases the descriptor even then.
  if (::close(static_cast<int>(std::exchange(native_, -1))) != 0)
    return os_error(errno);
  return {};
}

std::error_code create_new_file(const std::filesystem::path& path, OutputFile& out,
                                bool owner_only) {
  const int opened = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                                   owner_only ? 0600 : 0666);
  if (opened < 0)
    return os_error(errno);
  out = OutputFile(opened);
  return {};
}

Result<bool> names_special_file(const std::filesystem::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 &&
         (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode) || S_ISFIFO(status.st_mode));
}

std::error_code open_special_file(const std::filesystem::path& path, OutputFile& out) {
  // No O_CREAT: should the device go meanwhile, nothing is made in its place.
  const int opened = open_retrying(path.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_NOFOLLOW);
  if (opened < 0)
    return os_error(errno);
  out = OutputFile(opened);
  return {};
}

std::error_code check_special_file_writable(const std::filesystem::path& path) {
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
    return os_error(errno);
  return {};
}

std::optional<std::uint32_t> regular_file_permissions(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
    return std::nullopt;
  return static_cast<std::uint32_t>(status.st_mode & 07777);
}

std::error_code set_permissions(const OutputFile& file, std::uint32_t permissions) {
  // fchmod, unlike open's mode, is not narrowed by the umask.
  if (::fchmod(static_cast<int>(file.native()), static_cast<mode_t>(permissions)) != 0)
    return os_error(errno);
  return {};
}

std::error_code flush_to_disk(const OutputFile& file) {
  if (::fsync(static_cast<int>(file.native())) != 0)
    return os_error(errno);
  return {};
}

std::error_code rename_over(const std::filesystem::path& from, const std::filesystem::path& to,
                            bool durable) {
  if (std::rename(from.c_str(), to.c_str()) != 0)
    return os_error(errno);
  if (durable) {
    // The rename lives in the folder. The file is in place by now, so a folder that cannot be
    // synced is not worth failing for.
    const std::filesystem::path folder = to.has_parent_path() ? to.parent_path() : ".";
    const FileDescriptor opened(open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY));
    if (opened)
      (void)::fsync(opened.get());
  }
  return {};
}

void remove_file_quietly(const std::filesystem::path& path) noexcept {
  (void)::unlink(path.c_str());
}

}  // namespace detail
}  // namespace support
