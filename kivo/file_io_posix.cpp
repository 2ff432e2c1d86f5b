#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "kivo/descriptor_io_posix.h"
#include "kivo/failure.h"
#include "kivo/file_io.h"
#include "support/file_descriptor.h"

namespace kivo {
namespace {

// A failed step that the caller's own line already names.
support::Error failed(int error) {
  return {{}, std::nullopt, support::os_error(error), {}};
}

}  // namespace

support::Result<std::string> read_file_prefix(const std::filesystem::path& path,
                                              std::size_t max_bytes) {
  // Non-blocking: opening a FIFO that has no writer would otherwise wait forever before we
  // could see what it is.
  const support::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file)
    return failed(errno);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0)
    return failed(errno);
  if (S_ISDIR(status.st_mode))
    return support::Error{{}, std::nullopt, {}, "it is a directory"};
  if (!S_ISREG(status.st_mode))
    return support::Error{{}, std::nullopt, {}, "it is not a regular file"};
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return failed(errno);
  return read_up_to(file.get(), max_bytes);
}

}  // namespace kivo
