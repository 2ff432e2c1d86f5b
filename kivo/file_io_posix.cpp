#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <utility>

#include "kivo/descriptor_io_posix.h"
#include "kivo/failure.h"
#include "kivo/file_io.h"
#include "kivo/quoted_value.h"
#include "kivo/temporary_file.h"
#include "support/file_descriptor.h"
#include "support/text.h"

namespace kivo {
namespace {

std::string shown(const std::filesystem::path& path) {
  return quoted_value(support::path_to_text(path));
}

support::Error failed(std::string operation, const std::filesystem::path& path, int error) {
  return {std::move(operation), path, support::os_error(error), {}};
}

// A failed step that the caller's own line already names.
support::Error failed(int error) {
  return {{}, std::nullopt, support::os_error(error), {}};
}

support::Result<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return failed("write temporary file", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::filesystem::path directory_of(const std::filesystem::path& target) {
  return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

// Makes the rename itself durable. The alarm is already in place, so a failure here is not
// worth reporting as one.
void sync_directory(const std::filesystem::path& directory) {
  const support::FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) {
    ::fsync(dir.get());
  }
}

}  // namespace

support::Result<std::string> read_file_prefix(const std::filesystem::path& path,
                                              std::size_t max_bytes) {
  // Non-blocking: opening a FIFO that has no writer would otherwise wait forever before we
  // could see what it is.
  const support::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    return failed(errno);
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    return failed(errno);
  }
  if (S_ISDIR(status.st_mode)) {
    return support::Error{{}, std::nullopt, {}, "it is a directory"};
  }
  if (!S_ISREG(status.st_mode)) {
    return support::Error{{}, std::nullopt, {}, "it is not a regular file"};
  }
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return failed(errno);
  }
  return read_up_to(file.get(), max_bytes);
}

support::Result<void> replace_file_atomically(const std::filesystem::path& target,
                                              std::string_view content) {
  const std::filesystem::path directory = directory_of(target);
  std::random_device entropy;
  constexpr int kAttempts = 16;
  for (int attempt = 1;; ++attempt) {
    char suffix[32];
    (void)std::snprintf(suffix, sizeof suffix, ".%08x%08x.tmp", entropy(), entropy());
    TemporaryFile temporary(directory / ("." + target.filename().string() + suffix));
    support::FileDescriptor file(
        ::open(temporary.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file) {
      const int error = errno;
      const std::filesystem::path attempted = temporary.path();
      temporary.keep();  // not ours: it was never created, or belongs to another writer
      if (error == EEXIST && attempt < kAttempts) {
        continue;
      }
      return failed("create temporary file", attempted, error);
    }
    if (auto written = write_all(file.get(), content, temporary.path()); !written) {
      return written;
    }
    if (::fsync(file.get()) != 0) {
      return failed("flush temporary file", temporary.path(), errno);
    }
    if (auto closed = close_checked(file); !closed) {
      return closed;
    }
    if (::rename(temporary.path().c_str(), target.c_str()) != 0) {
      return failed("rename temporary file " + shown(temporary.path()) + " to", target, errno);
    }
    temporary.keep();
    sync_directory(directory);
    return {};
  }
}

}  // namespace kivo
