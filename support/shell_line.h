#pragma once

// A prepared run of a program written as one line a person can paste into a shell, to rerun
// it by hand exactly: the working folder, the variables set and removed, the program, its
// arguments and its standard input.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "support/process.h"

namespace support {

enum class Shell { posix_sh, powershell };

// The shell of the platform: sh on POSIX, PowerShell on Windows.
Shell native_shell();

// One word for sh: bare when it holds only characters sh takes literally, else in single
// quotes. For text without control characters and in valid UTF-8; shell_line and
// sh_assignment handle the rest.
std::string sh_word(std::string_view text);

// An sh command on one line that sets the variable name (a plain identifier) to text, byte for
// byte: name=WORD, or printf building the text first (in w1, and n for its line feeds).
std::string sh_assignment(std::string_view name, std::string_view text);

// A PowerShell expression giving text (path_to_text's form: an unpaired surrogate as WTF-8
// gives it), in plain ASCII: single-quoted strings of the printable ASCII characters, every
// other character joined in as [char] values (UTF-16 units). So the line stays one line, and a
// script holding it means the same in any code page Windows PowerShell 5.1 reads it in.
std::string powershell_string(std::string_view text);

// One argument of a Windows command line, quoted so that the standard parsing
// (CommandLineToArgvW, the C runtime) gives it back exactly. The spawn quotes with it too, so
// the reproduce line passes the command line the run had.
std::string windows_argument(std::string_view text);
// The same, in quotes even when it needs none.
std::string quoted_windows_argument(std::string_view text);

// A path a script gives through one of its variables instead of as written (a folder made
// when the script runs, a program the user may name): a word that is text, or starts with text
// and a path separator, takes the variable in its place. The name is a plain identifier.
struct ShellStandIn {
  std::string text;
  std::string variable;
};

// The command as one line for shell, run in working_directory:
//   sh: (cd DIR && printf '%s' BODY | NAME=VALUE... PROGRAM ARGUMENTS...), standard input
//       from /dev/null when the command has no body; text holding control characters or
//       invalid UTF-8 is built by printf escapes, so every byte arrives as it was.
//   PowerShell: plain ASCII; a System.Diagnostics.Process started with the same command line,
//       folder and variables, the body written to its standard input from base64 and nothing
//       before it (Windows PowerShell 5.1 and PowerShell 7); it ends by printing the exit
//       status, unsigned.
// The stand-ins replace what they stand for in the program, arguments, values and working
// directory.
std::string shell_line(const ToolCommand& command, const std::filesystem::path& working_directory,
                       Shell shell = native_shell(), std::span<const ShellStandIn> stand_ins = {});

}  // namespace support
