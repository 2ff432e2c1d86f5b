#include <dirent.h>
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

// Closes what opendir took over.
struct DirectoryStream {
  DIR* stream = nullptr;
  explicit DirectoryStream(DIR* opened) : stream(opened) {}
  DirectoryStream(const DirectoryStream&) = delete;
  DirectoryStream& operator=(const DirectoryStream&) = delete;
  ~DirectoryStream() {
    if (stream != nullptr)
      (void)::closedir(stream);
  }
};

Result<std::string> read_regular_file(int parent, const std::string& name,
                                      const std::filesystem::path& shown) {
  // Non-blocking, so that a FIFO put in the file's place is never waited on.
  const FileDescriptor file(
      open_retrying(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  struct stat status {};
  if (!file || ::fstat(file.get(), &status) != 0)
    return Error{"open for reading", shown, os_error(errno), {}};
  if (!S_ISREG(status.st_mode))
    return Error{"open for reading", shown, std::make_error_code(std::errc::invalid_argument),
                 "it was replaced by something that is not a regular file"};
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count == 0)
      return bytes;
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0)
      return Error{"read", shown, os_error(errno), {}};
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
}

Result<void> read_tree_into(int directory, const std::filesystem::path& shown,
                            const std::string& prefix, std::vector<TreeEntry>& entries) {
  // A descriptor of its own, whose reading position no other listing shares; fdopendir takes
  // it over.
  const int listing = open_retrying(directory, ".", kDirectoryFlags);
  if (listing < 0)
    return Error{"read directory", shown, os_error(errno), {}};
  const DirectoryStream stream{::fdopendir(listing)};
  if (stream.stream == nullptr) {
    const int error = errno;
    ::close(listing);
    return Error{"read directory", shown, os_error(error), {}};
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.stream);
    if (entry == nullptr) {
      if (errno != 0)
        return Error{"read directory", shown, os_error(errno), {}};
      return {};
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    const std::filesystem::path entry_shown = shown / name;
    struct stat status {};
    if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
      return Error{"inspect", entry_shown, os_error(errno), {}};
    TreeEntry found{.path = prefix + name};
    if (S_ISDIR(status.st_mode)) {
      const FileDescriptor opened(open_retrying(directory, name.c_str(), kDirectoryFlags));
      if (!opened)
        return Error{"open directory", entry_shown, os_error(errno), {}};
      found.kind = TreeEntry::Kind::directory;
      entries.push_back(std::move(found));
      if (Result<void> below =
              read_tree_into(opened.get(), entry_shown, prefix + name + "/", entries);
          !below)
        return below;
      continue;
    }
    if (S_ISREG(status.st_mode)) {
      Result<std::string> bytes = read_regular_file(directory, name, entry_shown);
      if (!bytes)
        return bytes.error();
      found.bytes = std::move(bytes).value();
    } else {
      found.kind = TreeEntry::Kind::other;
    }
    entries.push_back(std::move(found));
  }
}

}  // namespace

Result<std::vector<TreeEntry>> Directory::read_tree() const {
  std::vector<TreeEntry> entries;
  if (Result<void> read = read_tree_into(static_cast<int>(native_), path_, "", entries); !read)
    return read.error();
  return entries;
}

Result<Directory> Directory::create_private(const std::filesystem::path& path) {
  while (::mkdir(path.c_str(), S_IRWXU) != 0)
    if (errno != EINTR)
      return Error{"create directory", path, os_error(errno), {}};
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

Result<void> Directory::write_file(std::string_view name, std::string_view bytes,
                                   FileMode mode) const {
  const std::string name_text(name);
  const std::filesystem::path shown = path_ / name_text;
  detail::OutputFile file(open_retrying(static_cast<int>(native_), name_text.c_str(),
                                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW,
                                        mode == FileMode::executable ? 0777 : 0666));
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
