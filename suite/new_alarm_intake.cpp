// Checks from the outside how kivo takes in the body of a new alarm: by standard input, from a
// message file, and as a positional argument that a shell has mangled into a path.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "runner/case_runner.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/text.h"

// A named namespace, not an anonymous one: its functions then keep their names in backtraces.
namespace new_alarm_intake {

namespace fs = std::filesystem;

using runner::expect_ok;
using runner::fail;
using support::ToolCommand;
using support::ToolOutput;

constexpr std::string_view kToolName = "kivo";
constexpr std::string_view kToolBuildPath = KIVO_BUILD_PATH;
constexpr std::string_view kPublishPrefix = PUBLISH_PREFIX;

#ifdef _WIN32
constexpr std::string_view kExecutableSuffix = ".exe";
#else
constexpr std::string_view kExecutableSuffix = "";
#endif

// The build target's triple, as the compiler names it; it names the launch-wrapper variable.
constexpr std::string_view kTargetTriple =
#if defined(__x86_64__) || defined(_M_X64)
    "x86_64-"
#elif defined(__aarch64__) || defined(_M_ARM64)
    "aarch64-"
#else
    "unknown-"
#endif
#if defined(__MINGW32__)
    "w64-mingw32";
#elif defined(_MSC_VER)
    "pc-windows-msvc";
#elif defined(__APPLE__)
    "apple-darwin";
#elif defined(__linux__)
    "linux-gnu";
#else
    "unknown";
#endif

std::string launch_wrapper_variable() {
  std::string name;
  for (const char c : kTargetTriple) {
    name += c == '-' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return name + "_LAUNCHER";
}

// JSON needs these escaped; a build path holding one would otherwise break settings.json.
std::string json_string_content(std::string_view text) {
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  std::string escaped;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      escaped += '\\';
      escaped += c;
    } else if (byte < 0x20) {
      escaped += "\\u00";
      escaped += kHexDigits[byte >> 4];
      escaped += kHexDigits[byte & 0xF];
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string settings_text() {
  std::string tool_path_text(kToolBuildPath);
  for (char& c : tool_path_text) {
    if (c == '\\')
      c = '/';
  }
  const std::string value = json_string_content(tool_path_text);
  return R"({"env":{"KIVO":")" + value + R"(","LIVE":")" + value + R"( live"},"hooks":{}})";
}

// Windows names are case-insensitive, so a Deps folder is a deps folder there.
bool is_deps_folder(const fs::path& name) {
#ifdef _WIN32
  const std::wstring& text = name.native();
  return text.size() == 4 && CompareStringOrdinal(text.c_str(), 4, L"deps", 4, TRUE) == CSTR_EQUAL;
#else
  return name == "deps";
#endif
}

std::optional<fs::path> tool_beside_suite() {
  fs::path directory = expect_ok(support::current_executable()).parent_path();
  if (is_deps_folder(directory.filename()))
    directory = directory.parent_path();
  const fs::path candidate =
      directory / support::path_from_text(std::string(kToolName) + std::string(kExecutableSuffix));
  // Anything there counts, a dangling link too: the regular-file check then names it.
  std::error_code error;
  if (fs::symlink_status(candidate, error).type() != fs::file_type::not_found && !error)
    return candidate;
  return std::nullopt;
}

[[noreturn]] void fail_unpublished_tool(const std::string& variable) {
  std::string message = "environment variable " + variable + " is not set and no " +
                        std::string(kToolName) + std::string(kExecutableSuffix) +
                        " was found beside this program; ";
  const std::vector<std::string> published = support::environment_names_with_prefix(kPublishPrefix);
  if (published.empty()) {
    message += "the build sets " + std::string(kPublishPrefix) +
               "<program> only for suites built as programs of their own";
  } else {
    message += "the build publishes:";
    for (const std::string& name : published)
      message += " " + name.substr(kPublishPrefix.size());
  }
  fail(message);
}

fs::path locate_tool() {
  const std::string variable = std::string(kPublishPrefix) + std::string(kToolName);
  fs::path tool;
  if (auto published = support::environment_path(variable)) {
    tool = std::move(*published);
  } else if (const auto beside = tool_beside_suite()) {
    tool = *beside;
  } else {
    fail_unpublished_tool(variable);
  }
  std::error_code error;
  if (!fs::is_regular_file(tool, error)) {
    fail(std::string(runner::kUnexpectedError) + ": " +
         support::describe({.operation = "locate kivo",
                            .path = tool,
                            .code = {},
                            .reason = "not a regular file"}));
  }
  return tool;
}

ToolCommand located_tool_command() {
  const fs::path tool = locate_tool();
  ToolCommand command;
  const auto wrapper = support::environment_text(launch_wrapper_variable());
  if (!wrapper) {
    command.program = tool;
    return command;
  }
  std::vector<std::string> words{{}};
  for (const char c : *wrapper) {
    if (c == ' ') {
      words.emplace_back();
    } else {
      words.back() += c;
    }
  }
  command.program = support::path_from_text(words.front());
  for (std::size_t i = 1; i < words.size(); ++i)
    command.arg(words[i]);
  command.arg(support::path_to_text(tool));
  return command;
}

// Seeds home with the configuration kivo expects and prepares a command that runs kivo
// against it.
ToolCommand isolated_tool_command(const fs::path& home) {
  const fs::path claude = home / ".claude";
  expect_ok(support::create_directories(claude));
  expect_ok(support::write_file(claude / "settings.json", settings_text()));
  expect_ok(support::write_file(claude / "LIVE_AGENT_IDS.json", R"({"ids":[],"last_used":""})"));
  const fs::path spt = home / "spt";
  expect_ok(support::create_directories(spt));
  ToolCommand command = located_tool_command();
  command.env("HOME", support::path_to_text(home))
      .env("USERPROFILE", support::path_to_text(home))
      .env("SPT_HOME", support::path_to_text(spt));
  return command;
}

ToolOutput run_tool(const ToolCommand& command) {
  std::optional<support::Result<ToolOutput>> output;
  try {
    output.emplace(support::run(command));
  } catch (const std::system_error& refused) {
    fail("failed to spawn thread: " + support::describe({.operation = "start a thread for",
                                                         .path = command.program,
                                                         .code = refused.code(),
                                                         .reason = {}}));
  }
  if (!*output)
    fail("spawn kivo: " + support::describe(output->error()));
  return std::move(*output).value();
}

std::string status_text(const ToolOutput& output) {
  return "ExitStatus(ExitStatus(" + std::to_string(output.status) + "))";
}

bool contains(std::string_view text, std::string_view marker) {
  return text.find(marker) != std::string_view::npos;
}

CASE_BODY(stdin_body_accepted) {
  const support::TempDir home = expect_ok(support::TempDir::create());
  ToolCommand command = isolated_tool_command(home.path());
  command.args({"new-alarm", "test-id", "+1h"});
  command.set_body("stdin reminder body");
  const ToolOutput output = run_tool(command);
  const std::string stderr_text = support::decode_utf8_lossy(output.stderr_bytes);
  const std::string stdout_text = support::decode_utf8_lossy(output.stdout_bytes);
  if (!output.success()) {
    fail("expected success; status=" + status_text(output) + " stdout=" + stdout_text +
         " stderr=" + stderr_text);
  }
  if (!contains(stderr_text, "NEW-ALARM-SCHEDULED")) {
    fail("expected scheduled status; stderr=" + stderr_text);
  }
}

CASE_BODY(message_file_body_accepted) {
  const support::TempDir home = expect_ok(support::TempDir::create());
  const fs::path message_file = home.path() / "msg.txt";
  expect_ok(support::write_file(message_file, "reminder from file\n"));
  ToolCommand command = isolated_tool_command(home.path());
  command.args({"new-alarm", "test-id", "+1h", "--message-file"});
  command.arg(support::path_to_text(message_file));
  const ToolOutput output = run_tool(command);
  const std::string stderr_text = support::decode_utf8_lossy(output.stderr_bytes);
  if (!output.success()) {
    fail("expected success; status=" + status_text(output) + " stderr=" + stderr_text);
  }
  if (!contains(stderr_text, "NEW-ALARM-SCHEDULED")) {
    fail("expected scheduled status; stderr=" + stderr_text);
  }
}

CASE_BODY(positional_mangled_body_rejected) {
  const support::TempDir home = expect_ok(support::TempDir::create());
  ToolCommand command = isolated_tool_command(home.path());
  command.args({"new-alarm", "test-id", "+1h", "--", "C:/Program Files/Git/gsd-plan-phase 19"});
  const ToolOutput output = run_tool(command);
  const std::string stderr_text = support::decode_utf8_lossy(output.stderr_bytes);
  if (output.success())
    fail("expected non-zero exit; stderr=" + stderr_text);
  if (contains(stderr_text, "MSYS-mangled"))
    return;
  if (contains(stderr_text, "NEW-ALARM-INVALID"))
    return;
  fail("expected rejection diagnostic; stderr=" + stderr_text);
}

}  // namespace new_alarm_intake

int main(int argc, char** argv) {
  using namespace new_alarm_intake;
  static constexpr std::array kCases{
      CASE_ENTRY(message_file_body_accepted).with_kind(runner::CaseKind::integration),
      CASE_ENTRY(positional_mangled_body_rejected).with_kind(runner::CaseKind::integration),
      CASE_ENTRY(stdin_body_accepted).with_kind(runner::CaseKind::integration),
  };
  static_assert(runner::sorted_by_name(kCases));
  runner::run_cases(kCases, argc, argv);
  return 0;
}
