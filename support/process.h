#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"

namespace support {

// A prepared run of a program: arguments reach it one by one, never through a shell.
struct ToolCommand {
  std::filesystem::path program{};       // started as given, never looked up on PATH
  std::vector<std::string> arguments{};  // UTF-8, program name not included
  // Set on top of the inherited environment, for the child only; a name that is already set
  // is replaced, never added twice.
  std::vector<std::pair<std::string, std::string>> environment{};
  // Inherited variables the child does not get (unless environment sets them again).
  std::vector<std::string> removed_environment{};
  std::optional<std::string> body{};  // bytes for standard input; absent: closed without data

  ToolCommand& arg(std::string value);
  ToolCommand& args(std::initializer_list<std::string_view> values);
  ToolCommand& env(std::string name, std::string value);
  ToolCommand& unset_env(std::string name);
  ToolCommand& set_body(std::string bytes);
};

struct ToolOutput {
  // Exit code; a child killed by signal N reports 128 + N. Success is exactly 0.
  std::uint32_t status = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;

  bool success() const { return status == 0; }
};

// Starts the program with standard input, output and error on three new pipes, writes the
// body (if any) and closes standard input, reads both outputs to their end and waits for
// exit with no time limit. A start or wait failure comes back as the Error; failing to
// create a helper thread throws std::system_error, after the child has been stopped and
// reaped.
Result<ToolOutput> run(const ToolCommand& command);

// Why a command cannot be started as given (NUL in the program, an argument or a value; a
// variable name that is empty or holds '=' or NUL), with the same words on every platform;
// nullopt when it can.
std::optional<Error> invalid_command(const ToolCommand& command);

}  // namespace support
