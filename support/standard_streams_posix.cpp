#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/standard_streams.h"

namespace support {

void open_missing_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
      continue;
    // The lowest free number is this one, as those below it are open.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened > STDERR_FILENO)
      ::close(opened);  // another thread took the number meanwhile, so it is open anyway
  }
}

bool reader_gone(int error) {
  return error == EPIPE;
}

void write_standard_streams_as_bytes() {}

bool write_standard_stream(StandardStream stream, std::string_view text) {
  std::FILE* file = stream == StandardStream::output ? stdout : stderr;
  return std::fwrite(text.data(), 1, text.size(), file) == text.size();
}

}  // namespace support
