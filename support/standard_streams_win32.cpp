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

bool write_standard_stream(StandardStream stream, std::string_view text) {
  std::FILE* file = stream == StandardStream::output ? stdout : stderr;
  const HANDLE handle =
      GetStdHandle(stream == StandardStream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  // A console shows WriteFile's bytes in its own code page, so UTF-8 would come out garbled;
  // GetConsoleMode succeeds only on a console.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode))
    return std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // What the C stream still holds goes first, in order.
  if (std::fflush(file) != 0)
    return false;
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
