// The reproduce line: a random program path, folder, arguments, variables and body, written
// as the sh line and run in every POSIX shell present that carries any byte (see
// test_support/posix_shells.h). The stub tool prints what it received; each shell must give it
// the same bytes. With SHELL_LINE_FUZZ_PWSH naming pwsh, the PowerShell line runs in it too,
// with the same input as text (as Windows carries names, arguments and variables): slow, so
// scripts/run-fuzz sets it for a pass over the seed corpus alone.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/shell_line.h"
#include "support/text.h"
#include "test_support/built_program.h"
#include "test_support/posix_shells.h"
#include "test_support/pwsh.h"
#include "test_support/scratch_dir.h"
#include "test_support/stub_tool_encoding.h"

namespace {

namespace fs = std::filesystem;
using test_support::stub::escaped;

using test_support::PosixShell;

// Random bytes drawn mostly from those quoting, escaping and UTF-8 treat specially, so that
// rare neighbours come up often; the other values stand for themselves.
std::string text(FuzzedDataProvider& input, std::size_t most, bool nul_allowed) {
  constexpr std::string_view kSpecial =
      "\\\n\t'\"$%=_ a\x7F\x80\xBF\xC2\xC3\xD1\xE0\xE6\xED\xF0\xF4\xFF*?~`!&;|()<>{}#-./\r:,@+^";
  std::string bytes = input.ConsumeRandomLengthString(most);
  for (char& c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0 && nul_allowed)
      continue;
    if (byte < 0x40)
      c = kSpecial[byte % kSpecial.size()];
  }
  return bytes;
}

// A name a folder may hold: no '/', no NUL, not "." or "..", not empty.
std::string file_name(FuzzedDataProvider& input) {
  std::string name = text(input, 12, false);
  std::erase(name, '/');
  if (name.empty() || name == "." || name == "..")
    name += "x";
  return name;
}

[[noreturn]] void fail(const std::string& shell, const std::string& line, std::string_view what,
                       std::string_view got, std::string_view wanted) {
  (void)std::fprintf(stderr, "MISMATCH in %s: %s\n  line:     %s\n  got:      %s\n  expected: %s\n",
                     shell.c_str(), std::string(what).c_str(), support::printable(line).c_str(),
                     support::printable(got).c_str(), support::printable(wanted).c_str());
  std::abort();
}

support::Result<support::ToolOutput> run_in(const PosixShell& shell, const fs::path& elsewhere,
                                            const std::string& line) {
  support::ToolCommand run_shell = test_support::shell_script_command(shell, elsewhere, line);
  run_shell.limits.time_limit = std::chrono::seconds(20);  // a line that reads the wrong input ends
  return support::run(run_shell);
}

void expect_output(const std::string& shell, const std::string& line,
                   const support::Result<support::ToolOutput>& rerun, const std::string& expected) {
  if (!rerun)
    fail(shell, line, "the shell did not run", support::describe(rerun.error()), "");
  const support::ToolOutput& output = rerun.value();
  if (output.stdout_bytes.view() != expected || !output.stderr_bytes.view().empty() ||
      output.status != 0)
    fail(shell, line,
         "status " + std::to_string(output.status) + ", standard error '" +
             support::printable(output.stderr_bytes.view()) + "'",
         output.stdout_bytes.view(), expected);
}

// What the stub prints for the actions the input makes: each variable, the body, each argument.
std::string stub_output(const std::vector<std::pair<std::string, std::string>>& variables,
                        const std::optional<std::string>& body,
                        const std::vector<std::string>& arguments) {
  std::string output;
  for (const auto& [name, value] : variables)
    output += escaped(name + "=" + value) + "\n";
  if (body)
    output += *body;
  for (const std::string& argument : arguments)
    output += escaped(argument) + "\n";
  return output;
}

// The command as Windows would carry it, every name in text, run by the PowerShell line in pwsh
// in a folder of its own; nothing to check when two names become one as text.
void check_in_pwsh(const fs::path& pwsh, const fs::path& scratch, const fs::path& folder,
                   const fs::path& relative, const support::ToolCommand& command,
                   const std::vector<std::string>& arguments) {
  const auto text = [](const fs::path& path) {
    return support::path_from_text(support::decode_utf8_lossy(support::path_to_text(path)));
  };
  const fs::path text_folder = scratch / "pwsh" / text(folder.filename());
  fs::create_directories((text_folder / text(relative)).parent_path());
  fs::create_symlink(test_support::stub_tool(), text_folder / text(relative));
  support::ToolCommand as_text = command;
  as_text.program = command.program.is_absolute() ? text_folder / text(relative) : text(relative);
  for (std::string& argument : as_text.arguments)
    argument = support::decode_utf8_lossy(argument);
  for (auto& [name, value] : as_text.environment) {
    name = support::decode_utf8_lossy(name);
    value = support::decode_utf8_lossy(value);
  }
  for (const auto& variable : as_text.environment)
    if (std::ranges::count_if(as_text.environment,
                              [&](const auto& set) { return set.first == variable.first; }) > 1)
      return;
  std::vector<std::string> text_arguments;
  for (const std::string& argument : arguments)
    text_arguments.push_back(support::decode_utf8_lossy(argument));
  const std::string line = support::shell_line(as_text, text_folder, support::Shell::powershell);
  const fs::path script = scratch / "line.ps1";
  std::ofstream(script, std::ios::binary) << "$ErrorActionPreference = 'Stop'\n"
                                          << "$printed = . { " << line << " }\n";
  support::ToolCommand run_pwsh = test_support::pwsh_file_command(pwsh, scratch, script);
  run_pwsh.limits.time_limit = std::chrono::seconds(60);
  expect_output("pwsh", line, support::run(run_pwsh),
                stub_output(as_text.environment, as_text.body, text_arguments));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<PosixShell> shells = test_support::posix_shells();
  static const fs::path stub_tool = test_support::stub_tool();
  FuzzedDataProvider input(data, size);
  const test_support::ScratchDir scratch;

  const fs::path folder = scratch.path() / file_name(input);
  const std::string subfolder = input.ConsumeBool() ? file_name(input) : "";
  const std::string program_name = file_name(input);
  const fs::path relative =
      subfolder.empty() ? fs::path(program_name) : subfolder / fs::path(program_name);
  fs::create_directories((folder / relative).parent_path());
  fs::create_symlink(stub_tool, folder / relative);

  support::ToolCommand command;
  command.program = input.ConsumeBool() ? folder / relative : relative;
  const int variables = input.ConsumeIntegralInRange(0, 2);
  for (int v = 0; v < variables; ++v) {
    // Names of this test's own, so that none steers the shell, the loader or the sanitizers.
    std::string name = "FUZZ_" + text(input, 6, false);
    std::erase(name, '=');
    const std::string value = text(input, 16, false);
    if (std::ranges::any_of(command.environment,
                            [&](const auto& set) { return set.first == name; }))
      continue;
    command.args({"env"});
    command.arg(name);
    command.env(name, value);
  }
  if (input.ConsumeBool()) {
    command.set_body(text(input, 24, true));
    command.args({"echo"});
  }
  command.args({"args"});
  std::vector<std::string> arguments;
  const int argument_count = input.ConsumeIntegralInRange(0, 4);
  for (int a = 0; a < argument_count; ++a) {
    arguments.push_back(text(input, 16, false));
    command.arg(arguments.back());
  }
  const std::string expected = stub_output(command.environment, command.body, arguments);

  const std::string line = support::shell_line(command, folder, support::Shell::posix_sh);
  std::vector<std::future<support::Result<support::ToolOutput>>> runs;
  for (const PosixShell& shell : shells)
    runs.push_back(
        std::async(std::launch::async, [&] { return run_in(shell, scratch.path(), line); }));
  for (std::size_t s = 0; s < shells.size(); ++s)
    expect_output(shells[s].label, line, runs[s].get(), expected);
  if (const char* pwsh = std::getenv("SHELL_LINE_FUZZ_PWSH"); pwsh != nullptr && *pwsh != '\0')
    check_in_pwsh(pwsh, scratch.path(), folder, relative, command, arguments);
  return 0;
}
