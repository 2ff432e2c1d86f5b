/*
 * Finds the installed shells and builds the commands that run a script in them. A shell is looked
 * up by name into a PosixShell holding its program, locale and leading arguments, and the two
 * command builders copy those into a ToolCommand. Nothing is started here: the caller runs the
 * command. One builder passes the script as text after -c, the other has /bin/sh change folder and
 * then become the shell.
 */
#include <locale.h>

#include <array>
#include <optional>
#include <utility>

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

// "sh" must stay first: posix_shells compares dash with the first shell it collected.
constexpr std::array<std::string_view, 8> kShellNames = {"sh",   "dash", "bash", "busybox sh",
                                                         "mksh", "posh", "yash", "zsh"};

}  // namespace

std::span<const std::string_view> posix_shell_names() {
  return kShellNames;
}

std::optional<PosixShell> find_posix_shell(std::string_view name) {
  const std::vector<std::pair<std::string, std::string>> c_locale = {{"LC_ALL", "C"}};
  // Resolving links gives the real program, so posix_shells can tell when sh is dash. A missing
  // /bin/sh throws instead of giving nullopt.
  if (name == "sh")
    return PosixShell{"sh", fs::canonical("/bin/sh"), c_locale};
  const bool busybox = name == "busybox sh";
  const std::optional<fs::path> program =
      support::find_program_on_path(busybox ? "busybox" : std::string(name));
  if (!program)
    return std::nullopt;
  // yash holds text as wide characters: in the C locale it reads no byte above 0x7F at all.
  PosixShell shell{std::string(name), *program,
                   name == "yash"
                       ? std::vector<std::pair<std::string, std::string>>{{"LC_ALL", "C.UTF-8"}}
                       : c_locale};
  if (busybox)
    shell.leading_arguments = {"sh"};
  shell.holds_invalid_utf8 = name != "yash";
  return shell;
}

std::vector<PosixShell> posix_shells() {
  std::vector<PosixShell> shells;
  for (const std::string_view name : kShellNames) {
    std::optional<PosixShell> shell = find_posix_shell(name);
    if (!shell || !shell->holds_invalid_utf8)
      continue;
    // With /bin/sh linked to dash, both paths resolve to the same file and dash is left out.
    if (name == "dash" && fs::canonical(shell->program) == shells.front().program)
      continue;
    // Copied, not moved, since bash is changed and added again below.
    shells.push_back(*shell);
    if (name == "bash" && locale_exists("C.UTF-8")) {
      shell->label = "bash in C.UTF-8";
      shell->environment = {{"LC_ALL", "C.UTF-8"}};
      shells.push_back(std::move(*shell));
    }
  }
  return shells;
}

support::ToolCommand shell_script_command(const PosixShell& shell, const fs::path& folder,
                                          const std::string& script) {
  support::ToolCommand command;
  command.program = shell.program;
  // These come before -c, so busybox gets: sh -c SCRIPT.
  command.arguments = shell.leading_arguments;
  command.args({"-c"});
  command.arg("cd " + support::sh_word(support::path_to_text(folder)) + " && " + script);
  command.environment = shell.environment;
  return command;
}

support::ToolCommand shell_file_command(const PosixShell& shell, const fs::path& folder,
                                        const fs::path& file) {
  support::ToolCommand command;
  // The last "sh" is $0, so $1 is the folder. After the shift, "$@" is the shell, its leading
  // arguments and the file, e.g. busybox sh FILE; a relative file is looked up from the folder.
  command.program = "/bin/sh";
  // exec hands the shell the locale set here.
  command.args({"-c", "cd \"$1\" && shift && exec \"$@\"", "sh"});
  command.arg(support::path_to_text(folder)).arg(support::path_to_text(shell.program));
  for (const std::string& argument : shell.leading_arguments)
    command.arg(argument);
  command.arg(support::path_to_text(file));
  command.environment = shell.environment;
  return command;
}

}  // namespace test_support
