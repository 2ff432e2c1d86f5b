/*
 * Decides which kivo the suite tests and builds the command that starts it. locate_tool takes the
 * path from the publishing variable, else looks beside the suite, and checks the result with
 * unusable_tool before returning it. located_tool_command then reads the launch wrapper variable,
 * lets tool_command lay out the words, and replaces the program with the one wrapper_program
 * resolved. The helpers take their input as arguments and return errors or text; the two functions
 * at the end read the variables and fail the case.
 */
#include "suite/tool_location.h"

#include <system_error>
#include <utility>

#include "runner/case_runner.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/program_lookup.h"
#include "support/text.h"

namespace new_alarm_intake {

namespace fs = std::filesystem;

namespace {

// The same macro makes the first name in suite/suite_variables.cpp, so the help text and the
// lookup share one prefix.
constexpr std::string_view kPublishPrefix = PUBLISH_PREFIX;

// Where a first word written in double quotes ends, past its closing quote; nullopt when the
// value does not start with one that closes before a space or the end.
std::optional<std::size_t> quoted_word_end(std::string_view value, bool quoted_program_word) {
  // The result is an offset into value, not a length of the word. For `"a b" -q` the closing quote
  // is at 4, a space follows at 5, and 5 is returned. For `"a b"x` the quote is followed by x, so
  // the value counts as unquoted.
  if (!quoted_program_word || !value.starts_with('"'))
    return std::nullopt;
  const std::size_t close = value.find('"', 1);
  if (close == std::string_view::npos || (close + 1 < value.size() && value[close + 1] != ' '))
    return std::nullopt;
  return close + 1;
}

// What to do when the first word names nothing and may have been cut at a space.
std::string space_remedy(bool quoted_program_word) {
  return quoted_program_word
             ? "; the value is split at single spaces: write a program whose path holds a space "
               "in double quotes (\"C:\\Program Files\\w\\wrap.exe\" -q), or put its folder on "
               "PATH and give its name alone"
             : "; the value is split at single spaces: put the program's folder on PATH and give "
               "its name alone";
}

}  // namespace

std::string publishing_variable() {
  return std::string(kPublishPrefix) + std::string(kToolName);
}

// Letters are raised by ASCII arithmetic, so the locale has no say in the name. Digits,
// underscores and other characters pass through: x86_64-linux-gnu gives X86_64_LINUX_GNU_LAUNCHER.
std::string launch_wrapper_variable(std::string_view triple) {
  std::string name;
  for (const char c : triple)
    name += c == '-' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return name + "_LAUNCHER";
}

std::vector<std::string> split_wrapper(std::string_view value, bool quoted_program_word) {
  // The list starts with one empty word, so front() is valid for any value; an empty value gives
  // one empty word.
  std::vector<std::string> words{{}};
  if (const std::optional<std::size_t> end = quoted_word_end(value, quoted_program_word)) {
    // end counts both quotes, hence the 2 taken off: for `"a b" -q` end is 5, and the 3 characters
    // from offset 1 are `a b`.
    words.front() = value.substr(1, *end - 2);
    value.remove_prefix(*end);
    if (value.empty())
      return words;
    // Dropping one space and opening a new word by hand matches what the loop does at a space. A
    // second space still yields an empty word: `"a b"  -q` gives `a b`, an empty word and `-q`.
    value.remove_prefix(1);  // the space after it
    words.emplace_back();
  }
  for (const char c : value)
    if (c == ' ')
      words.emplace_back();
    else
      words.back() += c;
  return words;
}

bool is_deps_folder(const fs::path& name) {
  return support::file_name_is(name, "deps");
}

// Looks at the last component alone: build/out/deps gives build/out, while build/out/deps/bin
// stays as it is. A path ending in a separator has an empty filename() and so would not move up.
fs::path tool_directory_for(const fs::path& suite_directory) {
  if (is_deps_folder(suite_directory.filename()))
    return suite_directory.parent_path();
  return suite_directory;
}

std::optional<fs::path> tool_beside(const fs::path& suite_directory) {
  const fs::path candidate = tool_directory_for(suite_directory) /
                             support::path_from_text(support::executable_name(kToolName));
  // Anything there counts, a dangling link too: the regular-file check then names it.
  std::error_code error;
  // symlink_status fills error before the right side of && reads it. A lookup that fails for some
  // other reason, such as a folder that may not be searched, therefore counts as nothing found.
  if (fs::symlink_status(candidate, error).type() != fs::file_type::not_found && !error)
    return candidate;
  return std::nullopt;
}

std::string unpublished_tool_message(std::string_view variable,
                                     const std::vector<std::string>& published) {
  const std::string file_name = support::executable_name(kToolName);
  std::string message = "environment variable " + std::string(variable) + " is not set and no " +
                        file_name + " was found beside this program; ";
  if (published.empty()) {
    message += "the build sets " + std::string(kPublishPrefix) +
               "<program> only for suites built as programs of their own";
  } else {
    message += "the build publishes:";
    // Each name must be at least as long as the prefix, or substr throws; the caller passes names
    // selected by that prefix. BUILT_BIN_fake is shown as fake.
    for (const std::string& name : published)
      message += " " + name.substr(kPublishPrefix.size());
  }
  return message + "\nset " + std::string(variable) + " to the path of the " +
         std::string(kToolName) + " to test, or put " + file_name + " beside this program";
}

std::optional<std::string> unusable_tool(const fs::path& tool,
                                         const std::optional<std::string>& variable) {
  const std::optional<support::Error> refused = support::unrunnable_program(tool);
  if (!refused)
    return std::nullopt;
  // An empty path is shown as a pair of quotes, so the message does not end in a bare `=` with
  // nothing after it.
  const std::string shown =
      tool.empty() ? std::string("\"\"") : support::printable(support::path_to_text(tool));
  const std::string where = variable ? *variable + "=" + shown : "locate kivo " + shown;
  return where + ": " + support::describe_reason(*refused);
}

support::Result<fs::path> wrapper_program(std::string_view variable, std::string_view value) {
  // Uses the platform's default for quoting, as tool_command does, so both agree on where the
  // first word ends.
  const std::string word = split_wrapper(value).front();
  const auto refused = [&](std::string reason) {
    return support::Error{.operation = "launch wrapper " + std::string(variable) + "='" +
                                       support::printable(value) + "'",
                          .path = std::nullopt,
                          .code = {},
                          .reason = std::move(reason)};
  };
  // A word cut at a space in a folder's name is the likely cause when nothing is found.
  const std::string remedy =
      !quoted_word_end(value, support::kQuotedProgramWord) && value.find(' ') != std::string::npos
          ? space_remedy(support::kQuotedProgramWord)
          : std::string();
  // This holds the resolved program, and the cmd.exe check below looks at it rather than at the
  // word. A bare `cmd` found through PATH is thus refused just like a full path.
  fs::path program;
  if (support::names_a_path(word)) {
    program = support::path_from_text(word);
  } else if (word.empty()) {
    return refused("its first word is empty, so it names no program");
  } else if (std::optional<fs::path> found = support::find_program_on_path(word)) {
    program = std::move(*found);
  } else {
    return refused("no program '" + support::printable(word) + "' on " +
                   std::string(support::path_lookup_description()) + remedy);
  }
  // As with batch files: a folder name holding &, ^ or %VAR% would change what runs.
  if (support::is_command_interpreter(program)) {
    return refused("refusing to start cmd.exe as the launch wrapper: " +
                   support::printable(support::path_to_text(program)) +
                   " would parse kivo's path and arguments again by its own rules (& ends a "
                   "command, %VAR% is expanded), so they could change or split");
  }
  // Said here, as for the tool: starting a folder would fail with a far vaguer reason.
  if (support::names_a_path(word)) {
    // Applies to words given as paths; a name found on PATH has already passed that lookup. The
    // hint about spaces is added when nothing exists at the path, since a folder or a file that
    // cannot be run already has its own reason.
    if (const std::optional<support::Error> unusable = support::unrunnable_program(program)) {
      std::error_code ignored;
      const bool missing = fs::symlink_status(program, ignored).type() == fs::file_type::not_found;
      return refused("'" + support::printable(word) + "': " + support::describe_reason(*unusable) +
                     (missing ? remedy : std::string()));
    }
  }
  return program;
}

// With the wrapper `valgrind -q` and the tool bin/kivo, the program is valgrind and the arguments
// are -q and bin/kivo. Empty words are passed on as empty arguments. The program is left as
// written here, without a lookup.
support::ToolCommand tool_command(const fs::path& tool, const std::optional<std::string>& wrapper) {
  support::ToolCommand command;
  if (!wrapper) {
    command.program = tool;
    return command;
  }
  const std::vector<std::string> words = split_wrapper(*wrapper);
  command.program = support::path_from_text(words.front());
  for (std::size_t i = 1; i < words.size(); ++i)
    command.arg(words[i]);
  command.arg(support::path_to_text(tool));
  return command;
}

fs::path locate_tool() {
  const std::string variable = publishing_variable();
  fs::path tool;
  std::optional<std::string> source;
  // A published path wins even when it turns out to be unusable: the case then fails instead of
  // quietly testing another kivo that lies beside the suite. source stays empty for a tool found
  // beside the suite, which makes the message start with `locate kivo`.
  if (auto published = support::environment_path(variable)) {
    tool = std::move(*published);
    source = variable;
  } else if (auto beside =
                 tool_beside(runner::expect_ok(support::current_executable()).parent_path())) {
    tool = std::move(*beside);
  } else {
    runner::fail(
        unpublished_tool_message(variable, support::environment_names_with_prefix(kPublishPrefix)));
  }
  if (const auto refused = unusable_tool(tool, source))
    runner::fail(std::string(runner::kUnexpectedError) + ": " + *refused);
  return tool;
}

support::ToolCommand located_tool_command(const fs::path& tool) {
  const std::string variable = launch_wrapper_variable(support::target_triple());
  // As the system holds it, like the tool's path: a value that is not valid text still names a
  // wrapper, rather than letting kivo run without it as if the variable were unset.
  const std::optional<std::string> wrapper = support::environment_value(variable);
  // tool_command puts the wrapper's first word in as the program; once wrapper_program has
  // accepted it, the resolved path takes its place. The arguments are kept, so the tool's path
  // remains the last one.
  support::ToolCommand command = tool_command(tool, wrapper);
  if (wrapper) {
    support::Result<fs::path> program = wrapper_program(variable, *wrapper);
    if (!program)
      runner::fail("spawn kivo: " + support::describe(program.error()));
    command.program = std::move(program).value();
  }
  return command;
}

}  // namespace new_alarm_intake
