// The reproduce line: a random program path, folder, arguments, variables and body, written
// as the sh line and run in every POSIX shell present (sh, dash, bash under LC_ALL=C and
// C.UTF-8). The stub tool prints what it received; each shell must give it the same bytes.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/shell_line.h"
#include "support/text.h"
#include "test_support/built_program.h"
#include "test_support/posix_shells.h"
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

[[noreturn]] void fail(const PosixShell& shell, const std::string& line, std::string_view what,
                       std::string_view got, std::string_view wanted) {
  (void)std::fprintf(stderr, "MISMATCH in %s: %s\n  line:     %s\n  got:      %s\n  expected: %s\n",
                     shell.label.c_str(), std::string(what).c_str(),
                     support::printable(line).c_str(), support::printable(got).c_str(),
                     support::printable(wanted).c_str());
  std::abort();
}

support::Result<support::ToolOutput> run_in(const PosixShell& shell, const fs::path& elsewhere,
                                            const std::string& line) {
  support::ToolCommand run_shell = test_support::shell_script_command(shell, elsewhere, line);
  run_shell.limits.time_limit = std::chrono::seconds(20);  // a line that reads the wrong input ends
  return support::run(run_shell);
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
  std::string expected;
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
    expected += escaped(name + "=" + value) + "\n";
  }
  if (input.ConsumeBool()) {
    command.set_body(text(input, 24, true));
    command.args({"echo"});
    expected += *command.body;
  }
  command.args({"args"});
  const int arguments = input.ConsumeIntegralInRange(0, 4);
  for (int a = 0; a < arguments; ++a) {
    command.arg(text(input, 16, false));
    expected += escaped(command.arguments.back()) + "\n";
  }

  const std::string line = support::shell_line(command, folder, support::Shell::posix_sh);
  std::vector<std::future<support::Result<support::ToolOutput>>> runs;
  for (const PosixShell& shell : shells)
    runs.push_back(
        std::async(std::launch::async, [&] { return run_in(shell, scratch.path(), line); }));
  for (std::size_t s = 0; s < shells.size(); ++s) {
    const support::Result<support::ToolOutput> rerun = runs[s].get();
    if (!rerun)
      fail(shells[s], line, "the shell did not run", support::describe(rerun.error()), "");
    const support::ToolOutput& output = rerun.value();
    if (output.stdout_bytes.view() != expected || !output.stderr_bytes.view().empty() ||
        output.status != 0)
      fail(shells[s], line,
           "status " + std::to_string(output.status) + ", standard error '" +
               support::printable(output.stderr_bytes.view()) + "'",
           output.stdout_bytes.view(), expected);
  }
  return 0;
}
