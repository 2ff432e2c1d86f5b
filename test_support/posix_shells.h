#pragma once

// POSIX only: the definitions are in posix_shells_posix.cpp, which Windows builds leave out.

#include <filesystem>
#include <string>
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
};

// sh, and dash and bash where present (each once: sh is often dash), all under LC_ALL=C; bash
// under C.UTF-8 too where that locale exists, as its string handling differs there.
std::vector<PosixShell> posix_shells();

// Runs script in shell after a cd to folder, under the shell's environment; no time limit set.
support::ToolCommand shell_script_command(const PosixShell& shell,
                                          const std::filesystem::path& folder,
                                          const std::string& script);

}  // namespace test_support
