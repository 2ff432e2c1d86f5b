#pragma once

// POSIX only: the definitions are in posix_shells_posix.cpp, which Windows builds leave out.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/process.h"

namespace test_support {

// A shell a reproduce line or script must run in, as a person might paste it there.
struct PosixShell {
  std::string label;  // names it in a failure
  std::filesystem::path program;
  // The locale it runs under, set on top of what the test gives the run.
  std::vector<std::pair<std::string, std::string>> environment;
  // Given before the script: busybox takes the shell's name.
  std::vector<std::string> leading_arguments{};
  // yash holds text as wide characters, and no invalid UTF-8 in any locale.
  bool holds_invalid_utf8 = true;
};

// Every shell a script for sh must run in, by name: sh, dash, bash, busybox sh, mksh, posh,
// yash and zsh (zsh as itself, not as sh).
std::span<const std::string_view> posix_shell_names();

// The shell of that name under LC_ALL=C (yash under C.UTF-8: it reads no other byte in C);
// nullopt when it is not installed.
std::optional<PosixShell> find_posix_shell(std::string_view name);

// Each of those installed that carries any byte, so all but yash (sh once: it is often dash),
// under LC_ALL=C; bash under C.UTF-8 too where that locale exists, as its string handling
// differs there.
std::vector<PosixShell> posix_shells();

// Runs script in shell after a cd to folder, under the shell's environment; no time limit set.
support::ToolCommand shell_script_command(const PosixShell& shell,
                                          const std::filesystem::path& folder,
                                          const std::string& script);

// Runs the script file in shell (as `shell FILE`) started in folder, under the shell's
// environment; no time limit set.
support::ToolCommand shell_file_command(const PosixShell& shell,
                                        const std::filesystem::path& folder,
                                        const std::filesystem::path& file);

}  // namespace test_support
