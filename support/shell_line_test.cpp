#include "support/shell_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/text.h"
#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "support/wide_text_win32.h"
#else
#include "test_support/posix_shells.h"
#include "test_support/pwsh.h"
#endif
#include "test_support/built_program.h"
#include "test_support/scratch_dir.h"
#include "test_support/stub_tool_encoding.h"
#include "test_support/tricky_values.h"

namespace support {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

using test_support::kTrickyValues;

#ifndef _WIN32
using test_support::posix_shells;
using test_support::PosixShell;

// Runs script in shell from another folder than any the lines name.
Result<ToolOutput> run_in(const PosixShell& shell, const std::string& script) {
  const test_support::ScratchDir elsewhere;
  ToolCommand run_shell = test_support::shell_script_command(shell, elsewhere.path(), script);
  run_shell.limits.time_limit = std::chrono::seconds(30);  // a line that reads the wrong input ends
  return run(run_shell);
}

TEST(ShellLine, ShRerunsArgumentsVariablesAndInputByteForByte) {
  for (const std::string& value : kTrickyValues) {
    ToolCommand command;
    command.program = test_support::stub_tool();
    command.args({"env", "TRICKY", "echo", "args"});
    command.arg(value);
    command.env("TRICKY", value);
    command.set_body(value + "\0"s + value);
    const Result<ToolOutput> direct = run(command);
    ASSERT_TRUE(direct) << describe(direct.error());
    const std::string line = shell_line(command, fs::current_path(), Shell::posix_sh);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_TRUE(is_valid_utf8(line)) << printable(line);
    for (const PosixShell& shell : posix_shells()) {
      const Result<ToolOutput> rerun = run_in(shell, line);
      ASSERT_TRUE(rerun) << describe(rerun.error());
      EXPECT_EQ(rerun.value().status, direct.value().status) << shell.label << ": " << line;
      EXPECT_EQ(rerun.value().stdout_bytes, direct.value().stdout_bytes)
          << shell.label << ": " << printable(line);
      EXPECT_EQ(rerun.value().stderr_bytes, direct.value().stderr_bytes)
          << shell.label << ": " << printable(line);
    }
  }
}

// A script's variables stand for paths made or chosen only when it runs: in every word that is
// such a path or lies below it, and in no other.
TEST(ShellLine, ShStandInsTakeThePlaceOfThePathsTheyStandFor) {
  const test_support::ScratchDir moved;  // where the home is when the line runs
  const std::string home = "/gone/home 1";
  const std::string moved_text = path_to_text(moved.path());
  const fs::path stub = test_support::stub_tool();
  ToolCommand command;
  command.program = stub;
  command.args({"env", "HOME", "env", "SPT_HOME", "echo", "args"});
  command.args({home, home + "/msg.txt", home + "x", "pre" + home, "tab\there"});
  command.env("HOME", home).env("SPT_HOME", home + "/spt");
  command.set_body("body\n");
  const ShellStandIn stand_ins[] = {{.text = path_to_text(stub), .variable = "kivo"},
                                    {.text = home, .variable = "kivo_home"}};
  const std::string line = shell_line(command, home, Shell::posix_sh, stand_ins);

  ToolCommand expected = command;
  expected.arguments = {"env",      "HOME",       "env",      "SPT_HOME",
                        "echo",     "args",       moved_text, moved_text + "/msg.txt",
                        home + "x", "pre" + home, "tab\there"};
  expected.environment = {{"HOME", moved_text}, {"SPT_HOME", moved_text + "/spt"}};
  const Result<ToolOutput> direct = run(expected);
  ASSERT_TRUE(direct) << describe(direct.error());
  const std::string script =
      "kivo=" + sh_word(path_to_text(stub)) + " kivo_home=" + sh_word(moved_text) + " && " + line;
  for (const PosixShell& shell : posix_shells()) {
    const Result<ToolOutput> rerun = run_in(shell, script);
    ASSERT_TRUE(rerun) << describe(rerun.error());
    EXPECT_EQ(rerun.value().status, 0u) << shell.label << ": " << line;
    EXPECT_EQ(rerun.value().stdout_bytes, direct.value().stdout_bytes)
        << shell.label << ": " << line;
  }
}

// Short texts of the bytes that quoting and escaping treat specially and of UTF-8's edge
// bytes (continuation, lead, never valid), so that rare neighbours (a lead byte cut short by a
// backslash, say) come up often.
class RandomBytes {
 public:
  explicit RandomBytes(std::uint64_t seed) : state_(seed) {}

  std::string text(bool with_nul) {
    constexpr std::string_view kSpecial = "\\\n\t'\"$%=_ a\x7F";
    constexpr std::string_view kHigh = "\x80\xBF\xC3\xD1\xE6\xF0\xFF";
    std::string bytes;
    for (std::uint64_t length = next() % 6; length > 0; --length) {
      const std::uint64_t draw = next();
      const std::string_view from = (draw & 1) != 0 ? kHigh : kSpecial;
      bytes += with_nul && draw % 13 == 0 ? '\0' : from[(draw >> 8) % from.size()];
    }
    return bytes;
  }

 private:
  // SplitMix64: the same bytes from a seed on every platform.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  std::uint64_t state_;
};

constexpr std::uint64_t kSeed = 26;

// Random commands, each printing its number first, so that a difference names its line.
std::vector<ToolCommand> random_commands() {
  constexpr int kCommands = 60;
  constexpr int kArguments = 8;
  RandomBytes random(kSeed);
  std::vector<ToolCommand> commands;
  for (int i = 0; i < kCommands; ++i) {
    ToolCommand command;
    command.program = test_support::stub_tool();
    command.args({"out", "<" + std::to_string(i) + ">", "env", "RANDOM_VALUE", "echo", "args"});
    command.env("RANDOM_VALUE", random.text(false));
    command.set_body(random.text(true));
    for (int k = 0; k < kArguments; ++k)
      command.arg(random.text(false));
    commands.push_back(std::move(command));
  }
  return commands;
}

// What the stub prints for one of random_commands().
std::string random_command_output(const ToolCommand& command) {
  using test_support::stub::escaped;
  std::string output = command.arguments[1] +
                       escaped("RANDOM_VALUE=" + command.environment.back().second) + "\n" +
                       *command.body;
  for (std::size_t k = 6; k < command.arguments.size(); ++k)
    output += escaped(command.arguments[k]) + "\n";
  return output;
}

// Compares the output of commands that each print "<i>" first, command by command, and shows
// the first that differs with its line.
void expect_each_output(std::string_view label, const std::string& output,
                        const std::vector<std::string>& expected,
                        const std::vector<std::string>& lines) {
  int differing = 0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < expected.size() && at != std::string::npos; ++i) {
    const std::size_t end = i + 1 < expected.size()
                                ? output.find("<" + std::to_string(i + 1) + ">", at)
                                : output.size();
    const std::string got = output.substr(at, end == std::string::npos ? end : end - at);
    if (got != expected[i] && ++differing == 1) {
      ADD_FAILURE() << label << " (command " << i
                    << ") gave the program other bytes\n  line: " << printable(lines[i])
                    << "\n  expected: " << printable(expected[i])
                    << "\n  got:      " << printable(got);
    }
    at = end;
  }
  EXPECT_EQ(differing, 0) << label << ": commands that gave other bytes, of " << expected.size();
}

// All in one script per shell.
TEST(ShellLine, ShGivesRandomBytesToTheProgramUnchangedInEveryShell) {
  const test_support::ScratchDir folder;
  std::string script;
  std::vector<std::string> lines;
  std::vector<std::string> expected;
  for (const ToolCommand& command : random_commands()) {
    lines.push_back(shell_line(command, folder.path(), Shell::posix_sh));
    script += lines.back() + "\n";
    expected.push_back(random_command_output(command));
  }
  // The shells at once: each script starts some thousand processes.
  const std::vector<PosixShell> shells = posix_shells();
  std::vector<std::future<Result<ToolOutput>>> runs;
  for (const PosixShell& shell : shells)
    runs.push_back(std::async(std::launch::async, [&] { return run_in(shell, script); }));
  for (std::size_t s = 0; s < shells.size(); ++s) {
    const Result<ToolOutput> rerun = runs[s].get();
    ASSERT_TRUE(rerun) << describe(rerun.error());
    EXPECT_EQ(rerun.value().stderr_bytes.str(), "") << shells[s].label;
    expect_each_output(shells[s].label + " with seed " + std::to_string(kSeed),
                       rerun.value().stdout_bytes.str(), expected, lines);
  }
}

// The PowerShell lines, run for real in one pwsh started in another folder: after each, the
// status it printed between bars.
using ShellLineInPwsh = test_support::PwshTest;

Result<ToolOutput> run_in_pwsh(const fs::path& pwsh, const std::vector<std::string>& lines) {
  const test_support::ScratchDir elsewhere;
  std::string script = "$ErrorActionPreference = 'Stop'\n";
  for (const std::string& line : lines)
    script += "$printed = . { " + line + " }; [Console]::Out.Write('|' + $printed + '|')\n";
  const fs::path file = elsewhere.path() / "lines.ps1";
  std::ofstream(file, std::ios::binary) << script;
  ToolCommand run_pwsh = test_support::pwsh_file_command(pwsh, elsewhere.path(), file);
  run_pwsh.limits.time_limit = std::chrono::seconds(60);
  return run(run_pwsh);
}

// A command line and variables hold text, on Windows and in .NET: invalid UTF-8 arrives as
// U+FFFD, as the spawn passes it there. The body is bytes.
ToolCommand as_text(ToolCommand command) {
  for (std::string& argument : command.arguments)
    argument = decode_utf8_lossy(argument);
  for (auto& [name, value] : command.environment)
    value = decode_utf8_lossy(value);
  return command;
}

// .NET splits ProcessStartInfo.Arguments by Windows' rules on Linux too, so this checks the
// command line's quoting as well as PowerShell's.
TEST_F(ShellLineInPwsh, PowerShellRerunsArgumentsVariablesAndInputByteForByte) {
  std::vector<std::string> lines;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < std::size(kTrickyValues); ++i) {
    const std::string& value = kTrickyValues[i];
    ToolCommand command;
    command.program = test_support::stub_tool();
    command.args({"out", "<" + std::to_string(i) + ">", "env", "TRICKY", "echo", "args"});
    command.arg(value);
    command.env("TRICKY", value);
    command.set_body(value + "\0"s + value);
    const Result<ToolOutput> direct = run(as_text(command));
    ASSERT_TRUE(direct) << describe(direct.error());
    lines.push_back(shell_line(command, fs::current_path(), Shell::powershell));
    expected.push_back(direct.value().stdout_bytes.str() + "|" +
                       std::to_string(direct.value().status) + "|");
  }
  const Result<ToolOutput> rerun = run_in_pwsh(pwsh_, lines);
  ASSERT_TRUE(rerun) << describe(rerun.error());
  EXPECT_EQ(rerun.value().stderr_bytes.str(), "");
  EXPECT_EQ(rerun.value().status, 0u);
  expect_each_output("pwsh", rerun.value().stdout_bytes.str(), expected, lines);
}

TEST_F(ShellLineInPwsh, PowerShellGivesRandomBytesToTheProgramUnchanged) {
  const test_support::ScratchDir folder;
  std::vector<std::string> lines;
  std::vector<std::string> expected;
  for (const ToolCommand& command : random_commands()) {
    lines.push_back(shell_line(command, folder.path(), Shell::powershell));
    expected.push_back(random_command_output(as_text(command)) + "|0|");
  }
  const Result<ToolOutput> rerun = run_in_pwsh(pwsh_, lines);
  ASSERT_TRUE(rerun) << describe(rerun.error());
  EXPECT_EQ(rerun.value().stderr_bytes.str(), "");
  expect_each_output("pwsh with seed " + std::to_string(kSeed), rerun.value().stdout_bytes.str(),
                     expected, lines);
}

// Written bare, a relative program would be read as an assignment or, in bash, a job.
// A program whose path reads as an assignment or a job still runs: relative, and absolute after
// env, which the line needs for a name sh cannot assign and which takes any word with '=' in it
// for one more assignment.
TEST(ShellLine, ShRunsAProgramWhosePathLooksLikeAnAssignmentOrAJob) {
  const test_support::ScratchDir folder;
  for (const char* relative : {"a=b/kivo", "%x/kivo", "%1/kivo", "kivo"}) {
    const fs::path program = folder.path() / relative;
    fs::create_directories(program.parent_path());
    fs::create_symlink(test_support::stub_tool(), program);
    for (const bool absolute : {false, true}) {
      ToolCommand command;
      command.program = absolute ? program : fs::path(relative);
      command.args({"env", "odd name", "out", "ran"});
      if (absolute)
        command.env("odd name", "v");
      const std::string expected = absolute ? "odd\\x20name=v\nran" : "ran";
      const std::string line = shell_line(command, folder.path(), Shell::posix_sh);
      for (const PosixShell& shell : posix_shells()) {
        const Result<ToolOutput> rerun = run_in(shell, line);
        ASSERT_TRUE(rerun) << describe(rerun.error());
        EXPECT_EQ(rerun.value().stdout_bytes.str(), expected) << shell.label << ": " << line;
        EXPECT_EQ(rerun.value().status, 0u) << shell.label << ": " << line;
      }
    }
  }
}

TEST(ShellLine, ShRunsInTheWorkingFolderWithInputClosedWhenThereIsNoBody) {
  const test_support::ScratchDir scratch;
  const fs::path folder = scratch.path() / "it's a \"folder\" $HOME\n";
  fs::create_directory(folder);
  ToolCommand command;
  command.program = test_support::stub_tool();
  command.args({"touch", "made-here", "echo", "exit", "3"});
  command.unset_env("HOME");
  for (const PosixShell& shell : posix_shells()) {
    fs::remove(folder / "made-here");
    const Result<ToolOutput> rerun =
        run_in(shell, shell_line(command, folder, Shell::posix_sh) + " </dev/zero");
    ASSERT_TRUE(rerun) << describe(rerun.error());
    EXPECT_EQ(rerun.value().status, 3u) << shell.label;
    EXPECT_EQ(rerun.value().stdout_bytes, "") << shell.label;
    EXPECT_TRUE(fs::exists(folder / "made-here")) << shell.label;
  }
}
#endif

TEST(ShellLine, ShWordsAreBareOnlyWhenShTakesThemLiterally) {
  EXPECT_EQ(sh_word("/usr/bin/kivo"), "/usr/bin/kivo");
  EXPECT_EQ(sh_word("+1h"), "+1h");
  EXPECT_EQ(sh_word(""), "''");
  EXPECT_EQ(sh_word("a b"), "'a b'");
  EXPECT_EQ(sh_word("it's"), "'it'\\''s'");
  EXPECT_EQ(sh_word("~/x"), "'~/x'");
  EXPECT_EQ(sh_word("=x"), "'=x'");
  EXPECT_EQ(sh_word("a=x"), "a=x");
}

// Plain ASCII, so that a script means the same in whatever code page it is read.
TEST(ShellLine, PowerShellStringsArePlainAsciiAndKeepEveryCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "'plain'"},
      {"", "''"},
      {"it's", "'it''s'"},
      {"\"double\"", "'\"double\"'"},
      {"$HOME $(date) ${x}", "'$HOME $(date) ${x}'"},
      {"back`tick `n", "'back`tick `n'"},
      {"C:\\Program Files\\kivo\\", "'C:\\Program Files\\kivo\\'"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC",
       "('caf' + [char]0x00E9 + ' ' + [char]0x65E5 + [char]0x672C)"},
      // PowerShell ends single-quoted strings at the typographic single quotes too.
      {"\xE2\x80\x98x\xE2\x80\x99 \xE2\x80\x9A\xE2\x80\x9B",
       "([char]0x2018 + 'x' + [char]0x2019 + ' ' + [char]0x201A + [char]0x201B)"},
      // [char] is one UTF-16 unit: a character beyond them takes two.
      {"\xF0\x9F\x98\x80", "([char]0xD83D + [char]0xDE00)"},
      {"line\nbreak", "('line' + [char]0x000A + 'break')"},
      {"\ttab\r", "([char]0x0009 + 'tab' + [char]0x000D)"},
      {"del\x7F", "('del' + [char]0x007F)"},
      // An unpaired surrogate as path_to_text gives it on Windows.
      {"x\xED\xA0\x80", "('x' + [char]0xD800)"},
      // Other invalid bytes as the spawn passes them: one U+FFFD per maximal subpart, so an
      // overlong NUL or an F5 lead stays out of the string.
      {"a\xC0\x80", "('a' + [char]0xFFFD + [char]0xFFFD)"},
      {"\xF5\x80\x80\x80", "([char]0xFFFD + [char]0xFFFD + [char]0xFFFD + [char]0xFFFD)"},
      {"\xE2\x82x\xF0\x9F\x98", "([char]0xFFFD + 'x' + [char]0xFFFD)"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(powershell_string(text), expected) << printable(text);
}

TEST(ShellLine, WindowsArgumentsSurviveTheStandardParsing) {
  // Backslashes are literal except before a double quote, so a\b stays bare. In a\"b the backslash
  // is doubled and the quote gets one of its own, giving three. A final backslash is doubled too,
  // or it would escape the closing quote.
  const std::pair<std::string, std::string> cases[] = {
      {"new-alarm", "new-alarm"},
      {"", "\"\""},
      {"C:/Program Files/Git/x", "\"C:/Program Files/Git/x\""},
      {"a\\b", "a\\b"},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"ends in\\", "\"ends in\\\\\""},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(windows_argument(text), expected) << text;
}

#ifdef _WIN32
// The system's own parser takes each quoted argument back whole.
TEST(ShellLine, WindowsArgumentsComeBackFromCommandLineToArgvW) {
  for (const std::string& value : kTrickyValues) {
    if (!is_valid_utf8(value))
      continue;  // a command line is UTF-16
    // The word after the value shows that its quoting ends where it should: an unclosed quote
    // would swallow it and change the count.
    const std::wstring line = L"kivo.exe " + win32::widen(windows_argument(value)) + L" last";
    int count = 0;
    LPWSTR* const words = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(words, nullptr);
    ASSERT_EQ(count, 3) << printable(value);
    EXPECT_EQ(win32::narrow(words[1]), value);
    EXPECT_EQ(win32::narrow(words[2]), "last");
    LocalFree(words);
  }
}
#endif

// Start() under a UTF-8 encoding without a preamble when the console's has one, and the
// console's own put back whatever happens.
const std::string kStartWithoutPreamble =
    "$e = [Console]::InputEncoding; $bom = $e.GetPreamble().Length -gt 0; try { if ($bom) { "
    "[Console]::InputEncoding = New-Object System.Text.UTF8Encoding $false }; [void]$p.Start() } "
    "finally { if ($bom) { [Console]::InputEncoding = $e } }; ";
const std::string kUnsignedStatus =
    "[BitConverter]::ToUInt32([BitConverter]::GetBytes($p.ExitCode), 0)";

TEST(ShellLine, PowerShellLineStartsTheProgramWithItsFolderVariablesAndInput) {
  ToolCommand command;
  command.program = "kivo.exe";
  command.args({"new-alarm", "+1h", "--", "it's $x"});
  command.env("HOME", "C:/Temp/home 1");
  command.unset_env("SPT_HOME");
  command.set_body("hi\n");
  // A relative program is made absolute: .NET would look for it in PowerShell's own folder.
  const std::string program = path_to_text(fs::path("C:/work") / "kivo.exe");
  EXPECT_EQ(
      shell_line(command, "C:/work", Shell::powershell),
      "$p = New-Object System.Diagnostics.Process; $s = $p.StartInfo; "
      "$s.FileName = '" +
          program +
          "'; $s.Arguments = 'new-alarm +1h -- \"it''s $x\"'; "
          "$s.WorkingDirectory = 'C:/work'; $s.UseShellExecute = $false; "
          "$s.RedirectStandardInput = $true; [void]$s.EnvironmentVariables.Remove('SPT_HOME'); "
          "$s.EnvironmentVariables['HOME'] = 'C:/Temp/home 1'; " +
          kStartWithoutPreamble +
          "$b = [Convert]::FromBase64String('aGkK'); "
          "$p.StandardInput.BaseStream.Write($b, 0, $b.Length); $p.StandardInput.Close(); "
          "$p.WaitForExit(); " +
          kUnsignedStatus);
}

// Each length a last group can have: one byte (two padding characters), two (one), three.
TEST(ShellLine, PowerShellLineWritesTheBodyInBase64WithItsPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"h", "aA=="},         {"hi", "aGk="},       {"hi\n", "aGkK"},
      {"hi\n!", "aGkKIQ=="}, {"\xFF\xFE", "//4="}, {"\0\xFB\xFF"s, "APv/"},
  };
  for (const auto& [body, encoded] : cases) {
    ToolCommand command;
    command.program = "C:/work/kivo.exe";
    command.set_body(body);
    EXPECT_THAT(shell_line(command, "C:/work", Shell::powershell),
                ::testing::HasSubstr("[Convert]::FromBase64String('" + encoded + "')"))
        << printable(body);
  }
}

// Windows PowerShell 5.1 would write the BOM of code page 65001 at Start(), so that a run
// without a body would read EF BB BF. The status is printed as Windows gives it, 3221225477 and
// not -1073741819.
TEST(ShellLine, PowerShellLineStartsWithoutAPreambleAndPrintsTheStatusUnsigned) {
  ToolCommand command;
  command.program = "C:/work/kivo.exe";
  const std::string line = shell_line(command, "C:/work", Shell::powershell);
  EXPECT_TRUE(line.ends_with("$s.RedirectStandardInput = $true; " + kStartWithoutPreamble +
                             "$p.StandardInput.Close(); $p.WaitForExit(); " + kUnsignedStatus))
      << line;
}

// An argument a stand-in begins is quoted whole, since the folder's path may hold a space.
TEST(ShellLine, PowerShellStandInsTakeThePlaceOfThePathsTheyStandFor) {
  ToolCommand command;
  command.program = "C:/b/kivo.exe";
  command.args({"new-alarm", "--message-file", "C:/h/msg.txt", "C:/h", "C:/hx", "C:/h\\d\\"});
  command.env("HOME", "C:/h").env("SPT_HOME", "C:/h\\spt");
  const ShellStandIn stand_ins[] = {{.text = "C:/b/kivo.exe", .variable = "kivo"},
                                    {.text = "C:/h", .variable = "kivo_home"}};
  const std::string line = shell_line(command, "C:/h", Shell::powershell, stand_ins);
  EXPECT_TRUE(line.starts_with(
      "$p = New-Object System.Diagnostics.Process; $s = $p.StartInfo; $s.FileName = $kivo; "
      "$s.Arguments = ('new-alarm --message-file \"' + $kivo_home + '/msg.txt\" \"' + $kivo_home "
      "+ '\" C:/hx \"' + $kivo_home + '\\d\\\\\"'); $s.WorkingDirectory = $kivo_home; "
      "$s.UseShellExecute = $false; $s.RedirectStandardInput = $true; "
      "$s.EnvironmentVariables['HOME'] = $kivo_home; "
      "$s.EnvironmentVariables['SPT_HOME'] = ($kivo_home + '\\spt'); "))
      << line;
}

}  // namespace
}  // namespace support
