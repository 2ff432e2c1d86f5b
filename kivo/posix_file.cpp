/*
 * Wraps close and read so that a failure becomes an IoError with the system's text, except in the
 * destructor, which ignores a failing close.
 */
#include "kivo/posix_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kivo/failure.h"

namespace kivo {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void FileDescriptor::close_checked() {
  // fd_ is cleared before the close, so the destructor does not close the same number again if
  // this throws.
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    throw IoError("close: " + system_reason(errno));
  }
}

std::string read_up_to(int fd, std::size_t max_bytes) {
  std::string bytes;
  char chunk[64 * 1024];
  while (bytes.size() < max_bytes) {
    const std::size_t wanted = std::min(sizeof chunk, max_bytes - bytes.size());
    const ssize_t got = ::read(fd, chunk, wanted);
    if (got == 0) {
      break;
    }
    if (got < 0) {
      // A signal that came before any data is no failure; the read is repeated.
      if (errno == EINTR) {
        continue;
      }
      throw IoError(system_reason(errno));
    }
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  return bytes;
}

std::string system_reason(int error_number) {
  return std::strerror(error_number);
}

}  // namespace kivo
