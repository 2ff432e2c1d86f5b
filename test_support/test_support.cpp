/*
 * Shared helpers that tests use to prepare their surroundings and run programs: scratch
 * directories, environment changes that undo themselves, file reading and commands with a cleaned
 * environment. A failure that support reports as a value becomes a std::runtime_error here, so
 * callers get a plain result and the test stops with the reason. Environment changes go through
 * detail::set_variable, which each platform defines for itself.
 */
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/environment.h"
#include "support/error.h"
#include "support/text.h"
#include "test_support/built_program.h"
#include "test_support/environment.h"
#include "test_support/files.h"
#include "test_support/platform.h"
#include "test_support/scratch_dir.h"
#include "test_support/suite_command.h"
#include "test_support/tool_run.h"

namespace test_support {
namespace {

support::TempDir fresh_directory() {
  support::Result<support::TempDir> directory = support::TempDir::create();
  if (!directory)
    throw std::runtime_error("scratch directory: " + support::describe(directory.error()));
  // Moving out of the result hands the directory's ownership to the caller.
  return std::move(directory).value();
}

}  // namespace

ScratchDir::ScratchDir() : directory_(fresh_directory()) {}

// The old value is read before the body overwrites it, and through name_ because the parameter has
// already been moved from.
ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name,
                                                     const std::optional<std::string>& value)
    : name_(std::move(name)), previous_(support::environment_text(name_)) {
  detail::set_variable(name_, value);
}

// An empty previous_ unsets the variable again. Nested changes to one name must end in reverse
// order, or an inner value comes back last.
ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
  detail::set_variable(name_, previous_);
}

// For "stub" this reads BUILT_BIN_stub; unset and empty both count as missing.
std::filesystem::path built_program(std::string_view name) {
  const std::string variable = "BUILT_BIN_" + std::string(name);
  std::optional<std::filesystem::path> path = support::environment_path(variable);
  if (!path || path->empty())
    throw std::runtime_error(variable + " is not set; run the tests through ctest");
  return std::move(*path);
}

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps line endings as stored, so Windows does not turn \r\n into \n.
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + support::printable(support::path_to_text(path)));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

support::ToolCommand clean_suite_command(const std::filesystem::path& suite,
                                         std::initializer_list<std::string_view> extra_prefixes) {
  support::ToolCommand command;
  command.program = suite;
  command.unset_env("NO_COLOR");
  // Names are gathered at the time of the call, so a matching variable set later is not removed.
  for (const std::string_view prefix : {"CASE_RUNNER_", "BUILT_BIN_"})
    for (std::string& name : support::environment_names_with_prefix(prefix))
      command.unset_env(std::move(name));
  for (const std::string_view prefix : extra_prefixes)
    for (std::string& name : support::environment_names_with_prefix(prefix))
      command.unset_env(std::move(name));
  return command;
}

// The pointers lead into the strings' own storage, so changing or resizing texts afterwards can
// leave them dangling. Two texts give three entries.
std::vector<char*> exec_pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts)
    pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Only a failed run throws; a program that ran and exited with a nonzero status is returned for
// the caller to check.
support::ToolOutput run_ok(const support::ToolCommand& command) {
  support::Result<support::ToolOutput> output = support::run(command);
  if (!output)
    throw std::runtime_error(support::describe(output.error()));
  return std::move(output).value();
}

support::ByteBuffer captured_output(std::string_view bytes) {
  support::ByteBuffer buffer;
  if (!buffer.append(bytes))
    throw std::runtime_error("cannot hold " + std::to_string(bytes.size()) +
                             " bytes of captured output");
  return buffer;
}

}  // namespace test_support
