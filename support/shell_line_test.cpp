/*
 * Checks command quoting in two ways: against exact expected text, and by letting a real parser
 * take the quoted text apart again. One sh test compares a direct run of the stub program with a
 * run through the produced line, and the other looks at what the line leaves behind. Both are
 * built only outside Windows, just as the CommandLineToArgvW test is built only on it. The
 * remaining tests compare strings and run on either platform. The two round trips share
 * kTrickyValues, so a value added there reaches both.
 */
#include "support/shell_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/text.h"
#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "support/wide_text_win32.h"
#endif
#include "test_support/built_program.h"
#include "test_support/scratch_dir.h"

namespace support {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Values a shell or PowerShell would take apart if they were quoted wrongly.
const std::string kTrickyValues[] = {
    "plain",
    "two words",
    "it's",
    "\"double\"",
    "$HOME ${PATH}",
    "`date` $(date)",
    "back\\slash\\",
    "100% %s %d",
    "*.txt ~ ? [a]",
    "-leading-dash",
    "",
    "line\nbreak",
    "trailing line feed\n\n",
    "tab\there\r",
    "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC",
    "invalid \xFF\xFE utf-8",
    "\u2018curly\u2019",
};

#ifndef _WIN32
// Passes the line as the single operand of -c, so sh alone splits and unquotes it.
Result<ToolOutput> run_line(const std::string& line) {
  ToolCommand shell;
  shell.program = "/bin/sh";
  shell.args({"-c"});
  shell.arg(line);
  shell.time_limit = std::chrono::seconds(30);  // a line that reads the wrong input ends
  return run(shell);
}

TEST(ShellLine, ShRerunsArgumentsVariablesAndInputByteForByte) {
  for (const std::string& value : kTrickyValues) {
    ToolCommand command;
    command.program = test_support::built_program("stub_tool");
    // The stub prints TRICKY, copies its input, then lists its arguments. The args action must
    // come last: it takes everything after it, so an empty value or one with a leading dash is not
    // read as an action.
    command.args({"env", "TRICKY", "echo", "args"});
    command.arg(value);
    command.env("TRICKY", value);
    // The NUL in the middle shows that input is not cut where a C string would end; for the empty
    // value it is the whole body.
    command.set_body(value + "\0"s + value);
    const Result<ToolOutput> direct = run(command);
    ASSERT_TRUE(direct) << describe(direct.error());
    const std::string line = shell_line(command, fs::current_path(), Shell::posix_sh);
    // Even when the value holds a line feed or the bytes FF FE, the line itself must stay one line
    // of valid UTF-8.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_TRUE(is_valid_utf8(line)) << printable(line);
    const Result<ToolOutput> rerun = run_line(line);
    ASSERT_TRUE(rerun) << describe(rerun.error());
    EXPECT_EQ(rerun.value().status, direct.value().status) << printable(line);
    EXPECT_EQ(rerun.value().stdout_bytes, direct.value().stdout_bytes) << printable(line);
    EXPECT_EQ(rerun.value().stderr_bytes, direct.value().stderr_bytes) << printable(line);
  }
}

TEST(ShellLine, ShRunsInTheWorkingFolderWithInputClosedWhenThereIsNoBody) {
  const test_support::ScratchDir scratch;
  // The trailing line feed matters because sh command substitution strips it, which would name a
  // different folder.
  const fs::path folder = scratch.path() / "it's a \"folder\" $HOME\n";
  fs::create_directory(folder);
  ToolCommand command;
  command.program = test_support::built_program("stub_tool");
  command.args({"touch", "made-here", "echo", "exit", "3"});
  command.unset_env("HOME");
  // The zeros never end, so echo would copy them until the time limit if the line let outside
  // input through. Empty output and status 3 show that it did not.
  const Result<ToolOutput> rerun =
      run_line(shell_line(command, folder, Shell::posix_sh) + " </dev/zero");
  ASSERT_TRUE(rerun) << describe(rerun.error());
  EXPECT_EQ(rerun.value().status, 3u);
  EXPECT_EQ(rerun.value().stdout_bytes, "");
  EXPECT_TRUE(fs::exists(folder / "made-here"));
}
#endif

TEST(ShellLine, ShWordsAreBareOnlyWhenShTakesThemLiterally) {
  EXPECT_EQ(sh_word("/usr/bin/kivo"), "/usr/bin/kivo");
  EXPECT_EQ(sh_word("+1h"), "+1h");
  EXPECT_EQ(sh_word(""), "''");
  EXPECT_EQ(sh_word("a b"), "'a b'");
  // Nothing can be escaped inside sh single quotes, so the string is closed, \' is added and a new
  // string is opened.
  EXPECT_EQ(sh_word("it's"), "'it'\\''s'");
  EXPECT_EQ(sh_word("~/x"), "'~/x'");
}

TEST(ShellLine, PowerShellStringsKeepEveryCharacterLiteral) {
  // A quote is doubled inside the string, while control characters leave it as [char] terms joined
  // by +, with parentheses making the sum one value. The bytes ED A0 80 carry the bits D, 20 and
  // 00, which join to 0xD800.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "'plain'"},
      {"", "''"},
      {"it's", "'it''s'"},
      {"\"double\"", "'\"double\"'"},
      {"$HOME $(date) ${x}", "'$HOME $(date) ${x}'"},
      {"back`tick `n", "'back`tick `n'"},
      {"C:\\Program Files\\kivo\\", "'C:\\Program Files\\kivo\\'"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "'caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC'"},
      // PowerShell ends single-quoted strings at the typographic single quotes too.
      {"\xE2\x80\x98x\xE2\x80\x99 \xE2\x80\x9A\xE2\x80\x9B",
       "'\xE2\x80\x98\xE2\x80\x98x\xE2\x80\x99\xE2\x80\x99 "
       "\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B'"},
      {"line\nbreak", "('line' + [char]0x000A + 'break')"},
      {"\ttab\r", "([char]0x0009 + 'tab' + [char]0x000D)"},
      // An unpaired surrogate as path_to_text gives it on Windows.
      {"x\xED\xA0\x80", "('x' + [char]0xD800)"},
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

// Compares text only, so no PowerShell is needed. The last argument is quoted twice: first in
// double quotes for the Windows command line, then inside a PowerShell string, where the
// apostrophe in it's is doubled.
TEST(ShellLine, PowerShellLineStartsTheProgramWithItsFolderVariablesAndInput) {
  ToolCommand command;
  command.program = "kivo.exe";
  command.args({"new-alarm", "+1h", "--", "it's $x"});
  command.env("HOME", "C:/Temp/home 1");
  command.unset_env("SPT_HOME");
  // The bytes 68 69 0A become aGkK in Base64, which keeps the line feed out of the line.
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
          "$s.EnvironmentVariables['HOME'] = 'C:/Temp/home 1'; [void]$p.Start(); "
          "$b = [Convert]::FromBase64String('aGkK'); "
          "$p.StandardInput.BaseStream.Write($b, 0, $b.Length); $p.StandardInput.Close(); "
          "$p.WaitForExit(); $p.ExitCode");
}

}  // namespace
}  // namespace support
