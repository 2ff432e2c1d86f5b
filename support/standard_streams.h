#pragma once

#include <string_view>

namespace support {

enum class StandardStream { output, error };

// Writes text (UTF-8) to standard output or error. On a Windows console it goes as UTF-16
// through WriteConsoleW, so it shows right whatever the console's code page; to a pipe, a file
// or any POSIX stream it goes as exactly these bytes, through the C stream, save standard error
// on Windows: the C runtime holds that back when redirected, so it goes straight to the handle
// and has arrived when this returns. Returns false when the write failed, with errno set.
bool write_standard_stream(StandardStream stream, std::string_view text);

// Whether the write to a standard stream that just failed with errno error failed because its
// reader has gone (a pipe whose other end was closed): EPIPE on POSIX; on Windows the system's
// ERROR_NO_DATA, ERROR_BROKEN_PIPE or ERROR_PIPE_NOT_CONNECTED too, whatever number the C runtime
// made of it. Call it before anything else can change the thread's last error.
bool reader_gone(int error);

// Makes standard output and error carry exactly the bytes written to them: on Windows the C
// streams start in text mode, which writes each LF as CR LF. Nothing to do on POSIX.
void write_standard_streams_as_bytes();

// Opens each missing standard stream (0-2) on the null device and leaves it open: a program
// started without one would otherwise have its next descriptor, a pipe say, land on that number
// and its own output go into it. Safe to call again; does nothing where all three are open.
void open_missing_standard_streams();

}  // namespace support
