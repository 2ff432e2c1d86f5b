#include <locale.h>

#include <optional>

#include "support/program_lookup.h"
#include "support/shell_line.h"
#include "support/text.h"
#include "test_support/posix_shells.h"

namespace test_support {

namespace {

namespace fs = std::filesystem;

// Asked without touching this process's own locale, which other threads may read.
bool locale_exists(const char* name) {
  const locale_t found = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr));
  if (found == static_cast<locale_t>(nullptr))
    return false;
  ::freelocale(found);
  return true;
}

}  // namespace

std::vector<PosixShell> posix_shells() {
  std::vector<PosixShell> shells = {{"sh", fs::canonical("/bin/sh"), {{"LC_ALL", "C"}}}};
  if (const std::optional<fs::path> dash = support::find_program_on_path("dash");
      dash && fs::canonical(*dash) != shells.front().program)
    shells.push_back({"dash", *dash, {{"LC_ALL", "C"}}});
  if (const std::optional<fs::path> bash = support::find_program_on_path("bash")) {
    shells.push_back({"bash", *bash, {{"LC_ALL", "C"}}});
    if (locale_exists("C.UTF-8"))
      shells.push_back({"bash in C.UTF-8", *bash, {{"LC_ALL", "C.UTF-8"}}});
  }
  return shells;
}

support::ToolCommand shell_script_command(const PosixShell& shell, const fs::path& folder,
                                          const std::string& script) {
  support::ToolCommand command;
  command.program = shell.program;
  command.args({"-c"});
  command.arg("cd " + support::sh_word(support::path_to_text(folder)) + " && " + script);
  command.environment = shell.environment;
  return command;
}

}  // namespace test_support
