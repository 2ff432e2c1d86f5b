#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace support {

// The program a command word names, looked up in the folders PATH lists, in order, as a shell
// would: the first runnable regular file wins. On Windows the word is tried as given when it
// has an extension, then with each extension PATHEXT lists. An empty PATH entry means the
// current folder on POSIX and is skipped on Windows. nullopt when no folder holds it, or when
// the word is empty or holds a directory separator (such a word is a path, not a name).
std::optional<std::filesystem::path> find_program_on_path(std::string_view name);

// Whether a launch word names a path (it holds a directory separator) rather than a program
// to look up.
bool names_a_path(std::string_view word);

// Whether a command's first word may stand in double quotes, as a Windows user writes a path that
// holds a space ("C:\Program Files\w\wrap.exe" -q): on Windows, where no file name can hold
// '"'. On POSIX a quote is a character of the name like any other.
extern const bool kQuotedProgramWord;

// Whether program is the Windows command interpreter, cmd.exe, in any letter case (the system
// drops trailing dots and spaces from a name). It parses its command line again by its own
// rules (& ends a command, %VAR% is expanded, ^ escapes), so no quoting keeps the arguments it
// passes on intact. Always false on POSIX.
bool is_command_interpreter(const std::filesystem::path& program);

// Why the file at path cannot be started as a program, links followed; nullopt when it can.
// The error's reason says what is there instead: "no such file", "a folder", "not a regular
// file", or "not executable" (POSIX; Windows decides by the file's content when it starts it).
// When the path cannot be examined at all, the error carries the system's code instead.
std::optional<Error> unrunnable_program(const std::filesystem::path& path);

// A program's file name as this system spells it: name itself on POSIX, name.exe on Windows.
std::string executable_name(std::string_view name);

// The build target's triple as the compiler names it, e.g. x86_64-linux-gnu or
// x86_64-w64-mingw32; it names a launch-wrapper variable.
std::string_view target_triple();

// How the PATH lookup is described in messages: "PATH", or on Windows "PATH, with PATHEXT".
std::string_view path_lookup_description();

}  // namespace support
