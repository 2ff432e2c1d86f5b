#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "support/standard_streams.h"
#include "support/wide_text_win32.h"

namespace support {

// A new Windows handle never takes a standard stream's place, so a missing one does no harm
// and is left missing: writes to it fail, and are reported as such.
void open_missing_standard_streams() {}

bool reader_gone(int error) {
  const DWORD last = GetLastError();
  return error == EPIPE || last == ERROR_NO_DATA || last == ERROR_BROKEN_PIPE ||
         last == ERROR_PIPE_NOT_CONNECTED;
}

void write_standard_streams_as_bytes() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

namespace {

// Straight to the handle: the C runtime holds back what goes to a redirected standard error
// until a flush, and an interrupt ends the process with TerminateProcess, which flushes nothing.
bool write_to_handle(HANDLE handle, std::string_view text) {
  while (!text.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle, text.data(), chunk, &written, nullptr)) {
      const DWORD error = GetLastError();
      errno = error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE ? EPIPE
              : error == ERROR_INVALID_HANDLE                      ? EBADF
                                                                   : EIO;
      return false;
    }
    text.remove_prefix(written);
  }
  return true;
}

}  // namespace

bool write_standard_stream(StandardStream stream, std::string_view text) {
  std::FILE* file = stream == StandardStream::output ? stdout : stderr;
  const HANDLE handle =
      GetStdHandle(stream == StandardStream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  // A console shows WriteFile's bytes in its own code page, so UTF-8 would come out garbled;
  // GetConsoleMode succeeds only on a console.
  const bool console =
      handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
  // The report on standard output stays buffered: it is flushed when it ends.
  if (!console && stream == StandardStream::output)
    return std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // What the C stream still holds goes first, in order.
  if (std::fflush(file) != 0)
    return false;
  if (!console)
    return write_to_handle(handle, text);
  const std::wstring wide = win32::widen(text);
  std::wstring_view rest(wide);
  while (!rest.empty()) {
    // Old consoles refuse very large writes, so the text goes in pieces.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 8192));
    DWORD written = 0;
    if (!WriteConsoleW(handle, rest.data(), chunk, &written, nullptr) || written == 0) {
      errno = EIO;
      return false;
    }
    rest.remove_prefix(written);
  }
  return true;
}

}  // namespace support
