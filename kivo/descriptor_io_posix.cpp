/*
 * Closes and reads raw POSIX descriptors, turning errno into support::Error values for the caller
 * to report.
 */
#include "kivo/descriptor_io_posix.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kivo {

support::Result<void> close_checked(support::FileDescriptor& file) {
  // release() gives up ownership first, so the destructor cannot close the number again, even when
  // this close fails.
  if (::close(file.release()) != 0)
    return support::Error{"close", std::nullopt, support::os_error(errno), {}};
  return {};
}

support::Result<std::string> read_up_to(int fd, std::size_t max_bytes) {
  std::string bytes;
  char chunk[64 * 1024];
  while (bytes.size() < max_bytes) {
    // With max_bytes 100000, a full first read of 65536 leaves 34464 to ask for.
    const std::size_t wanted = std::min(sizeof chunk, max_bytes - bytes.size());
    const ssize_t got = ::read(fd, chunk, wanted);
    if (got == 0)
      break;
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return support::Error{{}, std::nullopt, support::os_error(errno), {}};
    }
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  return bytes;
}

}  // namespace kivo
