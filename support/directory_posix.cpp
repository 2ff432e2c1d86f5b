#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/directory.h"
#include "support/file_descriptor.h"
#include "support/files_os.h"

namespace support {
namespace {

int open_retrying(int parent, const char* name, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::openat(parent, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

}  // namespace

Result<Directory> Directory::create_private(const std::filesystem::path& path) {
  while (::mkdir(path.c_str(), S_IRWXU) != 0) {
    if (errno != EINTR)
      return Error{"create directory", path, os_error(errno), {}};
  }
  FileDescriptor opened(open_retrying(AT_FDCWD, path.c_str(), kDirectoryFlags));
  if (!opened) {
    const int error = errno;
    // What we made goes, should it still be there: rmdir takes only an empty directory.
    (void)::rmdir(path.c_str());
    // A link or a file in its place is what only a replacement leaves.
    if (error == ELOOP || error == ENOTDIR)
      return Error{"open the new directory", path, os_error(error),
                   "it was replaced before it could be opened (" + system_message(error) + ")"};
    return Error{"open the new directory", path, os_error(error), {}};
  }
  // Another user who may write to the folder above can put a directory of theirs there.
  struct stat status {};
  if (::fstat(opened.get(), &status) != 0) {
    const int error = errno;
    (void)::rmdir(path.c_str());
    return Error{"inspect the new directory", path, os_error(error), {}};
  }
  if (status.st_uid != ::geteuid() || (status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return Error{"open the new directory", path, std::make_error_code(std::errc::permission_denied),
                 "it was replaced by a directory that is not private to this user"};
  return Directory(path, opened.release());
}

Result<Directory> Directory::make_subdirectory(std::string_view name) const {
  const std::string name_text(name);
  const std::filesystem::path shown = path_ / name_text;
  while (::mkdirat(static_cast<int>(native_), name_text.c_str(), S_IRWXU | S_IRWXG | S_IRWXO) !=
         0) {
    if (errno == EEXIST)
      break;
    if (errno != EINTR)
      return Error{"create directory", shown, os_error(errno), {}};
  }
  FileDescriptor opened(
      open_retrying(static_cast<int>(native_), name_text.c_str(), kDirectoryFlags));
  if (!opened)
    return Error{"create directory", shown, os_error(errno), {}};
  return Directory(shown, opened.release());
}

Result<void> Directory::write_file(std::string_view name, std::string_view bytes) const {
  const std::string name_text(name);
  const std::filesystem::path shown = path_ / name_text;
  detail::OutputFile file(open_retrying(static_cast<int>(native_), name_text.c_str(),
                                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666));
  if (file.native() < 0)
    return Error{"open for writing", shown, os_error(errno), {}};
  return detail::write_and_close(file, shown, bytes);
}

void Directory::close() noexcept {
  // The owner taking the descriptor closes it.
  const FileDescriptor closing(static_cast<int>(std::exchange(native_, -1)));
  path_.clear();
}

}  // namespace support
