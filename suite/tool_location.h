#pragma once

// Where the suite finds the kivo it tests, and how it starts it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/process.h"
#include "support/program_lookup.h"

namespace new_alarm_intake {

inline constexpr std::string_view kToolName = "kivo";

// The variable through which the build publishes the tool: BUILT_BIN_kivo.
std::string publishing_variable();

// The variable naming a launch wrapper for the tool: the triple upper-cased, '-' as '_', then
// "_LAUNCHER".
std::string launch_wrapper_variable(std::string_view triple);

// A wrapper's words: split at every single space, so two spaces in a row give an empty word.
// Where quoted_program_word is set (support::kQuotedProgramWord: Windows), a first word in
// double quotes, followed by a space or nothing, is taken whole without them.
std::vector<std::string> split_wrapper(std::string_view value,
                                       bool quoted_program_word = support::kQuotedProgramWord);

// Whether a folder name is "deps"; case-insensitive on Windows, as its names are.
bool is_deps_folder(const std::filesystem::path& name);

// Where the tool is looked for when it is not published: beside the suite, or one level up
// when the suite sits in a deps folder.
std::filesystem::path tool_directory_for(const std::filesystem::path& suite_directory);

// The tool in the folder tool_directory_for names, when anything by its name is there (a
// dangling link too, so the regular-file check can name it).
std::optional<std::filesystem::path> tool_beside(const std::filesystem::path& suite_directory);

// Why neither the variable nor a tool beside the suite gave a tool, and what to do about it;
// published holds the names of the set BUILT_BIN_ variables.
std::string unpublished_tool_message(std::string_view variable,
                                     const std::vector<std::string>& published);

// Why tool cannot be the tool, or nullopt when it can be run. The line names where the path
// came from: "BUILT_BIN_kivo=<path>: no such file" when variable names the variable that gave
// it, "locate kivo <path>: a folder" for one found beside the suite.
std::optional<std::string> unusable_tool(const std::filesystem::path& tool,
                                         const std::optional<std::string>& variable);

// The program a launch wrapper's first word names: a word holding a directory separator as it
// is (refused when nothing runnable is there, saying what is), any other looked up on PATH
// (with PATHEXT on Windows), as a shell would. cmd.exe is refused. The error names the
// variable, its value and the word or program.
support::Result<std::filesystem::path> wrapper_program(std::string_view variable,
                                                       std::string_view value);

// A command that starts tool, through the wrapper when one is given.
support::ToolCommand tool_command(const std::filesystem::path& tool,
                                  const std::optional<std::string>& wrapper);

// The tool this run tests: the published one, else the one beside the suite; fails the case
// when there is none, or when it cannot be run.
std::filesystem::path locate_tool();

// A command that starts tool (as locate_tool finds it) through the launch wrapper the
// environment names; fails the case when the wrapper names no program.
support::ToolCommand located_tool_command(const std::filesystem::path& tool);

}  // namespace new_alarm_intake
