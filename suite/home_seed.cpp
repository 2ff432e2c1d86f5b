#include "suite/home_seed.h"

#include "runner/case_runner.h"
#include "suite/tool_location.h"
#include "support/files.h"
#include "support/text.h"

namespace new_alarm_intake {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kToolBuildPath = KIVO_BUILD_PATH;

}  // namespace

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

std::string settings_text(std::string_view tool_build_path) {
  std::string tool_path_text(tool_build_path);
  for (char& c : tool_path_text) {
    if (c == '\\')
      c = '/';
  }
  const std::string value = json_string_content(tool_path_text);
  return R"({"env":{"KIVO":")" + value + R"(","LIVE":")" + value + R"( live"},"hooks":{}})";
}

support::Result<void> seed_home(const fs::path& home, std::string_view tool_build_path) {
  const fs::path claude = home / ".claude";
  if (auto made = support::create_directories(claude); !made)
    return made;
  if (auto written = support::write_file(claude / "settings.json", settings_text(tool_build_path));
      !written)
    return written;
  if (auto written = support::write_file(claude / "LIVE_AGENT_IDS.json", kLiveAgentIds); !written)
    return written;
  return support::create_directories(home / "spt");
}

support::ToolCommand isolated_tool_command(const fs::path& home) {
  runner::expect_ok(seed_home(home, kToolBuildPath));
  support::ToolCommand command = located_tool_command();
  command.env("HOME", support::path_to_text(home))
      .env("USERPROFILE", support::path_to_text(home))
      .env("SPT_HOME", support::path_to_text(home / "spt"));
  return command;
}

}  // namespace new_alarm_intake
