#include "support/shell_line.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "support/text.h"

namespace support {
namespace {

// PowerShell strings and variables joined into one value: ('a' + $b + 'c'), or the one alone.
std::string powershell_sum(const std::vector<std::string>& pieces) {
  if (pieces.size() == 1)
    return pieces.front();
  std::string joined = "(";
  for (std::size_t i = 0; i < pieces.size(); ++i)
    joined += (i == 0 ? "" : " + ") + pieces[i];
  return joined + ")";
}

bool is_control(unsigned char byte) {
  return byte < 0x20 || byte == 0x7F;
}

// Text sh_word can carry on one line: no control characters, valid UTF-8.
bool plain_text(std::string_view text) {
  return std::ranges::none_of(text,
                              [](char c) { return is_control(static_cast<unsigned char>(c)); }) &&
         is_valid_utf8(text);
}

bool is_identifier(std::string_view name) {
  const auto letter = [](char c) {
    return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return !name.empty() && letter(name.front()) &&
         std::ranges::all_of(name, [&](char c) { return letter(c) || digit(c); });
}

// An argument for printf '%b' that prints text's bytes exactly: every byte that is not
// printable ASCII as an octal escape, \ escaped. (Not a format: one could start with '-'.)
std::string printf_escapes(std::string_view text) {
  constexpr std::string_view kOctal = "01234567";
  std::string format;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      format += "\\\\";
    } else if (is_control(byte) || byte >= 0x80) {
      format += "\\0";
      format += kOctal[byte >> 6];
      format += kOctal[(byte >> 3) & 7];
      format += kOctal[byte & 7];
    } else {
      format += c;
    }
  }
  return format;
}

struct StandingIn {
  const ShellStandIn* stand_in = nullptr;
  std::string_view rest{};  // what follows the text it stands for, separator included
};

// The stand-in for text, if one stands for it or for the folder it lies in.
StandingIn standing_in(std::string_view text, std::span<const ShellStandIn> stand_ins,
                       std::string_view separators) {
  for (const ShellStandIn& stand_in : stand_ins) {
    if (stand_in.text.empty() || !text.starts_with(stand_in.text))
      continue;
    const std::string_view rest = text.substr(stand_in.text.size());
    if (rest.empty() || separators.find(rest.front()) != std::string_view::npos)
      return {&stand_in, rest};
  }
  return {};
}

// The words of an sh line; text that cannot stand in quotes on one line is built into a
// variable first, by printf.
class ShWords {
 public:
  explicit ShWords(std::span<const ShellStandIn> stand_ins) : stand_ins_(stand_ins) {}

  std::string word(std::string_view text) {
    if (const auto [stand_in, rest] = standing_in(text, stand_ins_, "/"); stand_in != nullptr)
      return "\"$" + stand_in->variable + "\"" + (rest.empty() ? "" : word(rest));
    if (plain_text(text))
      return sh_word(text);
    const std::string name = "w" + std::to_string(++count_);
    // Command substitution drops trailing line feeds, so they are added back from $n. No
    // ${name%guard} over the text itself: bash 5.2 garbles that on invalid UTF-8 in a UTF-8
    // locale.
    const std::size_t kept = text.find_last_not_of('\n') + 1;  // npos + 1: none kept
    setup_ += name + "=$(printf '%b' " + sh_word(printf_escapes(text.substr(0, kept))) + ")";
    for (std::size_t i = kept; i < text.size(); ++i)
      setup_ += "$n";
    setup_ += " && ";
    line_feed_needed_ = line_feed_needed_ || kept < text.size();
    return "\"$" + name + "\"";
  }
  // The assignments the words need, to go first.
  std::string setup() const {
    // The guard protects the line feed from command substitution; plain ASCII, which any
    // locale strips right.
    return (line_feed_needed_ ? "n=$(printf '\\n_') && n=${n%_} && " : "") + setup_;
  }

 private:
  std::span<const ShellStandIn> stand_ins_;
  std::string setup_;
  int count_ = 0;
  bool line_feed_needed_ = false;
};

std::string sh_line(const ToolCommand& command, const std::filesystem::path& working_directory,
                    std::span<const ShellStandIn> stand_ins) {
  ShWords words(stand_ins);
  const std::string directory = words.word(path_to_text(working_directory));
  std::string unset;
  for (const std::string& name : command.removed_environment)
    unset += "unset " + words.word(name) + " && ";
  std::string input;
  if (command.body) {
    input = plain_text(*command.body)
                ? "printf '%s' " + sh_word(*command.body) + " | "
                : "printf '%b' " + sh_word(printf_escapes(*command.body)) + " | ";
  }
  // Assignments before the program when every name allows it; env takes any other name.
  const bool assignments = std::ranges::all_of(
      command.environment, [](const auto& variable) { return is_identifier(variable.first); });
  std::string run = assignments || command.environment.empty() ? "" : "env ";
  for (const auto& [name, value] : command.environment)
    run += (assignments ? name + "=" + words.word(value) : words.word(name + "=" + value)) + " ";
  std::string program = path_to_text(command.program);
  // The program is started as given, never looked up on PATH; and a relative one written
  // bare could read as an assignment (a=b/kivo) or, in bash, a job (%x/kivo), quoted or not.
  if (standing_in(program, stand_ins, "/").stand_in == nullptr && !program.starts_with('/') &&
      !program.starts_with("./") && !program.starts_with("../"))
    program = "./" + program;
  // env takes any word with '=' for one more assignment and has no way to end them; nice, at
  // no change of niceness, takes the program as a plain argument.
  if (run.starts_with("env ") && program.find('=') != std::string::npos)
    run += "nice -n 0 ";
  run += words.word(program);
  for (const std::string& argument : command.arguments)
    run += " " + words.word(argument);
  if (!command.body)
    run += " </dev/null";
  return "(" + words.setup() + "cd " + directory + " && " + unset + input + run + ")";
}

std::string base64(std::string_view bytes) {
  constexpr std::string_view kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size())
      group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size())
      group |= static_cast<unsigned char>(bytes[i + 2]);
    text += kDigits[(group >> 18) & 63];
    text += kDigits[(group >> 12) & 63];
    text += i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? kDigits[group & 63] : '=';
  }
  return text;
}

constexpr std::string_view kWindowsSeparators = "\\/";

// A PowerShell expression for text, a stand-in's variable in place of what it stands for.
std::string powershell_value(std::string_view text, std::span<const ShellStandIn> stand_ins) {
  const auto [stand_in, rest] = standing_in(text, stand_ins, kWindowsSeparators);
  if (stand_in == nullptr)
    return powershell_string(text);
  if (rest.empty())
    return "$" + stand_in->variable;
  return "($" + stand_in->variable + " + " + powershell_string(rest) + ")";
}

// The command line as a PowerShell expression. An argument a stand-in begins is quoted whole,
// since the variable's value may hold a space; a folder's path holds no quote and ends in no
// backslash, so the quotes around it stay as they are.
std::string powershell_arguments(const std::vector<std::string>& arguments,
                                 std::span<const ShellStandIn> stand_ins) {
  std::vector<std::string> pieces;
  std::string literal;
  for (const std::string& argument : arguments) {
    if (!pieces.empty() || !literal.empty())
      literal += ' ';
    const auto [stand_in, rest] = standing_in(argument, stand_ins, kWindowsSeparators);
    if (stand_in == nullptr) {
      literal += windows_argument(argument);
      continue;
    }
    const std::string quoted_rest = quoted_windows_argument(rest);
    pieces.push_back(powershell_string(literal + "\""));
    pieces.push_back("$" + stand_in->variable);
    literal = quoted_rest.substr(1);
  }
  pieces.push_back(powershell_string(literal));
  return powershell_sum(pieces);
}

std::string powershell_line(const ToolCommand& command,
                            const std::filesystem::path& working_directory,
                            std::span<const ShellStandIn> stand_ins) {
  const std::string program_text = path_to_text(command.program);
  // .NET resolves a relative program against PowerShell's folder, not the new one.
  const std::string program =
      command.program.is_absolute() ||
              standing_in(program_text, stand_ins, kWindowsSeparators).stand_in != nullptr
          ? program_text
          : path_to_text(working_directory / command.program);
  std::string line =
      "$p = New-Object System.Diagnostics.Process; $s = $p.StartInfo; $s.FileName = " +
      powershell_value(program, stand_ins) +
      "; $s.Arguments = " + powershell_arguments(command.arguments, stand_ins) +
      "; $s.WorkingDirectory = " + powershell_value(path_to_text(working_directory), stand_ins) +
      "; $s.UseShellExecute = $false; $s.RedirectStandardInput = $true; ";
  for (const std::string& name : command.removed_environment)
    line += "[void]$s.EnvironmentVariables.Remove(" + powershell_string(name) + "); ";
  for (const auto& [name, value] : command.environment)
    line += "$s.EnvironmentVariables[" + powershell_string(name) +
            "] = " + powershell_value(value, stand_ins) + "; ";
  // Windows PowerShell 5.1 (.NET Framework) writes the preamble of the console's input
  // encoding to the standard input at Start(): the BOM at code page 65001. Started under one
  // without a preamble, the program gets exactly the body; the console is touched only then.
  line +=
      "$e = [Console]::InputEncoding; $bom = $e.GetPreamble().Length -gt 0; try { if ($bom) { "
      "[Console]::InputEncoding = New-Object System.Text.UTF8Encoding $false }; "
      "[void]$p.Start() } finally { if ($bom) { [Console]::InputEncoding = $e } }; ";
  if (command.body && !command.body->empty()) {
    // Base64, so that the bytes pass no text encoding on their way.
    line += "$b = [Convert]::FromBase64String('" + base64(*command.body) +
            "'); $p.StandardInput.BaseStream.Write($b, 0, $b.Length); ";
  }
  // Unsigned, as Windows gives it (3221225477, not -1073741819); ExitCode is an Int32.
  line +=
      "$p.StandardInput.Close(); $p.WaitForExit(); "
      "[BitConverter]::ToUInt32([BitConverter]::GetBytes($p.ExitCode), 0)";
  return line;
}

}  // namespace

std::string sh_word(std::string_view text) {
  constexpr std::string_view kLiteral =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_@%+=:,./-";
  // zsh takes a word that starts with '=' for the path of a command.
  if (!text.empty() && text.find_first_not_of(kLiteral) == std::string_view::npos &&
      !text.starts_with('='))
    return std::string(text);
  std::string word = "'";
  for (const char c : text)
    word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

std::string sh_assignment(std::string_view name, std::string_view text) {
  ShWords words({});
  const std::string value = words.word(text);
  return words.setup() + std::string(name) + "=" + value;
}

std::string powershell_string(std::string_view text) {
  std::vector<std::string> pieces;
  std::string literal;
  bool in_literal = false;
  const auto add_char = [&](char32_t unit) {
    constexpr std::string_view kHex = "0123456789ABCDEF";
    std::string value = "[char]0x";
    for (int shift = 12; shift >= 0; shift -= 4)
      value += kHex[(unit >> shift) & 0xF];
    pieces.push_back(std::move(value));
  };
  for (const char32_t point : code_points(text)) {
    if (point >= 0x20 && point < 0x7F) {
      in_literal = true;
      literal += static_cast<char>(point);
      if (point == '\'')
        literal += '\'';
      continue;
    }
    if (in_literal)
      pieces.push_back("'" + std::exchange(literal, {}) + "'");
    in_literal = false;
    if (point > 0xFFFF) {  // [char] is one UTF-16 unit
      add_char(0xD800 + ((point - 0x10000) >> 10));
      add_char(0xDC00 + ((point - 0x10000) & 0x3FF));
    } else {
      add_char(point);
    }
  }
  if (in_literal || pieces.empty())
    pieces.push_back("'" + literal + "'");
  return powershell_sum(pieces);
}

std::string windows_argument(std::string_view text) {
  if (!text.empty() && text.find_first_of(" \t\n\v\"") == std::string_view::npos)
    return std::string(text);
  return quoted_windows_argument(text);
}

std::string quoted_windows_argument(std::string_view text) {
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows: then each one is doubled.
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

std::string shell_line(const ToolCommand& command, const std::filesystem::path& working_directory,
                       Shell shell, std::span<const ShellStandIn> stand_ins) {
  return shell == Shell::posix_sh ? sh_line(command, working_directory, stand_ins)
                                  : powershell_line(command, working_directory, stand_ins);
}

}  // namespace support
