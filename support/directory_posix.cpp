#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/directory.h"
#include "support/file_descriptor.h"
#include "support/files_os.h"
#include "support/text.h"

namespace support {
namespace {

// Returns -1 with errno still set for the caller. O_CLOEXEC keeps the descriptor out of programs
// started later; mode counts only with O_CREAT.
int open_retrying(int parent, const char* name, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::openat(parent, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// O_NOFOLLOW refuses a link as the last component, and O_DIRECTORY refuses a plain file.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

// Closes what fdopendir took over.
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

// The names in the folder open as directory, read whole so that no listing stays open while
// the walk is deeper down.
Result<std::vector<std::string>> list_names(int directory) {
  // A descriptor of its own, whose reading position no other listing shares.
  const int listing = open_retrying(directory, ".", kDirectoryFlags);
  if (listing < 0)
    return Error{"read directory", {}, os_error(errno), {}};
  const DirectoryStream stream{::fdopendir(listing)};
  if (stream.stream == nullptr) {
    const int error = errno;
    ::close(listing);
    return Error{"read directory", {}, os_error(error), {}};
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.stream);
    if (entry == nullptr) {
      if (errno != 0)
        return Error{"read directory", {}, os_error(errno), {}};
      return names;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..")
      names.emplace_back(name);
  }
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Which side of a copy failed: the source's failures skip the entry, the target's end the copy.
struct CopyFailure {
  bool at_source = true;
  std::error_code code;
  std::string what;
};

CopyFailure at_source(std::string what, int error) {
  return {.at_source = true, .code = os_error(error), .what = std::move(what)};
}

CopyFailure at_target(std::string what, int error) {
  return {.at_source = false, .code = os_error(error), .what = std::move(what)};
}

// Writes all of [offset, end) of in to out at the same offsets: copy_file_range where the
// system offers it, a bounded buffer otherwise; the file may end early (it is being shrunk).
std::optional<CopyFailure> copy_range(int in, int out, off_t offset, off_t end) {
#if defined(__linux__)
  bool ranges = true;
#endif
  while (offset < end) {
    const std::size_t wanted = static_cast<std::size_t>(end - offset);
#if defined(__linux__)
    if (ranges) {
      off_t from = offset;
      off_t to = offset;
      const ssize_t copied = ::copy_file_range(in, &from, out, &to, wanted, 0);
      if (copied > 0) {
        offset += copied;
        continue;
      }
      if (copied == 0)
        return std::nullopt;
      if (errno == EINTR)
        continue;
      // Across file systems, or where the call is missing: read and write instead.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
          errno != EPERM) {
        if (errno == EIO)
          return at_source("read", errno);
        return at_target("write", errno);
      }
      ranges = false;
    }
#endif
    char buffer[65536];
    const ssize_t count = ::pread(in, buffer, std::min(wanted, sizeof buffer), offset);
    if (count == 0)
      return std::nullopt;
    if (count < 0) {
      if (errno == EINTR)
        continue;
      return at_source("read", errno);
    }
    for (ssize_t done = 0; done < count;) {
      const ssize_t written =
          ::pwrite(out, buffer + done, static_cast<std::size_t>(count - done), offset + done);
      if (written < 0) {
        if (errno == EINTR)
          continue;
        return at_target("write", errno);
      }
      done += written;
    }
    offset += count;
  }
  return std::nullopt;
}

// Copies the regular file name in from into a new file name in to, with its data where the
// source has data and holes where it has holes.
std::optional<CopyFailure> copy_file(int from, int to, const std::string& name) {
  // Non-blocking, so that a FIFO put in the file's place is never waited on.
  const FileDescriptor in(open_retrying(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  if (!in)
    return at_source("open for reading", errno);
  struct stat status {};
  if (::fstat(in.get(), &status) != 0)
    return at_source("inspect", errno);
  if (!S_ISREG(status.st_mode))
    return at_source("open for reading", ELOOP);
  const FileDescriptor out(open_retrying(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                                         (status.st_mode & 0777) | S_IRUSR | S_IWUSR));
  if (!out)
    return at_target("create", errno);
  const off_t size = status.st_size;
  for (off_t offset = 0; offset < size;) {
    off_t data = ::lseek(in.get(), offset, SEEK_DATA);
    if (data < 0 && errno == ENXIO)
      break;  // a hole to the end
    off_t hole = data < 0 ? size : ::lseek(in.get(), data, SEEK_HOLE);
    if (data < 0 || hole < 0) {
      // No holes reported here: the rest is data.
      data = offset;
      hole = size;
    }
    if (std::optional<CopyFailure> failed =
            copy_range(in.get(), out.get(), data, std::min(hole, size)))
      return failed;
    offset = hole;
  }
  // What ends in a hole ends there in the copy too.
  if (::ftruncate(out.get(), size) != 0)
    return at_target("write", errno);
  return std::nullopt;
}

// Where the copy is: the folder being read and the one being filled, with what is still to be
// copied of each folder above, but no descriptor of theirs. The way back up is "..", checked
// against the folder left, so the walk holds the same few descriptors at any depth.
class TreeCopy {
 public:
  TreeCopy(std::vector<SkippedEntry>& skipped, const std::filesystem::path& target_path)
      : skipped_(skipped), target_path_(target_path) {}

  Result<void> run(int source, int target);

 private:
  struct Level {
    std::string name;                // the folder's own name ("" at the top)
    std::vector<std::string> names;  // its entries still to copy, last first
    struct stat source {};
    struct stat target {};
  };

  std::string below(const std::string& name) const {
    std::string path;
    for (const Level& level : levels_)
      if (!level.name.empty())
        path += level.name + "/";
    return path + name;
  }
  void skip(const std::string& name, const std::string& what, const std::error_code& code) {
    skipped_.push_back({.path = below(name), .reason = "cannot " + what + ": " + code.message()});
  }
  Error target_error(const std::string& name, const CopyFailure& failure) const {
    return Error{failure.what, target_path_ / path_from_text(below(name)), failure.code, {}};
  }
  Result<void> enter(const std::string& name);
  Result<void> leave();

  std::vector<SkippedEntry>& skipped_;
  const std::filesystem::path& target_path_;
  std::vector<Level> levels_;
  FileDescriptor source_;
  FileDescriptor target_;
};

Result<void> TreeCopy::enter(const std::string& name) {
  FileDescriptor source(open_retrying(source_.get(), name.c_str(), kDirectoryFlags));
  if (!source) {
    skip(name, "open directory", os_error(errno));
    return {};
  }
  Level level;
  level.name = name;
  Result<std::vector<std::string>> names = list_names(source.get());
  if (!names) {
    skip(name, "read directory", names.error().code);
    return {};
  }
  level.names = std::move(names).value();
  std::ranges::reverse(level.names);
  while (::mkdirat(target_.get(), name.c_str(), S_IRWXU | S_IRWXG | S_IRWXO) != 0)
    if (errno != EINTR)
      return target_error(name, at_target("create directory", errno));
  FileDescriptor target(open_retrying(target_.get(), name.c_str(), kDirectoryFlags));
  if (!target)
    return target_error(name, at_target("open directory", errno));
  if (::fstat(source.get(), &level.source) != 0 || ::fstat(target.get(), &level.target) != 0)
    return target_error(name, at_target("inspect", errno));
  levels_.push_back(std::move(level));
  source_ = std::move(source);
  target_ = std::move(target);
  return {};
}

Result<void> TreeCopy::leave() {
  levels_.pop_back();
  const Level& parent = levels_.back();
  FileDescriptor source(open_retrying(source_.get(), "..", kDirectoryFlags));
  FileDescriptor target(open_retrying(target_.get(), "..", kDirectoryFlags));
  struct stat source_status {};
  struct stat target_status {};
  if (!source || !target || ::fstat(source.get(), &source_status) != 0 ||
      ::fstat(target.get(), &target_status) != 0)
    return Error{"go back up to", target_path_ / path_from_text(below("")), os_error(errno), {}};
  if (!same_file(source_status, parent.source) || !same_file(target_status, parent.target))
    return Error{"go back up to", target_path_ / path_from_text(below("")),
                 std::make_error_code(std::errc::no_such_file_or_directory),
                 "a folder was moved while it was copied"};
  source_ = std::move(source);
  target_ = std::move(target);
  return {};
}

Result<void> TreeCopy::run(int source, int target) {
  source_ = FileDescriptor(open_retrying(source, ".", kDirectoryFlags));
  target_ = FileDescriptor(open_retrying(target, ".", kDirectoryFlags));
  if (!source_ || !target_)
    return Error{"open directory", target_path_, os_error(errno), {}};
  Level top;
  Result<std::vector<std::string>> names = list_names(source_.get());
  if (!names) {
    skip("", "read directory", names.error().code);
    return {};
  }
  top.names = std::move(names).value();
  std::ranges::reverse(top.names);
  if (::fstat(source_.get(), &top.source) != 0 || ::fstat(target_.get(), &top.target) != 0)
    return Error{"inspect", target_path_, os_error(errno), {}};
  levels_.push_back(std::move(top));
  while (!levels_.empty()) {
    if (levels_.back().names.empty()) {
      if (levels_.size() == 1)
        return {};
      if (Result<void> left = leave(); !left)
        return left;
      continue;
    }
    const std::string name = std::move(levels_.back().names.back());
    levels_.back().names.pop_back();
    struct stat status {};
    if (::fstatat(source_.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      skip(name, "inspect", os_error(errno));
    } else if (S_ISDIR(status.st_mode)) {
      if (Result<void> entered = enter(name); !entered)
        return entered;
    } else if (S_ISREG(status.st_mode)) {
      if (std::optional<CopyFailure> failed = copy_file(source_.get(), target_.get(), name)) {
        if (!failed->at_source)
          return target_error(name, *failed);
        // What was made of it is no copy of anything.
        (void)::unlinkat(target_.get(), name.c_str(), 0);
        skip(name, failed->what, failed->code);
      }
    } else {
      skipped_.push_back(
          {.path = below(name),
           .reason = "not a regular file or folder (a link, FIFO, device or socket)"});
    }
  }
  return {};
}

}  // namespace

Result<void> Directory::copy_tree_into(const Directory& target,
                                       std::vector<SkippedEntry>& skipped) const {
  TreeCopy copy(skipped, target.path());
  return copy.run(static_cast<int>(native_), static_cast<int>(target.native_));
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
    // The name may belong to a file or link; the open below accepts only a real directory.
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

Result<Directory> Directory::open_again() const {
  FileDescriptor opened(open_retrying(static_cast<int>(native_), ".", kDirectoryFlags));
  if (!opened)
    return Error{"open directory", path_, os_error(errno), {}};
  return Directory(path_, opened.release());
}

void Directory::close() noexcept {
  // The owner taking the descriptor closes it.
  const FileDescriptor closing(static_cast<int>(std::exchange(native_, -1)));
  path_.clear();
}

}  // namespace support
